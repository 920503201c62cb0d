#pragma once

// A dialog answerer for test programs only: it answers each question with the next scripted answer
// and records what was asked. Never part of the shipped program.

#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dialogs.hpp"

namespace talvo::testing {

class ScriptedDialogs final : public Dialogs {
 public:
  struct Asked {
    MessageLevel level;
    std::string title;
    std::string text;
    std::vector<std::string> buttons;  // empty for a Yes/No question
    bool folder_picker = false;        // a folder picker (no level, no text)
  };
  // A label, "yes", "no", a folder's path for a folder picker, or none for a closed dialog.
  void answer(std::optional<std::string> next) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(next));
  }
  // Runs while the dialog is "open", before the answer is given.
  std::function<void()> while_open;

  bool ask_yes_no(MessageLevel level, const std::string& title, const std::string& text) override {
    return next({level, title, text, {}}) == "yes";
  }
  std::optional<std::string> ask_choice(MessageLevel level, const std::string& title, const std::string& text,
                                        const std::vector<std::string>& buttons) override {
    return next({level, title, text, buttons});
  }
  std::optional<std::filesystem::path> pick_folder(const std::string& title) override {
    auto answer = next({MessageLevel::Information, title, {}, {}, true});
    if (!answer) return std::nullopt;
    return std::filesystem::path(*answer);
  }
  std::vector<Asked> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::optional<std::string> next(Asked question) {
    if (while_open) while_open();
    std::lock_guard lock(mutex_);
    asked_.push_back(std::move(question));
    if (answers_.empty()) return std::nullopt;
    auto answer = answers_.front();
    answers_.pop_front();
    return answer;
  }
  mutable std::mutex mutex_;
  std::deque<std::optional<std::string>> answers_;
  std::vector<Asked> asked_;
};

}  // namespace talvo::testing
