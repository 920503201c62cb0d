#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvo {

// A random UUID version 4 from the operating system's random source, hyphenated lower-case text.
std::string new_uuid_v4();

// The hyphenated lower-case form of a UUID given in any usual form (hyphenated, simple, braced or
// "urn:uuid:"), or nullopt when the text is no UUID.
std::optional<std::string> parse_uuid(std::string_view text);

}  // namespace talvo
