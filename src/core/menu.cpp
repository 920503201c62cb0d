#include "core/menu.hpp"

#include "core/app_handle.hpp"

#include <charconv>

namespace talvo {

std::string duration_label(std::uint32_t minutes) {
  switch (minutes) {
    case 0: return "jusqu'à l'arrêt";
    case 480: return "8 heures";
    case 1440: return "24 heures";
    case 10080: return "7 jours";
    default: return "1 heure";
  }
}

std::string duration_item_id(std::uint32_t minutes) { return std::string(kDurationIdPrefix) + std::to_string(minutes); }

std::optional<std::uint32_t> parse_duration_item_id(std::string_view id) {
  if (!id.starts_with(kDurationIdPrefix)) return std::nullopt;
  std::string_view digits = id.substr(kDurationIdPrefix.size());
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t minutes = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), minutes);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  for (std::uint32_t offered : kDurationMinutes)
    if (offered == minutes) return minutes;
  return std::nullopt;
}

namespace {

MenuItem make_item(MenuItem::Kind kind, std::string id, std::string label, bool checked = false) {
  MenuItem item;
  item.kind = kind;
  item.id = std::move(id);
  item.label = std::move(label);
  item.checked = checked;
  return item;
}

}  // namespace

MenuBar build_menu_bar() {
  MenuItem update = make_item(MenuItem::Kind::Text, std::string(kUpdateItemId), "Mettre à jour…");
  MenuItem grant = make_item(MenuItem::Kind::Text, std::string(kGrantWholePcItemId), "Tout autoriser sur ce PC");
  MenuItem withdraw =
      make_item(MenuItem::Kind::Text, std::string(kWithdrawItemId), "Arrêter et retirer les permissions");

  MenuItem durations = make_item(MenuItem::Kind::Submenu, "", "Durée de l'autorisation");
  for (std::uint32_t minutes : kDurationMinutes)
    durations.items.push_back(
        make_item(MenuItem::Kind::Check, duration_item_id(minutes), duration_label(minutes), minutes == 60));

  MenuItem permissions = make_item(MenuItem::Kind::Submenu, "", "Permissions");
  permissions.items = {std::move(grant), std::move(durations), make_item(MenuItem::Kind::Separator, "", ""),
                       std::move(withdraw)};

  MenuBar bar;
  bar.items = {std::move(permissions), std::move(update)};
  return bar;
}

void mark_duration_items(std::vector<MenuItem>& items, std::uint32_t minutes) {
  const std::string expected = duration_item_id(minutes);
  for (MenuItem& item : items) {
    if (item.kind == MenuItem::Kind::Submenu)
      mark_duration_items(item.items, minutes);
    else if (item.kind == MenuItem::Kind::Check)
      item.checked = item.id == expected;
  }
}

const MenuItem* find_menu_item(const std::vector<MenuItem>& items, std::string_view id) {
  for (const MenuItem& item : items) {
    if (!item.id.empty() && item.id == id) return &item;
    if (item.kind == MenuItem::Kind::Submenu)
      if (const MenuItem* found = find_menu_item(item.items, id)) return found;
  }
  return nullptr;
}

MenuItem* find_menu_item(std::vector<MenuItem>& items, std::string_view id) {
  return const_cast<MenuItem*>(find_menu_item(static_cast<const std::vector<MenuItem>&>(items), id));
}

void mark_duration_in_menu(AppHandle& app, std::uint32_t minutes) {
  app.update_menu([minutes](MenuBar& bar) { mark_duration_items(bar.items, minutes); });
}

}  // namespace talvo
