#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/autorisations.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("talvo-autorisations-" + std::to_string(random()) + std::to_string(random()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A JSON string literal for a path (the test paths hold no character that needs escaping).
std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

std::string record_json(const fs::path& racine, const std::string& label) {
  return R"({"racine":)" + quoted(racine) + R"(,"label":")" + label +
         R"(","files":true,"documents":false,"browser":false})";
}

std::string fichier_json(const std::vector<std::string>& records) {
  std::string text = R"({"version":1,"autorisations":[)";
  for (std::size_t i = 0; i < records.size(); ++i) text += (i ? "," : "") + records[i];
  return text + "]}";
}

Autorisation make_record(fs::path racine, std::string label) {
  Autorisation record;
  record.racine = std::move(racine);
  record.label = std::move(label);
  return record;
}

// ---- File place ----

TEST(AutorisationsFile, NamedByAccountIdInUnpaddedUrlSafeBase64) {
  const fs::path folder = autorisations_dir_in("/roaming/fr.talvo.desktop");
  EXPECT_EQ(folder, fs::path("/roaming/fr.talvo.desktop/autorisations"));
  struct Case {
    const char* id;
    const char* name;
  };
  for (const Case& c : {Case{"ab", "YWI.json"}, Case{"a", "YQ.json"}, Case{"abc", "YWJj.json"},
                        Case{"\x3f\x3f>", "Pz8-.json"}, Case{"\x3f\x3f\x3f", "Pz8_.json"}, Case{"\xfb\xff", "-_8.json"},
                        Case{"user-42@exemple.fr", "dXNlci00MkBleGVtcGxlLmZy.json"}}) {
    EXPECT_EQ(autorisations_file_path(folder, c.id), folder / c.name) << c.id;
  }
}

TEST(AutorisationsFile, RunTimeFolderIsUnderTheRoamingDataFolder) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> previous = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("XDG_CONFIG_HOME", "/tmp/talvo-config", 1);
  auto folder = autorisations_dir("fr.talvo.desktop.test");
  if (previous) {
    setenv("XDG_CONFIG_HOME", previous->c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(*folder, fs::path("/tmp/talvo-config/fr.talvo.desktop.test/autorisations"));
}

// ---- Reading: accepted and refused forms ----

TEST(AutorisationsReader, AcceptedForms) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t records;
  };
  const std::string full =
      R"({"racine":"/d","label":"d","files":true,"documents":true,"browser":true,"browser_mcp":true,)"
      R"("origins":["https://a.fr"],"terminal":true,"terminal_auto":true,"perimetre":"poste","tout":true})";
  const std::string minimal = R"({"racine":"/d","label":"d","files":false,"documents":false,"browser":false})";
  const std::vector<Case> cases = {
      {"empty list", R"({"version":1,"autorisations":[]})", 0},
      {"full record", R"({"version":1,"autorisations":[)" + full + "]}", 1},
      {"minimal record", R"({"version":1,"autorisations":[)" + minimal + "]}", 1},
      {"keys in another order", R"({"autorisations":[)" + minimal + R"(],"version":1})", 1},
      {"version 7", R"({"version":7,"autorisations":[]})", 0},
      {"version 0", R"({"version":0,"autorisations":[]})", 0},
      {"largest version", R"({"version":4294967295,"autorisations":[]})", 0},
      {"fichier as an array", R"([7,[)" + minimal + "]]", 1},
      {"record as 5 elements", R"({"version":1,"autorisations":[["/d","d",true,false,true]]})", 1},
      {"record as 11 elements",
       R"({"version":1,"autorisations":[["/d","d",true,true,true,true,["https://a.fr"],true,true,"poste",true]]})", 1},
      {"unknown keys anywhere",
       R"({"x":[1,{"y":null}],"version":1,"autorisations":[{"extra":{"z":[]},"racine":"/d","label":"d",)"
       R"("files":true,"documents":false,"browser":false}],"z":null})",
       1},
      {"perimetre as a unit object",
       R"({"version":1,"autorisations":[{"racine":"/d","label":"d","files":true,"documents":false,)"
       R"("browser":false,"perimetre":{"poste":null}}]})",
       1},
      {"white space around", " \n\t" + std::string(R"({"version":1,"autorisations":[]})") + "\r\n ", 0},
  };
  for (const Case& c : cases) {
    auto fichier = parse_fichier(c.text);
    ASSERT_TRUE(fichier.has_value()) << c.name;
    EXPECT_EQ(fichier->autorisations.size(), c.records) << c.name;
  }
}

