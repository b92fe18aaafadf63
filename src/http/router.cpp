/*
 * Finds the handler for a request by the most specific pattern that matches its method, host and
 * path. Handle parses a pattern into a Route, refuses it if it conflicts with an earlier one, and
 * files it in a tree of Nodes. Serve passes the path through CleanPath, and Match takes the
 * candidates from the tree, tests each by its whole pattern and keeps the most specific. That
 * choice is unambiguous only because Handle refused the conflicts. Paths stay escaped until they
 * have been split at slashes, so an escaped slash does not separate segments.
 */
#include "http/router.h"

#include <algorithm>
#include <map>
#include <fmt/format.h>

#include "http/url.h"

namespace tallowmere::http {

namespace {

// kRest takes everything from its position on, and kEnd just the empty segment after a trailing
// slash; ParseSegments puts either only in last place.
enum class SegmentKind { kLiteral, kWildcard, kRest, kEnd };

struct Segment {
  SegmentKind kind;
  std::string text;  // the literal, or the wildcard's name ("" for a trailing slash)
};

// One segment of a request path; `end` marks the empty segment after a
// trailing slash, which only "{$}" and rest wildcards match.
struct PathSegment {
  std::string value;
  size_t offset;  // where the segment starts in the escaped path
  bool end;
};

// How the requests matched by one pattern relate to those matched by another. kOverlaps means that
// they share some and each also has some of its own.
enum class Relation { kEquivalent, kMoreGeneral, kMoreSpecific, kDisjoint, kOverlaps };

Relation Inverse(Relation r) {
  if (r == Relation::kMoreGeneral) return Relation::kMoreSpecific;
  if (r == Relation::kMoreSpecific) return Relation::kMoreGeneral;
  return r;
}

// Joins the relations of two independent parts, such as two segments, or method and path. One
// disjoint part makes the whole disjoint; opposite directions overlap. For "/a/{x}" and "/{y}/b"
// the segments are more specific and more general, so the result is kOverlaps: both match "/a/b",
// and neither covers the other.
Relation Combine(Relation a, Relation b) {
  switch (a) {
    case Relation::kEquivalent: return b;
    case Relation::kDisjoint: return Relation::kDisjoint;
    case Relation::kOverlaps: return b == Relation::kDisjoint ? Relation::kDisjoint : Relation::kOverlaps;
    case Relation::kMoreGeneral:
    case Relation::kMoreSpecific:
      if (b == Relation::kEquivalent) return a;
      if (b == Inverse(a)) return Relation::kOverlaps;
      return b;
  }
  return Relation::kDisjoint;
}

// The order of the tests matters: a rest wildcard also covers kEnd and a single wildcard, so it is
// settled first. A single wildcard and kEnd are disjoint, because MatchesPath does not give a
// wildcard the empty last segment.
Relation CompareSegments(const Segment& a, const Segment& b) {
  if (a.kind == SegmentKind::kRest && b.kind == SegmentKind::kRest) return Relation::kEquivalent;
  if (a.kind == SegmentKind::kRest) return Relation::kMoreGeneral;
  if (b.kind == SegmentKind::kRest) return Relation::kMoreSpecific;
  if (a.kind == SegmentKind::kWildcard && b.kind == SegmentKind::kWildcard) return Relation::kEquivalent;
  if (a.kind == SegmentKind::kWildcard) return b.kind == SegmentKind::kEnd ? Relation::kDisjoint : Relation::kMoreGeneral;
  if (b.kind == SegmentKind::kWildcard) return a.kind == SegmentKind::kEnd ? Relation::kDisjoint : Relation::kMoreSpecific;
  return a.kind == b.kind && a.text == b.text ? Relation::kEquivalent : Relation::kDisjoint;
}

bool IsWildcardName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           static_cast<unsigned char>(c) >= 0x80;
  });
}

