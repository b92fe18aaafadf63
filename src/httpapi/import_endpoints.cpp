// Archive imports, and the two questions a client asks before uploading:
// which contents the user already has, and whether some bytes would fit.
#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_from.hpp>

#include <charconv>
#include <string>
#include <vector>

#include "auth/records.h"
#include "files/files.h"
#include "http/blocking.h"
#include "httpapi/auth_middleware.h"
#include "httpapi/file_requests.h"
#include "httpapi/json.h"
#include "httpapi/server.h"
#include "importer/importer.h"

namespace tallowmere::httpapi {
namespace {

// Exactly 500 hashes are still accepted. The refusal text in HandleHashesPresent spells the number
// out, so the two must change together.
constexpr size_t kMaxHashes = 500;

// The handler checks none of these values itself. It hands them to the importer, whose errors come
// back through ImportError.
struct ImportRequest {
  std::vector<std::string> archive_ids;
  std::string target_id;
  std::string source;
  std::string dedupe;
};
// Only members listed here are visible to code that reads the struct through Boost.Describe, and
// their names serve as the JSON keys. A new field must be added here, and renaming one changes the
// API.
BOOST_DESCRIBE_STRUCT(ImportRequest, (), (archive_ids, target_id, source, dedupe))

struct HashesRequest {
  std::vector<std::string> sha256;
};
BOOST_DESCRIBE_STRUCT(HashesRequest, (), (sha256))

struct SpaceRequest {
  int64_t bytes = 0;
};
BOOST_DESCRIBE_STRUCT(SpaceRequest, (), (bytes))

const std::string& UserOf(const http::Request& req) { return PrincipalOf(req)->user.id; }

}  // namespace

// Registers only routes whose backing service is present, because the handlers use deps_.files and
// deps_.importer without checking them. The first registration that fails ends the method with its
// error.
Status Server::ImportRoutes() {
  auto read = [this](Endpoint endpoint) { return Authenticated(Bind(endpoint)); };
  // The choice between the two wrappers is about how long the work takes, not whether it changes
  // data: the hash and space questions change nothing and still go through Blocking. The sign-in
  // check sits inside it and so runs there too.
  auto write = [this](Endpoint endpoint) { return http::Blocking(Authenticated(Bind(endpoint))); };
  if (deps_.files) {
    TRY(mux_.Handle("POST /api/v1/me/hashes", write(&Server::HandleHashesPresent)));
    TRY(mux_.Handle("POST /api/v1/me/space-check", write(&Server::HandleSpaceCheck)));
  }
  // A server without an importer is valid. The two questions asked before an upload stay
  // available.
  if (!deps_.importer) return {};
  TRY(mux_.Handle("POST /api/v1/imports", write(&Server::HandleImportCreate)));
  TRY(mux_.Handle("GET /api/v1/imports", read(&Server::HandleImportList)));
  TRY(mux_.Handle("GET /api/v1/imports/{id}", read(&Server::HandleImportGet)));
  // A page looks up where each copy is: pool work.
  TRY(mux_.Handle("GET /api/v1/imports/{id}/duplicates", write(&Server::HandleImportDuplicates)));
  TRY(mux_.Handle("POST /api/v1/imports/{id}/resume", write(&Server::HandleImportResume)));
  TRY(mux_.Handle("DELETE /api/v1/imports/{id}", write(&Server::HandleImportCancel)));
  return {};
}

void Server::HandleHashesPresent(http::Request& req, http::ResponseWriter& w) const {
  HashesRequest body;
  if (!DecodeJSON(w, req, body)) return;
  // Checked before the lookup, so an oversized list never reaches the file store.
  if (body.sha256.size() > kMaxHashes) {
    return WriteProblem(w, 400, "too_many", "Ask about at most 500 files at a time.");
  }
  auto found = deps_.files->HashesPresent(UserOf(req), body.sha256);
  if (!found) return FileError(w, found.error());
  boost::json::array present;
  boost::json::object nodes;
  // Both parts carry the same hashes: present as a plain list, nodes as a map from each hash to
  // its node. If only the first of two hashes is found, the second appears in neither.
  for (const auto& [sha256, node] : *found) {
    present.emplace_back(sha256);
    nodes[sha256] = node;
  }
  WriteJSON(w, 200, boost::json::object{{"present", std::move(present)}, {"nodes", std::move(nodes)}});
}

void Server::HandleSpaceCheck(http::Request& req, http::ResponseWriter& w) const {
  SpaceRequest body;
  if (!DecodeJSON(w, req, body)) return;
  // Zero is allowed and goes on to the check.
  if (body.bytes < 0) return WriteProblem(w, 400, "bad_request", "bytes must not be negative.");
  auto check = deps_.files->CheckSpace(UserOf(req), body.bytes);
  if (!check) return FileError(w, check.error());
  // Any outcome that is not an error is sent with 200, so the client has to read the body to learn
  // the result.
  WriteJSON(w, 200, boost::json::value_from(*check));
}

void Server::HandleImportCreate(http::Request& req, http::ResponseWriter& w) const {
  ImportRequest body;
  if (!DecodeJSON(w, req, body)) return;
  Result<authz::Subject> subject = Subject(req);
  if (!subject) return FileError(w, subject.error());
  const auth::Client client = ClientOf(req);
  // The request strings and the subject are moved into the input, so neither body nor subject may
  // be read after this call. The initialisers must keep the order in which CreateInput declares
  // its members.
  auto im = deps_.importer->Create(importer::CreateInput{.ArchiveIDs = std::move(body.archive_ids),
                                                         .TargetID = std::move(body.target_id),
                                                         .Source = std::move(body.source),
                                                         .Dedupe = std::move(body.dedupe),
                                                         .Subject = std::move(*subject),
                                                         .IP = client.ip,
                                                         .UserAgent = client.user_agent});
  if (!im) return ImportError(w, im.error());
  WriteJSON(w, 201, boost::json::value_from(*im));
}

void Server::HandleImportList(http::Request& req, http::ResponseWriter& w) const {
  auto list = deps_.importer->List(UserOf(req));
  if (!list) return ImportError(w, list.error());
  WriteJSON(w, 200, boost::json::object{{"items", boost::json::value_from(*list)}});
}

void Server::HandleImportGet(http::Request& req, http::ResponseWriter& w) const {
  // The user's id goes along with the id from the path, so the importer can tell whose import is
  // asked for. ErrNoImport becomes a 404.
  auto im = deps_.importer->Get(UserOf(req), req.PathValue("id"));
  if (!im) return ImportError(w, im.error());
  WriteJSON(w, 200, boost::json::value_from(*im));
}

void Server::HandleImportDuplicates(http::Request& req, http::ResponseWriter& w) const {
  Result<authz::Subject> subject = Subject(req);
  if (!subject) return FileError(w, subject.error());
  int64_t cursor = 0;
  const std::string text = req.Query("cursor").value_or("");
  // A missing cursor and an empty one both mean the first page.
  if (!text.empty()) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), cursor);
    // The whole text must be a number: "12abc" stops at the "a" and is refused, as is a value too
    // large for 64 bits. "-1" parses but is below zero.
    if (ec != std::errc{} || end != text.data() + text.size() || cursor < 0) {
      return WriteProblem(w, 400, "bad_request", "cursor must be one the previous page gave.");
    }
  }
  auto page = deps_.importer->Duplicates(*subject, req.PathValue("id"), cursor);
  if (!page) return ImportError(w, page.error());
  boost::json::object body{{"items", boost::json::value_from(page->Items)}};
  // The key is left out on the last page, which is how a client knows to stop. The number is sent
  // as text, ready to be put into the next query.
  if (page->NextCursor > 0) body["next_cursor"] = std::to_string(page->NextCursor);
  WriteJSON(w, 200, body);
}