TEST(AutorisationsReader, DefaultsAndValuesOfEachForm) {
  auto minimal = parse_fichier(
      R"({"version":1,"autorisations":[{"racine":"C:\\Users\\léa","label":"léa","files":true,"documents":false,"browser":true}]})");
  ASSERT_TRUE(minimal.has_value());
  Autorisation expected = make_record("C:\\Users\\léa", "léa");
  expected.files = true;
  expected.browser = true;
  EXPECT_EQ(minimal->autorisations.at(0), expected);

  auto five = parse_fichier(R"({"version":1,"autorisations":[["/d","D",false,true,false]]})");
  ASSERT_TRUE(five.has_value());
  Autorisation expected_five = make_record("/d", "D");
  expected_five.documents = true;
  EXPECT_EQ(five->autorisations.at(0), expected_five);

  auto full = parse_fichier(
      R"([3,[["/d","D",true,false,true,true,["https://a.fr","https://b.fr"],true,false,{"poste":null},true]]])");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->version, 3u);
  const Autorisation& r = full->autorisations.at(0);
  EXPECT_TRUE(r.files && !r.documents && r.browser && r.browser_mcp && r.terminal && !r.terminal_auto && r.tout);
  EXPECT_EQ(r.origins, (std::vector<std::string>{"https://a.fr", "https://b.fr"}));
  EXPECT_EQ(r.perimetre, Perimetre::poste);
}

TEST(AutorisationsReader, RefusedForms) {
  const std::string good = R"({"racine":"/d","label":"d","files":true,"documents":false,"browser":false})";
  auto with_record = [](const std::string& record) { return R"({"version":1,"autorisations":[)" + record + "]}"; };
  auto with_extra = [](const std::string& extra) {
    return R"({"version":1,"autorisations":[{"racine":"/d","label":"d","files":true,"documents":false,"browser":false,)" +
           extra + "}]}";
  };
  struct Case {
    std::string name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty text", ""},
      {"not JSON", "version: 1"},
      {"a string", R"("autorisations")"},
      {"null", "null"},
      {"missing version", R"({"autorisations":[]})"},
      {"missing list", R"({"version":1})"},
      {"version -1", R"({"version":-1,"autorisations":[]})"},
      {"version as a string", R"({"version":"1","autorisations":[]})"},
      {"version 1.0", R"({"version":1.0,"autorisations":[]})"},
      {"version 1e0", R"({"version":1e0,"autorisations":[]})"},
      {"version 4294967296", R"({"version":4294967296,"autorisations":[]})"},
      {"version null", R"({"version":null,"autorisations":[]})"},
      {"version given twice", R"({"version":1,"version":1,"autorisations":[]})"},
      {"list as an object", R"({"version":1,"autorisations":{}})"},
      {"list null", R"({"version":1,"autorisations":null})"},
      {"fichier array of one", "[1]"},
      {"fichier array of three", "[1,[],1]"},
      {"record without browser",
       with_record(R"({"racine":"/d","label":"d","files":true,"documents":false})")},
      {"key in another case", with_record(R"({"Racine":"/d","label":"d","files":true,"documents":false,"browser":false})")},
      {"label given twice", with_extra(R"("label":"e")")},
      {"perimetre null", with_extra(R"("perimetre":null)")},
      {"perimetre in capitals", with_extra(R"("perimetre":"Poste")")},
      {"perimetre unknown", with_extra(R"("perimetre":"pc")")},
      {"perimetre object with a value", with_extra(R"("perimetre":{"poste":{}})")},
      {"perimetre object with two keys", with_extra(R"("perimetre":{"poste":null,"dossier":null})")},
      {"origins null", with_extra(R"("origins":null)")},
      {"origins as a string", with_extra(R"("origins":"https://a.fr")")},
      {"origin as a number", with_extra(R"("origins":[1])")},
      {"flag as a number", with_extra(R"("terminal":1)")},
      {"flag as a string", with_extra(R"("tout":"true")")},
      {"flag null", with_extra(R"("browser_mcp":null)")},
      {"racine as a number", with_record(R"({"racine":1,"label":"d","files":true,"documents":false,"browser":false})")},
      {"record as 4 elements", with_record(R"(["/d","d",true,false])")},
      {"record as 12 elements",
       with_record(R"(["/d","d",true,true,true,true,[],true,true,"poste",true,false])")},
      {"record as a string", with_record(R"("/d")")},
      {"one bad record among good ones", with_record(good + "," + good + R"(,{"racine":"/d"})")},
      {"byte-order mark", "\xEF\xBB\xBF" + with_record(good)},
      {"trailing bytes", with_record(good) + "x"},
      {"a second value", with_record(good) + "{}"},
      {"invalid UTF-8 in a string", with_record(R"({"racine":"/d)" "\xff" R"(","label":"d","files":true,"documents":false,"browser":false})")},
      {"invalid UTF-8 in a skipped value", with_extra("\"x\":\"\xc3\x28\"")},
  };
  for (const Case& c : cases) EXPECT_FALSE(parse_fichier(c.text).has_value()) << c.name;
}

// ---- Reading from disk: existence filter and cap ----

class AutorisationsStore : public ::testing::Test {
 protected:
  fs::path folder() const { return temp_.path() / "autorisations"; }
  fs::path file() const { return autorisations_file_path(folder(), kAccount); }
  fs::path make_dir(const std::string& name) const {
    fs::path dir = temp_.path() / "dirs" / name;
    fs::create_directories(dir);
    return dir;
  }
  void put_file(std::string_view text) const {
    fs::create_directories(folder());
    write_bytes(file(), text);
  }
  static std::vector<std::string> labels(const std::vector<Autorisation>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.label);
    return out;
  }

  static constexpr const char* kAccount = "compte-7";
  TempDir temp_;
};

TEST_F(AutorisationsStore, KeepsTheFirstTwentyExistingFolders) {
  std::vector<std::string> records;
  std::vector<std::string> expected;
  for (int i = 0; i < 25; ++i) {
    records.push_back(record_json(make_dir("d" + std::to_string(i)), "d" + std::to_string(i)));
    if (i < 20) expected.push_back("d" + std::to_string(i));
  }
  put_file(fichier_json(records));
  EXPECT_EQ(labels(read_autorisations(folder(), kAccount)), expected);
}

TEST_F(AutorisationsStore, FiltersMissingFoldersBeforeTheCap) {
  std::vector<std::string> records;
  std::vector<std::string> expected;
  for (int i = 0; i < 25; ++i) {
    std::string label = "d" + std::to_string(i);
    fs::path dir = temp_.path() / "dirs" / label;
    if (i >= 10) {
      fs::create_directories(dir);
      expected.push_back(label);
    }
    records.push_back(record_json(dir, label));
  }
  put_file(fichier_json(records));
  EXPECT_EQ(labels(read_autorisations(folder(), kAccount)), expected);
}

TEST_F(AutorisationsStore, ExistenceFollowsLinksAndRefusesFilesAndInaccessiblePaths) {
  const fs::path real = make_dir("reel");
  const fs::path file_path = temp_.path() / "dirs" / "fichier.txt";
  write_bytes(file_path, "x");
  fs::create_directory_symlink(real, temp_.path() / "dirs" / "lien-dossier");
  fs::create_symlink(file_path, temp_.path() / "dirs" / "lien-fichier");
  fs::create_directory_symlink(temp_.path() / "dirs" / "absent", temp_.path() / "dirs" / "lien-casse");
  const fs::path locked = make_dir("ferme");
  fs::create_directories(locked / "dedans");
  fs::permissions(locked, fs::perms::none);
  const bool can_bypass_permissions = geteuid() == 0;

  put_file(fichier_json({record_json(real, "reel"), record_json(temp_.path() / "dirs" / "lien-dossier", "lien-dossier"),
                         record_json(file_path, "fichier"), record_json(temp_.path() / "dirs" / "lien-fichier", "lien-fichier"),
                         record_json(temp_.path() / "dirs" / "lien-casse", "lien-casse"),
                         record_json(locked / "dedans", "dedans"), record_json(file_path / "sous", "sous-fichier"),
                         record_json(real / std::string(300, 'n'), "nom-trop-long")}));
  std::vector<std::string> expected{"reel", "lien-dossier"};
  if (can_bypass_permissions) expected.push_back("dedans");
  EXPECT_EQ(labels(read_autorisations(folder(), kAccount)), expected);
  fs::permissions(locked, fs::perms::owner_all);
}

TEST_F(AutorisationsStore, EveryReadFailureGivesAnEmptyList) {
  const fs::path dir = make_dir("d");
  EXPECT_TRUE(read_autorisations(folder(), kAccount).empty()) << "missing file";

  put_file(fichier_json({record_json(dir, "d")}));
  ASSERT_EQ(read_autorisations(folder(), kAccount).size(), 1u);
  EXPECT_TRUE(read_autorisations(folder(), "").empty()) << "empty account id";

  put_file(fichier_json({record_json(dir, "d"), R"({"racine":"/d"})"}));
  EXPECT_TRUE(read_autorisations(folder(), kAccount).empty()) << "one bad record";

  put_file(fichier_json({record_json(dir, "d\xff")}));
  EXPECT_TRUE(read_autorisations(folder(), kAccount).empty()) << "bytes that are not UTF-8";

  fs::remove(file());
  fs::create_directory(file());
  EXPECT_TRUE(read_autorisations(folder(), kAccount).empty()) << "a folder in place of the file";
}

// ---- Writing ----

TEST_F(AutorisationsStore, WritesTheExactFormat) {
  ASSERT_TRUE(write_autorisations(folder(), kAccount, {}).has_value());
  EXPECT_EQ(read_bytes(file()), "{\n  \"version\": 1,\n  \"autorisations\": []\n}");

  Autorisation record = make_record("C:\\Users\\léa\\Projet \"X\"", "Projet \"X\"");
  record.files = true;
  record.browser_mcp = true;
  record.origins = {"https://a.fr", "https://b.fr:8443"};
  record.terminal_auto = true;
  record.perimetre = Perimetre::poste;
  Autorisation second = make_record("/srv", "srv");
  second.tout = true;
  ASSERT_TRUE(write_autorisations(folder(), kAccount, {record, second}).has_value());
  EXPECT_EQ(read_bytes(file()),
            "{\n"
            "  \"version\": 1,\n"
            "  \"autorisations\": [\n"
            "    {\n"
            "      \"racine\": \"C:\\\\Users\\\\léa\\\\Projet \\\"X\\\"\",\n"
            "      \"label\": \"Projet \\\"X\\\"\",\n"
            "      \"files\": true,\n"
            "      \"documents\": false,\n"
            "      \"browser\": false,\n"
            "      \"browser_mcp\": true,\n"
            "      \"origins\": [\n"
            "        \"https://a.fr\",\n"
            "        \"https://b.fr:8443\"\n"
            "      ],\n"
            "      \"terminal\": false,\n"
            "      \"terminal_auto\": true,\n"
            "      \"perimetre\": \"poste\",\n"
            "      \"tout\": false\n"
            "    },\n"
            "    {\n"
            "      \"racine\": \"/srv\",\n"
            "      \"label\": \"srv\",\n"
            "      \"files\": false,\n"
            "      \"documents\": false,\n"
            "      \"browser\": false,\n"
            "      \"browser_mcp\": false,\n"
            "      \"origins\": [],\n"
            "      \"terminal\": false,\n"
            "      \"terminal_auto\": false,\n"
            "      \"perimetre\": \"dossier\",\n"
            "      \"tout\": true\n"
            "    }\n"
            "  ]\n"
            "}");
  // Only the file itself is left in the folder: the temporary file was renamed into place.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

TEST_F(AutorisationsStore, RoundTripKeepsEveryField) {
  std::vector<Autorisation> records;
  for (int i = 0; i < 3; ++i) {
    Autorisation r = make_record(make_dir("dossier " + std::to_string(i)), "dossier « " + std::to_string(i) + " »");
    r.files = i == 0;
    r.documents = i == 1;
    r.browser = true;
    r.browser_mcp = i == 2;
    r.origins = i == 1 ? std::vector<std::string>{"https://x.fr"} : std::vector<std::string>{};
    r.terminal = i != 0;
    r.terminal_auto = i == 2;
    r.perimetre = i == 2 ? Perimetre::poste : Perimetre::dossier;
    r.tout = i == 2;
    records.push_back(r);
  }
  ASSERT_TRUE(write_autorisations(folder(), kAccount, records).has_value());
  EXPECT_EQ(read_autorisations(folder(), kAccount), records);
}

TEST_F(AutorisationsStore, WriteFailures) {
  auto no_account = write_autorisations(folder(), "", {make_record("/d", "d")});
  ASSERT_FALSE(no_account.has_value());
  EXPECT_EQ(no_account.error(), "Compte inconnu");
  EXPECT_FALSE(fs::exists(folder()));

  // A path that is not valid UTF-8 cannot be written; the previous file stays as it was.
  ASSERT_TRUE(write_autorisations(folder(), kAccount, {make_record("/ancien", "ancien")}).has_value());
  const std::string before = read_bytes(file());
  auto bad_path = write_autorisations(folder(), kAccount, {make_record("/d\xff", "d")});
  ASSERT_FALSE(bad_path.has_value());
  EXPECT_FALSE(bad_path.error().empty());
  EXPECT_EQ(read_bytes(file()), before);

  // The folder cannot be created below a file.
  write_bytes(temp_.path() / "bloque", "x");
  auto blocked = write_autorisations(temp_.path() / "bloque" / "autorisations", kAccount, {});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_FALSE(blocked.error().empty());
}

TEST_F(AutorisationsStore, ConcurrentMergesOfDifferentFoldersKeepEveryRecord) {
  std::vector<fs::path> dirs_a, dirs_b;
  for (int i = 0; i < 9; ++i) {
    dirs_a.push_back(make_dir("a" + std::to_string(i)));
    dirs_b.push_back(make_dir("b" + std::to_string(i)));
  }
  auto worker = [this](const std::vector<fs::path>& dirs) {
    for (int round = 0; round < 3; ++round) {
      for (const fs::path& dir : dirs) {
        Autorisation r = make_record(dir, dir.filename().string());
        r.origins = {"https://r" + std::to_string(round) + ".fr"};
        auto written = update_autorisations(folder(), kAccount, [&r](std::vector<Autorisation>& records) {
          merge_autorisation(records, r);
          return true;
        });
        EXPECT_TRUE(written.has_value() && *written);
      }
    }
  };
  std::thread a(worker, std::cref(dirs_a));
  std::thread b(worker, std::cref(dirs_b));
  a.join();
  b.join();

  auto records = read_autorisations(folder(), kAccount);
  EXPECT_EQ(records.size(), 18u);
  for (const auto& dirs : {dirs_a, dirs_b}) {
    for (const fs::path& dir : dirs) {
      auto found = std::find_if(records.begin(), records.end(), [&](const Autorisation& r) { return r.racine == dir; });
      ASSERT_NE(found, records.end()) << dir;
      EXPECT_EQ(found->origins, (std::vector<std::string>{"https://r0.fr", "https://r1.fr", "https://r2.fr"})) << dir;
    }
  }
}

TEST_F(AutorisationsStore, UpdateThatDeclinesWritesNothing) {
  auto result = update_autorisations(folder(), kAccount, [](std::vector<Autorisation>&) { return false; });
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
  EXPECT_FALSE(fs::exists(file()));
}

// ---- A file that cannot be read is kept, never written over ----

// The bytes of each file kept beside the account's file, by name ("<file name>.illisible-…").
std::map<std::string, std::string> kept_beside(const fs::path& file) {
  std::map<std::string, std::string> kept;
  const std::string prefix = file.filename().string() + ".illisible-";
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) kept[name] = read_bytes(entry.path());
  }
  return kept;
}

// Adds the record "nouveau" for `dir` through update_autorisations, `meanwhile` running between its read
// and its write; checks that the record is then the whole list, and answers what is kept beside.
std::map<std::string, std::string> add_new_record(const fs::path& folder, std::string_view account, const fs::path& dir,
                                                  const std::function<void()>& meanwhile = [] {}) {
  auto written = update_autorisations(folder, account, [&](std::vector<Autorisation>& records) {
    EXPECT_TRUE(records.empty());
    meanwhile();
    merge_autorisation(records, make_record(dir, "nouveau"));
    return true;
  });
  EXPECT_TRUE(written) << written.error();
  const auto records = read_autorisations(folder, account);
  EXPECT_EQ(records.size(), 1u);
  if (!records.empty()) EXPECT_EQ(records.front().label, "nouveau");
  return kept_beside(autorisations_file_path(folder, account));
}

TEST_F(AutorisationsStore, AFileThatCannotBeReadIsKeptBesideBeforeAWrite) {
  const fs::path dir = make_dir("d");
  const std::string valid = fichier_json({record_json(dir, "d")});
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"a trailing comma", valid.substr(0, valid.size() - 1) + ",}"},
      {"a newer version's format", R"({"version":2,"autorisations":{"d":)" + record_json(dir, "d") + "}}"},
      {"bytes that are not UTF-8", fichier_json({record_json(dir, "d\xff")})},
      {"one byte past the read bound", valid + std::string(kMaxAutorisationsFileBytes + 1 - valid.size(), ' ')},
      {"an empty file", ""},
  };
  const std::regex kept_name(std::regex_replace(file().filename().string(), std::regex(R"([.])"), R"(\.)") +
                             R"(\.illisible-[0-9]{8}-[0-9]{6}(-[0-9]+)?)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    put_file(c.bytes);
    ASSERT_TRUE(read_autorisations(folder(), kAccount).empty());
    const auto kept = add_new_record(folder(), kAccount, dir);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(std::regex_match(kept.begin()->first, kept_name)) << kept.begin()->first;
    EXPECT_EQ(kept.begin()->second, c.bytes);
    // The file now reads: the next write keeps nothing more.
    ASSERT_TRUE(write_autorisations(folder(), kAccount, {}));
    EXPECT_EQ(kept_beside(file()).size(), 1u);
  }
}

