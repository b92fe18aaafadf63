// The files of the web client build, compiled into the executable.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tallowmere::web {

struct File {
  std::string_view path;  // relative to the build's root, "assets/index-1a2b.js"
  std::string_view content;
  std::string_view media_type;
  std::string_view etag;  // quoted, from the content's hash
};

// The embedded build, sorted by path; empty when the server was built without
// the client.
std::span<const File> EmbeddedFiles();

// A read-only tree of files; folders are the path prefixes of its files.
class Tree {
 public:
  explicit Tree(std::span<const File> files);

  const File* Find(std::string_view path) const;
  // "assets" and "assets/" name the folder of "assets/index-1a2b.js".
  bool IsFolder(std::string_view path) const;
  std::span<const File> Files() const { return files_; }

 private:
  std::vector<File> files_;
};

Tree EmbeddedTree();

// The bytes of "index.html", when the tree holds a non-empty one.
std::optional<std::string_view> ReadIndex(const Tree& tree);

}  // namespace tallowmere::web
