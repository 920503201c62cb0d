#include "platform/message_box.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/gtk_shell.hpp"
#include "platform/gtk_loop.hpp"
#include "platform/gtk_message_level.hpp"

namespace talvo::platform {
namespace {

struct Closed {
  std::mutex mutex;
  std::condition_variable signal;
  bool done = false;
};

GtkWidget* new_box(MessageLevel level, const std::string& title, const std::string& text) {
  // The body goes in as data: "%s", never as a format or as markup. Like a box without an owner window,
  // it does not block the main window: the menu stays usable while a question waits for its answer.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), message_type(level), GTK_BUTTONS_OK, "%s",
                                             text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  show_level_icon(dialog, level);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  return dialog;
}

}  // namespace

void show_message(MessageLevel level, const std::string& title, const std::string& text) {
  if (on_loop_thread()) {
    GtkWidget* dialog = new_box(level, title, text);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return;
  }
  auto closed = std::make_shared<Closed>();
  bool shown = run_on_loop([&] {
    GtkWidget* dialog = new_box(level, title, text);
    g_signal_connect_data(dialog, "response",
                          G_CALLBACK(+[](GtkDialog* box, gint, gpointer data) {
                            auto* state = static_cast<std::shared_ptr<Closed>*>(data);
                            gtk_widget_destroy(GTK_WIDGET(box));
                            guard_callback("the closing of a message box", "its caller waits for the loop's end", [&] {
                              std::lock_guard lock((*state)->mutex);
                              (*state)->done = true;
                              (*state)->signal.notify_all();
                            });
                          }),
                          new std::shared_ptr<Closed>(closed),
                          +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Closed>*>(data); },
                          GConnectFlags(0));
    gtk_widget_show_all(dialog);
  });
  if (!shown) return;
  std::unique_lock lock(closed->mutex);
  while (!closed->done && loop_running()) closed->signal.wait_for(lock, std::chrono::milliseconds(100));
}

}  // namespace talvo::platform
