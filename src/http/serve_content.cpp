/*
 * Answers a request from content of known size, honouring conditional headers and byte ranges.
 * ServeContent sets the validators first, because the precondition check reads the ETag back from
 * the response headers; that check either ends the request with 304 or 412 or hands on the Range
 * header that still applies. The range is then parsed against the size into clamped pieces, and
 * the answer is the whole content, a single part, a multipart body or a 416. Headers must be
 * complete before WriteHeader, and a body that fails after that point aborts the response, since
 * its status is already given.
 */
#include "http/serve_content.h"

#include <openssl/rand.h>

#include <charconv>
#include <fmt/format.h>
#include <vector>

namespace tallowmere::http {

namespace {

// kNone means the condition does not apply, because its header is missing or can't be used. It
// differs from kTrue in letting the caller fall back to the matching date header.
enum class Cond { kNone, kTrue, kFalse };

struct ByteRange {
  int64_t start;
  int64_t length;

  // The header names the last byte inclusively, hence the minus one: start 0 and length 500 of
  // 1200 give "bytes 0-499/1200". The length must be at least 1, which ParseRange ensures.
  std::string ContentRange(int64_t size) const {
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
  }
};

// kOk with no ranges means that the whole content is to be sent.
struct RangeSet {
  enum { kOk, kInvalid, kNoOverlap } status = kOk;
  std::vector<ByteRange> ranges;
};

using WallClock = std::chrono::system_clock;

// Takes plain digits only. Signs are refused up front since from_chars would accept a minus,
// trailing characters as in "12x" fail the end check, and a number too big for int64_t fails
// through the error code.
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  if (s.empty() || s.front() == '-' || s.front() == '+') return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The clock's epoch stands for an unknown modification time: no Last-Modified is sent and date
// conditions cannot match.
bool Known(WallClock::time_point t) { return t != WallClock::time_point(); }

int64_t Seconds(WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A syntactically valid entity tag at the start of `s`, and what follows it.
std::pair<std::string_view, std::string_view> ScanEtag(std::string_view s) {
  s = TrimOws(s);
  size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // The tag keeps its quotes and any W/ prefix, so W/"a", "b" splits into W/"a" and the rest
    // from the comma on. A backslash escapes nothing; the next quote ends the tag.
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return {};
  }
  return {};
}

// A weak tag starts with W and so never matches here, not even itself.
bool StrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }

bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks an If-Match or If-None-Match list; `any` answers "*".
template <class Match>
Cond EtagList(std::string_view list, Cond on_match, Cond otherwise, Match match) {
  // Tries the tags from left to right and stops at the first match. A malformed element ends the
  // walk with `otherwise`, but tags before it have already had their chance. Stray commas are
  // skipped.
  for (;;) {
    list = TrimOws(list);
    if (list.empty()) break;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return on_match;
    auto [etag, rest] = ScanEtag(list);
    if (etag.empty()) break;
    if (match(etag)) return on_match;
    list = rest;
  }
  return otherwise;
}

Cond IfMatch(const Request& r, std::string_view etag) {
  std::string_view im = r.Header().Get("If-Match");
  if (im.empty()) return Cond::kNone;
  return EtagList(im, Cond::kTrue, Cond::kFalse, [&](std::string_view e) { return StrongMatch(e, etag); });
}

// The outcome is inverted against IfMatch: a matching tag makes this condition false, as the
// client already holds that version.
Cond IfNoneMatch(const Request& r, std::string_view etag) {
  std::string_view inm = r.Header().Get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  return EtagList(inm, Cond::kFalse, Cond::kTrue, [&](std::string_view e) { return WeakMatch(e, etag); });
}

// Compares whole seconds, as Last-Modified carries no more.
Cond ModifiedSince(std::string_view header, WallClock::time_point modtime, Cond if_not_later, Cond if_later) {
  if (header.empty() || !Known(modtime)) return Cond::kNone;
  auto t = ParseHttpDate(header);
  if (!t) return Cond::kNone;
  // The caller gives the comparison its meaning: If-Unmodified-Since holds when the content is not
  // later, If-Modified-Since when it is. A file changed at 10.7 seconds counts as unmodified
  // against a header of 10.
  return Seconds(modtime) <= Seconds(*t) ? if_not_later : if_later;
}

bool IsGetOrHead(const Request& r) { return r.Method() == "GET" || r.Method() == "HEAD"; }

Cond IfRange(const Request& r, std::string_view etag, WallClock::time_point modtime) {
  if (!IsGetOrHead(r)) return Cond::kNone;
  std::string_view ir = r.Header().Get("If-Range");
  if (ir.empty()) return Cond::kNone;
  auto [tag, rest] = ScanEtag(ir);
  if (!tag.empty()) return StrongMatch(tag, etag) ? Cond::kTrue : Cond::kFalse;
  if (!Known(modtime)) return Cond::kFalse;
  auto t = ParseHttpDate(ir);
  // The date must be equal, not merely no earlier, and one that can't be parsed counts as false.
  // The client then gets the whole content instead of a piece that may not fit what it has.
  return t && Seconds(*t) == Seconds(modtime) ? Cond::kTrue : Cond::kFalse;
}

void WriteNotModified(ResponseWriter& w) {
  Headers& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  // The ETag alone is enough for the client to recognise its copy.
  if (h.Has("ETag")) h.Del("Last-Modified");
  w.WriteHeader(304);
}

// Decides the preconditions; gives true when the answer has been written,
// and otherwise the Range header that still applies.
bool CheckPreconditions(const Request& r, ResponseWriter& w, WallClock::time_point modtime, std::string_view* range) {
  std::string etag(w.Header().Get("ETag"));
  Cond c = IfMatch(r, etag);
  // The date is consulted only when If-Match is absent; a tag that matched is not overruled by it.
  if (c == Cond::kNone) c = ModifiedSince(r.Header().Get("If-Unmodified-Since"), modtime, Cond::kTrue, Cond::kFalse);
  if (c == Cond::kFalse) {
    w.WriteHeader(412);
    return true;
  }
  switch (IfNoneMatch(r, etag)) {
    case Cond::kFalse:
      if (IsGetOrHead(r)) {
        WriteNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    case Cond::kNone:
      if (IsGetOrHead(r) &&
          ModifiedSince(r.Header().Get("If-Modified-Since"), modtime, Cond::kFalse, Cond::kTrue) == Cond::kFalse) {
        WriteNotModified(w);
        return true;
      }
      break;
    case Cond::kTrue:
      break;
  }
  *range = r.Header().Get("Range");
  // An emptied range makes ParseRange return kOk without ranges, which leads to a full 200 answer.
  if (!range->empty() && IfRange(r, etag, modtime) == Cond::kFalse) *range = {};
  return false;
}

// With a size of 1000, "bytes=0-99,-50" gives start 0 with length 100 and start 950 with length
// 50. Bad syntax in one element discards the ranges found before it, while an element outside the
// content is only left out.
RangeSet ParseRange(std::string_view header, int64_t size) {
  RangeSet set;
  if (header.empty()) return set;
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return {RangeSet::kInvalid, {}};
  header.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  for (;;) {
    size_t comma = header.find(',');
    std::string_view spec = TrimOws(header.substr(0, comma));
    bool last = comma == std::string_view::npos;
    header = last ? std::string_view() : header.substr(comma + 1);
    if (!spec.empty()) {
      size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return {RangeSet::kInvalid, {}};
      std::string_view first = TrimOws(spec.substr(0, dash));
      std::string_view second = TrimOws(spec.substr(dash + 1));
      if (first.empty()) {
        // The last `second` bytes; a suffix of zero bytes selects nothing.
        auto n = ParseInt(second);
        if (!n) return {RangeSet::kInvalid, {}};
        if (*n == 0 || size == 0) {
          no_overlap = true;
        } else {
          // A suffix longer than the content selects all of it, so the start can't become
          // negative.
          int64_t len = std::min(*n, size);
          set.ranges.push_back(ByteRange{size - len, len});
        }
      } else {
        auto start = ParseInt(first);
        if (!start) return {RangeSet::kInvalid, {}};
        if (*start >= size) {
          no_overlap = true;
        } else if (second.empty()) {
          set.ranges.push_back(ByteRange{*start, size - *start});
        } else {
          auto end = ParseInt(second);
          if (!end || *start > *end) return {RangeSet::kInvalid, {}};
          // An end past the content is cut to the last byte: "900-5000" of 1000 bytes stops at 999
          // and gives length 100.
          int64_t stop = std::min(*end, size - 1);
          set.ranges.push_back(ByteRange{*start, stop - *start + 1});
        }
      }
    }
    if (last) break;
  }
  // One usable range is enough for success; elements that missed the content count only when
  // nothing else is left.
  if (no_overlap && set.ranges.empty()) set.status = RangeSet::kNoOverlap;
  return set;
}

// A random boundary of 60 hex digits makes it practically impossible for the content to contain
// the delimiter.
std::string RandomBoundary() {
  unsigned char bytes[30];
  if (RAND_bytes(bytes, sizeof bytes) != 1) Fatal("http: random source failed");
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The line break before a later delimiter ends the previous part's body, so the first part goes
// without it.
std::string PartHeader(const ByteRange& r, std::string_view boundary, std::string_view type, int64_t size,
                       bool first) {
  return fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", first ? "" : "\r\n", boundary,
                     r.ContentRange(size), type);
}

std::string Closing(std::string_view boundary) { return fmt::format("\r\n--{}--\r\n", boundary); }

void ServeMultipart(Request& req, ResponseWriter& w, const std::vector<ByteRange>& ranges, std::string_view type,
                    ReaderAt& content, int64_t size) {
  std::string boundary = RandomBoundary();
  // The framing is built once to be measured and again to be sent. Both loops must pass PartHeader
  // the same arguments, or Content-Length will not fit the body.
  int64_t total = static_cast<int64_t>(Closing(boundary).size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    total += static_cast<int64_t>(PartHeader(ranges[i], boundary, type, size, i == 0).size()) + ranges[i].length;
  }
  w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  w.Header().Set("Accept-Ranges", "bytes");
  w.Header().Set("Content-Length", std::to_string(total));
  w.WriteHeader(206);
  if (req.Method() == "HEAD") return;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (!w.Write(PartHeader(ranges[i], boundary, type, size, i == 0)) ||
        !w.WriteContent(content, ranges[i].start, ranges[i].length)) {
      // The full length has been announced, so a body that stops early must not look like a
      // finished response.
      w.Abort();
      return;
    }
  }
  if (!w.Write(Closing(boundary))) w.Abort();
}

int64_t TotalLength(const std::vector<ByteRange>& ranges) {
  int64_t total = 0;
  for (const ByteRange& r : ranges) total += r.length;
  return total;
}

}  // namespace

