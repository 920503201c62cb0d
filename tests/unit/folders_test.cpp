#include <map>

#include <gtest/gtest.h>

#include "platform/folders.hpp"

namespace talvo::platform {
namespace {

namespace fs = std::filesystem;

struct FakeEnvironment {
  std::map<std::string, std::string> variables;
  std::optional<std::string> database_home;
  std::map<fs::path, std::string> files;

  FolderEnvironment get() const {
    return FolderEnvironment{
        [this](const char* name) -> std::optional<std::string> {
          auto it = variables.find(name);
          if (it == variables.end()) return std::nullopt;
          return it->second;
        },
        [this] { return database_home; },
        [this](const fs::path& path) -> std::optional<std::string> {
          auto it = files.find(path);
          if (it == files.end()) return std::nullopt;
          return it->second;
        },
    };
  }
};

TEST(Folders, DataFoldersFollowTheXdgVariables) {
  FakeEnvironment env;
  env.variables["HOME"] = "/home/lea";
  EXPECT_EQ(roaming_data_dir(env.get(), "fr.talvo.desktop").value(), fs::path("/home/lea/.config/fr.talvo.desktop"));
  EXPECT_EQ(local_data_dir(env.get(), "fr.talvo.desktop").value(),
            fs::path("/home/lea/.local/share/fr.talvo.desktop"));

  env.variables["XDG_CONFIG_HOME"] = "/cfg";
  env.variables["XDG_DATA_HOME"] = "/data";
  EXPECT_EQ(roaming_data_dir(env.get(), "id").value(), fs::path("/cfg/id"));
  EXPECT_EQ(local_data_dir(env.get(), "id").value(), fs::path("/data/id"));

  // Relative or empty values are ignored.
  env.variables["XDG_CONFIG_HOME"] = "relatif";
  env.variables["XDG_DATA_HOME"] = "";
  EXPECT_EQ(roaming_data_dir(env.get(), "id").value(), fs::path("/home/lea/.config/id"));
  EXPECT_EQ(local_data_dir(env.get(), "id").value(), fs::path("/home/lea/.local/share/id"));
}

TEST(Folders, HomeFromTheVariableThenTheUserDatabase) {
  FakeEnvironment env;
  env.database_home = "/var/lea";
  EXPECT_EQ(home_dir(env.get()).value(), fs::path("/var/lea"));
  env.variables["HOME"] = "/home/lea";
  EXPECT_EQ(home_dir(env.get()).value(), fs::path("/home/lea"));

  FakeEnvironment none;
  auto home = home_dir(none.get());
  ASSERT_FALSE(home.has_value());
  EXPECT_FALSE(home.error().empty());
  EXPECT_FALSE(roaming_data_dir(none.get(), "id").has_value());
  EXPECT_FALSE(desktop_dir(none.get()).has_value());
  none.variables["XDG_CONFIG_HOME"] = "/cfg";
  EXPECT_EQ(roaming_data_dir(none.get(), "id").value(), fs::path("/cfg/id"));
}

TEST(Folders, DesktopFromUserDirs) {
  FakeEnvironment env;
  env.variables["HOME"] = "/home/lea";
  EXPECT_EQ(desktop_dir(env.get()).value(), fs::path("/home/lea/Desktop"));

  struct Case {
    const char* text;
    const char* desktop;
  };
  for (const Case& c : {
           Case{"# commentaire\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n",
                "/home/lea/Bureau"},
           Case{"  XDG_DESKTOP_DIR = \"/srv/bureau partagé\"", "/srv/bureau partagé"},
           Case{"XDG_DESKTOP_DIR=\"$HOME/Mon \\\"bureau\\\"\"", "/home/lea/Mon \"bureau\""},
           Case{"XDG_DESKTOP_DIR=\"$HOME/A\"\nXDG_DESKTOP_DIR=\"$HOME/B\"", "/home/lea/B"},
           Case{"XDG_DESKTOP_DIR=\"relatif\"", "/home/lea/Desktop"},
           Case{"XDG_DESKTOP_DIR=\"$HOMEX/a\"", "/home/lea/Desktop"},
           Case{"XDG_DESKTOP_DIR=\"$HOME/sans fin", "/home/lea/Desktop"},
           Case{"XDG_DESKTOP_DIRS=\"/x\"", "/home/lea/Desktop"},
       }) {
    env.files[fs::path("/home/lea/.config/user-dirs.dirs")] = c.text;
    EXPECT_EQ(desktop_dir(env.get()).value(), fs::path(c.desktop)) << c.text;
  }

  // The file is looked for under XDG_CONFIG_HOME when it is set.
  env.variables["XDG_CONFIG_HOME"] = "/cfg";
  env.files[fs::path("/cfg/user-dirs.dirs")] = "XDG_DESKTOP_DIR=\"$HOME/Escritorio\"";
  EXPECT_EQ(desktop_dir(env.get()).value(), fs::path("/home/lea/Escritorio"));
}

}  // namespace
}  // namespace talvo::platform
