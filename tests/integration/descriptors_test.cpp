// What a child of the program holds: its three streams and nothing else of the program. The test
// process stands for the program: it holds a descriptor opened without close-on-exec (as one handed
// down by whatever started the program), and the descriptors libcurl keeps after a request (a kept
// connection and its wake-up sockets); each kind of child lists its own descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/state.hpp"
#include "platform/http_client.hpp"
#include "platform/jobs.hpp"
#include "operations/window_grant.hpp"
#include "support/descriptors.hpp"
#include "support/fake_uia_helper.hpp"
#include "support/job_keepers.hpp"
#include "support/link_fixture.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::descriptors_of;

// What a child started through `options` says of its shell's own descriptors ("number target" lines).
std::map<int, std::string> child_descriptors(platform::SpawnOptions options) {
  options.argv = {"/bin/sh", "-c", "find /proc/$$/fd -mindepth 1 -printf '%f %l\\n'"};
  options.pipe_stdout = true;
  auto child = platform::spawn_process(options);
  EXPECT_TRUE(child) << (child ? "" : child.error());
  if (!child) return {};
  std::string text;
  char buffer[4096];
  long got;
  while ((got = platform::read_from(child->stdout_pipe, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<std::size_t>(got));
  EXPECT_EQ(child->wait(), 0) << text;
  std::map<int, std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    found[std::stoi(line.substr(0, space))] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  return found;
}

std::string listed(const std::map<int, std::string>& descriptors) {
  std::string text;
  for (const auto& [fd, target] : descriptors) text += std::to_string(fd) + " → " + target + "\n";
  return text;
}

struct LeakyProgram {
  testing::TempHome home;
  fs::path marker = home.folder("dossier") / "descripteur-du-lanceur";
  int handed_down = -1;
  httplib::Server server;
  int port = -1;
  std::thread serving;

  LeakyProgram() {
    std::ofstream(marker) << "x";
    handed_down = ::open(marker.c_str(), O_RDONLY);  // without close-on-exec, as a launcher leaves it
    server.Get("/ping", [](const httplib::Request&, httplib::Response& answer) { answer.set_content("pong", "text/plain"); });
    port = server.bind_to_any_port("127.0.0.1");
    serving = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(2ms);
  }
  ~LeakyProgram() {
    client_.reset();  // its kept connection closes, so the server need not wait for it
    server.stop();
    serving.join();
    if (handed_down >= 0) ::close(handed_down);
  }

  // A request through the program's client, whose connection libcurl then keeps.
  void request() {
    auto client = platform::new_http_client(platform::new_cookie_jar());
    ASSERT_TRUE(client);
    HttpRequest ping;
    ping.url = "http://127.0.0.1:" + std::to_string(port) + "/ping";
    auto answer = (*client)->send(ping);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->body, "pong");
    client_ = *client;  // kept: its connection stays open
  }

  // The descriptors of this process that libcurl opened for the request: its connection to the server
  // and its local sockets (the server's own, of the test's HTTP library, are left out).
  std::vector<int> library_descriptors() const {
    std::vector<int> found;
    for (const auto& [fd, target] : descriptors_of(::getpid())) {
      if (!target.starts_with("socket:")) continue;
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
      if (address.ss_family == AF_UNIX) {
        found.push_back(fd);
        continue;
      }
      sockaddr_in peer{};
      length = sizeof peer;
      if (address.ss_family == AF_INET && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
          ntohs(peer.sin_port) == port)
        found.push_back(fd);
    }
    return found;
  }

 private:
  std::shared_ptr<HttpClient> client_;
};

TEST(Descriptors, AChildHoldsItsStreamsAndNothingOfTheProgram) {
  LeakyProgram program;
  ASSERT_GE(program.handed_down, 3);
  ASSERT_GT(program.port, 0);
  program.request();

  // What libcurl opened is close-on-exec.
  const std::vector<int> opened = program.library_descriptors();
  EXPECT_GE(opened.size(), 1u) << "no descriptor of libcurl found: " << listed(descriptors_of(::getpid()));
  for (int fd : opened) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd << " of libcurl";

  struct Case {
    const char* name;
    bool job;
  };
  for (const Case& c : {Case{"a job's command (the agent's commands, the worker, the helpers)", true},
                        Case{"a child outside any job (the opener)", false}}) {
    SCOPED_TRACE(c.name);
    platform::SpawnOptions options;
    options.own_group = c.job;
    const auto held = child_descriptors(options);
    std::set<int> numbers;
    for (const auto& [fd, target] : held) numbers.insert(fd);
    EXPECT_EQ(numbers, (std::set<int>{0, 1, 2})) << listed(held);
  }

  // The keeper started ahead for the next command holds its streams, its control socket and its
  // signal descriptor: nothing of the program either.
  std::vector<std::map<int, std::string>> keepers;
  for (int tries = 0; tries < 200 && keepers.empty(); ++tries) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (testing::is_waiting_job_keeper(pid) && ::getpgid(pid) == pid) {
        std::ifstream stat("/proc/" + name + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close_paren = text.rfind(')');
        if (close_paren == std::string::npos || std::stol(text.substr(close_paren + 4)) != ::getpid()) continue;
        keepers.push_back(descriptors_of(pid));
      }
    }
    if (keepers.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(keepers.empty()) << "no keeper waiting for a command";
  for (const auto& held : keepers) {
    for (const auto& [fd, target] : held) {
      if (fd <= 2) EXPECT_EQ(target, "/dev/null") << listed(held);
      else if (fd == 3) EXPECT_TRUE(target.starts_with("socket:")) << listed(held);
      else EXPECT_EQ(target, "anon_inode:[signalfd]") << listed(held);
    }
  }
}

TEST(Descriptors, TheUiAutomationHelperHoldsNothingOfTheProgram) {
  LeakyProgram program;
  ASSERT_GE(program.handed_down, 3);
  program.request();
  std::set<std::string> sockets;
  for (int fd : program.library_descriptors()) sockets.insert(descriptors_of(::getpid())[fd]);

  // A command ends first, so that the keeper started ahead for the next one (the helper's) starts while
  // this process holds all of the above.
  {
    platform::SpawnOptions first;
    first.argv = {"/bin/true"};
    auto child = platform::spawn_process(first);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child->wait(), 0);
  }
  std::this_thread::sleep_for(100ms);

  // The helper waits while it is looked at, then lists no window.
  testing::FakeUiaHelper helper;
  helper.mode("block");
  helper.reply(R"({"windows": []})");
  State state = new_state(nullptr, nullptr, "https://talvo.test");
  std::expected<Json, std::string> inventory;
  std::thread listing([&] { inventory = request_window_inventory(helper.app, state); });
  const int pid = helper.pid(1);
  ASSERT_GT(pid, 0);
  // The stand-in is a shell script: while it writes its files, the shell holds a redirection's file and a
  // saved copy of its output for a moment. Those pass; a descriptor handed down by the program stays.
  const auto only_script = [](const std::map<int, std::string>& fds) {
    for (const auto& [fd, target] : fds)
      if (fd > 2 && !target.ends_with("/talvo-uia.exe")) return false;
    return true;
  };
  auto held = descriptors_of(pid);
  for (int i = 0; i < 150 && !only_script(held); ++i) {
    std::this_thread::sleep_for(20ms);
    held = descriptors_of(pid);
  }
  helper.release();
  listing.join();
  EXPECT_TRUE(inventory) << inventory.error();
  // Its streams, and the script the shell reads it from.
  for (const auto& [fd, target] : held) {
    if (fd <= 2) continue;
    EXPECT_TRUE(target.ends_with("/talvo-uia.exe")) << listed(held);
    EXPECT_FALSE(sockets.contains(target)) << listed(held);
  }
}

TEST(Descriptors, WhatTheProgramInheritedIsMarkedCloseOnExecAtItsStart) {
  LeakyProgram program;
  ASSERT_GE(program.handed_down, 3);
  EXPECT_FALSE(::fcntl(program.handed_down, F_GETFD) & FD_CLOEXEC);
  platform::mark_descriptors_close_on_exec();
  EXPECT_TRUE(::fcntl(program.handed_down, F_GETFD) & FD_CLOEXEC);
  for (int stream = 0; stream <= 2; ++stream)
    EXPECT_FALSE(::fcntl(stream, F_GETFD) & FD_CLOEXEC) << "standard stream " << stream;
}

}  // namespace
}  // namespace talvo
