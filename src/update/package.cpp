#include "update/package.hpp"

#include <zip.h>

#include <algorithm>
#include <memory>
#include <optional>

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

// Up to `limit` bytes of one entry; none when it cannot be read.
std::optional<std::string> read_entry(zip_t* archive, zip_uint64_t index, zip_uint64_t limit) {
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, index, 0));
  if (!file) return std::nullopt;
  std::string bytes;
  char buffer[64 * 1024];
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

}  // namespace

PackageKind package_kind(std::string_view bytes) {
  if (bytes.starts_with("\x7f" "ELF")) return PackageKind::Executable;
  if (bytes.starts_with("#!")) return PackageKind::Script;
  if (bytes.starts_with("PK\x03\x04") || bytes.starts_with("PK\x05\x06")) return PackageKind::ZipArchive;
  return PackageKind::Unknown;
}

std::expected<std::string, std::string> installer_from_package(std::string_view bytes) {
  switch (package_kind(bytes)) {
    case PackageKind::Executable:
    case PackageKind::Script:
      return std::string(bytes);
    case PackageKind::Unknown:
      return std::unexpected(std::string(kInvalidPackageFormat));
    case PackageKind::ZipArchive:
      break;
  }
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!source) return std::unexpected(archive_error(&error));
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!archive) {
    zip_source_free(source);
    return std::unexpected(archive_error(&error));
  }
  zip_error_fini(&error);

  std::optional<zip_uint64_t> found;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(archive.get(), index, 0);
    if (!name || std::string_view(name).ends_with('/')) continue;
    auto head = read_entry(archive.get(), index, 4);
    if (!head) return std::unexpected("the update archive cannot be read: " + std::string(zip_strerror(archive.get())));
    if (!is_installer(*head)) continue;
    if (found) return std::unexpected(std::string(kInstallerNotInArchive));  // which one would it be?
    found = index;
  }
  if (!found) return std::unexpected(std::string(kInstallerNotInArchive));
  auto installer = read_entry(archive.get(), *found, ~zip_uint64_t{0});
  if (!installer) return std::unexpected("the update archive cannot be read: " + std::string(zip_strerror(archive.get())));
  return std::move(*installer);
}

}  // namespace talvo
