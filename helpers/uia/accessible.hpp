#pragma once

// The controls of one application, through AT-SPI (the desktop's accessibility bus): its tree, and
// the three actions on one element (its default action, a selection, its editable text).
//
// Every accessibility call waits at most `call_timeout_ms`; a call that uses up that time means the
// application does not answer, and the request stops there. Walks also stop at `deadline`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "request.hpp"

typedef struct _XDisplay Display;

namespace talvo::uia {

// The failure of a request whose application ended while it ran, whatever the request was doing then.
inline constexpr char kApplicationClosedText[] = "L'application s'est fermée pendant la requête.";

struct Limits {
  int call_timeout_ms = 2000;
  std::chrono::steady_clock::time_point deadline;
};

// The granted window, as the window check confirmed it: its process, and the window followed by
// its open dialogs. Only their accessible trees are read or acted on, never the application's other
// windows (another document of the same program).
struct Target {
  std::uint32_t pid = 0;
  std::string started;
  std::vector<ShownWindow> windows;
};

// Connects to the accessibility bus. `display` is the open X11 connection (where the bus address
// may be published). Fails with a French text when no accessibility bus can be found.
std::expected<void, std::string> connect_accessibility(Display* display, const Limits& limits);

// The granted window and its dialogs as accessible trees. Nodes: "role", "name", "states" (those that
// matter to the agent), "text" for editable fields other than passwords, "children".
// `truncated` tells whether nodes were left out (tree too large or too slow to read).
std::expected<std::vector<TreeNode>, std::string> read_tree(const Target& target, const Limits& limits,
                                                            std::string& application, bool& truncated);

// The element's default action (a click, for a button). {"action", "name", "role"}
std::expected<nlohmann::json, std::string> invoke_element(const Target& target, const ElementQuery& query,
                                                          const Limits& limits);

// Selects the element in the list, table or tree that holds it. {"name", "role"}
std::expected<nlohmann::json, std::string> select_element(const Target& target, const ElementQuery& query,
                                                          const Limits& limits);

// Replaces the element's editable text. {"name", "role", "text"} where "text" is the content read
// back (left out for a password field).
std::expected<nlohmann::json, std::string> set_element_text(const Target& target, const ElementQuery& query,
                                                            const std::string& text, const Limits& limits);

}  // namespace talvo::uia
