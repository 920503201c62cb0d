#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "platform/jobs.hpp"

namespace talvo::platform {

// Writes every byte to a pipe. A pipe whose reader has gone fails with EPIPE instead of ending the
// program: the first call makes the process ignore SIGPIPE (children still start with the default
// disposition). The error is the system's text, "{reason} (os error {code})".
std::expected<void, std::string> write_all(const Fd& fd, std::string_view bytes);

// One line read by `BufferedReader::read_line`.
struct ReadLine {
  std::string text;       // the line, its "\n" included when it had one; empty when too long
  bool too_long = false;  // the line was longer than the limit; it was read to its end and dropped
};

// Reads lines from a pipe through a fixed-size buffer. Bytes read past the end of a line stay in the
// buffer for the next line.
class BufferedReader {
 public:
  static constexpr std::size_t kDefaultCapacity = 8192;

  BufferedReader() = default;
  explicit BufferedReader(Fd fd, std::size_t capacity = kDefaultCapacity);

  // One line, up to and including "\n", or to the end of the stream (empty text at the end). A line
  // longer than `limit` bytes, its "\n" included, is never held whole: once it passes the limit, the
  // rest of it is read and dropped up to its "\n" (or the end of the stream), so at most `limit`
  // bytes plus one buffer are ever held, and the next call starts at the following line. A read
  // failure gives the system's text.
  std::expected<ReadLine, std::string> read_line(std::size_t limit);

  const Fd& fd() const { return fd_; }
  void close() { fd_.reset(); }

 private:
  // Refills the buffer: the count read, 0 at the end of the stream; the error text on failure.
  std::expected<std::size_t, std::string> fill();

  Fd fd_;
  std::string buffer_;     // capacity bytes of storage
  std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  std::size_t end_ = 0;
};

}  // namespace talvo::platform
