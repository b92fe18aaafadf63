// Standard base64 with padding (RFC 4648), as SMTP AUTH, the stored
// mail settings and the release and identity signatures carry it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tallowmere {

std::string EncodeBase64(std::string_view bytes);
// Nothing when the text is not padded standard base64.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace tallowmere
