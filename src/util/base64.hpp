#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvo {

// Standard alphabet with '=' padding.
std::string base64_encode(std::string_view bytes);
// Standard alphabet; padding required when the length is not a multiple of four. nullopt on any
// character outside the alphabet or a malformed tail.
std::optional<std::string> base64_decode(std::string_view text);

// URL-safe alphabet ('-' and '_'), without padding.
std::string base64url_encode(std::string_view bytes);
// URL-safe alphabet; padding is not accepted.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace talvo
