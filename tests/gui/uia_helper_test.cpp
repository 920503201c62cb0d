// The UI-automation helper against a real GTK application, on a private X server with its own
// session and accessibility buses: the window list, the snapshot, the three actions and the
// refusals. Each test builds its desktop and ends it, checking that nothing it started survives.

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "support/uia_desktop.hpp"

namespace {

using talvo::testing::EnvChanges;
using talvo::testing::HelperRun;
using talvo::testing::UiaDesktop;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::size_t kReplyLimit = 128000;

// Every node of a snapshot's tree, depth first.
void each_node(const json& nodes, const std::function<void(const json&)>& visit) {
  if (!nodes.is_array()) return;
  for (const auto& node : nodes) {
    visit(node);
    if (node.contains("children")) each_node(node["children"], visit);
  }
}

std::optional<json> node_named(const json& tree, const std::string& name, const std::string& role) {
  std::optional<json> found;
  each_node(tree, [&](const json& node) {
    if (!found && node.value("name", "") == name && node.value("role", "") == role) found = node;
  });
  return found;
}

bool has_state(const json& node, const std::string& state) {
  if (!node.contains("states")) return false;
  for (const auto& listed : node["states"])
    if (listed == state) return true;
  return false;
}

// The start-time ticks of a process (field 22 of /proc/{pid}/stat), read here independently.
std::string start_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
  }
  return field;
}

// A plain top-level window of the test process itself (no _NET_WM_PID), mapped unless told.
Window make_window(Display* display, bool map = true, bool override_redirect = false) {
  XSetWindowAttributes attributes{};
  attributes.override_redirect = override_redirect ? True : False;
  const Window window = XCreateWindow(display, DefaultRootWindow(display), 10, 10, 50, 50, 0, CopyFromParent,
                                      InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
  XStoreName(display, window, "fen\xeatre du test");  // WM_NAME is Latin-1
  if (map) XMapWindow(display, window);
  XSync(display, False);
  return window;
}

std::optional<json> listed_handle(const HelperRun& run, Window window) {
  if (!run.ok()) return std::nullopt;
  for (const auto& listed : run.reply["windows"])
    if (listed["handle"] == static_cast<std::uint64_t>(window)) return listed;
  return std::nullopt;
}

class UiaHelper : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!desktop_) return;
    desktop_->stop();
    EXPECT_TRUE(desktop_->leftovers().empty()) << "processes survived the desktop";
  }

  // Starts the desktop; the application's window as "windows" lists it, once the application
  // answers on the accessibility bus.
  json start(UiaDesktop::Options options = {}) {
    desktop_ = std::make_unique<UiaDesktop>(options);
    if (!desktop_->failure().empty()) {
      ADD_FAILURE() << desktop_->failure();
      return {};
    }
    if (!options.application) return {};
    auto window = desktop_->listed_window();
    if (!window) {
      ADD_FAILURE() << "the application's window is not listed";
      return {};
    }
    if (options.buses && !desktop_->wait_accessible(*window))
      ADD_FAILURE() << "the application never answered on the accessibility bus";
    return *window;
  }

  HelperRun act(const json& grant, const std::string& op, json args = {}) {
    return desktop_->request(UiaDesktop::for_window(grant, op, std::move(args)));
  }

  std::unique_ptr<UiaDesktop> desktop_;
};

TEST_F(UiaHelper, WindowsListsTheApplicationWithItsProcessTitleAndExecutable) {
  const json window = start(UiaDesktop::Options{.buses = false});
  ASSERT_FALSE(window.is_null());
  EXPECT_EQ(window["title"], desktop_->title());
  EXPECT_EQ(window["exe"], std::filesystem::canonical(TALVO_UIA_FIXTURE_APP).string());
  EXPECT_TRUE(window["handle"].is_number_unsigned());
  // The start time is the process's own, as /proc tells it.
  const std::string started = window["started"];
  const std::string ticks = start_ticks(desktop_->app_pid());
  ASSERT_FALSE(ticks.empty());
  EXPECT_TRUE(started.ends_with("/" + ticks)) << started;
  // Listing again gives the same object: the program compares them as JSON values.
  EXPECT_EQ(desktop_->listed_window(), window);

  // No window manager here: the root's mapped windows are listed; unmapped and override-redirect
  // windows (menus, tooltips) are not.
  Display* x = desktop_->x();
  const Window hidden = make_window(x, false);
  const Window popup = make_window(x, true, true);
  const auto run = desktop_->request({{"op", "windows"}});
  ASSERT_TRUE(run.ok()) << run.output;
  EXPECT_TRUE(run.exited_with(0));
  EXPECT_FALSE(listed_handle(run, hidden));
  EXPECT_FALSE(listed_handle(run, popup));
  EXPECT_LT(run.output.size(), kReplyLimit);
  EXPECT_EQ(run.output.back(), '\n');
}

