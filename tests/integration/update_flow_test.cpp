// The silent check and the interactive update flow against a loopback https update server, with the
// real update component and its own libcurl connection; dialogs, boxes and the installer side are
// recorded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "config/app_config.hpp"
#include "link/bridge/control_loop.hpp"
#include "operations/missions.hpp"
#include "support/gui_harness.hpp"
#include "support/scripted_dialogs.hpp"
#include "support/update_fakes.hpp"
#include "support/update_server.hpp"
#include "support/update_signing.hpp"
#include "update/flow.hpp"
#include "update/menu_text.hpp"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::PackageAnswer;
using testing::RecordingAppHandle;
using testing::RecordingInstallerHost;
using testing::ScriptedDialogs;

const std::string kManifestPath = "/desktop/latest.json";
const std::string kInstaller = "#!/bin/sh\n# installateur de Talvo Desktop 0.8.0\nexit 0\n";
const std::string kDeclared = "Mettre à jour vers 0.8.0…";
const std::string kQuestion =
    "La version 0.8.0 est disponible (installée : 0.7.1).\n\nTélécharger et installer maintenant ? L'application se "
    "fermera puis redémarrera.";
const std::string kRefusal =
    "La version 0.8.0 est disponible, mais une mission est en cours. L'installation ferme l'application : arrêtez "
    "la mission, puis cliquez de nouveau sur « Mettre à jour… ».";

// A plain http server on the loopback that would answer every request: the manifest at
// /desktop/latest.json, the package anywhere else. It counts what it is asked.
class PlainHttpServer {
 public:
  PlainHttpServer(std::string manifest, std::string package) {
    server_.Get(".*", [this, manifest, package](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      if (req.path == "/desktop/latest.json")
        res.set_content(manifest, "application/json");
      else
        res.set_content(package, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (port_ > 0 && !server_.is_running()) std::this_thread::sleep_for(2ms);
  }
  ~PlainHttpServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int requests() const { return requests_.load(); }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::atomic<int> requests_{0};
};

// The program's resident memory now, and the most it has had since the last reset, in bytes.
std::uint64_t memory_figure(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field)) return std::stoull(line.substr(field.size())) * 1024;
  return 0;
}
// Starts a new peak; the resident memory at that point.
std::uint64_t reset_peak_memory() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return memory_figure("VmRSS:");
}

