#include "accessible.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <atspi/atspi.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "process_info.hpp"

namespace talvo::uia {

namespace {

// Bounds of one walk, beside the deadline.
constexpr std::size_t kMaxNodes = 5000;
constexpr int kMaxDepth = 60;
constexpr int kMaxChildren = 500;
// Editable text shown in a snapshot.
constexpr std::size_t kTextBytes = 400;
constexpr int kTextCharacters = 400;
// Names and descriptions shown.
constexpr std::size_t kNameBytes = 1000;
// How far above the element the list that selects it may be (a label in a row in a list).
constexpr int kSelectionLevels = 4;

struct Unref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref>;
using Node = Ref<AtspiAccessible>;

struct GFreeText {
  void operator()(gchar* text) const { g_free(text); }
};

std::string take_text(gchar* text) {
  std::unique_ptr<gchar, GFreeText> owned(text);
  return text != nullptr ? std::string(text) : std::string();
}

// The states a snapshot shows, by their AT-SPI names.
constexpr std::array kShownStates = {
    std::pair{ATSPI_STATE_ACTIVE, "active"},       std::pair{ATSPI_STATE_CHECKED, "checked"},
    std::pair{ATSPI_STATE_COLLAPSED, "collapsed"}, std::pair{ATSPI_STATE_EDITABLE, "editable"},
    std::pair{ATSPI_STATE_ENABLED, "enabled"},     std::pair{ATSPI_STATE_EXPANDED, "expanded"},
    std::pair{ATSPI_STATE_FOCUSED, "focused"},     std::pair{ATSPI_STATE_INDETERMINATE, "indeterminate"},
    std::pair{ATSPI_STATE_MODAL, "modal"},         std::pair{ATSPI_STATE_PRESSED, "pressed"},
    std::pair{ATSPI_STATE_READ_ONLY, "read-only"}, std::pair{ATSPI_STATE_SELECTED, "selected"},
    std::pair{ATSPI_STATE_SHOWING, "showing"},
};

// One request's accessibility calls on one application: each call is timed, and the first one that
// shows the application frozen or gone stops the request with its text.
class Calls {
 public:
  Calls(const Target& target, const Limits& limits) : target_(target), limits_(limits) {}

  // Runs `call` (which takes a GError**): its value, or none when it failed. A failure of one
  // object (one that has just gone away) leaves `fatal` empty, so that a walk can go on without
  // that node; a call that ran out of time, or an application that ended, stops the request.
  template <typename F>
  auto run(F&& call) -> std::optional<decltype(call(static_cast<GError**>(nullptr)))> {
    if (fatal_) return std::nullopt;
    GError* error = nullptr;
    const auto start = std::chrono::steady_clock::now();
    auto value = call(&error);
    const auto spent = std::chrono::steady_clock::now() - start;
    if (too_slow(spent)) {
      if (error != nullptr) g_error_free(error);
      return std::nullopt;
    }
    if (error != nullptr) {
      last_error_ = cut_text(error->message != nullptr ? error->message : "", 300);
      g_error_free(error);
      if (!process_alive()) fatal_ = kApplicationClosedText;
      return std::nullopt;
    }
    return value;
  }

  // Calls without an error report (state sets, interfaces) are only timed.
  template <typename F>
  auto timed(F&& call) -> decltype(call()) {
    const auto start = std::chrono::steady_clock::now();
    auto value = call();
    too_slow(std::chrono::steady_clock::now() - start);
    return value;
  }

  std::uint32_t pid() const { return target_.pid; }
  bool process_ended() const { return !process_alive(); }
  bool stopped() const { return fatal_.has_value(); }
  bool past_deadline() const { return std::chrono::steady_clock::now() >= limits_.deadline; }
  const std::optional<std::string>& fatal() const { return fatal_; }

