#include <gtest/gtest.h>

#include "core/menu.hpp"
#include "app/window.hpp"

namespace talvo {
namespace {

using Kind = MenuItem::Kind;

TEST(MenuBarModel, HasTheFrenchItemsInOrder) {
  MenuBar bar = build_menu_bar();
  ASSERT_EQ(bar.items.size(), 2u);
  const MenuItem& permissions = bar.items[0];
  EXPECT_EQ(permissions.kind, Kind::Submenu);
  EXPECT_EQ(permissions.label, "Permissions");
  EXPECT_EQ(permissions.id, "");
  const MenuItem& update = bar.items[1];
  EXPECT_EQ(update.kind, Kind::Text);
  EXPECT_EQ(update.id, "update");
  EXPECT_EQ(update.label, "Mettre \xC3\xA0 jour\xE2\x80\xA6");

  ASSERT_EQ(permissions.items.size(), 4u);
  EXPECT_EQ(permissions.items[0].kind, Kind::Text);
  EXPECT_EQ(permissions.items[0].id, "tout");
  EXPECT_EQ(permissions.items[0].label, "Tout autoriser sur ce PC");
  EXPECT_EQ(permissions.items[1].kind, Kind::Submenu);
  EXPECT_EQ(permissions.items[1].label, "Dur\xC3\xA9" "e de l'autorisation");
  EXPECT_EQ(permissions.items[2].kind, Kind::Separator);
  EXPECT_EQ(permissions.items[3].kind, Kind::Text);
  EXPECT_EQ(permissions.items[3].id, "retirer");
  EXPECT_EQ(permissions.items[3].label, "Arr\xC3\xAAter et retirer les permissions");

  struct Expected {
    const char* id;
    const char* label;
    bool checked;
  };
  const Expected durations[] = {{"duree-60", "1 heure", true},
                                {"duree-480", "8 heures", false},
                                {"duree-1440", "24 heures", false},
                                {"duree-10080", "7 jours", false},
                                {"duree-0", "jusqu'\xC3\xA0 l'arr\xC3\xAAt", false}};
  const auto& items = permissions.items[1].items;
  ASSERT_EQ(items.size(), 5u);
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(durations[i].id);
    EXPECT_EQ(items[i].kind, Kind::Check);
    EXPECT_EQ(items[i].id, durations[i].id);
    EXPECT_EQ(items[i].label, durations[i].label);
    EXPECT_EQ(items[i].checked, durations[i].checked);
    EXPECT_TRUE(items[i].enabled);
  }
  EXPECT_TRUE(update.enabled && permissions.items[0].enabled && permissions.items[3].enabled);
}

TEST(MenuBarModel, DurationLabelsFallBackToOneHour) {
  EXPECT_EQ(duration_label(0), "jusqu'\xC3\xA0 l'arr\xC3\xAAt");
  EXPECT_EQ(duration_label(480), "8 heures");
  EXPECT_EQ(duration_label(1440), "24 heures");
  EXPECT_EQ(duration_label(10080), "7 jours");
  EXPECT_EQ(duration_label(60), "1 heure");
  EXPECT_EQ(duration_label(5), "1 heure");
}

std::vector<std::string> checked_ids(const std::vector<MenuItem>& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) {
    if (item.kind == Kind::Check && item.checked) ids.push_back(item.id);
    for (auto& id : checked_ids(item.items)) ids.push_back(id);
  }
  return ids;
}

TEST(MenuBarModel, MarkingLeavesExactlyTheChosenDurationChecked) {
  MenuBar bar = build_menu_bar();
  mark_duration_items(bar.items, 1440);
  EXPECT_EQ(checked_ids(bar.items), std::vector<std::string>{"duree-1440"});
  mark_duration_items(bar.items, 1440);
  EXPECT_EQ(checked_ids(bar.items), std::vector<std::string>{"duree-1440"});
  mark_duration_items(bar.items, 0);
  EXPECT_EQ(checked_ids(bar.items), std::vector<std::string>{"duree-0"});
  // A value without an item unchecks them all; the other items are untouched.
  MenuBar before = bar;
  mark_duration_items(bar.items, 5);
  EXPECT_TRUE(checked_ids(bar.items).empty());
  EXPECT_EQ(bar.items[1], before.items[1]);
}

struct RecordingActions final : MenuActions {
  std::vector<std::string> calls;
  void withdraw() override { calls.push_back("withdraw"); }
  void grant_whole_pc() override { calls.push_back("grant"); }
  void update() override { calls.push_back("update"); }
  void choose_duration(std::uint32_t minutes) override { calls.push_back("duration " + std::to_string(minutes)); }
};

TEST(MenuDispatch, EachIdReachesItsActionAndNothingElse) {
  const std::pair<const char*, const char*> cases[] = {
      {"retirer", "withdraw"},         {"tout", "grant"},
      {"update", "update"},            {"duree-60", "duration 60"},
      {"duree-480", "duration 480"},   {"duree-1440", "duration 1440"},
      {"duree-10080", "duration 10080"}, {"duree-0", "duration 0"},
      {"duree-", nullptr},             {"duree-5", nullptr},
      {"duree-abc", nullptr},          {"duree-60x", nullptr},
      {"duree--60", nullptr},          {"duree-+60", nullptr},
      {"duree-060", "duration 60"},    {"duree-4294967356", nullptr},
      {"Tout", nullptr},               {"retirer ", nullptr},
      {"", nullptr},                   {"Permissions", nullptr},
  };
  for (const auto& [id, expected] : cases) {
    SCOPED_TRACE(id);
    RecordingActions actions;
    dispatch_menu_event(id, actions);
    if (expected)
      EXPECT_EQ(actions.calls, std::vector<std::string>{expected});
    else
      EXPECT_TRUE(actions.calls.empty());
  }
}

}  // namespace
}  // namespace talvo
