/*
 * Writes a folder tree as a zip archive straight into a Writer. WriteZip checks the rights on the
 * folder and its kind, then ZipTree walks it depth first, page by page, and hands files to
 * ZipFile, which opens the content and adds it as one entry. Files without the download capability
 * and quarantined ones are passed over. Other errors end the walk and travel up, so the closing
 * Finish is not reached.
 */
#include <algorithm>
#include <array>
#include <chrono>

#include "files/files.h"
#include "files/internal.h"
#include "kernel/text.h"
#include "zipstream/archive.h"

namespace tallowmere::files {
namespace {

// The folder asked for is depth 0, so 64 levels below it pass and the 65th is refused.
constexpr int kMaxArchiveDepth = 64;
constexpr int kListingPage = 500;

zipstream::Time ZipTime(db::Instant t) {
  return zipstream::Time(std::chrono::seconds(t.UnixSeconds())) +
         std::chrono::duration_cast<zipstream::Time::duration>(std::chrono::nanoseconds(t.Nanos()));
}

// Compares whole items of a comma-separated list: in "view,download" the first round sees "view",
// drops five characters and then matches "download". An empty list holds nothing.
bool Lists(std::string_view capabilities, std::string_view name) {
  while (!capabilities.empty()) {
    const size_t comma = capabilities.find(',');
    if (capabilities.substr(0, comma) == name) return true;
    if (comma == std::string_view::npos) break;
    capabilities.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

// Lower-cases first, so IMAGE/PNG counts. The packed names may stand anywhere in the type, as 7z
// does in application/x-7z-compressed.
bool StoreOnly(std::string_view mime) {
  const std::string type = AsciiLower(mime);
  constexpr std::array<std::string_view, 6> kStoredPrefixes = {"video/",     "audio/",     "image/jpeg",
                                                               "image/png", "image/webp", "image/heic"};
  constexpr std::array<std::string_view, 3> kPacked = {"zip", "gzip", "7z"};
  return std::any_of(kStoredPrefixes.begin(), kStoredPrefixes.end(),
                     [&](std::string_view p) { return type.starts_with(p); }) ||
         std::any_of(kPacked.begin(), kPacked.end(), [&](std::string_view p) { return type.contains(p); });
}

Status Service::WriteZip(std::string_view folder_id, Writer& out, const authz::Subject& s, std::stop_token stop) {
  TRY(CheckCap(authz::kView, folder_id, s));
  const Node folder = TRY(GetNode(db_, folder_id));
  if (folder.kind != "folder") return Fail(ErrNotFolder);
  zipstream::Archive zip(out);
  TRY(ZipTree(zip, folder, "", 0, s, stop));
  // Only a complete walk gets its central directory: a cut archive must not
  // read as a whole one with files missing.
  return zip.Finish();
}

Status Service::ZipTree(zipstream::Archive& zip, const Node& folder, const std::string& path, int depth,
                        const authz::Subject& s, std::stop_token stop) {
  if (depth > kMaxArchiveDepth) return Fail(Error::Msg("files: folder nesting too deep for archive"));
  ListOptions options{.limit = kListingPage};
  // Set by each child listed, also one left out below, so only a folder whose listing is empty
  // gets an entry of its own.
  bool any = false;
  do {
    Page page = TRY(ListChildren(folder.id, s, options));
    options.cursor = page.next_cursor;
    for (const Node& child : page.items) {
      any = true;
      // Asked once per child: a file already being added is finished first.
      if (stop.stop_requested()) return Fail(Error::Msg("files: archive stopped"));
      const std::string child_path = path.empty() ? child.name : path + "/" + child.name;
      if (child.kind == "folder") {
        TRY(ZipTree(zip, child, child_path, depth + 1, s, stop));
      } else if (Lists(child.capabilities, "download")) {
        Status added = ZipFile(zip, child, child_path);
        // Refused before a byte of it is written, so the archive goes on.
        if (!added && added.error().Is(ErrQuarantined)) {
          logger_.Warn("quarantined file left out of archive", {{"node", child.id}, {"path", child_path}});
          continue;
        }
        if (!added) return added;
      }
    }
  } while (!options.cursor.empty());
  if (!any && !path.empty()) return zip.AddFolder(path + "/", ZipTime(folder.updated_at));
  return {};
}

Status Service::ZipFile(zipstream::Archive& zip, const Node& file, const std::string& path) {
  OpenedContent opened = TRY(OpenContent(file.id));
  const zipstream::FileEntry entry{.name = path,
                                   .modified = ZipTime(file.updated_at),
                                   .method = StoreOnly(file.mime) ? zipstream::Method::kStore
                                                                  : zipstream::Method::kDeflate,
                                   .size = file.size};
  // Held while the content is closed, so a failed entry still closes it and its error is what
  // comes back.
  Status added = zip.AddFile(entry, *opened.content);
  (void)opened.content->Close();
  return added;
}

}  // namespace tallowmere::files
