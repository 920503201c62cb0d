#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "operations/terminal/background.hpp"
#include "operations/terminal/foreground.hpp"
#include "support/terminal_env.hpp"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;

class Terminal : public ::testing::Test {
 protected:
  void SetUp() override { testing::use_test_shells(); }

  std::expected<Json, std::string> run(const std::string& command, ShellKind shell = ShellKind::Bash,
                                       std::uint64_t timeout = 30) {
    return run_foreground_command(folder.path, ".", command, shell, timeout, [this](platform::JobHandle job) {
      told.push_back(job);
    });
  }

  TempFolder folder;
  std::vector<platform::JobHandle> told;
};

TEST_F(Terminal, AnswersExitCodeBothStreamsAndFolder) {
  auto result = run("echo out; echo err >&2; pwd; exit 3");
  ASSERT_TRUE(result) << result.error();
  const Json& r = (*result)["result"];
  EXPECT_EQ((*result)["ok"], true);
  EXPECT_EQ(r["exitCode"], 3);
  EXPECT_EQ(r["timedOut"], false);
  EXPECT_EQ(r["truncated"], false);
  EXPECT_EQ(r["shell"], "bash");
  EXPECT_EQ(r["cwd"], ".");
  const std::string output = r["output"];
  EXPECT_NE(output.find("out\n"), std::string::npos) << output;
  EXPECT_NE(output.find("err\n"), std::string::npos) << output;
  EXPECT_NE(output.find(std::filesystem::canonical(folder.path).string() + "\n"), std::string::npos) << output;
  // The job was handed over once started, then taken back once ended.
  ASSERT_EQ(told.size(), 2u);
  EXPECT_TRUE(told[0]);
  EXPECT_FALSE(told[1]);
}

TEST_F(Terminal, EveryShellGetsTheFixedEnvironment) {
  ::setenv("NO_COLOR", "0", 1);
  ::setenv("FORCE_COLOR", "1", 1);
  const std::string show = "echo \"[$GIT_TERMINAL_PROMPT|$GCM_INTERACTIVE|$NO_COLOR|$FORCE_COLOR|$TALVO_DESKTOP]\"";
  for (ShellKind shell : {ShellKind::Bash, ShellKind::PowerShell, ShellKind::Cmd}) {
    auto result = run(show, shell);
    ASSERT_TRUE(result) << result.error();
    // The fake pwsh and cmd answer 97 or 98 when their arguments are not exactly the expected ones.
    EXPECT_EQ((*result)["result"]["exitCode"], 0) << shell_display_name(shell) << (*result)["result"]["output"];
    EXPECT_EQ((*result)["result"]["output"], "[0|never|1|0|1]\n") << shell_display_name(shell);
    EXPECT_EQ((*result)["result"]["shell"], std::string(shell_display_name(shell)));
  }
}

TEST_F(Terminal, KeepsTheLastSixtyThousandBytes) {
  // 30 000 lines of ten bytes: 300 000 bytes.
  auto result = run("seq -f '%09g' 1 30000");
  ASSERT_TRUE(result) << result.error();
  const Json& r = (*result)["result"];
  EXPECT_EQ(r["truncated"], true);
  std::string expected;
  for (int line = 24001; line <= 30000; ++line) {
    char text[16];
    std::snprintf(text, sizeof text, "%09d\n", line);
    expected += text;
  }
  EXPECT_EQ(r["output"].get<std::string>().size(), 60000u);
  EXPECT_TRUE(r["output"] == expected);
}

TEST_F(Terminal, TimeOutEndsTheCommandAndWhatItStarted) {
  const auto pid_file = folder.path / "grandchild";
  const auto start = std::chrono::steady_clock::now();
  auto result = run("sleep 120 & echo $! > grandchild; sleep 120", ShellKind::Bash, 1);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result) << result.error();
  const Json& r = (*result)["result"];
  EXPECT_EQ(r["timedOut"], true);
  EXPECT_EQ(r["exitCode"], 1);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 2500ms);
  EXPECT_GE(r["durationMs"].get<std::uint64_t>(), 1000u);
  const int grandchild = testing::pid_from(pid_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(testing::gone_within(grandchild, 2s));
}

