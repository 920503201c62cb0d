#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/state.hpp"
#include "operations/executor.hpp"
#include "operations/missions.hpp"
#include "operations/window_grant.hpp"
#include "platform/jobs.hpp"
#include "support/fake_uia_helper.hpp"
#include "support/scripted_dialogs.hpp"
#include "support/terminal_env.hpp"

namespace talvo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Reply = std::expected<Json, std::string>;

const std::string kMissionId = "3f2b8c1e-6d4a-4b7e-9a10-5c2d8e7f9a01";
const std::string kStopped = "Mission arrêtée";

std::string unavailable(const char* status) {
  return std::string("Inventaire Windows indisponible (code ") + status +
         "). Les missions fichiers seules ne nécessitent pas cet inventaire.";
}

// Readable forms of what the calls answer, for the failure messages.
std::string shown(const Reply& reply) { return reply ? "value " + reply->dump() : "error " + reply.error(); }
std::string shown(const std::expected<std::optional<Json>, std::string>& outcome) {
  if (!outcome) return "error " + outcome.error();
  return *outcome ? "window " + (*outcome)->dump() : std::string("not confirmed");
}
std::string shown(const std::expected<std::map<std::uint32_t, WindowGrant>, std::string>& grants) {
  if (!grants) return "error " + grants.error();
  std::string text = "grants";
  for (const auto& [pid, window] : *grants) text += " " + std::to_string(pid) + "=" + window.dump();
  return text;
}

// Records what it is asked to open; fails with `failure` when set.
struct RecordingOpener final : UrlOpener {
  bool open(const std::string& target) override { return start(target).has_value(); }
  std::expected<void, std::string> start(const std::string& target) override {
    std::lock_guard lock(mutex);
    targets.push_back(target);
    if (failure) return std::unexpected(*failure);
    return {};
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mutex);
    return targets;
  }
  std::mutex mutex;
  std::vector<std::string> targets;
  std::optional<std::string> failure;
};

struct WindowFixture {
  explicit WindowFixture(bool installed = true) : helper(installed) {
    fs::create_directories(root());
    std::ofstream(root() / "Rapport.DOCX") << "x";
    Mission mission;
    mission.id = kMissionId;
    mission.root = root();
    mission.folder = temp.path / "sauvegardes" / kMissionId;
    mission.deadline = std::chrono::steady_clock::now() + 1h;
    mission.idle_duration = 3600s;
    mission.files = true;
    mission.documents = true;
    state.current_mission->set(mission);
  }
  fs::path root() const { return temp.path / "racine"; }
  std::string document() const { return fs::canonical(root()).string() + "/Rapport.DOCX"; }
  Json drive(Json args = Json::object()) const {
    args["op"] = "invoke";
    args["mission"] = kMissionId;
    args["pid"] = 77;
    return args;
  }
  CheckContext check() const {
    return CheckContext{system_path_context(), {}, [](const Availability&) { return true; }};
  }
  Operation open_operation() const { return Operation{kMissionId, "files.open", {{"path", "Rapport.DOCX"}}}; }
  std::expected<std::optional<Json>, std::string> open_document() {
    return grant_explorer_window(document(), helper.app, state, open_operation(),
                                 DocumentWindowPorts{check(), opener, kUiHelperTimeout, 1ms});
  }

  testing::FakeUiaHelper helper;
  testing::TempFolder temp;
  State state = new_state(nullptr, nullptr, "https://talvo.test");
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
};

