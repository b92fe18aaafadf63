#include "guard/files.h"

#include "guard/classify.h"

namespace tallowmere::guard {

// The tree's calls carry no stop token, so a throttle wait runs its full
// quarter second.
Status FileTreeGuard::Observe(const authz::Subject& subject, std::string_view kind, std::string_view detail) {
  return guard_.Observe(std::stop_token{}, subject, kind, detail);
}

bool FileTreeGuard::LooksLikeRansomNote(std::string_view name) { return guard::LooksLikeRansomNote(name); }

bool FileTreeGuard::ExtensionChanged(std::string_view old_name, std::string_view new_name) {
  return guard::ExtensionChanged(old_name, new_name);
}

bool FileTreeGuard::LooksEncrypted(std::string_view old_mime, const std::filesystem::path& content) {
  return !CompressedMime(old_mime) && Incompressible(content);
}

}  // namespace tallowmere::guard
