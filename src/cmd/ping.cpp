// The ping command and the server's own address on this machine, which
// other commands use to find out whether a server runs.
#include <fmt/format.h>

#include "cmd/commands.h"
#include "config/config.h"
#include "outbound/curl_library.h"

namespace tallowmere::cmd {
using outbound::Curl;
namespace {

// Returning the full size tells curl that the body was taken; anything less would abort the
// transfer. Without this callback curl would print the body to standard output.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

bool Wildcard(std::string_view host) { return host.empty() || host == "0.0.0.0" || host == "[::]" || host == "::"; }

}  // namespace

std::string localURL(std::string_view listen) {
  // The last colon splits "[::1]:9000" into "[::1]" and "9000", keeping the brackets a URL needs.
  const size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return "http://localhost:8080";
  // A specific host is asked where it listens; "localhost" may not reach
  // an address of the other family.
  const std::string_view host = listen.substr(0, colon);
  return fmt::format("http://{}:{}", Wildcard(host) ? "localhost" : host, listen.substr(colon + 1));
}

Result<long> askHealth(const std::string& base_url, std::chrono::milliseconds limit) {
  const std::string url = base_url + "/healthz";
  TRY_CTX(outbound::OpenCurlLibrary(), "ping");
  CURL* curl = Curl().curl_easy_init();
  if (curl == nullptr) return Fail(Error::Msg("ping: cannot start the HTTP client"));
  // Zeroed so that its first byte shows whether curl wrote a detailed message; if not, the general
  // text for the code is used.
  char error[CURL_ERROR_SIZE] = {};
  Curl().curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  Curl().curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  Curl().curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  // Keeps curl from using signals for its timeouts, which would disturb a process with threads.
  Curl().curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Ignores proxy settings from the environment, as the request must reach this machine directly.
  Curl().curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  Curl().curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
  Curl().curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = Curl().curl_easy_perform(curl);
  long status = 0;
  // Read before the cleanup, which frees the handle.
  Curl().curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  Curl().curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    return Fail(Error::Msg(fmt::format("Get \"{}\": {}", url, error[0] ? error : Curl().curl_easy_strerror(rc))));
  }
  // An answer with any status is a success here; judging it is left to the caller.
  return status;
}

Status cmdPing(const Args& args) {
  FlagSet flags("ping");
  std::string& config_path = configFlag(flags);
  TRY(flags.Parse(args));
  // Only the configuration is read; no database is opened.
  const config::Config cfg = TRY(config::Load(config_path));
  const long status = TRY(askHealth(localURL(cfg.listen), std::chrono::seconds(4)));
  if (status != 200) return Fail(Error::Msg(fmt::format("server answered {}", status)));
  return {};
}

}  // namespace tallowmere::cmd
