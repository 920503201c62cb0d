#include "platform/update_transport.hpp"

#include <curl/curl.h>

#include <array>
#include <charconv>
#include <mutex>

#include "util/text.hpp"

namespace talvo::platform {
namespace {

struct Transfer {
  const UpdateChunkObserver* on_chunk = nullptr;
  CURL* easy = nullptr;
  UpdateAnswer answer;
  bool head_read = false;
  bool success_status = false;
};

std::optional<std::uint64_t> parse_length(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::uint64_t length = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return length;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or "100 Continue"): only the last one counts.
    transfer->answer.content_length.reset();
    return size * count;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  if (equals_ignore_ascii_case(line.substr(0, colon), "content-length")) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' || value.back() == '\t'))
      value.remove_suffix(1);
    transfer->answer.content_length = parse_length(value);
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!transfer->head_read) {
    transfer->head_read = true;
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    transfer->success_status = status >= 200 && status <= 299;
  }
  transfer->answer.body.append(data, length);
  if (transfer->success_status && *transfer->on_chunk && length > 0)
    (*transfer->on_chunk)(length, transfer->answer.content_length);
  return length;
}

class CurlUpdateTransport final : public UpdateTransport {
 public:
  explicit CurlUpdateTransport(std::optional<std::string> ca_file) : ca_file_(std::move(ca_file)) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  std::expected<UpdateAnswer, std::string> get(const UpdateRequest& request,
                                               const UpdateChunkObserver& on_chunk) override {
    if (ascii_lower(std::string_view(request.url).substr(0, 8)) != "https://")
      return std::unexpected("error sending request for url (" + request.url + "): only https addresses are allowed");
    CURL* easy = curl_easy_init();
    if (!easy) return std::unexpected(std::string("error sending request: the HTTP library could not start"));
    Transfer transfer;
    transfer.on_chunk = &on_chunk;
    transfer.easy = easy;
    std::array<char, CURL_ERROR_SIZE> error{};
    curl_slist* headers = nullptr;
    for (const std::string& line : {"Accept: " + request.accept, "User-Agent: " + request.user_agent})
      if (line.find_first_of("\r\n") == std::string::npos) headers = curl_slist_append(headers, line.c_str());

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
