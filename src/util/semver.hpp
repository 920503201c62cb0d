#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace talvo {

// A semantic version (major.minor.patch, optional pre-release after '-', optional build after '+').
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, empty when none
  std::vector<std::string> build;  // build metadata identifiers, empty when none

  std::string to_string() const;
};

// Parses semantic-version text strictly: three numbers without leading zeros, identifiers of
// [0-9A-Za-z-], numeric pre-release identifiers without leading zeros. The error is English.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

// Total order: precedence first (numbers, then a version with a pre-release before the same without,
// pre-release identifiers compared numerically or in ASCII order, numeric before alphanumeric, fewer
// identifiers first), then build metadata in the same way, none before some.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);
inline bool operator==(const SemVer& a, const SemVer& b) { return compare_semver(a, b) == 0; }
inline std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) { return compare_semver(a, b); }

}  // namespace talvo
