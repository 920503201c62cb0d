#include "platform/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "config/extra_trust.hpp"
#include "platform/folders.hpp"
#include "platform/gtk_loop.hpp"
#include "platform/jobs.hpp"
#include "util/json.hpp"
#include "util/uuid.hpp"

namespace talvo::platform {
namespace {

std::atomic<bool> g_loop_running{false};

struct LoopCall {
  std::function<void()> work;
  std::mutex mutex;
  std::condition_variable signal;
  bool done = false;
};

gboolean run_loop_call(gpointer data) {
  auto& call = *static_cast<std::shared_ptr<LoopCall>*>(data);
  guard_callback("a call on the event loop", "it stopped there", [&] { call->work(); });
  guard_callback("a call on the event loop", "its caller waits for the loop's end", [&] {
    std::lock_guard lock(call->mutex);
    call->done = true;
    call->signal.notify_all();
  });
  return G_SOURCE_REMOVE;
}

std::function<void(const std::vector<std::pair<std::string, bool>>&)>& menu_observer() {
  static std::function<void(const std::vector<std::pair<std::string, bool>>&)> observer;
  return observer;
}

}  // namespace

bool loop_running() { return g_loop_running.load(); }

void note_callback_failure(const char* callback, const char* outcome, const char* what, std::string* reason) noexcept {
  std::fprintf(stderr, "Talvo Desktop: %s failed (%s); %s\n", callback, what, outcome);
  std::fflush(stderr);
  if (!reason) return;
  try {
    *reason = what;
  } catch (...) {
  }
}

bool on_loop_thread() { return g_loop_running.load() && g_main_context_is_owner(g_main_context_default()); }

bool run_on_loop(const std::function<void()>& work) {
  if (!g_loop_running.load()) return false;
  if (on_loop_thread()) {
    work();
    return true;
  }
  auto call = std::make_shared<LoopCall>();
  call->work = work;
  g_main_context_invoke_full(
      g_main_context_default(), G_PRIORITY_DEFAULT, &run_loop_call, new std::shared_ptr<LoopCall>(call),
      +[](gpointer data) { delete static_cast<std::shared_ptr<LoopCall>*>(data); });
  std::unique_lock lock(call->mutex);
  while (!call->done) {
    if (!g_loop_running.load()) return false;
    call->signal.wait_for(lock, std::chrono::milliseconds(50));
  }
  return true;
}

void set_menu_observer(std::function<void(const std::vector<std::pair<std::string, bool>>&)> observer) {
  menu_observer() = std::move(observer);
}

namespace {

// Everything the shell owns; touched on the event-loop thread only.
struct ShellCore {
  AppContext context;
  ShellHandlers handlers;
  std::string invoke_key = new_uuid_v4();
  std::optional<std::string> setup_error;

  std::optional<MenuBar> menu;
  GtkWidget* menu_widget = nullptr;  // a reference is held until the window takes it
  std::map<std::string, GtkWidget*> item_widgets;
  std::map<GtkWidget*, gulong> activate_handlers;

  GtkWidget* window = nullptr;
  GtkWidget* web_view = nullptr;
  // Whether `web_view` is set, readable from any thread without a trip through the event loop.
  std::atomic<bool> web_view_alive{false};
  std::function<bool(const Url&)> navigation;

  // The web view's cookies as last read, kept until the cookie store reports a change or one of them
  // expires: reading them asks WebKit's network process each time.
  struct CookieCache {
    std::mutex mutex;
    bool observing = false;  // the store's "changed" signal is connected (loop thread only)
    bool changed = true;     // a change came since the last read began
    std::string url;
    std::optional<std::vector<WebCookie>> cookies;
    std::optional<std::int64_t> earliest_expiry;  // Unix seconds
  } cookie_cache;

  void report_checks() {
    if (!menu_observer() || !menu) return;
    std::vector<std::pair<std::string, bool>> states;
    for (const auto& [id, widget] : item_widgets)
      if (GTK_IS_CHECK_MENU_ITEM(widget))
        states.emplace_back(id, gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget)) != FALSE);
    menu_observer()(states);
  }

