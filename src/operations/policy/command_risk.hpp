#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "operations/policy/context.hpp"
#include "platform/environment.hpp"

namespace talvo {

// Names the sensitive kind of target a terminal command line touches (a Windows zone, elevation or
// persistence, security settings or disks, credentials or accounts, another account's profile), or
// none. A plain text test on the line; it blocks nothing by itself.
// `platform` chooses the Windows tables or this platform's equivalents.
std::optional<std::string> classify_command_risk(const Environment& env, std::string_view command,
                                                 PolicyPlatform platform = PolicyPlatform::windows);

// Whether a command may erase data or damage the system: the destructive patterns of the terminal and,
// on this platform, the same targets in its other spellings (rm's options apart, reversed or long,
// $HOME for ~, dd's operands in any order) and a redirection onto a device.
bool is_destructive_on(PolicyPlatform platform, std::string_view command);

// The position just after the first "\users\" of a normalised command line, or none.
std::optional<std::size_t> contains_users_dir(std::string_view text);
// The text from `start` up to the first space, double quote, single quote or backslash.
std::string_view next_command_word(std::string_view text, std::size_t start);

}  // namespace talvo
