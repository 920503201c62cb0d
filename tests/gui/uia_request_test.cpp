// The UI-automation helper's request and reply rules, and its answers to bad requests (the real
// program, with no display: every one of them is answered before a window is looked at).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "process_info.hpp"
#include "request.hpp"
#include "support/uia_desktop.hpp"

namespace {

using nlohmann::json;
using talvo::testing::base64;
using talvo::testing::encode_request;
using talvo::testing::HelperRun;
using namespace talvo::uia;

TEST(UiaRequest, Base64IsStandardWithPadding) {
  const std::vector<std::pair<std::string, std::string>> good = {
      {"e30=", "{}"}, {"YQ==", "a"}, {"YWI=", "ab"}, {"YWJj", "abc"}, {"+/8=", "\xfb\xff"}};
  for (const auto& [text, bytes] : good) {
    const auto decoded = decode_base64(text);
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, bytes) << text;
  }
  // Round trip of every byte value through the tests' own encoder.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(decode_base64(base64(all)), all);

  for (const char* bad : {"", "YQ", "YQ=", "Y===", "====", "YQ==YQ==", "YW I=", "YW-_", "=YWI", "YW=I", "e30=\n"}) {
    const auto decoded = decode_base64(bad);
    ASSERT_FALSE(decoded) << bad;
    EXPECT_EQ(decoded.error(), "Requête illisible : l'argument n'est pas du base64 standard.");
  }
}

TEST(UiaRequest, PidIsAnUnsigned32BitJsonInteger) {
  EXPECT_EQ(read_pid(json::parse(R"({"pid":0})")), 0u);
  EXPECT_EQ(read_pid(json::parse(R"({"pid":4294967295})")), 4294967295u);
  for (const char* bad : {R"({"pid":4294967296})", R"({"pid":-1})", R"({"pid":1234.0})", R"({"pid":1e3})",
                          R"({"pid":"1234"})", R"({"pid":null})", R"({})"})
    EXPECT_FALSE(read_pid(json::parse(bad))) << bad;
}

TEST(UiaRequest, AnElementIsFoundByItsExactNameAndItsRole) {
  auto query = read_element_query(json{{"name", "  Envoyer "}, {"element", "Push Button"}}, true);
  ASSERT_TRUE(query);
  EXPECT_EQ(query->name, "Envoyer");
  EXPECT_TRUE(matches(*query, "Envoyer", "push button"));
  EXPECT_TRUE(matches(*query, " Envoyer\t", "push button"));
  // The name is the one the user was asked about: no other case, no part of a longer name.
  EXPECT_FALSE(matches(*query, "envoyer", "push button"));
  EXPECT_FALSE(matches(*query, "Envoyer tout", "push button"));
  EXPECT_FALSE(matches(*query, "Envoyer", "toggle button"));
  EXPECT_EQ(describe(*query), "« Envoyer » (Push Button)");

  query = read_element_query(json{{"element", "text"}, {"index", 1}}, false);
  ASSERT_TRUE(query);
  EXPECT_TRUE(matches(*query, "n'importe quel nom", "text"));
  EXPECT_EQ(query->index, 1u);

  struct Case {
    json args;
    bool name_required;
    std::string error;
  };
  const std::vector<Case> refused = {
      {json{{"element", "push button"}}, true, "Nom de l'élément requis (\"name\", tel que le montre \"snapshot\")."},
      {json{{"name", "   "}}, true, "Nom de l'élément requis (\"name\", tel que le montre \"snapshot\")."},
      {json::object(), false,
       "Élément requis : \"name\" (son nom) ou \"element\" (son rôle), tels que les montre \"snapshot\"."},
      {json{{"name", 3}}, false, "\"name\" doit être un texte."},
      {json{{"name", "x"}, {"element", true}}, false, "\"element\" doit être un texte."},
      {json{{"name", "x"}, {"index", -1}}, false, "\"index\" doit être un entier positif ou nul."},
      {json{{"name", "x"}, {"index", "1"}}, false, "\"index\" doit être un entier positif ou nul."},
      {json{{"name", "x"}, {"index", 0.5}}, false, "\"index\" doit être un entier positif ou nul."},
  };
  for (const auto& [args, name_required, error] : refused) {
    const auto read = read_element_query(args, name_required);
    ASSERT_FALSE(read) << args.dump();
    EXPECT_EQ(read.error(), error) << args.dump();
  }
}

TEST(UiaRequest, TextIsCutOnCharacterBoundaries) {
  EXPECT_EQ(cut_text("abc", 3), "abc");
  EXPECT_EQ(cut_text("abcd", 3), "abc…");
  // "é" is two bytes: a cut inside it keeps neither.
  EXPECT_EQ(cut_text("aé", 2), "a…");
  EXPECT_EQ(cut_text("aéb", 3), "aé…");
  // Invalid UTF-8 from an application is replaced, never a failure.
  EXPECT_EQ(dump_reply(json{{"title", std::string("a\xff")}}), "{\"title\":\"a\xef\xbf\xbd\"}");
}

