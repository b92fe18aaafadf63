// Serves one file through ServeContent at /file and a tiny answer at /tiny,
// for bench/http_serve.sh. Usage: tallowmere_http_serve FILE [ADDRESS]
// IO_THREADS in the environment sets the number of I/O threads.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "http/router.h"
#include "http/serve_content.h"
#include "http/server.h"

namespace {

using namespace tallowmere;

class File final : public ReaderAt {
 public:
  explicit File(int fd) : fd_(fd) {
    struct stat st {};
    ::fstat(fd_, &st);
    size_ = st.st_size;
    modified_ = std::chrono::system_clock::from_time_t(st.st_mtime);
  }
  int64_t Size() const override { return size_; }
  Result<size_t> ReadAt(int64_t offset, std::span<char> buffer) override {
    ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), offset);
    if (n < 0) return Fail(Error::Msg("pread failed"));
    return static_cast<size_t>(n);
  }
  int FileDescriptor() const override { return fd_; }
  std::chrono::system_clock::time_point Modified() const { return modified_; }

 private:
  int fd_;
  int64_t size_;
  std::chrono::system_clock::time_point modified_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [ADDRESS]\n", argv[0]);
    return 2;
  }
  int fd = ::open(argv[1], O_RDONLY);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  File file(fd);
  http::Router router;
  (void)router.Handle("GET /file", [&](http::Request& r, http::ResponseWriter& w) {
    http::ServeContent(r, w, "file.bin", file.Modified(), file, "");
  });
  (void)router.Handle("GET /tiny", [](http::Request&, http::ResponseWriter& w) { (void)w.Write("ok\n"); });

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  http::ServerOptions options;
  if (const char* n = std::getenv("IO_THREADS")) options.io_threads = std::atoi(n);
  options.error_log = [](std::string_view m) { std::fprintf(stderr, "%.*s\n", static_cast<int>(m.size()), m.data()); };
  http::Server server([&](http::Request& r, http::ResponseWriter& w) { router.Serve(r, w); }, options);
  if (auto s = server.Listen(argc > 2 ? argv[2] : "127.0.0.1:0"); !s) {
    std::fprintf(stderr, "%s\n", s.error().Message().c_str());
    return 1;
  }
  std::printf("listening %s\n", server.LocalAddress().c_str());
  std::fflush(stdout);
  std::thread stopper([&] {
    int sig;
    sigwait(&signals, &sig);
    (void)server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  });
  (void)server.Serve();
  stopper.join();
  return 0;
}
