/*
 * Turns a method and a target into a Request and keeps what the transport and middleware add to
 * it. New checks and splits the target once and decodes the query there, while cookies are parsed
 * anew from the headers at each call. The body is read through LimitedBody, which sits between the
 * handler and the transport's reader: SetBody gives it the source and its control, LimitBody the
 * cap, and Body hands it out.
 */
#include "http/request.h"

#include <algorithm>
#include <cstring>

#include "http/url.h"

namespace tallowmere::http {

namespace {

bool StartsWithFold(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualFold(text.substr(0, prefix.size()), prefix);
}

bool ValidTargetChars(std::string_view target) {
  return std::none_of(target.begin(), target.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

// Splits at '&' and keeps the order, so that Query finds the first value. For "x=1&y=%zz&&z=3" the
// pairs are x=1 and z=3: the bad escape and the empty part are passed over. A part without '='
// becomes a key with an empty value, and one with a ';' is dropped whole.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    auto key = QueryUnescape(part.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!key || !value) continue;
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return pairs;
}

bool ValidCookieValue(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x7f && c != '"' && c != ';' && c != '\\';
  });
}

// An empty body, for requests without one.
class EmptyBody final : public Reader {
 public:
  Result<size_t> Read(std::span<char>) override { return 0; }
};

}  // namespace

// Counts what the handler reads so that LimitBody can refuse the excess.
class Request::LimitedBody final : public Reader {
 public:
  Result<size_t> Read(std::span<char> buffer) override {
    if (exceeded_) return Fail(ErrBodyTooLarge);
    // Asks for at most one byte more than the cap leaves, enough to tell a body that ends at the
    // cap from one that goes on. With a cap of 10 and 8 read, the buffer is cut to 3; getting 2 is
    // fine, getting 3 makes read_ 11 and fails. The cast precedes the + 1 so that the largest
    // int64_t does not overflow here.
    if (limit_ && buffer.size() > static_cast<uint64_t>(*limit_ - read_) + 1) {
      buffer = buffer.first(static_cast<size_t>(*limit_ - read_) + 1);
    }
    size_t n = TRY(source_->Read(buffer));
    read_ += static_cast<int64_t>(n);
    if (limit_ && read_ > *limit_) {
      // Stays set, so later reads fail without touching the source, and the control hears of the
      // excess once.
      exceeded_ = true;
      if (control_) control_->LimitExceeded();
      return Fail(ErrBodyTooLarge);
    }
    return n;
  }

  std::shared_ptr<Reader> source_ = std::make_shared<EmptyBody>();
  std::shared_ptr<BodyControl> control_;
  std::optional<int64_t> limit_;
  int64_t read_ = 0;
  bool exceeded_ = false;
};

// These are defined here because destroying body_ needs the complete LimitedBody, which the header
// only declares. body_ is set from the start, so Body() works without SetBody; a moved-from
// Request has lost it, and its body methods must not be called.
Request::Request() : body_(std::make_unique<LimitedBody>()) {}
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&&) noexcept = default;
Request::~Request() = default;

Result<Request> Request::New(std::string method, std::string target) {
  if (!IsToken(method)) return Fail(ErrMalformedRequest, "http: invalid method");
  if (target.empty() || !ValidTargetChars(target)) return Fail(ErrMalformedRequest, "http: invalid request target");
  Request r;
  std::string_view rest = target;
  if (StartsWithFold(rest, "http://") || StartsWithFold(rest, "https://")) {
    rest.remove_prefix(rest.find("://") + 3);
    size_t end = rest.find_first_of("/?");
    r.host_.assign(rest.substr(0, end));
    if (r.host_.empty()) return Fail(ErrMalformedRequest, "http: invalid request target");
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  } else if (target != "*" && rest.front() != '/') {
    return Fail(ErrMalformedRequest, "http: invalid request target");
  }
  size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  if (raw_path.empty()) raw_path = "/";
  r.raw_path_.assign(raw_path);
  if (q != std::string_view::npos) r.raw_query_.assign(rest.substr(q + 1));
  auto path = PathUnescape(raw_path);
  if (!path) return Fail(ErrMalformedRequest, "http: invalid escape in request path");
  r.path_ = std::move(*path);
  r.query_ = ParseQuery(r.raw_query_);
  r.method_ = std::move(method);
  // rest and raw_path are views into target, so it may be moved away only after their last use.
  r.target_ = std::move(target);
  return r;
}

std::optional<std::string> Request::Query(std::string_view name) const {
  for (const auto& [key, value] : query_) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::vector<std::string> Request::QueryValues(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : query_) {
    if (key == name) values.push_back(value);
  }
  return values;
}

std::vector<Cookie> Request::Cookies() const {
  std::vector<Cookie> cookies;
  for (std::string_view line : headers_.Values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = TrimOws(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view name = TrimOws(part.substr(0, eq));
      std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (!IsToken(name)) continue;
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (!ValidCookieValue(value)) continue;
      cookies.push_back(Cookie{std::string(name), std::string(value)});
    }
  }
  return cookies;
}

std::optional<std::string> Request::CookieValue(std::string_view name) const {
  for (Cookie& c : Cookies()) {
    if (c.name == name) return std::move(c.value);
  }
  return std::nullopt;
}

Reader& Request::Body() { return *body_; }

// The cap counts from what has been read so far: after 100 bytes, LimitBody(50) allows up to 150
// in total. A negative limit counts as 0. An earlier overrun is not undone.
void Request::LimitBody(int64_t limit) { body_->limit_ = body_->read_ + std::max<int64_t>(limit, 0); }

void Request::UseBodyIdleTimeout(std::chrono::milliseconds limit) {
  if (body_->control_) body_->control_->UseIdleTimeout(limit);
}

bool Request::ChargeTo(const ClientKey& client) {
  return !body_->control_ || body_->control_->ChargeTo(client);
}

void Request::SetBody(std::shared_ptr<Reader> body, std::optional<int64_t> content_length,
                      std::shared_ptr<BodyControl> control) {
  // read_ and a cap set earlier stay as they are. The source must not be null, since Read calls it
  // unchecked.
  body_->source_ = std::move(body);
  body_->control_ = std::move(control);
  content_length_ = content_length;
}

// The view points into path_values_ and holds until the next SetPathValue, which may overwrite or
// move the strings.
std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [key, value] : path_values_) {
    if (key == name) return value;
  }
  return {};
}

void Request::SetPathValue(std::string_view name, std::string value) {
  for (auto& [key, existing] : path_values_) {
    if (key == name) {
      existing = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::string(name), std::move(value));
}

void Request::SetValue(const void* key, std::shared_ptr<void> value) {
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(key, std::move(value));
}

const void* Request::GetValue(const void* key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return v.get();
  }
  return nullptr;
}

}  // namespace tallowmere::http