  // The failure text of a call that did not go through. `acting`: the call was the action itself,
  // which a slow application may still carry out after the helper gave up on it.
  std::string failure_of(std::string_view what, bool acting = false) const {
    if (acting && timed_out_)
      return "L'application ne répond pas à temps : l'action a pu être faite malgré tout. Vérifiez avec "
             "\"snapshot\" avant de la refaire.";
    if (fatal_) return *fatal_;
    if (!process_alive()) return kApplicationClosedText;
    return std::string(what) + (last_error_.empty() ? "" : " (" + last_error_ + ")") + ".";
  }

 private:
  bool too_slow(std::chrono::steady_clock::duration spent) {
    // A call that used (nearly) all of its time did not get an answer.
    const auto limit = std::chrono::milliseconds(limits_.call_timeout_ms * 9 / 10);
    if (spent < limit) return false;
    if (!fatal_) {
      timed_out_ = process_alive();
      fatal_ = timed_out_ ? "L'application ne répond pas : son accessibilité n'a pas répondu à temps."
                          : kApplicationClosedText;
    }
    return true;
  }

  bool process_alive() const {
    const auto started = process_started(target_.pid);
    return started && *started == target_.started;
  }

  Target target_;
  Limits limits_;
  std::optional<std::string> fatal_;
  bool timed_out_ = false;
  std::string last_error_;
};

// What a walk reads of one node.
struct NodeFacts {
  std::string role;
  std::string name;  // the accessible name, or its description when it has none
  AtspiRole role_id = ATSPI_ROLE_INVALID;
  int child_count = 0;
};

std::optional<NodeFacts> read_facts(Calls& calls, AtspiAccessible* node) {
  NodeFacts facts;
  auto role_name = calls.run([&](GError** e) { return atspi_accessible_get_role_name(node, e); });
  if (!role_name) return std::nullopt;
  facts.role = take_text(*role_name);
  auto role = calls.run([&](GError** e) { return atspi_accessible_get_role(node, e); });
  if (!role) return std::nullopt;
  facts.role_id = *role;
  auto name = calls.run([&](GError** e) { return atspi_accessible_get_name(node, e); });
  if (!name) return std::nullopt;
  facts.name = take_text(*name);
  if (trim(facts.name).empty()) {
    auto description = calls.run([&](GError** e) { return atspi_accessible_get_description(node, e); });
    if (!description) return std::nullopt;
    facts.name = take_text(*description);
  }
  facts.name = std::string(trim(facts.name));
  auto count = calls.run([&](GError** e) { return atspi_accessible_get_child_count(node, e); });
  if (!count) return std::nullopt;
  facts.child_count = *count < 0 ? 0 : *count;
  return facts;
}

bool has_state(Calls& calls, AtspiAccessible* node, AtspiStateType state) {
  Ref<AtspiStateSet> states(calls.timed([&] { return atspi_accessible_get_state_set(node); }));
  return states != nullptr && atspi_state_set_contains(states.get(), state);
}

// The applications on the accessibility bus whose process is the target.
std::expected<std::vector<Node>, std::string> applications_of(Calls& calls) {
  Node desktop(atspi_get_desktop(0));
  if (!desktop) return std::unexpected("Bus d'accessibilité (AT-SPI) sans registre des applications.");
  auto count = calls.run([&](GError** e) { return atspi_accessible_get_child_count(desktop.get(), e); });
  std::vector<Node> found;
  for (int i = 0; count && i < *count && !calls.stopped(); ++i) {
    auto child = calls.run([&](GError** e) { return atspi_accessible_get_child_at_index(desktop.get(), i, e); });
    if (!child || *child == nullptr) continue;
    Node app(*child);
    // Answered by the bus itself from the connection's credentials, not by the application.
    auto pid = calls.run([&](GError** e) { return atspi_accessible_get_process_id(app.get(), e); });
    if (pid && *pid == calls.pid()) found.push_back(std::move(app));
  }
  if (calls.fatal()) return std::unexpected(*calls.fatal());
  if (found.empty())
    return std::unexpected(
        "Application sans accessibilité : elle n'expose pas ses contrôles sur le bus d'accessibilité (AT-SPI).");
  return found;
}

std::optional<Node> child_at(Calls& calls, AtspiAccessible* node, int index) {
  auto child = calls.run([&](GError** e) { return atspi_accessible_get_child_at_index(node, index, e); });
  if (!child || *child == nullptr) return std::nullopt;
  return Node(*child);
}

std::optional<Box> screen_box(Calls& calls, AtspiAccessible* node) {
  Ref<AtspiComponent> component(calls.timed([&] { return atspi_accessible_get_component_iface(node); }));
  if (!component) return std::nullopt;
  auto rect = calls.run(
      [&](GError** e) { return atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, e); });
  if (!rect || *rect == nullptr) return std::nullopt;
  const Box box{(*rect)->x, (*rect)->y, (*rect)->width, (*rect)->height};
  g_free(*rect);
  return box;
}

// The top-levels of the application that stand for the granted window and its dialogs, and the
// application's name. The granted window must be found; a dialog that cannot be told apart is
// left out.
std::expected<std::vector<Node>, std::string> granted_roots(Calls& calls, const Target& target,
                                                            std::string& application) {
  auto apps = applications_of(calls);
  if (!apps) return std::unexpected(apps.error());
  std::vector<Node> tops;
  std::vector<TopLevel> shapes;
  for (auto& app : *apps) {
    if (application.empty()) {
      if (auto name = calls.run([&](GError** e) { return atspi_accessible_get_name(app.get(), e); }))
        application = take_text(*name);
    }
    auto count = calls.run([&](GError** e) { return atspi_accessible_get_child_count(app.get(), e); });
    for (int i = 0; count && i < *count && i < kMaxChildren && !calls.stopped(); ++i) {
      auto top = child_at(calls, app.get(), i);
      if (!top) continue;
      auto name = calls.run([&](GError** e) { return atspi_accessible_get_name(top->get(), e); });
      if (!name) continue;
      shapes.push_back({take_text(*name), screen_box(calls, top->get())});
      tops.push_back(std::move(*top));
    }
  }
  if (calls.fatal()) return std::unexpected(*calls.fatal());

  std::vector<Node> roots;
  std::vector<std::size_t> taken;
  for (std::size_t w = 0; w < target.windows.size(); ++w) {
    const auto index = match_top_level(shapes, target.windows[w]);
    if (!index || std::find(taken.begin(), taken.end(), *index) != taken.end()) {
      if (w == 0) {
        if (calls.process_ended()) return std::unexpected(kApplicationClosedText);
        return std::unexpected("Fenêtre « " + cut_text(target.windows[0].title, 200) +
                               " » introuvable parmi les fenêtres accessibles de l'application.");
      }
      continue;
    }
    taken.push_back(*index);
    roots.push_back(Node(static_cast<AtspiAccessible*>(g_object_ref(tops[*index].get()))));
  }
  return roots;
}

struct WalkState {
  std::size_t visited = 0;
  bool cut = false;  // nodes were left out
};

// Whether the walk may read one more node.
bool may_visit(Calls& calls, WalkState& walk) {
  if (calls.stopped()) return false;
  if (walk.visited >= kMaxNodes || calls.past_deadline()) {
    walk.cut = true;
    return false;
  }
  ++walk.visited;
  return true;
}

// The first characters of an editable field's text.
std::optional<std::string> field_text(Calls& calls, AtspiAccessible* node, int max_characters) {
  Ref<AtspiText> text(calls.timed([&] { return atspi_accessible_get_text_iface(node); }));
  if (!text) return std::nullopt;
  auto count = calls.run([&](GError** e) { return atspi_text_get_character_count(text.get(), e); });
  if (!count) return std::nullopt;
  const int end = *count < max_characters ? *count : max_characters;
  auto content = calls.run([&](GError** e) { return atspi_text_get_text(text.get(), 0, end, e); });
  if (!content) return std::nullopt;
  return take_text(*content);
}

std::optional<TreeNode> read_node(Calls& calls, AtspiAccessible* node, int depth, WalkState& walk) {
  if (!may_visit(calls, walk)) return std::nullopt;
  auto facts = read_facts(calls, node);
  if (!facts) return std::nullopt;  // gone meanwhile: left out

  TreeNode out;
  out.info = {{"role", facts->role}, {"name", cut_text(facts->name, kNameBytes)}};
  Ref<AtspiStateSet> states(calls.timed([&] { return atspi_accessible_get_state_set(node); }));
  if (states) {
    auto shown = nlohmann::json::array();
    for (const auto& [state, label] : kShownStates)
      if (atspi_state_set_contains(states.get(), state)) shown.push_back(label);
    if (!shown.empty()) out.info["states"] = std::move(shown);
    // A field's content helps the agent; a password's never leaves the application.
    if (atspi_state_set_contains(states.get(), ATSPI_STATE_EDITABLE) && facts->role_id != ATSPI_ROLE_PASSWORD_TEXT) {
      if (auto text = field_text(calls, node, kTextCharacters)) out.info["text"] = cut_text(*text, kTextBytes);
    }
  }

  int count = facts->child_count;
  if (count > 0 && depth >= kMaxDepth) {
    walk.cut = true;
    count = 0;
  }
  if (count > kMaxChildren) {
    walk.cut = true;
    count = kMaxChildren;
  }
  for (int i = 0; i < count && !calls.stopped(); ++i) {
    auto child = child_at(calls, node, i);
    if (!child) continue;
    if (auto sub = read_node(calls, child->get(), depth + 1, walk)) out.children.push_back(std::move(*sub));
  }
  return out;
}

struct Found {
  Node node;
  NodeFacts facts;
};

// Depth-first in tree order (the snapshot's order), until `wanted` matches are known.
void search(Calls& calls, AtspiAccessible* node, int depth, const ElementQuery& query, std::size_t wanted,
            std::vector<Found>& found, WalkState& walk) {
  if (found.size() >= wanted || !may_visit(calls, walk)) return;
  auto facts = read_facts(calls, node);
  if (!facts) return;
  if (matches(query, facts->name, facts->role))
    found.push_back({Node(static_cast<AtspiAccessible*>(g_object_ref(node))), *facts});
  int count = facts->child_count;
  if (count > 0 && depth >= kMaxDepth) {
    walk.cut = true;
    count = 0;
  }
  if (count > kMaxChildren) {
    walk.cut = true;
    count = kMaxChildren;
  }
  for (int i = 0; i < count && found.size() < wanted && !calls.stopped(); ++i) {
    auto child = child_at(calls, node, i);
    if (child) search(calls, child->get(), depth + 1, query, wanted, found, walk);
  }
}

std::expected<Found, std::string> find_element(Calls& calls, const Target& target, const ElementQuery& query) {
  std::string application;
  auto roots = granted_roots(calls, target, application);
  if (!roots) return std::unexpected(roots.error());
  const std::size_t wanted = query.index ? *query.index + 1 : 2;
  std::vector<Found> found;
  WalkState walk;
  for (auto& root : *roots) search(calls, root.get(), 0, query, wanted, found, walk);
  if (calls.fatal()) return std::unexpected(*calls.fatal());
  const std::string interrupted =
      walk.cut ? " (recherche interrompue : fenêtre trop grande ou application trop lente)" : "";
  if (query.index) {
    if (found.size() > *query.index) return std::move(found[*query.index]);
    if (found.empty()) return std::unexpected("Aucun élément " + describe(query) + " dans la fenêtre" + interrupted + ".");
    return std::unexpected("Pas d'élément " + describe(query) + " d'index " + std::to_string(*query.index) +
                           " : il n'y en a que " + std::to_string(found.size()) + interrupted + ".");
  }
  if (found.empty()) return std::unexpected("Aucun élément " + describe(query) + " dans la fenêtre" + interrupted + ".");
  if (found.size() > 1)
    return std::unexpected("Plusieurs éléments " + describe(query) +
                           " : précisez \"element\" (le rôle) ou \"index\" (0 pour le premier, dans l'ordre du "
                           "snapshot).");
  return std::move(found.front());
}

nlohmann::json element_json(const Found& found) {
  return {{"name", cut_text(found.facts.name, kNameBytes)}, {"role", found.facts.role}};
}

bool bus_can_be_found(Display* display) {
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
  };
  if (set("AT_SPI_BUS_ADDRESS") || set("DBUS_SESSION_BUS_ADDRESS")) return true;
  if (display != nullptr && !set("WAYLAND_DISPLAY")) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    const Atom property = XInternAtom(display, "AT_SPI_BUS", False);
    const bool found = XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 0, False, AnyPropertyType,
                                          &type, &format, &count, &remaining, &data) == Success &&
                       type != None;
    if (data != nullptr) XFree(data);
    if (found) return true;
  }
  // The session bus at its usual place.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] != '\0') {
    struct stat info {};
    if (::stat((std::string(runtime) + "/bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return true;
  }
  return false;
}

}  // namespace