  // Brings the widgets in line with the model without reporting the changes as activations.
  void sync_widgets(const std::vector<MenuItem>& items) {
    for (const MenuItem& item : items) {
      if (item.kind == MenuItem::Kind::Submenu) sync_widgets(item.items);
      auto found = item_widgets.find(item.id);
      if (item.id.empty() || found == item_widgets.end()) continue;
      GtkWidget* widget = found->second;
      if (std::string_view(gtk_menu_item_get_label(GTK_MENU_ITEM(widget))) != item.label)
        gtk_menu_item_set_label(GTK_MENU_ITEM(widget), item.label.c_str());
      gtk_widget_set_sensitive(widget, item.enabled);
      if (GTK_IS_CHECK_MENU_ITEM(widget)) {
        gulong handler = activate_handlers[widget];
        g_signal_handler_block(widget, handler);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
        g_signal_handler_unblock(widget, handler);
      }
    }
  }

  // The model follows what a click did to a check item.
  void note_check_state(std::vector<MenuItem>& items, GtkWidget* widget) {
    for (MenuItem& item : items) {
      if (item.kind == MenuItem::Kind::Submenu) note_check_state(item.items, widget);
      auto found = item_widgets.find(item.id);
      if (item.kind == MenuItem::Kind::Check && found != item_widgets.end() && found->second == widget)
        item.checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget)) != FALSE;
    }
  }
};

void on_item_activate(GtkMenuItem* widget, gpointer data) {
  auto* core = static_cast<ShellCore*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "talvo-item-id"));
  if (!id) return;
  guard_callback("the menu item's action", "the choice does nothing more", [&] {
    if (core->menu) core->note_check_state(core->menu->items, GTK_WIDGET(widget));
    std::string item_id(id);
    if (core->handlers.menu_event) core->handlers.menu_event(item_id);
    core->report_checks();
  });
}

GtkWidget* build_menu_item(ShellCore& core, const MenuItem& item) {
  GtkWidget* widget = nullptr;
  switch (item.kind) {
    case MenuItem::Kind::Separator:
      return gtk_separator_menu_item_new();
    case MenuItem::Kind::Submenu: {
      widget = gtk_menu_item_new_with_label(item.label.c_str());
      GtkWidget* submenu = gtk_menu_new();
      for (const MenuItem& child : item.items) gtk_menu_shell_append(GTK_MENU_SHELL(submenu), build_menu_item(core, child));
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
      break;
    }
    case MenuItem::Kind::Check:
      widget = gtk_check_menu_item_new_with_label(item.label.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
      break;
    case MenuItem::Kind::Text:
      widget = gtk_menu_item_new_with_label(item.label.c_str());
      break;
  }
  gtk_widget_set_sensitive(widget, item.enabled);
  if (!item.id.empty() && item.kind != MenuItem::Kind::Submenu) {
    g_object_set_data_full(G_OBJECT(widget), "talvo-item-id", g_strdup(item.id.c_str()), g_free);
    core.item_widgets[item.id] = widget;
    core.activate_handlers[widget] = g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), &core);
  }
  return widget;
}

// Whether the response asks to be saved as a file rather than shown (`Content-Disposition: attachment`,
// read as the web engine reads it: the text before any ';', without its surrounding blanks).
bool is_attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
  const char* value = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  if (!value) return false;
  std::string_view type(value);
  type = type.substr(0, type.find(';'));
  const auto first = type.find_first_not_of(" \t\r\n\f");
  if (first == std::string_view::npos) return false;
  type = type.substr(first, type.find_last_not_of(" \t\r\n\f") + 1 - first);
  return type.size() == 10 && g_ascii_strncasecmp(type.data(), "attachment", 10) == 0;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // A response of the page or of one of its frames that would be saved as a file is not taken: the
    // frame stays as it was and nothing is downloaded. Every other response is the web view's own
    // choice (shown when it can show it, else dropped).
    bool attachment = true;
    guard_callback("the response policy", "the response is not taken", [&] {
      attachment = is_attachment(
          webkit_response_policy_decision_get_response(WEBKIT_RESPONSE_POLICY_DECISION(decision)));
    });
    if (!attachment) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* core = static_cast<ShellCore*>(data);
  bool allow = false;
  guard_callback("the navigation policy", "the navigation is refused", [&] {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    auto target = parse_url(uri ? uri : "");
    allow = target && core->navigation && core->navigation(*target);
  });
  if (allow)
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The command layer's answer to a message of the page; none when the message is dropped.
std::optional<std::string> answer_page_message(const ShellCore& core, JSCValue* value) {
  if (!jsc_value_is_string(value)) return std::nullopt;
  char* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  PageCall call;
  try {
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& message = *parsed;
    if (auto key = message.find("invokeKey"); key != message.end() && key->is_string()) call.invoke_key = key->get<std::string>();
    if (auto cmd = message.find("cmd"); cmd != message.end() && cmd->is_string()) call.command = cmd->get<std::string>();
  } catch (...) {
    return std::nullopt;
  }
  call.window = "main";
  call.webview = "main";
  if (core.web_view) {
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(core.web_view));
    if (auto page = parse_url(uri ? uri : "")) call.origin = page->origin_ascii();
  }
  if (!core.context.runtime_authority) return std::nullopt;
  // None when the message is not from this run's channel script.
  return answer_page_call(*core.context.runtime_authority, core.invoke_key, call);
}