TEST_F(Terminal, ABackgroundedProcessDoesNotOutliveItsCommand) {
  // The grandchild keeps the output pipe open: the drain gives up after two seconds and the job ends it.
  auto result = run("sleep 120 & echo $! > grandchild; echo fini");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["result"]["exitCode"], 0);
  EXPECT_EQ((*result)["result"]["output"], "fini\n");
  const int grandchild = testing::pid_from(folder.path / "grandchild");
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(testing::gone_within(grandchild, 2s));
}

TEST_F(Terminal, MissingShellsGiveTheirTexts) {
  ::setenv("PATH", "/nonexistent-folder", 1);
  ::setenv("ComSpec", "/nonexistent-folder/cmd.exe", 1);
  EXPECT_EQ(run("echo x", ShellKind::PowerShell),
            std::unexpected(std::string("Lancement impossible (powershell) : No such file or directory (os error 2)")));
  EXPECT_EQ(run("echo x", ShellKind::Cmd),
            std::unexpected(std::string("Lancement impossible (cmd) : No such file or directory (os error 2)")));
  EXPECT_EQ(run("echo x", ShellKind::Bash),
            std::unexpected(std::string("Git Bash introuvable sur ce PC : utilisez PowerShell (par défaut) ou "
                                        "installez Git pour Windows")));
  EXPECT_TRUE(told.empty());
}

TEST_F(Terminal, AFailedStatusQueryEndsTheCommand) {
  // Asking fails once the shell is under way (it has written its pid).
  const auto pid_file = folder.path / "shell";
  const ExitPoll failing = [&pid_file](platform::ChildProcess& child) -> std::expected<std::optional<int>, std::string> {
    if (!testing::read_text(pid_file).ends_with("\n")) return child.poll_exit();
    return std::unexpected(std::string("No child processes (os error 10)"));
  };
  auto result = run_foreground_command(
      folder.path, ".", "echo $$ > shell; sleep 120", ShellKind::Bash, 30,
      [this](platform::JobHandle job) { told.push_back(job); }, failing);
  EXPECT_EQ(result, std::unexpected(std::string("No child processes (os error 10)")));
  ASSERT_EQ(told.size(), 2u);
  EXPECT_FALSE(told[1]);
  const int shell = testing::pid_from(pid_file);
  ASSERT_GT(shell, 0);
  EXPECT_TRUE(testing::gone_within(shell, 2s));
}

TEST_F(Terminal, ATimeOutWhoseWaitFailsHasNoExitCode) {
  // The shell is reaped behind the command's back, so it looks still running until the time-out and
  // the wait after the kill can no longer give its exit code: null, not a made-up 1.
  const ExitPoll reaped = [](platform::ChildProcess& child) -> std::expected<std::optional<int>, std::string> {
    int status = 0;
    ::waitpid(child.pid(), &status, 0);
    return std::optional<int>{};
  };
  auto result = run_foreground_command(
      folder.path, ".", "echo fini", ShellKind::Bash, 1, [this](platform::JobHandle job) { told.push_back(job); },
      reaped);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["result"]["timedOut"], true);
  EXPECT_TRUE((*result)["result"]["exitCode"].is_null()) << (*result)["result"]["exitCode"];
  EXPECT_EQ((*result)["result"]["output"], "fini\n");
  ASSERT_EQ(told.size(), 2u);
  EXPECT_FALSE(told[1]);
}

// Background commands.
class Background : public Terminal {
 protected:
  std::expected<Json, std::string> start(const std::string& command, std::uint64_t wait_ms,
                                         const std::string& owner = "mission-a") {
    return run_background_command(registry, owner, folder.path, "src", command, ShellKind::Bash, wait_ms,
                                  [this](platform::JobHandle job) { started_jobs.push_back(job); });
  }
  std::size_t registered() {
    return registry.with([](const auto& commands) { return commands.size(); });
  }

  BackgroundRegistry registry;
  std::vector<platform::JobHandle> started_jobs;
};

