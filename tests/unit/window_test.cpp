#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "config/app_config.hpp"
#include "app/window.hpp"
#include "unit/fake_shell.hpp"

namespace talvo {
namespace {

using testing::FakeAppHandle;

// Records what the setup hook asks of the shell, in order.
struct FakeShellPort final : ShellPort {
  std::vector<std::string>& log;
  std::shared_ptr<FakeAppHandle> app = std::make_shared<FakeAppHandle>();
  AppConfig configuration;
  std::optional<std::string> fail_window;
  std::function<bool(const Url&)> navigation;
  std::string user_agent;
  WindowSettings entry;
  AppHandleSlot slot;

  explicit FakeShellPort(std::vector<std::string>& log) : log(log) {
    configuration.window_entries.push_back(*main_window_entry("https://talvo.test"));
  }
  AppHandlePtr handle() override { return app; }
  const AppConfig& config() override { return configuration; }
  std::expected<void, std::string> set_menu(const MenuBar& bar) override {
    log.push_back(slot && slot->get() ? "menu (handle stored)" : "menu");
    app->bar = bar;
    return {};
  }
  std::expected<void, std::string> create_main_window(const WindowSettings& window, const std::string& agent,
                                                     std::function<bool(const Url&)> handler) override {
    log.push_back("window");
    if (fail_window) return std::unexpected(*fail_window);
    entry = window;
    user_agent = agent;
    navigation = std::move(handler);
    return {};
  }
};

struct RecordingOpener final : UrlOpener {
  std::vector<std::string> opened;
  bool open(const std::string& target) override {
    opened.push_back(target);
    return true;
  }
};

struct Fixture {
  std::vector<std::string> log;
  std::mutex log_mutex;
  State state = new_state(nullptr, nullptr, "https://talvo.test");
  Services services;
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();

  void note(std::string what) {
    std::lock_guard lock(log_mutex);
    log.push_back(std::move(what));
  }