// A process's start, read from a folder laid out as /proc: a process that has ended, in whatever way
// its files show it, has none; only a running one has a start.
TEST(UiaProcess, AProcessThatEndedOrCannotBeReadHasNoStart) {
  char pattern[] = "/tmp/talvo-uia-proc-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path proc = pattern;
  // Field 22 (the start) is 98765; the command name holds a space and a parenthesis; field 9 holds
  // the process's flags.
  auto stat_line = [](const std::string& state, const std::string& flags = "4194560") {
    std::string line = "41 (mon appli) x) " + state;
    for (int field = 4; field <= 21; ++field) line += field == 9 ? " " + flags : " 1";
    return line + " 98765 0 0 0\n";
  };
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& folder)> lay_out;
    bool started;
  };
  const std::vector<Case> cases = {
      {"running", [&](const auto& folder) { std::ofstream(folder / "stat") << stat_line("S"); }, true},
      // The read itself fails, as it does (ESRCH) for a process that ends while its file is read.
      {"read fails", [](const auto& folder) { std::filesystem::create_directory(folder / "stat"); }, false},
      {"no such process", [](const auto&) {}, false},
      {"ended before the read", [](const auto& folder) { std::ofstream(folder / "stat") << ""; }, false},
      {"zombie", [&](const auto& folder) { std::ofstream(folder / "stat") << stat_line("Z"); }, false},
      // Its end has begun (PF_EXITING): it may still be running, but its windows and connections go.
      {"exiting", [&](const auto& folder) { std::ofstream(folder / "stat") << stat_line("R", "4194564"); }, false},
      {"cut short", [](const auto& folder) { std::ofstream(folder / "stat") << "41 (mon appli) S 1 1"; }, false},
  };
  const auto own = process_started(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(own);
  const std::string boot = own->substr(0, own->find('/'));
  std::uint32_t pid = 41;
  for (const auto& c : cases) {
    const auto folder = proc / std::to_string(++pid);
    std::filesystem::create_directory(folder);
    c.lay_out(folder);
    std::optional<std::string> started;
    EXPECT_NO_THROW(started = process_started(pid, proc.string())) << c.what;
    EXPECT_EQ(started.has_value(), c.started) << c.what;
    // "{boot id}/{start}", the boot id being the one of this machine's boot.
    if (c.started && started) {
      EXPECT_EQ(*started, boot + "/98765");
    }
  }
  std::filesystem::remove_all(proc);
}

TEST(UiaRequest, TheGrantedWindowIsTheTopLevelWithItsTitleAndPlace) {
  const ShownWindow window{"Rapport.odt — Traitement de texte", {100, 50, 800, 600}};
  const Box elsewhere{900, 50, 800, 600};
  struct Case {
    const char* what;
    std::vector<TopLevel> tops;
    std::optional<std::size_t> expected;
  };
  const std::vector<Case> cases = {
      {"title and place", {{"Autre.odt", elsewhere}, {"Rapport.odt — Traitement de texte", window.box}}, 1},
      {"a pixel or two off", {{"Autre.odt", elsewhere}, {"Rapport.odt — Traitement de texte", Box{101, 48, 800, 601}}}, 1},
      {"same title twice, one in place",
       {{"Rapport.odt — Traitement de texte", elsewhere}, {"Rapport.odt — Traitement de texte", window.box}}, 1},
      {"title alone (no place told)", {{"Autre.odt", std::nullopt}, {"Rapport.odt — Traitement de texte", std::nullopt}}, 1},
      {"place alone (another name)", {{"Autre.odt", elsewhere}, {"Sans titre", window.box}}, 1},
      {"the only top-level", {{"Sans titre", std::nullopt}}, 0},
      {"nothing fits", {{"Autre.odt", elsewhere}, {"Encore un autre", std::nullopt}}, std::nullopt},
      {"same title twice, none in place",
       {{"Rapport.odt — Traitement de texte", elsewhere}, {"Rapport.odt — Traitement de texte", std::nullopt}},
       std::nullopt},
      {"no top-level", {}, std::nullopt},
  };
  for (const auto& [what, tops, expected] : cases) EXPECT_EQ(match_top_level(tops, window), expected) << what;
  // A window without a title is found by its place only.
  EXPECT_EQ(match_top_level({{"", elsewhere}, {"", window.box}}, ShownWindow{"", window.box}), 1u);
}

// A tree three levels deep: 5 windows of 20 groups of 30 leaves, each node's name of 40 bytes.
std::vector<TreeNode> wide_tree() {
  auto node = [](const std::string& name) { return TreeNode{json{{"role", "panel"}, {"name", name}}, {}}; };
  std::vector<TreeNode> roots;
  for (int w = 0; w < 5; ++w) {
    auto window = node("fenetre-" + std::to_string(w) + std::string(30, 'w'));
    for (int g = 0; g < 20; ++g) {
      auto group = node("groupe-" + std::to_string(g) + std::string(30, 'g'));
      for (int l = 0; l < 30; ++l) group.children.push_back(node("feuille-" + std::to_string(l) + std::string(30, 'l')));
      window.children.push_back(std::move(group));
    }
    roots.push_back(std::move(window));
  }
  return roots;
}