std::expected<void, std::string> connect_accessibility(Display* display, const Limits& limits) {
  // Without any bus address the D-Bus library would start a session bus of its own for the display
  // (autolaunch), which would outlive this request.
  if (!bus_can_be_found(display))
    return std::unexpected("Bus d'accessibilité (AT-SPI) introuvable : cette session n'a pas de bus D-Bus.");
  // No grace period for applications that have just appeared: every call gets the same time.
  atspi_set_timeout(limits.call_timeout_ms, 0);
  const int status = atspi_init();
  if (status != 0 && status != 1)
    return std::unexpected(
        "Bus d'accessibilité (AT-SPI) inaccessible : l'accessibilité du bureau (at-spi2-core) doit être active.");
  return {};
}

std::expected<std::vector<TreeNode>, std::string> read_tree(const Target& target, const Limits& limits,
                                                            std::string& application, bool& truncated) {
  Calls calls(target, limits);
  auto tops = granted_roots(calls, target, application);
  if (!tops) return std::unexpected(tops.error());
  std::vector<TreeNode> roots;
  WalkState walk;
  for (auto& top : *tops)
    if (auto node = read_node(calls, top.get(), 0, walk)) roots.push_back(std::move(*node));
  if (calls.fatal()) return std::unexpected(*calls.fatal());
  truncated = walk.cut;
  return roots;
}