struct Box {
  MessageLevel level;
  std::string title;
  std::string text;
  bool operator==(const Box&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Box& box) {
  return out << static_cast<int>(box.level) << " [" << box.title << "] " << box.text;
}

class UpdateFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testing::make_test_certificates(scratch_.path());
    ASSERT_TRUE(made) << made.error();
    trust_ = ExtraTrust{(scratch_.path() / "ca.pem").string(), (scratch_.path() / "server.pem").string(), "127.0.0.1"};
    server_ = std::make_unique<testing::UpdateServer>(scratch_.path() / "server.pem", scratch_.path() / "server.key");
    ASSERT_TRUE(server_->bound());
    state_ = testing_state();
    update_in_progress.store(false);
  }
  void TearDown() override { update_in_progress.store(false); }

  // A signed-in state whose cookie store holds the session cookie for the same host.
  State testing_state() {
    auto jar = platform::new_cookie_jar();
    auto client = platform::new_http_client(jar);
    jar->set_cookie("127.0.0.1", "corvane_auth", "secret-de-session", true, true);
    return new_state(client ? *client : nullptr, jar, "https://127.0.0.1");
  }

  UpdateContext context(const std::string& pubkey = testing::update_pubkey()) {
    auto config = build_app_config(server_->origin(), "fr.talvo.desktop.test", pubkey);
    EXPECT_TRUE(config) << config.error();
    UpdateContext c;
    c.config = *config;
    c.current_version = *parse_semver("0.7.1");
    c.service_base_url = server_->origin();
    c.updater = UpdaterEnvironment{platform::new_update_transport(&trust_), installer_,
                                   [this] { events_.push_back("end-program"); }, "installer"};
    c.state = state_;
    c.mission_in_progress = &mission_in_progress;
    c.stop_everything = [this](const State& state) {
      events_.push_back("stop-everything");
      stop_everything(state);
    };
    c.dialogs = dialogs_;
    c.show_message = [this](MessageLevel level, const std::string& title, const std::string& text) {
      boxes_.push_back({level, title, text});
    };
    c.sleep = [](std::chrono::seconds) {};
    return c;
  }

  // Publishes 0.8.0 (or `version`) with `package` signed for `signed_version`, announced at `url` (by
  // default where the server serves it); the manifest's text.
  std::string publish(PackageAnswer package, const std::string& version = "0.8.0",
                      const std::string& signed_version = "0.8.0", std::string url = "") {
    const std::string signature =
        testing::sign_package(package.bytes, "timestamp:1700000000\tfile:talvo.run\tversion:" + signed_version);
    EXPECT_FALSE(signature.empty());
    if (url.empty()) url = server_->package_url("talvo.run");
    Json manifest = {{"version", version},
                     {"notes", "Corrections"},
                     {"pub_date", "2025-03-01T12:00:00Z"},
                     {"platforms",
                      {{"linux-x86_64-installer", {{"url", url}, {"signature", signature}}},
                       {"windows-x86_64", {{"url", "https://ailleurs.test/talvo.exe"}, {"signature", "x"}}}}}};
    server_->set_manifest(200, manifest.dump());
    server_->set_package("talvo.run", std::move(package));
    return manifest.dump();
  }

  testing::ScratchFolder scratch_{"talvo-update-flow"};
  ExtraTrust trust_;
  std::unique_ptr<testing::UpdateServer> server_;
  State state_;
  std::vector<std::string> events_;
  std::shared_ptr<RecordingInstallerHost> installer_ = std::make_shared<RecordingInstallerHost>(events_);
  std::shared_ptr<RecordingAppHandle> app_ = std::make_shared<RecordingAppHandle>();
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
  std::vector<Box> boxes_;
};

TEST_F(UpdateFlowTest, WithoutKeyNothingIsAskedOfTheServer) {
  publish({200, kInstaller});
  for (const std::string& key : {std::string(), std::string(" \t\n")}) {
    boxes_.clear();
    run_interactive_update(app_, context(key));
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0], (Box{MessageLevel::Error, "Talvo Desktop — mise à jour",
                              "Mise à jour intégrée indisponible : cette version n'a pas de clé de vérification. "
                              "Téléchargez la dernière version sur " +
                                  server_->origin() + "/desktop."}));
    run_delayed_update_check(app_, context(key));
  }
  EXPECT_EQ(app_->label(), "Mettre à jour…");
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_FALSE(update_in_progress.load());
}

TEST_F(UpdateFlowTest, EndsOfTheCheckEachGiveOneBox) {
  const std::string up_to_date = "Talvo Desktop est à jour (version 0.7.1).";
  struct Case {
    const char* name;
    int status;
    std::string manifest;
    Box box;
  };
  const Case cases[] = {
      {"204 No Content", 204, "", {MessageLevel::Information, "Talvo Desktop", up_to_date}},
      {"same version", 200, R"({"version":"0.7.1","url":"https://u.test/p","signature":"s"})",
       {MessageLevel::Information, "Talvo Desktop", up_to_date}},
      {"error status", 503, "{}",
       {MessageLevel::Error, "Talvo Desktop — mise à jour",
        "Vérification impossible : Could not fetch a valid release JSON from the remote"}},
      {"manifest without url", 200, R"({"version":"0.8.0","signature":"s"})",
       {MessageLevel::Error, "Talvo Desktop — mise à jour",
        "Vérification impossible : the `url` field was not set on the updater response"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boxes_.clear();
    server_->set_manifest(c.status, c.manifest);
    run_interactive_update(app_, context());
    EXPECT_EQ(boxes_, std::vector<Box>{c.box});
    EXPECT_EQ(app_->label(), "Mettre à jour…");
    EXPECT_TRUE(dialogs_->asked().empty());
    EXPECT_FALSE(update_in_progress.load());
  }
  // The update endpoint sees the component's own request, never the session cookie.
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.path, kManifestPath);
    EXPECT_EQ(request.accept, "application/json");
    EXPECT_EQ(request.user_agent, "talvo-updater/0.7.1");
    EXPECT_EQ(request.cookie, "");
  }

  // An endpoint that is not https: the updater is not built.
  boxes_.clear();
  UpdateContext insecure = context();
  insecure.config.plugins["updater"]["endpoints"] = Json::array({"http://127.0.0.1:1/desktop/latest.json"});
  run_interactive_update(app_, insecure);
  EXPECT_EQ(boxes_, (std::vector<Box>{{MessageLevel::Error, "Talvo Desktop — mise à jour",
                                       "Mise à jour indisponible : The configured updater endpoint must use a secure "
                                       "protocol like `https`."}}));
  EXPECT_EQ(server_->requests().size(), 4u);
}

