/*
 * Lets tests watch a running manager from outside, through its TLS handshakes, its log and its
 * thread. The log helpers build on each other: All parses the text written so far, With filters it
 * by message, and WaitFor repeats With until enough lines are there. Running owns the thread, and
 * its result can be read only after the join in Stop.
 */
#include "netmgr/fixture_test.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <memory>

namespace tallowmere::netmgr::testing {

std::string NegotiatedProtocol(const std::string& ip, uint16_t port, const std::string& server_name,
                               const std::string& alpn) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // ALPN goes on the wire as a length byte before each name: "acme-tls/1" has 10 characters,
  // giving 11 bytes. A name over 255 would not fit.
  const std::string wire = std::string(1, static_cast<char>(alpn.size())) + alpn;
  SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
  std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(BIO_new_ssl_connect(ctx.get()), BIO_free_all);
  const std::string target = fmt::format("{}:{}", ip, port);
  BIO_set_conn_hostname(bio.get(), target.c_str());
  SSL* ssl = nullptr;
  // Borrowed from the BIO, which frees it, so it must not be freed here.
  BIO_get_ssl(bio.get(), &ssl);
  SSL_set_tlsext_host_name(ssl, server_name.c_str());
  if (BIO_do_handshake(bio.get()) != 1) {
    std::string error = ERR_error_string(ERR_get_error(), nullptr);
    // The error queue belongs to the thread, so leftovers would show up in a later handshake's
    // message.
    ERR_clear_error();
    return "handshake failed: " + error;
  }
  const unsigned char* selected = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(ssl, &selected, &length);
  return std::string(reinterpret_cast<const char*>(selected), length);
}

std::vector<boost::json::object> LogLines::All() const {
  std::vector<boost::json::object> lines;
  const std::string text = out_.str();
  size_t start = 0;
  // Takes only lines that end in a newline; a half-written last one waits for the next call.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    boost::system::error_code ec;
    boost::json::value line = boost::json::parse(std::string_view(text).substr(start, end - start), ec);
    if (!ec && line.is_object()) lines.push_back(line.as_object());
  }
  return lines;
}

std::vector<boost::json::object> LogLines::With(std::string_view msg) const {
  std::vector<boost::json::object> lines;
  for (boost::json::object& line : All()) {
    if (Attr(line, "msg") == msg) lines.push_back(std::move(line));
  }
  return lines;
}

std::optional<boost::json::object> LogLines::WaitFor(std::string_view msg, size_t n,
                                                     std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Looks before checking the deadline, so a line written during the last sleep is still found.
    std::vector<boost::json::object> lines = With(msg);
    if (lines.size() >= n) return lines[n - 1];
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Attr(const boost::json::object& line, std::string_view key) {
  const boost::json::value* value = line.if_contains(key);
  if (!value || !value->is_string()) return {};
  return std::string(value->as_string());
}

Running::Running(Manager& manager, http::Handler handler)
    : thread_([this, &manager, handler = std::move(handler)] { result_ = manager.Run(stop_.get_token(), handler); }) {}

Running::~Running() {
  // After an explicit Stop the thread is no longer joinable, and a second join would throw.
  if (thread_.joinable()) (void)Stop();
}

Status Running::Stop() {
  const auto began = std::chrono::steady_clock::now();
  stop_.request_stop();
  thread_.join();
  stop_took_ = std::chrono::steady_clock::now() - began;
  return result_;
}

}  // namespace tallowmere::netmgr::testing
