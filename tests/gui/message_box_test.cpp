// Message boxes and questions as the user sees them: each level with its own icon, shown by the
// toolkit on its event loop from another thread, under X (Xvfb in the test run).

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dialogs.hpp"
#include "platform/gtk_shell.hpp"
#include "platform/message_box.hpp"

namespace talvo {
namespace {

// What a shown dialog looked like.
struct Seen {
  std::vector<std::string> icons;  // icon names of its visible images
  std::vector<std::string> buttons;
};

void look_inside(GtkWidget* widget, Seen& seen) {
  if (GTK_IS_IMAGE(widget) && gtk_widget_get_mapped(widget) &&
      gtk_image_get_storage_type(GTK_IMAGE(widget)) == GTK_IMAGE_ICON_NAME) {
    const gchar* name = nullptr;
    gtk_image_get_icon_name(GTK_IMAGE(widget), &name, nullptr);
    if (name) seen.icons.emplace_back(name);
  }
  if (GTK_IS_BUTTON(widget) && gtk_widget_get_mapped(widget) && gtk_button_get_label(GTK_BUTTON(widget)))
    seen.buttons.emplace_back(gtk_button_get_label(GTK_BUTTON(widget)));
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* child = children; child; child = child->next) look_inside(GTK_WIDGET(child->data), seen);
    g_list_free(children);
  }
}

struct Watch {
  std::string title;
  std::string screenshot;  // file name in the artifacts folder
  Seen seen;
  bool found = false;
  int attempts = 0;
};

// On the loop: once the dialog titled `title` is on screen, read it, keep a screenshot, and close it.
gboolean read_and_close(gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  if (++watch->attempts > 300) return G_SOURCE_REMOVE;
  GtkWidget* dialog = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* window = toplevels; window; window = window->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(window->data));
    if (title && watch->title == title && gtk_widget_get_mapped(GTK_WIDGET(window->data)))
      dialog = GTK_WIDGET(window->data);
  }
  g_list_free(toplevels);
  if (!dialog) return G_SOURCE_CONTINUE;
  look_inside(dialog, watch->seen);
  if (watch->seen.icons.empty() && watch->attempts < 300) {
    watch->seen = {};
    return G_SOURCE_CONTINUE;  // not drawn yet
  }
  watch->found = true;
  const std::filesystem::path shots = TALVO_ARTIFACTS_DIR;
  std::filesystem::create_directories(shots);
  std::string command = "import -window root '" + (shots / watch->screenshot).string() + "'";
  std::system(command.c_str());
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
  return G_SOURCE_REMOVE;
}

// Shows a dialog with `show` (on a thread of its own) and reads it on the loop.
Seen shown(const std::string& title, const std::string& screenshot, const std::function<void()>& show) {
  Watch watch{title, screenshot};
  std::atomic<bool> done{false};
  auto loop = platform::run_bare_event_loop([&] {
    g_timeout_add(50, &read_and_close, &watch);
    g_timeout_add_seconds(30, +[](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
    std::thread([&] {
      show();
      done = true;
      platform::quit_event_loop();
    }).detach();
  });
  EXPECT_TRUE(loop) << (loop ? "" : loop.error());
  EXPECT_TRUE(watch.found) << title << " was never shown";
  EXPECT_TRUE(done.load()) << title << " did not return once closed";
  return watch.seen;
}

TEST(MessageBoxes, EachLevelHasItsIcon) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (scripts/test runs it under Xvfb)";
  struct Case {
    MessageLevel level;
    const char* title;
    const char* icon;
    const char* text;
  };
  const Case cases[] = {
      {MessageLevel::Information, "Talvo Desktop — information", "dialog-information", "Mission arrêtée."},
      {MessageLevel::Warning, "Talvo Desktop — avertissement", "dialog-warning", "Connectez-vous d'abord."},
      {MessageLevel::Error, "Talvo Desktop — erreur", "dialog-error", ""},  // an empty body still shows a box
  };
  GtkIconTheme* theme = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    Seen seen = shown(c.title, std::string("message-") + c.icon + ".png",
                      [&] { platform::show_message(c.level, c.title, c.text); });
    EXPECT_EQ(seen.icons, std::vector<std::string>{c.icon});
    EXPECT_EQ(seen.buttons.size(), 1u) << "one OK button";
    if (!theme) theme = gtk_icon_theme_get_default();
    EXPECT_TRUE(gtk_icon_theme_has_icon(theme, c.icon)) << c.icon << " is not in the icon theme";
  }
  // A question carries its level's icon too.
  Seen question = shown("Talvo Desktop — question", "question-dialog-warning.png", [] {
    platform::gtk_dialogs()->ask_yes_no(MessageLevel::Warning, "Talvo Desktop — question", "Continuer ?");
  });
  EXPECT_EQ(question.icons, std::vector<std::string>{"dialog-warning"});
}

}  // namespace
}  // namespace talvo
