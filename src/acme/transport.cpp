/*
 * Performs one blocking HTTP exchange per call on a fresh curl handle. Get, Head and Post all end
 * in Send, which shares a single Exchange with three callbacks: one gathers the body, one picks
 * out the headers ACME needs and one turns a stop request into an abort. Afterwards Send looks at
 * the reasons the callbacks left before it looks at curl's code. An HTTP error status is not a
 * failure here: it comes back in the Response for the caller to judge.
 */
#include "acme/transport.h"

#include <fmt/format.h>

#include <charconv>
#include <memory>

#include "kernel/text.h"
#include "outbound/curl_library.h"

namespace tallowmere::acme {
using outbound::Curl;
namespace {

// Directories, orders and certificate chains are a few kilobytes.
constexpr size_t kMaxBody = 1 << 20;

// Lives on the stack of Send, which is enough because the callbacks run only inside the blocking
// curl_easy_perform.
struct Exchange {
  Response response;
  std::stop_token stop;
  bool too_large = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* arg) {
  auto* exchange = static_cast<Exchange*>(arg);
  const size_t n = size * count;
  // Checked before the append, so the body never exceeds 1,048,576 bytes: with 1,048,000 held, a
  // piece of 1,000 is refused. Returning less than `n` makes curl abort, and the flag tells Send
  // why.
  if (exchange->response.body.size() + n > kMaxBody) {
    exchange->too_large = true;
    return 0;
  }
  exchange->response.body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* arg) {
  auto* exchange = static_cast<Exchange*>(arg);
  const size_t n = size * count;
  std::string_view line(data, n);
  const size_t colon = line.find(':');
  // The status line and the blank line at the end have no colon. They still return `n`, as any
  // other value would abort the transfer.
  if (colon == std::string_view::npos) return n;
  const std::string name = AsciiLower(line.substr(0, colon));
  const std::string_view value = Trim(line.substr(colon + 1), " \t\r\n");
  Response& r = exchange->response;
  if (name == "content-type") r.content_type = value;
  if (name == "location") r.location = value;
  if (name == "replay-nonce") r.replay_nonce = value;
  if (name == "retry-after") {
    long seconds = 0;
    // The whole value must be a number that fits: "120" is taken, while "120s", "-5" or an HTTP
    // date leaves retry_after unset.
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    if (ec == std::errc() && end == value.data() + value.size() && seconds >= 0) {
      r.retry_after = std::chrono::seconds(seconds);
    }
  }
  return n;
}

// A nonzero result makes curl end with CURLE_ABORTED_BY_CALLBACK. On an idle connection curl calls
// this about once a second, so a stop can take that long to be noticed.
int OnProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(arg)->stop.stop_requested() ? 1 : 0;
}

}  // namespace

Transport::Transport(TransportOptions options, std::stop_token stop)
    : options_(std::move(options)), stop_(std::move(stop)) {}

Result<Response> Transport::Get(const std::string& url) const { return Send("GET", url, nullptr); }
Result<Response> Transport::Head(const std::string& url) const { return Send("HEAD", url, nullptr); }
Result<Response> Transport::Post(const std::string& url, const std::string& body) const {
  return Send("POST", url, &body);
}

Result<Response> Transport::Send(const char* method, const std::string& url, const std::string* body) const {
  TRY_CTX(outbound::OpenCurlLibrary(), "acme");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(Curl().curl_easy_init(), Curl().curl_easy_cleanup);
  if (!curl) return Fail(Error::Msg("acme: cannot make an HTTP client"));
  Exchange exchange;
  exchange.stop = stop_;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, Curl().curl_slist_free_all);
  CURL* c = curl.get();
  Curl().curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  Curl().curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  Curl().curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its timeouts, which would disturb a program with several
  // threads.
  Curl().curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  Curl().curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  Curl().curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  Curl().curl_easy_setopt(c, CURLOPT_USERAGENT, "tallowmere-acme/1");
  if (!options_.ca_file.empty()) Curl().curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
  Curl().curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  Curl().curl_easy_setopt(c, CURLOPT_WRITEDATA, &exchange);
  Curl().curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  Curl().curl_easy_setopt(c, CURLOPT_HEADERDATA, &exchange);
  // Progress calls are off by default; without this OnProgress would not run and a stop would go
  // unnoticed.
  Curl().curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  Curl().curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  Curl().curl_easy_setopt(c, CURLOPT_XFERINFODATA, &exchange);
  // `method` selects only HEAD; POST follows from setting a body, and GET is what remains.
  if (std::string_view(method) == "HEAD") Curl().curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (body) {
    headers.reset(Curl().curl_slist_append(nullptr, "Content-Type: application/jose+json"));
    Curl().curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // curl keeps the pointer without copying, so `body` has to outlive the transfer. The size is
    // given so that curl does not measure the text itself.
    Curl().curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str());
    Curl().curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  CURLcode code = Curl().curl_easy_perform(c);
  // Comes first because curl reports this abort as a general write error.
  if (exchange.too_large) return Fail(Error::Msg(fmt::format("acme: {} {}: the answer is too large", method, url)));
  if (code == CURLE_ABORTED_BY_CALLBACK) return Fail(Error::Msg(fmt::format("acme: {} {}: stopped", method, url)));
  if (code != CURLE_OK) {
    return Fail(Error::Msg(fmt::format("acme: {} {}: {}", method, url, Curl().curl_easy_strerror(code))));
  }
  Curl().curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &exchange.response.status);
  return std::move(exchange.response);
}

}  // namespace tallowmere::acme
