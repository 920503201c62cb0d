#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "operations/terminal/terminal_log.hpp"

namespace talvo {
namespace {

TEST(TerminalLog, LinesByteForByte) {
  using Outcome = std::expected<Json, std::string>;
  struct Case {
    Outcome outcome;
    std::string command;
    std::string line;
  };
  const Case cases[] = {
      {Outcome(Json{{"ok", true}, {"result", {{"exitCode", 0}, {"durationMs", 153}}}}), "git status",
       "1700000000\tcwd=/home/u/Projet\texit=0\t153ms\tgit status\n"},
      {Outcome(Json{{"ok", true}, {"result", {{"exitCode", 1}, {"durationMs", 1002}, {"timedOut", true}}}}),
       "sleep 600", "1700000000\tcwd=/home/u/Projet\texit=1\t1002ms\tsleep 600\n"},
      {Outcome(Json{{"ok", true}, {"result", {{"exitCode", nullptr}, {"id", "x"}}}}), "npm run dev",
       "1700000000\tcwd=/home/u/Projet\texit=null\t0ms\tnpm run dev\n"},
      {Outcome(Json{{"ok", true}, {"result", {{"exitCode", -1073741510}, {"durationMs", -5}}}}), "x",
       "1700000000\tcwd=/home/u/Projet\texit=-1073741510\t0ms\tx\n"},
      {Outcome(Json{{"ok", true}}), "y", "1700000000\tcwd=/home/u/Projet\texit=null\t0ms\ty\n"},
      {Outcome(std::unexpected(std::string("Refusé\npar l’utilisateur\r\n"))), "echo a\r\necho b",
       "1700000000\tcwd=/home/u/Projet\trefus=Refusé par l’utilisateur  \techo a  echo b\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(terminal_log_line(1700000000, "/home/u/Projet", c.command, c.outcome), c.line);
}

TEST(TerminalLog, AppendsToTheMissionFolderCreatingIt) {
  const auto folder = std::filesystem::temp_directory_path() / ("talvo-log-" + std::to_string(::getpid())) / "m";
  std::filesystem::remove_all(folder.parent_path());
  append_terminal_log(folder, "a", "/w", std::unexpected(std::string("non")));
  append_terminal_log(folder, "b", "/w", Json{{"result", {{"exitCode", 0}, {"durationMs", 2}}}});
  std::ifstream in(folder / "terminal.log", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  ASSERT_EQ(std::count(all.begin(), all.end(), '\n'), 2);
  EXPECT_NE(all.find("\tcwd=/w\trefus=non\ta\n"), std::string::npos);
  EXPECT_NE(all.find("\tcwd=/w\texit=0\t2ms\tb\n"), std::string::npos);
  EXPECT_EQ(all.find('\r'), std::string::npos);
  // A folder that cannot be created loses the line without complaint.
  append_terminal_log(folder / "terminal.log" / "x", "c", "/w", std::unexpected(std::string("non")));
  std::filesystem::remove_all(folder.parent_path());
}

}  // namespace
}  // namespace talvo