std::size_t count_nodes(const json& nodes, int depth, std::vector<std::size_t>& per_level) {
  std::size_t total = 0;
  if (per_level.size() <= static_cast<std::size_t>(depth)) per_level.resize(depth + 1);
  for (const auto& node : nodes) {
    ++total;
    ++per_level[depth];
    if (node.contains("children")) total += count_nodes(node["children"], depth + 1, per_level);
  }
  return total;
}

TEST(UiaRequest, ATreeTooLargeKeepsItsUpperLevels) {
  const auto roots = wide_tree();
  bool truncated = true;
  const json whole = bounded_trees(roots, 10'000'000, truncated);
  EXPECT_FALSE(truncated);
  std::vector<std::size_t> levels;
  EXPECT_EQ(count_nodes(whole, 0, levels), 5u + 100u + 3000u);

  // About a fifth of the whole: every window and group stays, only leaves go.
  const std::size_t budget = dump_reply(whole).size() / 5;
  const json cut = bounded_trees(roots, budget, truncated);
  EXPECT_TRUE(truncated);
  EXPECT_LE(dump_reply(cut).size(), budget);
  levels.clear();
  count_nodes(cut, 0, levels);
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_EQ(levels[0], 5u);
  EXPECT_EQ(levels[1], 100u);
  EXPECT_GT(levels[2], 0u);
  EXPECT_LT(levels[2], 3000u);
  // Children keep their order: the first group of the first window is still the first.
  EXPECT_EQ(cut[0]["children"][0]["name"], whole[0]["children"][0]["name"]);

  // A budget below one node keeps nothing, and says so.
  EXPECT_EQ(bounded_trees(roots, 10, truncated), json::array());
  EXPECT_TRUE(truncated);
}

// The real helper with no display at all: bad requests are answered, never crash it.
HelperRun run_bare(const std::vector<std::string>& arguments) {
  HelperRun run;
  int out[2];
  if (::pipe(out) != 0) return run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> argv{const_cast<char*>(TALVO_UIA_HELPER)};
    for (const auto& arg : arguments) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    ::execve(TALVO_UIA_HELPER, argv.data(), envp);
    ::_exit(127);
  }
  ::close(out[1]);
  char buffer[4096];
  for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, static_cast<std::size_t>(got));
  ::close(out[0]);
  ::waitpid(pid, &run.status, 0);
  try {
    run.reply = json::parse(run.output);
  } catch (const json::exception&) {
  }
  return run;
}

TEST(UiaRequest, BadRequestsAreAnsweredInFrench) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;
  };
  const std::string name_required = "Nom de l'élément requis (\"name\", tel que le montre \"snapshot\").";
  const std::vector<Case> cases = {
      {{}, "Requête absente : un seul argument est attendu (la requête JSON en base64)."},
      {{encode_request({{"op", "windows"}}), "en trop"},
       "Requête absente : un seul argument est attendu (la requête JSON en base64)."},
      {{"pas du base64"}, "Requête illisible : l'argument n'est pas du base64 standard."},
      {{base64("{\"op\":")}, "Requête illisible : JSON invalide."},
      {{base64("{\"op\":\"windows\"} x")}, "Requête illisible : JSON invalide."},
      {{base64("{\"op\":\"\xff\"}")}, "Requête illisible : JSON invalide."},
      {{base64("[\"windows\"]")}, "Requête illisible : un objet JSON est attendu."},
      {{encode_request({{"pid", 1}})}, "Opération manquante (\"op\")."},
      {{encode_request({{"op", 7}})}, "Opération manquante (\"op\")."},
      {{encode_request({{"op", "paint"}})}, "Opération inconnue : « paint »."},
      {{encode_request({{"op", std::string(5000, 'x')}})}, "Opération inconnue : « " + std::string(100, 'x') + "… »."},
      {{encode_request({{"op", "invoke"}, {"name", "OK"}})}, "PID requis"},
      {{encode_request({{"op", "invoke"}, {"pid", -1}, {"name", "OK"}})}, "PID requis"},
      {{encode_request({{"op", "invoke"}, {"pid", 4294967296}, {"name", "OK"}})}, "PID requis"},
      {{encode_request({{"op", "snapshot"}, {"pid", "12"}})}, "PID requis"},
      {{encode_request({{"op", "invoke"}, {"pid", 12}})}, name_required},
      {{encode_request({{"op", "select"}, {"pid", 12}, {"name", 5}})}, "\"name\" doit être un texte."},
      {{encode_request({{"op", "set_text"}, {"pid", 12}, {"name", "Nom"}})}, "Texte requis (\"text\")."},
  };
  for (const auto& [arguments, error] : cases) {
    const auto run = run_bare(arguments);
    const std::string shown = arguments.empty() ? "(none)" : arguments[0].substr(0, 60);
    ASSERT_TRUE(run.reply.is_object()) << shown << " gave " << run.output;
    EXPECT_EQ(run.reply, (json{{"ok", false}, {"error", error}})) << shown;
    EXPECT_TRUE(run.exited_with(1)) << shown;
    EXPECT_EQ(run.output.back(), '\n');
  }
}

}  // namespace