// A call from a page: the command layer answers it, and nothing runs. A message that gets no answer
// (or whose answer could not be made) is dropped.
gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  const auto* core = static_cast<const ShellCore*>(data);
  std::optional<std::string> answer;
  guard_callback("the answer to a page's message", "the message is dropped",
                 [&] { answer = answer_page_message(*core, value); });
  if (!answer) return FALSE;
  webkit_script_message_reply_return_error_message(reply, answer->c_str());
  return TRUE;
}

std::string channel_script(const std::string& key) {
  return "(function(){var key=" + Json(key).dump() +
         ";var channel=window.webkit&&window.webkit.messageHandlers&&window.webkit.messageHandlers.talvo;"
         "if(!channel)return;"
         "Object.defineProperty(window,'__TALVO_INTERNALS__',{value:Object.freeze({invoke:function(cmd,args){"
         "return channel.postMessage(JSON.stringify({invokeKey:key,cmd:String(cmd),"
         "payload:args===undefined?null:args}));}}),writable:false,configurable:false});})();";
}

void on_window_destroyed(GtkWidget*, gpointer data) {
  auto* core = static_cast<ShellCore*>(data);
  core->window = nullptr;
  core->web_view = nullptr;
  core->web_view_alive = false;
  core->item_widgets.clear();
  core->activate_handlers.clear();
  core->menu.reset();
  guard_callback("the end of the main window", "the program ends all the same", [&] {
    if (core->handlers.main_window_destroyed) core->handlers.main_window_destroyed();
  });
  // The last window is gone: the program ends.
  gtk_main_quit();
}

// A download started by a page (an attachment, a link with the download attribute, in any frame) is
// refused: it is cancelled as it starts, before the web engine has asked where to write it, so no
// file is made, replaced or removed; the page goes on. Should the engine still ask, the answer is
// "nowhere": the download is cancelled and no destination is ever set.
gboolean on_download_destination(WebKitDownload* download, gchar*, gpointer) {
  webkit_download_cancel(download);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_download_destination), nullptr);
  webkit_download_cancel(download);
}

