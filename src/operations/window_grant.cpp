#include "operations/window_grant.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <thread>

#include "operations/helper_process.hpp"
#include "operations/policy/operation_check.hpp"
#include "platform/jobs.hpp"
#include "util/base64.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace talvo {

namespace {

constexpr std::string_view kStopped = "Mission arrêtée";
constexpr std::uint64_t kMaxProcessId = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kReadBlock = 8192;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

bool is_string_equal(const Json* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// A process id as the helper and the grants write it: a JSON integer of 32 bits.
std::optional<std::uint32_t> process_id_of(const Json& window) {
  const Json* value = json_member(window, "pid");
  const auto pid = value ? json_as_u64(*value) : std::nullopt;
  if (!pid || *pid > kMaxProcessId) return std::nullopt;
  return static_cast<std::uint32_t>(*pid);
}

// A member, null when absent.
Json member_or_null(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  return value ? *value : Json(nullptr);
}

// Equal as JSON values; absent on both sides counts as equal.
bool same_member(const Json& a, const Json& b, std::string_view key) {
  const Json* left = json_member(a, key);
  const Json* right = json_member(b, key);
  if (!left || !right) return !left && !right;
  return *left == *right;
}

// The document's file name: what follows its last '/'.
std::string_view file_name_of(std::string_view document) {
  const auto slash = document.rfind('/');
  return slash == std::string_view::npos ? document : document.substr(slash + 1);
}

// The position of the dot that starts the extension of a file name; none for a name without one or
// whose only dot comes first.
std::optional<std::size_t> extension_dot(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return dot;
}

bool is_access_database(std::string_view document) {
  const std::string_view name = file_name_of(document);
  const auto dot = extension_dot(name);
  return dot && equals_ignore_ascii_case(name.substr(*dot + 1), "accdb");
}

std::string slashes_forward(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// The code point that starts at `at` in valid UTF-8 text.
std::optional<char32_t> code_point_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  const auto decoded = utf8_decode(text.substr(at, length));
  if (!decoded || decoded->empty()) return std::nullopt;
  return (*decoded)[0];
}

}  // namespace

std::string inventory_unavailable_text(std::int32_t exit_code) {
  return "Inventaire Windows indisponible (code " + exit_status_text(exit_code) +
         "). Les missions fichiers seules ne nécessitent pas cet inventaire.";
}

std::expected<Json, std::string> call_uia_helper(const AppHandlePtr& app, const State& state, const Json& request,
                                                 std::chrono::milliseconds timeout) {
  const bool listing = is_string_equal(json_member(request, "op"), "windows");
  platform::JobHandle job;
  platform::ChildProcess child;
  {
    // Held until the process is started and its job registered: a concurrent stop either comes
    // first, and the request is refused, or comes after and ends the job.
    auto mission_guard = state.current_mission->lock();
    if (!listing) {
      const std::optional<Mission>& live = state.current_mission->unsafe_value();
      if (!live || !is_string_equal(json_member(request, "mission"), live->id) ||
          !(std::chrono::steady_clock::now() < live->deadline))
        return fail(kStopped);
    }
    auto created = platform::create_kill_on_close_job();
    if (!created) return fail(created.error());
    job = std::move(*created);
    auto helper = resolve_resource_path(app, kUiHelperPath);
    if (!helper) return fail(helper.error());

    // The request is one argument: compact JSON in standard base64. One too long for the system
    // fails to start with the system's text; it is never cut.
    platform::SpawnOptions options;
    options.argv = {helper->string(), base64_encode(to_json_text(request))};
    options.pipe_stdout = true;
    auto started = platform::spawn_process(options);
    if (!started) return fail(started.error());
    child = std::move(*started);
    if (auto assigned = platform::assign_to_job(job, child); !assigned) return fail(assigned.error());
    if (!listing) state.jobs->with([&](std::vector<JobHandle>& jobs) { jobs.push_back(job); });
  }

  JobWatchdog watchdog = spawn_job_watchdog(job, timeout);
  // Never more than the largest reply and one block in memory: a helper that writes on past it is
  // ended.
  std::string output;
  bool too_large = false;
  int read_error = 0;
  char block[kReadBlock];
  while (true) {
    const long got = platform::read_from(child.stdout_pipe, block, sizeof block);
    if (got == 0) break;
    if (got < 0) {
      read_error = errno;
      break;
    }
    output.append(block, static_cast<std::size_t>(got));
    if (output.size() > kMaxHelperReplyBytes) {
      too_large = true;
      break;
    }
  }
  if (too_large || read_error) job->terminate();
  child.stdout_pipe.reset();
  // The wait of one's own child fails only when it was reaped elsewhere.
  const std::optional<int> exit_code = child.wait_checked();
  watchdog.dismiss();
  const platform::Job* same = job.get();
  state.jobs->with([same](std::vector<JobHandle>& jobs) {
    std::erase_if(jobs, [same](const JobHandle& listed) { return listed.get() == same; });
  });
  // Letting go of the last owner ends whatever is left in the job.
  job.reset();

  if (read_error) return fail(io_error_to_string(read_error));
  if (too_large) return fail(kReplyTooLargeText);
  if (!exit_code) return fail(io_error_to_string(ECHILD));
  if (output.empty()) return fail(inventory_unavailable_text(*exit_code));
  return parse_json(output);
}

std::expected<Json, std::string> request_window_inventory(const AppHandlePtr& app, const State& state,
                                                          std::chrono::milliseconds timeout) {
  return call_uia_helper(app, state, Json{{"op", "windows"}}, timeout);
}

std::expected<std::map<std::uint32_t, WindowGrant>, std::string> revalidate_window_grants(
    const std::vector<Json>& requested, const AppHandlePtr& app, const State& state,
    std::chrono::milliseconds timeout) {
  std::map<std::uint32_t, WindowGrant> grants;
  if (requested.empty()) return grants;
  auto inventory = request_window_inventory(app, state, timeout);
  if (!inventory) return std::unexpected(inventory.error());
  for (const Json& wanted : requested) {
    const auto pid = process_id_of(wanted);
    if (!pid) return fail(kPidMissingText);
    const Json* listed = json_member(*inventory, "windows");
    if (!listed || !listed->is_array()) return fail(kInventoryMissingText);
    const auto match = std::find_if(listed->begin(), listed->end(), [&](const Json& window) {
      return process_id_of(window) == pid && same_member(window, wanted, "handle") &&
             same_member(window, wanted, "started");
    });
    if (match == listed->end()) return fail(kWindowChangedText);
    grants.insert_or_assign(*pid, *match);
  }
  return grants;
}

std::vector<Json> collect_window_handles(const Json& windows) {
  std::vector<Json> handles;
  if (!windows.is_array()) return handles;
  for (const Json& window : windows) handles.push_back(member_or_null(window, "handle"));
  return handles;
}

std::string document_title_stem(std::string_view document) {
  const std::string_view name = file_name_of(document);
  const auto dot = extension_dot(name);
  return to_lower(utf8_lossy(dot ? name.substr(0, *dot) : name));
}

std::string access_title_path(std::string_view document) {
  std::string path = slashes_forward(to_lower(utf8_lossy(document)));
  if (path.starts_with("//?/unc/")) return "//" + path.substr(8);
  if (path.starts_with("//?/")) return path.substr(4);
  return path;
}

bool title_shows_path(std::string_view title, std::string_view path_form) {
  const std::string shown = slashes_forward(to_lower(utf8_lossy(title)));
  for (std::size_t at = shown.find(path_form); at != std::string::npos; at = shown.find(path_form, at + 1)) {
    const std::size_t end = at + path_form.size();
    if (end == shown.size() || shown[end] == '(' || shown[end] == ')') return true;
    const auto next = code_point_at(shown, end);
    if (next && is_unicode_space(*next)) return true;
  }
  return false;
}

std::optional<Json> find_document_window(const Json& windows, const std::vector<Json>& known_handles,
                                         std::string_view document) {
  if (!windows.is_array()) return std::nullopt;
  const std::string stem = document_title_stem(document);
  const bool access = is_access_database(document);
  const std::string path_form = access ? access_title_path(document) : std::string();
  for (const Json& window : windows) {
    const Json* title = json_member(window, "title");
    const std::string title_text = title && title->is_string() ? title->get<std::string>() : std::string();
    const Json handle = member_or_null(window, "handle");
    const bool is_new = std::none_of(known_handles.begin(), known_handles.end(),
                                     [&](const Json& known) { return known == handle; });
    if (is_new && title && title->is_string() && to_lower(title_text).find(stem) != std::string::npos) return window;
    if (access) {
      const Json* exe = json_member(window, "exe");
      const std::string exe_text = exe && exe->is_string() ? exe->get<std::string>() : std::string();
      const auto separator = exe_text.find_last_of("\\/");
      const std::string_view program =
          separator == std::string::npos ? std::string_view(exe_text) : std::string_view(exe_text).substr(separator + 1);
      if (equals_ignore_ascii_case(program, "msaccess.exe") && title_shows_path(title_text, path_form)) return window;
    }
  }
  return std::nullopt;
}

std::expected<std::optional<Json>, std::string> grant_explorer_window(const std::string& document,
                                                                      const AppHandlePtr& app, const State& state,
                                                                      const Operation& operation,
                                                                      const DocumentWindowPorts& ports) {
  // The windows open before the launch; a failure here only means the window cannot be confirmed.
  auto first = request_window_inventory(app, state, ports.helper_timeout);
  {
    auto mission_guard = state.current_mission->lock();
    if (auto refusal = check_operation_in_mission(ports.check, state.current_mission->unsafe_value(), operation))
      return fail(*refusal);
    // Outside any job and not waited for: the document's application outlives the mission.
    auto opened = ports.opener ? ports.opener->start(document) : fail(io_error_to_string(ENOENT));
    if (!opened) return fail(opened.error());
  }
  if (!first) return std::optional<Json>();

  const Json* first_windows = json_member(*first, "windows");
  const std::vector<Json> known = first_windows ? collect_window_handles(*first_windows) : std::vector<Json>{};
  for (int round = 0; round < ports.poll_rounds; ++round) {
    std::this_thread::sleep_for(ports.poll_interval);
    auto inventory = request_window_inventory(app, state, ports.helper_timeout);
    if (!inventory) return std::optional<Json>();
    const Json* windows = json_member(*inventory, "windows");
    if (!windows) continue;
    if (auto found = find_document_window(*windows, known, document)) return found;
  }
  return std::optional<Json>();
}

void use_window_helper(ExecutorPorts& ports, std::shared_ptr<UrlOpener> opener, std::chrono::milliseconds poll_interval,
                       std::chrono::milliseconds helper_timeout) {
  ports.call_uia_helper = [helper_timeout](AppHandlePtr app, State state, const Json& request) {
    return call_uia_helper(app, state, request, helper_timeout);
  };
  DocumentWindowPorts window_ports{ports.check, std::move(opener), helper_timeout, poll_interval};
  ports.grant_explorer_window = [window_ports](const std::string& full_path, AppHandlePtr app, State state,
                                               const Operation& operation) {
    return grant_explorer_window(full_path, app, state, operation, window_ports);
  };
}

}  // namespace talvo