TEST_F(AutorisationsStore, AMissingOrReadableFileIsNotKept) {
  // Missing: nothing to keep.
  ASSERT_TRUE(write_autorisations(folder(), kAccount, {}));
  EXPECT_TRUE(kept_beside(file()).empty());
  // Read, but every record's folder is gone: the list is empty and the records go at this write.
  put_file(fichier_json({record_json(temp_.path() / "absent", "absent")}));
  ASSERT_TRUE(read_autorisations(folder(), kAccount).empty());
  ASSERT_TRUE(write_autorisations(folder(), kAccount, {make_record(make_dir("d"), "d")}));
  EXPECT_TRUE(kept_beside(file()).empty());
  EXPECT_EQ(read_bytes(file()).find("absent"), std::string::npos);
}

TEST_F(AutorisationsStore, KeptFilesNeverReplaceOneAnother) {
  // Each broken version kept within the same second gets a name of its own.
  const std::vector<std::string> broken = {"{premier", "{deuxième", "{troisième"};
  for (const std::string& bytes : broken) {
    put_file(bytes);
    ASSERT_TRUE(write_autorisations(folder(), kAccount, {}));
  }
  std::vector<std::string> kept;
  for (const auto& [name, bytes] : kept_beside(file())) kept.push_back(bytes);
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> expected = broken;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(kept, expected);
}