// Without building the raw text unless the escapes are malformed.
std::string UnescapedOrRaw(std::string_view raw) {
  std::optional<std::string> unescaped = PathUnescape(raw);
  return unescaped ? std::move(*unescaped) : std::string(raw);
}

// The path must start with a slash, since the scan begins after it. It is split before unescaping:
// "/a%2Fb/" gives the segment "a/b" at offset 1 and the end marker at offset 7.
std::vector<PathSegment> SplitPath(std::string_view path) {
  std::vector<PathSegment> segments;
  segments.reserve(8);  // room for the routes' depth at once
  size_t pos = 1;
  for (;;) {
    size_t slash = path.find('/', pos);
    std::string_view raw = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (raw.empty() && slash == std::string_view::npos) {
      segments.push_back(PathSegment{"", path.size(), true});
      break;
    }
    segments.push_back(PathSegment{UnescapedOrRaw(raw), pos, false});
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return segments;
}

// "example.com:8080" gives "example.com" and "[::1]:80" gives "::1". A bare "::1" has more than
// one colon, so none of them is taken for a port.
std::string_view StripPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(1, close - 1);
  }
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos || host.find(':') != colon) return host;
  return host.substr(0, colon);
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void Redirect(Request& req, ResponseWriter& w, const std::string& location) {
  w.Header().Set("Location", location);
  bool with_body = req.Method() == "GET" || req.Method() == "HEAD";
  if (with_body) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  if (with_body) (void)w.Write("<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n");
}

}  // namespace

// One registered pattern. `segments` is never empty, as EndsWithRest needs: Handle passes
// ParseSegments a text that starts with '/', and "/" alone already yields a rest segment.
struct Router::Route {
  size_t order = 0;  // of registration
  std::string text;
  // Empty stands for any method, and an empty host for any host.
  std::string method;
  std::string host;
  std::vector<Segment> segments;
  Handler handler;

  bool EndsWithRest() const { return segments.back().kind == SegmentKind::kRest; }

  bool MatchesMethod(std::string_view m) const {
    return method.empty() || method == m || (method == "GET" && m == "HEAD");
  }

  // With `values`, moves the wildcards' values out of `path`.
  bool MatchesPath(std::vector<PathSegment>& path, std::string_view escaped,
                   std::vector<std::pair<std::string_view, std::string>>* values) const {
    size_t i = 0;
    for (const Segment& s : segments) {
      if (s.kind == SegmentKind::kRest) {
        if (i >= path.size()) return false;  // "/a/" does not match "/a"
        if (values && !s.text.empty()) {
          // The rest is cut from the escaped path and unescaped in one piece: "/files/{p...}" on
          // "/files/a%20b/c" starts at offset 7 and gives "a b/c".
          std::string_view rest = escaped.substr(path[i].offset);
          values->emplace_back(s.text, UnescapedOrRaw(rest));
        }
        return true;
      }
      if (i >= path.size()) return false;
      PathSegment& p = path[i++];
      switch (s.kind) {
        case SegmentKind::kEnd:
          if (!p.end) return false;
          break;
        case SegmentKind::kWildcard:
          if (p.end) return false;
          // The move spoils the segment for later comparisons, so Match asks for values only once
          // the route is chosen.
          if (values) values->emplace_back(s.text, std::move(p.value));
          break;
        default:
          if (p.end || p.value != s.text) return false;
      }
    }
    return i == path.size();
  }

  // Whether the match of `path` leaves nothing to a trailing rest wildcard.
  bool MatchesExactly(std::string_view path) const {
    if (!EndsWithRest()) return true;
    if (path.empty() || path.back() != '/') return false;
    // Equal counts mean that the rest wildcard took just the empty end: "/a/" has 2 segments and
    // fits the path "/a/" with 2 slashes, but not "/a/b/" with 3.
    return segments.size() == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
  }

