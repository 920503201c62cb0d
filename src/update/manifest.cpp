#include "update/manifest.hpp"

#include "util/json.hpp"
#include "util/url.hpp"

namespace talvo {
namespace {

bool digits(std::string_view text, std::size_t from, std::size_t count) {
  if (from + count > text.size()) return false;
  for (std::size_t i = from; i < from + count; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

int number(std::string_view text, std::size_t from, std::size_t count) {
  int value = 0;
  for (std::size_t i = from; i < from + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

std::string ticked(std::string_view name) { return "`" + std::string(name) + "`"; }

// A member that must be text when present; null counts as absent.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& object, std::string_view name,
                                                                     std::string_view where) {
  const Json* member = json_member(object, name);
  if (!member || member->is_null()) return std::nullopt;
  if (!member->is_string())
    return std::unexpected("invalid type: " + ticked(name) + std::string(where) + " must be a string, not " +
                           member->type_name());
  return member->get<std::string>();
}

std::expected<UpdatePlatformEntry, std::string> read_entry(const Json& object, std::string_view where,
                                                           bool top_level) {
  UpdatePlatformEntry entry;
  for (std::string_view name : {std::string_view("url"), std::string_view("signature")}) {
    auto text = optional_text(object, name, where);
    if (!text) return std::unexpected(text.error());
    if (!*text) {
      if (top_level) return std::unexpected("the " + ticked(name) + " field was not set on the updater response");
      return std::unexpected("missing field " + ticked(name) + std::string(where));
    }
    (name == "url" ? entry.url : entry.signature) = std::move(**text);
  }
  if (auto url = parse_url(entry.url); !url)
    return std::unexpected("invalid " + ticked("url") + std::string(where) + ": " + url.error());
  return entry;
}

}  // namespace

std::vector<std::string> update_target_keys(std::string_view package_kind) {
  return {"linux-x86_64-" + std::string(package_kind), "linux-x86_64"};
}

bool is_rfc3339_date_time(std::string_view text) {
  // full-date "T" partial-time time-offset
  if (text.size() < 20 || !digits(text, 0, 4) || text[4] != '-' || !digits(text, 5, 2) || text[7] != '-' ||
      !digits(text, 8, 2) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !digits(text, 11, 2) ||
      text[13] != ':' || !digits(text, 14, 2) || text[16] != ':' || !digits(text, 17, 2))
    return false;
  const int year = number(text, 0, 4), month = number(text, 5, 2), day = number(text, 8, 2);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  if (day > kDays[month - 1] + (month == 2 && is_leap(year) ? 1 : 0)) return false;
  if (number(text, 11, 2) > 23 || number(text, 14, 2) > 59 || number(text, 17, 2) > 60) return false;
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == start) return false;
  }
  if (at == text.size()) return false;
  if (text[at] == 'Z' || text[at] == 'z') return at + 1 == text.size();
  if ((text[at] != '+' && text[at] != '-') || at + 6 != text.size() || !digits(text, at + 1, 2) ||
      text[at + 3] != ':' || !digits(text, at + 4, 2))
    return false;
  return number(text, at + 1, 2) <= 23 && number(text, at + 4, 2) <= 59;
}

std::expected<UpdateManifest, std::string> read_update_manifest(std::string_view body,
                                                                const std::vector<std::string>& target_keys) {
  auto parsed = parse_json_strict(body);
  if (!parsed) return std::unexpected("the update manifest is not valid JSON: " + parsed.error());
  const Json& root = *parsed;
  if (!root.is_object()) return std::unexpected(std::string("invalid type: the update manifest must be an object"));

  UpdateManifest manifest;
  auto version_text = optional_text(root, "version", "");
  if (!version_text) return std::unexpected(version_text.error());
  if (!*version_text) return std::unexpected(std::string("missing field `version`"));
  auto version = parse_semver(**version_text);
  if (!version) return std::unexpected("invalid `version` " + ticked(**version_text) + ": " + version.error());
  manifest.version = std::move(*version);

  auto notes = optional_text(root, "notes", "");
  if (!notes) return std::unexpected(notes.error());
  manifest.notes = std::move(*notes);
  auto pub_date = optional_text(root, "pub_date", "");
  if (!pub_date) return std::unexpected(pub_date.error());
  if (*pub_date && !is_rfc3339_date_time(**pub_date))
    return std::unexpected("invalid `pub_date` " + ticked(**pub_date) + ": not an RFC 3339 date and time");
  manifest.pub_date = std::move(*pub_date);

  const Json* platforms = json_member(root, "platforms");
  if (!platforms || platforms->is_null()) {
    auto entry = read_entry(root, "", true);
    if (!entry) return std::unexpected(entry.error());
    manifest.package = std::move(*entry);
    return manifest;
  }
  if (!platforms->is_object())
    return std::unexpected(std::string("invalid type: `platforms` must be an object, not ") + platforms->type_name());
  for (const auto& [key, value] : platforms->items()) {
    const std::string where = " in `platforms` entry " + ticked(key);
    if (!value.is_object())
      return std::unexpected("invalid type:" + where + " must be an object, not " + value.type_name());
    if (auto entry = read_entry(value, where, false); !entry) return std::unexpected(entry.error());
  }
  for (const std::string& key : target_keys)
    if (const Json* entry = json_member(*platforms, key)) {
      manifest.package = *read_entry(*entry, "", false);
      return manifest;
    }
  std::string tried = "[";
  for (std::size_t i = 0; i < target_keys.size(); ++i) tried += (i ? ", \"" : "\"") + target_keys[i] + "\"";
  tried += "]";
  return std::unexpected("None of the fallback platforms `" + tried +
                         "` were found in the response `platforms` object");
}

}  // namespace talvo
