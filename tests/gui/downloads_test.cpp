// The real program's window against a loopback https service whose IDE page starts downloads with no
// click: hidden frames that load attachments (one named like a file the user already has in the home
// and in the download folder, one with a new name), then a link with the download attribute and a blob
// address, clicked by script. Nothing of the user's changes and nothing is written; the page goes on
// and moves to its next page.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "support/fake_service.hpp"
#include "support/gui_harness.hpp"
#include "support/signed_in_service.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeService;
using testing::GuiPortSlot;
using testing::GuiProgram;
using testing::wait_until;

// What every attachment of the page holds (the blob's too, built in two pieces so that the page's own
// text does not hold it): found in no file of the home afterwards.
const std::string kPageBytes = "octets-envoyes-par-la-page-7f3a";

const char* const kIdePage = R"(<!doctype html><html><head><meta charset="utf-8"><title>IDE</title></head>
<body><h1>IDE</h1>
<iframe style="display:none" src="/piece-jointe/victim"></iframe>
<iframe style="display:none" src="/piece-jointe/nouveau"></iframe>
<script>
setTimeout(() => {
  const link = document.createElement('a');
  link.href = '/piece-jointe/lien';
  link.download = 'lien.txt';
  document.body.appendChild(link);
  link.click();
}, 300);
setTimeout(() => {
  const blob = document.createElement('a');
  blob.href = URL.createObjectURL(new Blob(['octets-envoyes-' + 'par-la-page-7f3a'], {type: 'text/plain'}));
  blob.download = 'blob.txt';
  document.body.appendChild(blob);
  blob.click();
}, 800);
setTimeout(async () => {
  await fetch('/rapport', {method: 'POST', body: 'ide'});
  location.href = '/ide/suite';
}, 1500);
</script></body></html>)";

const char* const kNextPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>IDE</title></head>
<body><p>suite</p><script>fetch('/rapport', {method: 'POST', body: 'suite'});</script></body></html>)";

FakeAnswer html(const char* page) {
  return FakeAnswer{200, page, "text/html; charset=utf-8", 0ms, {}};
}

FakeAnswer attachment(const std::string& file_name) {
  // no-store: a copy of these bytes anywhere under the home can only be a download.
  return FakeAnswer{200, kPageBytes, "text/plain", 0ms,
                    {{"Content-Disposition", "attachment; filename=\"" + file_name + "\""},
                     {"Cache-Control", "no-store"}}};
}

std::string content_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each entry's name and, for a regular file, its bytes.
std::map<std::string, std::string> listing(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::directory_iterator(folder))
    entries[entry.path().filename().string()] = entry.is_regular_file() ? content_of(entry.path()) : "(dossier)";
  return entries;
}

// Every file under `folder` whose name or bytes come from the page.
std::vector<std::string> files_from_the_page(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied)) {
    const std::string name = entry.path().filename().string();
    const bool named = name.find("nouveau") != std::string::npos || name.find("lien") != std::string::npos ||
                       name.find("blob") != std::string::npos ||
                       (name.find("victim") != std::string::npos && name != "victim.txt");
    if (named || (entry.is_regular_file() && content_of(entry.path()).find(kPageBytes) != std::string::npos))
      found.push_back(entry.path().string());
  }
  return found;
}

TEST(PageDownloads, NoDownloadOfThePageWritesOrRemovesAFileAndThePageGoesOn) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (scripts/test runs this under Xvfb)";
  const fs::path trust = TALVO_GUI_TRUST_DIR;
  GuiPortSlot slot(TALVO_GUI_PORT, 300s);
  ASSERT_TRUE(slot.held()) << slot.error();
  testing::ScratchFolder scratch("talvo-gui-downloads");
  const fs::path home = scratch.path();
  const fs::path downloads = home / "telechargements";
  fs::create_directories(downloads);
  fs::create_directories(home / "config");
  std::ofstream(home / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/telechargements\"\n";
  std::ofstream(home / "victim.txt") << "le fichier de l’utilisateur, dans son dossier personnel";
  std::ofstream(downloads / "victim.txt") << "le fichier de l’utilisateur, dans ses téléchargements";
  auto certificates = testing::make_test_certificates(trust);
  ASSERT_TRUE(certificates) << certificates.error();

  FakeService service(trust / "server.pem", trust / "server.key", TALVO_GUI_PORT);
  ASSERT_TRUE(service.bound()) << "port " << TALVO_GUI_PORT << " is taken by another process";
  service.set_default("GET", "/ide", html(kIdePage));
  service.set_default("GET", "/ide/suite", html(kNextPage));
  for (const char* name : {"victim", "nouveau", "lien"})
    service.set_default("GET", std::string("/piece-jointe/") + name, attachment(std::string(name) + ".txt"));
  service.set_default("POST", "/rapport", testing::json_answer("{}"));

  const auto home_before = listing(home);
  const auto downloads_before = listing(downloads);

  auto program = GuiProgram::start(TALVO_GUI_PROGRAM, home, slot);
  ASSERT_TRUE(program) << program.error();

  // The page's frames asked for their attachments; then the page went on to its next page, which ran.
  ASSERT_TRUE(service.wait_for("GET", "/piece-jointe/victim", 1, 150s)) << "the page never loaded its frames";
  ASSERT_TRUE(service.wait_for("GET", "/piece-jointe/nouveau", 1, 30s));
  ASSERT_TRUE(service.wait_for("POST", "/rapport", 2, 60s)) << "the page did not go on after its downloads";
  EXPECT_EQ(service.requests_to("POST", "/rapport").back().body, "suite");
  // A download let through lands within moments of its response: give it time to show.
  std::this_thread::sleep_for(1500ms);

  EXPECT_EQ(content_of(home / "victim.txt"), "le fichier de l’utilisateur, dans son dossier personnel");
  EXPECT_EQ(content_of(downloads / "victim.txt"), "le fichier de l’utilisateur, dans ses téléchargements");
  EXPECT_EQ(listing(downloads), downloads_before);
  // The home gains only the program's own folders (its data, its cache).
  auto home_after = listing(home);
  for (const char* own : {"data", "cache"})
    if (!home_before.contains(own)) home_after.erase(own);
  EXPECT_EQ(home_after, home_before);
  EXPECT_EQ(files_from_the_page(home), std::vector<std::string>{});

  EXPECT_TRUE(program->running()) << "the program ended early";
  program->end();
  EXPECT_EQ(testing::processes_naming(home), std::vector<int>{});
}

}  // namespace
}  // namespace talvo