  Relation CompareMethods(const Route& o) const {
    if (method == o.method) return Relation::kEquivalent;
    if (method.empty()) return Relation::kMoreGeneral;
    if (o.method.empty()) return Relation::kMoreSpecific;
    if (method == "GET" && o.method == "HEAD") return Relation::kMoreGeneral;
    if (method == "HEAD" && o.method == "GET") return Relation::kMoreSpecific;
    return Relation::kDisjoint;
  }

  Relation ComparePaths(const Route& o) const {
    if (segments.size() != o.segments.size() && !EndsWithRest() && !o.EndsWithRest()) return Relation::kDisjoint;
    Relation rel = Relation::kEquivalent;
    size_t n = std::min(segments.size(), o.segments.size());
    for (size_t i = 0; i < n; ++i) {
      rel = Combine(rel, CompareSegments(segments[i], o.segments[i]));
      if (rel == Relation::kDisjoint) return rel;
    }
    if (segments.size() == o.segments.size()) return rel;
    if (segments.size() < o.segments.size() && EndsWithRest()) return Combine(rel, Relation::kMoreGeneral);
    if (o.segments.size() < segments.size() && o.EndsWithRest()) return Combine(rel, Relation::kMoreSpecific);
    // Here the longer pattern ends with a rest wildcard and the shorter does not, as with "/a/"
    // and "/a". MatchesPath wants at least one segment for the rest, so they share no path.
    return Relation::kDisjoint;
  }

  Relation Compare(const Route& o) const {
    Relation m = CompareMethods(o);
    if (m == Relation::kDisjoint) return m;
    return Combine(m, ComparePaths(o));
  }

  // Patterns with different hosts may coexist: two named hosts never match the same request, and a
  // named one beats an empty one in MoreSpecificThan.
  bool ConflictsWith(const Route& o) const {
    if (host != o.host) return false;
    Relation rel = Compare(o);
    return rel == Relation::kEquivalent || rel == Relation::kOverlaps;
  }

  bool MoreSpecificThan(const Route& o) const {
    if (host.empty() != o.host.empty()) return !host.empty();
    return Compare(o) == Relation::kMoreSpecific;
  }
};

// The routes by their leading literal and wildcard segments: a request looks
// only at the routes whose leading segments its path can match, and those
// still decide by their whole pattern.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> wildcard;
  // Patterns that end here, or whose next segment is "{$}" or a rest wildcard.
  std::vector<const Route*> routes;

  // Stores the route's address, so the Route must stay where it is; Handle keeps it behind a
  // unique_ptr that it moves into routes_.
  void Add(const Route& route) {
    Node* node = this;
    for (const Segment& s : route.segments) {
      std::unique_ptr<Node>* next = nullptr;
      if (s.kind == SegmentKind::kLiteral) {
        next = &node->literals[s.text];
      } else if (s.kind == SegmentKind::kWildcard) {
        next = &node->wildcard;
      } else {
        break;
      }
      if (!*next) *next = std::make_unique<Node>();
      node = next->get();
    }
    node->routes.push_back(&route);
  }

  // Follows both the literal and the wildcard branch, since either may hold the match: with "/a/b"
  // and "/{x}/c", the path "/a/c" enters the literal "a" in vain and is found under the wildcard.
  // Routes met on the way are collected even if too short for the path; MatchesPath sorts them
  // out.
  void Collect(const std::vector<PathSegment>& path, size_t i, std::vector<const Route*>& out) const {
    out.insert(out.end(), routes.begin(), routes.end());
    // Only "{$}" and rest wildcards match the end after a trailing slash.
    if (i == path.size() || path[i].end) return;
    if (auto literal = literals.find(path[i].value); literal != literals.end()) {
      literal->second->Collect(path, i + 1, out);
    }
    if (wildcard) wildcard->Collect(path, i + 1, out);
  }

  std::vector<const Route*> Candidates(const std::vector<PathSegment>& path) const {
    std::vector<const Route*> found;
    found.reserve(16);
    Collect(path, 0, found);
    std::sort(found.begin(), found.end(), [](const Route* a, const Route* b) { return a->order < b->order; });
    return found;
  }
};

