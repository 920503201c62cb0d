#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace talvo {

// Decodes bytes as UTF-8, putting U+FFFD in place of each maximal invalid subsequence (the usual
// "lossy" decoding of the WHATWG encoding standard).
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Number of code points of valid UTF-8 text.
std::size_t utf8_length(std::string_view text);

// Decodes valid UTF-8 into code points; nullopt when the text is not valid UTF-8.
std::optional<std::u32string> utf8_decode(std::string_view text);
std::string utf8_encode(std::u32string_view code_points);
void utf8_append(std::string& out, char32_t code_point);

// The first `max_chars` code points of valid UTF-8 text (all of it when shorter).
std::string utf8_prefix(std::string_view text, std::size_t max_chars);

// The longest prefix of at most `max_bytes` bytes that ends on a code-point boundary.
std::string_view utf8_truncate_bytes(std::string_view text, std::size_t max_bytes);

}  // namespace talvo