TEST(UiHelper, RequestBytesAndTheirBase64) {
  WindowFixture f;
  f.helper.reply(R"({"ok": true, "clicked": "Envoyer"})");
  const Json request = {{"op", "invoke"},          {"mission", kMissionId},  {"pid", 12},
                        {"name", "Envoyer « é »"}, {"handle", 7},            {"started", "2024-05-01T10:00:00Z"},
                        {"exe", "C:\\Office\\x.exe"}};
  EXPECT_EQ(shown(call_uia_helper(f.helper.app, f.state, request)), shown(Reply(Json{{"ok", true}, {"clicked", "Envoyer"}})));
  EXPECT_EQ(f.helper.argc(1), 1);
  EXPECT_EQ(f.helper.request_text(1),
            R"({"exe":"C:\\Office\\x.exe","handle":7,"mission":"3f2b8c1e-6d4a-4b7e-9a10-5c2d8e7f9a01",)"
            R"("name":"Envoyer « é »","op":"invoke","pid":12,"started":"2024-05-01T10:00:00Z"})");
  EXPECT_EQ(f.helper.argument(1),
            "eyJleGUiOiJDOlxcT2ZmaWNlXFx4LmV4ZSIsImhhbmRsZSI6NywibWlzc2lvbiI6IjNmMmI4YzFlLTZkNGEtNGI3ZS05YTEwLTVjMmQ4"
            "ZTdmOWEwMSIsIm5hbWUiOiJFbnZveWVyIMKrIMOpIMK7Iiwib3AiOiJpbnZva2UiLCJwaWQiOjEyLCJzdGFydGVkIjoiMjAyNC0wNS0w"
            "MVQxMDowMDowMFoifQ==");

  f.helper.reply(R"({"windows": []})");
  EXPECT_EQ(shown(request_window_inventory(f.helper.app, f.state)), shown(Reply(Json{{"windows", Json::array()}})));
  EXPECT_EQ(f.helper.argument(2), "eyJvcCI6IndpbmRvd3MifQ==");
}