namespace {

// Each round starts with `rest` at a slash. A trailing slash becomes an unnamed rest segment, so
// "/a/" also matches "/a/b".
Result<std::vector<Segment>> ParseSegments(std::string_view rest) {
  std::vector<Segment> segments;
  std::vector<std::string_view> names;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the slash
    if (rest.empty()) {
      segments.push_back(Segment{SegmentKind::kRest, ""});
      break;
    }
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      auto literal = PathUnescape(seg);
      if (!literal) return Fail(ErrBadPattern, "invalid escape in segment");
      segments.push_back(Segment{SegmentKind::kLiteral, std::move(*literal)});
      continue;
    }
    if (brace != 0) return Fail(ErrBadPattern, "bad wildcard segment (must start with '{')");
    if (seg.back() != '}') return Fail(ErrBadPattern, "bad wildcard segment (must end with '}')");
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return Fail(ErrBadPattern, "{$} not at end");
      segments.push_back(Segment{SegmentKind::kEnd, "/"});
      break;
    }
    bool multi = name.ends_with("...");
    if (multi) name.remove_suffix(3);
    if (multi && !rest.empty()) return Fail(ErrBadPattern, "{...} wildcard not at end");
    if (!IsWildcardName(name)) return Fail(ErrBadPattern, fmt::format("bad wildcard name \"{}\"", name));
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      return Fail(ErrBadPattern, fmt::format("duplicate wildcard name \"{}\"", name));
    }
    names.push_back(name);
    segments.push_back(Segment{multi ? SegmentKind::kRest : SegmentKind::kWildcard, std::string(name)});
  }
  return segments;
}

}  // namespace

Router::Router()
    : root_(std::make_unique<Node>()),
      not_found_([](Request&, ResponseWriter& w) { WriteError(w, 404, "404 page not found"); }),
      method_not_allowed_([](Request&, ResponseWriter& w) { WriteError(w, 405, "Method Not Allowed"); }) {}

Router::~Router() = default;

// Reads "[METHOD ][HOST]/path": "GET example.com/a/{id}" has method GET, host example.com and two
// segments. The router is changed only after the last check, so a refused pattern leaves it as it
// was.
Status Router::Handle(std::string_view pattern, Handler handler) {
  auto bad = [&](const Error& e) { return Fail(e.Wrap(fmt::format("pattern \"{}\"", pattern))); };
  if (!handler) return bad(Error(ErrBadPattern, "no handler"));
  auto route = std::make_unique<Route>();
  route->text = std::string(pattern);
  std::string_view rest = pattern;
  if (size_t blank = rest.find_first_of(" \t"); blank != std::string_view::npos) {
    route->method = std::string(rest.substr(0, blank));
    rest.remove_prefix(blank);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!IsToken(route->method)) return bad(Error(ErrBadPattern, "invalid method"));
  }
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return bad(Error(ErrBadPattern, "host/path missing /"));
  route->host = std::string(rest.substr(0, slash));
  if (route->host.find('{') != std::string::npos) {
    return bad(Error(ErrBadPattern, "host contains '{' (missing initial '/'?)"));
  }
  auto segments = ParseSegments(rest.substr(slash));
  if (!segments) return bad(segments.error());
  route->segments = std::move(*segments);
  route->handler = std::move(handler);
  for (const auto& existing : routes_) {
    if (route->ConflictsWith(*existing)) {
      return Fail(Error(ErrPatternConflict,
                        fmt::format("http: pattern \"{}\" conflicts with pattern \"{}\"", pattern, existing->text)));
    }
  }
  route->order = routes_.size();
  root_->Add(*route);
  routes_.push_back(std::move(route));
  return {};
}

void Router::SetNotFound(Handler handler) { not_found_ = std::move(handler); }

