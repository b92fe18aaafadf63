// The guard as the file tree's Guard: observations go to Observe, and the
// tree's questions about a change are answered by the classification tests.
//
//   guard::FileTreeGuard adapter(*guard);
//   tree.SetGuard(&adapter);
#pragma once

#include "files/files.h"
#include "guard/guard.h"

namespace tallowmere::guard {

class FileTreeGuard final : public files::Guard {
 public:
  explicit FileTreeGuard(guard::Guard& guard) : guard_(guard) {}

  Status Observe(const authz::Subject& subject, std::string_view kind, std::string_view detail) override;
  bool LooksLikeRansomNote(std::string_view name) override;
  bool ExtensionChanged(std::string_view old_name, std::string_view new_name) override;
  bool LooksEncrypted(std::string_view old_mime, const std::filesystem::path& content) override;

 private:
  guard::Guard& guard_;
};

}  // namespace tallowmere::guard