// SIGTERM, SIGINT or SIGHUP: the program ends as when its window is closed, through the same road
// (the mission stopped, every job ended, the loop left).
gboolean on_end_signal(gpointer data) {
  auto* core = static_cast<ShellCore*>(data);
  if (core->window)
    gtk_widget_destroy(core->window);
  else
    gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

// The web view keeps its data as a browser profile does (it is not a private-browsing view): cookies,
// storage and its HTTP cache in a folder of its own that only the user can open, by default
// "webview" in the per-user local data folder. When that folder cannot be made, nothing is kept.
WebKitWebContext* new_web_context(const AppConfig& config, const WindowSettings& entry) {
  std::optional<std::filesystem::path> folder;
  if (!entry.incognito) {
    if (entry.data_directory) {
      folder = std::filesystem::path(*entry.data_directory);
    } else if (auto local = local_data_dir(config.identifier)) {
      folder = *local / "webview";
    }
  }
  if (folder) {
    std::error_code error;
    std::filesystem::create_directories(folder->parent_path(), error);
    const bool made = ::mkdir(folder->c_str(), 0700) == 0 || errno == EEXIST;
    struct stat info {};
    if (!made || ::lstat(folder->c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        ((info.st_mode & 0777) != 0700 && ::chmod(folder->c_str(), 0700) != 0))
      folder.reset();
  }
  WebKitWebsiteDataManager* data =
      folder ? webkit_website_data_manager_new("base-data-directory", (*folder / "data").c_str(), "base-cache-directory",
                                               (*folder / "cache").c_str(), nullptr)
             : webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  // The web engine's processes inherit every descriptor of the program that is not close-on-exec, and
  // its JavaScript library, initialised with this context, keeps its random devices without the flag:
  // they are marked now, before the first load starts the network process, and again before each web
  // process starts.
  g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(+[](WebKitWebContext*, gpointer) {
                     guard_callback("the start of a web process", "it starts all the same",
                                    [] { mark_descriptors_close_on_exec(); });
                   }),
                   nullptr);
  mark_descriptors_close_on_exec();
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
  if (folder)
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                                 (*folder / "cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_object_unref(data);
  return context;
}

class GtkAppHandle;

class GtkShellPort final : public ShellPort {
 public:
  GtkShellPort(ShellCore& core, AppHandlePtr handle) : core_(core), handle_(std::move(handle)) {}
  AppHandlePtr handle() override { return handle_; }
  const AppConfig& config() override { return core_.context.configuration; }

  std::expected<void, std::string> set_menu(const MenuBar& bar) override {
    GtkWidget* menubar = gtk_menu_bar_new();
    if (!menubar) return std::unexpected(std::string("menu bar"));
    core_.item_widgets.clear();
    core_.activate_handlers.clear();
    for (const MenuItem& item : bar.items) gtk_menu_shell_append(GTK_MENU_SHELL(menubar), build_menu_item(core_, item));
    g_object_ref_sink(menubar);
    if (core_.menu_widget) {
      if (GtkWidget* parent = gtk_widget_get_parent(core_.menu_widget)) {
        gtk_container_remove(GTK_CONTAINER(parent), core_.menu_widget);
        gtk_box_pack_start(GTK_BOX(parent), menubar, FALSE, FALSE, 0);
        gtk_box_reorder_child(GTK_BOX(parent), menubar, 0);
        gtk_widget_show_all(menubar);
      }
      g_object_unref(core_.menu_widget);
    }
    core_.menu_widget = menubar;
    core_.menu = bar;
    return {};
  }

  std::expected<void, std::string> create_main_window(const WindowSettings& entry, const std::string& user_agent,
                                                     std::function<bool(const Url&)> navigation) override {
    if (core_.window) return std::unexpected(std::string("a window with label `") + entry.label + "` already exists");
    core_.navigation = std::move(navigation);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), entry.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(entry.width), static_cast<int>(entry.height));
    GdkGeometry hints{};
    int mask = 0;
    if (entry.min_width || entry.min_height) {
      hints.min_width = static_cast<int>(entry.min_width.value_or(0));
      hints.min_height = static_cast<int>(entry.min_height.value_or(0));
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (entry.max_width || entry.max_height) {
      hints.max_width = static_cast<int>(entry.max_width.value_or(G_MAXINT));
      hints.max_height = static_cast<int>(entry.max_height.value_or(G_MAXINT));
      mask |= GDK_HINT_MAX_SIZE;
    }
    if (mask) gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GdkWindowHints(mask));
    gtk_window_set_resizable(GTK_WINDOW(window), entry.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), entry.decorations);
    gtk_window_set_deletable(GTK_WINDOW(window), entry.closable);
    gtk_window_set_keep_above(GTK_WINDOW(window), entry.always_on_top);
    gtk_window_set_keep_below(GTK_WINDOW(window), entry.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), entry.skip_taskbar);
    gtk_window_set_accept_focus(GTK_WINDOW(window), entry.focusable);
    if (entry.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    if (const auto& icon = core_.context.default_window_icon; icon && icon->width && icon->height) {
      GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                                    static_cast<int>(icon->height), static_cast<int>(icon->width * 4));
      gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
      g_object_unref(pixbuf);
      g_bytes_unref(bytes);
    }

    WebKitWebContext* web_context = new_web_context(core_.context.configuration, entry);
    if (const ExtraTrust* trust = extra_trust()) {
      // Test programs only: accept the test server's certificate for its host.
      if (GTlsCertificate* certificate = g_tls_certificate_new_from_file(trust->server_cert_file.c_str(), nullptr)) {
        webkit_web_context_allow_tls_certificate_for_host(web_context, certificate, trust->host.c_str());
        g_object_unref(certificate);
      }
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::talvo", G_CALLBACK(on_page_message), &core_);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "talvo", nullptr);
    WebKitUserScript* script =
        webkit_user_script_new(channel_script(core_.invoke_key).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_user_agent(settings, user_agent.c_str());
    webkit_settings_set_enable_javascript(settings, !entry.javascript_disabled);
    webkit_settings_set_enable_developer_extras(settings, entry.devtools.value_or(false));
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                              content, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(web_context);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &core_);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (core_.menu_widget) gtk_box_pack_start(GTK_BOX(box), core_.menu_widget, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);

    core_.window = window;
    core_.web_view = view;
    core_.web_view_alive = true;
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), &core_);

    if (entry.url.kind != WindowUrl::Kind::AssetPath) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), entry.url.text.c_str());
    if (entry.maximized) gtk_window_maximize(GTK_WINDOW(window));
    if (entry.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
    if (entry.visible) gtk_widget_show_all(window);
    return {};
  }

 private:
  ShellCore& core_;
  AppHandlePtr handle_;
};

