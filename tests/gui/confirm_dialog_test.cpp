// The confirmation dialog as the user sees it: shown by the toolkit on its event loop from another
// thread, its button clicked with the real pointer (xdotool), under X (Xvfb in the test run).

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/dialogs.hpp"
#include "platform/gtk_shell.hpp"

namespace talvo {
namespace {

const std::string kTitle = "Talvo Desktop — confirmation";
// Outside text that would change the dialog if it were read as markup or as a format.
const std::string kText = "L'agent veut exécuter <b>rm</b> & %s %n dans « site » :\n\necho <i>x</i>";

struct Probe {
  std::atomic<bool> clicked{false};
  std::thread clicker;
  std::string label_text;
  std::string title;
  bool modal = true;
  int attempts = 0;
};

GtkWidget* find_button(GtkWidget* widget, const char* label) {
  if (GTK_IS_BUTTON(widget)) {
    const char* text = gtk_button_get_label(GTK_BUTTON(widget));
    if (text && std::string(text) == label) return widget;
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

void collect_labels(GtkWidget* widget, std::string& out) {
  if (GTK_IS_LABEL(widget)) out += std::string(gtk_label_get_text(GTK_LABEL(widget))) + "\x1f";
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* child = children; child; child = child->next) collect_labels(GTK_WIDGET(child->data), out);
    g_list_free(children);
  }
}

// On the loop: once the dialog is on screen, read it and click "Cette commande" with the pointer.
gboolean look_for_dialog(gpointer data) {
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
  GtkWidget* button = find_button(dialog, "Cette commande");
  if (!button || !gtk_widget_get_mapped(button)) return G_SOURCE_CONTINUE;

  probe->title = gtk_window_get_title(GTK_WINDOW(dialog));
  probe->modal = gtk_window_get_modal(GTK_WINDOW(dialog));
  collect_labels(dialog, probe->label_text);
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(dialog), &x, &y);
  int bx = 0, by = 0;
  gtk_widget_translate_coordinates(button, dialog, 0, 0, &bx, &by);
  GtkAllocation size;
  gtk_widget_get_allocation(button, &size);
  const std::string click = "xdotool mousemove --sync " + std::to_string(x + bx + size.width / 2) + " " +
                            std::to_string(y + by + size.height / 2) + " click 1";
  probe->clicker = std::thread([click, probe] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the dialog settle
    probe->clicked = std::system(click.c_str()) == 0;
  });
  return G_SOURCE_REMOVE;
}

TEST(ConfirmationDialog, ClickingCetteCommandeAnswersIt) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (scripts/test runs it under Xvfb)";
  Probe probe;
  std::optional<std::string> answer;
  std::atomic<bool> answered{false};
  auto loop = platform::run_bare_event_loop([&] {
    g_timeout_add(100, &look_for_dialog, &probe);
    // Gives up after 30 seconds so a broken dialog fails instead of hanging.
    g_timeout_add_seconds(30, +[](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
    std::thread([&] {
      answer = platform::gtk_dialogs()->ask_choice(MessageLevel::Warning, kTitle, kText,
                                                   {"Cette commande", "Pour cette mission", "Refuser"});
      answered = true;
      platform::quit_event_loop();
    }).detach();
  });
  if (probe.clicker.joinable()) probe.clicker.join();
  ASSERT_TRUE(loop) << loop.error();
  ASSERT_TRUE(answered.load());
  EXPECT_TRUE(probe.clicked.load());
  EXPECT_EQ(answer, std::optional<std::string>("Cette commande"));
  EXPECT_EQ(probe.title, kTitle);
  // Like a box without an owner window, the question leaves the main window usable.
  EXPECT_FALSE(probe.modal);
  // The text is shown as it is: no markup read, no format applied.
  EXPECT_NE(probe.label_text.find(kText), std::string::npos) << probe.label_text;
}

// On the loop: every question titled kTitle on screen is answered Yes, as a click on Yes would.
gboolean answer_yes(gpointer) {
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* window = toplevels; window; window = window->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(window->data));
    if (title && kTitle == title && GTK_IS_DIALOG(window->data) && gtk_widget_get_mapped(GTK_WIDGET(window->data)))
      gtk_dialog_response(GTK_DIALOG(window->data), GTK_RESPONSE_YES);
  }
  g_list_free(toplevels);
  return G_SOURCE_CONTINUE;
}

// The answer is read on the loop, in the dialog's response handler: when that reading throws, the
// question counts as answered No (the safe answer), the dialog goes, and the next question is
// answered as usual.
TEST(ConfirmationDialog, AnAnswerWhoseReadingThrowsCountsAsNo) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs an X display (scripts/test runs it under Xvfb)";
  struct Answers {
    std::optional<bool> failed_reading, next;
  };
  auto answers = std::make_shared<Answers>();
  platform::set_dialog_response_observer([](int) { throw std::runtime_error("lecture impossible"); });
  guint answering = 0, deadline = 0;
  auto loop = platform::run_bare_event_loop([&] {
    answering = g_timeout_add(100, &answer_yes, nullptr);
    deadline = g_timeout_add_seconds(30, +[](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
    std::thread([answers] {
      answers->failed_reading = platform::gtk_dialogs()->ask_yes_no(MessageLevel::Warning, kTitle, "Continuer ?");
      platform::set_dialog_response_observer({});
      answers->next = platform::gtk_dialogs()->ask_yes_no(MessageLevel::Warning, kTitle, "Continuer ?");
      platform::quit_event_loop();
    }).detach();
  });
  platform::set_dialog_response_observer({});
  g_source_remove(answering);
  ASSERT_TRUE(loop) << loop.error();
  ASSERT_TRUE(answers->next.has_value()) << "the second question was never answered";
  g_source_remove(deadline);
  EXPECT_EQ(answers->failed_reading, false);
  EXPECT_EQ(answers->next, true);
}

TEST(ConfirmationDialog, WithoutAnEventLoopNothingIsAccepted) {
  EXPECT_EQ(platform::gtk_dialogs()->ask_choice(MessageLevel::Warning, kTitle, kText, {"Cette commande"}), std::nullopt);
  EXPECT_FALSE(platform::gtk_dialogs()->ask_yes_no(MessageLevel::Warning, kTitle, kText));
}

}  // namespace
}  // namespace talvo
