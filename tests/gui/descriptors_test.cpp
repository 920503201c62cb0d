// What the real program's children hold, seen from outside. A launcher opens a file without
// close-on-exec and starts the program with it (as a desktop launcher may leave a descriptor open);
// signed in against a loopback https service (so that the program keeps a connection of its own), the
// program runs the agent's "terminal.run" of a command that lists its shell's descriptors (confirmed in
// its dialog), then a
// request of its Node worker. The command holds only its three streams; the worker, the keepers and
// every other process the program started (the web view's included) hold neither the launcher's
// descriptor nor any socket of the program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/descriptors.hpp"
#include "support/fake_service.hpp"
#include "support/gui_harness.hpp"
#include "support/signed_in_service.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeService;
using testing::GuiPortSlot;
using testing::GuiProgram;
using testing::json_answer;
using testing::wait_until;

const std::string kControl = "/api/code-agent/desktop-control";
const std::string kResult = "/api/code-agent/desktop-result";
const std::string kDialogTitle = "Talvo Desktop — confirmation";

using testing::descriptors_of;

std::string listed(int pid, const std::map<int, std::string>& descriptors) {
  std::string text = "process " + std::to_string(pid) + ":\n";
  for (const auto& [fd, target] : descriptors) text += "  " + std::to_string(fd) + " → " + target + "\n";
  return text;
}

int parent_of(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close_paren = text.rfind(')');
  if (close_paren == std::string::npos || close_paren + 4 >= text.size()) return -1;
  return std::atoi(text.c_str() + close_paren + 4);
}

