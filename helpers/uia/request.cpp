#include "request.hpp"

#include <array>
#include <deque>
#include <limits>

namespace talvo::uia {

namespace {

constexpr std::size_t kShownNameBytes = 200;

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  const std::string invalid = "Requête illisible : l'argument n'est pas du base64 standard.";
  if (text.empty() || text.size() % 4 != 0) return std::unexpected(invalid);
  std::size_t padding = 0;
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::array<int, 4> v{};
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=') {
        if (!last || j < 4 - padding) return std::unexpected(invalid);
        v[j] = 0;
      } else {
        v[j] = base64_value(c);
        if (v[j] < 0) return std::unexpected(invalid);
      }
    }
    const std::uint32_t group = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                                (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<char>((group >> 16) & 0xFF));
    if (!last || padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (!last || padding < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

std::expected<nlohmann::json, std::string> read_request(int argc, const char* const* argv) {
  if (argc != 2 || argv[1] == nullptr)
    return std::unexpected("Requête absente : un seul argument est attendu (la requête JSON en base64).");
  auto text = decode_base64(argv[1]);
  if (!text) return std::unexpected(text.error());
  nlohmann::json request;
  try {
    request = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected("Requête illisible : JSON invalide.");
  }
  if (!request.is_object()) return std::unexpected("Requête illisible : un objet JSON est attendu.");
  return request;
}

std::optional<std::uint32_t> read_pid(const nlohmann::json& request) {
  const auto it = request.find("pid");
  if (it == request.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(value);
    return std::nullopt;
  }
  if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    if (value >= 0 && value <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(value);
  }
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

std::expected<ElementQuery, std::string> read_element_query(const nlohmann::json& request, bool name_required) {
  ElementQuery query;
  if (const auto it = request.find("name"); it != request.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected("\"name\" doit être un texte.");
    query.name = std::string(trim(it->get_ref<const std::string&>()));
  }
  if (const auto it = request.find("element"); it != request.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected("\"element\" doit être un texte.");
    const auto role = trim(it->get_ref<const std::string&>());
    if (!role.empty()) query.role = std::string(role);
  }
  if (const auto it = request.find("index"); it != request.end() && !it->is_null()) {
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
      return std::unexpected("\"index\" doit être un entier positif ou nul.");
    query.index = static_cast<std::size_t>(it->get<std::uint64_t>());
  }
  if (name_required && (!query.name || query.name->empty()))
    return std::unexpected("Nom de l'élément requis (\"name\", tel que le montre \"snapshot\").");
  if (!query.name && !query.role)
    return std::unexpected("Élément requis : \"name\" (son nom) ou \"element\" (son rôle), tels que les montre \"snapshot\".");
  return query;
}

bool matches(const ElementQuery& query, std::string_view name, std::string_view role) {
  if (query.name && trim(name) != *query.name) return false;
  if (query.role && !ascii_equal_ignoring_case(trim(role), *query.role)) return false;
  return true;
}

std::string describe(const ElementQuery& query) {
  std::string text;
  if (query.name) text = "« " + cut_text(*query.name, kShownNameBytes) + " »";
  if (query.role) {
    if (!text.empty()) text += ' ';
    text += "(" + cut_text(*query.role, kShownNameBytes) + ")";
  }
  return text;
}

std::string cut_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = max_bytes;
  // Step back over continuation bytes so that no sequence is cut.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "…";
}

std::string dump_reply(const nlohmann::json& reply) {
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json failure(std::string_view text) {
  return nlohmann::json{{"ok", false}, {"error", std::string(text)}};
}

std::optional<std::size_t> match_top_level(const std::vector<TopLevel>& tops, const ShownWindow& window) {
  // Toolkits round a window's place differently by a pixel or two.
  constexpr int kSlack = 2;
  auto near = [](int a, int b) { return a - b <= kSlack && b - a <= kSlack; };
  auto same_place = [&](const TopLevel& top) {
    return top.box && near(top.box->x, window.box.x) && near(top.box->y, window.box.y) &&
           near(top.box->width, window.box.width) && near(top.box->height, window.box.height);
  };
  const std::string_view title = trim(window.title);
  auto same_title = [&](const TopLevel& top) { return !title.empty() && trim(top.name) == title; };

  auto only = [&](auto&& fits) -> std::optional<std::size_t> {
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < tops.size(); ++i) {
      if (!fits(tops[i])) continue;
      if (found) return std::nullopt;
      found = i;
    }
    return found;
  };
  if (auto both = only([&](const TopLevel& top) { return same_title(top) && same_place(top); })) return both;
  if (auto titled = only(same_title)) return titled;
  if (auto placed = only(same_place)) return placed;
  if (tops.size() == 1) return 0;
  return std::nullopt;
}

nlohmann::json bounded_trees(const std::vector<TreeNode>& roots, std::size_t budget, bool& truncated) {
  // Breadth-first list of the nodes with their parent's place in it.
  struct Entry {
    const TreeNode* node;
    std::ptrdiff_t parent;
    bool kept = false;
    std::vector<std::size_t> children;
  };
  std::vector<Entry> entries;
  std::deque<std::pair<const TreeNode*, std::ptrdiff_t>> queue;
  for (const auto& root : roots) queue.emplace_back(&root, -1);
  while (!queue.empty()) {
    auto [node, parent] = queue.front();
    queue.pop_front();
    const auto self = static_cast<std::ptrdiff_t>(entries.size());
    entries.push_back({node, parent});
    for (const auto& child : node->children) queue.emplace_back(&child, self);
  }

  // A node costs its own members, the comma before it and, for its parent's first child, the
  // parent's ,"children":[] wrapper.
  constexpr std::size_t kChildrenWrapper = sizeof(",\"children\":[]") - 1;
  std::size_t used = 2;  // the outer brackets
  truncated = false;
  for (auto& entry : entries) {
    if (entry.parent >= 0 && !entries[static_cast<std::size_t>(entry.parent)].kept) {
      truncated = true;
      continue;
    }
    std::size_t cost = dump_reply(entry.node->info).size() + 1;
    if (entry.parent >= 0 && entries[static_cast<std::size_t>(entry.parent)].children.empty()) cost += kChildrenWrapper;
    if (used + cost > budget) {
      truncated = true;
      continue;
    }
    used += cost;
    entry.kept = true;
    if (entry.parent >= 0) entries[static_cast<std::size_t>(entry.parent)].children.push_back(static_cast<std::size_t>(&entry - entries.data()));
  }

  // Build bottom-up: children come later than their parent in breadth-first order.
  std::vector<nlohmann::json> built(entries.size());
  for (std::size_t i = entries.size(); i-- > 0;) {
    auto& entry = entries[i];
    if (!entry.kept) continue;
    nlohmann::json node = entry.node->info;
    if (!entry.children.empty()) {
      auto& list = node["children"] = nlohmann::json::array();
      for (const auto child : entry.children) list.push_back(std::move(built[child]));
    }
    built[i] = std::move(node);
  }
  nlohmann::json out = nlohmann::json::array();
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].parent < 0 && entries[i].kept) out.push_back(std::move(built[i]));
  return out;
}

}  // namespace talvo::uia
