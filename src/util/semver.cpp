#include "util/semver.hpp"

#include <charconv>

namespace talvo {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view s, const char* what) {
  if (s.empty()) return std::unexpected(std::string("empty string, expected a semver version"));
  if (!all_digits(s)) return std::unexpected("unexpected character in " + std::string(what) + " version number");
  if (s.size() > 1 && s[0] == '0') return std::unexpected("invalid leading zero in " + std::string(what) + " version number");
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size())
    return std::unexpected("value of " + std::string(what) + " version number exceeds u64::MAX");
  return v;
}

std::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view s, bool pre) {
  std::vector<std::string> out;
  const char* what = pre ? "pre-release identifier" : "build metadata";
  if (s.empty()) return std::unexpected("empty identifier segment in " + std::string(what));
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return std::unexpected("empty identifier segment in " + std::string(what));
    for (char c : id) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return std::unexpected("unexpected character in " + std::string(what));
    }
    if (pre && all_digits(id) && id.size() > 1 && id[0] == '0')
      return std::unexpected(std::string("invalid leading zero in pre-release identifier"));
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // Equal-length digit strings compare as text; a longer one (no leading zeros in pre-release) is larger.
    std::string_view x = a, y = b;
    while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
    while (y.size() > 1 && y[0] == '0') y.remove_prefix(1);
    if (x.size() != y.size()) return x.size() <=> y.size();
    if (auto c = x.compare(y); c != 0) return c <=> 0;
    return a.size() <=> b.size();
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  int c = a.compare(b);
  return c <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  return a.size() <=> b.size();
}

}  // namespace

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) out += (i == 0 ? "-" : ".") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) out += (i == 0 ? "+" : ".") + build[i];
  return out;
}

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty string, expected a semver version"));
  std::string_view core = text, pre, build;
  bool has_pre = false, has_build = false;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  SemVer v;
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  const char* names[3] = {"major", "minor", "patch"};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = core.find('.', start);
    if (i < 2 && dot == std::string_view::npos)
      return std::unexpected("unexpected end of input while parsing " + std::string(names[i]) + " version number");
    if (i == 2 && dot != std::string_view::npos)
      return std::unexpected(std::string("unexpected character '.' after patch version number"));
    auto n = parse_number(core.substr(start, i < 2 ? dot - start : std::string_view::npos), names[i]);
    if (!n) return std::unexpected(n.error());
    *parts[i] = *n;
    start = dot + 1;
  }
  if (has_pre) {
    auto ids = parse_identifiers(pre, true);
    if (!ids) return std::unexpected(ids.error());
    v.pre = std::move(*ids);
  }
  if (has_build) {
    auto ids = parse_identifiers(build, false);
    if (!ids) return std::unexpected(ids.error());
    v.build = std::move(*ids);
  }
  return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_lists(a.pre, b.pre); c != 0) return c;
  return compare_lists(a.build, b.build);
}

}  // namespace talvo