TEST_F(AutorisationsStore, AFileThatCannotBeKeptIsNotWrittenOver) {
  // An account id whose file name leaves no room for the kept name's suffix within a name's 255 bytes.
  const std::string account(170, 'c');
  const fs::path long_file = autorisations_file_path(folder(), account);
  ASSERT_LE(long_file.filename().string().size(), 255u);
  fs::create_directories(folder());
  write_bytes(long_file, "{illisible");
  auto written = update_autorisations(folder(), account, [&](std::vector<Autorisation>& records) {
    records.push_back(make_record(make_dir("d"), "d"));
    return true;
  });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Le fichier des permissions « " + long_file.string() +
                                 " » est illisible et n’a pas pu être mis de côté : File name too long. Il n’est "
                                 "pas remplacé.");
  EXPECT_EQ(read_bytes(long_file), "{illisible");
}

TEST_F(AutorisationsStore, SomethingElseThanAFileAtTheNameIsKeptBesideAsItIs) {
  const fs::path target = temp_.path() / "absent.json";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::function<void(const fs::path&)> check;
  };
  const Case cases[] = {
      {"a symbolic link whose target is missing",
       [&](const fs::path& at) { fs::create_symlink(target, at); },
       [&](const fs::path& kept) {
         EXPECT_TRUE(fs::is_symlink(kept));
         EXPECT_EQ(fs::read_symlink(kept), target);
       }},
      {"a folder", [](const fs::path& at) { fs::create_directories(at / "dedans"); },
       [](const fs::path& kept) { EXPECT_TRUE(fs::is_directory(kept / "dedans")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder());
    fs::create_directories(folder());
    c.make(file());
    ASSERT_TRUE(read_autorisations(folder(), kAccount).empty());
    const auto kept = add_new_record(folder(), kAccount, make_dir("d"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
    EXPECT_FALSE(fs::exists(target));  // the link's target is not made
    ASSERT_EQ(kept.size(), 1u);
    c.check(folder() / kept.begin()->first);
  }
}

// Acts as another (non-root) user until destroyed: the file system then grants it no more than that user.
class ActingAs {
 public:
  explicit ActingAs(uid_t uid) {
    ok_ = ::setegid(uid) == 0 && ::seteuid(uid) == 0;
  }
  ~ActingAs() {
    (void)::seteuid(0);
    (void)::setegid(0);
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

TEST_F(AutorisationsStore, AFileOfAnotherAccountIsKeptBesideAndEveryWriteGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a file of another account needs root";
  // After one start under another account that kept HOME: the file is that account's, readable by it
  // only, in the user's own folder.
  constexpr uid_t kUser = 4242;
  constexpr uid_t kOther = 65534;
  const fs::path dir = make_dir("d");
  const std::map<std::string, fs::path> folders = {{"nouveau", make_dir("nouveau")}, {"encore", make_dir("encore")}};
  const std::string others = fichier_json({record_json(dir, "autre compte")});
  put_file(others);
  ASSERT_EQ(::chown(file().c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chmod(file().c_str(), 0600), 0);
  ASSERT_EQ(::chown(folder().c_str(), kUser, kUser), 0);
  {
    ActingAs user(kUser);
    ASSERT_TRUE(user.ok());
    EXPECT_TRUE(read_autorisations(folder(), kAccount).empty());
    for (const char* label : {"nouveau", "encore"}) {
      auto written = update_autorisations(folder(), kAccount, [&](std::vector<Autorisation>& records) {
        merge_autorisation(records, make_record(folders.at(label), label));
        return true;
      });
      ASSERT_TRUE(written) << label << ": " << written.error();
    }
    EXPECT_EQ(labels(read_autorisations(folder(), kAccount)), (std::vector<std::string>{"encore", "nouveau"}));
  }
  const auto kept = kept_beside(file());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.begin()->second, others);
  struct stat owner {};
  ASSERT_EQ(::stat((folder() / kept.begin()->first).c_str(), &owner), 0);
  EXPECT_EQ(owner.st_uid, kOther);
  ASSERT_EQ(::stat(file().c_str(), &owner), 0);
  EXPECT_EQ(owner.st_uid, kUser);
}

TEST_F(AutorisationsStore, WhetherTheFileIsKeptFollowsTheReadTheListWasBuiltFrom) {
  // Unreadable when the list is read; another program writes a valid list before this one is written:
  // that list was never read, so it is kept beside rather than replaced unseen.
  const fs::path dir = make_dir("d");
  const std::string meanwhile = fichier_json({record_json(dir, "entre-temps")});
  put_file("{illisible");
  const auto kept = add_new_record(folder(), kAccount, dir, [&] { write_bytes(file(), meanwhile); });
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.begin()->second, meanwhile);
}

// ---- Nothing is written that the reader would refuse ----

TEST_F(AutorisationsStore, AListPastTheReadBoundIsNotWritten) {
  // One record whose only origin is sized so that the file is exactly at the bound.
  Autorisation record = make_record(make_dir("d"), "d");
  record.origins = {""};
  auto base = fichier_text({record});
  ASSERT_TRUE(base);
  record.origins[0] = std::string(kMaxAutorisationsFileBytes - base->size(), 'a');
  ASSERT_TRUE(write_autorisations(folder(), kAccount, {record}));
  EXPECT_EQ(fs::file_size(file()), kMaxAutorisationsFileBytes);
  EXPECT_EQ(read_autorisations(folder(), kAccount), std::vector<Autorisation>{record});

  // One byte more: refused, and the stored list stays as it was.
  const std::string before = read_bytes(file());
  Autorisation larger = record;
  larger.origins[0] += 'a';
  for (const auto& records : {std::vector<Autorisation>{larger}, std::vector<Autorisation>{larger, record}}) {
    EXPECT_EQ(fichier_text(records), std::unexpected(std::string(kAutorisationsTooLargeText)));
    auto written = write_autorisations(folder(), kAccount, records);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), kAutorisationsTooLargeText);
    EXPECT_EQ(read_bytes(file()), before);
  }
  EXPECT_EQ(kAutorisationsTooLargeText,
            "Permissions non enregistrées : le fichier des permissions dépasserait 1 Mio (trop d’origines ou de "
            "dossiers). Rien n’a été changé.");
}

// ---- Folder comparison ----

TEST(SameFolder, WindowsRules) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  for (const Case& c : {Case{"C:\\Data\\Projet", "c:/Data/Projet/", true},
                        Case{"C:\\Data\\Projet", "C:\\data\\projet", false},
                        Case{"C:\\Data\\\\.\\Projet\\\\", "C:/Data/Projet", true},
                        Case{"C:\\Data", "D:\\Data", false},
                        Case{"C:\\Data", "C:Data", false},
                        Case{"C:\\", "c:/", true},
                        Case{"C:\\Data\\..\\Projet", "C:\\Projet", false}}) {
    EXPECT_EQ(same_folder_windows(c.a, c.b), c.same) << c.a << " | " << c.b;
  }
}

TEST(SameFolder, ThisPlatformSeparatesOnlyOnSlash) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  for (const Case& c : {Case{"/home/lea/Projet", "/home/lea/Projet/", true},
                        Case{"/home//lea/./Projet", "/home/lea/Projet", true},
                        Case{"/home/lea/Projet", "/home/lea/projet", false},
                        // '\' is an ordinary character of a file name here.
                        Case{"/home/lea/a\\b", "/home/lea/a/b", false},
                        Case{"C:\\Data", "c:/Data", false},
                        Case{"/home/lea", "home/lea", false},
                        Case{"/", "//", true}}) {
    EXPECT_EQ(same_folder_posix(c.a, c.b), c.same) << c.a << " | " << c.b;
    EXPECT_EQ(same_folder(fs::path(c.a), fs::path(c.b)), c.same) << c.a << " | " << c.b;
  }
}

