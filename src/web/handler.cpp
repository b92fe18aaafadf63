/*
 * Answers requests for the web client from an in-memory tree. Handler picks the index page once,
 * then each request passes the method check, the check for a missing index, path cleaning and the
 * file lookup, in that order. Named files go through ServeFile, which supports conditional and
 * range requests; pages go through WritePage and are not cached.
 */
#include "web/handler.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "http/serve_content.h"
#include "http/url.h"
#include "kernel/io.h"

namespace tallowmere::web {
namespace {

constexpr std::string_view kFallbackPage = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Client not built</title>
<style>body{font-family:system-ui,sans-serif;max-width:40rem;margin:3rem auto;padding:0 1rem}</style>
</head>
<body>
<h1>The web client has not been built</h1>
<p>The server is running, and its API is available under /api/v1. To build the client, run npm ci and then npm run build in the web folder of the source tree; then build the server again, which embeds the client.</p>
</body>
</html>
)";

// Built assets carry a content hash in their names, so a new build never
// reuses a cached one.
constexpr std::string_view kAssetCaching = "public, max-age=31536000, immutable";

// Lets ServeContent read bytes it does not own; they must outlive this object.
class MemoryContent final : public ReaderAt {
 public:
  explicit MemoryContent(std::string_view bytes) : bytes_(bytes) {}
  int64_t Size() const override { return static_cast<int64_t>(bytes_.size()); }
  Result<size_t> ReadAt(int64_t offset, std::span<char> buffer) override {
    // Must come before the subtraction, which would wrap for an offset past the end. With 22
    // bytes, offset 20 and a buffer of 10, n is 2.
    if (offset < 0 || offset >= Size()) return 0;
    size_t n = std::min(buffer.size(), bytes_.size() - static_cast<size_t>(offset));
    std::memcpy(buffer.data(), bytes_.data() + offset, n);
    return n;
  }

 private:
  std::string_view bytes_;
};

// The index page names hashed assets, so a stored copy could ask a newer build for files it no
// longer has.
void WritePage(http::ResponseWriter& w, std::string_view page) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(page);
}

void ServeFile(http::Request& req, http::ResponseWriter& w, const File& file) {
  w.Header().Set("Content-Type", file.media_type);
  // Other files keep their names between builds, so they must not be marked immutable.
  if (file.path.starts_with("assets/")) w.Header().Set("Cache-Control", kAssetCaching);
  MemoryContent content(file.content);
  http::ServeContent(req, w, file.path, std::chrono::system_clock::time_point{}, content, file.etag);
}

}  // namespace

http::Handler Handler(Tree tree) {
  // Shared, so that copies of the handler use one tree. The tree holds views: the files' bytes
  // must outlive the handler.
  auto files = std::make_shared<const Tree>(std::move(tree));
  std::optional<std::string_view> index = ReadIndex(*files);
  return [files, index](http::Request& req, http::ResponseWriter& w) {
    if (req.Method() != "GET" && req.Method() != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD");
      http::WriteError(w, 405, "method not allowed");
      return;
    }
    if (!index) return WritePage(w, kFallbackPage);

    // Cleaning first keeps ".." from climbing out of the tree.
    std::string path = http::CleanPath(req.Path()).substr(1);
    // "/index.html" skips the file lookup so that it gets the same no-store answer as "/".
    if (!path.empty() && path != "index.html") {
      if (const File* file = files->Find(path)) return ServeFile(req, w, *file);
      // Folders are not listed.
      if (files->IsFolder(path)) return http::WriteError(w, 404, "404 page not found");
    }
    // Also reached by a missing asset, which therefore gets the page with status 200, not a 404.
    WritePage(w, *index);
  };
}

}  // namespace tallowmere::web
