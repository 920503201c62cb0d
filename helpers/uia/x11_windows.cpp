#include "x11_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "helper.hpp"
#include "process_info.hpp"
#include "request.hpp"

namespace talvo::uia {

namespace {

// Titles longer than this are cut: the caller only shows them.
constexpr std::size_t kTitleBytes = 2000;
// How deep below a root child the fallback looks for the client window (a frame's child).
constexpr int kFrameDepth = 3;

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

int lost_x_connection(Display*) {
  exit_with(failure("Connexion à l'affichage X11 perdue."), 1);
}

bool set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

// A 32-bit property as a list of longs (Xlib's format-32 representation).
std::optional<std::vector<unsigned long>> long_property(Display* display, Window window, Atom property, Atom type) {
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1L << 20, False, type, &actual_type, &actual_format, &count,
                         &remaining, &data) != Success)
    return std::nullopt;
  std::optional<std::vector<unsigned long>> out;
  if (data != nullptr && actual_type == type && actual_format == 32) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    out.emplace(values, values + count);
  }
  if (data != nullptr) XFree(data);
  return out;
}

std::optional<std::string> utf8_property(Display* display, Window window, Atom property, Atom utf8) {
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1L << 16, False, utf8, &actual_type, &actual_format, &count,
                         &remaining, &data) != Success)
    return std::nullopt;
  std::optional<std::string> out;
  if (data != nullptr && actual_type == utf8 && actual_format == 8)
    out.emplace(reinterpret_cast<const char*>(data), count);
  if (data != nullptr) XFree(data);
  return out;
}

std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// _NET_WM_NAME, else WM_NAME (Latin-1 STRING, or another encoding converted by Xlib).
std::string window_title(Display* display, Window window, Atom net_wm_name, Atom utf8) {
  if (auto title = utf8_property(display, window, net_wm_name, utf8)) return cut_text(*title, kTitleBytes);
  XTextProperty property{};
  if (XGetWMName(display, window, &property) == 0 || property.value == nullptr) return {};
  std::string title;
  if (property.encoding == XA_STRING && property.format == 8) {
    title = latin1_to_utf8(std::string_view(reinterpret_cast<const char*>(property.value), property.nitems));
  } else {
    char** list = nullptr;
    int count = 0;
    if (Xutf8TextPropertyToTextList(display, &property, &list, &count) >= Success && list != nullptr) {
      if (count > 0 && list[0] != nullptr) title = list[0];
      XFreeStringList(list);
    }
  }
  XFree(property.value);
  return cut_text(title, kTitleBytes);
}

// The process id of the client that owns the window, as the X server knows it from the connection
// (X-Resource 1.2). None when the server cannot tell (a remote client, no extension).
std::optional<std::uint32_t> server_pid(Display* display, Window window, bool have_xres) {
  if (!have_xres) return std::nullopt;
  XResClientIdSpec wanted{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* ids = nullptr;
  std::optional<std::uint32_t> pid;
  if (XResQueryClientIds(display, 1, &wanted, &count, &ids) == Success && ids != nullptr) {
    for (long i = 0; i < count; ++i) {
      if (XResGetClientIdType(&ids[i]) != XRES_CLIENT_ID_PID) continue;
      const pid_t value = XResGetClientPid(&ids[i]);
      if (value > 0) pid = static_cast<std::uint32_t>(value);
    }
    XResClientIdsDestroy(count, ids);
  }
  return pid;
}

// WM_CLIENT_MACHINE, when the client set it, names the host it runs on: a window of another host
// (forwarded X) has no process here, whatever its numbers say.
bool from_another_host(Display* display, Window window) {
  XTextProperty property{};
  if (XGetWMClientMachine(display, window, &property) == 0 || property.value == nullptr) return false;
  const std::string machine(reinterpret_cast<const char*>(property.value), property.nitems);
  XFree(property.value);
  char buffer[256] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0) return false;
  const std::string local(buffer);
  auto short_name = [](const std::string& name) { return name.substr(0, name.find('.')); };
  return machine != local && short_name(machine) != short_name(local);
}

bool has_xres_1_2(Display* display) {
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XResQueryExtension(display, &event_base, &error_base)) return false;
  if (!XResQueryVersion(display, &major, &minor)) return false;
  return major > 1 || (major == 1 && minor >= 2);
}