// ---- Merge, move, forget ----

TEST(MergeAutorisation, UpdatesTheRecordForTheSameFolderInPlace) {
  Autorisation stored = make_record("/home/lea/Projet", "Ancien");
  stored.files = true;
  stored.origins = {"https://a.fr"};
  stored.perimetre = Perimetre::poste;
  std::vector<Autorisation> records{make_record("/autre", "autre"), stored, make_record("/x", "x")};

  Autorisation incoming = make_record("/home//lea/./Projet/", "Nouveau");
  incoming.terminal = true;
  incoming.tout = true;
  incoming.origins = {"https://b.fr", "https://a.fr", "https://B.fr", "https://b.fr"};
  incoming.perimetre = Perimetre::dossier;
  merge_autorisation(records, incoming);

  ASSERT_EQ(records.size(), 3u);
  const Autorisation& merged = records[1];
  EXPECT_EQ(merged.racine, fs::path("/home/lea/Projet"));
  EXPECT_EQ(merged.label, "Nouveau");
  EXPECT_TRUE(merged.files) << "a flag stays true";
  EXPECT_TRUE(merged.terminal);
  EXPECT_TRUE(merged.tout);
  EXPECT_FALSE(merged.documents);
  EXPECT_EQ(merged.perimetre, Perimetre::poste) << "dossier never narrows poste";
  EXPECT_EQ(merged.origins, (std::vector<std::string>{"https://a.fr", "https://b.fr", "https://B.fr"}));

  Autorisation widen = make_record("/x", "x");
  widen.perimetre = Perimetre::poste;
  merge_autorisation(records, widen);
  EXPECT_EQ(records[2].perimetre, Perimetre::poste);
}

