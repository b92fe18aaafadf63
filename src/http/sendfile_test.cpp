// What the transport asks of sendfile, seen by standing in for it in this
// test program: the calls go on to the kernel, shortened when a test asks.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <memory>

#include "http/fixture_test.h"
#include "http/serve_content.h"
#include "testutil/testutil.h"

namespace {

std::atomic<int64_t> calls{0};
std::atomic<size_t> largest{0};
// The most one call sends when not 0, as a kernel may under pressure.
std::atomic<size_t> shortened_to{0};

ssize_t Counted(int out_fd, int in_fd, off_t* offset, size_t count) {
  calls.fetch_add(1);
  size_t seen = largest.load();
  while (seen < count && !largest.compare_exchange_weak(seen, count)) {
  }
  if (size_t most = shortened_to.load(); most > 0) count = std::min(count, most);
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

// The kernel's tcp_info goes on past the fields that glibc declares.
struct TcpInfo {
  tcp_info declared;
  uint64_t pacing_rate, max_pacing_rate, bytes_acked, bytes_received;
  uint32_t segs_out, segs_in, notsent_bytes, min_rtt, data_segs_in;
};
static_assert(offsetof(TcpInfo, data_segs_in) == 152, "as in linux/tcp.h");

// Segments with data that the socket received so far.
uint32_t DataSegmentsIn(int fd) {
  TcpInfo info{};
  socklen_t size = sizeof info;
  EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size), 0);
  EXPECT_EQ(size, sizeof info) << "a kernel too old to count them";
  return info.data_segs_in;
}

std::string Pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7919) % 26);
  return data;
}

// A reader fast enough to take a whole file in one call still gets it in
// steps, so the loop's other connections run between them.
TEST(SendFile, EachCallSendsAtMostTwoMebibytes) {
  testutil::TempDir dir;
  const std::string data = Pattern(9 << 20);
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

// Splits what a connection received into its responses' heads and bodies,
// each framed by its Content-Length.
std::vector<std::pair<std::string, std::string>> Responses(std::string_view wire) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!wire.empty()) {
    size_t end = wire.find("\r\n\r\n");
    if (end == std::string_view::npos) break;
    std::string head(wire.substr(0, end + 4));
    size_t field = head.find("Content-Length: ");
    if (field == std::string::npos) break;
    size_t length = std::stoul(head.substr(field + 16));
    if (wire.size() < end + 4 + length) break;
    out.emplace_back(head, wire.substr(end + 4, length));
    wire.remove_prefix(end + 4 + length);
  }
  return out;
}

// A file that stays open for as long as anyone holds it, and lets the
// transport hold it instead of copying its descriptor.
class KeptFile final : public ReaderAt, public std::enable_shared_from_this<KeptFile> {
 public:
  explicit KeptFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~KeptFile() override { ::close(fd_); }
  int64_t Size() const override {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? st.st_size : 0;
  }
  Result<size_t> ReadAt(int64_t, std::span<char>) override { return Fail(Error::Msg("read instead of sent")); }
  int FileDescriptor() const override { return fd_; }
  std::shared_ptr<const void> KeepsDescriptorOpen() const override { return shared_from_this(); }

 private:
  int fd_;
};

class SendFileTest : public ::testing::Test {
 protected:
  SendFileTest()
      : server_([this](Request& r, ResponseWriter& w) {
          const auto modified = std::chrono::system_clock::from_time_t(1714564800);
          if (r.Path() == "/kept") {
            auto file = std::make_shared<KeptFile>((dir_ / "big").string());
            kept_ = file;
            ServeContent(r, w, "big", modified, *file, "\"e\"");
            file.reset();
            handler_let_go_ = true;
            return;
          }
          testing::FileContent& file = r.Path() == "/big" ? big_ : small_;
          ServeContent(r, w, r.Path(), modified, file, "\"e\"");
        }) {}
  ~SendFileTest() override { shortened_to = 0; }

