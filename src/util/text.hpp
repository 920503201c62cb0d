#pragma once

#include <string>
#include <string_view>

namespace talvo {

// Full Unicode lower-casing (context-sensitive final sigma included), with the root locale.
std::string to_lower(std::string_view text);

// Unicode normalization form C (canonical composition): "e" followed by a combining acute accent becomes "é".
// Invalid UTF-8 bytes become U+FFFD.
std::string to_nfc(std::string_view text);

// ASCII-only lower-casing: other bytes stay as they are.
std::string ascii_lower(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// The Unicode White_Space property.
bool is_unicode_space(char32_t code_point);

// Trimming of Unicode white space; the text must be valid UTF-8 (invalid bytes are never trimmed).
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// True when the text is empty or only white space.
bool is_blank(std::string_view text);

// A Windows path without a leading "\\?\" unless what follows is "UNC\".
std::string strip_local_verbatim_prefix(std::string_view path);

}  // namespace talvo