TEST_F(UiaHelper, TheProcessOfAWindowIsTheOneTheServerKnows) {
  start(UiaDesktop::Options{.buses = false});
  Display* x = desktop_->x();

  // A window without _NET_WM_PID: the X server knows its client's process.
  const Window plain = make_window(x);
  auto run = desktop_->request({{"op", "windows"}});
  auto listed = listed_handle(run, plain);
  ASSERT_TRUE(listed) << run.output;
  EXPECT_EQ((*listed)["pid"], static_cast<std::uint64_t>(::getpid()));
  EXPECT_EQ((*listed)["title"], "fenêtre du test");

  // A window that claims another process's id is still the test's own.
  const Atom net_wm_pid = XInternAtom(x, "_NET_WM_PID", False);
  const unsigned long claimed = static_cast<unsigned long>(desktop_->app_pid());
  XChangeProperty(x, plain, net_wm_pid, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&claimed), 1);
  XSync(x, False);
  run = desktop_->request({{"op", "windows"}});
  listed = listed_handle(run, plain);
  ASSERT_TRUE(listed) << run.output;
  EXPECT_EQ((*listed)["pid"], static_cast<std::uint64_t>(::getpid()));
}

TEST_F(UiaHelper, AWindowManagersClientListIsUsedWhenThereIsOne) {
  const json app = start(UiaDesktop::Options{.buses = false});
  ASSERT_FALSE(app.is_null());
  Display* x = desktop_->x();
  const Window own = make_window(x);

  // The list names the application's window and a window that no longer exists.
  const Atom client_list = XInternAtom(x, "_NET_CLIENT_LIST", False);
  const unsigned long clients[] = {0x7ffff1UL, app["handle"].get<unsigned long>()};
  XChangeProperty(x, DefaultRootWindow(x), client_list, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(clients), 2);
  XSync(x, False);
  auto run = desktop_->request({{"op", "windows"}});
  ASSERT_TRUE(run.ok()) << run.output;
  ASSERT_EQ(run.reply["windows"].size(), 1u) << run.output;
  EXPECT_EQ(run.reply["windows"][0], app);

  // Without the list, the test's own mapped window shows again.
  XDeleteProperty(x, DefaultRootWindow(x), client_list);
  XSync(x, False);
  run = desktop_->request({{"op", "windows"}});
  EXPECT_TRUE(listed_handle(run, own)) << run.output;
}

