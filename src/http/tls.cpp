/*
 * Runs the TLS handshake of accepted connections and passes the finished stream to an HTTP/2 or
 * HTTP/1.1 connection. TlsContext::Accept launches a TlsHandshake; while that runs, OpenSSL calls
 * back into OnClientHello, which gets a certificate from the caller's provider and sets it on this
 * one connection, and into OnAlpn, which picks the protocol. OnHandshake then reads the picked
 * protocol and hands the stream over or closes it. Parsed certificates are shared between
 * handshakes through a cache behind a mutex.
 */
#include "http/tls.h"

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace tallowmere::http {

using boost::system::error_code;

namespace {

// Takes the oldest error from this thread's OpenSSL queue and clears the rest, so that they are
// not reported for a later, unrelated failure.
std::string OpenSslError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return text;
}

// Reads a 2-byte length and that many bytes from the front of `data`.
bool TakeList16(std::string_view* data, std::string_view* list) {
  if (data->size() < 2) return false;
  size_t n = (static_cast<unsigned char>((*data)[0]) << 8) | static_cast<unsigned char>((*data)[1]);
  // The length is checked before anything is cut, so a failure leaves both views as they were. For
  // the bytes 0, 3, "abcd" the list becomes "abc" and "d" stays in `data`.
  if (data->size() < 2 + n) return false;
  *list = data->substr(2, n);
  data->remove_prefix(2 + n);
  return true;
}

// The extension is a list with a 2-byte length, whose entries are a type byte and a name with its
// own 2-byte length; type 0 is a host name. Only the first entry is read. The result points into
// the ClientHello, so it must not be kept beyond the callback; it is empty when the extension is
// absent or malformed.
std::string_view ServerName(SSL* ssl) {
  const unsigned char* p;
  size_t len;
  if (!SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len)) return {};
  std::string_view data(reinterpret_cast<const char*>(p), len), list;
  if (!TakeList16(&data, &list) || list.size() < 3 || list[0] != 0) return {};
  list.remove_prefix(1);
  std::string_view name;
  if (!TakeList16(&list, &name)) return {};
  return name;
}

std::vector<std::string_view> Protocols(SSL* ssl) {
  std::vector<std::string_view> protocols;
  const unsigned char* p;
  size_t len;
  if (!SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &p, &len)) return protocols;
  std::string_view data(reinterpret_cast<const char*>(p), len), list;
  if (!TakeList16(&data, &list)) return protocols;
  while (!list.empty()) {
    size_t n = static_cast<unsigned char>(list[0]);
    // A name that claims more bytes than are left ends the list; the names before it still count.
    if (list.size() < 1 + n) break;
    protocols.push_back(list.substr(1, n));
    list.remove_prefix(1 + n);
  }
  return protocols;
}

// A connection during its handshake; replaced by the HTTP connection after.
class TlsHandshake final : public Connection {
 public:
  TlsHandshake(ServerCore& core, asio::ssl::context& context, tcp::socket socket, SteadyTime accepted)
      : Connection(core),
        executor_(socket.get_executor()),
        stream_(std::move(socket), context),
        timer_(executor_),
        accepted_(accepted) {
    peer_ = PeerOf(stream_.lowest_layer());
  }

  asio::any_io_executor Executor() override { return executor_; }
  void CheckStalls(SteadyTime) override {}  // the handshake has its own limit

  void Start() override {
    if (!stream_.lowest_layer().is_open()) return;  // closed by a shutdown before it began
    auto self = std::static_pointer_cast<TlsHandshake>(shared_from_this());
    // The limit runs from the accept, not from here, so time spent waiting to start counts too.
    timer_.expires_at(accepted_ + core_.options.read_header_timeout);
    timer_.async_wait([self](error_code ec) {
      // Cancelling the timer also completes this wait, with an error; only a real expiry may close
      // the connection.
      if (!ec) self->ForceClose();
    });
    stream_.async_handshake(asio::ssl::stream_base::server, [self](error_code ec) { self->OnHandshake(ec); });
  }

