#include <gtest/gtest.h>

#include "operations/policy/paths.hpp"
#include "support/policy_fakes.hpp"

namespace talvo {
namespace {

using testing::FakeEnvironment;
using testing::FakeWindowsFs;
using testing::windows_environment;

const std::string kRoot = "C:\\Users\\ana\\Projets\\site";
const std::string kCanonicalRoot = "\\\\?\\C:\\Users\\ana\\Projets\\site";
const std::string kRelativeRequired = "Chemin relatif requis (séparateurs /)";
const std::string kForbidden = "Chemin interdit";
const std::string kReserved = "Nom réservé";

class WindowsPaths : public ::testing::Test {
 protected:
  WindowsPaths() {
    fs.add_dir(kRoot);
    fs.add_dir(kRoot + "\\src");
    fs.add_link(kRoot + "\\raccourci");
    fs.add_dir("D:\\data");
    fs.add_dir("C:\\Windows\\Temp");
    fs.add_dir("C:\\Users\\ana\\Documents");
    fs.add_file("C:\\Users\\ana\\Documents\\notes.txt");
  }
  PathContext ctx() const { return PathContext{env, fs, "fr.talvo.desktop.test"}; }

  FakeEnvironment env = windows_environment();
  FakeWindowsFs fs;
};

TEST_F(WindowsPaths, RelativePathResolvesUnderTheCanonicalRoot) {
  struct Case {
    std::string path, resolved;
  };
  for (const Case& c : {Case{"docs/./report.docx", kCanonicalRoot + "\\docs\\report.docx"},
                        Case{"a//b", kCanonicalRoot + "\\a\\b"}, Case{".", kCanonicalRoot},
                        Case{"./", kCanonicalRoot}, Case{"src/later/not/yet.txt", kCanonicalRoot + "\\src\\later\\not\\yet.txt"},
                        Case{"com10", kCanonicalRoot + "\\com10"}, Case{"console.txt", kCanonicalRoot + "\\console.txt"},
                        Case{"lpt", kCanonicalRoot + "\\lpt"}, Case{"a~b é\u00a0x", kCanonicalRoot + "\\a~b é\u00a0x"},
                        Case{std::string(512, 'a'), kCanonicalRoot + "\\" + std::string(512, 'a')}}) {
    auto resolved = check_relative_path(ctx(), kRoot, c.path);
    ASSERT_TRUE(resolved.has_value()) << c.path << ": " << resolved.error();
    EXPECT_EQ(*resolved, c.resolved) << c.path;
  }
}

TEST_F(WindowsPaths, RelativePathRefusals) {
  struct Case {
    std::string path, error;
  };
  const std::vector<Case> cases = {
      {"", kRelativeRequired},
      {std::string(513, 'a'), kRelativeRequired},
      {"/etc", kRelativeRequired},
      {"C:/x", kRelativeRequired},
      {"a\\b", kRelativeRequired},
      {"a/b:stream", kRelativeRequired},
      {"../x", kForbidden},
      {"a/../b", kForbidden},
      {".git/config", kForbidden},
      {"a/.env", kForbidden},
      {"notes.", kForbidden},
      {"notes ", kForbidden},
      {"a|b", kForbidden},
      {"a\tb", kForbidden},
      {std::string("a\0b", 3), kForbidden},
      {"a\x7f", kForbidden},
      {"a\u0080b", kForbidden},
      {"a\u0085b", kForbidden},
      {"a\u009fb", kForbidden},
      {"a\"b", kForbidden},
      {"a<b", kForbidden},
      {"a>b", kForbidden},
      {"what?", kForbidden},
      {"*.txt", kForbidden},
      {"a\xff", kForbidden},
      {"con", kReserved},
      {"Con.txt", kReserved},
      {"dir/lpt1.log", kReserved},
      {"COM9", kReserved},
      {"nul.tar.gz", kReserved},
      {"Aux", kReserved},
      {"prn.", kForbidden},  // the trailing dot is seen first
      {"con/../x", kReserved},  // pieces are examined in order
      {"raccourci", "Jonction ou lien refusé"},
      {"raccourci/x/y", "Jonction ou lien refusé"},
      {"src/../raccourci", kForbidden},
  };
  for (const Case& c : cases) {
    auto resolved = check_relative_path(ctx(), kRoot, c.path);
    ASSERT_FALSE(resolved.has_value()) << c.path << " gave " << *resolved;
    EXPECT_EQ(resolved.error(), c.error) << c.path;
  }
}

TEST_F(WindowsPaths, MissingRootGivesTheSystemText) {
  auto resolved = check_relative_path(ctx(), "C:\\absent", "a.txt");
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error(), "Le fichier spécifié est introuvable. (os error 2)");
}

TEST_F(WindowsPaths, WorkFolderOfAWholePcMission) {
  const std::string network =
      "Partage réseau ou chemin d'appareil refusé : le périmètre « poste entier » couvre les disques locaux";
  struct Case {
    std::string folder;
    std::expected<std::string, std::string> answer;
  };
  const std::vector<Case> cases = {
      {"", std::unexpected("Dossier de travail requis")},
      {"  \t ", std::unexpected("Dossier de travail requis")},
      {"\\\\?\\", std::unexpected("Dossier de travail requis")},
      {"D:\\" + std::string(510, 'x'), std::unexpected("Chemin de travail invalide (512 caractères au plus)")},
      {std::string("D:\\da\0ta", 8), std::unexpected("Chemin de travail invalide (512 caractères au plus)")},
      {"\\\\server\\share", std::unexpected(network)},
      {"//server/share", std::unexpected(network)},
      {"/\\server\\share", std::unexpected(network)},
      {"\\/server/share", std::unexpected(network)},
      {"\\\\?\\UNC\\server\\share", std::unexpected(network)},
      {"\\\\.\\PhysicalDrive0", std::unexpected(network)},
      {"C:\\Windows\\Temp",
       std::unexpected("Zone protégée (Windows) : l'agent n'y travaille pas, même avec le périmètre « poste entier ». "
                       "Choisissez un dossier de travail (Documents, Bureau, un projet, un disque de données).")},
      {"D:\\data", std::string("\\\\?\\D:\\data")},
      {"  \\\\?\\D:\\data ", std::string("\\\\?\\D:\\data")},
      {"d:/DATA", std::string("\\\\?\\D:\\data")},
      {"C:\\Users\\ana\\Documents", std::string("\\\\?\\C:\\Users\\ana\\Documents")},
      {"src", std::string("\\\\?\\" + kRoot + "\\src")},
      {"E:\\nulle-part", std::unexpected("Dossier introuvable sur ce PC : E:\\nulle-part")},
      {"\\data", std::unexpected("Dossier introuvable sur ce PC : \\data")},  // C:\data, not D:\data
      {"C:\\Users\\ana\\Documents\\notes.txt",
       std::unexpected("Ce n'est pas un dossier : C:\\Users\\ana\\Documents\\notes.txt")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_work_folder(ctx(), kRoot, c.folder, true), c.answer) << c.folder;
  }
}

TEST_F(WindowsPaths, WorkFolderOfAFolderMissionIsARelativePath) {
  EXPECT_EQ(check_work_folder(ctx(), kRoot, "C:/work", false), std::unexpected(kRelativeRequired));
  EXPECT_EQ(check_work_folder(ctx(), kRoot, "D:\\data", false), std::unexpected(kRelativeRequired));
  EXPECT_EQ(check_work_folder(ctx(), kRoot, "src", false), std::string(kCanonicalRoot + "\\src"));
}

TEST(ZoneClassifier, NamesTheProtectedZones) {
  FakeEnvironment env = windows_environment();
  FakeWindowsFs fs;
  const PathContext ctx{env, fs, "fr.talvo.desktop.test"};
  const std::string secrets = "un dossier d'identifiants ou de secrets";
  const std::string other = "le profil d'un autre compte Windows";
  struct Case {
    std::string path;
    std::optional<std::string> zone;
  };
  const std::vector<Case> cases = {
      {"", "chemin vide"},
      {"\\", "chemin vide"},
      {"C:\\", "la racine du disque système"},
      {"\\\\?\\C:\\", "la racine du disque système"},
      {"D:\\", std::nullopt},
      {"C:\\Windows", "Windows"},
      {"c:/WINDOWS/system32", "Windows"},
      {"\\\\?\\C:\\Windows\\Temp\\", "Windows"},
      {"C:\\Windows2", std::nullopt},
      {"C:\\Program Files\\App", "Program Files"},
      {"C:\\Program Files (x86)\\App", "Program Files (x86)"},
      {"C:\\ProgramData\\Vendor", "ProgramData"},
      {"C:\\Program Files\\Common Files\\x", "Program Files"},  // step 4 comes first
      {"D:\\$Recycle.Bin\\x", "un dossier système"},
      {"E:\\EFI", "un dossier système"},
      {"C:\\System Volume Information", "un dossier système"},
      {"C:\\Documents and Settings\\ana", "un dossier système"},
      {"C:\\Users", "le dossier des profils Windows"},
      {"D:\\users", "le dossier des profils Windows"},
      {"C:\\Users\\bob\\Documents", other},
      {"C:\\Users\\Public", other},
      {"C:\\Users\\ana", std::nullopt},
      {"C:\\Users\\ana\\Documents", std::nullopt},
      {"C:\\Users\\ana\\.ssh", secrets},
      {"C:\\Users\\ana\\.ssh\\id_ed25519", secrets},
      {"C:\\Users\\ana\\.sshkeys", std::nullopt},
      {"C:\\Users\\ana\\.docker\\config.json", secrets},
      {"C:\\Users\\ana\\.docker", std::nullopt},
      {"C:\\Users\\ana\\.config\\gcloud", secrets},
      {"D:\\backup\\.aws\\credentials", secrets},
      {"C:\\Users\\ana\\AppData\\Local\\Google\\Chrome\\User Data\\Default", secrets},
      {"C:\\Users\\ana\\AppData\\Roaming\\Mozilla", secrets},
      {"C:\\Users\\ana\\AppData\\Roaming\\fr.talvo.desktop.test", "le dossier de Talvo Desktop"},
      {"C:\\Users\\ana\\AppData\\Local\\FR.Talvo.Desktop.Test\\sauvegardes", "le dossier de Talvo Desktop"},
      {"C:\\Users\\ana\\AppData\\Local\\fr.talvo.desktop.testing", std::nullopt},
      {"C:\\Users\\ana\\AppData\\Local\\Temp", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_system_path(ctx, c.path), c.zone) << c.path;
}

TEST(ZoneClassifier, AbsentOrUnusableVariablesRemoveTheirTests) {
  FakeWindowsFs fs;
  FakeEnvironment bare;
  const PathContext none{bare, fs, "fr.talvo.desktop.test"};
  EXPECT_EQ(classify_system_path(none, "C:\\"), std::nullopt);
  EXPECT_EQ(classify_system_path(none, "C:\\Windows\\Temp"), std::nullopt);
  EXPECT_EQ(classify_system_path(none, "C:\\Program Files\\App"), std::nullopt);
  EXPECT_EQ(classify_system_path(none, "C:\\Users"), "le dossier des profils Windows");
  EXPECT_EQ(classify_system_path(none, "C:\\Users\\ana\\Documents"), "le profil d'un autre compte Windows");
  EXPECT_EQ(classify_system_path(none, "/home/ana/projets"), std::nullopt);

  // WINDIR stands in for SystemRoot only when SystemRoot is absent, unreadable or empty.
  for (std::string system_root : {std::string("\xff\xfe"), std::string("\\"), std::string()}) {
    FakeEnvironment env{{"SystemRoot", system_root}, {"WINDIR", "D:\\Win"}};
    const PathContext ctx{env, fs, "fr.talvo.desktop.test"};
    EXPECT_EQ(classify_system_path(ctx, "D:\\Win\\x"), "Windows");
  }
  FakeEnvironment both{{"SystemRoot", "C:\\Windows"}, {"WINDIR", "D:\\Win"}};
  EXPECT_EQ(classify_system_path(PathContext{both, fs, "x"}, "D:\\Win\\x"), std::nullopt);

  // Variable names are matched ignoring case.
  FakeEnvironment lower{{"systemroot", "C:\\Windows"}, {"userprofile", "C:\\Users\\ana"}};
  EXPECT_EQ(classify_system_path(PathContext{lower, fs, "x"}, "C:\\WINDOWS"), "Windows");
  EXPECT_EQ(classify_system_path(PathContext{lower, fs, "x"}, "C:\\Users\\ANA\\Bureau"), std::nullopt);
}

TEST(PathPredicates, SmallTextFunctions) {
  for (const char* yes : {"a/Report.DOCX", "notes.md", "x.accdb", "Budget.XLSM", ".md"})
    EXPECT_TRUE(is_office_document(yes)) << yes;
  for (const char* no : {"README", "archive.tar.gz", "setup.exe", "a.docx/b", "a.", "x.mdb"})
    EXPECT_FALSE(is_office_document(no)) << no;

  for (const char* yes : {"Thumbs.db", "a/Desktop.INI", "x/thumbs.db/y"}) EXPECT_TRUE(is_ignored_system_file(yes)) << yes;
  for (const char* no : {"thumbs.db.bak", "mythumbs.db", "a\\desktop.ini"}) EXPECT_FALSE(is_ignored_system_file(no)) << no;

  EXPECT_EQ(trim_dots_and_slashes(""), 0u);
  EXPECT_EQ(trim_dots_and_slashes("..//."), 0u);
  EXPECT_EQ(trim_dots_and_slashes("./a/b/"), 3u);
  EXPECT_EQ(trim_dots_and_slashes(".env"), 3u);

  for (const char* yes : {"document.excel_tcd", "document.excel_graphique", "document.excel_recalculer",
                          "document.access_schema", "document.access_requete"})
    EXPECT_TRUE(is_long_running_office_operation(yes)) << yes;
  EXPECT_FALSE(is_long_running_office_operation("document.excel_macro"));

  EXPECT_FALSE(account_id_matches(Json{{"accountId", ""}}, "", true));
  EXPECT_TRUE(account_id_matches(Json::object(), "acc", true));
  EXPECT_FALSE(account_id_matches(Json::object(), "acc", false));
  EXPECT_TRUE(account_id_matches(Json{{"accountId", "acc"}}, "acc", false));
  EXPECT_FALSE(account_id_matches(Json{{"accountId", "ACC"}}, "acc", true));
  EXPECT_FALSE(account_id_matches(Json{{"accountId", 1}}, "1", true));

  EXPECT_EQ(strip_verbatim_prefix("  \\\\?\\UNC\\srv\\share "), "\\\\srv\\share");
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\x"), "C:\\x");
  EXPECT_EQ(strip_verbatim_prefix("\\\\.\\C:\\x"), "\\\\.\\C:\\x");
  EXPECT_EQ(normalise_path_separators("C:/Users//ÉLODIE\\\\"), "c:\\users\\\\élodie");
  EXPECT_EQ(last_backslash_piece("c:\\users\\ana"), "ana");
  EXPECT_EQ(last_backslash_piece("ana"), "ana");
  EXPECT_EQ(last_backslash_piece("c:\\"), "");

  FakeEnvironment env{{"UserProfile", "C:\\Users\\Ana\\"}, {"Empty", "\\\\"}};
  EXPECT_EQ(env_path_key(env, "USERPROFILE"), "c:\\users\\ana");
  EXPECT_EQ(env_path_key(env, "Empty"), std::nullopt);
  EXPECT_EQ(env_path_key(env, "Missing"), std::nullopt);
}

}  // namespace
}  // namespace talvo
