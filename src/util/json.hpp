#pragma once

// util/: pure helpers: JSON conventions, UTF-8 and Unicode text, base64, UUIDs, semantic versions,
// URLs and origins.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talvo {

// Every message, request line and meta file is a plain json value: its objects keep their members in
// byte order of their names. Records written in their own field order use OrderedJson.
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact text of a value; text that is not valid UTF-8 is written with U+FFFD in its place instead
// of failing.
std::string to_json_text(const Json& value);
std::string to_json_text(const OrderedJson& value);

// The deepest nesting of arrays and objects that a JSON text from outside (a service answer, a
// helper's reply, a stored file) may have. Far above any real message, far below what the recursive
// copy, comparison and writing of a value could take on a thread's stack.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Lenient reading of a message from a peer: any valid JSON document (surrounding white space allowed)
// nested at most kMaxJsonDepth deep.
std::expected<Json, std::string> parse_json(std::string_view text);

// Strict reading of a stored file: refuses a byte-order mark, a duplicate key in any object, anything
// but white space after the value, and nesting deeper than kMaxJsonDepth. The error is a short
// English description.
std::expected<Json, std::string> parse_json_strict(std::string_view text);

// Typed reads that tell integers from floats: 1.0 is not an integer, and out-of-range values are
// refused rather than truncated.
std::optional<std::uint64_t> json_as_u64(const Json& value);
std::optional<std::uint32_t> json_as_u32(const Json& value);
std::optional<std::int64_t> json_as_i64(const Json& value);
std::optional<bool> json_as_bool(const Json& value);
std::optional<std::string> json_as_string(const Json& value);

// Member lookup that answers nullptr when `object` is not an object or lacks `key`.
const Json* json_member(const Json& object, std::string_view key);
// The member's text when it is a JSON string; none otherwise.
std::optional<std::string> json_string_member(const Json& object, std::string_view key);

}  // namespace talvo