TEST_F(UiaHelper, SnapshotShowsTheControlsButNoPassword) {
  const json grant = start();
  ASSERT_FALSE(grant.is_null());
  const auto run = act(grant, "snapshot");
  ASSERT_TRUE(run.ok()) << run.output;
  EXPECT_TRUE(run.exited_with(0));
  EXPECT_EQ(run.reply["pid"], grant["pid"]);
  EXPECT_EQ(run.reply["title"], desktop_->title());
  EXPECT_EQ(run.reply["truncated"], false);
  const json& tree = run.reply["tree"];

  const auto frame = node_named(tree, desktop_->title(), "frame");
  ASSERT_TRUE(frame) << run.output;
  const auto button = node_named(tree, "Compter", "push button");
  ASSERT_TRUE(button) << run.output;
  EXPECT_TRUE(has_state(*button, "enabled"));
  const auto inactive = node_named(tree, "Inactif", "push button");
  ASSERT_TRUE(inactive);
  EXPECT_FALSE(has_state(*inactive, "enabled"));
  const auto field = node_named(tree, "Nom", "text");
  ASSERT_TRUE(field);
  EXPECT_TRUE(has_state(*field, "editable"));
  EXPECT_EQ((*field)["text"], "");
  const auto list = node_named(tree, "Fruits", "list box");
  ASSERT_TRUE(list);
  for (const char* fruit : {"Pomme", "Poire", "Prune"}) EXPECT_TRUE(node_named((*list)["children"], fruit, "label"));

  // The password field is shown, its content never.
  const auto secret = node_named(tree, "Secret", "password text");
  ASSERT_TRUE(secret);
  EXPECT_FALSE(secret->contains("text"));
  EXPECT_EQ(run.output.find("motdepasse-du-test"), std::string::npos);
  EXPECT_LT(run.output.size(), kReplyLimit);

  // The process's other window is not part of this grant.
  EXPECT_FALSE(node_named(tree, "Autre document", "frame"));
  EXPECT_EQ(run.output.find("Effacer l'autre document"), std::string::npos);
}

TEST_F(UiaHelper, ATreeTooLargeForOneReplyKeepsItsUpperPart) {
  const json grant = start(UiaDesktop::Options{.labels = 1500});
  ASSERT_FALSE(grant.is_null());
  const auto run = act(grant, "snapshot");
  ASSERT_TRUE(run.ok()) << run.output.substr(0, 500);
  EXPECT_EQ(run.reply["truncated"], true);
  EXPECT_LT(run.output.size(), kReplyLimit);
  EXPECT_GT(run.output.size(), kReplyLimit / 2);
  // The controls near the top of the window are kept; only the far end of the long list goes.
  EXPECT_TRUE(node_named(run.reply["tree"], "Compter", "push button"));
  EXPECT_TRUE(node_named(run.reply["tree"], "Étiquette 0 " + std::string(100, 'x'), "label"));
  EXPECT_FALSE(node_named(run.reply["tree"], "Étiquette 1499 " + std::string(100, 'x'), "label"));
}

TEST_F(UiaHelper, OnlyTheGrantedWindowAndItsDialogsAreDriven) {
  const json grant = start();
  ASSERT_FALSE(grant.is_null());
  const auto other = desktop_->listed_window(std::nullopt, "Autre document");
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)["pid"], grant["pid"]);
  EXPECT_NE((*other)["handle"], grant["handle"]);

  // The main window's grant does not reach the other window, and the reverse.
  auto run = act(grant, "invoke", {{"name", "Effacer l'autre document"}});
  EXPECT_EQ(run.error(), "Aucun élément « Effacer l'autre document » dans la fenêtre.");
  run = act(*other, "invoke", {{"name", "Compter"}});
  EXPECT_EQ(run.error(), "Aucun élément « Compter » dans la fenêtre.");
  run = act(*other, "invoke", {{"name", "Effacer l'autre document"}});
  ASSERT_TRUE(run.ok()) << run.output;
  EXPECT_TRUE(desktop_->wait_app_line("other clicked"));

  // A dialog the granted window opens belongs to it.
  ASSERT_TRUE(act(grant, "invoke", {{"name", "Ouvrir la boîte"}}).ok());
  ASSERT_TRUE(desktop_->wait_app_line("dialog open"));
  bool shown = false;
  for (int i = 0; i < 100 && !shown; ++i) {
    run = act(grant, "snapshot");
    shown = run.ok() && node_named(run.reply["tree"], "Fermer la boîte", "push button").has_value();
    if (!shown) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(shown) << run.output;
  EXPECT_TRUE(node_named(run.reply["tree"], "Boîte de dialogue", "frame"));
  EXPECT_EQ(act(*other, "invoke", {{"name", "Fermer la boîte"}}).error(),
            "Aucun élément « Fermer la boîte » dans la fenêtre.");
  ASSERT_TRUE(act(grant, "invoke", {{"name", "Fermer la boîte"}}).ok());
  EXPECT_TRUE(desktop_->wait_app_line("dialog closed"));
}