  void CloseWhenIdle() override { ForceClose(); }

  void ForceClose() override {
    // After the hand-over stream_ has been moved from and the socket belongs to the HTTP
    // connection, so a late close must not touch it.
    if (handed_over_) return;
    error_code ignored;
    stream_.lowest_layer().close(ignored);
    timer_.cancel();
  }

 private:
  void OnHandshake(error_code ec) {
    timer_.cancel();
    // ForceClose may have closed the socket after the handshake succeeded but before this handler
    // ran, so success alone is not enough.
    if (ec || !stream_.lowest_layer().is_open()) {
      ForceClose();
      return;
    }
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(stream_.native_handle(), &proto, &len);
    std::string_view alpn(reinterpret_cast<const char*>(proto), len);
    // Empty means that no protocol was agreed, as with clients that send no ALPN; they get
    // HTTP/1.1.
    bool http = alpn.empty() || alpn == "h2" || alpn == "http/1.1";
    if (!http) {
      ForceClose();  // a handshake-only protocol: the handshake was the point
      return;
    }
    handed_over_ = true;
    if (alpn == "h2") {
      Launch(core_, NewH2Connection(core_, std::move(stream_)));
    } else {
      Launch(core_, NewH1TlsConnection(core_, std::move(stream_), accepted_));
    }
  }

  // Declared before stream_, because members are initialised in this order and the executor is
  // read from the socket before stream_ takes it.
  asio::any_io_executor executor_;
  SslStream stream_;
  asio::steady_timer timer_;
  SteadyTime accepted_;
  bool handed_over_ = false;
};

}  // namespace

// Owns the parsed OpenSSL objects. The free functions accept null, so a Loaded that Load gave up
// half-way is released the same way.
struct TlsContext::Loaded {
  X509* leaf = nullptr;
  STACK_OF(X509)* chain = nullptr;
  EVP_PKEY* key = nullptr;

  ~Loaded() {
    X509_free(leaf);
    sk_X509_pop_free(chain, X509_free);
    EVP_PKEY_free(key);
  }
};

TlsContext::TlsContext(TlsOptions options, ServerCore& core)
    : options_(std::move(options)), core_(core), context_(asio::ssl::context::tls_server) {
  // The HTTP protocols come first and so win over handshake-only ones. Each name is stored after a
  // length byte, "h2" as 2, 'h', '2', which is the form ALPN uses.
  std::vector<std::string> protocols = {"h2", "http/1.1"};
  protocols.insert(protocols.end(), options_.handshake_only_protocols.begin(), options_.handshake_only_protocols.end());
  for (const std::string& p : protocols) {
    alpn_wire_.push_back(static_cast<char>(p.size()));
    alpn_wire_ += p;
  }
}

TlsContext::~TlsContext() = default;

Result<std::unique_ptr<TlsContext>> TlsContext::New(TlsOptions options, ServerCore& core) {
  if (!options.certificates) return Fail(Error::Msg("http: TLS needs a certificate provider"));
  for (const std::string& p : options.handshake_only_protocols) {
    // The constructor writes the length into a single byte, so this check has to come before it.
    if (p.empty() || p.size() > 255) return Fail(Error::Msg("http: invalid ALPN protocol name"));
  }
  std::unique_ptr<TlsContext> tls(new TlsContext(std::move(options), core));
  SSL_CTX* ctx = tls->context_.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // The callbacks keep this raw pointer. Returning the unique_ptr moves the owner, not the object,
  // so the pointer stays valid as long as the TlsContext lives.
  SSL_CTX_set_client_hello_cb(ctx, &TlsContext::OnClientHello, tls.get());
  SSL_CTX_set_alpn_select_cb(ctx, &TlsContext::OnAlpn, tls.get());
  return tls;
}

void TlsContext::Accept(tcp::socket socket, SteadyTime accepted) {
  Launch(core_, std::make_shared<TlsHandshake>(core_, context_, std::move(socket), accepted));
}

