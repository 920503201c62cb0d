#include "platform/update_transport.hpp"

#include <curl/curl.h>

#include <array>
#include <charconv>
#include <mutex>
#include <new>

#include "platform/curl_descriptors.hpp"
#include "util/text.hpp"

namespace talvo::platform {
namespace {

enum class CallbackFailure { none, out_of_memory, thrown };

struct Transfer {
  const UpdateRequest* request = nullptr;
  const UpdateBodySink* sink = nullptr;
  UpdateAnswer answer;
  long head_status = 0;         // the status of the last answer whose head was read
  std::uint64_t received = 0;   // body bytes of a 2xx answer
  std::optional<std::string> refusal;  // why the transfer was ended here
  CallbackFailure failure = CallbackFailure::none;  // what a callback threw, when one did
};

std::optional<std::uint64_t> parse_length(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::uint64_t length = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return length;
}

std::string_view trim_header_value(std::string_view value) {
  constexpr std::string_view blank = " \t\r\n";
  while (!value.empty() && blank.find(value.front()) != std::string_view::npos) value.remove_prefix(1);
  while (!value.empty() && blank.find(value.back()) != std::string_view::npos) value.remove_suffix(1);
  return value;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

std::size_t read_header(Transfer* transfer, char* data, std::size_t length) {
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or "100 Continue"): only the last one counts.
    transfer->answer.content_length.reset();
    transfer->head_status = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), transfer->head_status);
    }
    return length;
  }
  if (trim_header_value(line).empty()) {
    // The head is complete: a 2xx answer announcing more than the bound is refused before its body.
    const auto& bound = transfer->request->max_body_bytes;
    if (is_success(transfer->head_status) && bound && transfer->answer.content_length &&
        *transfer->answer.content_length > *bound) {
      transfer->refusal = transfer->request->too_large;
      return 0;
    }
    return length;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  if (equals_ignore_ascii_case(line.substr(0, colon), "content-length"))
    transfer->answer.content_length = parse_length(trim_header_value(line.substr(colon + 1)));
  return length;
}

// The text a transfer ends with when the code taking its head or body failed in an unforeseen way.
constexpr std::string_view kSinkFailed = "the transfer was stopped: its data could not be taken";
constexpr std::string_view kSinkOutOfMemory = "the transfer was stopped: not enough memory";

// libcurl's callbacks are called from its C code: nothing may unwind through it. What `take` throws
// stops the transfer (0 bytes taken) and becomes its error.
template <class Take>
std::size_t guarded(Transfer* transfer, Take&& take) noexcept {
  try {
    return take();
  } catch (const std::bad_alloc&) {
    transfer->failure = CallbackFailure::out_of_memory;
  } catch (...) {
    transfer->failure = CallbackFailure::thrown;
  }
  return 0;
}

std::size_t take_body(Transfer* transfer, char* data, std::size_t length);

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  return guarded(transfer, [&] { return read_header(transfer, data, size * count); });
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* transfer = static_cast<Transfer*>(user);
  return guarded(transfer, [&] { return take_body(transfer, data, size * count); });
}

std::size_t take_body(Transfer* transfer, char* data, std::size_t length) {
  // Only a 2xx answer's body is of use.
  if (!is_success(transfer->head_status) || length == 0) return length;
  const auto& bound = transfer->request->max_body_bytes;
  if (bound && length > *bound - std::min(*bound, transfer->received)) {
    transfer->refusal = transfer->request->too_large;
    return 0;
  }
  transfer->received += length;
  const std::string_view chunk(data, length);
  if (*transfer->sink) {
    if (auto taken = (*transfer->sink)(chunk, transfer->answer.content_length); !taken) {
      transfer->refusal = taken.error();
      return 0;
    }
  } else {
    transfer->answer.body.append(chunk);
  }
  return length;
}

class CurlUpdateTransport final : public UpdateTransport {
 public:
  explicit CurlUpdateTransport(std::optional<std::string> ca_file) : ca_file_(std::move(ca_file)) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  std::expected<UpdateAnswer, std::string> get(const UpdateRequest& request, const UpdateBodySink& sink) override {
    if (ascii_lower(std::string_view(request.url).substr(0, 8)) != "https://")
      return std::unexpected("error sending request for url (" + request.url + "): only https addresses are allowed");
    CURL* easy = curl_easy_init();
    if (!easy) return std::unexpected(std::string("error sending request: the HTTP library could not start"));
    Transfer transfer;
    transfer.request = &request;
    transfer.sink = &sink;
    std::array<char, CURL_ERROR_SIZE> error{};
    curl_slist* headers = nullptr;
    for (const std::string& line : {"Accept: " + request.accept, "User-Agent: " + request.user_agent})
      if (line.find_first_of("\r\n") == std::string::npos) headers = curl_slist_append(headers, line.c_str());

    open_sockets_close_on_exec(easy);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error.data());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L);
    // A transfer that moves less than one byte a second for a minute has stalled.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 60L);
    if (request.timeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(request.timeout->count()));
    if (ca_file_) curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file_->c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);

    CURLcode code = curl_easy_perform(easy);
    if (code == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &transfer.answer.status);
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    if (transfer.failure == CallbackFailure::out_of_memory) return std::unexpected(std::string(kSinkOutOfMemory));
    if (transfer.failure == CallbackFailure::thrown) return std::unexpected(std::string(kSinkFailed));
    if (transfer.refusal) return std::unexpected(std::move(*transfer.refusal));
    if (code != CURLE_OK) {
      std::string text = error[0] ? std::string(error.data()) : std::string(curl_easy_strerror(code));
      return std::unexpected("error sending request for url (" + request.url + "): " + text);
    }
    return std::move(transfer.answer);
  }

 private:
  std::optional<std::string> ca_file_;
};

}  // namespace

std::shared_ptr<UpdateTransport> new_update_transport(const ExtraTrust* trust) {
  std::optional<std::string> ca_file;
  if (trust) ca_file = trust->ca_file;
  return std::make_shared<CurlUpdateTransport>(std::move(ca_file));
}

}  // namespace talvo::platform