TEST(MergeAutorisation, BackslashNamesAnotherFolderHere) {
  std::vector<Autorisation> records{make_record("/home/lea/Projet", "Projet")};
  merge_autorisation(records, make_record("\\home\\lea\\Projet", "autre"));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].label, "autre");
}

TEST(MergeAutorisation, NewFolderGoesFirstAndTheListStaysAtTwenty) {
  for (int size : {19, 20}) {
    std::vector<Autorisation> records;
    for (int i = 0; i < size; ++i) records.push_back(make_record("/d" + std::to_string(i), "d" + std::to_string(i)));
    merge_autorisation(records, make_record("/nouveau", "nouveau"));
    ASSERT_EQ(records.size(), 20u) << size;
    EXPECT_EQ(records.front().label, "nouveau");
    EXPECT_EQ(records.back().label, "d18") << size;
  }
  std::vector<Autorisation> many;
  for (int i = 0; i < 25; ++i) many.push_back(make_record("/d" + std::to_string(i), "d" + std::to_string(i)));
  insert_autorisation_first(many, make_record("/n", "n"));
  EXPECT_EQ(many.size(), 26u) << "insertion applies no limit";
}

TEST(MoveAutorisationFirst, MovesTheFirstMatchOnly) {
  std::vector<Autorisation> records{make_record("/a", "a"), make_record("/b", "b1"), make_record("/b/", "b2")};
  EXPECT_TRUE(move_autorisation_first(records, "/b"));
  EXPECT_EQ(records[0].label, "b1");
  EXPECT_EQ(records[1].label, "a");
  EXPECT_EQ(records[2].label, "b2");
  const auto before = records;
  EXPECT_FALSE(move_autorisation_first(records, "/c"));
  EXPECT_EQ(records, before);
}

