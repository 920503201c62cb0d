#include <gtest/gtest.h>

#include "operations/window_grant.hpp"

namespace talvo {
namespace {

TEST(DocumentWindowRules, TitleStem) {
  struct Case {
    const char* document;
    const char* stem;
  } cases[] = {
      {"/home/ana/Projet/Rapport.DOCX", "rapport"},
      {"/home/ana/Projet/archive.tar.gz", "archive.tar"},
      {"/home/ana/Projet/.env", ".env"},        // a leading dot starts no extension
      {"/home/ana/Projet/LISEZMOI", "lisezmoi"},
      {"/home/ana/Projet/Été 2024.XLSX", "été 2024"},
      {"/home/ana/Projet/ΣΟΦΙΑ.odt", "σοφια"},  // full Unicode lower-casing
      {"/home/ana/Projet/", ""},
      {"/home/ana/Pro\xff/B\xffte.docx", "b\xef\xbf\xbdte"},  // made text lossily
  };
  for (const auto& c : cases) EXPECT_EQ(document_title_stem(c.document), c.stem) << c.document;
}

TEST(DocumentWindowRules, AccessPathForms) {
  struct Case {
    const char* document;
    const char* form;
  } cases[] = {
      {"/srv/Bases/Stock.ACCDB", "/srv/bases/stock.accdb"},
      {"C:\\Users\\Ana\\Données\\Stock.accdb", "c:/users/ana/données/stock.accdb"},
      {"\\\\?\\C:\\Users\\Ana\\Stock.accdb", "c:/users/ana/stock.accdb"},
      {"\\\\?\\UNC\\serveur\\partage\\Stock.accdb", "//serveur/partage/stock.accdb"},
      {"\\\\serveur\\partage\\Stock.accdb", "//serveur/partage/stock.accdb"},
  };
  for (const auto& c : cases) EXPECT_EQ(access_title_path(c.document), c.form) << c.document;
}

TEST(DocumentWindowRules, AccessTitleShowsThePathThenAnEnd) {
  const std::string path = "/srv/bases/stock.accdb";
  struct Case {
    std::string title;
    bool shown;
  } cases[] = {
      {"Microsoft Access - /srv/Bases/Stock.accdb", true},                    // followed by nothing
      {"Access - /srv/bases/stock.accdb (Format de fichier Access 2007)", true},  // a space
      {"Access - /srv/bases/stock.accdb(lecture seule)", true},               // a parenthesis
      {"(/srv/bases/stock.accdb)", true},
      {"Access - /srv/bases/stock.accdb\u00a0: base", true},                  // Unicode white space
      {"Access - /srv/bases/stock.accdb\u200b", false},                       // not white space
      {"Access - /srv/bases/stock.accdb.bak", false},
      {"Access - /srv/bases/stock.accdbx - /srv/bases/stock.accdb", true},    // a later occurrence
      {"Access - \\srv\\bases\\STOCK.accdb - Access", true},                  // backslashes read as '/'
      {"Access - /srv/autres/stock.accdb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(title_shows_path(c.title, path), c.shown) << c.title;
}

TEST(DocumentWindowRules, CollectsHandles) {
  const Json windows = Json::parse(R"([{"handle": 1, "pid": 4}, {"title": "sans"}, {"handle": "0x2a"}])");
  EXPECT_EQ(collect_window_handles(windows), (std::vector<Json>{1, nullptr, "0x2a"}));
  EXPECT_TRUE(collect_window_handles(Json::object()).empty());
  EXPECT_TRUE(collect_window_handles(Json(nullptr)).empty());
}

TEST(DocumentWindowRules, FindsTheDocumentsWindow) {
  const char* rapport = "/home/ana/Projet/Rapport.DOCX";
  const char* base = "/home/ana/Projet/Stock.ACCDB";
  const Json access_exe = "C:\\Program Files\\Microsoft Office\\root\\Office16\\MSACCESS.EXE";
  struct Case {
    const char* name;
    const char* document;
    std::vector<Json> known;
    Json windows;
    std::optional<Json> found;
  };
  const Json word = {{"pid", 77}, {"handle", 2}, {"title", "rapport.docx - Word"}};
  const Json access = {{"pid", 9}, {"handle", 5}, {"exe", access_exe}, {"title", "Access - /home/ana/Projet/Stock.accdb"}};
  const std::vector<Case> cases = {
      {"a new window showing the stem", rapport, {1}, Json::array({{{"handle", 1}, {"title", "Bureau"}}, word}), word},
      {"the same window listed before the launch", rapport, {1, 2}, Json::array({word}), std::nullopt},
      {"the stem in capitals", rapport, {}, Json::array({{{"handle", 3}, {"title", "RAPPORT - LibreOffice"}}}),
       Json{{"handle", 3}, {"title", "RAPPORT - LibreOffice"}}},
      {"a title that is not text", rapport, {}, Json::array({{{"handle", 3}, {"title", 7}}}), std::nullopt},
      {"another document", rapport, {}, Json::array({{{"handle", 3}, {"title", "Budget.docx - Word"}}}), std::nullopt},
      {"no handle, as a window listed before", rapport, {nullptr},
       Json::array({{{"title", "Rapport.docx - Word"}}}), std::nullopt},
      {"no handle, a new one", rapport, {1}, Json::array({{{"title", "Rapport.docx - Word"}}}),
       Json{{"title", "Rapport.docx - Word"}}},
      {"an Access window already open", base, {5}, Json::array({access}), access},
      {"an Access window of another program", base, {5},
       Json::array({{{"handle", 5}, {"exe", "C:\\Outils\\notmsaccess.exe"}, {"title", access["title"]}}}), std::nullopt},
      {"an Access window with '/' in its program path", base, {5},
       Json::array({{{"handle", 5}, {"exe", "C:/Office/msaccess.exe"}, {"title", "Stock : /home/ana/projet/stock.accdb"}}}),
       Json{{"handle", 5}, {"exe", "C:/Office/msaccess.exe"}, {"title", "Stock : /home/ana/projet/stock.accdb"}}},
      {"an Access window showing another base", base, {5},
       Json::array({{{"handle", 5}, {"exe", access_exe}, {"title", "Access - /home/ana/Projet/Stock.accdb.bak"}}}),
       std::nullopt},
      {"the Access rule is for accdb only", "/home/ana/Projet/Stock.mdb", {5},
       Json::array({{{"handle", 5}, {"exe", access_exe}, {"title", "Access - /home/ana/Projet/Stock.mdb"}}}), std::nullopt},
      {"the first window that matches", rapport, {},
       Json::array({{{"handle", 8}, {"title", "Rapport (1)"}}, word}), Json{{"handle", 8}, {"title", "Rapport (1)"}}},
      {"not a list", rapport, {}, Json{{"windows", Json::array({word})}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_document_window(c.windows, c.known, c.document), c.found) << c.name;
}

}  // namespace
}  // namespace talvo
