// Media through the real server: what only a whole process shows.
#include <signal.h>

#include <boost/json.hpp>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "server_process.h"
#include "testutil/testutil.h"

namespace tallowmere::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Processes whose command line names `text`.
std::vector<pid_t> ProcessesNaming(const std::string& text) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (!std::ranges::all_of(name, ::isdigit)) continue;
    // /proc reports a size of 0: read to the end instead. A process that
    // ends while it is read fails the read (ESRCH), and is gone anyway.
    std::string cmdline;
    try {
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;
    }
    std::ranges::replace(cmdline, '\0', ' ');
    if (cmdline.find(text) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// A document soffice takes minutes over.
std::string LongRtf() {
  std::string rtf = "{\\rtf1\\ansi ";
  for (int i = 0; i < 400'000; ++i) rtf += "Paragraph " + std::to_string(i) + " of a long letter.\\par ";
  return rtf + "}";
}

class MediaApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testutil::ServerBinary().empty()) << "TALLOWMERE_BINARY is not set";
    fs::create_directories(tmp_);
    testutil::WriteFile(config_, "data_dir = \"" + data_.string() +
                                     "\"\n[security.argon2]\nmemory_kib = 32768\ntime = 2\nthreads = 1\n");
    ASSERT_EQ(PrepareOwnedData(data_, config_, "margit", kOwnerPassword, volume_), "");
    server_ = std::make_unique<ServerProcess>(data_, std::vector<std::string>{"-config", config_});
    server_->AddEnvironment("TMPDIR=" + tmp_.string());
    ASSERT_TRUE(server_->Start()) << server_->Log();
    Response login = server_->Fetch(
        "/api/v1/auth/login",
        {.method = "POST",
         .body = boost::json::serialize(
             boost::json::object{{"login", "margit"}, {"password", kOwnerPassword}, {"client_profile", "phone"}})});
    ASSERT_EQ(login.status, 200) << login.body;
    bearer_ = "Authorization: Bearer " + TextOf(JsonOf(login), "token");
    root_ = TextOf(JsonOf(Fetch("/api/v1/nodes/root")), "id");
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override {
    // A test that failed may leave converters behind: not for the next one.
    for (pid_t pid : ProcessesNaming(tmp_.string())) ::kill(pid, SIGKILL);
  }

  Response Fetch(const std::string& path, RequestOptions options = {}) const {
    options.headers.push_back(bearer_);
    return server_->Fetch(path, options);
  }
  std::string Upload(const std::string& name, const std::string& body) {
    Response r = Fetch("/api/v1/uploads/simple?parent=" + root_ + "&name=" + name, {.method = "PUT", .body = body});
    EXPECT_EQ(r.status, 201) << r.body;
    return TextOf(JsonOf(r), "id");
  }

  testutil::TempDir dir_;
  fs::path data_ = dir_.path() / "data";
  fs::path volume_ = dir_.path() / "volume";
  fs::path tmp_ = dir_.path() / "tmp";
  std::string config_ = (dir_.path() / "tallowmere.toml").string();
  std::unique_ptr<ServerProcess> server_;
  std::string bearer_;
  std::string root_;
};

TEST_F(MediaApi, EveryProcessOfADocumentConversionDiesWithTheServer) {
  SKIP_WITHOUT("soffice");
  const std::string letter = Upload("letter.rtf", LongRtf());
  // Waits past the frame's usual limit: a client that left would end the
  // conversion.
  std::jthread preview([this, letter] {
    (void)testutil::Fetch(server_->BaseURL() + "/api/v1/media/" + letter + "/document",
                          {.headers = {bearer_}, .timeout = 3min});
  });
  // Killed while soffice.bin, the launcher's child, reads the document:
  // one killed at its start notices and ends by itself.
  const std::string work = (tmp_ / "tm-doc-").string();
  auto converting = [&] {
    for (pid_t pid : ProcessesNaming(work)) {
      std::error_code ec;
      const fs::path proc = "/proc/" + std::to_string(pid);
      if (fs::read_symlink(proc / "exe", ec).filename() != "soffice.bin") continue;
      for (const auto& fd : fs::directory_iterator(proc / "fd", ec)) {
        if (fs::read_symlink(fd.path(), ec).filename() == "document.rtf") return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(testutil::Eventually(converting, 90s)) << server_->Log();
  ASSERT_TRUE(server_->Stop(SIGKILL, 10s));
  EXPECT_TRUE(testutil::Eventually([&] { return ProcessesNaming(work).empty(); }, 10s))
      << ProcessesNaming(work).size() << " converter processes outlived the server";
}

}  // namespace
}  // namespace tallowmere::testing
