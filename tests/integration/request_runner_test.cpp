#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "core/state.hpp"
#include "link/bridge/request_runner.hpp"
#include "support/terminal_env.hpp"
#include "util/uuid.hpp"

namespace talvo {
namespace {

using namespace std::chrono_literals;

// Records every request and answers with a fixed status, or with no answer at all.
class RecordingClient final : public HttpClient {
 public:
  std::expected<HttpResponse, std::string> send(const HttpRequest& request) override {
    std::lock_guard lock(mutex);
    sent.push_back(request);
    if (!status) return std::unexpected(std::string("Couldn't connect to server"));
    HttpResponse response;
    response.status = *status;
    response.body = "{}";
    return response;
  }
  std::mutex mutex;
  std::vector<HttpRequest> sent;
  std::optional<long> status = 200;
};

class Runner : public ::testing::Test {
 protected:
  void SetUp() override { testing::use_test_shells(); }
  std::shared_ptr<RecordingClient> client = std::make_shared<RecordingClient>();
  State state = new_state(client, nullptr, "https://talvo.test");
  testing::TempFolder temp;
};

TEST_F(Runner, PostsTheErrorOnceWithItsIds) {
  client->status = 500;  // the answer is not looked at: no retry
  run_service_request(RequestJob{nullptr, clone_state(state), Operation{"m-1", "", Json::object()}, "sess-9", "req-3"});
  ASSERT_EQ(client->sent.size(), 1u);
  const HttpRequest& post = client->sent[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.url, "https://talvo.test/api/code-agent/desktop-result");
  EXPECT_EQ(post.timeout, std::chrono::milliseconds(5000));
  EXPECT_EQ(post.body,
            R"({"requestId":"req-3","result":{"error":"Desktop désactivé","ok":false},"sessionId":"sess-9"})");
}

TEST_F(Runner, PostsTheValueOfATerminalCommand) {
  Mission mission;
  mission.id = new_uuid_v4();
  mission.root = temp.path;
  mission.folder = temp.path / "sauvegardes" / mission.id;
  mission.deadline = std::chrono::steady_clock::now() + 1h;
  mission.terminal = true;
  mission.terminal_auto = true;  // no dialog for a plain command
  state.current_mission->set(mission);
  run_service_request(RequestJob{nullptr, clone_state(state),
                                 Operation{mission.id, "terminal.run", {{"command", "echo bonjour"}, {"shell", "bash"}}},
                                 "sess-1", "req-1"});
  ASSERT_EQ(client->sent.size(), 1u);
  const Json body = Json::parse(client->sent[0].body);
  EXPECT_EQ(body["requestId"], "req-1");
  EXPECT_EQ(body["sessionId"], "sess-1");
  EXPECT_EQ(body["result"]["ok"], true);
  EXPECT_EQ(body["result"]["data"]["result"]["output"], "bonjour\n");
  EXPECT_EQ(body["result"]["data"]["ok"], true);
}

// An application whose resource folder cannot even be asked for: its question throws.
struct ThrowingApp final : AppHandle {
  explicit ThrowingApp(bool out_of_memory) : out_of_memory(out_of_memory) {}
  bool update_menu(const std::function<void(MenuBar&)>&) override { return false; }
  std::optional<MenuBar> menu() override { return std::nullopt; }
  bool main_window_alive() override { return true; }
  std::expected<std::filesystem::path, std::string> resource_dir() override {
    if (out_of_memory) throw std::bad_alloc();
    throw std::runtime_error("panne simulée");
  }
  bool out_of_memory;
};

TEST_F(Runner, AnOperationThatThrowsIsAnsweredWithAnError) {
  Mission mission;
  mission.id = new_uuid_v4();
  mission.root = temp.path;
  mission.folder = temp.path / "sauvegardes" / mission.id;
  mission.deadline = std::chrono::steady_clock::now() + 1h;
  mission.files = true;
  state.current_mission->set(mission);
  std::ofstream(temp.path / "a.txt") << "a";
  for (const bool out_of_memory : {false, true}) {
    SCOPED_TRACE(out_of_memory ? "out of memory" : "another exception");
    client->sent.clear();
    // A worker request: the worker's path is asked of the application, which throws.
    run_service_request(RequestJob{std::make_shared<ThrowingApp>(out_of_memory), clone_state(state),
                                   Operation{mission.id, "files.read", {{"path", "a.txt"}}}, "sess-1", "req-1"});
    ASSERT_EQ(client->sent.size(), 1u) << "no result was posted";
    const Json body = Json::parse(client->sent[0].body);
    EXPECT_EQ(body["requestId"], "req-1");
    EXPECT_EQ(body["result"]["ok"], false);
    EXPECT_EQ(body["result"]["error"],
              std::string(out_of_memory ? kRequestOutOfMemoryText : kRequestFailedText));
  }
}

TEST_F(Runner, HeartbeatOnlyWhenSignedIn) {
  state.capabilities_ok->set(true);
  client->status.reset();
  send_capabilities_heartbeat(state);
  EXPECT_TRUE(client->sent.empty());
  EXPECT_TRUE(state.capabilities_ok->get());  // untouched while signed out

  state.signed_in->set(true);
  state.authorised_folder->set(std::filesystem::path("/home/ana/Projets/site/"));
  Mission expired;
  expired.deadline = std::chrono::steady_clock::now() - 1s;
  state.current_mission->set(expired);
  struct Case {
    std::optional<long> status;
    bool ok;
  };
  for (const Case& c : {Case{200, true}, Case{299, true}, Case{300, false}, Case{std::nullopt, false}, Case{204, true}}) {
    client->status = c.status;
    send_capabilities_heartbeat(state);
    EXPECT_EQ(state.capabilities_ok->get(), c.ok);
  }
  ASSERT_EQ(client->sent.size(), 5u);
  const HttpRequest& beat = client->sent[0];
  EXPECT_EQ(beat.url, "https://talvo.test/api/code-agent/desktop-capabilities");
  EXPECT_EQ(beat.timeout, std::chrono::milliseconds(5000));
  EXPECT_EQ(beat.body, R"({"connectionId":")" + state.connection_id + R"(","folderLabel":"site","missionActive":false})");

  Mission live;
  live.deadline = std::chrono::steady_clock::now() + 1h;
  state.current_mission->set(live);
  state.authorised_folder->set(std::nullopt);
  send_capabilities_heartbeat(state);
  EXPECT_EQ(Json::parse(client->sent.back().body)["missionActive"], true);
  EXPECT_EQ(Json::parse(client->sent.back().body)["folderLabel"], "");
}

}  // namespace
}  // namespace talvo
