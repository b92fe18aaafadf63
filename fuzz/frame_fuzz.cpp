// The whole API frame: request ids, the body cap, security headers, the
// cross-site check, client addresses behind proxies, secure cookies, the
// rate limit and JSON bodies.
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "httpapi/json.h"
#include "httpapi/server.h"

using namespace tallowmere;

namespace {

class ProxyMode final : public httpapi::Network {
 public:
  std::string EffectiveMode() const override { return "proxy"; }
  std::string EffectivePublicURL() const override { return ""; }
};

// The constructor hands out &network and captures this, so a Frame must stay where it was built.
// network is declared before server, so it is destroyed after it.
struct Frame {
  Frame() {
    httpapi::Deps deps;
    deps.config = config::Default();
    deps.config.security.trusted_proxies = {"10.0.0.0/8", "fd00::/8"};
    deps.logger = log::Discard();
    deps.network = &network;
    // The handler reads server through this only when a request arrives, by which time the
    // assignment below has filled it.
    deps.web = [this](http::Request& req, http::ResponseWriter& w) {
      boost::json::value body;
      if (!httpapi::DecodeJSON(w, req, body)) return;
      httpapi::WriteJSON(w, 200, boost::json::object{{"client", server->ClientIP(req)},
                                                     {"secure", server->CookieSecure(req)},
                                                     {"proxied", server->TrustedPeer(req)}});
    };
    auto made = httpapi::New(std::move(deps));
    if (!made) __builtin_trap();
    server = std::move(*made);
    handler = server->Handler();
  }

  ProxyMode network;
  std::unique_ptr<httpapi::Server> server;
  http::Handler handler;
};

constexpr const char* kPeers[] = {"127.0.0.1", "10.1.2.3", "192.0.2.7", "::1", "fd00::5", "not-an-address"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Frame frame;
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::optional<http::Request> req = fuzz::RequestFrom(input);
  if (!req) return 0;
  // The first byte describes the connection and the rest is the request: 0x81 is 129, 129 % 6 = 3
  // picks ::1, and the top bit turns TLS on.
  req->SetPeer(http::PeerAddress{kPeers[data[0] % std::size(kPeers)], 1234});
  req->SetTls(data[0] & 0x80);
  fuzz::Serve(frame.handler, *req);
  return 0;
}
