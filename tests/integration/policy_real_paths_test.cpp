#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "operations/policy/operation_check.hpp"
#include "operations/policy/paths.hpp"
#include "platform/real_fs.hpp"
#include "platform/system_env.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, reached through a symbolic link so that the
// canonical root differs from the root as given.
class RealTree : public ::testing::Test {
 protected:
  RealTree() {
    base = fs::temp_directory_path() / ("talvo-policy-" + new_uuid_v4());
    fs::create_directories(base / "site" / "docs");
    fs::create_directories(base / "ailleurs");
    fs::create_symlink(base / "site", base / "acces");
    root = (base / "acces").string();
    canonical_root = fs::canonical(base / "site").string();
    std::ofstream(base / "site" / "docs" / "a.xlsx") << "classeur";
  }
  ~RealTree() override {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  PathContext ctx() const { return system_path_context(); }
  std::expected<std::string, std::string> check(const std::string& path) const {
    return check_relative_path(ctx(), root, path);
  }

  fs::path base;
  std::string root;
  std::string canonical_root;
};

TEST_F(RealTree, ResolvesUnderTheCanonicalRoot) {
  EXPECT_EQ(check("docs/./report.docx"), canonical_root + "/docs/report.docx");
  EXPECT_EQ(check("a//b"), canonical_root + "/a/b");
  EXPECT_EQ(check("."), canonical_root);
  EXPECT_EQ(check("docs/pas/encore/la.txt"), canonical_root + "/docs/pas/encore/la.txt");
}

TEST_F(RealTree, LinksOnTheWayAreRefused) {
  fs::create_directory_symlink(base / "site" / "docs", base / "site" / "retour");  // points back inside
  fs::create_directory_symlink(base / "ailleurs", base / "site" / "docs" / "dehors");
  fs::create_symlink(base / "site" / "docs" / "a.xlsx", base / "site" / "lien.xlsx");
  fs::create_symlink(base / "absent", base / "site" / "pendant");
  for (const char* path : {"retour", "retour/a.xlsx", "docs/dehors/x", "lien.xlsx", "pendant", "pendant/x"}) {
    EXPECT_EQ(check(path), std::unexpected(std::string("Jonction ou lien refusé"))) << path;
  }
}

TEST_F(RealTree, CharactersNamesAndLength) {
  const std::string forbidden = "Chemin interdit";
  for (char32_t cp = 0x80; cp <= 0x9F; ++cp) {
    std::string piece = "a";
    utf8_append(piece, cp);
    EXPECT_EQ(check(piece), std::unexpected(forbidden)) << static_cast<unsigned>(cp);
  }
  EXPECT_EQ(check("a\x7f"), std::unexpected(forbidden));
  EXPECT_EQ(check("a\u00a0b"), canonical_root + "/a\u00a0b");
  EXPECT_EQ(check("a\u00ffb"), canonical_root + "/a\u00ffb");

  for (const char* reserved : {"con", "Con.txt", "dir/lpt1.log", "COM9", "docs/AUX.md"})
    EXPECT_EQ(check(reserved), std::unexpected(std::string("Nom réservé"))) << reserved;
  for (const char* fine : {"com10", "console.txt", "lpt"}) EXPECT_TRUE(check(fine).has_value()) << fine;

  // 512 bytes, counted in bytes: 256 two-byte letters pass, one more byte does not.
  std::string letters;
  for (int i = 0; i < 256; ++i) letters += "é";
  ASSERT_EQ(letters.size(), 512u);
  EXPECT_EQ(check(letters), canonical_root + "/" + letters);
  EXPECT_EQ(check(letters + "a"), std::unexpected(std::string("Chemin relatif requis (séparateurs /)")));
}

TEST_F(RealTree, MissingRootGivesTheSystemText) {
  auto answer = check_relative_path(ctx(), (base / "absent").string(), "a.txt");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), std::make_error_code(std::errc::no_such_file_or_directory).message());
}

