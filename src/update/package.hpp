#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace talvo {

inline constexpr std::string_view kInvalidPackageFormat = "invalid updater binary format";
inline constexpr std::string_view kInstallerNotInArchive = "binary for the current target not found in the archive";

// What a package's first bytes say it is.
enum class PackageKind { Executable, Script, ZipArchive, Unknown };
PackageKind package_kind(std::string_view bytes);

// The installer a verified package gives: the package itself when it is an ELF executable or a "#!"
// script; the one such file of a zip archive (other files of the archive are left aside). Errors:
// "invalid updater binary format" for any other package, "binary for the current target not found in
// the archive" for an archive holding no installer or several, the archive library's text for an
// archive that cannot be read.
std::expected<std::string, std::string> installer_from_package(std::string_view bytes);

}  // namespace talvo