TEST_F(UiaHelper, InvokeClicksTheNamedButtonOnly) {
  const json grant = start();
  ASSERT_FALSE(grant.is_null());

  auto run = act(grant, "invoke", {{"name", "Compter"}, {"element", "push button"}});
  ASSERT_TRUE(run.ok()) << run.output;
  EXPECT_EQ(run.reply["invoked"], (json{{"action", "click"}, {"name", "Compter"}, {"role", "push button"}}));
  EXPECT_TRUE(desktop_->wait_app_line("clicked 1"));

  // Refusals that click nothing: another case, a part of the name, a role it does not have, a
  // disabled button, two buttons of the same name.
  struct Case {
    json args;
    std::string error;
  };
  const std::vector<Case> refused = {
      {{{"name", "compter"}}, "Aucun élément « compter » dans la fenêtre."},
      {{{"name", "Compt"}}, "Aucun élément « Compt » dans la fenêtre."},
      {{{"name", "Compter"}, {"element", "label"}}, "Aucun élément « Compter » (label) dans la fenêtre."},
      {{{"name", "Inactif"}}, "L'élément « Inactif » est désactivé : rien n'a été fait."},
      {{{"name", "Doublon"}},
       "Plusieurs éléments « Doublon » : précisez \"element\" (le rôle) ou \"index\" (0 pour le premier, dans l'ordre "
       "du snapshot)."},
      {{{"name", "Doublon"}, {"index", 2}}, "Pas d'élément « Doublon » d'index 2 : il n'y en a que 2."},
      {{{"element", "push button"}}, "Nom de l'élément requis (\"name\", tel que le montre \"snapshot\")."},
  };
  for (const auto& [args, error] : refused) {
    run = act(grant, "invoke", args);
    EXPECT_FALSE(run.ok()) << args.dump();
    EXPECT_EQ(run.error(), error) << args.dump();
    EXPECT_TRUE(run.exited_with(1)) << args.dump();
  }

  // The index picks the second of the twins, in tree order.
  run = act(grant, "invoke", {{"name", "Doublon"}, {"index", 1}});
  ASSERT_TRUE(run.ok()) << run.output;
  EXPECT_TRUE(desktop_->wait_app_line("doublon 2"));
  // Nothing else reached the application meanwhile.
  run = act(grant, "invoke", {{"name", "Compter"}});
  ASSERT_TRUE(run.ok()) << run.output;
  EXPECT_TRUE(desktop_->wait_app_line("clicked 2"));
  EXPECT_EQ(desktop_->app_lines(), (std::vector<std::string>{"ready", "clicked 1", "doublon 2", "clicked 2"}));
}

TEST_F(UiaHelper, SetTextFillsTheField) {
  const json grant = start();
  ASSERT_FALSE(grant.is_null());

  auto run = act(grant, "set_text", {{"name", "Nom"}, {"text", "Bonjour, l'équipe — été"}});
  ASSERT_TRUE(run.ok()) << run.output;
  EXPECT_EQ(run.reply["text_set"], (json{{"name", "Nom"}, {"role", "text"}, {"text", "Bonjour, l'équipe — été"}}));
  EXPECT_TRUE(desktop_->wait_app_line("text Bonjour, l'équipe — été"));

  // By role alone when the field is the only one of its kind; the content shows in a snapshot.
  run = act(grant, "set_text", {{"element", "text"}, {"text", "second"}});
  ASSERT_TRUE(run.ok()) << run.output;
  EXPECT_TRUE(desktop_->wait_app_line("text second"));
  run = act(grant, "snapshot");
  ASSERT_TRUE(run.ok());
  EXPECT_EQ((*node_named(run.reply["tree"], "Nom", "text"))["text"], "second");

  // A password field takes the text but never tells it back.
  run = act(grant, "set_text", {{"name", "Secret"}, {"text", "nouveau-secret"}});
  ASSERT_TRUE(run.ok()) << run.output;
  EXPECT_EQ(run.output.find("nouveau-secret"), std::string::npos);

  run = act(grant, "set_text", {{"name", "Compter"}, {"text", "x"}});
  EXPECT_EQ(run.error(), "L'élément « Compter » n'est pas un champ de texte modifiable.");
  run = act(grant, "set_text", {{"name", "Nom"}});
  EXPECT_EQ(run.error(), "Texte requis (\"text\").");
  run = act(grant, "set_text", {{"name", "Nom"}, {"text", 5}});
  EXPECT_EQ(run.error(), "Texte requis (\"text\").");
}