TEST(UiHelper, RepliesAndFailures) {
  const std::string largest = "\"" + std::string(127998, 'a') + "\"";  // 128 000 bytes
  struct Case {
    const char* name;
    std::function<void(testing::FakeUiaHelper&)> setup;
    Reply expected;
    std::chrono::milliseconds timeout = kUiHelperTimeout;
  };
  const std::vector<Case> cases = {
      {"a window list",
       [](auto& h) { h.reply(R"({"windows": [{"pid": 4, "handle": 1, "started": "s", "title": "Calc", "exe": "/x"}]})"); },
       Json{{"windows", {{{"pid", 4}, {"handle", 1}, {"started", "s"}, {"title", "Calc"}, {"exe", "/x"}}}}}},
      {"nothing, exit code 3", [](auto& h) { h.exit_code(3); }, std::unexpected(unavailable("exit code: 3"))},
      {"a failure reply, exit code 1: the value itself",
       [](auto& h) {
         h.reply(R"({"ok": false, "error": "x"})");
         h.exit_code(1);
       },
       Json{{"ok", false}, {"error", "x"}}},
      {"exactly the largest reply", [&](auto& h) { h.reply(largest); }, Json(std::string(127998, 'a'))},
      {"one byte more", [&](auto& h) { h.reply(largest + " "); }, std::unexpected(std::string(kReplyTooLargeText))},
      {"not JSON", [](auto& h) { h.reply("pas du JSON"); }, std::unexpected(parse_json("pas du JSON").error())},
      {"writes for ever", [](auto& h) { h.mode("flood"); }, std::unexpected(std::string(kReplyTooLargeText))},
      {"hangs past its time-out", [](auto& h) { h.mode("hang"); }, std::unexpected(unavailable("exit code: 1")), 200ms},
  };
  for (const Case& c : cases) {
    WindowFixture f;
    c.setup(f.helper);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(shown(request_window_inventory(f.helper.app, f.state, c.timeout)), shown(c.expected)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << c.name;
    // Whatever it did, the helper is gone (and reaped) once the call has answered.
    EXPECT_FALSE(testing::process_running(f.helper.pid(1))) << c.name;
    EXPECT_TRUE(f.state.jobs->get().empty()) << c.name;
  }
}

TEST(UiHelper, DrivingNeedsTheLiveMissionTheRequestNames) {
  struct Case {
    const char* name;
    std::function<void(Mission&)> edit;  // none: no mission
    std::function<void(Json&)> request;
  };
  const std::vector<Case> cases = {
      {"no mission", nullptr, [](Json&) {}},
      {"another mission", [](Mission&) {}, [](Json& r) { r["mission"] = "0f2b8c1e-6d4a-4b7e-9a10-5c2d8e7f9a01"; }},
      {"no mission id", [](Mission&) {}, [](Json& r) { r.erase("mission"); }},
      {"a mission id that is not text", [](Mission&) {}, [](Json& r) { r["mission"] = Json::array({kMissionId}); }},
      {"deadline passed", [](Mission& m) { m.deadline = std::chrono::steady_clock::now() - 1ms; }, [](Json&) {}},
      {"\"Windows\" is not a listing", nullptr, [](Json& r) { r["op"] = "Windows"; }},
      {"no op", nullptr, [](Json& r) { r.erase("op"); }},
  };
  for (const Case& c : cases) {
    WindowFixture f;
    f.helper.reply(R"({"ok": true})");
    if (c.edit) {
      f.state.current_mission->with([&](std::optional<Mission>& m) { c.edit(*m); });
    } else {
      f.state.current_mission->set(std::nullopt);
    }
    Json request = f.drive();
    c.request(request);
    EXPECT_EQ(shown(call_uia_helper(f.helper.app, f.state, request)), "error " + kStopped) << c.name;
    EXPECT_EQ(f.helper.requests(), 0) << c.name << ": the helper was started";
  }
  // A listing needs no mission.
  WindowFixture f;
  f.helper.reply(R"({"windows": []})");
  f.state.current_mission->set(std::nullopt);
  EXPECT_EQ(shown(request_window_inventory(f.helper.app, f.state)), shown(Reply(Json{{"windows", Json::array()}})));
}

TEST(UiHelper, OnlyDrivingRequestsAreRegisteredSoAStopEndsThem) {
  WindowFixture f;
  f.helper.mode("block");
  f.helper.reply(R"({"windows": []})");

  // A listing is not registered: a stop leaves it running to its end.
  Reply listed;
  std::thread listing([&] { listed = request_window_inventory(f.helper.app, f.state); });
  const int listing_pid = f.helper.pid(1);
  ASSERT_GT(listing_pid, 0);
  // The helper has started, so the call has let go of the mission: a stop comes after its registration.
  stop_everything(f.state);
  EXPECT_TRUE(f.state.jobs->get().empty());
  EXPECT_TRUE(testing::process_running(listing_pid));
  f.helper.release();
  listing.join();
  EXPECT_EQ(shown(listed), shown(Reply(Json{{"windows", Json::array()}})));

  // A request that drives a window is registered while it runs, and a stop ends it.
  WindowFixture g;  // a fresh mission (the stop above ended the first one)
  g.helper.mode("block");
  Reply driven;
  std::thread driving([&] { driven = call_uia_helper(g.helper.app, g.state, g.drive()); });
  const int driving_pid = g.helper.pid(1);
  ASSERT_GT(driving_pid, 0);
  EXPECT_EQ(g.state.jobs->get().size(), 1u);
  stop_everything(g.state);
  driving.join();
  EXPECT_EQ(shown(driven), shown(Reply(std::unexpected(unavailable("exit code: 1")))));
  EXPECT_TRUE(testing::gone_within(driving_pid, 2s));
  EXPECT_TRUE(g.state.jobs->get().empty());

  // Once answered, a driving request leaves nothing in `jobs`.
  WindowFixture h;
  h.helper.reply(R"({"ok": true})");
  EXPECT_EQ(shown(call_uia_helper(h.helper.app, h.state, h.drive())), shown(Reply(Json{{"ok", true}})));
  EXPECT_TRUE(h.state.jobs->get().empty());
}

TEST(UiHelper, MissingHelperAndRequestsTooLongForOneArgument) {
  WindowFixture missing(/*installed=*/false);
  EXPECT_EQ(shown(request_window_inventory(missing.helper.app, missing.state)), shown(Reply(std::unexpected(platform::os_error_text(ENOENT)))));

  WindowFixture f;
  f.helper.reply(R"({"ok": true})");
  // Nothing is cut: a long request reaches the helper whole, one beyond the system's limit for one
  // argument is refused with the system's text and starts nothing.
  const Json long_request = f.drive({{"text", std::string(90'000, 'a')}});
  EXPECT_EQ(shown(call_uia_helper(f.helper.app, f.state, long_request)), shown(Reply(Json{{"ok", true}})));
  EXPECT_EQ(f.helper.request_text(1), long_request.dump());
  const Json too_long = f.drive({{"text", std::string(200'000, 'a')}});
  EXPECT_EQ(shown(call_uia_helper(f.helper.app, f.state, too_long)), shown(Reply(std::unexpected(platform::os_error_text(E2BIG)))));
  EXPECT_EQ(f.helper.requests(), 1);
}

TEST(RevalidateWindowGrants, EdgeCases) {
  const Json calc = {{"pid", 12}, {"handle", 100}, {"started", "t1"}, {"title", "Calc"}, {"exe", "/usr/bin/calc"}, {"x", 1}};
  const Json calc2 = {{"pid", 12}, {"handle", 101}, {"started", "t1"}, {"title", "Calc 2"}};
  const Json bare = {{"pid", 30}, {"title", "Sans poignée"}};
  const Json inventory = {{"windows", {calc, bare, calc2}}};
  using Grants = std::map<std::uint32_t, WindowGrant>;
  using Result = std::expected<Grants, std::string>;
  struct Case {
    const char* name;
    std::vector<Json> requested;
    Result expected;
    Json reply = nullptr;  // the inventory above when null
  };
  const std::vector<Case> cases = {
      {"the same window, kept as listed", {{{"pid", 12}, {"handle", 100}, {"started", "t1"}}}, Grants{{12, calc}}},
      {"a restarted window", {{{"pid", 12}, {"handle", 100}, {"started", "t2"}}}, std::unexpected(std::string(kWindowChangedText))},
      {"another handle", {{{"pid", 12}, {"handle", 102}, {"started", "t1"}}}, std::unexpected(std::string(kWindowChangedText))},
      {"a closed window", {{{"pid", 13}, {"handle", 100}, {"started", "t1"}}}, std::unexpected(std::string(kWindowChangedText))},
      {"pid beyond 32 bits", {{{"pid", 4294967296ull}, {"handle", 100}, {"started", "t1"}}}, std::unexpected(std::string(kPidMissingText))},
      {"pid as text", {{{"pid", "12"}, {"handle", 100}, {"started", "t1"}}}, std::unexpected(std::string(kPidMissingText))},
      {"pid with a fraction", {{{"pid", 12.0}, {"handle", 100}, {"started", "t1"}}}, std::unexpected(std::string(kPidMissingText))},
      {"members absent on both sides", {{{"pid", 30}}}, Grants{{30, bare}}},
      {"the later grant of a pid wins",
       {{{"pid", 12}, {"handle", 100}, {"started", "t1"}}, {{"pid", 12}, {"handle", 101}, {"started", "t1"}}},
       Grants{{12, calc2}}},
      {"the first failure answers",
       {{{"pid", 30}}, {{"pid", "x"}}, {{"pid", 99}}}, std::unexpected(std::string(kPidMissingText))},
      {"no window list", {{{"pid", 12}}}, std::unexpected(std::string(kInventoryMissingText)),
       Json{{"ok", false}, {"error", "x"}}},
  };
  for (const Case& c : cases) {
    WindowFixture f;
    f.helper.reply_json(c.reply.is_null() ? inventory : c.reply);
    EXPECT_EQ(shown(revalidate_window_grants(c.requested, f.helper.app, f.state)), shown(c.expected)) << c.name;
    EXPECT_EQ(f.helper.requests(), 1) << c.name;
  }
  // An empty list asks nothing (here the helper is not even there).
  WindowFixture none(/*installed=*/false);
  EXPECT_EQ(shown(revalidate_window_grants({}, none.helper.app, none.state)), shown(Result(Grants{})));
  // The helper's own failure is the answer.
  WindowFixture silent;
  silent.helper.exit_code(3);
  EXPECT_EQ(shown(revalidate_window_grants({{{"pid", 12}}}, silent.helper.app, silent.state)), shown(Result(std::unexpected(unavailable("exit code: 3")))));
}

TEST(StartMissionWindows, RevalidatedThroughTheHelper) {
  WindowFixture f;
  f.state.current_mission->set(std::nullopt);
  f.state.signed_in->set(true);
  f.state.account_id->set("compte");
  f.state.authorised_folder->set(f.root());
  const Json listed = {{"pid", 42}, {"handle", 7}, {"started", "t"}, {"title", "Bloc-notes"}, {"exe", "/usr/bin/gedit"}};
  f.helper.reply_json(Json{{"windows", {listed}}});
  MissionEnvironment env = system_mission_environment(f.helper.app);
  env.backups_dir = [&] { return std::expected<fs::path, std::string>(f.temp.path / "sauvegardes"); };

  Grant grant;
  grant.windows = {{{"pid", 42}, {"handle", 7}, {"started", "autre"}}};
  const auto refused = start_mission(env, f.state, grant);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kWindowChangedText);
  EXPECT_FALSE(f.state.current_mission->get());

  grant.windows = {{{"pid", 42}, {"handle", 7}, {"started", "t"}}};
  auto started = start_mission(env, f.state, grant);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(f.state.current_mission->get()->windows, (std::map<std::uint32_t, WindowGrant>{{42, listed}}));
  EXPECT_EQ(f.helper.requests(), 2);
}

TEST(GrantExplorerWindow, OutcomesOfOpeningADocument) {
  const Json desk = {{"pid", 1}, {"handle", 1}, {"title", "Bureau"}};
  const Json earlier = {{"pid", 5}, {"handle", 2}, {"title", "rapport.docx - Word"}};
  const Json opened = {{"pid", 77}, {"handle", 3}, {"started", "s"}, {"title", "Rapport.DOCX - Word"}};
  const Json before = {{"windows", {desk, earlier}}};
  const Json after = {{"windows", {desk, earlier, opened}}};
  using Outcome = std::expected<std::optional<Json>, std::string>;
  struct Case {
    const char* name;
    std::function<void(WindowFixture&)> setup;
    Outcome expected;
    int requests;
    bool launched;
  };
  const std::vector<Case> cases = {
      {"the window appears after three polls",
       [&](WindowFixture& f) {
         for (int call = 1; call <= 3; ++call) f.helper.reply_json(before, call);
         f.helper.reply_json(after);
       },
       std::optional<Json>(opened), 4, true},
      {"it never appears", [&](WindowFixture& f) { f.helper.reply_json(before); }, std::optional<Json>(), 31, true},
      {"the first inventory fails: opened all the same, not confirmed at once",
       [&](WindowFixture& f) {
         f.helper.reply("", 1);
         f.helper.exit_code(3, 1);
         f.helper.reply_json(after);
       },
       std::optional<Json>(), 1, true},
      {"a poll fails: not confirmed at once",
       [&](WindowFixture& f) {
         f.helper.reply_json(before, 1);
         f.helper.reply("", 2);
         f.helper.exit_code(3, 2);
         f.helper.reply_json(after);
       },
       std::optional<Json>(), 2, true},
      {"a list without windows is looked at again",
       [&](WindowFixture& f) {
         f.helper.reply_json(before, 1);
         f.helper.reply(R"({"ok": false, "error": "x"})", 2);
         f.helper.reply_json(after);
       },
       std::optional<Json>(opened), 3, true},
      {"no mission", [&](WindowFixture& f) { f.state.current_mission->set(std::nullopt); },
       std::unexpected(kStopped), 1, false},
      {"the mission no longer allows it",
       [&](WindowFixture& f) {
         f.state.current_mission->with([](std::optional<Mission>& m) { m->files = m->documents = false; });
       },
       std::unexpected(std::string("Capacité non autorisée pour cette mission")), 1, false},
      {"the opener cannot start", [&](WindowFixture& f) { f.opener->failure = "No such file or directory (os error 2)"; },
       std::unexpected(std::string("No such file or directory (os error 2)")), 1, true},
  };
  for (const Case& c : cases) {
    WindowFixture f;
    f.helper.reply_json(before);
    c.setup(f);
    EXPECT_EQ(shown(f.open_document()), shown(c.expected)) << c.name;
    EXPECT_EQ(f.helper.requests(), c.requests) << c.name;
    EXPECT_EQ(f.opener->opened(), c.launched ? std::vector<std::string>{f.document()} : std::vector<std::string>{})
        << c.name;
  }
}

TEST(DocumentRoad, FilesOpenGrantsTheWindowThatUiOperationsThenDrive) {
  WindowFixture f;
  const Json opened = {{"pid", 77}, {"handle", 3}, {"started", "s77"}, {"exe", "/usr/bin/lowriter"},
                       {"title", "Rapport.DOCX - Word"}};
  f.helper.reply_json(Json{{"windows", Json::array()}}, 1);
  f.helper.reply_json(Json{{"windows", {opened}}}, 2);
  f.helper.reply(R"({"ok": true, "clicked": "Enregistrer"})", 3);
  f.helper.reply(R"({"ok": false, "error": "Contrôle introuvable"})", 4);
  auto dialogs = std::make_shared<testing::ScriptedDialogs>();
  dialogs->answer("yes");
  ExecutorPorts ports{dialogs, f.check(), {}, {}, {}};
  use_window_helper(ports, f.opener, 1ms);
  auto execute = [&](const std::string& action, Json args) {
    return execute_operation(f.helper.app, clone_state(f.state), Operation{kMissionId, action, std::move(args)}, ports);
  };

  EXPECT_EQ(shown(execute("ui.invoke", {{"pid", 77}})), shown(Reply(std::unexpected(std::string("Capacité non autorisée pour cette mission")))));
  EXPECT_EQ(shown(execute("files.open", {{"path", "Rapport.DOCX"}})), shown(Reply(Json::parse(R"({"ok": true, "result": {"opened": "Rapport.DOCX", "pid": 77,
                                   "title": "Rapport.DOCX - Word", "verified": true}})"))));
  EXPECT_EQ(dialogs->asked().size(), 1u);
  EXPECT_EQ(f.state.current_mission->get()->windows, (std::map<std::uint32_t, WindowGrant>{{77, opened}}));

  // The grant's own handle, start time and program go to the helper, whatever the agent sent.
  EXPECT_EQ(shown(execute("ui.invoke", {{"pid", 77}, {"name", "Enregistrer"}, {"handle", 999}})), shown(Reply(Json{{"ok", true}, {"clicked", "Enregistrer"}})));
  EXPECT_EQ(f.helper.request(3), (Json{{"exe", "/usr/bin/lowriter"}, {"handle", 3}, {"mission", kMissionId},
                                       {"name", "Enregistrer"}, {"op", "invoke"}, {"pid", 77}, {"started", "s77"}}));
  EXPECT_EQ(shown(execute("ui.invoke", {{"pid", 77}, {"name", "Fermer"}})), shown(Reply(std::unexpected(std::string("Contrôle introuvable")))));
  EXPECT_EQ(f.helper.requests(), 4);
}

}  // namespace
}  // namespace talvo
