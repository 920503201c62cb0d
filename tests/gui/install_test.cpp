// The program as `cmake --install` lays it out in a folder of its own: from there, the program's
// clients list the windows of a private X server through the installed UI-automation helper, and run a
// file operation and an Office-engine operation through the installed Node worker and Office helper.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/state.hpp"
#include "operations/node_worker.hpp"
#include "operations/policy/operation_check.hpp"
#include "operations/window_grant.hpp"
#include "platform/jobs.hpp"
#include "support/resource_app.hpp"
#include "support/terminal_env.hpp"
#include "support/uia_desktop.hpp"
#include "util/uuid.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An environment variable of the test process, put back at the end of the scope.
class EnvVariable {
 public:
  EnvVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVariable() {
    if (saved_)
      ::setenv(name_, saved_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Installs the build into `prefix`; the installer's output when it fails.
std::optional<std::string> install_into(const fs::path& prefix) {
  platform::SpawnOptions options;
  options.argv = {TALVO_CMAKE_COMMAND, "--install", TALVO_BINARY_DIR, "--prefix", prefix.string()};
  options.pipe_stdout = options.pipe_stderr = true;
  auto installer = platform::spawn_process(options);
  if (!installer) return installer.error();
  std::string output;
  char block[4096];
  for (long got; (got = platform::read_from(installer->stdout_pipe, block, sizeof block)) > 0;) output.append(block, got);
  for (long got; (got = platform::read_from(installer->stderr_pipe, block, sizeof block)) > 0;) output.append(block, got);
  if (installer->wait() != 0) return output;
  return std::nullopt;
}

TEST(InstalledProgram, ItsHelpersAndItsWorkerRunFromTheInstalledFolder) {
  testing::TempFolder scratch;
  const auto failed = install_into(scratch.path / "prefix");
  ASSERT_FALSE(failed) << *failed;
  const fs::path folder = scratch.path / "prefix" / TALVO_INSTALL_DIR;
  // The layout of the build's program folder.
  for (const char* program : {"talvo-desktop", "talvo-job-keeper", "resources/node.exe", "resources/talvo-office.exe",
                              "resources/talvo-uia.exe"})
    EXPECT_TRUE(platform::is_executable_file((folder / program).string())) << program;
  EXPECT_TRUE(fs::is_regular_file(folder / "sidecar" / "worker.mjs"));
  auto app = std::make_shared<testing::ResourceApp>(folder);
  State state = new_state(nullptr, nullptr, "https://talvo.test");

  // The window list, through the installed helper, on a private X server showing the test application.
  {
    testing::UiaDesktop desktop(testing::UiaDesktop::Options{.buses = false});
    ASSERT_EQ(desktop.failure(), "");
    EnvVariable display("DISPLAY", DisplayString(desktop.x()));
    auto inventory = request_window_inventory(app, state);
    ASSERT_TRUE(inventory) << inventory.error();
    ASSERT_TRUE((*inventory)["windows"].is_array()) << inventory->dump();
    bool listed = false;
    for (const Json& window : (*inventory)["windows"])
      listed = listed || (window["pid"] == desktop.app_pid() && window["title"] == desktop.title());
    EXPECT_TRUE(listed) << inventory->dump();
  }

  // A file operation and an operation of the Office engine, through the installed worker.
  const fs::path root = scratch.path / "Projet";
  fs::create_directories(root);
  Mission mission;
  mission.id = new_uuid_v4();
  mission.root = root;
  mission.folder = scratch.path / "sauvegardes" / mission.id;
  mission.deadline = std::chrono::steady_clock::now() + 1h;
  mission.idle_duration = 3600s;
  mission.files = mission.documents = true;
  state.current_mission->set(mission);
  const CheckContext check{system_path_context(), {}, [](const Availability&) { return true; }};
  auto run = [&](const std::string& action, Json args) {
    return run_in_node_worker(app, clone_state(state), mission, Operation{mission.id, action, std::move(args)},
                              NodeWorkerSettings{check});
  };

  auto written = run("files.write", {{"path", "notes.txt"}, {"contenu", "écrit par le compagnon installé"}});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ((*written)["ok"], true) << written->dump();
  EXPECT_EQ(testing::read_text(root / "notes.txt"), "écrit par le compagnon installé");

  auto workbook = run("document.excel", {{"path", "ventes.xlsx"},
                                         {"sheets", Json::array({{{"name", "Ventes"},
                                                                  {"rows", Json::array({Json::array({2, 3, "=A1*B1"})})}}})}});
  ASSERT_TRUE(workbook) << workbook.error();
  ASSERT_EQ((*workbook)["ok"], true) << workbook->dump();
  auto recalculated = run("document.excel_recalculer", {{"path", "ventes.xlsx"}, {"output", "ventes-calcul.xlsx"}});
  ASSERT_TRUE(recalculated) << recalculated.error();
  EXPECT_EQ((*recalculated)["ok"], true) << recalculated->dump();
  EXPECT_EQ((*recalculated)["formulas"], 1) << recalculated->dump();
  EXPECT_TRUE(fs::is_regular_file(root / "ventes-calcul.xlsx"));
}

}  // namespace
}  // namespace talvo
