// File bytes through the real server: ranges and validators on plain and
// encrypted content, folder archives, refusals before the body, and
// transfers of a gibibyte with the server's memory staying flat.
#include <signal.h>

#include <boost/json.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "db/db.h"
#include "server_process.h"
#include "stream_bytes.h"
#include "settings/settings.h"
#include "testutil/testutil.h"
#include "zipstream/test_reader.h"

namespace tallowmere::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;



// The resident memory of a process in KiB, from /proc.
int64_t ResidentKiB(pid_t pid) {
  // The status file is a list of "Key: value" lines, so it is read line by line until the wanted
  // key turns up.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // Cutting six characters drops the label, and stoll skips the blanks and stops at the unit:
    // "VmRSS:   51200 kB" gives 51200.
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  // Reached when the process is gone or its status has no such line. Being negative, the value
  // cannot raise the peak in ResidentPeak, which starts at 0.
  return -1;
}

// Samples a process's resident memory until destroyed; the largest seen.
class ResidentPeak {
 public:
  // Sampling begins as soon as the object exists. The thread holds this, so the object has to stay
  // where it was built until its destructor has stopped and joined the thread.
  explicit ResidentPeak(pid_t pid)
      : sampler_([this, pid](std::stop_token stop) {
          while (!stop.stop_requested()) {
            // The sampler is the sole writer of peak_, so a load followed by a store loses no
            // update. The atomic is there for KiB(), which the test thread calls meanwhile.
            peak_ = std::max(peak_.load(), ResidentKiB(pid));
            // A rise and fall within one pause can go unseen, and destruction may wait for the
            // current pause to end.
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  int64_t KiB() const { return peak_.load(); }

 private:
  // Declared before sampler_ on purpose: members are built in order and destroyed in reverse, so
  // the peak exists before the thread starts and outlives its join.
  std::atomic<int64_t> peak_{0};
  std::jthread sampler_;
};

// Holds one data folder and at most one running server. A test calls Start before any request,
// since Start fills in server_, bearer_ and root_. Stop followed by another Start runs a new
// process on the same files, which is how a test changes the encryption setting between uploads.
class ContentServe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testutil::ServerBinary().empty()) << "TALLOWMERE_BINARY is not set";
    // The memory cost of 32768 KiB is 32 MiB for a password hash, with two passes on one thread.
    testutil::WriteFile(config_, "data_dir = \"" + data_.string() +
                                     "\"\n[security.argon2]\nmemory_kib = 32768\ntime = 2\nthreads = 1\n");
    // An empty string means success; any other text is the reason, and the assertion prints it.
    ASSERT_EQ(PrepareOwnedData(data_, config_, "margit", kOwnerPassword, volume_), "");
  }

  // Starts the server, encrypting new files or not, and signs in.
  void Start(bool encrypt) {
    {
      // The setting goes straight into the database before the process exists. The inner block
      // ends the test's own handle first, so the server is the one to open the file next.
      auto pool = db::Open(data_ / "metadata.db");
      ASSERT_TRUE(pool) << pool.error().Message();
      ASSERT_TRUE(settings::Set(**pool, "storage.encrypt", encrypt ? "on" : "off"));
    }
    server_ = std::make_unique<ServerProcess>(data_, std::vector<std::string>{"-config", config_});
    ASSERT_TRUE(server_->Start()) << server_->Log();
    Response login = server_->Fetch(
        "/api/v1/auth/login",
        {.method = "POST",
         .body = boost::json::serialize(boost::json::object{{"login", "margit"}, {"password", kOwnerPassword}, {"client_profile", "phone"}})});
    ASSERT_EQ(login.status, 200) << login.body;
    // Kept as a complete header line, ready for Fetch to append. It has to be set before the next
    // line, which already makes a signed-in request, and it is replaced at every Start.
    bearer_ = "Authorization: Bearer " + TextOf(JsonOf(login), "token");
    root_ = TextOf(JsonOf(Fetch("/api/v1/nodes/root")), "id");
    ASSERT_FALSE(root_.empty());
  }
  void Stop() {
    // A clean exit is part of what is tested: SIGTERM must lead to exit code 0 within 20 seconds.
    ASSERT_EQ(server_->Stop(SIGTERM, 20s), 0) << server_->Log();
    server_.reset();
  }

