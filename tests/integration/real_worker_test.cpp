// The program's client with the real Node worker laid out beside the program by the build
// (resources/node.exe and sidecar/): an agent's "files.write" goes through the executor to the worker,
// the next status's journal listing offers the stopped mission's change, and the configuration
// commands restore or keep it through the one-shot worker.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/state.hpp"
#include "link/bridge/config_commands.hpp"
#include "operations/executor.hpp"
#include "operations/journals.hpp"
#include "operations/missions.hpp"
#include "operations/node_worker.hpp"
#include "support/link_fixture.hpp"
#include "support/scripted_dialogs.hpp"
#include "support/terminal_env.hpp"
#include "support/worker_app.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

class RealWorker : public ::testing::Test {
 protected:
  RealWorker() {
    testing::sign_in(state);
    state.authorised_folder->set(projet);
    std::ofstream(projet / "rapport.txt") << "version d'origine";
    env = program_config_command_environment();
    env.dialogs = dialogs;
  }

  // A mission of the folder, with files allowed.
  std::string start() {
    Grant grant;
    grant.files = true;
    auto started = start_mission(app, state, grant);
    EXPECT_TRUE(started) << started.error();
    return state.current_mission->get()->id;
  }
  std::expected<Json, std::string> write(const std::string& path, const std::string& text) {
    ExecutorPorts ports{dialogs, check,
                        [this](AppHandlePtr a, State s, const Mission& m, const Operation& o) {
                          return run_in_node_worker(a, s, m, o, NodeWorkerSettings{check});
                        },
                        {}, {}};
    return execute_operation(app, clone_state(state),
                             Operation{state.current_mission->get()->id, "files.write",
                                       Json{{"path", path}, {"contenu", text}}},
                             ports);
  }
  Json listed() {
    auto listing = list_pending_journals(app, state);
    EXPECT_TRUE(listing) << listing.error();
    return listing ? (*listing)["missions"] : Json();
  }
  std::optional<std::string> command(const std::string& action, const std::string& mission) {
    return handle_config_command(app, state, ConfigCommand{"c", action, Json{{"mission", mission}}}, env);
  }

  testing::TempHome home;
  fs::path projet = fs::canonical(home.folder("Projet"));
  State state = new_state(nullptr, nullptr, "https://talvo.test");
  std::shared_ptr<testing::ResourceApp> app = std::make_shared<testing::ResourceApp>(fs::path(TALVO_BINARY_DIR));
  std::shared_ptr<testing::ScriptedDialogs> dialogs = std::make_shared<testing::ScriptedDialogs>();
  CheckContext check{system_path_context(), {}, [](const Availability&) { return true; }};
  ConfigCommandEnvironment env;
};

TEST_F(RealWorker, WrittenFileIsListedThenRestored) {
  const std::string id = start();
  auto written = write("rapport.txt", "version de l'agent");
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ((*written)["ok"], true) << written->dump();
  EXPECT_EQ(testing::read_text(projet / "rapport.txt"), "version de l'agent");
  // The running mission's journal is not offered.
  EXPECT_TRUE(listed().empty());

  stop_everything(state);
  const Json missions = listed();
  ASSERT_EQ(missions.size(), 1u) << missions.dump();
  EXPECT_EQ(missions[0]["mission"], id);
  EXPECT_EQ(missions[0]["dossier"], projet.string());
  EXPECT_EQ(missions[0]["modifications"], 1);
  EXPECT_EQ(missions[0]["apercu"][0]["path"], "rapport.txt");

  EXPECT_EQ(command("undo", id), std::nullopt);
  EXPECT_EQ(testing::read_text(projet / "rapport.txt"), "version d'origine");
  EXPECT_TRUE(listed().empty());
  EXPECT_TRUE(dialogs->asked().empty());
}

TEST_F(RealWorker, KeptChangesStayAndAreNoLongerOffered) {
  const std::string id = start();
  auto written = write("nouveau.txt", "créé par l'agent");
  ASSERT_TRUE(written) << written.error();
  stop_everything(state);
  ASSERT_EQ(listed().size(), 1u);
  EXPECT_EQ(listed()[0]["creations"], 1);

  EXPECT_EQ(command("keep", id), std::nullopt);
  EXPECT_EQ(testing::read_text(projet / "nouveau.txt"), "créé par l'agent");
  EXPECT_TRUE(listed().empty());
  // Nothing is left to restore: undo now leaves the file as it is.
  EXPECT_EQ(command("undo", id), std::nullopt);
  EXPECT_TRUE(fs::exists(projet / "nouveau.txt"));
}

}  // namespace
}  // namespace talvo
