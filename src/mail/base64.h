// Standard base64 with padding (RFC 4648), as SMTP AUTH and the stored
// mail settings carry it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tallowmere::mail {

std::string EncodeBase64(std::string_view bytes);
// Nothing when the text is not padded standard base64.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace tallowmere::mail