  Response Fetch(const std::string& path, RequestOptions options = {}) {
    // The options came by value, so adding the token leaves the caller's copy alone.
    options.headers.push_back(bearer_);
    // This replaces any timeout the caller set, and leaves room for the gibibyte transfers.
    options.timeout = 10min;
    return testutil::Fetch(server_->BaseURL() + path, options);
  }
  std::string Upload(const std::string& parent, const std::string& name, const std::string& body) {
    // Parent and name go into the query unescaped, so callers pass names that need no escaping,
    // such as "plain.bin".
    Response r = Fetch("/api/v1/uploads/simple?parent=" + parent + "&name=" + name, {.method = "PUT", .body = body});
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(r.status, 201) << r.body;
    return TextOf(JsonOf(r), "id");
  }
  std::string Folder(const std::string& parent, const std::string& name) {
    Response r = Fetch("/api/v1/nodes/" + parent + "/children",
                       {.method = "POST",
                        .body = boost::json::serialize(boost::json::object{{"name", name}, {"kind", "folder"}})});
    EXPECT_EQ(r.status, 201) << r.body;
    return TextOf(JsonOf(r), "id");
  }

  // First among the members because the paths below are built from it. In reverse order, server_
  // is destroyed before the folder its process works in.
  testutil::TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  fs::path volume_ = dir_.path() / "volume";
  std::string config_ = (dir_.path() / "tallowmere.toml").string();
  std::unique_ptr<ServerProcess> server_;
  std::string bearer_;
  std::string root_;
};

// How many stored blob files are sealed ("TMB1") and how many are plain.
std::pair<int, int> SealedAndPlain(const fs::path& volume) {
  // Value-initialised, so both counts start at 0.
  std::pair<int, int> counts;
  for (const auto& entry : fs::recursive_directory_iterator(volume / "blobs")) {
    if (!entry.is_regular_file()) continue;
    const bool sealed = testutil::ReadFile(entry.path()).starts_with("TMB1");
    (sealed ? counts.first : counts.second)++;
  }
  return counts;
}

// The second server runs with encryption on yet has to serve the file stored while it was off, so
// the same checks run on both from one process.
TEST_F(ContentServe, PlainAndEncryptedFilesAnswerRangesConditionsAndHeadAlike) {
  std::string plain_data(3 << 20, '\0'), sealed_data(3 << 20, '\0');
  Noise noise;
  noise.Fill(plain_data.data(), plain_data.size());
  noise.Fill(sealed_data.data(), sealed_data.size());
  Start(false);
  const std::string plain = Upload(root_, "plain.bin", plain_data);
  Stop();
  Start(true);
  const std::string sealed = Upload(root_, "sealed.bin", sealed_data);
  // Changing the setting leaves the earlier blob as it was: one sealed file and one plain one, not
  // two of a kind.
  EXPECT_EQ(SealedAndPlain(volume_), std::make_pair(1, 1));

  for (const auto& [id, data] : {std::pair{plain, plain_data}, std::pair{sealed, sealed_data}}) {
    SCOPED_TRACE(id == plain ? "plain" : "sealed");
    const std::string url = "/api/v1/content/" + id;
    Response whole = Fetch(url);
    ASSERT_EQ(whole.status, 200);
    // Compared inside EXPECT_TRUE so that a mismatch does not print three mebibytes of binary
    // data.
    EXPECT_TRUE(whole.body == data);
    const std::string tag = whole.Header("ETag");
    // The quotes belong to the tag. An id that begins "3f2a9c10" gives "1-3f2a9c10", so the tag
    // "0-00000000" used below can match neither file.
    EXPECT_EQ(tag, "\"1-" + id.substr(0, 8) + "\"");
    EXPECT_EQ(whole.Header("Content-Security-Policy"), "default-src 'none'; sandbox");

    struct Case {
      std::vector<std::string> headers;
      long status;
      std::string body;
    };
    // Both ends of a range count, so 1000000-2999999 is 2000000 bytes, and -10 means the last ten.
    // The file has 3145728 bytes, which puts 99999999 past its end. A stale If-Range tag cancels
    // the range, so the whole file comes back with 200.
    const Case cases[] = {
        {{"Range: bytes=0-0"}, 206, data.substr(0, 1)},
        {{"Range: bytes=1000000-2999999"}, 206, data.substr(1000000, 2000000)},
        {{"Range: bytes=-10"}, 206, data.substr(data.size() - 10)},
        {{"Range: bytes=99999999-"}, 416, ""},
        {{"Range: bytes=5-1"}, 416, ""},
        {{"If-None-Match: " + tag}, 304, ""},
        {{"If-Match: \"0-00000000\""}, 412, ""},
        {{"If-Modified-Since: " + whole.Header("Last-Modified")}, 304, ""},
        {{"If-Range: \"0-00000000\"", "Range: bytes=0-0"}, 200, data},
    };
    for (const Case& c : cases) {
      Response r = Fetch(url, {.headers = c.headers});
      EXPECT_EQ(r.status, c.status) << c.headers[0];
      // A 416 is judged by its status alone; its body is not compared.
      if (c.status != 416) {
        EXPECT_TRUE(r.body == c.body) << c.headers[0] << ": " << r.body.size() << " bytes";
      }
    }
    std::string many = "Range: bytes=";
    // A thousand ranges of 100 bytes, 3000 apart. The last is 2997000-2997099, still inside the
    // file, and its trailing comma leaves an empty list element that the server has to accept.
    for (int i = 0; i < 1000; ++i) many += std::to_string(i * 3000) + "-" + std::to_string(i * 3000 + 99) + ",";
    Response parts = Fetch(url, {.headers = {many}});
    EXPECT_EQ(parts.status, 206);
    EXPECT_TRUE(parts.Header("Content-Type").starts_with("multipart/byteranges"));
    EXPECT_EQ(parts.code, CURLE_OK);

    Response head = Fetch(url, {.method = "HEAD"});
    EXPECT_EQ(head.status, 200);
    // For the sealed file too, this is the length of the content, not of the stored blob.
    EXPECT_EQ(head.Header("Content-Length"), std::to_string(data.size()));
    EXPECT_EQ(head.body, "");
  }
}

