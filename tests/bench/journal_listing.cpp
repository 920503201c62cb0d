// Measures the journal listing that every status carries: 1 000 past mission folders of the signed-in
// account, each with a 200-entry journal: listed afresh, through the cache as a JSON value (and that
// value written as text), and as the status takes it, the JSON text through the cache.
// Not a test: run it by hand, e.g. `build/tests/talvo_journal_bench 50`.

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/state.hpp"
#include "operations/journals.hpp"
#include "util/uuid.hpp"

namespace {

using namespace talvo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 1000;
constexpr int kEntries = 200;

void report(const char* name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  std::printf("%-44s n=%zu  min %.2f  median %.2f  p90 %.2f  max %.2f ms\n", name, ms.size(), ms.front(), at(0.5),
              at(0.9), ms.back());
}

double thread_cpu_ms() {
  struct timespec now {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Each run's elapsed time, and the processor time it used (what it costs on a machine busy with
// other work, where the elapsed time also counts the waits for a processor).
template <class Body>
void time_runs(const char* name, int runs, Body&& body) {
  std::vector<double> elapsed, cpu;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    const double cpu_start = thread_cpu_ms();
    body();
    cpu.push_back(thread_cpu_ms() - cpu_start);
    elapsed.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  report((std::string(name) + ", elapsed").c_str(), elapsed);
  report((std::string(name) + ", processor").c_str(), cpu);
}

// A journal as the worker writes it: creations, modifications with their kept copies, moves, deletions.
std::string journal_text(int folder) {
  static const char* const kOps[] = {"modification", "creation", "move", "delete", "mkdir", "copy"};
  Json entries = Json::array();
  for (int i = 0; i < kEntries; ++i) {
    const std::string op = kOps[(i + folder) % 6];
    const std::string path = "dossier-" + std::to_string(i % 17) + "/fichier-" + std::to_string(i) + ".txt";
    Json entry = {{"at", 1765900000000 + i}, {"op", op}};
    if (op == "move" || op == "copy") {
      entry["from"] = path;
      entry["to"] = path + ".nouveau";
    } else {
      entry["path"] = path;
    }
    if (op == "modification" || op == "delete") entry["copie"] = "copies/" + std::to_string(i);
    entries.push_back(std::move(entry));
  }
  return to_json_text(Json{{"entrees", entries}, {"version", 1}});
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const fs::path root = fs::temp_directory_path() / ("talvo-journal-bench-" + new_uuid_v4());
  ::setenv("XDG_DATA_HOME", root.c_str(), 1);
  const fs::path backups = root / "fr.talvo.desktop.test" / "sauvegardes";
  for (int i = 0; i < kFolders; ++i) {
    const fs::path folder = backups / new_uuid_v4();
    fs::create_directories(folder);
    std::ofstream(folder / "journal.json") << journal_text(i);
    std::ofstream(folder / "meta.json") << R"({"accountId":"acc-1","at":1765900000,"mission":"m","perimetre":"dossier",)"
                                        << R"("root":"/home/utilisateur/Projets/projet-)" << i << R"("})";
  }
  State state = new_state(nullptr, nullptr, "https://talvo.test");
  state.account_id->set("acc-1");
  // Files written within the last second are never taken from the cache: let them age.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));

  std::size_t listed = 0;
  time_runs("fresh listing", std::max(1, runs / 5), [&] {
    listed = (*list_pending_journals(nullptr, state))["missions"].size();
  });
  JournalCache cache;
  (void)list_pending_journals(nullptr, state, cache);
  Json missions;
  time_runs("listing through the cache", runs, [&] {
    missions = std::move((*list_pending_journals(nullptr, state, cache))["missions"]);
  });
  std::size_t bytes = 0;
  time_runs("writing them as JSON text", runs, [&] { bytes = to_json_text(missions).size(); });
  // What a status does: the listing through the cache, written as text, each unchanged summary's
  // text kept from the previous status.
  JournalCache status_cache;
  (void)list_pending_journals_text(nullptr, state, status_cache);
  std::size_t text_bytes = 0;
  time_runs("status journals (cached text)", runs, [&] {
    text_bytes = list_pending_journals_text(nullptr, state, status_cache)->size();
  });
  if (text_bytes != bytes) std::printf("the two forms differ: %zu and %zu bytes\n", text_bytes, bytes);
  std::printf("%zu missions listed of %d folders, %zu bytes of JSON\n", listed, kFolders, bytes);

  std::error_code ignored;
  fs::remove_all(root, ignored);
  return listed == static_cast<std::size_t>(kFolders) ? 0 : 1;
}
