// The folder picker as the user sees it: shown by the toolkit on its event loop from another thread,
// not modal, answered with the real pointer (xdotool) under X (Xvfb in the test run).

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/dialogs.hpp"
#include "platform/gtk_shell.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

const std::string kTitle = "Talvo — dossier à autoriser";

struct Probe {
  fs::path folder;          // where the picker is taken before the click; empty: nowhere
  std::string button;       // the label of the button to click
  std::thread clicker;
  std::atomic<bool> clicked{false};
  std::string title;
  bool modal = true;
  bool select_folder = false;
  int attempts = 0;
};

GtkWidget* find_button(GtkWidget* widget, const std::string& label) {
  if (GTK_IS_BUTTON(widget)) {
    const char* text = gtk_button_get_label(GTK_BUTTON(widget));
    if (text && label == text && gtk_widget_get_mapped(widget)) return widget;
  }
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* child = children; child && !found; child = child->next) found = find_button(GTK_WIDGET(child->data), label);
    g_list_free(children);
    return found;
  }
  return nullptr;
}

void click_center(Probe* probe, GtkWidget* dialog, GtkWidget* button) {
  int x = 0, y = 0, bx = 0, by = 0;
  gdk_window_get_origin(gtk_widget_get_window(dialog), &x, &y);
  gtk_widget_translate_coordinates(button, dialog, 0, 0, &bx, &by);
  GtkAllocation size;
  gtk_widget_get_allocation(button, &size);
  const std::string click = "xdotool mousemove --sync " + std::to_string(x + bx + size.width / 2) + " " +
                            std::to_string(y + by + size.height / 2) + " click 1";
  probe->clicker = std::thread([click, probe] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the chooser settle in its folder
    probe->clicked = std::system(click.c_str()) == 0;
  });
}

// On the loop: once the picker is on screen, read it, take it to the probe's folder and click.
gboolean look_for_picker(gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  if (++probe->attempts > 200) return G_SOURCE_REMOVE;
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* dialog = nullptr;
  for (GList* window = toplevels; window; window = window->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(window->data));
    if (title && kTitle == title && gtk_widget_get_mapped(GTK_WIDGET(window->data))) dialog = GTK_WIDGET(window->data);
  }
  g_list_free(toplevels);
  if (!dialog) return G_SOURCE_CONTINUE;
  GtkWidget* button = find_button(dialog, probe->button);
  if (!button) return G_SOURCE_CONTINUE;
  probe->title = gtk_window_get_title(GTK_WINDOW(dialog));
  probe->modal = gtk_window_get_modal(GTK_WINDOW(dialog));
  probe->select_folder = GTK_IS_FILE_CHOOSER(dialog) &&
                         gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  if (!probe->folder.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), probe->folder.c_str());
  click_center(probe, dialog, button);
  return G_SOURCE_REMOVE;
}

std::optional<fs::path> pick_with(Probe& probe) {
  std::optional<fs::path> answer;
  std::atomic<bool> answered{false};
  auto loop = platform::run_bare_event_loop([&] {
    g_timeout_add(100, &look_for_picker, &probe);
    // Gives up after 30 seconds so a broken picker fails instead of hanging.
    g_timeout_add_seconds(30, +[](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
    std::thread([&] {
      answer = platform::gtk_dialogs()->pick_folder(kTitle);
      answered = true;
      platform::quit_event_loop();
    }).detach();
  });
  if (probe.clicker.joinable()) probe.clicker.join();
  EXPECT_TRUE(loop) << loop.error();
  EXPECT_TRUE(answered.load());
  EXPECT_TRUE(probe.clicked.load());
  EXPECT_EQ(probe.title, kTitle);
  EXPECT_TRUE(probe.select_folder);
  // Like the other dialogs, the picker leaves the main window usable.
  EXPECT_FALSE(probe.modal);
  return answer;
}

TEST(FolderPicker, ChoosingAFolderAnswersIt) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (scripts/test runs it under Xvfb)";
  const fs::path folder = fs::temp_directory_path() / ("talvo-picker-" + std::to_string(::getpid()));
  fs::create_directories(folder / "choisi");
  Probe probe;
  probe.folder = folder / "choisi";
  probe.button = "_Choisir";
  const std::optional<fs::path> answer = pick_with(probe);
  fs::remove_all(folder);
  EXPECT_EQ(answer, std::optional<fs::path>(folder / "choisi"));
}

TEST(FolderPicker, CancellingAnswersNothing) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (scripts/test runs it under Xvfb)";
  Probe probe;
  probe.button = "_Annuler";
  EXPECT_EQ(pick_with(probe), std::nullopt);
}

TEST(FolderPicker, WithoutAnEventLoopItAnswersAsCancelled) {
  EXPECT_EQ(platform::gtk_dialogs()->pick_folder(kTitle), std::nullopt);
}

}  // namespace
}  // namespace talvo
