// The file tree over HTTP: the caller's root, reading and listing nodes,
// folders, renames, moves and copies, the trash, usage and shares. Every
// decision is the file tree's; the handlers read the request, call one
// operation and answer its result or its row of the file error table.
#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>
#include <optional>
#include <string>

#include "auth/records.h"
#include "authz/capability.h"
#include "files/files.h"
#include "http/blocking.h"
#include "httpapi/auth_middleware.h"
#include "httpapi/file_requests.h"
#include "httpapi/json.h"
#include "httpapi/server.h"

namespace tallowmere::httpapi {
namespace {

// Without a kind the field stays empty, which the create handler takes to mean a folder, so
// {"name":"Photos"} is enough.
struct CreateChildRequest {
  std::string name;
  std::string kind;
};
// Boost.Describe reports just the members listed here, so a field added to the struct must be
// added to this list too before code that walks the description can see it.
BOOST_DESCRIBE_STRUCT(CreateChildRequest, (), (name, kind))

// A key that is present, even with an empty text, counts; null counts as
// absent.
struct PatchNodeRequest {
  // Optional rather than plain text, so that {"name":""} is told apart from {}: the first is a
  // rename to an empty name, which the tree refuses, the second is no rename at all.
  std::optional<std::string> name;
  std::optional<std::string> parent_id;
};
BOOST_DESCRIBE_STRUCT(PatchNodeRequest, (), (name, parent_id))

struct CopyRequest {
  std::string parent_id;
  // Empty leaves the copy under the name the tree gave it.
  std::string name;
  // Both times arrive as text and go through ClientTime; one that yields no time is left out and
  // does not fail the request.
  std::string taken_at;
  std::string modified_at;
};
BOOST_DESCRIBE_STRUCT(CopyRequest, (), (parent_id, name, taken_at, modified_at))

struct ShareRequestBody {
  // The handler passes both username and group_id to the tree as they came and does not choose
  // between them; the one not sent is empty.
  std::string username;
  std::string group_id;
  // A comma-separated list of words such as "view,download", parsed before the tree is asked
  // anything.
  std::string capabilities;
};
BOOST_DESCRIBE_STRUCT(ShareRequestBody, (), (username, group_id, capabilities))

void WriteNode(http::ResponseWriter& w, int status, const files::Node& node) {
  WriteJSON(w, status, boost::json::value_from(node));
}

// For a file copy: the name asked for and the client's times, each best
// effort; the copy stands either way.
void RefineFileCopy(files::Service& tree, files::Node& copy, const CopyRequest& body, const authz::Subject& subject,
                    const auth::Client& client) {
  // Skips the rename when no name was asked for or when the tree already gave the copy that name.
  if (!body.name.empty() && body.name != copy.name) {
    // A refused rename, for example to "x/y", is dropped: the copy keeps its first name and the
    // times below are still applied.
    if (Result<files::Node> renamed = tree.Rename(copy.id, body.name, subject, client.ip, client.user_agent)) {
      copy = std::move(*renamed);
    }
  }
  const files::Meta meta{
      .taken_at = ClientTime(body.taken_at), .modified_at = ClientTime(body.modified_at), .source = "copy"};
  // With neither time usable there is no metadata to store, and the node in hand is already the
  // right answer.
  if (!meta.taken_at && !meta.modified_at) return;
  if (!tree.SetMeta(copy.id, meta)) return;
  // SetMeta does not update the node held here, so it is read again to put the stored times in the
  // answer. If that read fails, the caller still gets the copy, as it was before the times were
  // set.
  if (Result<files::Node> reread = tree.Get(copy.id, subject)) copy = std::move(*reread);
}

}  // namespace

// Works from the user id alone, without resolving a subject. EnsureRoot makes the root on the
// first call and finds the same one later, so a repeated GET answers the same id.
void Server::HandleRoot(http::Request& req, http::ResponseWriter& w) const {
  Result<files::Node> root = deps_.files->EnsureRoot(UserIdOf(req));
  if (!root) return FileError(w, root.error());
  // The root is the caller's own, so the full capability set is filled in here instead of being
  // worked out from shares.
  root->capabilities = authz::kAll.String();
  WriteNode(w, 200, *root);
}

void Server::HandleNodeGet(http::Request& req, http::ResponseWriter& w) const {
  // An empty subject means the answer has already been written, so a handler must return at once
  // and write nothing more. The other handlers that call this keep the same rule.
  std::optional<authz::Subject> subject = SubjectOrAnswer(*this, req, w);
  if (!subject) return;
  Result<files::Node> node = deps_.files->Get(req.PathValue("id"), *subject);
  if (!node) return FileError(w, node.error());
  // The path runs from the top folder down to the node itself, so its last entry repeats the node.
  Result<std::vector<files::Node>> path = deps_.files->Path(node->id, *subject);
  if (!path) return FileError(w, path.error());
  WriteJSON(w, 200, boost::json::object{{"node", boost::json::value_from(*node)}, {"path", boost::json::value_from(*path)}});
}

void Server::HandleNodeChildren(http::Request& req, http::ResponseWriter& w) const {
  // A page of 500 reads rows from the page cache and writes JSON: handed to
  // a standby thread when it passed the watchdog's limit, it cost more
  // threads and memory than it saved the loop.
  http::KeepLoop keep;
  std::optional<authz::Subject> subject = SubjectOrAnswer(*this, req, w);
  if (!subject) return;
  // Query values are not refused here: "?limit=ten" or a damaged cursor still gets a normal page.
  // Only the exact text "desc" reverses the order, so "DESC" lists ascending.
  const files::ListOptions options{.limit = IntegerQuery<int>(req, "limit"),
                                   .cursor = req.Query("cursor").value_or(""),
                                   .sort = req.Query("sort").value_or(""),
                                   .desc = req.Query("order") == "desc"};
  Result<files::Page> page = deps_.files->ListChildren(req.PathValue("id"), *subject, options);
  // The error has to be answered before the stream below is opened, because the stream is created
  // with status 200.
  if (!page) return FileError(w, page.error());
  // Written as it is made: building a page's thousands of values first cost
  // as much as reading its rows.
  JSONStream json(w, 200);
  json.BeginObject();
  json.Key("items");
  json.BeginArray();
  for (const files::Node& node : page->items) {
    json.BeginObject();
    // Passes each field with its own type to the stream. The text must match what value_from gives
    // for the same node, so a change to the node's JSON fields has to reach both forms.
    files::ForEachJSONField(node, [&](std::string_view key, const auto& value) { json.Member(key, value); });
    json.EndObject();
  }
  json.EndArray();
  // Written on the last page too, as an empty text, so clients stop on an empty cursor and not on
  // a missing key.
  json.Member("next_cursor", page->next_cursor);
  json.EndObject();
  json.Finish();
}

void Server::HandleNodeCreateChild(http::Request& req, http::ResponseWriter& w) const {
  CreateChildRequest body;
  if (!DecodeJSON(w, req, body)) return;
  // Checked before the subject is resolved or the tree is called, so a request for another kind
  // creates nothing.
  if (!body.kind.empty() && body.kind != "folder") {
    return WriteProblem(w, 400, "bad_request",
                        "Only folders can be created here; upload files with /api/v1/uploads/simple.");
  }
  std::optional<authz::Subject> subject = SubjectOrAnswer(*this, req, w);
  if (!subject) return;
  const auth::Client client = ClientOf(req);
  Result<files::Node> folder =
      deps_.files->CreateFolder(req.PathValue("id"), body.name, *subject, client.ip, client.user_agent);
  if (!folder) return FileError(w, folder.error());
  WriteNode(w, 201, *folder);
}

void Server::HandleNodePatch(http::Request& req, http::ResponseWriter& w) const {
  PatchNodeRequest body;
  if (!DecodeJSON(w, req, body)) return;
  std::optional<authz::Subject> subject = SubjectOrAnswer(*this, req, w);
  if (!subject) return;
  // Equal flags mean both keys or neither: true == true and false == false are refused, true ==
  // false goes on.
  if (body.name.has_value() == body.parent_id.has_value()) {
    return WriteProblem(w, 400, "bad_request", "Provide exactly one of name (rename) or parent_id (move).");
  }
  const auth::Client client = ClientOf(req);
  const std::string_view id = req.PathValue("id");
  // Exactly one key is set by now, so when name is absent parent_id can be dereferenced without
  // another check.
  Result<files::Node> node =
      body.name ? deps_.files->Rename(id, *body.name, *subject, client.ip, client.user_agent)
                : deps_.files->Move(id, *body.parent_id, *subject, client.ip, client.user_agent);
  if (!node) return FileError(w, node.error());
  WriteNode(w, 200, *node);
}

void Server::HandleNodeCopy(http::Request& req, http::ResponseWriter& w) const {
  CopyRequest body;
  if (!DecodeJSON(w, req, body)) return;
  std::optional<authz::Subject> subject = SubjectOrAnswer(*this, req, w);
  if (!subject) return;
  const auth::Client client = ClientOf(req);
  // The copy is made before its name and times are looked at; a failure here is the only one that
  // refuses the request.
  Result<files::Node> copy =
      deps_.files->Copy(req.PathValue("id"), body.parent_id, *subject, client.ip, client.user_agent);
  if (!copy) return FileError(w, copy.error());
  // A folder copy keeps the name and times it was copied with.
  if (copy->kind == "file") RefineFileCopy(*deps_.files, *copy, body, *subject, client);
  WriteNode(w, 201, *copy);
}

void Server::HandleNodeTrash(http::Request& req, http::ResponseWriter& w) const {
  std::optional<authz::Subject> subject = SubjectOrAnswer(*this, req, w);
  if (!subject) return;
  const auth::Client client = ClientOf(req);
  // Puts the node in the trash, where Restore can bring it back; a node already there is answered
  // with 409.
  Status trashed = deps_.files->Trash(req.PathValue("id"), *subject, client.ip, client.user_agent);
  if (!trashed) return FileError(w, trashed.error());
  w.WriteHeader(204);
}

void Server::HandleNodeRestore(http::Request& req, http::ResponseWriter& w) const {
  std::optional<authz::Subject> subject = SubjectOrAnswer(*this, req, w);
  if (!subject) return;
  const auth::Client client = ClientOf(req);
  Result<files::Node> restored = deps_.files->Restore(req.PathValue("id"), *subject, client.ip, client.user_agent);
  if (!restored) return FileError(w, restored.error());
  WriteNode(w, 200, *restored);
}

void Server::HandleNodeDeletePermanent(http::Request& req, http::ResponseWriter& w) const {
  std::optional<authz::Subject> subject = SubjectOrAnswer(*this, req, w);
  if (!subject) return;
  const auth::Client client = ClientOf(req);
  // Works only on a node that is already in the trash, so deleting for good takes two requests;
  // otherwise the answer is 409.
  Status deleted = deps_.files->DeletePermanently(req.PathValue("id"), *subject, client.ip, client.user_agent);
  if (!deleted) return FileError(w, deleted.error());
  w.WriteHeader(204);
}

void Server::HandleShareCreate(http::Request& req, http::ResponseWriter& w) const {
  ShareRequestBody body;
  if (!DecodeJSON(w, req, body)) return;
  Result<authz::Capability> capabilities = authz::Parse(body.capabilities);
  // The parser's own message goes to the client, for example: authz: unknown capability "launch".
  // One bad word refuses the whole list.
  if (!capabilities) return WriteProblem(w, 400, "bad_request", capabilities.error().Message());
  std::optional<authz::Subject> subject = SubjectOrAnswer(*this, req, w);
  if (!subject) return;
  const auth::Client client = ClientOf(req);
  // The subject is moved into the request, so it must not be used after this call.
  Result<files::Share> share = deps_.files->Share(client.ip, client.user_agent,
                                                  {.subject = std::move(*subject),
                                                   .node_id = std::string(req.PathValue("id")),
                                                   .username = body.username,
                                                   .group_id = body.group_id,
                                                   .capabilities = *capabilities});
  if (!share) return FileError(w, share.error());
  WriteJSON(w, 201, boost::json::value_from(*share));
}

void Server::HandleShareDelete(http::Request& req, http::ResponseWriter& w) const {
  std::optional<authz::Subject> subject = SubjectOrAnswer(*this, req, w);
  if (!subject) return;
  const auth::Client client = ClientOf(req);
  // The id in this path is the share's own, not the shared node's.
  Status revoked = deps_.files->Unshare(req.PathValue("id"), client.ip, client.user_agent, *subject);
  if (!revoked) return FileError(w, revoked.error());
  w.WriteHeader(204);
}

void Server::HandleSharedWithMe(http::Request& req, http::ResponseWriter& w) const {
  std::optional<authz::Subject> subject = SubjectOrAnswer(*this, req, w);
  if (!subject) return;
  // Takes the whole subject and not just the user id, since shares made with the caller's groups
  // count as well.
  Result<std::vector<files::Node>> items = deps_.files->SharedWithMe(*subject);
  if (!items) return FileError(w, items.error());
  WriteJSON(w, 200, boost::json::object{{"items", boost::json::value_from(*items)}});
}

void Server::HandleSharedByMe(http::Request& req, http::ResponseWriter& w) const {
  // Lists the shares the caller made; shares received are not among them.
  Result<std::vector<files::Share>> shares = deps_.files->SharedByMe(UserIdOf(req));
  if (!shares) return FileError(w, shares.error());
  WriteJSON(w, 200, boost::json::object{{"shares", boost::json::value_from(*shares)}});
}

void Server::HandleTrashList(http::Request& req, http::ResponseWriter& w) const {
  // The list belongs to the calling user id, so it needs no node id and no subject.
  Result<std::vector<files::Node>> items = deps_.files->ListTrash(UserIdOf(req));
  if (!items) return FileError(w, items.error());
  WriteJSON(w, 200, boost::json::object{{"items", boost::json::value_from(*items)}});
}

void Server::HandleUsage(http::Request& req, http::ResponseWriter& w) const {
  // The answer carries the bytes and files in use and the limit beside them.
  Result<files::Usage> usage = deps_.files->GetUsage(UserIdOf(req));
  if (!usage) return FileError(w, usage.error());
  WriteJSON(w, 200, boost::json::value_from(*usage));
}

}  // namespace tallowmere::httpapi
