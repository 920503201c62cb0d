#pragma once

// The helper's request and reply: the single argument (standard base64 of compact JSON), the
// arguments of each operation, and the one JSON reply, bounded in size.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvo::uia {

// The caller reads at most this many bytes of standard output; the reply and its final line break
// stay within it.
inline constexpr std::size_t kReplyLimit = 128000;

// Standard base64 with "=" padding; anything else (other alphabets, missing or misplaced padding,
// white space) is refused.
std::expected<std::string, std::string> decode_base64(std::string_view text);

// The request object from the program's arguments: exactly one, base64 of a JSON object.
std::expected<nlohmann::json, std::string> read_request(int argc, const char* const* argv);

// The request's "pid": a JSON integer (no fraction, no exponent, not negative) of at most
// 4 294 967 295.
std::optional<std::uint32_t> read_pid(const nlohmann::json& request);

// Which element an action is for. "name" is the element's name exactly as the snapshot shows it
// (white space around it aside); "element" is its role ("push button", "text", …), compared without
// regard to ASCII case; "index" picks one of several matches, counted from 0 in tree order.
struct ElementQuery {
  std::optional<std::string> name;
  std::optional<std::string> role;
  std::optional<std::size_t> index;
};

// `name_required`: the element is known by its name (a click: the name is what the user was asked
// about). Otherwise a name or a role is enough.
std::expected<ElementQuery, std::string> read_element_query(const nlohmann::json& request, bool name_required);

bool matches(const ElementQuery& query, std::string_view name, std::string_view role);

// How the query is shown in a message: « name » (role).
std::string describe(const ElementQuery& query);

// The text trimmed of ASCII white space.
std::string_view trim(std::string_view text);

// At most `max_bytes` bytes of `text`, never cutting a UTF-8 sequence in two; "…" marks a cut.
std::string cut_text(std::string_view text, std::size_t max_bytes);

// The reply as written: compact JSON, invalid UTF-8 replaced.
std::string dump_reply(const nlohmann::json& reply);

// {"error": text, "ok": false}
nlohmann::json failure(std::string_view text);

// A window's place on the screen: root coordinates of its client area.
struct Box {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A window of the display, and a top-level of the application's accessible tree that may stand
// for it.
struct ShownWindow {
  std::string title;
  Box box;
};
struct TopLevel {
  std::string name;
  std::optional<Box> box;  // none when the application does not tell
};

// Which top-level is the window: the one with both its title and its place, else the only one
// with its title, else the only one at its place, else the application's only top-level. None
// when that leaves no answer, or more than one.
std::optional<std::size_t> match_top_level(const std::vector<TopLevel>& tops, const ShownWindow& window);

// One node of an accessible tree before it is bounded: its own members, then its children.
struct TreeNode {
  nlohmann::json info;
  std::vector<TreeNode> children;
};

// The trees as JSON ("children" under each node that has any), keeping nodes breadth first while
// their compact text adds up to at most `budget` bytes: the upper levels survive, the deepest
// ones go first. `truncated` tells whether any node was left out.
nlohmann::json bounded_trees(const std::vector<TreeNode>& roots, std::size_t budget, bool& truncated);

}  // namespace talvo::uia
