#include "helper.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "process_info.hpp"
#include "x11_windows.hpp"

namespace talvo::uia {

namespace {

std::atomic<bool> replying{false};

constexpr char kHardStopReply[] =
    "{\"error\":\"Délai dépassé : l'application ne répond pas assez vite à l'automatisation.\",\"ok\":false}\n";

void write_all(const char* data, std::size_t size) {
  while (size > 0) {
    const auto written = ::write(STDOUT_FILENO, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

void on_hard_stop(int) {
  bool expected = false;
  if (!replying.compare_exchange_strong(expected, true)) return;  // the reply is being written
  write_all(kHardStopReply, sizeof kHardStopReply - 1);
  _exit(1);
}

// The window the grant names, as the display shows it now: same process, same window, same start.
const WindowInfo* granted_window(const std::vector<WindowInfo>& windows, std::uint32_t pid,
                                 const nlohmann::json& request) {
  const nlohmann::json handle = request.contains("handle") ? request["handle"] : nlohmann::json();
  const nlohmann::json started = request.contains("started") ? request["started"] : nlohmann::json();
  for (const auto& window : windows) {
    if (window.pid != pid) continue;
    const auto listed = window_json(window);
    if (listed["handle"] == handle && listed["started"] == started) return &window;
  }
  return nullptr;
}

nlohmann::json windows_reply(std::vector<WindowInfo> windows) {
  nlohmann::json reply{{"ok", true}, {"windows", nlohmann::json::array()}};
  for (const auto& window : windows) reply["windows"].push_back(window_json(window));
  // Too many windows for one reply: the last ones are left out.
  while (dump_reply(reply).size() >= kReplyLimit && !reply["windows"].empty()) {
    reply["windows"].erase(reply["windows"].size() - 1);
    reply["truncated"] = true;
  }
  return reply;
}

// The granted window, then its dialogs (and theirs), as the accessible side will look for them.
Target target_of(const WindowInfo& granted, const std::vector<WindowInfo>& windows) {
  Target target{granted.pid, granted.started, {{granted.title, granted.box}}};
  std::vector<unsigned long> owners{granted.handle};
  for (std::size_t i = 0; i < owners.size(); ++i) {
    for (const auto& window : windows) {
      if (window.pid != granted.pid || window.transient_for != owners[i]) continue;
      if (std::find(owners.begin(), owners.end(), window.handle) != owners.end()) continue;
      owners.push_back(window.handle);
      target.windows.push_back({window.title, window.box});
    }
  }
  return target;
}

nlohmann::json snapshot_reply(const WindowInfo& window, const Target& target, const Limits& limits) {
  std::string application;
  bool cut = false;
  auto roots = read_tree(target, limits, application, cut);
  if (!roots) return failure(roots.error());
  nlohmann::json reply{{"ok", true},
                       {"pid", window.pid},
                       {"title", window.title},
                       {"application", cut_text(application, 1000)},
                       {"tree", nlohmann::json::array()}};
  const std::size_t frame = dump_reply(reply).size() + sizeof(",\"truncated\":false") + 1;
  std::size_t budget = kReplyLimit > frame ? kReplyLimit - frame : 0;
  // The tree's size is counted node by node; should the sum miss, shrink and count again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    bool left_out = false;
    reply["tree"] = bounded_trees(*roots, budget, left_out);
    reply["truncated"] = cut || left_out;
    const auto size = dump_reply(reply).size();
    if (size < kReplyLimit) return reply;
    budget = budget > (size - kReplyLimit + 1024) ? budget - (size - kReplyLimit + 1024) : 0;
  }
  return failure("Réponse trop volumineuse");
}

// The reply of a request on the granted window, confirmed on the display.
nlohmann::json window_reply(const std::string& op, const WindowInfo& window, const Target& target,
                            const ElementQuery& query, const std::string& text, Display* display,
                            const Limits& limits) {
  if (auto connected = connect_accessibility(display, limits); !connected) return failure(connected.error());
  std::expected<nlohmann::json, std::string> done;
  if (op == "snapshot") return snapshot_reply(window, target, limits);
  if (op == "invoke") {
    done = invoke_element(target, query, limits);
    if (done) return {{"ok", true}, {"invoked", *done}};
  } else if (op == "select") {
    done = select_element(target, query, limits);
    if (done) return {{"ok", true}, {"selected", *done}};
  } else {
    done = set_element_text(target, query, text, limits);
    if (done) return {{"ok", true}, {"text_set", *done}};
  }
  return failure(done.error());
}

}  // namespace

nlohmann::json handle_request(const nlohmann::json& request, const Limits& limits) {
  const auto op_member = request.find("op");
  if (op_member == request.end() || !op_member->is_string()) return failure("Opération manquante (\"op\").");
  const std::string& op = op_member->get_ref<const std::string&>();

  if (op == "windows") {
    auto display = open_display();
    if (!display) return failure(display.error());
    return windows_reply(list_windows(display->get()));
  }

  if (op != "snapshot" && op != "invoke" && op != "select" && op != "set_text")
    return failure("Opération inconnue : « " + cut_text(op, 100) + " ».");

  // The arguments first: a bad request is answered before any window is looked at.
  const auto pid = read_pid(request);
  if (!pid) return failure("PID requis");
  ElementQuery query;
  if (op != "snapshot") {
    auto read = read_element_query(request, op == "invoke");
    if (!read) return failure(read.error());
    query = std::move(*read);
  }
  std::string text;
  if (op == "set_text") {
    const auto member = request.find("text");
    if (member == request.end() || !member->is_string()) return failure("Texte requis (\"text\").");
    text = member->get<std::string>();
  }

  auto display = open_display();
  if (!display) return failure(display.error());
  const auto windows = list_windows(display->get());
  const WindowInfo* window = granted_window(windows, *pid, request);
  if (window == nullptr) return failure("Fenêtre fermée ou modifiée");

  nlohmann::json reply = window_reply(op, *window, target_of(*window, windows), query, text, display->get(), limits);
  // Whatever the request was doing when it failed, an application that ended meanwhile is the answer.
  if (!reply.value("ok", false) && process_started(window->pid) != window->started)
    return failure(kApplicationClosedText);
  return reply;
}

nlohmann::json run_helper(int argc, const char* const* argv, const Limits& limits) {
  try {
    auto request = read_request(argc, argv);
    if (!request) return failure(request.error());
    auto reply = handle_request(*request, limits);
    if (dump_reply(reply).size() >= kReplyLimit) return failure("Réponse trop volumineuse");
    return reply;
  } catch (const std::exception& error) {
    return failure(std::string("Erreur interne de l'automatisation : ") + cut_text(error.what(), 300));
  }
}

void exit_with(const nlohmann::json& reply, int code) {
  bool expected = false;
  if (!replying.compare_exchange_strong(expected, true)) {
    // The hard stop is writing its reply and ends the process.
    for (;;) ::pause();
  }
  const std::string text = dump_reply(reply) + "\n";
  write_all(text.data(), text.size());
  _exit(code);
}

void arm_hard_stop(unsigned seconds) {
  struct sigaction action {};
  action.sa_handler = on_hard_stop;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGALRM, &action, nullptr);
  ::alarm(seconds);
}

}  // namespace talvo::uia
