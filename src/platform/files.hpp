#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace talvo::platform {

// Replaces the whole content of `path` with `bytes`: the bytes go to a new temporary file in the same
// folder, which is flushed to disk and then renamed over `path`, so a reader sees either the old
// content or the new one, never a part. On failure the temporary file is removed, `path` is left as it
// was, and the system's message is returned.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Moves the entry at `path` (a symbolic link itself, not what it names) to another name in its own folder,
// "<file name>.<tag>-AAAAMMJJ-HHMMSS" (the local time), with "-2", "-3"... added while that name is taken:
// an existing name is never replaced. Only the folder's rights are needed, none on the entry, which may
// belong to another account. Afterwards nothing is left at `path`. The new path, or the system's message.
std::expected<std::filesystem::path, std::string> keep_beside(const std::filesystem::path& path, std::string_view tag);

// Why a file could not be read: the system's error number (EINVAL: not a regular file, EFBIG: larger
// than the bound) and a French text naming the file.
struct FileReadError {
  int code = 0;
  std::string text;
};

// The whole content of a regular file of at most `max_bytes`. A FIFO, a device or a folder in its
// place is refused without waiting, and so is a larger file (also one that grows past the bound while
// it is read), before anything beyond the bound is held.
std::expected<std::string, FileReadError> read_whole_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// Appends all of `bytes` to the file at `path`, made (read-write for all, less the umask) when missing;
// the system's message on failure.
std::expected<void, std::string> append_to_file(const std::filesystem::path& path, std::string_view bytes);

// The first bytes of a regular file, at most `count`; none when it cannot be read.
std::optional<std::string> read_file_head(const std::filesystem::path& path, std::size_t count);

// Reads a regular file from its start to its end, handing each block of at most 64 KiB to `take` as
// it is read: nothing more than one block is held. The system's message on failure.
std::expected<void, std::string> read_file_in_blocks(const std::filesystem::path& path,
                                                     const std::function<void(std::string_view block)>& take);

// A regular file mapped read-only: its bytes are read from the file as they are used and never copied
// into the program's own memory. The view stays valid while the value lives.
class MappedFile {
 public:
  // The file at `path`, or the system's message.
  static std::expected<MappedFile, std::string> open(const std::filesystem::path& path);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  MappedFile(const MappedFile&) = delete;
  ~MappedFile();
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace talvo::platform