TEST_F(Background, AQuickCommandEndsWithinTheWaitAndStaysReadable) {
  auto started = start("printf 'bonjour\\r\\n'; exit 4", 3000);
  ASSERT_TRUE(started) << started.error();
  const Json& r = (*started)["result"];
  EXPECT_EQ(r["running"], false);
  EXPECT_EQ(r["exitCode"], 4);
  EXPECT_EQ(r["output"], "bonjour\n");
  EXPECT_EQ(r["shell"], "bash");
  EXPECT_EQ(r["cwd"], "src");
  EXPECT_EQ(r["command"], "printf 'bonjour\\r\\n'; exit 4");
  EXPECT_LT(r["elapsedMs"].get<std::uint64_t>(), 3000u);
  EXPECT_EQ(started_jobs.size(), 1u);
  const std::string id = r["id"];
  EXPECT_EQ(id.size(), 36u);

  auto read = background_command_status(registry, "mission-a", id, 0);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["result"]["output"], "");
  EXPECT_EQ((*read)["result"]["truncated"], false);
  EXPECT_EQ((*read)["result"]["exitCode"], 4);
  EXPECT_EQ((*read)["result"]["id"], id);

  // Unknown to another mission, and in another letter case.
  const std::string unknown = "Commande d'arrière-plan inconnue (terminée avec la mission, ou id erroné)";
  EXPECT_EQ(background_command_status(registry, "mission-b", id, 0), std::unexpected(unknown));
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(background_command_status(registry, "mission-a", upper, 0), std::unexpected(unknown));

  // The next start forgets the ended command.
  auto next = start("sleep 30", 0);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(registered(), 1u);
  EXPECT_EQ(background_command_status(registry, "mission-a", id, 0), std::unexpected(unknown));
}

TEST_F(Background, AtMostFourRunAndStopEndsOne) {
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    auto started = start("echo $$ > pid" + std::to_string(i) + "; sleep 60", 0);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ((*started)["result"]["running"], true);
    EXPECT_TRUE((*started)["result"]["exitCode"].is_null());
    ids.push_back((*started)["result"]["id"]);
  }
  const std::string four =
      "4 commandes tournent déjà en arrière-plan : arrêtez-en une (terminal.stop) avant d'en lancer une autre";
  EXPECT_EQ(start("echo cinq", 0), std::unexpected(four));
  EXPECT_EQ(started_jobs.size(), 4u);
  const int first_pid = testing::pid_from(folder.path / "pid0");
  ASSERT_TRUE(testing::process_running(first_pid));

  auto stopped = stop_background_command(registry, "mission-a", ids[0]);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ((*stopped)["result"]["running"], false);
  EXPECT_EQ((*stopped)["result"]["exitCode"], 1);
  EXPECT_EQ((*stopped)["result"]["stopped"], true);
  EXPECT_EQ((*stopped)["result"]["id"], ids[0]);
  EXPECT_TRUE(testing::gone_within(first_pid, 2s));
  EXPECT_EQ(stop_background_command(registry, "mission-a", ids[0]),
            std::unexpected(std::string("Commande d'arrière-plan inconnue")));

  auto fifth = start("echo cinq", 2000);
  ASSERT_TRUE(fifth) << fifth.error();
  EXPECT_EQ((*fifth)["result"]["output"], "cinq\n");

  // A start for another mission drops this mission's commands, which ends them.
  const int second_pid = testing::pid_from(folder.path / "pid1");
  ASSERT_TRUE(testing::process_running(second_pid));
  auto other = start("true", 1000, "mission-b");
  ASSERT_TRUE(other) << other.error();
  EXPECT_TRUE(testing::gone_within(second_pid, 2s));
  EXPECT_EQ(registered(), 1u);  // only the other mission's (ended) command remains until the next prune
}

TEST_F(Background, EmptyingTheRegistryEndsItsCommands) {
  auto started = start("echo $$ > pid; sleep 60", 0);
  ASSERT_TRUE(started) << started.error();
  const int pid = testing::pid_from(folder.path / "pid");
  ASSERT_TRUE(testing::process_running(pid));
  registry.with([](std::map<std::string, RunningCommand>& commands) { commands.clear(); });
  EXPECT_FALSE(testing::process_running(pid));
}

TEST_F(Background, OutputBetweenReadsKeepsTheLastSixtyThousandBytes) {
  auto started = start("echo debut; sleep 0.5; seq -f '%09g' 1 30000; sleep 60", 200);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)["result"]["output"], "debut\n");
  const std::string id = (*started)["result"]["id"];
  std::this_thread::sleep_for(1500ms);
  auto read = background_command_status(registry, "mission-a", id, 0);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["result"]["truncated"], true);
  EXPECT_EQ((*read)["result"]["running"], true);
  const std::string output = (*read)["result"]["output"];
  EXPECT_EQ(output.size(), 60000u);
  EXPECT_TRUE(output.ends_with("000030000\n"));
  auto again = background_command_status(registry, "mission-a", id, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["result"]["output"], "");
  EXPECT_EQ((*again)["result"]["truncated"], false);
}

}  // namespace
}  // namespace talvo
