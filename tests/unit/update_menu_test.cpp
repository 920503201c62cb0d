#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/update_fakes.hpp"
#include "update/flow.hpp"
#include "update/menu_text.hpp"

namespace talvo {
namespace {

using testing::RecordingAppHandle;

TEST(UpdateMenuText, OnlyTheFirstDirectTextItemNamedUpdate) {
  EXPECT_EQ(update_available_text("0.8.0-beta.1"), "Mettre à jour vers 0.8.0-beta.1…");
  EXPECT_EQ(download_progress_text(7), "Téléchargement de la mise à jour… 7 %");

  MenuItem text_item{MenuItem::Kind::Text, "update", "Mettre à jour…", false, true, {}};
  MenuItem check_item{MenuItem::Kind::Check, "update", "Mettre à jour…", false, true, {}};
  MenuItem submenu{MenuItem::Kind::Submenu, "", "Aide", false, true, {text_item}};
  MenuItem other{MenuItem::Kind::Text, "tout", "Tout autoriser sur ce PC", false, true, {}};
  struct Case {
    const char* name;
    std::vector<MenuItem> items;
    std::vector<std::string> labels_after;  // the label of each top-level item, then of the submenu's first
  };
  const Case cases[] = {
      {"the program's bar", build_menu_bar().items, {}},
      {"only inside a submenu", {other, submenu}, {"Tout autoriser sur ce PC", "Aide", "Mettre à jour…"}},
      {"a check item", {check_item, text_item}, {"Mettre à jour…", "Mettre à jour…"}},
      {"two text items", {text_item, text_item}, {"Nouveau", "Mettre à jour…"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingAppHandle app;
    app.bar = MenuBar{c.items};
    set_update_menu_text(app, "Nouveau");
    if (c.labels_after.empty()) {
      EXPECT_EQ(app.label(), "Nouveau");
      MenuBar expected = build_menu_bar();
      expected.items[1].label = "Nouveau";
      EXPECT_EQ(*app.bar, expected);
      continue;
    }
    std::vector<std::string> labels;
    for (const MenuItem& item : app.bar->items) labels.push_back(item.label);
    for (const MenuItem& item : app.bar->items)
      if (item.kind == MenuItem::Kind::Submenu) labels.push_back(item.items.at(0).label);
    EXPECT_EQ(labels, c.labels_after);
  }
  RecordingAppHandle no_bar;
  no_bar.bar.reset();
  set_update_menu_text(no_bar, "Nouveau");  // nothing to change, nothing fails
  EXPECT_TRUE(no_bar.labels().empty());
}

TEST(UpdateProgress, OneTextPerFivePointStepWithTheActualPercentage) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> total;
    std::vector<std::size_t> chunks;
    std::vector<std::string> percentages;  // the texts written, by their {pct}
  };
  const Case cases[] = {
      {"size unknown", std::nullopt, {100, 100}, {}},
      {"size zero", 0, {100, 100}, {}},
      {"first chunk at 0 %", 1000, {1, 29, 970}, {"0", "100"}},
      {"from 4 % to 12 %", 100, {4, 8}, {"4", "12"}},
      {"from 3 % to 100 % at once", 1000, {30, 970}, {"3", "100"}},
      {"more than announced", 100, {60, 90}, {"60", "100"}},
      {"every step once", 20, std::vector<std::size_t>(20, 1),
       {"5", "10", "15", "20", "25", "30", "35", "40", "45", "50", "55", "60", "65", "70", "75", "80", "85", "90",
        "95", "100"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = std::make_shared<RecordingAppHandle>();
    DownloadProgress progress(app);
    for (std::size_t chunk : c.chunks) progress.report_download_progress(chunk, c.total);
    std::vector<std::string> expected;
    for (const std::string& pct : c.percentages) expected.push_back("Téléchargement de la mise à jour… " + pct + " %");
    EXPECT_EQ(app->labels(), expected);
  }
  // 21 buckets at most: 0 % to 100 % byte by byte.
  auto app = std::make_shared<RecordingAppHandle>();
  DownloadProgress progress(app);
  for (int i = 0; i < 1000; ++i) progress.report_download_progress(1, 999);
  EXPECT_EQ(app->labels().size(), 21u);
}

TEST(UpdateProgress, FullStopsAtTheEndOfAnErrorText) {
  const std::pair<const char*, const char*> cases[] = {
      {"failed...", "failed"}, {"...", ""}, {"", ""}, {"v1.2 is out", "v1.2 is out"}, {"a. b.", "a. b"}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(without_final_full_stops(text), expected) << text;
}

}  // namespace
}  // namespace talvo
