#include "update/package.hpp"

#include <zip.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "platform/files.hpp"

namespace talvo {
namespace {

bool is_installer(std::string_view bytes) {
  PackageKind kind = package_kind(bytes);
  return kind == PackageKind::Executable || kind == PackageKind::Script;
}

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

constexpr std::size_t kBlock = 64 * 1024;

// Up to `limit` bytes of one entry; none when it cannot be read.
std::optional<std::string> read_entry_head(zip_t* archive, zip_uint64_t index, zip_uint64_t limit) {
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, index, 0));
  if (!file) return std::nullopt;
  std::string bytes;
  char buffer[16];
  while (bytes.size() < limit) {
    zip_uint64_t want = std::min<zip_uint64_t>(sizeof buffer, limit - bytes.size());
    zip_int64_t got = zip_fread(file.get(), buffer, want);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

std::string archive_error(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return "the update archive cannot be read: " + text;
}

std::string archive_error(zip_t* archive) {
  return "the update archive cannot be read: " + std::string(zip_strerror(archive));
}

// The archive's one installer, copied block by block into `out`.
std::expected<void, std::string> extract_installer(const std::filesystem::path& package, StagedFile& out) {
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open(package.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    return std::unexpected(archive_error(&error));
  }
  std::optional<zip_uint64_t> found;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(archive.get(), index, 0);
    if (!name || std::string_view(name).ends_with('/')) continue;
    auto head = read_entry_head(archive.get(), index, 4);
    if (!head) return std::unexpected(archive_error(archive.get()));
    if (!is_installer(*head)) continue;
    if (found) return std::unexpected(std::string(kInstallerNotInArchive));  // which one would it be?
    found = index;
  }
  if (!found) return std::unexpected(std::string(kInstallerNotInArchive));
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive.get(), *found, 0));
  if (!file) return std::unexpected(archive_error(archive.get()));
  std::string buffer(kBlock, '\0');
  for (;;) {
    const zip_int64_t got = zip_fread(file.get(), buffer.data(), buffer.size());
    if (got < 0) return std::unexpected(archive_error(archive.get()));
    if (got == 0) return {};
    if (auto written = out.write(std::string_view(buffer.data(), static_cast<std::size_t>(got))); !written)
      return written;
  }
}

}  // namespace

PackageKind package_kind(std::string_view bytes) {
  if (bytes.starts_with("\x7f" "ELF")) return PackageKind::Executable;
  if (bytes.starts_with("#!")) return PackageKind::Script;
  if (bytes.starts_with("PK\x03\x04") || bytes.starts_with("PK\x05\x06")) return PackageKind::ZipArchive;
  return PackageKind::Unknown;
}

std::expected<std::filesystem::path, std::string> installer_from_package(const std::filesystem::path& package,
                                                                         const std::filesystem::path& folder,
                                                                         InstallerHost& host) {
  auto head = platform::read_file_head(package, 4);
  if (!head) return std::unexpected(std::string("the update package cannot be read"));
  const std::filesystem::path installer = folder / std::string(kInstallerFileName);
  switch (package_kind(*head)) {
    case PackageKind::Executable:
    case PackageKind::Script: {
      // The package is the installer: it already has its owner-only file.
      std::error_code error;
      std::filesystem::rename(package, installer, error);
      if (error) return std::unexpected(error.message());
      return installer;
    }
    case PackageKind::Unknown:
      return std::unexpected(std::string(kInvalidPackageFormat));
    case PackageKind::ZipArchive:
      break;
  }
  // The archive is read from its file; the installer goes into a file of its own.
  std::unique_ptr<StagedFile> out;
  auto extracted = [&]() -> std::expected<void, std::string> {
    auto made = host.create_file(folder, kInstallerFileName);
    if (!made) return std::unexpected(made.error());
    out = std::move(*made);
    if (auto copied = extract_installer(package, *out); !copied) return copied;
    return out->close();
  }();
  if (!extracted) return std::unexpected(extracted.error());
  std::error_code ignored;
  std::filesystem::remove(package, ignored);
  return installer;
}

}  // namespace talvo