  Fixture() {
    services.url_opener = opener;
    // Threads run at once, in order, so the log shows what the handler started.
    services.spawn_detached = [this](std::function<void()> body) {
      note("thread");
      body();
    };
    services.show_message = [this](MessageLevel level, const std::string& title, const std::string& text) {
      note("message " + std::to_string(static_cast<int>(level)) + " " + title + ": " + text);
    };
    services.ide_session_watcher = [this](AppHandlePtr app, State) { note(app ? "ide-session" : "ide-session?"); };
    services.control_loop = [this](AppHandlePtr app, State) { note(app ? "control-loop" : "control-loop?"); };
    services.delayed_update_check = [this](AppHandlePtr app) { note(app ? "update-check" : "update-check?"); };
  }
};

TEST(SetupHook, BuildsTheMenuTheWindowThenStartsTheServiceThreads) {
  Fixture f;
  FakeShellPort shell(f.log);
  AppHandleSlot slot = new_app_handle_slot();
  shell.slot = slot;
  ASSERT_TRUE(setup_app(shell, slot, f.state, f.services));

  EXPECT_EQ(f.log, (std::vector<std::string>{"menu (handle stored)", "window", "thread", "ide-session", "thread",
                                             "control-loop", "thread", "update-check"}));
  ASSERT_TRUE(slot->get().has_value());
  EXPECT_EQ(slot->get()->get(), shell.app.get());
  EXPECT_EQ(shell.app->bar, build_menu_bar());
  EXPECT_EQ(shell.entry, shell.configuration.window_entries.front());
  EXPECT_EQ(shell.user_agent,
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/141.0.0.0 "
            "Safari/537.36 Edg/141.0.0.0 talvo-desktop/0.7.1");

  // The window's navigation handler is the guard for the service host.
  ASSERT_TRUE(shell.navigation);
  EXPECT_TRUE(shell.navigation(*parse_url("https://talvo.test/ide")));
  EXPECT_FALSE(shell.navigation(*parse_url("http://talvo.test/ide")));
  EXPECT_FALSE(shell.navigation(*parse_url("https://talvo.test/desktop/connecter?a=1")));
  EXPECT_EQ(f.opener->opened, std::vector<std::string>{"https://talvo.test/desktop/connecter?a=1"});
}

TEST(SetupHook, AWindowErrorEndsTheHookBeforeAnyThreadStarts) {
  Fixture f;
  FakeShellPort shell(f.log);
  shell.fail_window = "no web view";
  AppHandleSlot slot = new_app_handle_slot();
  auto result = setup_app(shell, slot, f.state, f.services);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no web view");
  EXPECT_EQ(f.log, (std::vector<std::string>{"menu", "window"}));

  FakeShellPort empty(f.log);
  empty.configuration.window_entries.clear();
  EXPECT_FALSE(setup_app(empty, slot, f.state, f.services));
}

TEST(SetupHook, ModulesNotWiredInStartNoThread) {
  Fixture f;
  f.services.ide_session_watcher = nullptr;
  f.services.control_loop = nullptr;
  f.services.delayed_update_check = nullptr;
  FakeShellPort shell(f.log);
  ASSERT_TRUE(setup_app(shell, new_app_handle_slot(), f.state, f.services));
  EXPECT_EQ(f.log, (std::vector<std::string>{"menu", "window"}));
}

TEST(WindowDestroyed, ClearsTheGrantStopsHereThenCancelsOnAThread) {
  Fixture f;
  f.state.grant->set(Grant{});
  std::thread::id handler_thread = std::this_thread::get_id();
  std::thread::id cancel_thread;
  f.services.stop_everything = [&](State state) {
    f.note(state.grant->get() ? "stop with grant" : "stop");
    EXPECT_EQ(std::this_thread::get_id(), handler_thread);
  };
  f.services.stop_and_cancel_session = [&](State) {
    f.note("cancel");
    cancel_thread = std::this_thread::get_id();
  };
  // The thread runs its body once the test has looked at what the handler did on its own.
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::vector<std::thread> started;
  f.services.spawn_detached = [&](std::function<void()> body) {
    f.note("thread");
    started.emplace_back([gate, body = std::move(body)] {
      gate.wait();
      body();
    });
  };
  handle_window_destroyed(f.state, f.services);
  {
    std::lock_guard lock(f.log_mutex);
    EXPECT_EQ(f.log, (std::vector<std::string>{"stop", "thread"}));
  }
  go.set_value();
  for (auto& thread : started) thread.join();
  EXPECT_EQ(f.log, (std::vector<std::string>{"stop", "thread", "cancel"}));
  EXPECT_NE(cancel_thread, handler_thread);
  EXPECT_FALSE(f.state.grant->get());
}

TEST(MenuHandler, ActionsRunOnTheirOwnThreadsAndReportInABox) {
  Fixture f;
  auto app = std::make_shared<FakeAppHandle>();
  app->bar = build_menu_bar();
  f.services.withdraw_permissions_and_stop = [&](AppHandlePtr, State) -> std::expected<void, std::string> {
    f.note("withdraw");
    return {};
  };
  int grants = 0;
  f.services.grant_whole_pc = [&](AppHandlePtr, State) -> std::expected<std::string, std::string> {
    if (grants++ == 0) return std::unexpected(std::string("Connectez-vous d'abord."));
    return std::string("Tout est autoris\xC3\xA9.");
  };
  f.services.interactive_update = [&](AppHandlePtr) { f.note("update"); };

  handle_menu_event(app, f.state, f.services, "retirer");
  handle_menu_event(app, f.state, f.services, "tout");
  handle_menu_event(app, f.state, f.services, "tout");
  handle_menu_event(app, f.state, f.services, "update");
  EXPECT_EQ(f.log, (std::vector<std::string>{
                       "thread", "withdraw",
                       "message 0 Talvo Desktop: Mission arr\xC3\xAAt\xC3\xA9" "e et permissions retir\xC3\xA9"
                       "es. Le journal des changements reste disponible (garder ou restaurer) dans Talvo.",
                       "thread", "message 1 Talvo Desktop: Connectez-vous d'abord.",
                       "thread", "message 0 Talvo Desktop: Tout est autoris\xC3\xA9.",
                       "thread", "update"}));
}

TEST(MenuHandler, ActionsNotWiredInDoNothing) {
  Fixture f;
  auto app = std::make_shared<FakeAppHandle>();
  for (const char* id : {"retirer", "tout", "update", "duree-480"}) handle_menu_event(app, f.state, f.services, id);
  EXPECT_TRUE(f.log.empty());
  EXPECT_EQ(f.state.whole_pc_minutes->get(), 60u);
}

TEST(MenuHandler, ADurationChoiceSetsTheSlotAndTheCheckMarksOnTheCallingThread) {
  Fixture f;
  f.services.set_whole_pc_duration = program_services().set_whole_pc_duration;
  auto app = std::make_shared<FakeAppHandle>();
  app->bar = build_menu_bar();
  handle_menu_event(app, f.state, f.services, "duree-10080");
  EXPECT_EQ(f.state.whole_pc_minutes->get(), 10080u);
  handle_menu_event(app, f.state, f.services, "duree-10080");
  handle_menu_event(app, f.state, f.services, "duree-7");
  EXPECT_EQ(f.state.whole_pc_minutes->get(), 10080u);
  const auto& durations = app->bar->items[0].items[1].items;
  for (const auto& item : durations) EXPECT_EQ(item.checked, item.id == "duree-10080") << item.id;
  EXPECT_TRUE(f.log.empty());  // no thread, no box

  // Without a menu bar the marks are skipped, the slot still follows.
  auto bare = std::make_shared<FakeAppHandle>();
  handle_menu_event(bare, f.state, f.services, "duree-0");
  EXPECT_EQ(f.state.whole_pc_minutes->get(), 0u);
}

}  // namespace
}  // namespace talvo