// Every process below `ancestor`.
std::vector<int> descendants_of(int ancestor) {
  std::map<int, int> parents;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) parents[std::stoi(name)] = parent_of(std::stoi(name));
  }
  std::vector<int> found;
  for (const auto& [pid, parent] : parents) {
    for (int up = parent, steps = 0; up > 1 && steps < 64; up = parents.contains(up) ? parents[up] : -1, ++steps) {
      if (up == ancestor) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

std::string command_line_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (char& c : text)
    if (c == '\0') c = ' ';
  return text;
}

// The answer that shows the running task with one request.
std::string task_with(const std::string& grant_id, const std::string& request_id, const std::string& action,
                      const Json& args) {
  return Json{{"task",
               {{"status", "running"},
                {"grantId", grant_id},
                {"sessionId", "s-1"},
                {"request", {{"requestId", request_id}, {"action", action}, {"args", args}}}}}}
      .dump();
}

TEST(Descriptors, TheProgramsChildrenHoldNothingOfTheProgram) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (scripts/test runs this under Xvfb)";
  const fs::path trust = TALVO_GUI_TRUST_DIR;
  GuiPortSlot slot(TALVO_GUI_PORT, 300s);
  ASSERT_TRUE(slot.held()) << slot.error();
  testing::ScratchFolder scratch("talvo-gui-descriptors");
  const fs::path home = scratch.path();
  const fs::path project = home / "projet";
  fs::create_directories(project);
  std::ofstream(project / "a.txt") << "a";
  const fs::path marker = home / "descripteur-du-lanceur";
  std::ofstream(marker) << "x";
  auto certificates = testing::make_test_certificates(trust);
  ASSERT_TRUE(certificates) << certificates.error();

  // The account's stored permission: the folder "projet", its files and terminal commands without a
  // question.
  testing::store_gui_permission(home, project, /*files=*/true, /*terminal_auto=*/true);

  FakeService service(trust / "server.pem", trust / "server.key", TALVO_GUI_PORT);
  ASSERT_TRUE(service.bound()) << "port " << TALVO_GUI_PORT << " is taken by another process";
  serve_signed_in_account(service, "gui-secret-fd", "gui-user", "gui@example.fr");

  // The launcher: a shell that opens the marker as descriptor 7, without close-on-exec, and becomes
  // the program.
  auto program = GuiProgram::start("/bin/sh", home, slot, {},
                                   {"-c", "exec 7<\"$1\" && exec \"$2\"", "lanceur", marker.string(), TALVO_GUI_PROGRAM});
  ASSERT_TRUE(program) << program.error();
  int program_pid = 0;
  {
    const std::string keeper = std::to_string(program->pid());
    ASSERT_TRUE(wait_until(
        [&] {
          std::ifstream children("/proc/" + keeper + "/task/" + keeper + "/children");
          return static_cast<bool>(children >> program_pid) && program_pid > 0;
        },
        30s));
  }
  // Once the launcher has become the program, the program holds the launcher's descriptor.
  std::map<int, std::string> held_by_program;
  ASSERT_TRUE(wait_until(
      [&] {
        std::error_code ignored;
        held_by_program = descriptors_of(program_pid);
        return fs::read_symlink("/proc/" + std::to_string(program_pid) + "/exe", ignored) ==
                   fs::path(TALVO_GUI_PROGRAM) &&
               held_by_program.contains(7) && held_by_program.at(7) == marker.string();
      },
      30s))
      << listed(program_pid, held_by_program);

  Json reported;
  ASSERT_TRUE(wait_until(
      [&] {
        reported = last_status(service);
        return reported.is_object() && reported["grantId"].is_string() &&
               !reported["grantId"].get<std::string>().empty();
      },
      150s))
      << "no mission was reported";
  const std::string grant_id = reported["grantId"];

  // The agent's command lists its shell's own descriptors (the shell stays, with "find" its child, since
  // the command line is not one simple command).
  service.set_default("POST", kControl,
                      json_answer(task_with(grant_id, "r-1", "terminal.run",
                                            {{"command", "find /proc/$$/fd -mindepth 1 -printf '%f %l\\n'; :"},
                                             {"shell", "bash"},
                                             {"cwd", "."}})));
  // A command that reads a system folder is confirmed by the user: "Cette commande", the first of the
  // dialog's three buttons on its bottom row.
  const std::string window = testing::chomp(
      testing::run_bounded("xdotool search --sync --name '^" + kDialogTitle + "$' | head -1", 60s));
  ASSERT_FALSE(window.empty()) << "no confirmation dialog";
  std::this_thread::sleep_for(500ms);
  auto geometry = testing::window_geometry(window);
  ASSERT_GT(geometry["WIDTH"], 0);
  testing::run("xdotool mousemove --sync " + std::to_string(geometry["X"] + geometry["WIDTH"] / 6) + " " +
               std::to_string(geometry["Y"] + geometry["HEIGHT"] - 18));
  std::this_thread::sleep_for(300ms);
  testing::run("xdotool click 1");
  ASSERT_TRUE(service.wait_for("POST", kResult, 1, 60s)) << "no result was posted";
  auto first = parse_json_strict(service.requests_to("POST", kResult)[0].body);
  ASSERT_TRUE(first);
  const Json& command = (*first)["result"]["data"]["result"];
  ASSERT_TRUE(command["output"].is_string()) << first->dump();
  std::map<int, std::string> held_by_command;
  std::istringstream lines(command["output"].get<std::string>());
  for (std::string line; std::getline(lines, line);)
    held_by_command[std::stoi(line)] = line.substr(line.find(' ') + 1);
  std::set<int> numbers;
  for (const auto& [fd, target] : held_by_command) numbers.insert(fd);
  EXPECT_EQ(numbers, (std::set<int>{0, 1, 2})) << command["output"].get<std::string>();

  // A request of the Node worker, which answers with its process id.
  service.set_default("POST", kControl,
                      json_answer(task_with(grant_id, "r-2", "files.read", {{"fake", "echo"}, {"path", "a.txt"}})));
  ASSERT_TRUE(service.wait_for("POST", kResult, 2, 60s)) << "the worker's result was not posted";
  auto second = parse_json_strict(service.requests_to("POST", kResult)[1].body);
  ASSERT_TRUE(second);
  const Json& echoed = (*second)["result"]["data"];
  ASSERT_TRUE(echoed["pid"].is_number_integer()) << second->dump();
  const int worker = echoed["pid"].get<int>();
  service.set_default("POST", kControl, json_answer("{}"));

  // The program's own sockets (its connection to the service among them).
  std::set<std::string> program_sockets;
  for (const auto& [fd, target] : descriptors_of(program_pid))
    if (target.starts_with("socket:")) program_sockets.insert(target);
  ASSERT_FALSE(program_sockets.empty());

  // The program's own descriptors of that kind, the launcher's and the random devices its libraries
  // keep, are close-on-exec: no child the web engine starts later inherits them either.
  for (const auto& [fd, target] : descriptors_of(program_pid)) {
    if (!target.starts_with("socket:") && target != "/dev/urandom" && target != marker.string()) continue;
    std::ifstream info("/proc/" + std::to_string(program_pid) + "/fdinfo/" + std::to_string(fd));
    std::string line, flags;
    while (std::getline(info, line))
      if (line.starts_with("flags:")) flags = line.substr(6);
    EXPECT_TRUE(std::stoul(flags, nullptr, 8) & 02000000) << fd << " → " << target << " flags " << flags;
  }

  bool worker_seen = false;
  for (int pid : descendants_of(program_pid)) {
    const auto held = descriptors_of(pid);
    const std::string name = command_line_of(pid);
    worker_seen = worker_seen || pid == worker;
    for (const auto& [fd, target] : held) {
      EXPECT_NE(target, marker.string()) << name << "\n" << listed(pid, held);
      // The web view's processes are handed their own ends of the program's channels; everything
      // else the program started shares none of its sockets.
      if (name.find("WebKit") == std::string::npos) {
        EXPECT_FALSE(program_sockets.contains(target)) << name << "\n" << listed(pid, held);
      }
    }
  }
  EXPECT_TRUE(worker_seen) << "the worker " << worker << " is not below the program " << program_pid;

  EXPECT_TRUE(program->running()) << "the program ended early";
  EXPECT_EQ(program->end(), 1);
}

}  // namespace
}  // namespace talvo