// A cookie read in flight: filled on the event loop, awaited by the asking thread.
struct PendingCookies {
  std::mutex mutex;
  std::condition_variable signal;
  bool done = false;
  std::optional<std::vector<WebCookie>> cookies;
  std::optional<std::int64_t> earliest_expiry;
};

void on_cookies_changed(WebKitCookieManager*, gpointer data) {
  auto* cache = static_cast<ShellCore::CookieCache*>(data);
  guard_callback("the note of a cookie change", "the cached cookies may be read once more as they were", [&] {
    std::lock_guard lock(cache->mutex);
    cache->changed = true;
  });
}

void on_cookies(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<PendingCookies>> holder(static_cast<std::shared_ptr<PendingCookies>*>(data));
  PendingCookies& pending = **holder;
  GError* error = nullptr;
  GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
  std::optional<std::vector<WebCookie>> cookies;
  if (error) {
    g_error_free(error);
  } else {
    const bool read = guard_callback("the reading of the web view's cookies", "the read counts as failed", [&] {
      cookies.emplace();
      for (GList* entry = list; entry; entry = entry->next) {
        auto* cookie = static_cast<SoupCookie*>(entry->data);
        const char* name = soup_cookie_get_name(cookie);
        const char* value = soup_cookie_get_value(cookie);
        cookies->push_back(WebCookie{name ? name : "", value ? value : "", soup_cookie_get_secure(cookie) != FALSE,
                                     soup_cookie_get_http_only(cookie) != FALSE});
        if (GDateTime* expires = soup_cookie_get_expires(cookie)) {
          const std::int64_t at = g_date_time_to_unix(expires);
          if (!pending.earliest_expiry || at < *pending.earliest_expiry) pending.earliest_expiry = at;
        }
      }
    });
    if (!read) cookies.reset();
    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  }
  guard_callback("the reading of the web view's cookies", "its reader stops waiting at its time limit", [&] {
    std::lock_guard lock(pending.mutex);
    pending.cookies = std::move(cookies);
    pending.done = true;
    pending.signal.notify_all();
  });
}

// Reaches the shell from any thread; does nothing once the loop has ended.
class GtkAppHandle final : public AppHandle {
 public:
  explicit GtkAppHandle(ShellCore* core) : core_(core) {}

  bool update_menu(const std::function<void(MenuBar&)>& edit) override {
    bool changed = false;
    run_on_loop([&] {
      if (!core_->menu) return;
      edit(*core_->menu);
      core_->sync_widgets(core_->menu->items);
      changed = true;
    });
    return changed;
  }
  std::optional<MenuBar> menu() override {
    std::optional<MenuBar> copy;
    run_on_loop([&] { copy = core_->menu; });
    return copy;
  }
  bool main_window_alive() override { return core_->web_view_alive.load(); }

