#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo {

// The menu bar as data: what the shell draws, and what the program reads and edits.
struct MenuItem {
  enum class Kind { Text, Check, Submenu, Separator };
  Kind kind = Kind::Text;
  std::string id;  // empty for submenus and separators
  std::string label;
  bool checked = false;  // check items only
  bool enabled = true;
  std::vector<MenuItem> items;  // submenus only

  bool operator==(const MenuItem&) const = default;
};

struct MenuBar {
  std::vector<MenuItem> items;
  bool operator==(const MenuBar&) const = default;
};

inline constexpr std::string_view kUpdateItemId = "update";
inline constexpr std::string_view kGrantWholePcItemId = "tout";
inline constexpr std::string_view kWithdrawItemId = "retirer";
inline constexpr std::string_view kDurationIdPrefix = "duree-";
// The durations offered for a whole-PC permission, in menu order (0: until stopped).
inline constexpr std::array<std::uint32_t, 5> kDurationMinutes{60, 480, 1440, 10080, 0};

// 0 → "jusqu'à l'arrêt", 480 → "8 heures", 1440 → "24 heures", 10080 → "7 jours", else "1 heure".
std::string duration_label(std::uint32_t minutes);
std::string duration_item_id(std::uint32_t minutes);
// The minutes of a duration item's id: "duree-" and one of the offered values in decimal.
std::optional<std::uint32_t> parse_duration_item_id(std::string_view id);

// "Permissions" (tout, "Durée de l'autorisation", separator, retirer), then "Mettre à jour…";
// only "1 heure" checked.
MenuBar build_menu_bar();

// Checks the check item whose id is "duree-{minutes}" and unchecks every other one, at any depth.
void mark_duration_items(std::vector<MenuItem>& items, std::uint32_t minutes);

// The item of that id at any depth, or null.
MenuItem* find_menu_item(std::vector<MenuItem>& items, std::string_view id);
const MenuItem* find_menu_item(const std::vector<MenuItem>& items, std::string_view id);

class AppHandle;
// Checks the duration item of `minutes` and unchecks the others; nothing without a menu bar.
void mark_duration_in_menu(AppHandle& app, std::uint32_t minutes);

}  // namespace talvo
