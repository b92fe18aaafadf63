// What the wire fuzz targets share: one server on loopback, kept for the
// whole run, whose handler reads the body and answers; and clients that
// send raw bytes, plain or over TLS, and read until the server closes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "http/server.h"
#include "kernel/io.h"

namespace tallowmere::fuzz {

using namespace std::chrono_literals;

// Reads the body under a cap and answers with its size, streaming a longer
// answer when the query asks for one.
inline void Answer(http::Request& req, http::ResponseWriter& w) {
  auto body = ReadAll(req.Body(), 64 * 1024);
  w.Header().Set("Content-Type", "text/plain");
  if (!body) {
    w.WriteHeader(400);
    return;
  }
  if (req.Query("big")) {
    std::string piece(16 * 1024, 'x');
    for (int i = 0; i < 8 && w.Write(piece); ++i) {
    }
    return;
  }
  (void)w.Write(std::to_string(body->size()));
}

// Short limits, so that an input that stops mid-request ends soon.
inline http::ServerOptions FuzzOptions() {
  http::ServerOptions options;
  options.read_header_timeout = 300ms;
  options.read_timeout = 600ms;
  options.idle_timeout = 300ms;
  options.write_stall_timeout = 600ms;
  options.max_header_bytes = 4096;
  options.max_buffered_body = 1024;
  return options;
}

inline std::string PemOf(auto write, auto* object) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio, object);
  char* data;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

// A self-signed certificate for "localhost".
inline std::shared_ptr<const http::Certificate> SelfSigned() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  auto out = std::make_shared<http::Certificate>();
  out->chain_pem = PemOf([](BIO* b, X509* x) { PEM_write_bio_X509(b, x); }, cert);
  out->key_pem = PemOf([](BIO* b, EVP_PKEY* k) { PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); }, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// A server serving Answer on 127.0.0.1, plain or with TLS, for the whole run.
class WireServer {
 public:
  explicit WireServer(bool tls) : server_(Answer, FuzzOptions()) {
    std::signal(SIGPIPE, SIG_IGN);  // a TLS client writing to a closed socket
    if (tls) {
      http::TlsOptions options;
      options.certificates = [cert = SelfSigned()](const http::ClientHello&)
          -> Result<std::shared_ptr<const http::Certificate>> { return cert; };
      if (!server_.ListenTls("127.0.0.1:0", std::move(options))) __builtin_trap();
    } else if (!server_.Listen("127.0.0.1:0")) {
      __builtin_trap();
    }
    std::string address = server_.LocalAddress();
    std::string_view port = std::string_view(address).substr(address.rfind(':') + 1);
    std::from_chars(port.data(), port.data() + port.size(), port_);
    serving_ = std::thread([this] { (void)server_.Serve(); });
  }
  uint16_t Port() const { return port_; }

 private:
  http::Server server_;
  std::thread serving_;  // runs until the process ends
  uint16_t port_ = 0;
};

// A loopback connect can fail on a busy machine (a full backlog, no free
// port or descriptor for a moment): tried again, and when it never succeeds
// the input is skipped, since that is the harness's failure, not the server's.
inline int Connect(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto pause = 1ms; pause <= 512ms; pause *= 2) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      timeval limit{3, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      return fd;
    }
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(pause);
  }
  return -1;
}

// Sends `bytes`, ends the sending side and reads until the server closes
// (or the read limit passes, which the server's own limits make rare).
inline void SendPlain(uint16_t port, std::string_view bytes) {
  int fd = Connect(port);
  if (fd < 0) return;
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char buffer[16384];
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(fd);
}

// The same over TLS with ALPN "h2".
inline void SendTls(uint16_t port, std::string_view bytes) {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    static const unsigned char h2[] = "\x02h2";
    SSL_CTX_set_alpn_protos(c, h2, 3);
    return c;
  }();
  int fd = Connect(port);
  if (fd < 0) return;
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) == 1) {
    (void)SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    ::shutdown(fd, SHUT_WR);
    char buffer[16384];
    while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
    }
  }
  SSL_free(ssl);
  ::close(fd);
}

}  // namespace tallowmere::fuzz