void Router::SetMethodNotAllowed(Handler handler) { method_not_allowed_ = std::move(handler); }

// Expects a path that starts with a slash and is still escaped, and returns null when nothing
// matches. The names put into `values` are views into the route's segments, so they hold as long
// as the route does.
const Router::Route* Router::Match(std::string_view host, std::string_view method, std::string_view path,
                                   std::vector<std::pair<std::string_view, std::string>>* values) const {
  std::vector<PathSegment> segments = SplitPath(path);
  const Route* best = nullptr;
  for (const Route* route : root_->Candidates(segments)) {
    if (!route->host.empty() && route->host != host) continue;
    if (!route->MatchesMethod(method) || !route->MatchesPath(segments, path, nullptr)) continue;
    // One pass is enough: two routes that match the same request are not disjoint, and with equal
    // hosts Handle has refused equivalent and overlapping ones, so one of them is more specific.
    // Otherwise the route that names a host wins.
    if (!best || route->MoreSpecificThan(*best)) best = route;
  }
  if (best && values) best->MatchesPath(segments, path, values);
  return best;
}

bool Router::ExactMatch(std::string_view host, std::string_view method, std::string_view path) const {
  const Route* route = Match(host, method, path, nullptr);
  return route && route->MatchesExactly(path);
}

// An empty result tells Serve that no pattern fits the path under any method: 404 instead of 405.
// Routes without a method are skipped, because one that fitted would already have matched. GET and
// POST routes give "GET, HEAD, POST".
std::string Router::AllowedMethods(std::string_view host, std::string_view path) const {
  std::vector<PathSegment> segments = SplitPath(path);
  std::vector<std::string> methods;
  for (const Route* route : root_->Candidates(segments)) {
    if (route->method.empty() || (!route->host.empty() && route->host != host)) continue;
    if (!route->MatchesPath(segments, path, nullptr)) continue;
    methods.push_back(route->method);
    if (route->method == "GET") methods.emplace_back("HEAD");
  }
  std::sort(methods.begin(), methods.end());
  methods.erase(std::unique(methods.begin(), methods.end()), methods.end());
  return fmt::format("{}", fmt::join(methods, ", "));
}

void Router::Serve(Request& req, ResponseWriter& w) const {
  // This target has no leading slash, which SplitPath needs, so it is answered before any
  // matching.
  if (req.RawPath() == "*") {
    if (req.Proto() != "HTTP/1.0") w.Header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  std::string_view host = StripPort(req.Host());
  const std::string& escaped = req.RawPath();
  std::string path = CleanPath(escaped);
  auto with_query = [&](std::string target) {
    if (!req.RawQuery().empty()) {
      target += '?';
      target += req.RawQuery();
    }
    return target;
  };

  std::vector<std::pair<std::string_view, std::string>> values;
  const Route* route = Match(host, req.Method(), path, &values);
  // With "/" and "/a/" registered, "/a" matches just the rest wildcard of "/", so it is sent to
  // "/a/"; a route "/a" would match exactly and be served. Testing this before the comparison with
  // the sent path lets one redirect do for both changes.
  if ((!route || !route->MatchesExactly(path)) && path.back() != '/' &&
      ExactMatch(host, req.Method(), path + "/")) {
    Redirect(req, w, with_query(path + "/"));
    return;
  }
  // A route may have matched the cleaned path, but the client is sent there first, so handlers run
  // only when the path came in that form.
  if (path != escaped) {
    Redirect(req, w, with_query(path));
    return;
  }
  if (!route) {
    std::string allowed = AllowedMethods(host, path);
    if (allowed.empty()) {
      not_found_(req, w);
    } else {
      w.Header().Set("Allow", allowed);
      method_not_allowed_(req, w);
    }
    return;
  }
  for (auto& [name, value] : values) req.SetPathValue(name, std::move(value));
  route->handler(req, w);
}

}  // namespace tallowmere::http
