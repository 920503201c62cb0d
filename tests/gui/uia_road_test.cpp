// The whole road of a window grant, with the real UI-automation helper on a private X desktop:
// "files.open" opens a document of the test's own type through the desktop's opener, which starts
// the test application; the program finds its new window, grants it to the mission, and "ui.invoke"
// then clicks one of its buttons.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <signal.h>
#include <thread>

#include "core/state.hpp"
#include "operations/executor.hpp"
#include "operations/window_grant.hpp"
#include "platform/jobs.hpp"
#include "support/fake_uia_helper.hpp"
#include "support/scripted_dialogs.hpp"
#include "support/terminal_env.hpp"
#include "support/uia_desktop.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kMissionId = "5d0c9f3a-2b7e-4c1d-8a6f-0e9b7c4d2a15";

// Environment variables of the test process for one test, put back at its end.
class EnvScope {
 public:
  explicit EnvScope(const std::map<std::string, std::string>& values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~EnvScope() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

void write_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A document type of the test's own ("*.essai.odt"), opened by the test application: its MIME type
// in the data folder's database, its application's desktop file, and that application as the
// default for it.
std::string register_document_type(const fs::path& data, const fs::path& config) {
  write_file(data / "mime" / "packages" / "talvo-essai.xml",
             R"(<?xml version="1.0" encoding="UTF-8"?>
<mime-info xmlns="http://www.freedesktop.org/standards/shared-mime-info">
  <mime-type type="application/x-talvo-essai">
    <comment>Document d'essai</comment>
    <glob pattern="*.essai.odt" weight="100"/>
  </mime-type>
</mime-info>
)");
  platform::SpawnOptions update;
  update.argv = {"update-mime-database", (data / "mime").string()};
  auto updating = platform::spawn_process(update);
  if (!updating) return "update-mime-database: " + updating.error();
  if (updating->wait() != 0) return "update-mime-database failed";
  write_file(data / "applications" / "talvo-essai.desktop",
             std::string("[Desktop Entry]\nType=Application\nName=Essai\nNoDisplay=true\nExec=\"") +
                 TALVO_UIA_FIXTURE_APP + "\" %f\nMimeType=application/x-talvo-essai;\n");
  write_file(config / "mimeapps.list", "[Default Applications]\napplication/x-talvo-essai=talvo-essai.desktop\n");
  return {};
}

bool tree_has(const Json& nodes, const std::string& name) {
  if (!nodes.is_array()) return false;
  for (const Json& node : nodes) {
    if (node.value("name", "") == name) return true;
    if (node.contains("children") && tree_has(node["children"], name)) return true;
  }
  return false;
}

TEST(UiaRoad, AnOpenedDocumentsWindowIsGrantedThenDrivenThroughTheHelper) {
  testing::UiaDesktop desktop(testing::UiaDesktop::Options{.application = false});
  ASSERT_EQ(desktop.failure(), "");

  // The program and everything it starts see this desktop and a home of the test's own. The opener
  // runs as under a GNOME session (gio); no session bus is reachable, so none is started for it.
  testing::TempFolder home;
  const fs::path data = home.path / "data";
  const fs::path config = home.path / "config";
  fs::create_directories(home.path / "run");
  fs::permissions(home.path / "run", fs::perms::owner_all);
  ASSERT_EQ(register_document_type(data, config), "");
  EnvScope env({{"DISPLAY", DisplayString(desktop.x())},
                {"HOME", home.path.string()},
                {"XDG_DATA_HOME", data.string()},
                {"XDG_CONFIG_HOME", config.string()},
                {"XDG_CACHE_HOME", (home.path / "cache").string()},
                {"XDG_RUNTIME_DIR", (home.path / "run").string()},
                {"XDG_DATA_DIRS", "/usr/local/share:/usr/share"},
                {"XDG_CURRENT_DESKTOP", "GNOME"},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path / "run" / "sans-bus").string()},
                {"GSETTINGS_BACKEND", "memory"},
                {"GDK_BACKEND", "x11"},
                {"PATH", "/usr/local/bin:/usr/bin:/bin"}});

  const fs::path root = home.path / "Projet";
  write_file(root / "Rapport.essai.odt", "essai\n");
  State state = new_state(nullptr, nullptr, "https://talvo.test");
  Mission mission;
  mission.id = kMissionId;
  mission.root = root;
  mission.folder = home.path / "sauvegardes" / kMissionId;
  mission.deadline = std::chrono::steady_clock::now() + 1h;
  mission.idle_duration = 3600s;
  mission.documents = true;
  state.current_mission->set(mission);

  auto dialogs = std::make_shared<testing::ScriptedDialogs>();
  dialogs->answer("yes");
  ExecutorPorts ports{dialogs, CheckContext{system_path_context(), {}, [](const Availability&) { return true; }}, {}, {}, {}};
  use_window_helper(ports, platform::system_url_opener());
  // The program's resource folder: the build's, where the real helper is laid out.
  auto app = std::make_shared<testing::ResourceApp>(fs::path(TALVO_RESOURCE_FOLDER));
  auto execute = [&](const std::string& action, Json args) {
    return execute_operation(app, clone_state(state), Operation{kMissionId, action, std::move(args)}, ports);
  };

  auto opened = execute("files.open", {{"path", "Rapport.essai.odt"}});
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_EQ((*opened)["result"]["verified"], true) << opened->dump();
  EXPECT_EQ(dialogs->asked().size(), 1u);
  const Json pid = (*opened)["result"]["pid"];
  ASSERT_TRUE(pid.is_number_unsigned());
  const auto app_pid = pid.get<pid_t>();
  const auto windows = state.current_mission->get()->windows;
  ASSERT_EQ(windows.size(), 1u);
  const Json& grant = windows.begin()->second;
  EXPECT_EQ(grant["pid"], pid);
  EXPECT_EQ(grant["exe"], fs::canonical(TALVO_UIA_FIXTURE_APP).string());
  EXPECT_EQ(grant["title"], (fs::canonical(root) / "Rapport.essai.odt").string());

  // The application answers on the accessibility bus a moment after its window shows.
  std::expected<Json, std::string> snapshot = std::unexpected(std::string("pas encore"));
  for (const auto end = std::chrono::steady_clock::now() + 30s; !snapshot && std::chrono::steady_clock::now() < end;) {
    snapshot = execute("ui.snapshot", {{"pid", pid}});
    if (!snapshot) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_TRUE(tree_has((*snapshot)["tree"], "Clics : 0")) << snapshot->dump();

  auto invoked = execute("ui.invoke", {{"pid", pid}, {"name", "Compter"}, {"element", "push button"}});
  ASSERT_TRUE(invoked) << invoked.error();
  EXPECT_EQ((*invoked)["invoked"]["name"], "Compter");
  snapshot = execute("ui.snapshot", {{"pid", pid}});
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_TRUE(tree_has((*snapshot)["tree"], "Clics : 1")) << snapshot->dump();

  // The document's application runs outside any job: the test ends it (it came back to the test
  // process, the desktop's subreaper, when the opener left).
  ::kill(app_pid, SIGKILL);
  int status = 0;
  ::waitpid(app_pid, &status, 0);
  desktop.stop();
  EXPECT_TRUE(desktop.leftovers().empty()) << "processes survived the desktop";
}

}  // namespace
}  // namespace talvo