std::expected<nlohmann::json, std::string> invoke_element(const Target& target, const ElementQuery& query,
                                                          const Limits& limits) {
  Calls calls(target, limits);
  auto found = find_element(calls, target, query);
  if (!found) return std::unexpected(found.error());
  AtspiAccessible* element = found->node.get();
  const std::string shown = describe(query);

  Ref<AtspiStateSet> states(calls.timed([&] { return atspi_accessible_get_state_set(element); }));
  if (states && !atspi_state_set_contains(states.get(), ATSPI_STATE_ENABLED) &&
      !atspi_state_set_contains(states.get(), ATSPI_STATE_SENSITIVE))
    return std::unexpected("L'élément " + shown + " est désactivé : rien n'a été fait.");
  Ref<AtspiAction> action(calls.timed([&] { return atspi_accessible_get_action_iface(element); }));
  if (calls.fatal()) return std::unexpected(*calls.fatal());
  if (!action) return std::unexpected("L'élément " + shown + " n'a pas d'action à déclencher.");
  auto count = calls.run([&](GError** e) { return atspi_action_get_n_actions(action.get(), e); });
  if (!count) return std::unexpected(calls.failure_of("Actions de l'élément " + shown + " illisibles"));
  if (*count <= 0) return std::unexpected("L'élément " + shown + " n'a pas d'action à déclencher.");
  auto name = calls.run([&](GError** e) { return atspi_action_get_action_name(action.get(), 0, e); });
  const std::string action_name = name ? take_text(*name) : std::string();
  if (calls.fatal()) return std::unexpected(*calls.fatal());
  // The first action is the element's default one (a button's click).
  auto done = calls.run([&](GError** e) { return atspi_action_do_action(action.get(), 0, e); });
  if (!done) return std::unexpected(calls.failure_of("L'action sur l'élément " + shown + " n'a pas abouti", true));
  if (!*done) return std::unexpected("L'application a refusé l'action sur l'élément " + shown + ".");
  auto out = element_json(*found);
  out["action"] = action_name;
  return out;
}