TEST_F(ContentServe, FolderArchiveStreamsAZipThatUnzipAndLibarchiveAccept) {
  SKIP_WITHOUT("unzip");
  Start(true);
  const std::string trip = Folder(root_, "Trip");
  // The name travels in a JSON body, so its space needs no escaping.
  const std::string day = Folder(trip, "day 1");
  std::string photo(2 << 20, '\0');
  Noise().Fill(photo.data(), photo.size());
  Upload(trip, "notes.txt", "packing list");
  Upload(day, "beach.jpg", photo);
  Response zip = Fetch("/api/v1/content/" + trip);
  ASSERT_EQ(zip.status, 200) << zip.body;
  EXPECT_EQ(zip.Header("Content-Type"), "application/zip");
  EXPECT_EQ(zip.Header("Content-Disposition"), "attachment; filename=Trip.zip; filename*=UTF-8''Trip.zip");
  const fs::path file = dir_.path() / "trip.zip";
  testutil::WriteFile(file, zip.body);
  zipstream::testing::ExpectUnzipAccepts(file);
  for (bool streaming : {true, false}) {
    auto found = zipstream::testing::ReadBackFile(file, streaming);
    // Two files and no entries for the folders. The names are relative to the requested folder,
    // hence "day 1/beach.jpg" without "Trip/".
    ASSERT_EQ(found.size(), 2u);
    for (const auto& entry : found) {
      if (entry.name == "day 1/beach.jpg") {
        EXPECT_EQ(entry.size, static_cast<int64_t>(photo.size()));
        // The reader may hand back less than the full content, so that much is compared and the
        // size check above covers the length.
        EXPECT_TRUE(entry.content == photo.substr(0, entry.content.size()));
      } else {
        EXPECT_EQ(entry.name, "notes.txt");
        EXPECT_EQ(entry.content, "packing list");
      }
    }
  }
}

// Whether a library whose file name holds `name` is mapped into a process.
bool Maps(pid_t pid, std::string_view name) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  // An unreadable map would look just like a library that is not loaded, so opening the file and
  // finding at least one line are both checked.
  EXPECT_TRUE(maps.is_open());
  size_t lines = 0;
  for (std::string line; std::getline(maps, line); ++lines) {
    if (line.find(name) != std::string::npos) return true;
  }
  EXPECT_GT(lines, 0u);
  return false;
}

// The image libraries stay out of the start; the first picture opens them.
TEST_F(ContentServe, ImageLibrariesOpenOnTheFirstPicture) {
  // A PNG of two pixels, red and blue.
  const std::string png(
      "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x02\0\0\0\x01\x08\x02\0\0\0\x7b\x40\xe8\xdd\0\0\0\rIDATx\x9c"
      "\x63\xf8\xcf\0\x04\xff\x01\x07\0\x01\xff\xe2\x23\x9e\x59\0\0\0\0IEND\xae\x42\x60\x82",
      70);
  Start(false);
  // The picture contains NUL bytes, which is why png is built with an explicit length of 70;
  // without it the string would end at the first NUL.
  const std::string photo = Upload(root_, "dot.png", png);
  // Checked after the upload, so storing a picture must not load the library either.
  EXPECT_FALSE(Maps(server_->Pid(), "libvips"));
  Response thumb = Fetch("/api/v1/media/" + photo + "/thumbnail");
  ASSERT_EQ(thumb.status, 200) << thumb.body;
  EXPECT_EQ(thumb.Header("Content-Type"), "image/jpeg");
  // These are the bytes a JPEG opens with: the thumbnail is re-encoded, not the PNG passed
  // through.
  EXPECT_TRUE(thumb.body.starts_with("\xff\xd8\xff")) << thumb.body.substr(0, 16);
  EXPECT_TRUE(Maps(server_->Pid(), "libvips"));
}

