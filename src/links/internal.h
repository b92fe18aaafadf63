// What the link operations share inside the component.
#pragma once

#include <optional>
#include <string_view>

#include "kernel/error.h"

namespace tallowmere::links {

// The one way a link is loaded: 23 values, nullable texts read as empty.
inline constexpr std::string_view kLinkQuery =
    "SELECT l.id, l.node_id, n.name, n.kind, l.created_by, COALESCE(u.display_name, ''), l.token_enc, "
    "l.capabilities, COALESCE(l.label, ''), COALESCE(l.password_hash, ''), l.require_login, "
    "COALESCE(l.recipient_email, ''), COALESCE(l.expires_at, ''), COALESCE(l.max_uses, 0), l.use_count, "
    "COALESCE(l.max_downloads, 0), l.download_count, l.notify, COALESCE(l.revoked_at, ''), l.created_at, "
    "COALESCE(l.last_access_at, ''), COALESCE(u.status, ''), n.owner_id FROM share_links l JOIN nodes n ON n.id = l.node_id "
    "LEFT JOIN users u ON u.id = l.created_by";

// Empty texts are stored as NULL.
inline std::optional<std::string_view> NullIfEmpty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// An error of `kind` whose text is the kind's, ": " and the reason.
Error Reason(const ErrorKind& kind, std::string_view reason);

}  // namespace tallowmere::links
