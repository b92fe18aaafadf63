// What one hostile client costs everyone else, in one process on loopback:
// the second user's download and sign-in latency (p50/p99, and how many were
// refused) while 320 uploads trickle from 20 addresses and while 300
// downloads are never read; then the process's RSS and threads before,
// during and after 100 HTTP/2 connections whose 100 streams each get no
// window. The sign-in stands in for Argon2 by 20 ms of sleep on a thread of
// its own. Last, one 1 GiB upload read by its handler and thrown away,
// beside `cat` of the same bytes into a pipe as the reference.
// Usage: tallowmere_fair_transport (prints one line per figure)
#include <fcntl.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "../fuzz/wire_support.h"
#include "file_content.h"
#include "testutil/h2_frame.h"
#include "http/blocking.h"
#include "http/serve_content.h"

namespace {

using namespace tallowmere;
using Clock = std::chrono::steady_clock;

// Shorter than the wait after a burst, so idle handler threads have ended.
constexpr std::chrono::milliseconds kStandbyIdle{2'000};

int ThreadCount() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) n += task.exists();
  return n;
}

long RssKib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

void PrintRss(const char* when) { std::printf("rss %s %ld KiB, %d threads\n", when, RssKib(), ThreadCount()); }

// A connection from `source` (a loopback address), or -1.
int ConnectFrom(const char* source, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on a fresh connection: whether the answer was a 200 of at
// least `min_bytes`, head included, once read to its end.
bool Exchange(uint16_t port, const std::string& request, size_t min_bytes) {
  int fd = ConnectFrom("127.0.0.200", port);
  if (fd < 0) return false;
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string head;
  size_t total = 0;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    if (head.size() < 16) head.append(buffer, static_cast<size_t>(n));
    total += static_cast<size_t>(n);
  }
  ::close(fd);
  return head.starts_with("HTTP/1.1 200 ") && total >= min_bytes;
}

struct Latency {
  std::vector<double> ms;
  int refused = 0;  // not a whole 200
  double At(double q) {
    std::sort(ms.begin(), ms.end());
    return ms.empty() ? -1 : ms[static_cast<size_t>(q * static_cast<double>(ms.size() - 1))];
  }
};

// The second user: downloads of 1 MiB and sign-ins, one after the other.
void Measure(uint16_t port, const char* phase) {
  for (const char* what : {"download", "signin"}) {
    Latency l;
    std::string request = std::string(what == std::string("download") ? "GET /file" : "POST /signin") +
                          " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    size_t min_bytes = what == std::string("download") ? 1 << 20 : 2;
    for (int i = 0; i < 100; ++i) {
      auto start = Clock::now();
      bool whole = Exchange(port, request, min_bytes);
      l.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      l.refused += !whole;
    }
    std::printf("%s %s p50 %.1f ms p99 %.1f ms, %d of 100 refused or cut\n", phase, what, l.At(0.5), l.At(0.99),
                l.refused);
  }
}

using tallowmere::testutil::H2Frame;

