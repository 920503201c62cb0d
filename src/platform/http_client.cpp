#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "config/extra_trust.hpp"
#include "platform/curl_descriptors.hpp"
#include "util/text.hpp"

namespace talvo {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (equals_ignore_ascii_case(key, name)) return value;
  return std::nullopt;
}

namespace platform {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The cookies, connections, DNS answers and TLS sessions shared by every copy of the client.
class CurlCookieJar final : public CookieJar {
 public:
  CurlCookieJar() {
    global_init();
    share_ = curl_share_init();
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlCookieJar::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlCookieJar::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~CurlCookieJar() override {
    if (share_) curl_share_cleanup(share_);
  }
  CURLSH* share() const { return share_; }

  void set_cookie(std::string_view host, std::string_view name, std::string_view value, bool host_only,
                  bool secure) override {
    std::lock_guard lock(edit_mutex_);
    // Netscape line: domain, include-subdomains, path, secure, expiry (0: session), name, value.
    apply(cookie_line(host, host_only, secure, "0", name, value));
  }
  void expire_cookie(std::string_view host, std::string_view name, bool host_only, bool secure) override {
    // The engine keeps an expired entry until its next clean-up: rebuild the store without it.
    std::lock_guard lock(edit_mutex_);
    std::string domain = (host_only ? "" : ".") + std::string(host);
    std::vector<std::string> kept;
    for (const std::string& line : lines()) {
      std::vector<std::string_view> fields;
      std::size_t from = 0;
      if (line.starts_with("#HttpOnly_")) from = 10;
      std::string_view rest(line);
      rest.remove_prefix(from);
      for (std::size_t tab; (tab = rest.find('\t')) != std::string_view::npos; rest.remove_prefix(tab + 1))
        fields.push_back(rest.substr(0, tab));
      fields.push_back(rest);
      bool same = fields.size() >= 6 && fields[0] == domain && fields[5] == name;
      if (!same) kept.push_back(line);
    }
    (void)secure;
    apply("ALL");
    for (const std::string& line : kept) apply(line);
  }

 private:
  static std::string cookie_line(std::string_view host, bool host_only, bool secure, std::string_view expiry,
                                 std::string_view name, std::string_view value) {
    std::string line;
    if (!host_only) line += '.';
    line += host;
    line += host_only ? "\tFALSE" : "\tTRUE";
    line += "\t/\t";
    line += secure ? "TRUE" : "FALSE";
    line += '\t';
    line += expiry;
    line += '\t';
    line += name;
    line += '\t';
    line += value;
    return line;
  }

  std::vector<std::string> lines() {
    std::vector<std::string> result;
    CURL* easy = curl_easy_init();
    if (!easy) return result;
    curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    curl_slist* list = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &list) == CURLE_OK)
      for (curl_slist* entry = list; entry; entry = entry->next) result.emplace_back(entry->data);
    curl_slist_free_all(list);
    curl_easy_cleanup(easy);
    return result;
  }

  void apply(const std::string& line) {
    // Tabs or line ends inside a field would split the record; no valid cookie holds them.
    if (!share_ || line.find_first_of("\r\n") != std::string::npos ||
        (line != "ALL" && std::count(line.begin(), line.end(), '\t') != 6))
      return;
    CURL* easy = curl_easy_init();
    if (!easy) return;
    curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // turns the cookie engine on, reads no file
    curl_easy_setopt(easy, CURLOPT_COOKIELIST, line.c_str());
    curl_easy_cleanup(easy);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlCookieJar*>(self)->mutex_for(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<CurlCookieJar*>(self)->mutex_for(data).unlock(); }
  std::mutex& mutex_for(curl_lock_data data) {
    auto index = static_cast<std::size_t>(data);
    return mutexes_[index < mutexes_.size() ? index : 0];
  }

  CURLSH* share_ = nullptr;
  std::mutex edit_mutex_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST + 1> mutexes_;
};

// Where an answer's body goes, up to its bound.
struct BodySink {
  std::string* body;
  std::optional<std::size_t> limit;
  bool over = false;
  bool out_of_memory = false;
};

// libcurl's callbacks run inside its C code: nothing may unwind through it, so a failure to keep what
// arrives ends the transfer there (0 bytes taken) and the request fails.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* out) noexcept {
  auto* sink = static_cast<BodySink*>(out);
  const std::size_t length = size * count;
  if (sink->limit && length > *sink->limit - std::min(*sink->limit, sink->body->size())) {
    sink->over = true;
    return 0;  // ends the transfer
  }
  try {
    sink->body->append(data, length);
  } catch (...) {
    sink->out_of_memory = true;
    return 0;
  }
  return length;
}

std::size_t keep_header(HttpResponse* response, char* data, std::size_t size, std::size_t count);

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* out) noexcept {
  try {
    return keep_header(static_cast<HttpResponse*>(out), data, size, count);
  } catch (...) {
    return 0;
  }
}

