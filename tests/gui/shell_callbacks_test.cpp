// The shell's handlers called back by the toolkit, in the test process itself, under X (Xvfb in the
// test run): a navigation decision, a menu choice, the main window's end and the setup hook, each
// made to throw. No exception crosses the toolkit: the navigation is refused, the menu stays usable,
// the window's end still ends the loop, and a setup hook that throws ends the shell with its error.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "config/context.hpp"
#include "config/window_settings.hpp"
#include "platform/gtk_shell.hpp"
#include "support/fake_service.hpp"
#include "support/gui_harness.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeService;

const char* const kItemLabel = "Tout autoriser sur ce PC";

// The web engine's processes and caches get a scratch home, and no sandbox (it cannot start as root
// in a container).
class ShellCallbacks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test runs it under Xvfb)";
    ::setenv("HOME", home_.path().c_str(), 1);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
      ::setenv(name, (home_.path() / name).c_str(), 1);
    ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  }

  // A context whose one window shows `url`, keeping nothing on disk.
  static AppContext context_showing(const std::string& url) {
    WindowSettings entry;
    entry.url = classify_window_url(url);
    entry.incognito = true;
    entry.width = 640;
    entry.height = 480;
    AppContext context;
    context.configuration.identifier = "fr.talvo.desktop.test";
    context.configuration.window_entries = {entry};
    return context;
  }

  testing::ScratchFolder home_{"talvo-shell-callbacks"};
};

GtkWidget* find_menu_item(GtkWidget* widget, const char* label) {
  if (GTK_IS_MENU_ITEM(widget)) {
    const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    if (text && std::string(text) == label) return widget;
  }
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* child = children; child && !found; child = child->next) found = find_menu_item(GTK_WIDGET(child->data), label);
  g_list_free(children);
  return found;
}

// On the loop: the main window's menu item chosen twice, as clicks would, then the window closed.
gboolean choose_twice_then_close(gpointer) {
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* window = toplevels; window; window = window->next) {
    if (GtkWidget* item = find_menu_item(GTK_WIDGET(window->data), kItemLabel)) {
      gtk_menu_item_activate(GTK_MENU_ITEM(item));
      gtk_menu_item_activate(GTK_MENU_ITEM(item));
    }
  }
  for (GList* window = toplevels; window; window = window->next) gtk_widget_destroy(GTK_WIDGET(window->data));
  g_list_free(toplevels);
  return G_SOURCE_REMOVE;
}

gboolean close_windows(gpointer) {
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* window = toplevels; window; window = window->next) gtk_widget_destroy(GTK_WIDGET(window->data));
  g_list_free(toplevels);
  return G_SOURCE_REMOVE;
}

// Ends a loop that the window's end failed to end, so that such a fault fails instead of hanging.
struct Deadline {
  explicit Deadline(std::chrono::seconds limit)
      : source(g_timeout_add_seconds(static_cast<guint>(limit.count()), &Deadline::expire, this)) {}
  ~Deadline() {
    if (!expired) g_source_remove(source);
  }
  static gboolean expire(gpointer data) {
    static_cast<Deadline*>(data)->expired = true;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  guint source;
  bool expired = false;
};

TEST_F(ShellCallbacks, ANavigationWhoseDecisionThrowsIsRefused) {
  FakeService service;
  ASSERT_TRUE(service.bound());
  // The page moves on by itself, then reports that it is still there. No connection is kept open, so
  // the service ends at once with the test.
  service.set_default("GET", "/page",
                      FakeAnswer{200,
                                 "<!doctype html><title>page</title><script>location.href = '/interdite';"
                                 "setTimeout(() => fetch('/toujours-la', {method: 'POST'}), 1000);</script>",
                                 "text/html; charset=utf-8", 0ms, {{"Connection", "close"}}});
  service.set_default("POST", "/toujours-la", FakeAnswer{200, "{}", "application/json", 0ms, {{"Connection", "close"}}});
  std::atomic<int> throwing_decisions{0};
  platform::ShellHandlers handlers;
  handlers.setup = [&](ShellPort& port) {
    return port.create_main_window(port.config().window_entries.front(), "test", [&](const Url& target) -> bool {
      if (target.path != "/interdite") return true;
      ++throwing_decisions;
      throw std::runtime_error("décision impossible");
    });
  };
  std::thread closer([&] {
    service.wait_for("POST", "/toujours-la", 1, 60s);
    g_idle_add(&close_windows, nullptr);
  });
  Deadline deadline(90s);
  auto ran = platform::run_shell(context_showing(service.origin() + "/page"), std::move(handlers));
  closer.join();
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_FALSE(deadline.expired);
  EXPECT_EQ(throwing_decisions.load(), 1);
  EXPECT_EQ(service.requests_to("GET", "/interdite").size(), 0u) << "the navigation went on";
  EXPECT_EQ(service.requests_to("POST", "/toujours-la").size(), 1u) << "the page did not stay";
}

TEST_F(ShellCallbacks, AMenuChoiceOrTheWindowsEndWhoseHandlerThrowsLeavesTheProgramGoing) {
  int choices = 0, ends = 0;
  platform::ShellHandlers handlers;
  handlers.setup = [](ShellPort& port) -> std::expected<void, std::string> {
    MenuItem item;
    item.id = "tout";
    item.label = kItemLabel;
    if (auto set = port.set_menu(MenuBar{{item}}); !set) return set;
    if (auto made = port.create_main_window(port.config().window_entries.front(), "test", [](const Url&) { return true; });
        !made)
      return made;
    g_idle_add(&choose_twice_then_close, nullptr);
    return {};
  };
  handlers.menu_event = [&](const std::string& id) {
    ++choices;
    throw std::runtime_error("action impossible : " + id);
  };
  handlers.main_window_destroyed = [&] {
    ++ends;
    throw std::runtime_error("arrêt impossible");
  };
  Deadline deadline(60s);
  auto ran = platform::run_shell(context_showing("about:blank"), std::move(handlers));
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(choices, 2) << "the menu was not usable after a choice that failed";
  EXPECT_EQ(ends, 1);
  EXPECT_FALSE(deadline.expired) << "the window's end did not end the loop";
}

TEST_F(ShellCallbacks, ASetupHookThatThrowsEndsTheShellWithItsError) {
  platform::ShellHandlers handlers;
  handlers.setup = [](ShellPort&) -> std::expected<void, std::string> { throw std::runtime_error("menu introuvable"); };
  Deadline deadline(60s);
  auto ran = platform::run_shell(context_showing("about:blank"), std::move(handlers));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "error encountered during setup hook: menu introuvable");
  EXPECT_FALSE(deadline.expired);
}

}  // namespace
}  // namespace talvo