TEST_F(UpdateFlowTest, DeclinedUpdateIsForgottenAndAskedAgain) {
  publish({200, kInstaller});
  for (int click = 1; click <= 2; ++click) {
    SCOPED_TRACE(click);
    dialogs_->answer("no");
    run_interactive_update(app_, context());
    EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(app_->label(), kDeclared);
    EXPECT_FALSE(update_in_progress.load());
    ASSERT_EQ(dialogs_->asked().size(), static_cast<std::size_t>(click));
    const auto asked = dialogs_->asked().back();
    EXPECT_EQ(asked.level, MessageLevel::Information);
    EXPECT_EQ(asked.title, "Talvo Desktop — mise à jour");
    EXPECT_EQ(asked.text, kQuestion);
    EXPECT_EQ(server_->requests_to(kManifestPath), static_cast<std::size_t>(click));
  }
  EXPECT_EQ(server_->requests_to("/paquets/talvo.run"), 0u);
  EXPECT_TRUE(events_.empty());
}

TEST_F(UpdateFlowTest, MissionInProgressBeforeOrAfterTheQuestionRefuses) {
  publish({200, kInstaller});
  // Before: no question at all.
  state_.session_id->set("session-1");
  run_interactive_update(app_, context());
  EXPECT_TRUE(dialogs_->asked().empty());
  EXPECT_EQ(boxes_, (std::vector<Box>{{MessageLevel::Error, "Talvo Desktop — mise à jour", kRefusal}}));
  EXPECT_EQ(app_->label(), kDeclared);

  // A mission starts while the question is open: the yes is refused.
  state_.session_id->set(std::nullopt);
  boxes_.clear();
  dialogs_->while_open = [this] { state_.session_id->set("session-2"); };
  dialogs_->answer("yes");
  run_interactive_update(app_, context());
  EXPECT_EQ(dialogs_->asked().size(), 1u);
  EXPECT_EQ(boxes_, (std::vector<Box>{{MessageLevel::Error, "Talvo Desktop — mise à jour", kRefusal}}));
  EXPECT_EQ(app_->label(), kDeclared);
  EXPECT_EQ(server_->requests_to("/paquets/talvo.run"), 0u);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(state_.session_id->get(), "session-2");
  EXPECT_FALSE(update_in_progress.load());
}