std::size_t keep_header(HttpResponse* response, char* data, std::size_t size, std::size_t count) {
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    response->headers.clear();  // a new response (after "100 Continue")
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    response->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

// Idle easy handles kept for the next request, each with the options every request shares already
// set: a handle keeps its own CA store cache, its buffers and wake-up sockets, and every handle
// reaches the shared connections, DNS answers and TLS sessions. Handles that use the cookie store and
// handles that carry their own Cookie header are never mixed.
class HandlePool {
 public:
  explicit HandlePool(CURLSH* share) : share_(share) {}
  ~HandlePool() {
    for (auto* list : {&with_cookies_, &without_cookies_})
      for (CURL* easy : *list) curl_easy_cleanup(easy);
  }
  // A kept handle, or a new one (`fresh`).
  CURL* take(bool cookies, bool& fresh) {
    fresh = false;
    {
      std::lock_guard lock(mutex_);
      auto& list = cookies ? with_cookies_ : without_cookies_;
      if (!list.empty()) {
        CURL* easy = list.back();
        list.pop_back();
        return easy;
      }
    }
    CURL* easy = curl_easy_init();
    if (!easy) return nullptr;
    fresh = true;
    open_sockets_close_on_exec(easy);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
    // Every request reaches the shared connections; only cookie-store handles turn the cookie engine
    // on, so a request with its own Cookie header never sends or stores another.
    curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    if (cookies) curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    // The trust store is read once a day rather than for each new connection.
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 86400L);
    if (const ExtraTrust* trust = extra_trust()) curl_easy_setopt(easy, CURLOPT_CAINFO, trust->ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    return easy;
  }
  void give_back(CURL* easy, bool cookies) {
    {
      std::lock_guard lock(mutex_);
      auto& list = cookies ? with_cookies_ : without_cookies_;
      if (list.size() < kKept) {
        list.push_back(easy);
        return;
      }
    }
    curl_easy_cleanup(easy);
  }

 private:
  static constexpr std::size_t kKept = 4;
  CURLSH* share_;
  std::mutex mutex_;
  std::vector<CURL*> with_cookies_;
  std::vector<CURL*> without_cookies_;
};

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(std::shared_ptr<CurlCookieJar> jar) : jar_(std::move(jar)), pool_(jar_->share()) {}

  std::expected<HttpResponse, std::string> send(const HttpRequest& request) override {
    const bool cookies = request.use_cookie_store;
    bool fresh = false;
    CURL* easy = pool_.take(cookies, fresh);
    if (!easy) return std::unexpected(std::string("HTTP client unavailable"));
    HttpResponse response;
    std::array<char, CURL_ERROR_SIZE> error{};
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
      std::string line = name + (value.empty() ? ";" : ": " + value);
      if (line.find_first_of("\r\n") != std::string::npos) continue;
      headers = curl_slist_append(headers, line.c_str());
    }
    // No default headers: curl's own "Accept" goes unless the request names one.
    bool names_accept = false;
    for (const auto& header : request.headers) names_accept = names_accept || equals_ignore_ascii_case(header.first, "Accept");
    if (!names_accept) headers = curl_slist_append(headers, "Accept:");
    headers = curl_slist_append(headers, "Expect:");

    // A kept handle holds the shared options already (see HandlePool): each request sets all the
    // others, so that nothing of an earlier request applies to it.
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error.data());
    auto timeout = request.timeout.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(kHttpOverallTimeout));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));

    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
    if (request.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    BodySink sink{&response.body, request.max_response_bytes};
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_response_bytes.value_or(0)));
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &response);

    CURLcode code = curl_easy_perform(easy);
    if (fresh) mark_handle_descriptors_close_on_exec();
    if (code == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
    // Nothing of this request may outlive it in the handle: its header list and buffers go now.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
    pool_.give_back(easy, cookies);
    curl_slist_free_all(headers);
    if (code != CURLE_OK) {
      if (sink.out_of_memory) return std::unexpected(std::string("error sending request: not enough memory for the answer"));
      if (sink.over || code == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected("error sending request: answer longer than " +
                               std::to_string(request.max_response_bytes.value_or(0)) + " bytes");
      std::string text = error[0] ? std::string(error.data()) : std::string(curl_easy_strerror(code));
      return std::unexpected("error sending request: " + text);
    }
    return response;
  }

 private:
  std::shared_ptr<CurlCookieJar> jar_;
  HandlePool pool_;
};

}  // namespace

std::shared_ptr<CookieJar> new_cookie_jar() { return std::make_shared<CurlCookieJar>(); }

std::expected<std::shared_ptr<HttpClient>, std::string> new_http_client(std::shared_ptr<CookieJar> jar) {
  auto curl_jar = std::dynamic_pointer_cast<CurlCookieJar>(jar);
  if (!curl_jar || !curl_jar->share()) return std::unexpected(std::string("HTTP client"));
  curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!info || !(info->features & CURL_VERSION_SSL)) return std::unexpected(std::string("HTTP client: no TLS support"));
  return std::make_shared<CurlHttpClient>(std::move(curl_jar));
}

}  // namespace platform
}  // namespace talvo
