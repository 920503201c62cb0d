#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "operations/policy/context.hpp"
#include "util/json.hpp"

namespace talvo {

inline constexpr std::size_t kMaxAgentPathBytes = 512;

// Confines a path the agent gives relative to the mission root ('/' separators only). Answers the
// canonical root joined with the path's pieces, or the refusal text.
std::expected<std::string, std::string> check_relative_path(const PathContext& ctx, std::string_view root,
                                                            std::string_view path);

// The work folder of a terminal command. A folder mission applies `check_relative_path`; a whole-PC
// mission also accepts local folders outside the root, but no network share, device path or
// protected zone. Answers the folder to run in.
std::expected<std::string, std::string> check_work_folder(const PathContext& ctx, std::string_view root,
                                                          std::string_view folder, bool whole_pc);

// The French name of the protected Windows zone the path lies in, or none.
std::optional<std::string> classify_system_path(const PathContext& ctx, std::string_view path);

bool is_office_document(std::string_view text);
// True when a '/'-separated piece is "thumbs.db" or "desktop.ini", ignoring case.
bool is_ignored_system_file(std::string_view path);
// Length of the text once every leading and trailing '.' and '/' is removed.
std::size_t trim_dots_and_slashes(std::string_view text);
// The Node-worker requests that get the longer time-out.
bool is_long_running_office_operation(std::string_view name);
// False for an empty account id; `when_missing` when the object has no "accountId"; otherwise
// whether "accountId" is a string equal to the account id.
bool account_id_matches(const Json& object, std::string_view account_id, bool when_missing);

// Trims white space, then turns "\\?\UNC\x" into "\\x" and "\\?\x" into "x".
std::string strip_verbatim_prefix(std::string_view text);
// '/' to '\', trailing '\' removed, full Unicode lower-casing.
std::string normalise_path_separators(std::string_view text);
// The variable's value as a zone key; none when unset, not valid UTF-8, or empty once normalised.
std::optional<std::string> env_path_key(const Environment& env, std::string_view name);
// The text after the last '\' (all of it when there is none).
std::string last_backslash_piece(std::string_view text);

}  // namespace talvo
