// What the transport asks of sendfile, seen by standing in for it in this
// test program: the calls go on to the kernel unchanged.
#include <sys/sendfile.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "http/fixture_test.h"
#include "http/serve_content.h"
#include "testutil/testutil.h"

namespace {

std::atomic<int64_t> calls{0};
std::atomic<size_t> largest{0};

ssize_t Counted(int out_fd, int in_fd, off_t* offset, size_t count) {
  calls.fetch_add(1);
  size_t seen = largest.load();
  while (seen < count && !largest.compare_exchange_weak(seen, count)) {
  }
  return ::syscall(SYS_sendfile, out_fd, in_fd, offset, count);
}

}  // namespace

extern "C" ssize_t sendfile(int out_fd, int in_fd, off_t* offset, size_t count) {
  return Counted(out_fd, in_fd, offset, count);
}
extern "C" ssize_t sendfile64(int out_fd, int in_fd, off_t* offset, size_t count) {
  return Counted(out_fd, in_fd, offset, count);
}

namespace tallowmere::http {
namespace {

// A reader fast enough to take a whole file in one call still gets it in
// steps, so the loop's other connections run between them.
TEST(SendFile, EachCallSendsAtMostTwoMebibytes) {
  testutil::TempDir dir;
  std::string data(9 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7919) % 26);
  testutil::WriteFile(dir / "big.bin", data);
  testing::FileContent file((dir / "big.bin").string());
  testing::TestServer server([&](Request& r, ResponseWriter& w) {
    ServeContent(r, w, "big.bin", std::chrono::system_clock::from_time_t(1714564800), file, "\"e\"");
  });
  calls = 0;
  largest = 0;
  testing::Reply reply = testing::Fetch(server.Url("/file"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.body == data);
  EXPECT_EQ(file.reads.load(), 0) << "sent by sendfile";
  EXPECT_LE(largest.load(), size_t{2} << 20);
  EXPECT_GE(calls.load(), 5);
}

}  // namespace
}  // namespace tallowmere::http