// The refusal arrives while the client still waits to send its body
// ("Expect: 100-continue"): not one byte of it goes out.
TEST_F(ContentServe, UploadAboveTheLimitIsRefusedBeforeItsBodyIsSent) {
  Start(false);
  // Shared, so that copies of the callback add to the one count read at the end.
  auto sent = std::make_shared<int64_t>(0);
  // The announced size is 3 GiB, 3221225472 bytes, and the callback would fill every buffer it is
  // given. The server has to decide from the announcement.
  Response r = Fetch("/api/v1/uploads/simple?parent=" + root_ + "&name=huge.bin",
                     {.method = "PUT",
                      .upload = [sent](char* buffer, size_t room) -> size_t {
                        std::fill_n(buffer, room, 'h');
                        *sent += static_cast<int64_t>(room);
                        return room;
                      },
                      .upload_size = int64_t{3} << 30});
  EXPECT_EQ(r.status, 413) << r.body;
  EXPECT_EQ(TextOf(JsonOf(r), "type"), "urn:tallowmere:error:too_large");
  EXPECT_EQ(*sent, 0);

  // The header claims a hash of 64 times "a", which is not the hash of "abc".
  Response mismatch = Fetch("/api/v1/uploads/simple?parent=" + root_ + "&name=a.txt",
                            {.method = "PUT", .headers = {"X-Content-SHA256: " + std::string(64, 'a')}, .body = "abc"});
  EXPECT_EQ(mismatch.status, 400);
  // Neither refused upload may count towards the user's usage.
  Response usage = Fetch("/api/v1/me/usage");
  EXPECT_EQ(JsonOf(usage).at("bytes").to_number<int64_t>(), 0) << usage.body;
}

// A gibibyte each way streams through bounded buffers: the server's
// resident memory stays far below the size of the file.
TEST_F(ContentServe, GibibyteUploadAndDownloadKeepMemoryFlat) {
  constexpr int64_t kSize = int64_t{1} << 30;
  // 96 << 10 is 98304 KiB, or 96 MiB, against a file of 1048576 KiB: under a tenth of it.
  constexpr int64_t kAllowedGrowthKiB = 96 << 10;
  for (bool encrypt : {false, true}) {
    SCOPED_TRACE(encrypt ? "encrypted" : "plain");
    Start(encrypt);
    // Taken after Start has signed in, and used as the base for both transfers.
    const int64_t before = ResidentKiB(server_->Pid());
    std::string id;
    Digest sent_digest;
    {
      ResidentPeak peak(server_->Pid());
      auto noise = std::make_shared<Noise>();
      auto sent = std::make_shared<int64_t>(0);
      // The flag becomes 0 or 1, so the rounds upload "big0.bin" and "big1.bin" into the same root
      // folder without a clash.
      Response up = Fetch("/api/v1/uploads/simple?parent=" + root_ + "&name=big" + std::to_string(encrypt) + ".bin",
                          {.method = "PUT",
                           .upload = [&, noise, sent](char* buffer, size_t room) -> size_t {
                             // The last buffer is cut to what is left: with room for 65536 and
                             // 1000 bytes to go, n is 1000. After that n is 0, which ends the
                             // body.
                             const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(room), kSize - *sent));
                             noise->Fill(buffer, n);
                             // Hashed while it is sent, so the test does not keep the gibibyte
                             // either.
                             sent_digest.Update(std::string_view(buffer, n));
                             *sent += static_cast<int64_t>(n);
                             return n;
                           },
                           .upload_size = kSize});
      ASSERT_EQ(up.status, 201) << up.body;
      id = TextOf(JsonOf(up), "id");
      EXPECT_LT(peak.KiB() - before, kAllowedGrowthKiB) << "upload: from " << before << " KiB";
    }
    {
      // A new sampler, so the upload's peak does not count against the download.
      ResidentPeak peak(server_->Pid());
      Digest received_digest;
      int64_t received = 0;
      Response down = Fetch("/api/v1/content/" + id, {.download = [&](std::string_view chunk) {
                                                        received_digest.Update(chunk);
                                                        received += static_cast<int64_t>(chunk.size());
                                                      }});
      EXPECT_EQ(down.status, 200);
      EXPECT_EQ(down.code, CURLE_OK);
      EXPECT_EQ(received, kSize);
      // Equal digests and an equal length stand in for comparing the bytes.
      EXPECT_EQ(received_digest.Hex(), sent_digest.Hex());
      EXPECT_LT(peak.KiB() - before, kAllowedGrowthKiB) << "download: from " << before << " KiB";
    }
    Stop();
  }
}

}  // namespace
}  // namespace tallowmere::testing
