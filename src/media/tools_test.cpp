/*
 * Checks how programs are found on PATH and how the service hands out its slots. The search tests
 * build small folder trees with fake programs and point PATH at them through a scoped guard. The
 * slot tests hold every slot, then watch what happens to further callers: waiting, ending with
 * their request, or being refused.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "media/image.h"
#include "media/test_fixture.h"

namespace tallowmere::media {
namespace {

namespace fs = std::filesystem;

// PATH for the length of a test.
class SearchPath {
 public:
  // The old value is copied into a string because setenv may invalidate the pointer that getenv
  // returned.
  explicit SearchPath(const std::string& path) : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", path.c_str(), 1);
  }
  ~SearchPath() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

void MakeProgram(const fs::path& path, fs::perms perms = fs::perms::owner_all) {
  fs::create_directories(path.parent_path());
  testutil::WriteFile(path, "#!/bin/sh\n");
  fs::permissions(path, perms);
}

TEST(FindTools, SearchesOnlyAbsoluteEntriesForExecutableFiles) {
  testutil::TempDir dir;
  // The working folder belongs to the whole process, so it is put back at the end, before the
  // temporary folder goes.
  const fs::path here = fs::current_path();
  fs::current_path(dir.path());
  MakeProgram(dir.path() / "ffmpeg");  // reachable only through "." or ""
  MakeProgram(dir.path() / "plain/ffmpeg", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(dir.path() / "folder/ffmpeg");
  MakeProgram(dir.path() / "real/ffmpeg");
  MakeProgram(dir.path() / "real/ffprobe");
  {
    // The first three entries are relative and skipped, though "." and the empty one would reach
    // an executable ffmpeg. The absolute ones hold a file without the execute bit and a folder
    // named ffmpeg, so nothing fits.
    SearchPath path(".::plain:" + (dir.path() / "plain").string() + ":" + (dir.path() / "folder").string());
    EXPECT_EQ(FindTools("", "").FFmpeg, "");
  }
  {
    // The unfit folder entry comes before the good one, which shows that the search goes on past
    // it.
    SearchPath path(".:" + (dir.path() / "folder").string() + ":" + (dir.path() / "real").string());
    const Tools tools = FindTools("", "");
    EXPECT_EQ(tools.FFmpeg, (dir.path() / "real/ffmpeg").string());
    EXPECT_EQ(tools.FFprobe, (dir.path() / "real/ffprobe").string());
    EXPECT_EQ(tools.Soffice, "");
    // A configured path is kept, whether or not it exists.
    EXPECT_EQ(FindTools("/opt/none/ffmpeg", "").FFmpeg, "/opt/none/ffmpeg");
  }
  fs::current_path(here);
}

TEST(FindSoffice, ConfiguredPathMustExistAndSearchFallsBackInOrder) {
  testutil::TempDir dir;
  MakeProgram(dir.path() / "a/libreoffice");
  MakeProgram(dir.path() / "b/soffice");
  // Folder a comes first but only has libreoffice; soffice in b must still win.
  SearchPath path((dir.path() / "a").string() + ":" + (dir.path() / "b").string());
  EXPECT_EQ(FindSoffice((dir.path() / "none").string()), "") << "no search after a configured path";
  EXPECT_EQ(FindSoffice((dir.path() / "a/libreoffice").string()), (dir.path() / "a/libreoffice").string());
  EXPECT_EQ(FindSoffice(""), (dir.path() / "b/soffice").string()) << "soffice before libreoffice";
  fs::remove(dir.path() / "b/soffice");
  EXPECT_EQ(FindSoffice(""), (dir.path() / "a/libreoffice").string());
}

class SlotTest : public testing::MediaTest {};

TEST_F(SlotTest, AtLeastOneSlotAndWaitsEndWithTheRequest) {
  // Zero and negative worker counts are both raised to one slot.
  for (int64_t workers : {0, -3}) {
    auto service = Service::New(*db_.pool, store_, tree_, {}, workers);
    EXPECT_EQ(service->Slots(), 1);
    auto held = service->AcquireSlot({});
    ASSERT_TRUE(held);
    std::stop_source stop;
    // The stop may arrive before the wait begins or during it, and both must end in the same
    // error.
    std::jthread canceller([&] { stop.request_stop(); });
    auto waited = service->AcquireSlot(stop.get_token());
    ASSERT_FALSE(waited);
    EXPECT_TRUE(waited.error().Is(ErrRequestEnded));
  }
  auto service = Service::New(*db_.pool, store_, tree_, {}, 2);
  {
    auto a = service->AcquireSlot({}).value();
    auto b = service->AcquireSlot({}).value();
  }
  // Both slots were taken in the block above, so this call would never return if they had not come
  // back.
  EXPECT_TRUE(service->AcquireSlot({})) << "slots come back when their guards go";
}

TEST_F(SlotTest, OnlyABoundedQueueWaitsAndTheRestIsRefusedBeforeAnyWork) {
  SKIP_WITHOUT("vips");
  InitImages();
  Shell("vips black photo.jpg 64 48");
  auto service = NewService(RealTools());
  std::vector<Service::Slot> busy;
  for (int64_t i = 0; i < service->Slots(); ++i) busy.push_back(service->AcquireSlot({}).value());
  std::stop_source leave;
  std::vector<std::jthread> waiters;
  for (int64_t i = 0; i < service->QueueBound(); ++i) {
    // The returned slot is a temporary and is given back at once, which lets the next waiter in.
    waiters.emplace_back([&] { EXPECT_TRUE(service->AcquireSlot(leave.get_token())); });
  }
  // The queue has to be full before the next request, which would otherwise join it and block.
  ASSERT_TRUE(testutil::Eventually([&] { return service->Waiting() == service->QueueBound(); }));

  files::Node photo = Put("photo.jpg", Made("photo.jpg"));
  auto refused = service->Thumbnail(leave.get_token(), photo, 160);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrBusy));
  EXPECT_FALSE(refused.error().Is(ErrRequestEnded));
  // The queue drains as slots come back, and then there is room again.
  busy.clear();
  // Clearing joins the threads, so the slots must be released first or the waiters would never
  // finish.
  waiters.clear();
  EXPECT_EQ(service->Waiting(), 0);
  EXPECT_TRUE(service->Thumbnail({}, photo, 160));
}

}  // namespace
}  // namespace tallowmere::media
