#pragma once

// The UI-automation helper client and the window grants: one helper process per request, the window
// inventory, the revalidation of granted windows at mission start, and the document window that
// "files.open" grants.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.hpp"
#include "core/mission.hpp"
#include "core/state.hpp"
#include "operations/executor.hpp"
#include "operations/helper_process.hpp"
#include "operations/operation.hpp"
#include "operations/policy/context.hpp"
#include "platform/url_opener.hpp"
#include "util/json.hpp"

namespace talvo {

// The helper, under the resource folder.
inline constexpr std::string_view kUiHelperPath = "resources/talvo-uia.exe";
// The most a helper reply may hold.
inline constexpr std::size_t kMaxHelperReplyBytes = 128'000;
inline constexpr std::chrono::milliseconds kUiHelperTimeout{30'000};

inline constexpr std::string_view kPidMissingText = "PID manquant";
inline constexpr std::string_view kInventoryMissingText = "Inventaire absent";
inline constexpr std::string_view kWindowChangedText = "Fenêtre fermée ou modifiée";

// The text for a helper that wrote nothing, with its exit status.
std::string inventory_unavailable_text(std::int32_t exit_code);

// Runs one helper request: "windows" lists the open windows and needs no mission; any other "op"
// drives a granted window of the running mission named by the request's "mission", and its process
// is registered in `jobs` so that a stop ends it. The parsed reply, or the French text.
std::expected<Json, std::string> call_uia_helper(const AppHandlePtr& app, const State& state, const Json& request,
                                                 std::chrono::milliseconds timeout = kUiHelperTimeout);

// {"op": "windows"} through the helper.
std::expected<Json, std::string> request_window_inventory(const AppHandlePtr& app, const State& state,
                                                          std::chrono::milliseconds timeout = kUiHelperTimeout);

// Confirms that each requested window is still listed with the same pid, handle and start time, and
// answers the listed windows by pid. An empty request asks the helper nothing.
std::expected<std::map<std::uint32_t, WindowGrant>, std::string> revalidate_window_grants(
    const std::vector<Json>& requested, const AppHandlePtr& app, const State& state,
    std::chrono::milliseconds timeout = kUiHelperTimeout);

// The "handle" member of each window of a list, null for a window without one; nothing when `windows`
// is not a list.
std::vector<Json> collect_window_handles(const Json& windows);

// The rules that recognise the window of an opened document. `document` is its full path.
// The file name without its extension, lower-cased: what a new window's title must contain.
std::string document_title_stem(std::string_view document);
// The path as an Access title shows it: lower-cased, '\' turned into '/', without a "\\?\" prefix
// ("\\?\UNC\" becoming "//").
std::string access_title_path(std::string_view document);
// Whether `title` shows `path_form` followed by its end, white space, "(" or ")".
bool title_shows_path(std::string_view title, std::string_view path_form);
// The first listed window that is the document's: a new window (a handle not in `known_handles`)
// whose title contains the stem, or, for an "accdb" database, an Access window whose title shows its
// path. Nothing when `windows` is not a list or none is.
std::optional<Json> find_document_window(const Json& windows, const std::vector<Json>& known_handles,
                                         std::string_view document);

// What opening a document uses besides `State`: the operation check, the opener, and the helper's
// time-out and the pause between two looks at the window list (shorter in tests).
struct DocumentWindowPorts {
  CheckContext check;
  std::shared_ptr<UrlOpener> opener;
  std::chrono::milliseconds helper_timeout = kUiHelperTimeout;
  std::chrono::milliseconds poll_interval{700};
  int poll_rounds = 30;
};

// Opens the document with the desktop's default application and watches the window list for its
// window: the window object, nothing when it was not confirmed, or the French text.
std::expected<std::optional<Json>, std::string> grant_explorer_window(const std::string& document,
                                                                      const AppHandlePtr& app, const State& state,
                                                                      const Operation& operation,
                                                                      const DocumentWindowPorts& ports);

// Hands the executor's "ui." operations to the helper and its "files.open" to `grant_explorer_window`
// with `opener` and the executor's own check.
void use_window_helper(ExecutorPorts& ports, std::shared_ptr<UrlOpener> opener,
                       std::chrono::milliseconds poll_interval = std::chrono::milliseconds(700),
                       std::chrono::milliseconds helper_timeout = kUiHelperTimeout);

}  // namespace talvo
