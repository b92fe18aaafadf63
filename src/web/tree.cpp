/*
 * Looks up files and folders by binary search over a list that the constructor sorts by path.
 */
#include "web/tree.h"

#include <algorithm>
#include <string>

namespace tallowmere::web {

// Copies the entries, not the bytes they view.
Tree::Tree(std::span<const File> files) : files_(files.begin(), files.end()) {
  std::ranges::sort(files_, {}, &File::path);
}

// The pointer is valid as long as the tree.
const File* Tree::Find(std::string_view path) const {
  auto it = std::ranges::lower_bound(files_, path, {}, &File::path);
  return it != files_.end() && it->path == path ? &*it : nullptr;
}

bool Tree::IsFolder(std::string_view path) const {
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) return !files_.empty();
  std::string prefix(path);
  prefix += '/';
  // The first path not below "assets/" starts with it if any does. The slash keeps "assetsx.txt"
  // from counting.
  auto it = std::ranges::lower_bound(files_, prefix, {}, &File::path);
  return it != files_.end() && it->path.starts_with(prefix);
}

Tree EmbeddedTree() { return Tree(EmbeddedFiles()); }

std::optional<std::string_view> ReadIndex(const Tree& tree) {
  const File* index = tree.Find("index.html");
  if (index == nullptr || index->content.empty()) return std::nullopt;
  return index->content;
}

}  // namespace tallowmere::web
