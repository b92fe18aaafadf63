// Serves one file through ServeContent at /file and a tiny answer at /tiny,
// for bench/http_serve.sh. Usage: tallowmere_http_serve FILE [ADDRESS]
// IO_THREADS in the environment sets the number of I/O threads; TLS_CERT and
// TLS_KEY (PEM files) add a TLS listener (HTTP/2 and HTTP/1.1) on a port of
// its own, printed as "listening-tls ADDRESS".
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "file_content.h"
#include "http/router.h"
#include "http/serve_content.h"
#include "http/server.h"

namespace {

using namespace tallowmere;

std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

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
  bench::File file(fd);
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
  // As the executable: a client gone mid-sendfile must give a write error.
  ::signal(SIGPIPE, SIG_IGN);

  http::ServerOptions options;
  if (const char* n = std::getenv("IO_THREADS")) options.io_threads = std::atoi(n);
  options.error_log = [](std::string_view m) { std::fprintf(stderr, "%.*s\n", static_cast<int>(m.size()), m.data()); };
  http::Handler handler = [&](http::Request& r, http::ResponseWriter& w) { router.Serve(r, w); };
  std::vector<std::unique_ptr<http::Server>> servers;
  auto& plain = servers.emplace_back(std::make_unique<http::Server>(handler, options));
  if (auto s = plain->Listen(argc > 2 ? argv[2] : "127.0.0.1:0"); !s) {
    std::fprintf(stderr, "%s\n", s.error().Message().c_str());
    return 1;
  }
  std::printf("listening %s\n", plain->LocalAddress().c_str());
  const char* cert = std::getenv("TLS_CERT");
  const char* key = std::getenv("TLS_KEY");
  if (cert && key) {
    auto certificate = std::make_shared<const http::Certificate>(http::Certificate{ReadFile(cert), ReadFile(key)});
    http::TlsOptions tls;
    tls.certificates = [certificate](const http::ClientHello&) -> Result<std::shared_ptr<const http::Certificate>> {
      return certificate;
    };
    auto& secure = servers.emplace_back(std::make_unique<http::Server>(handler, options));
    if (auto s = secure->ListenTls("127.0.0.1:0", std::move(tls)); !s) {
      std::fprintf(stderr, "%s\n", s.error().Message().c_str());
      return 1;
    }
    std::printf("listening-tls %s\n", secure->LocalAddress().c_str());
  }
  std::fflush(stdout);
  std::vector<std::thread> serving;
  for (auto& server : servers) serving.emplace_back([&server] { (void)server->Serve(); });
  int sig;
  sigwait(&signals, &sig);
  for (auto& server : servers) {
    (void)server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  }
  for (std::thread& t : serving) t.join();
  return 0;
}
