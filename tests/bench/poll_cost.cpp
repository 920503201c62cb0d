// The processor cost of one poll: the control loop's whole turn (status built from the stores, posted
// over https on the shared client, answer read) against a bare libcurl poster sending the same status
// on one handle of its own, both on this thread against a loopback https service that keeps its
// connections open. The two are run in alternating batches and timed with this thread's CPU clock, so
// the figures leave out the sleeps between polls and the server's work.
// With "cold" after the count, every poll starts with caches emptied by a walk over a large buffer
// (the walk is not timed), as an idle program's poll does once a second.
// Not a test: run it by hand, e.g. `build/tests/talvo_poll_bench 2000` or `... 2000 cold`.

#include <curl/curl.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.hpp"
#include "link/bridge/control_loop.hpp"
#include "platform/http_client.hpp"
#include "support/fake_service.hpp"
#include "support/gui_harness.hpp"
#include "support/signed_in_service.hpp"

namespace {

using namespace talvo;
namespace fs = std::filesystem;

double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Writes one byte per cache line of a buffer far larger than the processor's own caches.
void empty_caches() {
  static std::vector<unsigned char> buffer(64u << 20);
  for (std::size_t i = 0; i < buffer.size(); i += 64) buffer[i] = static_cast<unsigned char>(buffer[i] + 1);
}

}  // namespace

int main(int argc, char** argv) {
  const int polls = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1000;
  const bool cold = argc > 2 && std::string_view(argv[2]) == "cold";
  const fs::path trust = TALVO_POLL_TRUST_DIR;
  if (auto made = talvo::testing::make_test_certificates(trust); !made) {
    std::fprintf(stderr, "%s\n", made.error().c_str());
    return 1;
  }
  talvo::testing::ScratchFolder home("talvo-poll-bench");
  setenv("HOME", home.path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);

  talvo::testing::FakeService service(trust / "server.pem", trust / "server.key", 0);
  if (!service.bound()) return 1;
  service.keep_connections_open();
  talvo::testing::serve_signed_in_account(service, "bench", "bench-user", "bench@example.fr");
  service.set_default("POST", "/bench/desktop-control", talvo::testing::json_answer("{}"));

  auto jar = platform::new_cookie_jar();
  auto client = platform::new_http_client(jar);
  if (!client) return 1;
  State state = new_state(*client, jar, service.origin());
  jar->set_cookie("127.0.0.1", "corvane_auth", "bench", true, true);
  state.account_id->set("bench-user");
  state.signed_in->set(true);
  state.control_enabled->set(true);
  ControlLoop loop(nullptr, state, {}, std::chrono::steady_clock::now());
  loop.turn(std::chrono::steady_clock::now());
  const auto posts = service.requests_to("POST", "/api/code-agent/desktop-control");
  if (posts.empty()) {
    std::fprintf(stderr, "the control loop posted nothing\n");
    return 1;
  }
  const std::string body = posts.back().body;

  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Cookie: corvane_auth=bench");
  const std::string url = service.origin() + "/bench/desktop-control";
  const std::string ca = (trust / "ca.pem").string();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_perform(easy);  // its connection, as the loop has its own

  double loop_ms = 0, bare_ms = 0;
  const int batch = 50;
  if (cold) {
    for (int done = 0; done < polls; ++done) {
      empty_caches();
      double start = thread_cpu_ms();
      loop.turn(std::chrono::steady_clock::now());
      loop_ms += thread_cpu_ms() - start;
      empty_caches();
      start = thread_cpu_ms();
      curl_easy_perform(easy);
      bare_ms += thread_cpu_ms() - start;
    }
  } else {
    for (int done = 0; done < polls; done += batch) {
      double start = thread_cpu_ms();
      for (int i = 0; i < batch; ++i) loop.turn(std::chrono::steady_clock::now());
      loop_ms += thread_cpu_ms() - start;
      start = thread_cpu_ms();
      for (int i = 0; i < batch; ++i) curl_easy_perform(easy);
      bare_ms += thread_cpu_ms() - start;
    }
  }
  const int rounds = cold ? polls : (polls + batch - 1) / batch * batch;
  std::printf("status of %zu bytes, %d polls each%s\n", body.size(), rounds, cold ? ", caches emptied before each" : "");
  std::printf("control-loop turn: %.1f us of CPU per poll\n", 1000.0 * loop_ms / rounds);
  std::printf("bare poster:       %.1f us of CPU per post\n", 1000.0 * bare_ms / rounds);
  std::printf("ratio: %.2f\n", loop_ms / bare_ms);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return 0;
}
