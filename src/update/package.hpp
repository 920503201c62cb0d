#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/installer_host.hpp"

namespace talvo {

inline constexpr std::string_view kInvalidPackageFormat = "invalid updater binary format";
inline constexpr std::string_view kInstallerNotInArchive = "binary for the current target not found in the archive";

// What a package's first bytes say it is.
enum class PackageKind { Executable, Script, ZipArchive, Unknown };
PackageKind package_kind(std::string_view bytes);

// The names of the files of an update's folder: the package as it was downloaded, and the installer.
inline constexpr std::string_view kPackageFileName = "talvo-desktop-package";
inline constexpr std::string_view kInstallerFileName = "talvo-desktop-installer";

// The installer that the verified package `package` (a file of the update's folder `folder`) gives,
// as the file "talvo-desktop-installer" of that folder: the package itself when it is an ELF
// executable or a "#!" script; the one such file of a zip archive (other files of the archive are left
// aside), read into a new file of the folder made through `host`. Nothing is held in memory whole.
// Errors: "invalid updater binary format" for any other package, "binary for the current target not
// found in the archive" for an archive holding no installer or several, the archive library's text for
// an archive that cannot be read, the system's text when a file cannot be read or written.
std::expected<std::filesystem::path, std::string> installer_from_package(const std::filesystem::path& package,
                                                                         const std::filesystem::path& folder,
                                                                         InstallerHost& host);

}  // namespace talvo