TEST_F(RealTree, WorkFolderOfAWholePcMission) {
  const std::string network =
      "Partage réseau ou chemin d'appareil refusé : le périmètre « poste entier » couvre les disques locaux";
  const std::string elsewhere = (base / "ailleurs").string();
  EXPECT_EQ(check_work_folder(ctx(), root, elsewhere, true), fs::canonical(base / "ailleurs").string());
  EXPECT_EQ(check_work_folder(ctx(), root, "docs", true), canonical_root + "/docs");
  EXPECT_EQ(check_work_folder(ctx(), root, "../ailleurs", true), fs::canonical(base / "ailleurs").string());
  const std::string file = (base / "site" / "docs" / "a.xlsx").string();
  EXPECT_EQ(check_work_folder(ctx(), root, file, true), std::unexpected("Ce n'est pas un dossier : " + file));
  const std::string missing = (base / "absent").string();
  EXPECT_EQ(check_work_folder(ctx(), root, missing, true), std::unexpected("Dossier introuvable sur ce PC : " + missing));
  for (std::string share : {"//srv/share", "/\\srv", "\\/srv", "\\\\srv\\share"})
    EXPECT_EQ(check_work_folder(ctx(), root, share + elsewhere, true), std::unexpected(network)) << share;
  // A folder mission keeps to relative paths.
  EXPECT_EQ(check_work_folder(ctx(), root, elsewhere, false),
            std::unexpected(std::string("Chemin relatif requis (séparateurs /)")));
}

TEST_F(RealTree, WholePcWorkFolderIsTheFolderThatWasChecked) {
  // A link to /etc inside the root: white space around its name must not lead the command there.
  fs::create_directory_symlink("/etc", base / "site" / "etclink");
  Mission mission;
  mission.id = "m";
  mission.root = root;
  mission.terminal = mission.terminal_auto = mission.poste = true;
  mission.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  const CheckContext check_ctx{system_path_context(), [] { return std::chrono::steady_clock::now(); },
                               [](const Availability&) { return true; }};
  for (std::string cwd : {"etclink", " etclink", "  etclink", "etclink ", "\u00A0etclink", "etclink\u00A0",
                          "\u3000etclink", "\u3000etclink\u3000", " etclink/ssh"}) {
    auto refusal =
        check_operation(check_ctx, mission, Operation{"m", "terminal.run", Json{{"command", "ls"}, {"cwd", cwd}}});
    if (refusal) continue;  // refused before anything runs
    auto folder = check_work_folder(ctx(), root, cwd, true);
    if (!folder) continue;
    std::error_code ec;
    EXPECT_FALSE(fs::equivalent(*folder, "/etc", ec)) << "'" << cwd << "' ran in " << *folder;
    EXPECT_FALSE(fs::equivalent(*folder, "/etc/ssh", ec)) << "'" << cwd << "' ran in " << *folder;
  }
  EXPECT_EQ(check_work_folder(ctx(), root, " etclink", true),
            std::unexpected(std::string("Dossier introuvable sur ce PC : etclink")));
}

TEST_F(RealTree, WorkbookCopyMustBeAnotherFile) {
  fs::create_hard_link(base / "site" / "docs" / "a.xlsx", base / "site" / "docs" / "meme.xlsx");
  Mission mission;
  mission.id = "m";
  mission.root = root;
  mission.documents = true;
  mission.deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  const CheckContext ctx{system_path_context(), [] { return std::chrono::steady_clock::now(); },
                         [](const Availability&) { return true; }};
  auto check_copy = [&](const char* path, const char* output) {
    return check_operation(ctx, mission, Operation{"m", "document.excel_tcd", Json{{"path", path}, {"output", output}}});
  };
  const std::string distinct = "Une copie distincte est requise";
  EXPECT_EQ(check_copy("docs/a.xlsx", "./docs/a.xlsx"), distinct);
  EXPECT_EQ(check_copy("docs/a.xlsx", "docs/meme.xlsx"), distinct);
  EXPECT_EQ(check_copy("docs/a.xlsx", "docs/A.xlsx"), std::nullopt);
  EXPECT_EQ(check_copy("docs/a.xlsx", "docs/b.xlsx"), std::nullopt);
}

TEST(SystemEnvironment, NamesIgnoreCase) {
  ASSERT_EQ(setenv("TalvoPolicyProbe", "C:\\Windows", 1), 0);
  const Environment& env = platform::system_environment();
  EXPECT_EQ(env.get("TalvoPolicyProbe"), "C:\\Windows");
  EXPECT_EQ(env.get("TALVOPOLICYPROBE"), "C:\\Windows");
  EXPECT_EQ(env.get("talvopolicyprobe"), "C:\\Windows");
  EXPECT_EQ(env.get("TalvoPolicyProb"), std::nullopt);
  EXPECT_EQ(env.get(""), std::nullopt);
  ASSERT_EQ(unsetenv("TalvoPolicyProbe"), 0);
  EXPECT_EQ(env.get("TALVOPOLICYPROBE"), std::nullopt);
  EXPECT_EQ(system_path_context().app_identifier, "fr.talvo.desktop.test");
}

}  // namespace
}  // namespace talvo
