#include "config/permissions.hpp"

#include <algorithm>

namespace talvo {
namespace {

struct Group {
  std::string_view key;
  std::vector<std::string> commands;
  std::vector<std::string> default_members;  // commands whose allow- permission is in the default set
};

std::string hyphenated(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

std::vector<Group> builtin_groups() {
  std::vector<Group> groups;
  groups.push_back({"shell:application",
                    {"version", "name", "identifier", "bundle_type", "shell_version", "supports_multiple_windows",
                     "register_listener", "remove_listener", "app_hide", "app_show", "exit", "default_window_icon",
                     "set_app_theme", "set_dock_visibility", "fetch_data_store_identifiers", "remove_data_store"},
                    {"version", "name", "identifier", "bundle_type", "shell_version", "supports_multiple_windows",
                     "register_listener", "remove_listener"}});
  groups.push_back({"shell:event", {"listen", "unlisten", "emit", "emit_to"}, {}});
  groups.push_back({"shell:image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}});
  groups.push_back({"shell:menu",
                    {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                     "create_default", "set_as_app_menu", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                     "set_as_help_menu_for_nsapp", "text", "set_text", "is_enabled", "set_enabled",
                     "set_accelerator", "is_checked", "set_checked", "set_icon"},
                    {}});
  groups.push_back({"shell:path",
                    {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
                     "is_absolute"},
                    {}});
  groups.push_back({"shell:resources", {"close"}, {}});
  groups.push_back({"shell:tray",
                    {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                     "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "show", "hide"},
                    {}});
  groups.push_back({"shell:webview",
                    {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools",
                     "create_webview", "create_webview_window", "print", "webview_close", "set_webview_size",
                     "set_webview_position", "set_webview_focus", "set_webview_zoom", "set_webview_background_color",
                     "reparent", "webview_hide", "webview_show", "clear_all_browsing_data", "set_webview_auto_resize"},
                    {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}});
  std::vector<std::string> window_queries = {
      "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size", "title",
      "theme", "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
      "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "is_always_on_top",
      "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position",
      "native_handle", "native_display"};
  std::vector<std::string> window_actions = {
      "create", "center", "request_user_attention", "set_resizable", "set_maximizable", "set_minimizable",
      "set_closable", "set_title", "maximize", "unmaximize", "minimize", "unminimize", "show", "hide", "close",
      "destroy", "set_decorations", "set_shadow", "set_effects", "set_always_on_top", "set_always_on_bottom",
      "set_content_protected", "set_size", "set_min_size", "set_max_size", "set_size_constraints", "set_position",
      "set_fullscreen", "set_focus", "set_icon", "set_skip_taskbar", "set_cursor_grab", "set_cursor_visible",
      "set_cursor_icon", "set_cursor_position", "set_ignore_cursor_events", "start_dragging",
      "start_resize_dragging", "set_progress_bar", "set_badge_count", "set_overlay_icon", "set_badge_label",
      "set_title_bar_style", "set_theme", "set_visible_on_all_workspaces", "set_background_color", "set_enabled",
      "set_focusable", "toggle_maximize", "set_simple_fullscreen", "set_traffic_light_position"};
  Group window{"shell:window", window_queries, window_queries};
  window.commands.push_back("internal_toggle_maximize");
  window.default_members.push_back("internal_toggle_maximize");
  window.commands.insert(window.commands.end(), window_actions.begin(), window_actions.end());
  groups.push_back(std::move(window));
  groups.push_back({kUpdaterGroupKey, {"check", "download", "install", "download_and_install"}, {}});
  // Groups whose default set holds every command.
  for (auto& g : groups)
    if (g.default_members.empty()) g.default_members = g.commands;
  return groups;
}

// Fills a permission map: the allow- permissions in byte order of identifier, then the deny- ones in
// the same order of commands.
std::map<std::string, CommandPermission> permissions_for(std::vector<std::string> commands) {
  std::sort(commands.begin(), commands.end(),
            [](const std::string& a, const std::string& b) { return hyphenated(a) < hyphenated(b); });
  std::map<std::string, CommandPermission> map;
  for (const auto& c : commands) {
    CommandPermission p;
    p.identifier = allow_permission_id(c);
    p.allowed_commands = {c};
    map.insert_or_assign(p.identifier, std::move(p));
  }
  for (const auto& c : commands) {
    CommandPermission p;
    p.identifier = deny_permission_id(c);
    p.denied_commands = {c};
    map.insert_or_assign(p.identifier, std::move(p));
  }
  return map;
}

}  // namespace

const std::vector<std::string>& own_command_names() {
  static const std::vector<std::string> names = {
      "choisir_bureau", "choose_folder", "execute", "grant", "journal_en_attente", "journal_finaliser",
      "login", "reply", "revoke", "start_task", "status", "windows"};
  return names;
}

std::string allow_permission_id(std::string_view command) { return "allow-" + hyphenated(command); }
std::string deny_permission_id(std::string_view command) { return "deny-" + hyphenated(command); }

ManifestMap build_manifest_map() {
  ManifestMap manifests;
  PermissionManifest own;
  own.permissions = permissions_for(own_command_names());
  manifests.insert_or_assign(std::string(kOwnManifestKey), std::move(own));

  const auto groups = builtin_groups();
  PermissionManifest umbrella;
  PermissionBundle umbrella_default{"default", "", {}};
  for (std::string_view member : {"path", "event", "window", "webview", "application", "image", "resources", "menu",
                                  "tray"})
    umbrella_default.members.push_back("shell:" + std::string(member) + ":default");
  umbrella.default_set = std::move(umbrella_default);
  manifests.insert_or_assign(std::string(kUmbrellaKey), std::move(umbrella));

  for (const auto& g : groups) {
    PermissionManifest manifest;
    PermissionBundle defaults{"default", "", {}};
    for (const auto& c : g.default_members) defaults.members.push_back(allow_permission_id(c));
    manifest.default_set = std::move(defaults);
    manifest.permissions = permissions_for(g.commands);
    manifests.insert_or_assign(std::string(g.key), std::move(manifest));
  }
  return manifests;
}

ResolvedAccess build_resolved_access() { return ResolvedAccess{}; }

CommandAuthority::CommandAuthority(ManifestMap manifests, ResolvedAccess access)
    : manifests_(std::move(manifests)), access_(std::move(access)) {}

std::vector<std::string> CommandAuthority::grants_for(std::string_view command, std::string_view, std::string_view,
                                                      std::string_view) const {
  const std::string name(command);
  if (access_.denied_commands.contains(name)) return {};
  auto it = access_.allowed_commands.find(name);
  if (it == access_.allowed_commands.end()) return {};
  return it->second;
}

std::string refusal_text(std::string_view command) { return "Command " + std::string(command) + " not allowed by ACL"; }

std::optional<std::string> answer_page_call(const CommandAuthority& authority, std::string_view run_invoke_key,
                                            const PageCall& call) {
  if (run_invoke_key.empty() || call.invoke_key != run_invoke_key) return std::nullopt;
  if (authority.grants_for(call.command, call.window, call.webview, call.origin).empty())
    return refusal_text(call.command);
  // No handler is registered for any command.
  return "Command " + call.command + " not found";
}

}  // namespace talvo