TEST_F(UiaHelper, SelectPicksAListRow) {
  const json grant = start();
  ASSERT_FALSE(grant.is_null());

  auto run = act(grant, "select", {{"name", "Poire"}});
  ASSERT_TRUE(run.ok()) << run.output;
  EXPECT_EQ(run.reply["selected"], (json{{"name", "Poire"}, {"role", "label"}}));
  EXPECT_TRUE(desktop_->wait_app_line("selected Poire"));
  run = act(grant, "snapshot");
  ASSERT_TRUE(run.ok());
  bool poire_row_selected = false;
  each_node(run.reply["tree"], [&](const json& node) {
    if (node.value("role", "") == "list item" && has_state(node, "selected"))
      poire_row_selected = node_named(node["children"], "Poire", "label").has_value();
  });
  EXPECT_TRUE(poire_row_selected) << run.output;

  run = act(grant, "select", {{"name", "Compter"}});
  EXPECT_EQ(run.error(),
            "L'élément « Compter » n'est pas dans une liste, un tableau ou un arbre où il se sélectionne.");
}

TEST_F(UiaHelper, AWindowThatIsNotTheGrantedOneIsRefused) {
  const json grant = start();
  ASSERT_FALSE(grant.is_null());
  Display* x = desktop_->x();
  const Window own = make_window(x);

  auto changed = [&](const std::function<void(json&)>& change) {
    json other = grant;
    change(other);
    return other;
  };
  const std::vector<json> refused = {
      changed([](json& g) { g["started"] = std::string(g["started"]) + "1"; }),  // a restarted process
      changed([](json& g) { g["handle"] = g["handle"].get<std::uint64_t>() + 1; }),
      changed([](json& g) { g.erase("handle"); }),
      changed([](json& g) { g["started"] = nullptr; }),
      changed([&](json& g) { g["handle"] = static_cast<std::uint64_t>(own); }),  // a window of another process
  };
  for (const auto& other : refused) {
    const auto run = act(other, "invoke", {{"name", "Compter"}});
    EXPECT_EQ(run.error(), "Fenêtre fermée ou modifiée") << other.dump();
  }
  // The test's own window with its own pid is a real window, but not the application's.
  json mine = changed([&](json& g) {
    g["handle"] = static_cast<std::uint64_t>(own);
    g["pid"] = ::getpid();
  });
  mine["started"] = (*listed_handle(desktop_->request({{"op", "windows"}}), own))["started"];
  EXPECT_EQ(act(mine, "invoke", {{"name", "Compter"}}).error(),
            "Application sans accessibilité : elle n'expose pas ses contrôles sur le bus d'accessibilité (AT-SPI).");

  // None of them clicked.
  ASSERT_TRUE(act(grant, "invoke", {{"name", "Compter"}}).ok());
  EXPECT_TRUE(desktop_->wait_app_line("clicked 1"));
}

TEST_F(UiaHelper, AClosedOrRestartedApplicationIsRefused) {
  const json grant = start();
  ASSERT_FALSE(grant.is_null());
  ASSERT_TRUE(desktop_->kill_application());
  EXPECT_EQ(act(grant, "snapshot").error(), "Fenêtre fermée ou modifiée");

  // The same program started again, same title: a new process, a new grant needed.
  const pid_t again = desktop_->start_another_application(desktop_->title());
  ASSERT_GT(again, 0);
  std::optional<json> relisted;
  for (int i = 0; i < 100 && !relisted; ++i, std::this_thread::sleep_for(100ms)) relisted = desktop_->listed_window(again);
  ASSERT_TRUE(relisted);
  EXPECT_NE((*relisted)["started"], grant["started"]);
  json old_grant_new_pid = grant;
  old_grant_new_pid["pid"] = again;
  EXPECT_EQ(act(old_grant_new_pid, "invoke", {{"name", "Compter"}}).error(), "Fenêtre fermée ou modifiée");
  EXPECT_EQ(act(grant, "invoke", {{"name", "Compter"}}).error(), "Fenêtre fermée ou modifiée");
}

