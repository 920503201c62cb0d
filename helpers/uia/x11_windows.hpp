#pragma once

// The open top-level windows of the X11 display: the window manager's client list (EWMH), or the
// root's mapped top-level windows where no window manager keeps one.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "request.hpp"

typedef struct _XDisplay Display;

namespace talvo::uia {


struct WindowInfo {
  std::uint32_t pid = 0;
  unsigned long handle = 0;  // the X window id
  std::string started;       // process_started of the pid
  std::string title;
  std::string exe;
  Box box;
  unsigned long transient_for = 0;  // the window this one is a dialog of (WM_TRANSIENT_FOR), or 0
};

struct DisplayCloser {
  void operator()(Display* display) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Connects to $DISPLAY. A Wayland session without X11, or no display at all, gives its own text.
// X errors (a window closed while it is read) are ignored; a lost connection ends the helper with
// a failure reply.
std::expected<DisplayPtr, std::string> open_display();

// Every window whose process is known and still running, in the client list's order (stacking
// order for the fallback). Windows without a process id, or whose process is gone, are left out.
std::vector<WindowInfo> list_windows(Display* display);

// {"exe", "handle", "pid", "started", "title"}: what the program keeps as the window's grant.
nlohmann::json window_json(const WindowInfo& window);

}  // namespace talvo::uia
