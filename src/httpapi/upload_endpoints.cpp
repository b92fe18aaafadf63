// File bytes in: the one-request upload of a whole file.
#include <boost/json/value_from.hpp>

#include <charconv>

#include "auth/records.h"
#include "blobs/blobs.h"
#include "files/files.h"
#include "httpapi/file_requests.h"
#include "httpapi/json.h"
#include "httpapi/server.h"
#include "kernel/text.h"

namespace tallowmere::httpapi {
namespace {

// "If-Match" as the version the client last saw: quotes trimmed, then a
// decimal integer; anything else is 0, which checks nothing (an entity tag
// of the content route among them).
int64_t ExpectedVersion(std::string_view header) {
  header = Trim(header, "\"");
  if (header.starts_with('+')) header.remove_prefix(1);
  int64_t version = 0;
  auto [end, ec] = std::from_chars(header.data(), header.data() + header.size(), version);
  if (ec != std::errc() || end != header.data() + header.size()) return 0;
  return version;
}

}  // namespace

void Server::HandleUploadSimple(http::Request& req, http::ResponseWriter& w) const {
  const std::string parent = req.Query("parent").value_or("");
  const std::string name = req.Query("name").value_or("");
  if (parent.empty() || name.empty()) {
    return WriteProblem(w, 400, "bad_request", "parent and name query parameters are required.");
  }
  Result<authz::Subject> subject = Subject(req);
  if (!subject) return FileError(w, subject.error());
  // Both refusals come before a byte of the body is read.
  if (!deps_.files->Engine().Check(authz::kUpload, *subject, "node", parent)) {
    return FileError(w, Error(authz::ErrDenied));
  }
  const int64_t limit = deps_.config.storage.max_simple_upload_bytes;
  const std::optional<int64_t> declared = req.ContentLength();
  if (declared && *declared > limit) return FileError(w, Error(blobs::ErrTooLarge));

  Result<blobs::Pending> pending =
      deps_.files->Store().Receive(req.Body(), limit, declared.value_or(0), req.Header().Get("X-Content-SHA256"));
  if (!pending) return FileError(w, pending.error());
  const auth::Client client = ClientOf(req);
  Result<files::Node> node =
      deps_.files->CreateFileV(parent, name, *pending, req.Query("replace") == "1", *subject,
                               ExpectedVersion(req.Header().Get("If-Match")), client.ip, client.user_agent);
  if (!node) return FileError(w, node.error());

  files::Meta meta{.taken_at = ClientTime(req.Query("taken_at").value_or("")),
                   .modified_at = ClientTime(req.Query("modified_at").value_or("")),
                   .source = "upload"};
  // The file is stored; times that do not stick cost the client nothing.
  if ((meta.taken_at || meta.modified_at) && deps_.files->SetMeta(node->id, meta)) {
    if (Result<files::Node> again = deps_.files->Get(node->id, *subject)) node = std::move(again);
  }
  WriteJSON(w, 201, boost::json::value_from(*node));
}

}  // namespace tallowmere::httpapi
