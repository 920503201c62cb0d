#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "core/state.hpp"
#include "platform/http_client.hpp"

namespace talvo {
namespace {

// A loopback server that records the headers of the last request.
class LoopbackServer {
 public:
  LoopbackServer() {
    server_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/target");
      res.set_content("moved", "text/plain");
    });
    server_.Get("/target", [this](const httplib::Request&, httplib::Response& res) {
      ++target_hits;
      res.set_content("target", "text/plain");
    });
    server_.Get("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      last_headers = req.headers;
      last_method = req.method;
      ports.push_back(req.remote_port);
      res.set_content("{\"ok\":true}", "application/json");
    });
    server_.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      last_headers = req.headers;
      last_method = req.method;
      ports.push_back(req.remote_port);
      res.status = 201;
      res.set_content(req.body, "application/json");
    });
    server_.Put("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      last_headers = req.headers;
      last_method = req.method;
      res.set_content("put:" + req.body, "text/plain");
    });
    // A body of that many bytes, its length announced or not (chunked).
    server_.Get(R"(/sized/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "text/plain");
    });
    server_.Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const std::size_t total = std::stoul(req.matches[1]);
      res.set_chunked_content_provider("text/plain", [total](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= total) {
          sink.done();
          return true;
        }
        const std::string block(std::min<std::size_t>(300, total - offset), 'x');
        return sink.write(block.data(), block.size());
      });
    });
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      res.set_content("late", "text/plain");
    });
    server_.set_keep_alive_max_count(1000);  // a service that keeps its connections open
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  httplib::Headers headers() {
    std::lock_guard lock(mutex_);
    return last_headers;
  }
  std::string method() {
    std::lock_guard lock(mutex_);
    return last_method;
  }

  std::vector<int> client_ports() {
    std::lock_guard lock(mutex_);
    return ports;
  }

  std::atomic<int> target_hits{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  httplib::Headers last_headers;
  std::string last_method;
  std::vector<int> ports;  // the client's port of each request, one per connection
};

State program_state() {
  auto jar = platform::new_cookie_jar();
  auto client = platform::new_http_client(jar);
  EXPECT_TRUE(client);
  return new_state(client.value_or(nullptr), jar, "https://talvo.test");
}

HttpRequest get(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  request.timeout = std::chrono::seconds(5);
  return request;
}

TEST(HttpClient, DoesNotFollowRedirectsAndSendsNoUserAgent) {
  LoopbackServer server;
  State state = program_state();
  auto moved = state.http_client->send(get(server.url("/redirect")));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->header("location"), "/target");
  EXPECT_EQ(server.target_hits, 0);

  HttpRequest post = get(server.url("/echo"));
  post.method = "POST";
  post.headers = {{"Content-Type", "application/json"}};
  post.body = "{\"a\":1}";
  auto echoed = state.http_client->send(post);
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(echoed->status, 201);
  EXPECT_EQ(echoed->body, "{\"a\":1}");
  auto headers = server.headers();
  EXPECT_EQ(headers.count("User-Agent"), 0u);
  EXPECT_EQ(headers.count("Authorization"), 0u);
  EXPECT_EQ(headers.count("Expect"), 0u);
  EXPECT_EQ(headers.count("Accept"), 0u);
  EXPECT_EQ(headers.count("Accept-Encoding"), 0u);
  EXPECT_EQ(headers.find("Content-Type")->second, "application/json");
}

// Requests one after the other on one thread reuse one kept handle: none inherits the method, body,
// headers or bound of the one before.
TEST(HttpClient, ARequestCarriesNothingOfTheOneBefore) {
  LoopbackServer server;
  State state = program_state();
  struct Step {
    const char* method;
    const char* path;
    const char* body;
    std::optional<std::size_t> bound;
    bool accept;
    bool ok;
    const char* answer;  // the body received
  };
  const Step steps[] = {
      {"POST", "/echo", "{\"a\":1}", std::nullopt, true, true, "{\"a\":1}"},
      {"HEAD", "/echo", "", std::nullopt, false, true, ""},
      {"POST", "/echo", "{\"b\":2}", std::nullopt, false, true, "{\"b\":2}"},
      {"PUT", "/echo", "c", std::nullopt, false, true, "put:c"},
      {"GET", "/echo", "", std::nullopt, false, true, "{\"ok\":true}"},
      {"POST", "/echo", "d", std::nullopt, false, true, "d"},
      {"GET", "/sized/5000", "", 100, false, false, ""},
      {"GET", "/sized/5000", "", std::nullopt, false, true, nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.method) + " " + step.path);
    HttpRequest request = get(server.url(step.path));
    request.method = step.method;
    request.body = step.body;
    request.max_response_bytes = step.bound;
    if (step.accept) request.headers.emplace_back("Accept", "application/json");
    auto answer = state.http_client->send(request);
    ASSERT_EQ(answer.has_value(), step.ok);
    if (!step.ok) continue;
    if (step.answer)
      EXPECT_EQ(answer->body, step.answer);
    else
      EXPECT_EQ(answer->body.size(), 5000u);
    if (std::string(step.path) == "/echo") {
      EXPECT_EQ(server.method(), step.method);
      EXPECT_EQ(server.headers().count("Accept"), step.accept ? 1u : 0u);
    }
  }
}