  std::optional<std::vector<WebCookie>> main_web_view_cookies(const std::string& url) override {
    auto& cache = core_->cookie_cache;
    {
      std::lock_guard lock(cache.mutex);
      const bool expired = cache.earliest_expiry && g_get_real_time() / G_USEC_PER_SEC >= *cache.earliest_expiry;
      if (cache.observing && !cache.changed && !expired && cache.cookies && cache.url == url) return cache.cookies;
      cache.changed = false;  // a change from now on makes the next read ask again
    }
    auto pending = std::make_shared<PendingCookies>();
    bool started = false;
    run_on_loop([&] {
      if (!core_->web_view) return;
      WebKitWebContext* context = webkit_web_view_get_context(WEBKIT_WEB_VIEW(core_->web_view));
      WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(context);
      WebKitCookieManager* manager = data ? webkit_website_data_manager_get_cookie_manager(data) : nullptr;
      if (!manager) return;
      bool connect = false;
      {
        std::lock_guard lock(cache.mutex);
        connect = !cache.observing;
        cache.observing = true;
      }
      if (connect) g_signal_connect(manager, "changed", G_CALLBACK(on_cookies_changed), &cache);
      webkit_cookie_manager_get_cookies(manager, url.c_str(), nullptr, &on_cookies,
                                        new std::shared_ptr<PendingCookies>(pending));
      started = true;
    });
    if (!started) return std::nullopt;
    std::unique_lock lock(pending->mutex);
    if (!pending->signal.wait_for(lock, std::chrono::seconds(10), [&] { return pending->done; })) {
      std::lock_guard cached(cache.mutex);
      cache.changed = true;
      return std::nullopt;
    }
    {
      std::lock_guard cached(cache.mutex);
      if (pending->cookies) {
        cache.url = url;
        cache.cookies = pending->cookies;
        cache.earliest_expiry = pending->earliest_expiry;
      } else {
        cache.changed = true;  // a failed read is never answered from the cache
      }
    }
    return pending->cookies;
  }

  std::optional<std::string> main_web_view_uri() override {
    std::optional<std::string> uri;
    run_on_loop([&] {
      if (!core_->web_view) return;
      if (const char* text = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(core_->web_view))) uri = text;
    });
    return uri;
  }

  void evaluate_in_main_web_view(const std::string& script) override {
    run_on_loop([&] {
      if (!core_->web_view) return;
      webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(core_->web_view), script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    });
  }

 private:
  ShellCore* core_;  // lives until the process ends (see run_shell)
};

}  // namespace

std::expected<void, std::string> run_shell(AppContext context, ShellHandlers handlers) {
  g_set_prgname("talvo-desktop");
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  // Handles given to other threads may outlive this call; the core stays until the process ends.
  auto* core = new ShellCore;
  core->context = std::move(context);
  core->handlers = std::move(handlers);
  auto handle = std::make_shared<GtkAppHandle>(core);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal_number, &on_end_signal, core);

  g_loop_running.store(true);
  struct Start {
    ShellCore* core;
    AppHandlePtr handle;
  };
  g_idle_add_full(
      G_PRIORITY_HIGH,
      +[](gpointer data) -> gboolean {
        auto* start = static_cast<Start*>(data);
        ShellCore& core = *start->core;
        // A setup hook that throws has failed as one that returns an error does: the program ends.
        std::string thrown;
        const bool returned = guard_callback("the setup hook", "the program ends", [&] {
          GtkShellPort port(core, start->handle);
          if (!core.handlers.setup) return;
          auto done = core.handlers.setup(port);
          if (!done) core.setup_error = done.error();
        }, &thrown);
        if (!returned) core.setup_error = thrown.empty() ? std::string("unknown exception") : thrown;
        if (core.setup_error) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      new Start{core, handle}, +[](gpointer data) { delete static_cast<Start*>(data); });
  gtk_main();
  g_loop_running.store(false);
  if (core->setup_error) return std::unexpected("error encountered during setup hook: " + *core->setup_error);
  return {};
}

}  // namespace talvo::platform

namespace talvo::platform {

std::expected<void, std::string> run_bare_event_loop(const std::function<void()>& started) {
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  struct Start {
    std::function<void()> started;
    std::string thrown;
    bool ran = false;
    bool failed = false;
  } start{started, {}, false, false};
  g_loop_running.store(true);
  const guint source = g_idle_add_full(
      G_PRIORITY_HIGH,
      +[](gpointer data) -> gboolean {
        auto& start = *static_cast<Start*>(data);
        start.ran = true;
        start.failed = !guard_callback("the start of the event loop", "the loop ends", start.started, &start.thrown);
        if (start.failed) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &start, nullptr);
  gtk_main();
  g_loop_running.store(false);
  if (!start.ran) g_source_remove(source);
  if (start.failed) return std::unexpected("the start of the event loop failed: " + start.thrown);
  return {};
}

void quit_event_loop() {
  run_on_loop([] { gtk_main_quit(); });
}

}  // namespace talvo::platform
