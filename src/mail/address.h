// E-mail addresses in the standard mail syntax: one mailbox, with or
// without a display name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tallowmere::mail {

// The bare address of one mailbox: "noreply@example.org" for both
// "noreply@example.org" and "Fernholt <noreply@example.org>". Nothing when
// the text is not exactly one valid mailbox. Line breaks and other control
// characters are never valid, so an accepted text is safe in a header line.
std::optional<std::string> BareAddress(std::string_view mailbox);

}  // namespace tallowmere::mail
