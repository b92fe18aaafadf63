/*
 * Sends an HTTP request through libcurl and hands the body on piece by piece. Send sets up one
 * handle and performs once a hop, following redirects itself so that each target first passes the
 * caller's rule. While a transfer runs, curl calls OnBody and OnProgress, which reach the sink and
 * the stop token through the Transfer on Send's stack. Fetch is Send with a sink that collects up
 * to a limit. Send does not call HttpsOrLoopback; that check is for callers to apply.
 */
#include "outbound/outbound.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <memory>

#include "kernel/netaddr.h"
#include "kernel/text.h"
#include "outbound/curl_library.h"

namespace tallowmere::outbound {
namespace {

constexpr int kMaxRedirects = 10;

// What the two callbacks need, reached through curl's untyped argument. The pointers are borrowed,
// so it must stay in place until the last perform returns.
struct Transfer {
  CURL* curl = nullptr;
  const BodySink* sink = nullptr;
  std::stop_token stop;
  bool following = false;  // a redirect's own body is not the caller's
  bool ended_by_sink = false;
};

// Other 3xx codes, such as 304, count as final answers.
bool IsRedirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

size_t OnBody(char* data, size_t size, size_t count, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  const size_t n = size * count;
  long status = 0;
  Curl().curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  // Returning the full count tells curl the piece was consumed, so the redirect's body is dropped
  // and the transfer goes on.
  if (t->following && IsRedirect(status)) return n;
  if (!(*t->sink)(std::string_view(data, n))) {
    // A write error alone does not say who caused it; the flag lets Send report this one as
    // success.
    t->ended_by_sink = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

int OnProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(arg)->stop.stop_requested() ? 1 : 0;
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Headers = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

bool HttpsOrLoopback(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return false;
  const boost::urls::url_view& u = *parsed;
  // Boost.URL 1.81 reads "127.0.0.1.example.org" as the host 127.0.0.1 and
  // a path ".example.org": after an authority the path must start with "/".
  if (!u.encoded_path().empty() && !u.encoded_path().starts_with('/')) return false;
  if (u.scheme_id() == boost::urls::scheme::https) return true;
  if (u.scheme_id() != boost::urls::scheme::http) return false;
  // Only a host that parses as exactly a loopback name or address: a text
  // prefix would let "localhost.example.org" through.
  return IsLoopback(AsciiLower(u.encoded_host_address()));
}

Result<long> Client::Send(const Request& request, const BodySink& sink, std::stop_token stop) const {
  TRY(OpenCurlLibrary());
  Easy curl(Curl().curl_easy_init(), Curl().curl_easy_cleanup);
  if (!curl) return Fail(Error::Msg("cannot make an HTTP client"));
  CURL* c = curl.get();
  Transfer transfer{.curl = c, .sink = &sink, .stop = std::move(stop), .following = bool(request.follow)};
  Headers headers(nullptr, Curl().curl_slist_free_all);
  for (const auto& [name, value] : request.headers) {
    // Appending may return a new head, and release keeps reset from freeing the list that was just
    // extended. Curl copies the text, so the temporary may go.
    headers.reset(Curl().curl_slist_append(headers.release(), fmt::format("{}: {}", name, value).c_str()));
  }
  Curl().curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Curl must not follow by itself, or a redirect would escape request.follow.
  Curl().curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its timeouts, which does not go with several threads.
  Curl().curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  Curl().curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (connect_timeout.count() > 0) Curl().curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  const bool rate_bound = min_rate > 0 && min_rate_window.count() > 0;
  if (rate_bound) {
    Curl().curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(min_rate));
    Curl().curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(min_rate_window.count()));
  }
  const auto began = std::chrono::steady_clock::now();
  Curl().curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  Curl().curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  Curl().curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  // Without this curl does not call OnProgress, and a stop request would go unseen.
  Curl().curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  Curl().curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  Curl().curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  if (request.method == "POST") {
    // Curl keeps only the pointer, so the body must outlive the transfer; the explicit size lets
    // it hold null bytes.
    Curl().curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
    Curl().curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    Curl().curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  std::string url = request.url;
  // The handle keeps its options between hops, so only the URL is set again.
  for (int hop = 0;; ++hop) {
    Curl().curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    const CURLcode code = Curl().curl_easy_perform(c);
    if (code == CURLE_ABORTED_BY_CALLBACK) return Fail(Error::Msg("cancelled"));
    long status = 0;
    Curl().curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_WRITE_ERROR && transfer.ended_by_sink) return status;
    // curl gives both limits one code; only the rate ends a transfer early.
    if (code == CURLE_OPERATION_TIMEDOUT && rate_bound && std::chrono::steady_clock::now() - began < timeout) {
      return Fail(Error::Msg(fmt::format("transfer slower than {} bytes a second for {} s", min_rate,
                                         min_rate_window.count())));
    }
    if (code != CURLE_OK) return Fail(Error::Msg(Curl().curl_easy_strerror(code)));
    char* next = nullptr;
    Curl().curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
    if (!request.follow || !IsRedirect(status) || next == nullptr) return status;
    // Hop counts from 0, so ten redirects are followed and the eleventh fails.
    if (hop == kMaxRedirects) return Fail(Error::Msg("too many redirects"));
    if (!request.follow(next)) return Fail(Error::Msg(fmt::format("redirect to {} refused", next)));
    // The handle owns the text behind next, so it is copied before the next perform.
    url = next;
  }
}

Result<Answer> Client::Fetch(const Request& request, size_t limit, std::stop_token stop) const {
  Answer answer;
  const BodySink keep = [&](std::string_view piece) {
    // With a limit of 4096, 4000 bytes held and 200 arriving, 96 are kept and the transfer ends.
    // The body never outgrows the limit, so the subtraction cannot wrap.
    answer.body.append(piece.substr(0, limit - answer.body.size()));
    return answer.body.size() < limit;
  };
  answer.status = TRY(Send(request, keep, std::move(stop)));
  return answer;
}

}  // namespace tallowmere::outbound
