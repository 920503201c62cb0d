// The agent's commands cannot leave their job: a process that a command moves to a session or a
// process group of its own, or that a double fork hands up, still ends when the command's job ends
// (a foreground command's end) and with the mission's stop.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/state.hpp"
#include "operations/executor.hpp"
#include "operations/missions.hpp"
#include "support/scripted_dialogs.hpp"
#include "support/terminal_env.hpp"
#include "util/uuid.hpp"

namespace talvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each command leaves a process out of its group that writes its pid into the file "p", and waits
// until it has.
const char* const kEscapes[] = {
    "setsid sh -c 'echo $$ > p; exec sleep 300' >/dev/null 2>&1 &",
    "set -m; sh -c 'echo $$ > p; exec sleep 300' >/dev/null 2>&1 &",
    "(setsid sh -c 'echo $$ > p; exec sleep 300' >/dev/null 2>&1 &);",
    "setsid -f sh -c 'echo $$ > p; exec sleep 300' >/dev/null 2>&1;",
};
const std::string kUntilWritten = " until [ -s p ]; do sleep 0.02; done;";

class JobEscape : public ::testing::Test {
 protected:
  JobEscape() {
    testing::use_test_shells();
    Mission mission;
    mission.id = new_uuid_v4();
    mission.root = temp.path / "racine";
    mission.folder = temp.path / "sauvegardes" / mission.id;
    mission.deadline = std::chrono::steady_clock::now() + 1h;
    mission.idle_duration = 3600s;
    mission.terminal = true;
    mission.terminal_auto = true;
    state.current_mission->set(mission);
    state.session_id->set("session-1");
  }

  // A folder of its own under the mission's root for each command, so that each writes its own "p".
  std::string folder(std::size_t index) {
    const std::string name = "c" + std::to_string(index);
    fs::create_directories(temp.path / "racine" / name);
    return name;
  }
  int escapee(const std::string& name) { return testing::pid_from(temp.path / "racine" / name / "p"); }

  std::expected<Json, std::string> execute(const std::string& action, Json args) {
    args["shell"] = "bash";
    ExecutorPorts ports{dialogs, CheckContext{system_path_context(), {}, [](const Availability&) { return true; }},
                        {}, {}, {}};
    const std::string id = state.current_mission->get()->id;
    return execute_operation(nullptr, clone_state(state), Operation{id, action, std::move(args)}, ports);
  }

  testing::TempFolder temp;
  State state = new_state(nullptr, nullptr, "https://talvo.test");
  std::shared_ptr<testing::ScriptedDialogs> dialogs = std::make_shared<testing::ScriptedDialogs>();
};

TEST_F(JobEscape, AForegroundCommandTakesWhatItLeftBehindWithIt) {
  for (std::size_t i = 0; i < std::size(kEscapes); ++i) {
    SCOPED_TRACE(kEscapes[i]);
    const std::string cwd = folder(i);
    auto ran = execute("terminal.run", {{"command", kEscapes[i] + kUntilWritten + " echo fini"}, {"cwd", cwd}});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ((*ran)["result"]["exitCode"], 0) << *ran;
    EXPECT_EQ((*ran)["result"]["output"], "fini\n") << *ran;
    const int pid = escapee(cwd);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(testing::gone_within(pid, 1s)) << pid;
  }
  EXPECT_TRUE(dialogs->asked().empty());
}

TEST_F(JobEscape, TheMissionsStopEndsWhatBackgroundCommandsLeftBehind) {
  std::vector<int> pids;
  for (std::size_t i = 0; i < std::size(kEscapes); ++i) {
    const std::string cwd = folder(i);
    auto started = execute("terminal.start",
                           {{"command", kEscapes[i] + kUntilWritten + " sleep 300"}, {"cwd", cwd}, {"waitMs", 0}});
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ((*started)["result"]["running"], true) << *started;
    pids.push_back(escapee(cwd));
    ASSERT_GT(pids.back(), 0) << kEscapes[i];
  }
  for (int pid : pids) ASSERT_TRUE(testing::process_running(pid)) << pid;

  stop_everything(state);
  for (int pid : pids) EXPECT_TRUE(testing::gone_within(pid, 1s)) << pid;
  EXPECT_TRUE(dialogs->asked().empty());
}

}  // namespace
}  // namespace talvo
