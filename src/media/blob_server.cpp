/*
 * Serves blobs over HTTP on a loopback port to tools that hold a token. Register starts the server
 * if needed, stores an opener under a fresh random token and returns the proxy setting that
 * carries it. A request then reaches Serve, which takes the token from the proxy credentials,
 * finds its opener through Lookup and streams what the opener yields. mu_ guards the token map and
 * the listening state, and is not held while a blob is opened or sent.
 */
#include "media/blob_server.h"

#include "http/blocking.h"
#include "kernel/base64.h"
#include "kernel/text.h"
#include "http/serve_content.h"
#include "ids/encoding.h"
#include "ids/ids.h"
#include "kernel/netaddr.h"

namespace tallowmere::media {
namespace {

using namespace std::chrono_literals;

// 24 bytes are 192 bits, which is 32 Base64 characters with no padding.
constexpr size_t kTokenBytes = 24;
// What the tools ask their proxy for: a name nothing resolves, so that a
// tool that ignored the proxy would reach nothing.
constexpr std::string_view kFeedAddress = "http://blob.invalid/blob";
constexpr std::string_view kProxyUser = "feed";

// The password of "Proxy-Authorization: Basic base64(user:password)".
std::optional<std::string> ProxyPassword(std::string_view header) {
  constexpr std::string_view kScheme = "basic ";
  if (header.size() <= kScheme.size() || AsciiLower(header.substr(0, kScheme.size())) != kScheme) return std::nullopt;
  std::optional<std::string> pair = DecodeBase64(TrimAsciiSpace(header.substr(kScheme.size())));
  const std::string prefix = std::string(kProxyUser) + ":";
  if (!pair || !pair->starts_with(prefix)) return std::nullopt;
  return pair->substr(prefix.size());
}

http::ServerOptions FeedOptions() {
  http::ServerOptions options;
  options.read_header_timeout = 5s;
  options.idle_timeout = 30s;
  // A paused player stalls the tool's reads for as long as it likes.
  options.write_stall_timeout = 0ms;
  options.min_transfer_rate = 0;
  return options;
}

}  // namespace

// Not under mu_: a request in flight may be waiting for it.
BlobServer::~BlobServer() {
  // Close comes first because destroying serving_ joins its thread, which ends only when Serve
  // returns. serving_ is declared after srv_, so it is joined before the server it points to is
  // freed.
  if (srv_) srv_->Close();
}

Status BlobServer::Start() {
  std::lock_guard lock(mu_);
  if (listening_) return {};
  auto srv = std::make_unique<http::Server>(
      http::Blocking([this](http::Request& req, http::ResponseWriter& w) { Serve(req, w); }), FeedOptions());
  // Port 0 lets the system choose a free port. No member has changed yet, so a failure here
  // discards the local server and a later call can try again.
  TRY(srv->Listen("127.0.0.1:0"));
  tokens_.clear();
  address_ = srv->LocalAddress();
  srv_ = std::move(srv);
  listening_ = true;
  serving_ = std::jthread([srv = srv_.get()] { (void)srv->Serve(); });
  return {};
}

Result<BlobServer::Registered> BlobServer::Register(Opener open, int64_t size, std::chrono::seconds ttl) {
  // Called before the lock below is taken, since Start locks the same mutex and std::mutex is not
  // recursive.
  TRY(Start());
  const std::string token = ids::Base64Url(ids::RandomBytes(kTokenBytes));
  std::string proxy;
  {
    std::lock_guard lock(mu_);
    const auto now = now_();
    tokens_[token] = Token{std::move(open), size, now + ttl};
    // Expired tokens are swept on each registration, so those never released do not pile up.
    std::erase_if(tokens_, [now](const auto& entry) { return entry.second.expires < now; });
    proxy = "http_proxy=http://" + std::string(kProxyUser) + ":" + token + "@" + address_;
  }
  // May be called more than once, as erasing an absent token does nothing, but not after the
  // BlobServer is gone, because it holds this.
  auto release = [this, token] {
    std::lock_guard lock(mu_);
    tokens_.erase(token);
  };
  return Registered{std::string(kFeedAddress), std::move(proxy), std::move(release)};
}

std::optional<BlobServer::Opener> BlobServer::Lookup(const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return std::nullopt;
  if (it->second.expires < now_()) {
    tokens_.erase(it);
    return std::nullopt;
  }
  // Returns a copy, so the opener can run without the lock and survives a release of its token in
  // the meantime.
  return it->second.open;
}

void BlobServer::Serve(http::Request& req, http::ResponseWriter& w) {
  const std::string& peer = req.Peer().ip;
  // Only a numeric loopback address passes; the name "localhost" is turned away before IsLoopback
  // is asked.
  if (peer == "localhost" || !IsLoopback(peer)) return http::WriteError(w, 403, "forbidden");
  const std::optional<std::string> token = ProxyPassword(req.Header().Get("Proxy-Authorization"));
  // The tools send their credentials only once challenged.
  if (!token) {
    w.Header().Set("Proxy-Authenticate", "Basic realm=\"feed\"");
    return http::WriteError(w, 407, "proxy authentication required");
  }
  std::optional<Opener> open = Lookup(*token);
  // An unknown token, an expired one and an unsupported method get the same answer.
  if (!open || (req.Method() != "GET" && req.Method() != "HEAD")) {
    return http::WriteError(w, 404, "404 page not found");
  }
  // The opener runs for each request, so every range request works on its own freshly opened
  // content.
  Result<blobs::Opened> opened = (*open)();
  if (!opened) return http::WriteError(w, 503, "unavailable");
  blobs::Content& content = *opened->content;
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Cache-Control", "no-store");
  http::ServeContent(req, w, "", {}, content, "");
  (void)content.Close();
}

size_t BlobServer::TokenCount() {
  std::lock_guard lock(mu_);
  return tokens_.size();
}

}  // namespace tallowmere::media
