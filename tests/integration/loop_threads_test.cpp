// The thread bodies of the long-lived loops, paced by the test: a turn that throws is reported on
// standard error and the loop goes on with its next turn.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/services.hpp"
#include "core/state.hpp"
#include "link/bridge/control_loop.hpp"
#include "link/bridge/request_runner.hpp"
#include "link/bridge/service_api.hpp"
#include "link/ide_session/watcher.hpp"
#include "operations/missions.hpp"
#include "support/link_fixture.hpp"
#include "util/loop.hpp"

namespace talvo {
namespace {

using namespace std::chrono_literals;

// The service as the loops see it through their client: the first request fails by throwing, every
// later one is answered with success.
class FirstRequestThrows final : public HttpClient {
 public:
  std::expected<HttpResponse, std::string> send(const HttpRequest& request) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(request);
    if (sent_.size() == 1) throw std::runtime_error("panne simulée du client");
    HttpResponse response;
    response.status = 200;
    if (request.url.ends_with("/api/auth/session"))
      response.body = R"({"authenticated":true,"userId":"user-7","email":"marie@example.fr"})";
    else if (request.url.ends_with("/api/code-agent/desktop-capabilities") && request.method == "GET")
      response.body = R"({"enabled":true,"protocol":"talvo-desktop-v1"})";
    else
      response.body = "{}";
    return response;
  }
  std::vector<HttpRequest> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::mutex mutex_;
  std::vector<HttpRequest> sent_;
};

struct LoopFixture {
  testing::TempHome home;
  std::shared_ptr<FirstRequestThrows> client = std::make_shared<FirstRequestThrows>();
  State state = new_state(client, platform::new_cookie_jar(), "https://talvo.test");
  std::shared_ptr<testing::FakeWebView> web = std::make_shared<testing::FakeWebView>();
  // Before each turn; the loop runs two turns.
  std::function<void(int)> before_turn = [](int) {};
  int turns = 0;
  LoopPause pause() {
    return [this] {
      if (turns == 2) return false;
      before_turn(++turns);
      return true;
    };
  }
};

// A mission whose deadline has passed, holding service session `session`.
void expired_mission(const State& state, const std::string& session) {
  Mission mission;
  mission.id = "m-" + session;
  mission.deadline = std::chrono::steady_clock::now() - 1s;
  state.current_mission->set(mission);
  state.session_id->set(session);
}

TEST(LoopThreads, ATurnThatThrowsIsReportedAndTheNextTurnRuns) {
  struct Case {
    const char* loop;
    std::function<void(LoopFixture&)> run;
    // What only the second turn can have done.
    std::function<void(LoopFixture&)> check_second_turn;
  };
  const Case cases[] = {
      {"control loop",
       [](LoopFixture& f) {
         testing::sign_in(f.state);
         ControlLoopHooks hooks;
         hooks.list_journals = [](const AppHandlePtr&, const State&) { return std::string("[]"); };
         hooks.pause = f.pause();
         run_control_loop(f.web, f.state, std::move(hooks));
       },
       [](LoopFixture& f) {
         const auto sent = f.client->sent();
         ASSERT_EQ(sent.size(), 2u);
         EXPECT_TRUE(sent[1].url.ends_with("/api/code-agent/desktop-control")) << sent[1].url;
       }},
      {"sign-in watcher",
       [](LoopFixture& f) {
         f.web->set_cookies(std::vector<WebCookie>{testing::session_cookie("secret-1")});
         IdeSessionHooks hooks;
         hooks.pause = f.pause();
         run_ide_session(f.web, f.state, std::move(hooks));
       },
       [](LoopFixture& f) {
         EXPECT_TRUE(f.state.signed_in->get());
         EXPECT_EQ(f.state.account_id->get(), "user-7");
       }},
      {"schedule watcher",
       [](LoopFixture& f) {
         // Each turn finds a mission past its deadline; the first one's cancel throws.
         f.before_turn = [&f](int turn) { expired_mission(f.state, "s-" + std::to_string(turn)); };
         watch_availability(f.state, nullptr, &post_cancel_notice, f.pause());
       },
       [](LoopFixture& f) {
         const auto sent = f.client->sent();
         ASSERT_EQ(sent.size(), 2u);
         EXPECT_NE(sent[1].body.find("s-2"), std::string::npos) << sent[1].body;
         EXPECT_FALSE(f.state.current_mission->get().has_value());
         EXPECT_FALSE(f.state.session_id->get().has_value());
       }},
      {"capabilities heartbeat",
       [](LoopFixture& f) {
         f.state.signed_in->set(true);
         run_capabilities_heartbeat(f.state, f.pause());
       },
       [](LoopFixture& f) {
         EXPECT_EQ(f.client->sent().size(), 2u);
         EXPECT_TRUE(f.state.capabilities_ok->get());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loop);
    LoopFixture f;
    ::testing::internal::CaptureStderr();
    c.run(f);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.turns, 2);
    c.check_second_turn(f);
    EXPECT_EQ(said, "Talvo Desktop: " + std::string(c.loop) +
                        ": a turn failed (panne simulée du client); the loop goes on\n");
  }
}

TEST(LoopThreads, APauseThatThrowsIsReportedAndTheLoopGoesOn) {
  // The first pause throws, the second lets a turn run, the third ends the loop.
  int pauses = 0, turns = 0;
  const LoopPause pause = [&pauses] {
    ++pauses;
    if (pauses == 1) throw std::runtime_error("réveil manqué");
    return pauses < 3;
  };
  ::testing::internal::CaptureStderr();
  run_loop("control loop", pause, [&turns] {
    ++turns;
    return true;
  });
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(pauses, 3);
  EXPECT_EQ(turns, 2) << "the turn after the failed pause, and the one after the next";
  EXPECT_EQ(said, "Talvo Desktop: control loop: a turn failed (réveil manqué); the loop goes on\n");
}

// Standard error sent into a pipe while it lives, so that what another thread writes there can be
// awaited.
class StderrPipe {
 public:
  StderrPipe() {
    std::fflush(stderr);
    if (::pipe2(fds_, O_CLOEXEC) != 0) return;
    saved_ = ::dup(2);
    ::dup2(fds_[1], 2);
  }
  ~StderrPipe() {
    std::fflush(stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
    }
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  // The first line written, waiting at most `limit` for it.
  std::string first_line(std::chrono::milliseconds limit) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{fds_[0], POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      char buffer[512];
      const ssize_t got = ::read(fds_[0], buffer, sizeof buffer);
      if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
    }
    return text.substr(0, text.find('\n') + 1);
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

TEST(LoopThreads, AThreadThatEndsOnAnErrorSaysSo) {
  const Services services = program_services();
  StderrPipe err;
  services.spawn_detached([] { throw std::runtime_error("plus de mémoire"); });
  EXPECT_EQ(err.first_line(std::chrono::seconds(10)), "Talvo Desktop: a thread ended on an error: plus de mémoire\n");
}

}  // namespace
}  // namespace talvo