  static std::string Written(const testutil::TempDir& dir, const char* name, const std::string& data) {
    testutil::WriteFile(dir / name, data);
    return (dir / name).string();
  }

  testutil::TempDir dir_;
  const std::string small_data_ = Pattern(8 << 10) + "the end";
  const std::string big_data_ = Pattern(9 << 20);
  testing::FileContent small_{Written(dir_, "small", small_data_)};
  testing::FileContent big_{Written(dir_, "big", big_data_)};
  std::weak_ptr<KeptFile> kept_;
  std::atomic<bool> handler_let_go_{false};
  testing::TestServer server_;
};

// Kept-alive and pipelined responses come whole and in order, also when the
// kernel takes less of a file than each call offers.
TEST_F(SendFileTest, HeadsAndFilesArriveWholeAndInOrder) {
  for (size_t shortened : {size_t{0}, size_t{1000}}) {
    SCOPED_TRACE(shortened);
    shortened_to = shortened;
    testing::RawConnection conn(server_.Port());
    conn.Send(
        "GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET /small HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string wire;
    ASSERT_TRUE(conn.ReadUntilClosed(&wire, std::chrono::seconds(60)));
    auto responses = Responses(wire);
    ASSERT_EQ(responses.size(), 3u);
    const std::string* expected[] = {&big_data_, &small_data_, &big_data_};
    for (size_t i = 0; i < responses.size(); ++i) {
      EXPECT_TRUE(responses[i].first.starts_with("HTTP/1.1 200 OK\r\n")) << responses[i].first;
      EXPECT_TRUE(responses[i].second == *expected[i]) << "response " << i;
    }
  }
  EXPECT_EQ(small_.reads.load() + big_.reads.load(), 0) << "sent by sendfile";
}

// The head waits in the kernel for the file's first bytes: a small file's
// answer comes in one segment, not a head and then the file.
TEST_F(SendFileTest, ASmallFileLeavesInOneSegmentWithItsHead) {
  testing::RawConnection conn(server_.Port());
  for (int i = 0; i < 3; ++i) {
    const uint32_t before = DataSegmentsIn(conn.Fd());
    conn.Send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string wire = conn.ReadUntil("the end", std::chrono::seconds(10));
    ASSERT_EQ(Responses(wire).size(), 1u);
    EXPECT_EQ(DataSegmentsIn(conn.Fd()) - before, 1u) << "request " << i;
  }
}

// Content that keeps its descriptor open is sent from that descriptor after
// the handler let it go, and closed once sent.
TEST_F(SendFileTest, ContentKeptOpenIsSentAfterTheHandlerAndThenClosed) {
  shortened_to = 100'000;
  testing::RawConnection conn(server_.Port());
  conn.Send("GET /kept HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string wire = conn.ReadUntil("\r\n\r\n", std::chrono::seconds(10));
  ASSERT_TRUE(testutil::Eventually([&] { return handler_let_go_.load(); }));
  EXPECT_FALSE(kept_.expired()) << "the client has not read the file yet";
  ASSERT_TRUE(conn.ReadUntilClosed(&wire, std::chrono::seconds(60)));
  auto responses = Responses(wire);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_TRUE(responses[0].second == big_data_);
  EXPECT_TRUE(testutil::Eventually([&] { return kept_.expired(); }));
}

// A client that leaves in the middle of a file costs only its connection.
TEST_F(SendFileTest, AClientLeavingMidFileLeavesTheServerServing) {
  auto previous = ::signal(SIGPIPE, SIG_IGN);  // as the executable: sendfile to a closed socket
  {
    testing::RawConnection leaving(server_.Port());
    leaving.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_NE(leaving.ReadUntil("\r\n\r\n", std::chrono::seconds(10)).find("200 OK"), std::string::npos);
  }
  testing::Reply reply = testing::Fetch(server_.Url("/big"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.body == big_data_);
  ::signal(SIGPIPE, previous);
}

}  // namespace
}  // namespace tallowmere::http