TEST_F(UiaHelper, AFrozenApplicationIsGivenUpOnWithinTheLimits) {
  const json grant = start();
  ASSERT_FALSE(grant.is_null());
  ::kill(desktop_->app_pid(), SIGSTOP);
  // The helper built with short limits (each call 300 ms, the work 2.5 s, the process 5 s).
  for (const auto& [op, args] : std::vector<std::pair<std::string, json>>{
           {"snapshot", json::object()}, {"invoke", {{"name", "Compter"}}}, {"set_text", {{"name", "Nom"}, {"text", "x"}}}}) {
    const auto run = desktop_->request(UiaDesktop::for_window(grant, op, args), {}, TALVO_UIA_SHORT_HELPER);
    EXPECT_EQ(run.error(), "L'application ne répond pas : son accessibilité n'a pas répondu à temps.") << op;
    EXPECT_TRUE(run.exited_with(1)) << op;
    EXPECT_LT(run.took, 5s) << op;
  }
  ::kill(desktop_->app_pid(), SIGCONT);
  // Once it answers again, it is driven as before.
  ASSERT_TRUE(act(grant, "invoke", {{"name", "Compter"}}).ok());
  EXPECT_TRUE(desktop_->wait_app_line("clicked 1"));
}

TEST_F(UiaHelper, AnApplicationThatEndsDuringTheRequestGivesAClearError) {
  const json grant = start();
  ASSERT_FALSE(grant.is_null());
  // Frozen, the application holds the request in its first accessibility call (2 s at most)…
  ::kill(desktop_->app_pid(), SIGSTOP);
  HelperRun run;
  std::thread request([&] { run = act(grant, "snapshot"); });
  std::this_thread::sleep_for(700ms);
  // … and ends meanwhile (or, on a slow machine, before the window check).
  EXPECT_TRUE(desktop_->kill_application());
  request.join();
  EXPECT_TRUE(run.error() == "L'application s'est fermée pendant la requête." ||
              run.error() == "Fenêtre fermée ou modifiée")
      << run.output;
  EXPECT_TRUE(run.exited_with(1));
  EXPECT_LT(run.took, 10s);
}

TEST_F(UiaHelper, WithoutAnAccessibilityBusTheActionsFailClearly) {
  // An X server and the application, but no session bus and no accessibility bus.
  const json grant = start(UiaDesktop::Options{.buses = false});
  ASSERT_FALSE(grant.is_null());
  const auto run = act(grant, "snapshot");
  EXPECT_EQ(run.error(), "Bus d'accessibilité (AT-SPI) introuvable : cette session n'a pas de bus D-Bus.")
      << run.output;
  EXPECT_TRUE(run.exited_with(1));
  // No session bus was started for the display behind the test's back.
  EXPECT_TRUE(desktop_->foreign_children().empty());
}

TEST_F(UiaHelper, WithoutX11TheHelperSaysSo) {
  start(UiaDesktop::Options{.buses = false, .application = false});
  struct Case {
    EnvChanges env;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", "wayland-0"}},
       "Session Wayland sans X11 : la liste des fenêtres et leur pilotage ne sont pris en charge que sous X11."},
      {{{"DISPLAY", std::nullopt}}, "Aucun affichage X11 (DISPLAY absent) : la liste des fenêtres est indisponible."},
      {{{"DISPLAY", ":999"}}, "Affichage X11 « :999 » inaccessible."},
  };
  for (const auto& [env, error] : cases) {
    for (const json& request : {json{{"op", "windows"}}, json{{"op", "snapshot"}, {"pid", 1}, {"handle", 1}, {"started", "x"}}}) {
      const auto run = desktop_->request(request, env);
      EXPECT_EQ(run.error(), error) << request.dump();
      EXPECT_TRUE(run.exited_with(1));
    }
  }
}

}  // namespace
