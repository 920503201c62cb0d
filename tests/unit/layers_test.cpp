// The program's folders stand on each other in one order: app/ over link/ and update/, over
// operations/, over core/, config/ and platform/, over util/. No file includes from a folder above
// its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace talvo {
namespace {

namespace fs = std::filesystem;

// The top folder of every project header that `file` includes ("link" for "link/bridge/x.hpp").
std::vector<std::string> included_folders(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  static const std::regex include(R"re(#\s*include\s*"([a-z_]+)/)re");
  std::vector<std::string> folders;
  for (std::sregex_iterator it(source.begin(), source.end(), include), end; it != end; ++it)
    folders.push_back((*it)[1].str());
  return folders;
}

TEST(Layers, NoFolderIncludesFromAFolderAboveIt) {
  const struct Rule {
    const char* folder;
    std::vector<std::string> above;
  } rules[] = {
      {"util", {"platform", "config", "core", "operations", "link", "update", "app"}},
      {"platform", {"operations", "link", "update", "app"}},
      {"config", {"operations", "link", "update", "app"}},
      {"core", {"operations", "link", "update", "app"}},
      {"operations", {"link", "update", "app"}},
      {"link", {"update", "app"}},
      {"update", {"link", "app"}},
  };
  const fs::path src = fs::path(TALVO_SOURCE_DIR) / "src";
  for (const Rule& rule : rules) {
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(src / rule.folder)) {
      const std::string extension = entry.path().extension().string();
      if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".hpp")) continue;
      ++files;
      for (const std::string& folder : included_folders(entry.path()))
        EXPECT_EQ(std::count(rule.above.begin(), rule.above.end(), folder), 0)
            << fs::relative(entry.path(), src).string() << " includes from " << folder << "/";
    }
    EXPECT_GT(files, 0u) << rule.folder;
  }
}

}  // namespace
}  // namespace talvo
