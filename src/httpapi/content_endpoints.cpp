// File bytes out: a file's content with ranges and conditional requests, and
// a folder as a zip stream; the route table of content and uploads.
#include <fmt/format.h>

#include "files/files.h"
#include "http/blocking.h"
#include "http/serve_content.h"
#include "httpapi/auth_middleware.h"
#include "httpapi/content_headers.h"
#include "httpapi/server.h"

namespace tallowmere::httpapi {
namespace {

// What a `mode` asks for: the capability it needs and how it is sent.
struct ContentMode {
  authz::Capability needs;
  bool download;
};

ContentMode ModeOf(std::string_view mode) {
  if (mode == "inline") return {authz::kPreview, false};
  if (mode == "stream") return {authz::kPlay, false};
  return {authz::kDownload, true};
}

std::string EntityTag(const files::Node& node) {
  return fmt::format("\"{}-{}\"", node.version, std::string_view(node.id).substr(0, 8));
}

void SetContentHeaders(http::ResponseWriter& w, const files::Node& node, const ContentMode& mode) {
  const std::string type = node.mime.empty() ? "application/octet-stream" : node.mime;
  const bool active = IsActiveContent(type);
  http::Headers& h = w.Header();
  h.Set("Content-Type", active ? "application/octet-stream" : type);
  h.Set("Content-Disposition", ContentDisposition(mode.download || active ? "attachment" : "inline", node.name));
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Security-Policy", "default-src 'none'; sandbox");
  h.Set("Cache-Control", mode.download ? "private, max-age=0" : "private, no-store");
  h.Set("ETag", EntityTag(node));
}

}  // namespace

Status Server::ContentRoutes() {
  auto authenticated = [this](Endpoint endpoint) { return http::Blocking(Authenticated(Bind(endpoint))); };
  TRY(mux_.Handle("GET /api/v1/content/{id}", authenticated(&Server::HandleContent)));
  TRY(mux_.Handle("PUT /api/v1/uploads/simple", authenticated(&Server::HandleUploadSimple)));
  if (!deps_.uploads) return {};
  TRY(mux_.Handle("POST /api/v1/uploads", authenticated(&Server::HandleUploadCreate)));
  TRY(mux_.Handle("GET /api/v1/uploads/{id}", Authenticated(Bind(&Server::HandleUploadStatus))));
  TRY(mux_.Handle("PUT /api/v1/uploads/{id}/chunks/{n}", authenticated(&Server::HandleUploadChunk)));
  TRY(mux_.Handle("POST /api/v1/uploads/{id}/complete", authenticated(&Server::HandleUploadComplete)));
  TRY(mux_.Handle("DELETE /api/v1/uploads/{id}", authenticated(&Server::HandleUploadAbort)));
  return {};
}

void Server::HandleContent(http::Request& req, http::ResponseWriter& w) const {
  Result<authz::Subject> subject = Subject(req);
  if (!subject) return FileError(w, subject.error());
  const std::string id(req.PathValue("id"));
  const ContentMode mode = ModeOf(req.Query("mode").value_or(""));
  // Whatever keeps the right from being known reads as a missing item.
  Result<authz::Capability> held = deps_.files->Effective(id, *subject);
  if (!held || !held->Has(mode.needs)) return FileError(w, Error(authz::ErrDenied));
  if (mode.download) {
    Result<files::Node> node = deps_.files->Get(id, *subject);
    if (node && node->kind == "folder") return HandleFolderArchive(req, w, *node, *subject);
  }
  Result<files::OpenedContent> opened = deps_.files->OpenContent(id);
  if (!opened) return FileError(w, opened.error());
  const files::Node& node = opened->node;
  SetContentHeaders(w, node, mode);
  http::ServeContent(req, w, node.name, TimePoint(node.updated_at), *opened->content, EntityTag(node));
}

void Server::HandleFolderArchive(http::Request& req, http::ResponseWriter& w, const files::Node& folder,
                                 const authz::Subject& subject) const {
  http::Headers& h = w.Header();
  h.Set("Content-Type", "application/zip");
  h.Set("Content-Disposition", ContentDisposition("attachment", folder.name + ".zip"));
  h.Set("Cache-Control", "private, no-store");
  h.Set("Content-Security-Policy", "default-src 'none'; sandbox");
  // The archive has no length to announce: HEAD need not read every file.
  if (req.Method() == "HEAD") return w.WriteHeader(200);
  Status written = deps_.files->WriteZip(folder.id, w, subject, req.StopToken());
  if (written) return;
  if (!req.StopToken().stop_requested()) {
    deps_.logger->Warn("archive stream ended with error", {{"node", folder.id}, {"err", written.error()}});
  }
  // Part of the archive may be out: the client must see it broken, never a
  // complete-looking short zip.
  w.Abort();
}

}  // namespace tallowmere::httpapi
