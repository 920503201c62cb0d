#pragma once
// Test doubles of the updater's platform side: a menu bar that records every label of the update
// item, a transport answering from a table, and an installer host that records what it was asked.

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app_handle.hpp"
#include "core/menu.hpp"
#include "platform/installer_host.hpp"
#include "platform/update_transport.hpp"

namespace talvo::testing {

// The program's menu bar; every change of the update item's label is recorded.
struct RecordingAppHandle final : AppHandle {
  std::mutex mutex;
  std::optional<MenuBar> bar = build_menu_bar();
  std::vector<std::string> update_labels;  // each new label, in order
  std::function<void(const std::string&)> on_label;

  bool update_menu(const std::function<void(MenuBar&)>& edit) override {
    std::string label;
    {
      std::lock_guard lock(mutex);
      if (!bar) return false;
      const MenuItem* before = find_menu_item(bar->items, kUpdateItemId);
      const std::string old_label = before ? before->label : "";
      edit(*bar);
      const MenuItem* after = find_menu_item(bar->items, kUpdateItemId);
      if (!after || after->label == old_label) return true;
      label = after->label;
      update_labels.push_back(label);
    }
    if (on_label) on_label(label);
    return true;
  }
  std::optional<MenuBar> menu() override {
    std::lock_guard lock(mutex);
    return bar;
  }
  bool main_window_alive() override { return true; }
  std::string label() {
    std::lock_guard lock(mutex);
    const MenuItem* item = bar ? find_menu_item(bar->items, kUpdateItemId) : nullptr;
    return item ? item->label : "";
  }
  std::vector<std::string> labels() {
    std::lock_guard lock(mutex);
    return update_labels;
  }
};

// Answers each URL from a table, as the transport does: the body of a 2xx answer is handed out in the
// given chunk sizes to the sink, or returned whole without one, within the request's bound.
struct TableTransport final : UpdateTransport {
  struct Entry {
    std::optional<UpdateAnswer> answer;  // none: the transport error below
    std::string error = "error sending request: connection refused";
    std::vector<std::size_t> chunks;     // empty: one chunk
  };
  std::map<std::string, Entry> entries;
  std::vector<UpdateRequest> requests;

  std::expected<UpdateAnswer, std::string> get(const UpdateRequest& request, const UpdateBodySink& sink) override {
    requests.push_back(request);
    auto found = entries.find(request.url);
    if (found == entries.end()) return UpdateAnswer{404, std::nullopt, ""};
    const Entry& entry = found->second;
    if (!entry.answer) return std::unexpected(entry.error);
    UpdateAnswer answer = *entry.answer;
    if (answer.status < 200 || answer.status > 299) {
      answer.body.clear();
      return answer;
    }
    const auto& bound = request.max_body_bytes;
    if (bound && answer.content_length && *answer.content_length > *bound) return std::unexpected(request.too_large);
    std::vector<std::size_t> chunks = entry.chunks;
    if (chunks.empty() && !answer.body.empty()) chunks.push_back(answer.body.size());
    std::size_t at = 0;
    for (std::size_t length : chunks) {
      if (bound && at + length > *bound) return std::unexpected(request.too_large);
      if (sink)
        if (auto taken = sink(std::string_view(answer.body).substr(at, length), answer.content_length); !taken)
          return std::unexpected(taken.error());
      at += length;
    }
    if (sink) answer.body.clear();
    return answer;
  }
};

// Records what the updater asked of the installer side, in one list of events shared with the test;
// the folders and files are real ones, made by the system's host and removed at the end.
struct RecordingInstallerHost final : InstallerHost {
  std::vector<std::string>& events;
  explicit RecordingInstallerHost(std::vector<std::string>& shared_events) : events(shared_events) {}
  ~RecordingInstallerHost() override {
    std::error_code ignored;
    for (const auto& folder : folders) std::filesystem::remove_all(folder, ignored);
  }
  std::optional<std::string> stage_error;
  std::optional<std::string> start_error;
  std::vector<std::string> arguments{"--une-option", "valeur avec espace"};
  bool keep_installers = true;                   // false: `staged` is not filled
  std::vector<std::string> staged;               // the bytes of each installer started
  std::vector<std::filesystem::path> folders;    // each folder made
  std::vector<std::vector<std::string>> started;
  std::shared_ptr<InstallerHost> system = platform::system_installer_host();

  std::expected<std::filesystem::path, std::string> make_folder() override {
    events.push_back("stage");
    if (stage_error) return std::unexpected(*stage_error);
    auto made = system->make_folder();
    if (made) folders.push_back(*made);
    return made;
  }
  std::expected<std::unique_ptr<StagedFile>, std::string> create_file(const std::filesystem::path& folder,
                                                                      std::string_view name) override {
    return system->create_file(folder, name);
  }
  std::expected<void, std::string> start(const std::filesystem::path& installer,
                                         const std::vector<std::string>& args) override {
    events.push_back("start");
    if (start_error) return std::unexpected(*start_error);
    std::vector<std::string> argv{installer.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    started.push_back(argv);
    if (keep_installers) {
      std::ifstream in(installer, std::ios::binary);
      staged.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return {};
  }
  void discard(const std::filesystem::path& folder) override {
    events.push_back("discard");
    system->discard(folder);
  }
  std::vector<std::string> program_arguments() override { return arguments; }

  // Whether every folder made is gone.
  bool nothing_left() const {
    for (const auto& folder : folders)
      if (std::filesystem::exists(folder)) return false;
    return true;
  }
};

}  // namespace talvo::testing