int TlsContext::OnClientHello(SSL* ssl, int* alert, void* arg) {
  auto* self = static_cast<TlsContext*>(arg);
  ClientHello hello{ServerName(ssl), Protocols(ssl)};
  auto certificate = self->options_.certificates(hello);
  // The provider can refuse in two ways: with an error, whose message goes to the log, or with a
  // null certificate, which is logged without one.
  if (!certificate || !*certificate) {
    self->core_.Log(fmt::format("http: TLS handshake error: no certificate for \"{}\"{}", hello.server_name,
                                certificate ? "" : ": " + certificate.error().Message()));
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  auto loaded = self->Load(*certificate);
  if (!loaded) {
    self->core_.Log(fmt::format("http: TLS handshake error: {}", loaded.error().Message()));
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  const Loaded& l = **loaded;
  // Set on the connection and not on the shared context, so concurrent handshakes can use
  // different certificates. OpenSSL takes its own references, and the cached objects stay owned by
  // Loaded.
  if (SSL_use_cert_and_key(ssl, l.leaf, l.key, l.chain, 1) != 1) {
    self->core_.Log(fmt::format("http: TLS handshake error: {}", OpenSslError()));
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

int TlsContext::OnAlpn(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                       unsigned int in_len, void* arg) {
  auto* self = static_cast<TlsContext*>(arg);
  unsigned char* selected = nullptr;
  // The server's list is passed first, so its order decides: a client that offers http/1.1 before
  // h2 still gets h2.
  int r = SSL_select_next_proto(&selected, out_len, reinterpret_cast<const unsigned char*>(self->alpn_wire_.data()),
                                static_cast<unsigned int>(self->alpn_wire_.size()), in, in_len);
  // Without a common protocol the handshake goes on with none selected, and OnHandshake serves
  // HTTP/1.1.
  if (r != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

Result<std::shared_ptr<TlsContext::Loaded>> TlsContext::Load(const std::shared_ptr<const Certificate>& certificate) {
  std::lock_guard lock(mu_);
  auto it = cache_.find(certificate.get());
  // The address alone does not identify a certificate, since a new one may be allocated where a
  // freed one was. The weak pointer tells them apart without keeping the caller's certificate
  // alive.
  if (it != cache_.end() && it->second.source.lock() == certificate) return it->second.loaded;
  std::erase_if(cache_, [](const auto& entry) { return entry.second.source.expired(); });

  auto loaded = std::make_shared<Loaded>();
  std::unique_ptr<BIO, decltype(&BIO_free)> chain(
      BIO_new_mem_buf(certificate->chain_pem.data(), static_cast<int>(certificate->chain_pem.size())), BIO_free);
  // The first certificate in the text must be the leaf; those after it become the chain, in the
  // order they appear.
  loaded->leaf = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr);
  if (!loaded->leaf) return Fail(Error::Msg("certificate: " + OpenSslError()));
  loaded->chain = sk_X509_new_null();
  while (X509* extra = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr)) sk_X509_push(loaded->chain, extra);
  // The read that ended the loop left an error in the queue, which would otherwise be reported as
  // the reason for a bad key below.
  ERR_clear_error();  // the end of the PEM text
  std::unique_ptr<BIO, decltype(&BIO_free)> key(
      BIO_new_mem_buf(certificate->key_pem.data(), static_cast<int>(certificate->key_pem.size())), BIO_free);
  loaded->key = PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr);
  if (!loaded->key) return Fail(Error::Msg("certificate key: " + OpenSslError()));
  if (X509_check_private_key(loaded->leaf, loaded->key) != 1) {
    return Fail(Error::Msg("certificate key does not match the certificate"));
  }
  // Reached only by a matching pair, so a bad certificate is never cached and is parsed again at
  // the next handshake.
  cache_[certificate.get()] = CacheEntry{certificate, loaded};
  return loaded;
}

}  // namespace tallowmere::http
