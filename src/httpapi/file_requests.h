// What every file-related endpoint shares besides Server::Subject and
// Server::FileError: the share-link context of a public link route, and
// times that clients send.
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/time.h"
#include "http/request.h"
#include "http/response.h"
#include "authz/engine.h"
#include "kernel/error.h"
#include "links/links.h"

namespace tallowmere::httpapi {

class Server;

// The request's subject, or nothing once the refusal is answered.
std::optional<authz::Subject> SubjectOrAnswer(const Server& server, const http::Request& req,
                                              http::ResponseWriter& w);

// A decimal integer query value, or 0 when missing or unreadable.
template <std::integral T>
T IntegerQuery(const http::Request& req, std::string_view name) {
  const std::string text = req.Query(name).value_or("");
  T value = 0;
  auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  return failure == std::errc() && end == text.data() + text.size() ? value : 0;
}

// The link a visitor of a public link route came through, and the viewer
// session it was unlocked with (none on the landing and unlock routes). The
// link routes resolve and check both before the handler runs.
struct LinkContext {
  links::Link link;
  std::optional<links::ViewerSession> session;
};

// The request's link context, or null on every route that is not a public
// link route.
const LinkContext* LinkFromContext(const http::Request& req);
void SetLinkContext(http::Request& req, LinkContext context);

// A row of an error table (files, uploads): the first row whose kind the
// error is, or wraps, decides; an empty detail means the error's own text.
struct ErrorRow {
  const ErrorKind* kind;
  int status;
  std::string_view code;
  std::string_view detail;
};
// Answers the error by its row; false when no row matches.
bool WriteErrorRow(http::ResponseWriter& w, std::span<const ErrorRow> rows, const Error& error);

// A time a client supplies: RFC 3339, from 1970-01-01T00:00:00Z to `now`
// plus 24 hours, both inclusive; anything else, the empty text included,
// gives nothing.
std::optional<db::Instant> ClientTime(std::string_view text, db::Instant now = db::Instant(std::chrono::system_clock::now()));

}  // namespace tallowmere::httpapi
