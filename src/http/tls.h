// TLS for the server: certificates chosen per handshake by the caller's
// provider, ALPN, and the hand-over to HTTP/2 or HTTP/1.1.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <openssl/ssl.h>

#include "http/connection.h"

namespace tallowmere::http {

class TlsContext {
 public:
  static Result<std::unique_ptr<TlsContext>> New(TlsOptions options, ServerCore& core);
  ~TlsContext();

  asio::ssl::context& Context() { return context_; }
  // Runs the handshake of an accepted connection, then serves it.
  void Accept(tcp::socket socket, SteadyTime accepted);

 private:
  struct Loaded;
  struct CacheEntry {
    std::weak_ptr<const Certificate> source;
    std::shared_ptr<Loaded> loaded;
  };

  TlsContext(TlsOptions options, ServerCore& core);
  static int OnClientHello(SSL* ssl, int* alert, void* arg);
  static int OnAlpn(SSL* ssl, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                    unsigned int in_len, void* arg);
  Result<std::shared_ptr<Loaded>> Load(const std::shared_ptr<const Certificate>& certificate);

  TlsOptions options_;
  ServerCore& core_;
  asio::ssl::context context_;
  std::string alpn_wire_;  // the server's protocols in preference order
  std::mutex mu_;
  std::map<const Certificate*, CacheEntry> cache_;
};

}  // namespace tallowmere::http
