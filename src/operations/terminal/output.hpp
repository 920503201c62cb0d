#pragma once

#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

namespace talvo {

// Retention caps of the two kinds of commands, and the most raw output one answer carries.
inline constexpr std::size_t kForegroundOutputCap = 240000;
inline constexpr std::size_t kBackgroundOutputCap = 200000;
inline constexpr std::size_t kOutputWindow = 60000;

// The retained tail of what a command wrote (standard output and error output interleaved), shared by
// its two reader threads and whoever reads it.
struct OutputBuffer {
  std::mutex lock;
  std::condition_variable reader_closed;  // notified each time a reader reaches its end
  std::string bytes;
  std::uint64_t dropped = 0;  // bytes discarded from the front: the absolute offset of bytes[0]
  std::uint64_t closed = 0;   // reader threads that reached the end of their stream

  // Appends `chunk`, keeping only the last `cap` bytes. Takes the lock.
  void append(std::string_view chunk, std::size_t cap);
  void close_one();
};

struct OutputSlice {
  std::string text;
  std::uint64_t next_offset = 0;
  bool truncated = false;
};

// The cleaned text of the bytes held from absolute offset `from` on, at most the last 60 000 of them.
// The caller holds the buffer's lock.
OutputSlice clean_output_slice(const OutputBuffer& buffer, std::uint64_t from);

// Terminal escape sequences dropped, CR LF and lone CR turned into LF.
std::string clean_terminal_text(std::string_view text);

}  // namespace talvo