bool has_property(Display* display, Window window, Atom property) {
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long count = 0;
  unsigned long remaining = 0;
  unsigned char* data = nullptr;
  const bool found = XGetWindowProperty(display, window, property, 0, 0, False, AnyPropertyType, &actual_type,
                                        &actual_format, &count, &remaining, &data) == Success &&
                     actual_type != None;
  if (data != nullptr) XFree(data);
  return found;
}

// Below a window manager frame without a client list, the client window is the one carrying
// WM_STATE; on a bare server the top-level window is the client itself.
Window client_window(Display* display, Window top, Atom wm_state, int depth = 0) {
  if (has_property(display, top, wm_state)) return top;
  if (depth >= kFrameDepth) return None;
  Window root = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  Window found = None;
  if (XQueryTree(display, top, &root, &parent, &children, &count) != 0 && children != nullptr) {
    for (unsigned int i = 0; i < count && found == None; ++i) found = client_window(display, children[i], wm_state, depth + 1);
    XFree(children);
  }
  return found;
}

std::vector<Window> fallback_windows(Display* display, Window root, Atom wm_state) {
  std::vector<Window> out;
  Window root_back = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, root, &root_back, &parent, &children, &count) == 0 || children == nullptr) return out;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, children[i], &attributes) == 0) continue;
    if (attributes.map_state != IsViewable || attributes.override_redirect) continue;
    const Window client = client_window(display, children[i], wm_state);
    out.push_back(client != None ? client : children[i]);
  }
  XFree(children);
  return out;
}

}  // namespace

void DisplayCloser::operator()(Display* display) const {
  if (display != nullptr) XCloseDisplay(display);
}

std::expected<DisplayPtr, std::string> open_display() {
  if (!set("DISPLAY")) {
    if (set("WAYLAND_DISPLAY"))
      return std::unexpected(
          "Session Wayland sans X11 : la liste des fenêtres et leur pilotage ne sont pris en charge que sous X11.");
    return std::unexpected("Aucun affichage X11 (DISPLAY absent) : la liste des fenêtres est indisponible.");
  }
  XSetErrorHandler(ignore_x_error);
  XSetIOErrorHandler(lost_x_connection);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr)
    return std::unexpected("Affichage X11 « " + cut_text(std::getenv("DISPLAY"), 100) + " » inaccessible.");
  return DisplayPtr(display);
}

std::vector<WindowInfo> list_windows(Display* display) {
  const Window root = DefaultRootWindow(display);
  const Atom client_list = XInternAtom(display, "_NET_CLIENT_LIST", False);
  const Atom net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom wm_state = XInternAtom(display, "WM_STATE", False);
  const bool have_xres = has_xres_1_2(display);

  std::vector<Window> windows;
  if (auto listed = long_property(display, root, client_list, XA_WINDOW)) {
    windows.assign(listed->begin(), listed->end());
  } else {
    windows = fallback_windows(display, root, wm_state);
  }

  std::vector<WindowInfo> out;
  for (const Window window : windows) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0) continue;  // gone, or a stale id
    if (from_another_host(display, window)) continue;
    // The server knows the connection's process; a window's _NET_WM_PID is whatever its client
    // wrote there, so it only counts where the server cannot tell.
    std::optional<std::uint32_t> pid = server_pid(display, window, have_xres);
    if (!pid) {
      if (auto declared = long_property(display, window, net_wm_pid, XA_CARDINAL); declared && !declared->empty()) {
        const unsigned long value = declared->front();
        if (value > 0 && value <= 0xFFFFFFFFUL) pid = static_cast<std::uint32_t>(value);
      }
    }
    if (!pid) continue;
    auto started = process_started(*pid);
    if (!started) continue;
    WindowInfo info{*pid, window, std::move(*started), window_title(display, window, net_wm_name, utf8),
                    process_exe(*pid)};
    Window child = None;
    XTranslateCoordinates(display, window, root, 0, 0, &info.box.x, &info.box.y, &child);
    info.box.width = attributes.width;
    info.box.height = attributes.height;
    Window owner = None;
    if (XGetTransientForHint(display, window, &owner) != 0) info.transient_for = owner;
    out.push_back(std::move(info));
  }
  return out;
}

nlohmann::json window_json(const WindowInfo& window) {
  return nlohmann::json{{"pid", window.pid},
                        {"handle", static_cast<std::uint64_t>(window.handle)},
                        {"started", window.started},
                        {"title", window.title},
                        {"exe", window.exe}};
}

}  // namespace talvo::uia
