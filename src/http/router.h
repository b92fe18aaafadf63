// Routes requests by patterns "[METHOD ][HOST]/path" where a segment may be
// "{name}", a last segment "{name...}" takes the rest of the path, "{$}"
// matches only the end after a slash, and a pattern ending in "/" matches
// its whole subtree. The most specific matching pattern wins; "GET" patterns
// also serve HEAD. A path that only other methods match gets 405 with
// "Allow"; no match gets 404.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "kernel/error.h"

namespace tallowmere::http {

inline const ErrorKind ErrBadPattern{"http: invalid route pattern"};
inline const ErrorKind ErrPatternConflict{"http: conflicting route patterns"};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Fails on a malformed pattern and on one that matches the same requests
  // as a registered pattern without being more or less specific.
  Status Handle(std::string_view pattern, Handler handler);

  // Replace the plain-text answers; the 405 handler finds "Allow" already set.
  void SetNotFound(Handler handler);
  void SetMethodNotAllowed(Handler handler);

  void Serve(Request& req, ResponseWriter& w) const;

 private:
  struct Route;
  struct Node;
  const Route* Match(std::string_view host, std::string_view method, std::string_view path,
                     std::vector<std::pair<std::string_view, std::string>>* values) const;
  bool ExactMatch(std::string_view host, std::string_view method, std::string_view path) const;
  std::string AllowedMethods(std::string_view host, std::string_view path) const;

  std::vector<std::unique_ptr<Route>> routes_;
  std::unique_ptr<Node> root_;  // routes_ by their leading literal and wildcard segments
  Handler not_found_;
  Handler method_not_allowed_;
};

}  // namespace tallowmere::http
