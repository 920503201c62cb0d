#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/message_box.hpp"

namespace talvo {

// Native questions put to the user. Every call blocks its (non-loop) thread until the user answers;
// the texts are shown as plain text, never as markup.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // A question with the platform's Yes and No buttons: true for Yes; closing it answers No.
  virtual bool ask_yes_no(MessageLevel level, const std::string& title, const std::string& text) = 0;
  // A question with custom buttons: the label of the button pressed, none when it was closed.
  virtual std::optional<std::string> ask_choice(MessageLevel level, const std::string& title, const std::string& text,
                                                const std::vector<std::string>& buttons) = 0;
  // A folder picker titled `title`, with no starting folder: the chosen folder, none when it was
  // cancelled or closed. Answerers without a picker answer as cancelled.
  virtual std::optional<std::filesystem::path> pick_folder(const std::string& title) {
    (void)title;
    return std::nullopt;
  }
};

namespace platform {
// The toolkit's dialogs, shown on the event loop without an owner window. With no event loop running
// nothing is shown and every question answers as closed.
std::shared_ptr<Dialogs> gtk_dialogs();
// Test programs only: called on the event loop with the response of each question or picker, before
// its answer is read.
void set_dialog_response_observer(std::function<void(int response)> observer);
}  // namespace platform

}  // namespace talvo