TEST(ForgetAutorisation, RemovesTheFirstExactLabel) {
  std::vector<Autorisation> records{make_record("/a", "Projet"), make_record("/b", "Projet"), make_record("/c", "c")};
  EXPECT_FALSE(forget_autorisation(records, "projet").has_value());
  EXPECT_EQ(records.size(), 3u);
  auto removed = forget_autorisation(records, "Projet");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->racine, fs::path("/a"));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].racine, fs::path("/b"));
}

// ---- Covers ----

TEST(AutorisationCovers, Table) {
  Autorisation record = make_record("/home/lea/Projet", "Projet");
  record.files = record.documents = record.terminal = true;
  record.origins = {"https://a.fr", "https://b.fr"};
  Autorisation bare = make_record("/nu", "nu");
  bare.files = true;
  Autorisation poste = make_record("/home/lea", "lea");
  poste.terminal = true;
  poste.perimetre = Perimetre::poste;
  const std::vector<Autorisation> records{record, bare, poste};

  auto request = [](auto edit) {
    Grant g;
    edit(g);
    return g;
  };
  struct Case {
    std::string name;
    fs::path folder;
    Grant requested;
    std::vector<std::string> origins;
    bool covered;
  };
  const std::vector<Case> cases = {
      {"same flags and origins, tout and deploy ignored", "/home/lea/Projet/",
       request([](Grant& g) { g.files = g.documents = g.terminal = g.tout = g.deploy = true; }), {"https://b.fr"}, true},
      {"nothing requested", "/home/lea/Projet", Grant{}, {}, true},
      {"sub-folder", "/home/lea/Projet/src", request([](Grant& g) { g.files = true; }), {}, false},
      {"flag not granted", "/home/lea/Projet", request([](Grant& g) { g.browser = true; }), {}, false},
      {"terminal_auto not granted", "/home/lea/Projet", request([](Grant& g) { g.terminal_auto = true; }), {}, false},
      {"origin not granted", "/home/lea/Projet", Grant{}, {"https://c.fr"}, false},
      {"origin in another case", "/home/lea/Projet", Grant{}, {"https://A.fr"}, false},
      {"no origins against no origins", "/nu", request([](Grant& g) { g.files = true; }), {}, true},
      {"poste requested on a folder record", "/home/lea/Projet",
       request([](Grant& g) { g.perimetre = Perimetre::poste; }), {}, false},
      {"poste requested on a poste record", "/home/lea",
       request([](Grant& g) { g.terminal = true; g.perimetre = Perimetre::poste; }), {}, true},
      {"no record for the folder", "/ailleurs", Grant{}, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(autorisation_covers(records, c.folder, c.requested, c.origins), c.covered) << c.name;
  }
}

// ---- Label and question ----

TEST(FolderLabel, Table) {
  struct Case {
    const char* path;
    const char* label;
  };
  for (const Case& c : {Case{"/home/lea/Documents", "Documents"}, Case{"/home/lea/Documents/", "Documents"},
                        Case{"/home/lea/Documents/.", "Documents"}, Case{"/", "/"}, Case{"/home/lea/..", "/home/lea/.."},
                        Case{"/home/lea/a\\b", "a\\b"}, Case{"/tmp/a\xff" "b", "a\xEF\xBF\xBD" "b"}}) {
    EXPECT_EQ(folder_label(c.path), c.label) << c.path;
  }
}

TEST(DescribeAutorisation, ExactTexts) {
  const std::string tail =
      "\n\nCette autorisation reste mémorisée sur ce PC jusqu'à ce que vous la retiriez (Mon compte → Talvo Desktop, ou "
      "« Se déconnecter »). Chaque suppression, envoi ou paiement vous sera encore demandé.\n\nAutoriser ?";
  const std::string folder_heading =
      "Talvo (compte lea@exemple.fr) demande l'accès au dossier « Projet » :\n/home/lea/Projet\n\n— ";
  auto request = [](auto edit) {
    Grant g;
    edit(g);
    return g;
  };
  struct Case {
    std::string name;
    Grant requested;
    std::vector<std::string> origins;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"nothing requested", Grant{}, {}, folder_heading + tail},
      {"files, documents and browsers with origins",
       request([](Grant& g) { g.files = g.documents = g.browser = g.browser_mcp = true; }),
       {"https://a.fr", "https://b.fr"},
       folder_heading +
           "lire et modifier les fichiers de ce dossier (une copie est gardée avant chaque modification)\n— "
           "créer et modifier des documents Word, Excel, PowerPoint et lire Access\n— "
           "utiliser un navigateur Edge séparé (https://a.fr, https://b.fr)\n— "
           "utiliser Chrome avec un profil existant via MCP (https://a.fr, https://b.fr) — ce profil peut contenir vos "
           "sessions ; fermez Chrome avant" +
           tail},
      {"browser without origins", request([](Grant& g) { g.browser = true; }), {},
       folder_heading + "utiliser un navigateur Edge séparé" + tail},
      {"terminal in the folder", request([](Grant& g) { g.terminal = true; }), {},
       folder_heading +
           "lancer des commandes sur ce PC dans ce dossier (PowerShell, Git, npm, Docker, SSH…) avec vos droits : "
           "chaque commande vous sera montrée avant de s'exécuter. Les commandes ne sont pas couvertes par « Tout "
           "annuler » et sont journalisées" +
           tail},
      {"whole PC with terminal without confirmation",
       request([](Grant& g) {
         g.files = g.terminal = g.terminal_auto = true;
         g.perimetre = Perimetre::poste;
       }),
       {},
       "Talvo (compte lea@exemple.fr) demande l'accès à TOUT CE PC, en partant du dossier « Projet » "
       "(/home/lea/Projet) :\n\n\n— "
       "lire et modifier les fichiers de ce dossier (une copie est gardée avant chaque modification)\n— "
       "travailler PARTOUT sur ce PC : disques locaux et votre profil, en partant du dossier choisi. Les zones "
       "système (Windows, Program Files, ProgramData), les profils des autres comptes Windows et les dossiers "
       "d'identifiants (.ssh, profils de navigateur) restent REFUSÉS\n— "
       "lancer des commandes sur ce PC (PowerShell, Git, npm, Docker, SSH…) avec vos droits : SANS vous demander "
       "chaque commande (les commandes destructrices, les zones système, l'élévation et la persistance restent "
       "demandées). Les commandes ne sont pas couvertes par « Tout annuler » et sont journalisées" +
           tail},
      {"whole PC without terminal uses the folder heading",
       request([](Grant& g) {
         g.documents = true;
         g.perimetre = Perimetre::poste;
       }),
       {}, folder_heading + "créer et modifier des documents Word, Excel, PowerPoint et lire Access" + tail},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe_autorisation("lea@exemple.fr", "/home/lea/Projet", c.requested, c.origins), c.text) << c.name;
  }
}

TEST(GrantFromAutorisation, CopiesTheRecordAndAllowsNoDeployment) {
  Autorisation record = make_record("/d", "d");
  record.browser = record.terminal = record.tout = true;
  record.origins = {"https://a.fr"};
  record.perimetre = Perimetre::poste;
  Grant grant = grant_from_autorisation(record);
  EXPECT_EQ(grant.origins, record.origins);
  EXPECT_TRUE(grant.windows.empty());
  EXPECT_FALSE(grant.deploy_target.has_value());
  EXPECT_FALSE(grant.deploy);
  EXPECT_TRUE(grant.browser && grant.terminal && grant.tout);
  EXPECT_FALSE(grant.files || grant.documents || grant.browser_mcp || grant.terminal_auto);
  EXPECT_EQ(grant.perimetre, Perimetre::poste);
}

}  // namespace
}  // namespace talvo