// MiB/s of 1 GiB sent through `fd` in 1 MiB writes, and the answer read.
double Push(int fd) {
  std::string mib(1 << 20, 'u');
  auto start = Clock::now();
  for (int i = 0; i < 1024; ++i) {
    for (size_t at = 0; at < mib.size();) {
      ssize_t n = ::send(fd, mib.data() + at, mib.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return -1;
      at += static_cast<size_t>(n);
    }
  }
  char buffer[4096];
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  return 1024 / std::chrono::duration<double>(Clock::now() - start).count();
}

void Upload(uint16_t port) {
  int fd = ConnectFrom("127.0.0.200", port);
  std::string head = "PUT /sink HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1073741824\r\n\r\n";
  (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  double ours = Push(fd);
  ::close(fd);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return;
  std::thread drain([&] {
    char buffer[65536];
    while (::read(pipe_fds[0], buffer, sizeof buffer) > 0) {
    }
  });
  std::string mib(1 << 20, 'u');
  auto start = Clock::now();
  for (int i = 0; i < 1024; ++i) (void)!::write(pipe_fds[1], mib.data(), mib.size());
  ::close(pipe_fds[1]);
  drain.join();
  ::close(pipe_fds[0]);
  double pipe = 1024 / std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("upload 1 GiB %.0f MiB/s, pipe %.0f MiB/s, ratio %.2f\n", ours, pipe, ours / pipe);
}

void Rss(uint16_t tls_port) {
  PrintRss("before");
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  static const unsigned char h2[] = "\x02h2";
  SSL_CTX_set_alpn_protos(ctx, h2, 3);
  std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + H2Frame(4, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6));
  const std::string get{'\x82', '\x84', '\x87', '\x01', '\x01', 'x'};  // GET / https x
  for (uint32_t id = 1; id < 200; id += 2) bytes += H2Frame(1, 5, id, get);
  std::vector<std::pair<int, SSL*>> clients;
  for (int i = 0; i < 100; ++i) {
    int fd = fuzz::Connect(tls_port);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) (void)SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    clients.emplace_back(fd, ssl);
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  PrintRss("during");
  for (auto [fd, ssl] : clients) {
    SSL_free(ssl);
    ::close(fd);
  }
  SSL_CTX_free(ctx);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  PrintRss("after");
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  char path[] = "/tmp/tallowmere-fair-XXXXXX";
  int fd = ::mkstemp(path);
  std::string mib(1 << 20, 'f');
  for (int i = 0; i < 16; ++i) (void)!::write(fd, mib.data(), mib.size());
  ::lseek(fd, 0, SEEK_SET);
  bench::File big(fd);
  const std::string script(93'500, 's');  // the web client's largest script
  http::Handler signin = http::Blocking([](http::Request&, http::ResponseWriter& w) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)w.Write("{}");
  });
  http::Handler upload = http::Blocking([](http::Request& r, http::ResponseWriter& w) {
    r.UseBodyIdleTimeout(std::chrono::seconds(60));
    (void)w.Write(ReadAll(r.Body(), 1 << 30) ? "read" : "failed");
  });
  http::Handler sink = http::Blocking([](http::Request& r, http::ResponseWriter& w) {
    std::vector<char> buffer(256 << 10);
    int64_t total = 0;
    for (Result<size_t> n; (n = r.Body().Read(buffer)) && *n > 0;) total += static_cast<int64_t>(*n);
    (void)w.Write(std::to_string(total));
  });
  http::Handler handler = [&](http::Request& r, http::ResponseWriter& w) {
    if (r.Path() == "/sink") return sink(r, w);
    if (r.Path() == "/signin") return signin(r, w);
    if (r.Path() == "/upload") return upload(r, w);
    if (r.Path() == "/file") return http::ServeContent(r, w, "f.bin", {}, big, "\"f\"");
    if (r.Path() == "/big") return http::ServeContent(r, w, "f.bin", {}, big, "\"f\"");
    (void)w.Write(script);
  };
  http::ServerOptions options;
  options.standby_idle_timeout = kStandbyIdle;
  http::Server plain(handler, options);
  http::Server secure(handler, options);
  http::TlsOptions tls;
  tls.certificates = [cert = fuzz::SelfSigned()](const http::ClientHello&)
      -> Result<std::shared_ptr<const http::Certificate>> { return cert; };
  if (!plain.Listen("127.0.0.1:0") || !secure.ListenTls("127.0.0.1:0", std::move(tls))) return 1;
  auto port = [](http::Server& s) {
    std::string a = s.LocalAddress();
    return static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
  };
  std::thread serving_plain([&] { (void)plain.Serve(); });
  std::thread serving_secure([&] { (void)secure.Serve(); });
  const uint16_t p = port(plain);

  Measure(p, "quiet");
  std::vector<int> held;
  for (int a = 0; a < 20; ++a) {
    std::string source = "127.0.1." + std::to_string(a + 1);
    for (int i = 0; i < 16; ++i) {
      int c = ConnectFrom(source.c_str(), p);
      std::string head = "PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\nx";
      if (c >= 0 && ::send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0) held.push_back(c);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Measure(p, "trickling-uploads");
  for (int c : held) ::close(c);
  held.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < 300; ++i) {
    int c = ConnectFrom(i < 150 ? "127.0.2.1" : "127.0.2.2", p);
    int tiny = 4096;
    ::setsockopt(c, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
    std::string get = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
    if (c >= 0 && ::send(c, get.data(), get.size(), MSG_NOSIGNAL) > 0) held.push_back(c);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Measure(p, "stalled-downloads");
  for (int c : held) ::close(c);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  Rss(port(secure));
  Upload(p);
  plain.Close();
  secure.Close();
  serving_plain.join();
  serving_secure.join();
  ::close(fd);
  ::unlink(path);
  return 0;
}
