#pragma once

#include <expected>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>

namespace talvo::platform {

// Replaces the whole content of `path` with `bytes`: the bytes go to a new temporary file in the same
// folder, which is flushed to disk and then renamed over `path`, so a reader sees either the old
// content or the new one, never a part. On failure the temporary file is removed, `path` is left as it
// was, and the system's message is returned.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// The whole content of a regular file, or nothing when it cannot be opened or read, or is not a
// regular file (a FIFO, a device or a folder in its place reads as unreadable, without waiting).
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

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