TEST_F(UpdateFlowTest, DownloadAndSignatureFailuresLeaveEverythingAsItWas) {
  struct Case {
    const char* name;
    PackageAnswer package;
    std::string signed_version;
    std::string error;
    std::vector<std::string> events;  // what was asked of the installer side
  };
  const Case cases[] = {
      {"404 on the package", {404, kInstaller}, "0.8.0", "Download request failed with status: 404 Not Found", {}},
      {"451 on the package", {451, kInstaller}, "0.8.0",
       "Download request failed with status: 451 Unavailable For Legal Reasons", {}},
      {"signed for another version", {200, kInstaller}, "0.8.1",
       "The update was signed for version 0.8.1 but the update endpoint announced version 0.8.0. The endpoint "
       "response may have been tampered with to force installing a different release",
       {"stage", "discard"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boxes_.clear();
    publish(c.package, "0.8.0", c.signed_version);
    state_.grant->set(Grant{});
    dialogs_->answer("yes");
    run_interactive_update(app_, context());
    EXPECT_EQ(boxes_, (std::vector<Box>{{MessageLevel::Error, "Talvo Desktop — mise à jour",
                                         "Installation impossible : " + c.error +
                                             ". Rien n'a été modifié : la version installée reste 0.7.1."}}));
    EXPECT_EQ(app_->label(), kDeclared);
    EXPECT_EQ(events_, c.events) << "the agent's work was stopped or something was installed";
    EXPECT_TRUE(installer_->nothing_left());
    EXPECT_TRUE(state_.grant->get().has_value());
    EXPECT_FALSE(update_in_progress.load());
    events_.clear();
  }
}

TEST_F(UpdateFlowTest, AFlowThatThrowsFailsAndLeavesUpdatesAvailable) {
  struct Case {
    const char* name;
    std::function<void(bool& thrown)> arm;  // makes one step of the flow throw once
    bool reaches_the_answer;                 // the question is answered ("yes")
    std::string box;
  };
  const std::vector<Case> cases = {
      {"the question throws",
       [this](bool& thrown) {
         dialogs_->while_open = [&thrown] {
           if (!std::exchange(thrown, true)) throw std::runtime_error("fenêtre perdue");
         };
       },
       false, "Mise à jour interrompue par une erreur interne. Rien n'a été modifié : réessayez plus tard."},
      {"the download's progress throws inside the transfer",
       [this](bool& thrown) {
         app_->on_label = [&thrown](const std::string& label) {
           if (label.starts_with("Téléchargement") && !std::exchange(thrown, true))
             throw std::runtime_error("menu indisponible");
         };
       },
       true, "Installation impossible : the transfer was stopped: its data could not be taken. Rien n'a été modifié : "
       "la version installée reste 0.7.1."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boxes_.clear();
    publish({200, kInstaller});
    bool thrown = false;
    c.arm(thrown);
    if (c.reaches_the_answer) dialogs_->answer("yes");
    EXPECT_NO_THROW(run_interactive_update(app_, context()));
    EXPECT_TRUE(thrown);
    EXPECT_EQ(boxes_, (std::vector<Box>{{MessageLevel::Error, "Talvo Desktop — mise à jour", c.box}}));
    EXPECT_EQ(app_->label(), kDeclared);
    EXPECT_FALSE(update_in_progress.load()) << "updates stayed unavailable";
    EXPECT_TRUE(installer_->started.empty());
    EXPECT_TRUE(installer_->nothing_left());
    // The next click runs a whole flow again.
    const std::size_t asked = dialogs_->asked().size();
    dialogs_->answer("no");
    run_interactive_update(app_, context());
    EXPECT_EQ(dialogs_->asked().size(), asked + 1);
    dialogs_->while_open = nullptr;
    app_->on_label = nullptr;
    events_.clear();
  }
}

TEST_F(UpdateFlowTest, InstallerStartsAfterTheStopWithoutProgressTextWhenTheSizeIsUnknown) {
  publish({200, kInstaller, /*content_length=*/false});
  dialogs_->answer("yes");
  run_interactive_update(app_, context());
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(app_->labels(), std::vector<std::string>{kDeclared});
  EXPECT_EQ(events_, (std::vector<std::string>{"stage", "stop-everything", "start", "end-program"}));
  EXPECT_EQ(installer_->staged, std::vector<std::string>{kInstaller});
  ASSERT_EQ(installer_->started.size(), 1u);
  ASSERT_EQ(installer_->folders.size(), 1u);
  EXPECT_EQ(installer_->started[0],
            (std::vector<std::string>{(installer_->folders[0] / "talvo-desktop-installer").string(), "--une-option",
                                      "valeur avec espace"}));
  // The program is ending: the flow keeps its flag.
  EXPECT_TRUE(update_in_progress.load());
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/paquets/talvo.run");
  EXPECT_EQ(requests[1].accept, "application/octet-stream");
  EXPECT_EQ(requests[1].user_agent, "talvo-updater/0.7.1");
  EXPECT_EQ(requests[1].cookie, "");
}

TEST_F(UpdateFlowTest, TheUpdateConnectionIsHttpsOnly) {
  const std::string install_failed_end = ". Rien n'a été modifié : la version installée reste 0.7.1.";
  // A signed package and a manifest that a plain http server would serve just as well.
  std::unique_ptr<PlainHttpServer> plain;
  const std::string manifest = publish({200, kInstaller});
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<std::string()> box_start;  // the box's text starts so
    std::string box_end;
  };
  const Case cases[] = {
      {"package over plain http",
       [&] { publish({200, kInstaller}, "0.8.0", "0.8.0", plain->url("/paquets/talvo.run")); },
       [&] {
         return "Installation impossible : error sending request for url (" + plain->url("/paquets/talvo.run") +
                "): only https addresses are allowed" + install_failed_end;
       },
       install_failed_end},
      {"package redirected to plain http",
       [&] {
         publish({200, kInstaller});
         PackageAnswer redirect{200, ""};
         redirect.location = plain->url("/paquets/talvo.run");
         server_->set_package("talvo.run", redirect);
       },
       [&] { return "Installation impossible : error sending request for url (" + server_->package_url("talvo.run") + "): "; },
       install_failed_end},
      {"manifest redirected to plain http",
       [&] {
         publish({200, kInstaller});
         server_->redirect_manifest(plain->url("/desktop/latest.json"));
       },
       [&] { return "Vérification impossible : error sending request for url (" + server_->origin() + "/desktop/latest.json): "; },
       ""},
  };
  plain = std::make_unique<PlainHttpServer>(manifest, kInstaller);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boxes_.clear();
    c.arrange();
    dialogs_->answer("yes");
    run_interactive_update(app_, context());
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_TRUE(boxes_[0].text.starts_with(c.box_start())) << boxes_[0].text;
    EXPECT_TRUE(boxes_[0].text.ends_with(c.box_end)) << boxes_[0].text;
    EXPECT_EQ(plain->requests(), 0) << "a request went out over plain http";
    EXPECT_TRUE(events_.empty() || events_ == (std::vector<std::string>{"stage", "discard"})) << events_.size();
    EXPECT_TRUE(installer_->started.empty());
    EXPECT_TRUE(installer_->nothing_left());
  }
  // The connection itself refuses a plain http address, for the manifest and for the package alike.
  auto transport = platform::new_update_transport(&trust_);
  for (const char* accept : {"application/json", "application/octet-stream"}) {
    const std::string url = plain->url(std::string(accept) == "application/json" ? "/desktop/latest.json" : "/p");
    auto answer = transport->get({url, accept, "talvo-updater/0.7.1", 5s, std::nullopt, ""}, nullptr);
    EXPECT_EQ(answer ? std::string("answered") : answer.error(),
              "error sending request for url (" + url + "): only https addresses are allowed");
  }
  EXPECT_EQ(plain->requests(), 0);
}

TEST_F(UpdateFlowTest, TheManifestAndThePackageAreBoundedAsTheyArrive) {
  // A manifest of `size` bytes: a valid one, padded with white space.
  auto manifest_of = [](std::size_t size) {
    std::string text = R"({"version":"0.8.0","url":"https://u.test/p","signature":"s"})";
    return text + std::string(size - text.size(), ' ');
  };
  const std::string big_package = kInstaller + std::string(200 * 1024, '#');
  const std::string refused_package =
      "Installation impossible : the update package is larger than 65536 bytes. Rien n'a été modifié : la version "
      "installée reste 0.7.1.";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<std::string> answer;  // to the question, when it is asked
    std::optional<std::string> box;
    std::vector<std::string> labels;
    std::size_t folders = 0;  // made for the package (and removed)
  };
  const Case cases[] = {
      {"manifest one byte over 64 KiB", [&] { server_->set_manifest(200, manifest_of(64 * 1024 + 1)); }, std::nullopt,
       "Vérification impossible : the update manifest is larger than 65536 bytes", {}},
      {"manifest of 64 KiB", [&] { server_->set_manifest(200, manifest_of(64 * 1024)); }, "no", std::nullopt,
       {kDeclared}},
      // No progress text and no file: not one byte of the package was taken.
      {"package announced over the bound", [&] { publish({200, big_package}); }, "yes", refused_package, {kDeclared}},
      // Its first bytes were written, then the file went with its folder.
      {"package over the bound as it arrives", [&] { publish({200, big_package, /*content_length=*/false}); }, "yes",
       refused_package, {kDeclared}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boxes_.clear();
    app_ = std::make_shared<RecordingAppHandle>();
    c.arrange();
    if (c.answer) dialogs_->answer(*c.answer);
    UpdateContext bounded = context();
    bounded.updater.max_package_bytes = 64 * 1024;
    run_interactive_update(app_, bounded);
    if (c.box)
      EXPECT_EQ(boxes_, (std::vector<Box>{{MessageLevel::Error, "Talvo Desktop — mise à jour", *c.box}}));
    else
      EXPECT_TRUE(boxes_.empty());
    EXPECT_EQ(app_->labels(), c.labels);
    EXPECT_EQ(dialogs_->asked().size(), c.answer ? 1u : 0u);
    EXPECT_TRUE(installer_->started.empty());
    EXPECT_EQ(installer_->folders.size(), c.folders);
    EXPECT_TRUE(installer_->nothing_left());
    dialogs_ = std::make_shared<ScriptedDialogs>();
    installer_->folders.clear();
  }
}

TEST_F(UpdateFlowTest, APackagesSizeDoesNotShowInTheProgramsMemory) {
  constexpr std::size_t kSize = 64 << 20;
  std::string package = kInstaller;
  package.resize(kSize, '#');
  publish({200, std::move(package)});
  installer_->keep_installers = false;
  dialogs_->answer("yes");
  const std::uint64_t before = reset_peak_memory();
  run_interactive_update(app_, context());
  const std::uint64_t peak = memory_figure("VmHWM:");
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  ASSERT_EQ(installer_->started.size(), 1u);
  EXPECT_EQ(fs::file_size(installer_->started[0][0]), kSize);
  EXPECT_LT(peak - before, kSize / 4) << "the package went through memory";
}

TEST_F(UpdateFlowTest, TheFlagIsClearedBeforeTheFinalBoxSoAClickThenStartsAFlow) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string key = testing::update_pubkey();
  };
  const Case cases[] = {
      {"no key", [] {}, ""},
      {"check fails", [&] { server_->set_manifest(503, "{}"); }},
      {"up to date", [&] { server_->set_manifest(204, ""); }},
      {"download fails", [&] { publish({404, kInstaller}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boxes_.clear();
    c.arrange();
    dialogs_->answer("yes");
    dialogs_->answer("yes");
    UpdateContext flow = context(c.key);
    std::vector<bool> flag_at_box;
    bool clicked = false;
    flow.show_message = [&](MessageLevel level, const std::string& title, const std::string& text) {
      boxes_.push_back({level, title, text});
      flag_at_box.push_back(update_in_progress.load());
      // The user clicks the menu item again while the box is open.
      if (!std::exchange(clicked, true)) run_interactive_update(app_, flow);
    };
    run_interactive_update(app_, flow);
    EXPECT_EQ(flag_at_box, (std::vector<bool>{false, false}));
    ASSERT_EQ(boxes_.size(), 2u) << "the click while the box was open did nothing";
    EXPECT_EQ(boxes_[0], boxes_[1]);
    EXPECT_FALSE(update_in_progress.load());
  }
}

TEST_F(UpdateFlowTest, ProgressJumpsFromThreeToOneHundredPercent) {
  std::string package = kInstaller + std::string(1000 - kInstaller.size(), '#');
  std::mutex mutex;
  std::condition_variable changed;
  app_->on_label = [&](const std::string&) { changed.notify_all(); };
  PackageAnswer answer{200, package};
  answer.split_at = 30;
  answer.before_rest = [&] {
    // The rest goes out once the program has shown the first 3 %.
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 20s, [&] { return app_->labels().size() >= 2; });
  };
  publish(answer);
  dialogs_->answer("yes");
  run_interactive_update(app_, context());
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  EXPECT_EQ(app_->labels(), (std::vector<std::string>{kDeclared, "Téléchargement de la mise à jour… 3 %",
                                                      "Téléchargement de la mise à jour… 100 %"}));
  EXPECT_EQ(installer_->staged, std::vector<std::string>{package});
}

TEST_F(UpdateFlowTest, InstallerThatCannotStartAfterTheStop) {
  publish({200, kInstaller});
  installer_->start_error = "ressources épuisées...";
  dialogs_->answer("yes");
  run_interactive_update(app_, context());
  EXPECT_EQ(boxes_, (std::vector<Box>{{MessageLevel::Error, "Talvo Desktop — mise à jour",
                                       "Installation impossible : the installer could not be started: ressources "
                                       "épuisées. Rien n'a été modifié : la version installée reste 0.7.1."}}));
  EXPECT_EQ(events_, (std::vector<std::string>{"stage", "stop-everything", "start", "discard"}));
  EXPECT_EQ(app_->label(), kDeclared);
  EXPECT_FALSE(update_in_progress.load());
}

TEST_F(UpdateFlowTest, SecondClickDuringAFlowDoesNothing) {
  publish({200, kInstaller});
  std::vector<std::string> labels_during;
  std::size_t requests_during = 0;
  dialogs_->while_open = [&] {
    const std::size_t before = server_->requests().size();
    run_interactive_update(app_, context());
    requests_during = server_->requests().size() - before;
    labels_during = app_->labels();
  };
  dialogs_->answer("no");
  run_interactive_update(app_, context());
  EXPECT_EQ(requests_during, 0u);
  EXPECT_EQ(labels_during, std::vector<std::string>{kDeclared});
  EXPECT_EQ(dialogs_->asked().size(), 1u);
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(UpdateFlowTest, SilentCheckWaitsTwentySecondsThenOnlyRelabels) {
  publish({200, kInstaller});
  UpdateContext c = context();
  std::vector<std::chrono::seconds> waits;
  std::size_t requests_while_waiting = 99;
  c.sleep = [&](std::chrono::seconds wait) {
    waits.push_back(wait);
    requests_while_waiting = server_->requests().size();
  };
  run_delayed_update_check(app_, c);
  EXPECT_EQ(waits, std::vector<std::chrono::seconds>{20s});
  EXPECT_EQ(requests_while_waiting, 0u);
  EXPECT_EQ(app_->labels(), std::vector<std::string>{kDeclared});
  EXPECT_TRUE(boxes_.empty());
  EXPECT_TRUE(dialogs_->asked().empty());
  EXPECT_EQ(server_->requests_to("/paquets/talvo.run"), 0u);

  // While a flow runs, the flow owns the item.
  auto other = std::make_shared<RecordingAppHandle>();
  update_in_progress.store(true);
  check_for_update_silently(other, c);
  EXPECT_TRUE(other->labels().empty());
  update_in_progress.store(false);

  // No newer version, or a failed check: nothing changes.
  for (int status : {204, 500}) {
    server_->set_manifest(status, "{}");
    check_for_update_silently(other, c);
  }
  server_->set_manifest(200, R"({"version":"0.7.1","url":"https://u.test/p","signature":"s"})");
  check_for_update_silently(other, c);
  EXPECT_TRUE(other->labels().empty());
  EXPECT_TRUE(boxes_.empty());
}

}  // namespace
}  // namespace talvo
