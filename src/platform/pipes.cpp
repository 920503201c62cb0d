#include "platform/pipes.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace talvo::platform {
namespace {

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
  });
}

}  // namespace

std::expected<void, std::string> write_all(const Fd& fd, std::string_view bytes) {
  ignore_sigpipe_once();
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t written = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    done += static_cast<std::size_t>(written);
  }
  return {};
}

BufferedReader::BufferedReader(Fd fd, std::size_t capacity) : fd_(std::move(fd)), buffer_(capacity, '\0') {}

std::expected<std::size_t, std::string> BufferedReader::fill() {
  begin_ = end_ = 0;
  if (buffer_.empty()) buffer_.assign(kDefaultCapacity, '\0');
  long got = read_from(fd_, buffer_.data(), buffer_.size());
  if (got < 0) return std::unexpected(os_error_text(errno));
  end_ = static_cast<std::size_t>(got);
  return end_;
}

std::expected<ReadLine, std::string> BufferedReader::read_line(std::size_t limit) {
  ReadLine line;
  for (;;) {
    if (begin_ == end_) {
      auto got = fill();
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return line;  // end of the stream
    }
    const char* start = buffer_.data() + begin_;
    const std::size_t available = end_ - begin_;
    const void* newline = std::memchr(start, '\n', available);
    const std::size_t take = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - start) + 1 : available;
    if (!line.too_long) {
      if (line.text.size() + take > limit) {
        // Past the limit: drop what was kept and skip the rest of this line.
        line.too_long = true;
        std::string().swap(line.text);
      } else {
        line.text.append(start, take);
      }
    }
    begin_ += take;
    if (newline) return line;
  }
}

}  // namespace talvo::platform
