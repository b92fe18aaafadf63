/*
 * Runs a real server on a thread of its own and gives tests sockets, requests and contents to try
 * it with, plus thread and context switch counts read from /proc. TestServer listens and learns
 * its port before its thread enters Serve; Stop shuts the server down and joins that thread before
 * Serve's result is read. A failed listen or connect is recorded as a test failure without ending
 * the test at once.
 */
#include "http/fixture_test.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace tallowmere::http::testing {

TestServer::TestServer(Handler handler, ServerOptions options, std::optional<TlsOptions> tls) : tls_(tls.has_value()) {
  // Set before the options move into the server. Messages may come from the server's threads while
  // a test reads Logs, hence the lock.
  options.error_log = [this](std::string_view m) {
    std::lock_guard lock(mu_);
    logs_.emplace_back(m);
  };
  server_ = std::make_unique<Server>(std::move(handler), std::move(options));
  Status listened = tls ? server_->ListenTls("127.0.0.1:0", std::move(*tls)) : server_->Listen("127.0.0.1:0");
  if (!listened) ADD_FAILURE() << listened.error().Message();
  std::string address = server_->LocalAddress();
  port_ = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  // served_ is written without a lock; Stop reads it only after the join.
  serving_ = std::thread([this] { served_ = server_->Serve(); });
}

// A std::thread destroyed while joinable ends the process, so the join must happen even when a
// test never called Stop.
TestServer::~TestServer() { (void)Stop(); }

Status TestServer::Stop(std::chrono::milliseconds grace) {
  if (stopped_) return served_;
  stopped_ = true;
  Status shut = server_->Shutdown(std::chrono::steady_clock::now() + grace);
  serving_.join();
  // A failed shutdown goes before Serve's result, but is not kept: a second Stop gives Serve's
  // result alone.
  if (!shut) return shut;
  return served_;
}

std::string TestServer::Url(std::string_view path) const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) + std::string(path);
}

std::vector<std::string> TestServer::Logs() {
  std::lock_guard lock(mu_);
  return logs_;
}

RawConnection::RawConnection(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "connect failed";
}

RawConnection::~RawConnection() { ::close(fd_); }

void RawConnection::Send(std::string_view data) {
  while (!data.empty()) {
    // A send may take only part of the data. MSG_NOSIGNAL turns a closed peer into an error
    // instead of a signal that ends the test process; the rest is then dropped silently.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

bool RawConnection::ReadUntilClosed(std::string* out, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[16384];
  for (;;) {
    // The limit covers the whole call: with 500 ms given and data after 200, the next poll waits
    // at most 300.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // A reset counts as closed too, not just an orderly end.
    if (n <= 0) return true;
    out->append(buffer, static_cast<size_t>(n));
  }
}

std::string RawConnection::ReadUntil(std::string_view marker, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  char buffer[16384];
  // Searches all that came so far, so a marker split between two reads is found. The result may
  // run past the marker, or lack it after a timeout or close.
  while (out.find(marker) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

Request MakeRequest(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers,
                    std::string body) {
  auto req = Request::New(std::move(method), std::move(target));
  EXPECT_TRUE(req.has_value());
  for (auto& [n, v] : headers) req->Header().Add(n, v);
  if (req->Host().empty()) req->SetHost(std::string(req->Header().Get("Host")));
  // Taken before the call below, whose arguments have no fixed order and move the body away.
  int64_t size = static_cast<int64_t>(body.size());
  req->SetBody(std::make_shared<StringReader>(std::move(body)), size);
  return std::move(*req);
}

Result<size_t> MemoryContent::ReadAt(int64_t offset, std::span<char> buffer) {
  ++reads;
  // The offset must lie within the data, or the subtraction wraps. Of 10 bytes, offset 8 gives at
  // most 2 and offset 10 gives 0.
  size_t n = std::min(buffer.size(), data_.size() - static_cast<size_t>(offset));
  std::memcpy(buffer.data(), data_.data() + offset, n);
  return n;
}

FileContent::FileContent(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY)) {
  struct stat st {};
  ::fstat(fd_, &st);
  size_ = st.st_size;
}

FileContent::~FileContent() { ::close(fd_); }

Result<size_t> FileContent::ReadAt(int64_t offset, std::span<char> buffer) {
  // A file sent by descriptor does not pass through here, so the count tells copying from
  // sendfile.
  ++reads;
  ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), offset);
  if (n < 0) return Fail(Error::Msg("pread failed"));
  return static_cast<size_t>(n);
}

namespace {

// The ids of this process's threads.
std::vector<std::string> Tasks() {
  std::vector<std::string> tasks;
  DIR* dir = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') tasks.emplace_back(e->d_name);
  }
  ::closedir(dir);
  return tasks;
}

}  // namespace

int ThreadCount() { return static_cast<int>(Tasks().size()); }

uint64_t VoluntaryContextSwitches() {
  uint64_t total = 0;
  for (const std::string& task : Tasks()) {
    // A thread that ended since the listing has no file to open and adds nothing; its earlier
    // switches leave the sum, which can therefore fall between calls.
    std::ifstream status("/proc/self/task/" + task + "/status");
    for (std::string line; std::getline(status, line);) {
      // Matching at the line's start keeps out "nonvoluntary_ctxt_switches:", which contains the
      // same words.
      if (line.starts_with("voluntary_ctxt_switches:")) total += std::stoull(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

}  // namespace tallowmere::http::testing