std::expected<nlohmann::json, std::string> select_element(const Target& target, const ElementQuery& query,
                                                          const Limits& limits) {
  Calls calls(target, limits);
  auto found = find_element(calls, target, query);
  if (!found) return std::unexpected(found.error());
  const std::string shown = describe(query);

  // The element itself is the list's child, or lies inside it (a label in a row).
  Node current(static_cast<AtspiAccessible*>(g_object_ref(found->node.get())));
  for (int level = 0; level < kSelectionLevels; ++level) {
    auto parent = calls.run([&](GError** e) { return atspi_accessible_get_parent(current.get(), e); });
    if (!parent || *parent == nullptr) break;
    Node holder(*parent);
    Ref<AtspiSelection> selection(calls.timed([&] { return atspi_accessible_get_selection_iface(holder.get()); }));
    if (selection) {
      auto index = calls.run([&](GError** e) { return atspi_accessible_get_index_in_parent(current.get(), e); });
      if (!index || *index < 0)
        return std::unexpected(calls.failure_of("Place de l'élément " + shown + " dans sa liste illisible"));
      auto done = calls.run([&](GError** e) { return atspi_selection_select_child(selection.get(), *index, e); });
      if (!done) return std::unexpected(calls.failure_of("La sélection de l'élément " + shown + " n'a pas abouti", true));
      if (!*done) return std::unexpected("L'application a refusé de sélectionner l'élément " + shown + ".");
      return element_json(*found);
    }
    current = std::move(holder);
  }
  if (calls.fatal()) return std::unexpected(*calls.fatal());
  return std::unexpected("L'élément " + shown + " n'est pas dans une liste, un tableau ou un arbre où il se sélectionne.");
}

