#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace talvo {

struct CommandPermission {
  std::optional<std::uint64_t> version;
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::vector<Json>> allowed_scopes;
  std::optional<std::vector<Json>> denied_scopes;
  std::optional<std::vector<std::uint8_t>> platforms;
};

struct PermissionBundle {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::optional<PermissionBundle> default_set;
  std::map<std::string, CommandPermission> permissions;
  std::map<std::string, PermissionBundle> bundles;
  std::optional<Json> scope_schema;
};

using ManifestMap = std::map<std::string, PermissionManifest>;

// What a grant resolves to. Nothing in the program grants anything, so every table stays empty.
struct ResolvedAccess {
  std::map<std::string, std::vector<std::string>> allowed_commands;
  std::map<std::string, std::vector<std::string>> denied_commands;
  std::map<std::string, std::vector<Json>> command_scopes;
  std::map<std::string, std::vector<Json>> global_scopes;
  bool has_own_manifest = true;
};

// Key of the program's own manifest; it cannot clash with a group key, which never starts with '_'.
inline constexpr std::string_view kOwnManifestKey = "__app__";
inline constexpr std::string_view kUmbrellaKey = "shell";
inline constexpr std::string_view kUpdaterGroupKey = "updater";

// The twelve commands of the program's own (inert) local page.
const std::vector<std::string>& own_command_names();

// "allow-" / "deny-" followed by the command name with '_' turned into '-'.
std::string allow_permission_id(std::string_view command);
std::string deny_permission_id(std::string_view command);

ManifestMap build_manifest_map();
ResolvedAccess build_resolved_access();

// The command authority the page channel consults on every call.
class CommandAuthority {
 public:
  CommandAuthority(ManifestMap manifests, ResolvedAccess access);
  // The grants that allow `command` for this window, web view and origin; denied entries first.
  std::vector<std::string> grants_for(std::string_view command, std::string_view window, std::string_view webview,
                                      std::string_view origin) const;
  const ManifestMap& manifests() const { return manifests_; }
  const ResolvedAccess& access() const { return access_; }

 private:
  ManifestMap manifests_;
  ResolvedAccess access_;
};

// The refusal every page call receives.
std::string refusal_text(std::string_view command);

// One call of a command from a page, as it arrives on the page channel.
struct PageCall {
  std::string invoke_key;  // must equal the key of the current run, else the message is dropped
  std::string command;
  std::string window;
  std::string webview;
  std::string origin;
};

// Checks one page call. nullopt: the message is dropped without an answer (wrong invoke key).
// Otherwise the error text the page receives; no command ever runs.
std::optional<std::string> answer_page_call(const CommandAuthority& authority, std::string_view run_invoke_key,
                                            const PageCall& call);

}  // namespace talvo
