#pragma once

// An in-process stand-in for the service: cpp-httplib on 127.0.0.1. Each endpoint (method and path)
// answers from its own queue, falling back to a standing answer once the queue is empty; every
// request is recorded. Plain http on a free port by default; https on a given port with a test
// certificate for the GUI tests.

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace talvo::testing {

struct FakeAnswer {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  std::vector<std::pair<std::string, std::string>> headers;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // names as cpp-httplib keeps them (case-insensitive)
  std::string body;
  int remote_port = 0;  // the client's port: one per connection

  // Every value of that header, in order.
  std::vector<std::string> header_values(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers)
      if (key.size() == name.size() && ::strncasecmp(key.c_str(), name.c_str(), key.size()) == 0)
        values.push_back(value);
    return values;
  }
};

class FakeService {
 public:
  // Plain http on a free loopback port.
  FakeService() : server_(std::make_unique<httplib::Server>()) { start(0); }
  // https on `port` with the certificate and key files.
  FakeService(const std::filesystem::path& cert, const std::filesystem::path& key, int port)
      : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())) {
    start(port);
  }
  ~FakeService() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  bool bound() const { return port_ > 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:{port}" (or https).
  std::string origin() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

  // Keeps every connection open for as many requests as its client sends (by default a connection
  // closes after five).
  void keep_connections_open() { server_->set_keep_alive_max_count(1000000); }

  // Answers queued for one endpoint, used once each, in order.
  void enqueue(const std::string& method, const std::string& path, FakeAnswer answer) {
    std::lock_guard lock(mutex_);
    queues_[{method, path}].push_back(std::move(answer));
  }
  // The answer once the endpoint's queue is empty (404 "{}" when none is set).
  void set_default(const std::string& method, const std::string& path, FakeAnswer answer) {
    std::lock_guard lock(mutex_);
    defaults_[{method, path}] = std::move(answer);
  }

  std::vector<RecordedRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<RecordedRequest> requests_to(const std::string& method, const std::string& path) {
    std::vector<RecordedRequest> found;
    for (auto& request : requests())
      if (request.method == method && request.path == path) found.push_back(std::move(request));
    return found;
  }
  void clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }
  // Waits until `count` requests to that endpoint were recorded.
  bool wait_for(const std::string& method, const std::string& path, std::size_t count,
                std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (const auto& request : requests_)
        if (request.method == method && request.path == path) ++seen;
      return seen >= count;
    });
  }

 private:
  void start(int port) {
    scheme_ = dynamic_cast<httplib::SSLServer*>(server_.get()) ? "https" : "http";
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    // SO_REUSEADDR without SO_REUSEPORT: a port another listener holds fails to bind instead of
    // being shared with it (the kernel would hand each connection to either listener).
    // TCP_NODELAY (inherited by every accepted connection), as a production service sets it: an
    // answer written in two parts would otherwise wait for the client's delayed acknowledgement.
    server_->set_socket_options([](socket_t socket) {
      int yes = 1;
      ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    });
    if (port == 0)
      port_ = server_->bind_to_any_port("127.0.0.1");
    else
      port_ = server_->bind_to_port("127.0.0.1", port) ? port : -1;
    if (port_ <= 0) return;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  void answer(const httplib::Request& req, httplib::Response& res) {
    FakeAnswer chosen{404, "{}", "application/json", std::chrono::milliseconds(0), {}};
    {
      std::lock_guard lock(mutex_);
      RecordedRequest record{req.method, req.path, {}, req.body, req.remote_port};
      for (const auto& [name, value] : req.headers) record.headers.emplace(name, value);
      requests_.push_back(std::move(record));
      auto key = std::make_pair(req.method, req.path);
      if (auto queue = queues_.find(key); queue != queues_.end() && !queue->second.empty()) {
        chosen = std::move(queue->second.front());
        queue->second.pop_front();
      } else if (auto standing = defaults_.find(key); standing != defaults_.end()) {
        chosen = standing->second;
      }
    }
    changed_.notify_all();
    if (chosen.delay.count() > 0) std::this_thread::sleep_for(chosen.delay);
    res.status = chosen.status;
    for (const auto& [name, value] : chosen.headers) res.set_header(name, value);
    res.set_content(chosen.body, chosen.content_type);
  }

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_ = "http";
  int port_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::pair<std::string, std::string>, std::deque<FakeAnswer>> queues_;
  std::map<std::pair<std::string, std::string>, FakeAnswer> defaults_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace talvo::testing
