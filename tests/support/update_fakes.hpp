#pragma once
// Test doubles of the updater's platform side: a menu bar that records every label of the update
// item, a transport answering from a table, and an installer host that records what it was asked.

#include <functional>
#include <map>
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

// Answers each URL from a table; the body of a 2xx answer is handed out in the given chunk sizes.
struct TableTransport final : UpdateTransport {
  struct Entry {
    std::optional<UpdateAnswer> answer;  // none: the transport error below
    std::string error = "error sending request: connection refused";
    std::vector<std::size_t> chunks;     // empty: one chunk
  };
  std::map<std::string, Entry> entries;
  std::vector<UpdateRequest> requests;

  std::expected<UpdateAnswer, std::string> get(const UpdateRequest& request,
                                               const UpdateChunkObserver& on_chunk) override {
    requests.push_back(request);
    auto found = entries.find(request.url);
    if (found == entries.end()) return UpdateAnswer{404, std::nullopt, "not found"};
    const Entry& entry = found->second;
    if (!entry.answer) return std::unexpected(entry.error);
    const UpdateAnswer& answer = *entry.answer;
    if (on_chunk && answer.status >= 200 && answer.status <= 299 && !answer.body.empty()) {
      std::vector<std::size_t> chunks = entry.chunks;
      if (chunks.empty()) chunks.push_back(answer.body.size());
      for (std::size_t length : chunks) on_chunk(length, answer.content_length);
    }
    return answer;
  }
};

// Records what the updater asked of the installer side, in one list of events shared with the test.
struct RecordingInstallerHost final : InstallerHost {
  std::vector<std::string>& events;
  explicit RecordingInstallerHost(std::vector<std::string>& shared_events) : events(shared_events) {}
  std::optional<std::string> stage_error;
  std::optional<std::string> start_error;
  std::vector<std::string> arguments{"--une-option", "valeur avec espace"};
  std::vector<std::string> staged;  // the bytes of each staged installer
  std::vector<std::vector<std::string>> started;

  std::expected<std::filesystem::path, std::string> stage(std::string_view bytes) override {
    events.push_back("stage");
    if (stage_error) return std::unexpected(*stage_error);
    staged.emplace_back(bytes);
    return std::filesystem::path("/staged/installer");
  }
  std::expected<void, std::string> start(const std::filesystem::path& installer,
                                         const std::vector<std::string>& args) override {
    events.push_back("start");
    if (start_error) return std::unexpected(*start_error);
    std::vector<std::string> argv{installer.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    started.push_back(argv);
    return {};
  }
  void discard(const std::filesystem::path&) override { events.push_back("discard"); }
  std::vector<std::string> program_arguments() override { return arguments; }
};

}  // namespace talvo::testing