std::expected<nlohmann::json, std::string> set_element_text(const Target& target, const ElementQuery& query,
                                                            const std::string& text, const Limits& limits) {
  Calls calls(target, limits);
  auto found = find_element(calls, target, query);
  if (!found) return std::unexpected(found.error());
  AtspiAccessible* element = found->node.get();
  const std::string shown = describe(query);

  const bool editable = has_state(calls, element, ATSPI_STATE_EDITABLE);
  Ref<AtspiEditableText> field(
      editable ? calls.timed([&] { return atspi_accessible_get_editable_text_iface(element); }) : nullptr);
  if (calls.fatal()) return std::unexpected(*calls.fatal());
  if (!field) return std::unexpected("L'élément " + shown + " n'est pas un champ de texte modifiable.");
  auto done = calls.run([&](GError** e) { return atspi_editable_text_set_text_contents(field.get(), text.c_str(), e); });
  if (!done) return std::unexpected(calls.failure_of("Le texte de l'élément " + shown + " n'a pas pu être écrit", true));
  if (!*done) return std::unexpected("L'application a refusé le texte de l'élément " + shown + ".");
  // The text is written: reading it back is a courtesy that cannot fail the request.
  auto out = element_json(*found);
  if (found->facts.role_id != ATSPI_ROLE_PASSWORD_TEXT) {
    if (auto content = field_text(calls, element, 1 << 20)) out["text"] = cut_text(*content, 16000);
  }
  return out;
}

}  // namespace talvo::uia