TEST(HttpClient, CopiesShareOneCookieStore) {
  LoopbackServer server;
  State state = program_state();
  State watcher_copy = clone_state(state);
  State loop_copy = clone_state(state);

  watcher_copy.cookie_jar->set_cookie("127.0.0.1", "corvane_auth", "v1", true, false);
  ASSERT_TRUE(loop_copy.http_client->send(get(server.url("/echo"))));
  auto headers = server.headers();
  ASSERT_EQ(headers.count("Cookie"), 1u);
  EXPECT_EQ(headers.find("Cookie")->second, "corvane_auth=v1");

  // Replaced, then expired, through yet another copy.
  loop_copy.cookie_jar->set_cookie("127.0.0.1", "corvane_auth", "v2", true, false);
  ASSERT_TRUE(state.http_client->send(get(server.url("/echo"))));
  EXPECT_EQ(server.headers().find("Cookie")->second, "corvane_auth=v2");
  state.cookie_jar->expire_cookie("127.0.0.1", "corvane_auth", true, false);
  ASSERT_TRUE(watcher_copy.http_client->send(get(server.url("/echo"))));
  EXPECT_EQ(server.headers().count("Cookie"), 0u);

  // Another host's cookie never goes here, host-only or not.
  state.cookie_jar->set_cookie("talvo.test", "other", "o", true, false);
  state.cookie_jar->set_cookie("0.0.1", "domain", "d", false, false);
  ASSERT_TRUE(state.http_client->send(get(server.url("/echo"))));
  EXPECT_EQ(server.headers().count("Cookie"), 0u);
}

TEST(HttpClient, StoreAndExplicitCookieRequestsShareOneConnection) {
  LoopbackServer server;
  State state = program_state();
  State copy = clone_state(state);
  state.cookie_jar->set_cookie("127.0.0.1", "corvane_auth", "stored", true, false);
  for (int round = 0; round < 3; ++round) {
    HttpRequest post = get(server.url("/echo"));
    post.method = "POST";
    post.body = "{}";
    ASSERT_TRUE(state.http_client->send(post));
    EXPECT_EQ(server.headers().find("Cookie")->second, "corvane_auth=stored");
    // A request that carries its own cookie: sent once, the stored one never beside it.
    HttpRequest probe = get(server.url("/echo"));
    probe.use_cookie_store = false;
    probe.headers = {{"Cookie", "corvane_auth=explicit"}};
    ASSERT_TRUE(copy.http_client->send(probe));
    auto headers = server.headers();
    ASSERT_EQ(headers.count("Cookie"), 1u);
    EXPECT_EQ(headers.find("Cookie")->second, "corvane_auth=explicit");
  }
  auto ports = server.client_ports();
  ASSERT_EQ(ports.size(), 6u);
  for (std::size_t i = 0; i < ports.size(); ++i) EXPECT_EQ(ports[i], ports.front()) << "request " << i << " opened a new connection";
  // The explicit cookie was not stored from the request either.
  ASSERT_TRUE(state.http_client->send(get(server.url("/echo"))));
  EXPECT_EQ(server.headers().find("Cookie")->second, "corvane_auth=stored");
}

TEST(HttpClient, ARequestEndsAtItsOwnTimeOut) {
  LoopbackServer server;
  State state = program_state();
  HttpRequest request = get(server.url("/slow"));
  request.timeout = std::chrono::milliseconds(500);
  auto start = std::chrono::steady_clock::now();
  auto result = state.http_client->send(request);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
  EXPECT_LT(elapsed, std::chrono::milliseconds(2500));
  EXPECT_GE(elapsed, std::chrono::milliseconds(400));
}

TEST(HttpClient, AsksForNoEncodingAndBoundsTheAnswer) {
  LoopbackServer server;
  State state = program_state();
  ASSERT_TRUE(state.http_client->send(get(server.url("/echo"))));
  EXPECT_EQ(server.headers().count("Accept-Encoding"), 0u) << "answers come as sent, never compressed";

  struct Case {
    std::string path;
    std::size_t length;  // of the body the server sends
    std::optional<std::size_t> bound;
    bool ok;
  };
  const Case cases[] = {
      {"/sized/", 1000, 1000, true},   {"/sized/", 1001, 1000, false},         {"/chunked/", 1000, 1000, true},
      {"/chunked/", 5000, 1000, false}, {"/sized/", 0, 0, true},               {"/sized/", 300000, std::nullopt, true},
  };
  for (const Case& c : cases) {
    const std::string path = c.path + std::to_string(c.length);
    HttpRequest request = get(server.url(path));
    request.max_response_bytes = c.bound;
    auto answer = state.http_client->send(request);
    ASSERT_EQ(answer.has_value(), c.ok) << path << (answer ? "" : answer.error());
    if (answer)
      EXPECT_EQ(answer->body, std::string(c.length, 'x')) << path;
    else
      EXPECT_EQ(answer.error(), "error sending request: answer longer than 1000 bytes") << path;
  }
}

TEST(HttpClient, SpeaksOnlyHttpAndHttps) {
  State state = program_state();
  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1/", "gopher://127.0.0.1/"}) {
    SCOPED_TRACE(url);
    auto result = state.http_client->send(get(url));
    EXPECT_FALSE(result);
  }
  EXPECT_EQ(kHttpOverallTimeout, std::chrono::seconds(120));
}

TEST(HttpClient, RefusesAStoreItDidNotMake) {
  struct OtherJar final : CookieJar {
    void set_cookie(std::string_view, std::string_view, std::string_view, bool, bool) override {}
    void expire_cookie(std::string_view, std::string_view, bool, bool) override {}
  };
  EXPECT_FALSE(platform::new_http_client(std::make_shared<OtherJar>()));
}

}  // namespace
}  // namespace talvo