void Server::HandleImportResume(http::Request& req, http::ResponseWriter& w) const {
  auto im = deps_.importer->Resume(UserOf(req), req.PathValue("id"));
  if (!im) return ImportError(w, im.error());
  WriteJSON(w, 200, boost::json::value_from(*im));
}

void Server::HandleImportCancel(http::Request& req, http::ResponseWriter& w) const {
  auto im = deps_.importer->Cancel(UserOf(req), req.PathValue("id"));
  if (!im) return ImportError(w, im.error());
  // Cancelling answers with the import as it now stands, not with an empty body.
  WriteJSON(w, 200, boost::json::value_from(*im));
}

// Translates the errors particular to imports and leaves all others to FileError, so file errors
// that come up during an import read the same as on the file routes.
void Server::ImportError(http::ResponseWriter& w, const Error& error) const {
  if (error.Is(importer::ErrNoImport)) return WriteProblem(w, 404, "not_found", "No such import.");
  if (error.Is(importer::ErrChooseAtLeast)) {
    return WriteProblem(w, 400, "bad_request",
                        "Choose one or more archive files (zip or tar.gz) and a folder to import into.");
  }
  if (error.Is(importer::ErrBadState)) return WriteProblem(w, 409, "bad_state", "The import cannot do that now.");
  FileError(w, error);
}

}  // namespace tallowmere::httpapi
