#pragma once
// A loopback https update server (cpp-httplib, test certificate, a free port): the manifest at
// /desktop/latest.json and packages under /paquets/, each answered as the test sets it; every request
// is recorded with its headers.

#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talvo::testing {

struct UpdateServerRequest {
  std::string path;
  std::string accept;
  std::string user_agent;
  std::string cookie;
};

struct PackageAnswer {
  int status = 200;
  std::string bytes;
  bool content_length = true;  // false: chunked, no Content-Length
  // With a Content-Length: the first `split_at` bytes go out, `before_rest` runs, then the rest goes in
  // one write.
  std::size_t split_at = 0;
  std::function<void()> before_rest;
  // Not empty: the answer is a redirect there (status 302 unless set otherwise), without a body.
  std::string location;
};

class UpdateServer {
 public:
  UpdateServer(const std::filesystem::path& cert, const std::filesystem::path& key)
      : server_(cert.c_str(), key.c_str()) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (port_ > 0 && !server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~UpdateServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  bool bound() const { return port_ > 0; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

  void set_manifest(int status, std::string body) {
    std::lock_guard lock(mutex_);
    manifest_status_ = status;
    manifest_body_ = std::move(body);
    manifest_location_.clear();
  }
  // The manifest's address answers with a redirect to `location`.
  void redirect_manifest(std::string location) {
    std::lock_guard lock(mutex_);
    manifest_location_ = std::move(location);
  }
  void set_package(const std::string& name, PackageAnswer answer) {
    std::lock_guard lock(mutex_);
    packages_["/paquets/" + name] = std::make_shared<const PackageAnswer>(std::move(answer));
  }
  std::string package_url(const std::string& name) const { return origin() + "/paquets/" + name; }

  std::vector<UpdateServerRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t requests_to(const std::string& path) {
    auto all = requests();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const UpdateServerRequest& r) { return r.path == path; }));
  }

 private:
  void answer(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    requests_.push_back({req.path, req.get_header_value("Accept"), req.get_header_value("User-Agent"),
                         req.get_header_value("Cookie")});
    if (req.path == "/desktop/latest.json") {
      if (!manifest_location_.empty()) {
        res.status = 302;
        res.set_header("Location", manifest_location_);
        return;
      }
      res.status = manifest_status_;
      if (manifest_status_ != 204) res.set_content(manifest_body_, "application/json");
      return;
    }
    auto found = packages_.find(req.path);
    if (found == packages_.end()) {
      res.status = 404;
      res.set_content("absent", "text/plain");
      return;
    }
    // Shared, never copied: a large package is held once.
    std::shared_ptr<const PackageAnswer> package = found->second;
    res.status = package->status;
    if (!package->location.empty()) {
      if (res.status == 200) res.status = 302;
      res.set_header("Location", package->location);
      return;
    }
    if (!package->content_length) {
      res.set_chunked_content_provider("application/octet-stream", [package](std::size_t offset, httplib::DataSink& sink) {
        if (offset < package->bytes.size()) sink.write(package->bytes.data() + offset, package->bytes.size() - offset);
        sink.done();
        return true;
      });
      return;
    }
    res.set_content_provider(package->bytes.size(), "application/octet-stream",
                             [package](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               std::size_t end = offset + length;
                               if (package->split_at > 0 && offset < package->split_at)
                                 end = package->split_at;
                               else if (package->split_at > 0 && offset == package->split_at && package->before_rest)
                                 package->before_rest();
                               sink.write(package->bytes.data() + offset, end - offset);
                               return true;
                             });
  }

  httplib::SSLServer server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  int manifest_status_ = 404;
  std::string manifest_body_;
  std::string manifest_location_;
  std::map<std::string, std::shared_ptr<const PackageAnswer>> packages_;
  std::vector<UpdateServerRequest> requests_;
};

}  // namespace talvo::testing