void ServeContent(Request& req, ResponseWriter& w, std::string_view name, WallClock::time_point modtime,
                  ReaderAt& content, std::string_view etag) {
  if (Known(modtime)) w.Header().Set("Last-Modified", FormatHttpDate(modtime));
  if (!etag.empty()) w.Header().Set("ETag", etag);
  std::string_view range_header;
  // Runs before the content is asked for its size, so a 304 or 412 never touches it.
  if (CheckPreconditions(req, w, modtime, &range_header)) return;

  if (!w.Header().Has("Content-Type")) {
    std::string_view type = TypeByExtension(name);
    w.Header().Set("Content-Type", type.empty() ? "application/octet-stream" : type);
  }
  // Copied because ServeMultipart replaces the header with its multipart type while each part
  // still needs this one.
  std::string type(w.Header().Get("Content-Type"));
  int64_t size = content.Size();
  if (size < 0) {
    WriteError(w, 500, "negative content size computed");
    return;
  }

  RangeSet set = ParseRange(range_header, size);
  // Any well-formed range misses an empty file, as "bytes=0-" does with start 0 not below size 0.
  // Resetting the set turns that 416 into a normal empty answer.
  if (set.status == RangeSet::kNoOverlap && size == 0) set = {};  // an empty file answers 200
  if (set.status != RangeSet::kOk) {
    if (set.status == RangeSet::kNoOverlap) w.Header().Set("Content-Range", fmt::format("bytes */{}", size));
    WriteError(w, 416, set.status == RangeSet::kNoOverlap ? "invalid range: failed to overlap" : "invalid range");
    return;
  }
  // Ranges adding up to more than the whole are an attack or a confused
  // client; the whole content is cheaper to send.
  if (TotalLength(set.ranges) > size) set.ranges.clear();
  if (set.ranges.size() > 1) {
    ServeMultipart(req, w, set.ranges, type, content, size);
    return;
  }

  int64_t offset = 0;
  int64_t length = size;
  int status = 200;
  if (set.ranges.size() == 1) {
    offset = set.ranges[0].start;
    length = set.ranges[0].length;
    status = 206;
    w.Header().Set("Content-Range", set.ranges[0].ContentRange(size));
  }
  w.Header().Set("Accept-Ranges", "bytes");
  if (status == 206 || !w.Header().Has("Content-Encoding")) w.Header().Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  if (req.Method() != "HEAD" && !w.WriteContent(content, offset, length)) w.Abort();
}

}  // namespace tallowmere::http
