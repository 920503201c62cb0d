#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/semver.hpp"

namespace talvo {

// The package of one target: where to download it and its signature.
struct UpdatePlatformEntry {
  std::string url;
  std::string signature;
};

// The update endpoint's answer, as the updater keeps it: the package already chosen for this target.
struct UpdateManifest {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  UpdatePlatformEntry package;
};

// The keys tried in a manifest's "platforms", in order: "linux-x86_64-{kind}", then "linux-x86_64".
std::vector<std::string> update_target_keys(std::string_view package_kind);

// Reads a manifest strictly: "version" (semantic version text) required; "notes" and "pub_date"
// (RFC 3339) optional texts; "platforms" an object of {"url", "signature"} objects, the package taken
// from the first of `target_keys` present; without "platforms", "url" and "signature" at the top. The
// error is an English text.
std::expected<UpdateManifest, std::string> read_update_manifest(std::string_view body,
                                                                const std::vector<std::string>& target_keys);

// RFC 3339 date and time: "2025-03-01T12:30:00Z", fractions of a second and a "+hh:mm" offset allowed.
bool is_rfc3339_date_time(std::string_view text);

}  // namespace talvo
