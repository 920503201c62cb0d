#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/dialogs.hpp"
#include "platform/gtk_loop.hpp"
#include "platform/gtk_message_level.hpp"
#include "platform/gtk_shell.hpp"

namespace talvo::platform {
namespace {

// Response ids of the custom buttons: their index in the list.
constexpr gint kNoAnswer = -1000;

struct Answer {
  std::mutex mutex;
  std::condition_variable signal;
  bool done = false;
  gint response = GTK_RESPONSE_NONE;
  // Runs on the loop with the dialog and its response, before the dialog is destroyed.
  std::function<void(GtkWidget*, gint)> read;
};

GtkWidget* new_question(MessageLevel level, const std::string& title, const std::string& text,
                        const std::vector<std::string>* buttons) {
  // The body goes in as data: "%s", never as a format or as markup. Like a box without an owner window,
  // it does not block the main window: the menu stays usable while a question waits for its answer.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), message_type(level),
                                             buttons ? GTK_BUTTONS_NONE : GTK_BUTTONS_YES_NO, "%s", text.c_str());
  if (buttons) {
    for (std::size_t i = 0; i < buttons->size(); ++i) {
      GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), "", static_cast<gint>(i));
      // A plain label: no mnemonic, no markup.
      gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
      gtk_button_set_label(GTK_BUTTON(button), (*buttons)[i].c_str());
    }
  }
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  show_level_icon(dialog, level);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  return dialog;
}

// A folder chooser without an owner window and without a starting folder.
GtkWidget* new_folder_chooser(const std::string& title) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                  "_Annuler", GTK_RESPONSE_CANCEL, "_Choisir", GTK_RESPONSE_ACCEPT,
                                                  nullptr);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  return dialog;
}

std::function<void(int)>& response_observer() {
  static std::function<void(int)> observer;
  return observer;
}

// The dialog's answer, read while the dialog still exists (`read` sees it and its response). An answer
// whose reading fails counts as none, as a closed dialog does: no, refused, cancelled.
gint read_answer(GtkWidget* dialog, gint response, const std::function<void(GtkWidget*, gint)>& read) noexcept {
  const bool whole = guard_callback("the reading of a dialog's answer", "it counts as closed", [&] {
    if (response_observer()) response_observer()(response);
    if (read) read(dialog, response);
  });
  return whole ? response : kNoAnswer;
}

// Shows the dialog that `make` builds on the event loop and waits for its response; kNoAnswer
// without a loop. `read` sees the dialog and its response before the dialog is destroyed.
gint run_dialog(const std::function<GtkWidget*()>& make, std::function<void(GtkWidget*, gint)> read = {}) {
  if (on_loop_thread()) {
    GtkWidget* dialog = make();
    const gint response = read_answer(dialog, gtk_dialog_run(GTK_DIALOG(dialog)), read);
    gtk_widget_destroy(dialog);
    return response;
  }
  auto answer = std::make_shared<Answer>();
  answer->read = std::move(read);
  const bool shown = run_on_loop([&] {
    GtkWidget* dialog = make();
    g_signal_connect_data(dialog, "response",
                          G_CALLBACK(+[](GtkDialog* box, gint response, gpointer data) {
                            auto& state = *static_cast<std::shared_ptr<Answer>*>(data);
                            const gint answered = read_answer(GTK_WIDGET(box), response, state->read);
                            gtk_widget_destroy(GTK_WIDGET(box));
                            guard_callback("a dialog's answer", "its asker waits for the loop's end", [&] {
                              std::lock_guard lock(state->mutex);
                              if (!state->done) state->response = answered;
                              state->done = true;
                              state->signal.notify_all();
                            });
                          }),
                          new std::shared_ptr<Answer>(answer),
                          +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Answer>*>(data); },
                          GConnectFlags(0));
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
  if (!shown) return kNoAnswer;
  std::unique_lock lock(answer->mutex);
  while (!answer->done) {
    if (!loop_running()) return kNoAnswer;
    answer->signal.wait_for(lock, std::chrono::milliseconds(100));
  }
  return answer->response;
}

gint run_question(MessageLevel level, const std::string& title, const std::string& text,
                  const std::vector<std::string>* buttons) {
  return run_dialog([&] { return new_question(level, title, text, buttons); });
}

class GtkDialogs final : public Dialogs {
 public:
  bool ask_yes_no(MessageLevel level, const std::string& title, const std::string& text) override {
    return run_question(level, title, text, nullptr) == GTK_RESPONSE_YES;
  }
  std::optional<std::string> ask_choice(MessageLevel level, const std::string& title, const std::string& text,
                                        const std::vector<std::string>& buttons) override {
    const gint response = run_question(level, title, text, &buttons);
    if (response < 0 || static_cast<std::size_t>(response) >= buttons.size()) return std::nullopt;
    return buttons[static_cast<std::size_t>(response)];
  }
  std::optional<std::filesystem::path> pick_folder(const std::string& title) override {
    // Filled on the loop; shared so that a late response never writes into a returned call.
    auto chosen = std::make_shared<std::optional<std::filesystem::path>>();
    const gint response = run_dialog([&] { return new_folder_chooser(title); },
                                     [chosen](GtkWidget* dialog, gint response) {
                                       if (response != GTK_RESPONSE_ACCEPT) return;
                                       if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                                         *chosen = std::filesystem::path(name);
                                         g_free(name);
                                       }
                                     });
    if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
    return *chosen;
  }
};

}  // namespace

void set_dialog_response_observer(std::function<void(int)> observer) { response_observer() = std::move(observer); }

std::shared_ptr<Dialogs> gtk_dialogs() {
  // Never destroyed: threads may still ask while the program exits.
  static const auto* dialogs = new std::shared_ptr<Dialogs>(std::make_shared<GtkDialogs>());
  return *dialogs;
}

}  // namespace talvo::platform
