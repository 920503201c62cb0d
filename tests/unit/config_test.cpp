#include <gtest/gtest.h>

#include <set>

#include "config/app_config.hpp"
#include "config/permissions.hpp"
#include "config/window_settings.hpp"

namespace talvo {
namespace {

AppConfig config_with_key(Json key, bool with_updater = true) {
  auto config = build_app_config("https://talvo.test", "fr.talvo.desktop.test", "k");
  EXPECT_TRUE(config);
  if (!with_updater) {
    config->plugins.clear();
  } else if (key.is_discarded()) {
    config->plugins["updater"].erase("pubkey");
  } else {
    config->plugins["updater"]["pubkey"] = key;
  }
  return *config;
}

TEST(UpdaterKey, ConfiguredOnlyForANonBlankString) {
  struct Case {
    Json key;
    bool configured;
  };
  const Case cases[] = {
      {"RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3", true},
      {"  key  ", true},
      {"", false},
      {" \t\r\n", false},
      {"\xC2\xA0\xE2\x80\x83\xE3\x80\x80", false},  // no-break, em and ideographic spaces
      {42, false},
      {true, false},
      {Json::array({"key"}), false},
      {Json::object({{"k", "key"}}), false},
      {nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(updater_key_configured(config_with_key(c.key)), c.configured) << c.key.dump();
  EXPECT_FALSE(updater_key_configured(config_with_key(Json(Json::value_t::discarded))));  // no "pubkey"
  EXPECT_FALSE(updater_key_configured(config_with_key("key", false)));                      // no "updater"
}

TEST(AppConfigRecord, IdentityPolicyAndUpdaterObject) {
  auto config = build_app_config("https://talvo.test", "fr.talvo.desktop.test", "PUB");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->product_name, "Talvo Desktop");
  EXPECT_EQ(config->version, "0.7.1");
  EXPECT_EQ(config->identifier, "fr.talvo.desktop.test");
  EXPECT_EQ(config->security.content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
            "connect-src ipc: http://ipc.localhost; object-src 'none'; frame-src 'none'; base-uri 'none'; "
            "form-action 'none'");
  EXPECT_FALSE(config->global_script_interface);
  EXPECT_FALSE(config->security.asset_protocol.enabled);
  EXPECT_EQ(config->frontend_folder, "../ui");
  EXPECT_EQ(config->icons.size(), 5u);
  ASSERT_EQ(config->plugins.size(), 1u);
  EXPECT_EQ(config->plugins.count("other"), 0u);
  EXPECT_EQ(to_json_text(config->plugins.at("updater")),
            R"({"endpoints":["https://talvo.test/desktop/latest.json"],"pubkey":"PUB","requireSignedVersion":true})");
}

TEST(MainWindowEntry, OnlyTheEightSettingsDifferFromTheDefaults) {
  auto config = build_app_config("https://talvo.test", "id", "");
  ASSERT_TRUE(config);
  ASSERT_EQ(config->window_entries.size(), 1u);
  const WindowSettings& entry = config->window_entries[0];
  EXPECT_EQ(entry.url.kind, WindowUrl::Kind::External);
  EXPECT_EQ(entry.url.text, "https://talvo.test/ide");
  EXPECT_FALSE(entry.user_agent);
  WindowSettings expected;
  expected.label = "main";
  expected.create = false;
  expected.url = classify_window_url("https://talvo.test/ide");
  expected.title = "Talvo Desktop";
  expected.width = 1440;
  expected.height = 900;
  expected.min_width = 820;
  expected.min_height = 640;
  EXPECT_EQ(entry, expected);
  EXPECT_FALSE(main_window_entry("https://exa mple.test"));
}

TEST(MainWindowEntry, UrlKinds) {
  struct Case {
    const char* text;
    WindowUrl::Kind kind;
  };
  for (const Case& c : {Case{"https://talvo.test/ide", WindowUrl::Kind::External},
                        Case{"http://localhost:1420", WindowUrl::Kind::External},
                        Case{"index.html", WindowUrl::Kind::AssetPath}, Case{"/ide", WindowUrl::Kind::AssetPath},
                        Case{"talvo://localhost/", WindowUrl::Kind::CustomScheme},
                        Case{"about:blank", WindowUrl::Kind::CustomScheme}})
    EXPECT_EQ(classify_window_url(c.text).kind, c.kind) << c.text;
}

TEST(PermissionTables, ManifestInvariants) {
  const ManifestMap manifests = build_manifest_map();
  ASSERT_EQ(manifests.size(), 12u);
  std::vector<std::string> keys;
  for (const auto& [key, m] : manifests) keys.push_back(key);
  EXPECT_EQ(keys.front(), kOwnManifestKey);
  EXPECT_EQ(keys[1], kUmbrellaKey);
  EXPECT_EQ(keys.back(), kUpdaterGroupKey);

  std::size_t total = 0;
  for (const auto& [key, manifest] : manifests) {
    EXPECT_TRUE(manifest.bundles.empty()) << key;
    EXPECT_FALSE(manifest.scope_schema) << key;
    for (const auto& [id, p] : manifest.permissions) {
      ++total;
      EXPECT_EQ(id, p.identifier);
      EXPECT_FALSE(p.version || p.description || p.allowed_scopes || p.denied_scopes || p.platforms) << id;
      const bool allow = id.starts_with("allow-");
      const auto& listed = allow ? p.allowed_commands : p.denied_commands;
      const auto& other = allow ? p.denied_commands : p.allowed_commands;
      ASSERT_EQ(listed.size(), 1u) << id;
      EXPECT_TRUE(other.empty()) << id;
      EXPECT_EQ(id, allow ? allow_permission_id(listed[0]) : deny_permission_id(listed[0]));
      EXPECT_TRUE(manifest.permissions.contains(allow ? deny_permission_id(listed[0]) : allow_permission_id(listed[0])));
    }
    if (manifest.default_set) {
      EXPECT_EQ(manifest.default_set->identifier, "default");
      EXPECT_EQ(manifest.default_set->description, "");
      if (key != kUmbrellaKey) {
        for (const auto& member : manifest.default_set->members)
          EXPECT_TRUE(member.starts_with("allow-") && manifest.permissions.contains(member)) << key << " " << member;
      }
    }
  }
  EXPECT_EQ(total, 362u);

  const auto& own = manifests.at(std::string(kOwnManifestKey));
  EXPECT_EQ(own.permissions.size(), 24u);
  EXPECT_FALSE(own.default_set);
  const auto& umbrella = manifests.at(std::string(kUmbrellaKey));
  EXPECT_TRUE(umbrella.permissions.empty());
  ASSERT_TRUE(umbrella.default_set);
  EXPECT_EQ(umbrella.default_set->members,
            (std::vector<std::string>{"shell:path:default", "shell:event:default", "shell:window:default",
                                      "shell:webview:default", "shell:application:default", "shell:image:default",
                                      "shell:resources:default", "shell:menu:default", "shell:tray:default"}));
  // Each umbrella member names a group that exists.
  for (const auto& member : umbrella.default_set->members)
    EXPECT_TRUE(manifests.contains(member.substr(0, member.size() - std::string(":default").size()))) << member;

  struct Group {
    const char* key;
    std::size_t permissions, defaults;
  };
  for (const Group& g : {Group{"shell:application", 32, 8}, Group{"shell:event", 8, 4}, Group{"shell:image", 10, 5},
                         Group{"shell:menu", 44, 22}, Group{"shell:path", 16, 8}, Group{"shell:resources", 2, 1},
                         Group{"shell:tray", 24, 12}, Group{"shell:webview", 36, 4}, Group{"shell:window", 158, 28},
                         Group{"updater", 8, 4}}) {
    const auto& m = manifests.at(g.key);
    EXPECT_EQ(m.permissions.size(), g.permissions) << g.key;
    ASSERT_TRUE(m.default_set) << g.key;
    EXPECT_EQ(m.default_set->members.size(), g.defaults) << g.key;
  }
}

TEST(PermissionTables, HyphenRule) {
  EXPECT_EQ(allow_permission_id("journal_en_attente"), "allow-journal-en-attente");
  EXPECT_EQ(deny_permission_id("journal_en_attente"), "deny-journal-en-attente");
  EXPECT_EQ(allow_permission_id("login"), "allow-login");
  EXPECT_EQ(own_command_names().size(), 12u);
  const ResolvedAccess access = build_resolved_access();
  EXPECT_TRUE(access.allowed_commands.empty() && access.denied_commands.empty() && access.command_scopes.empty() &&
              access.global_scopes.empty());
  EXPECT_TRUE(access.has_own_manifest);
}

TEST(CommandLayer, EveryCallIsRefused) {
  const CommandAuthority authority(build_manifest_map(), build_resolved_access());
  std::vector<std::string> names = own_command_names();
  names.insert(names.end(), {"version", "listen", "check", "no_such_command", "", "Status", "a b", "plugin:x|y",
                             "\xC3\xA9tat", "Command {} not allowed by ACL"});
  for (const auto& name : names) {
    for (const char* origin : {"https://talvo.test", "talvo://localhost"}) {
      auto answer = answer_page_call(authority, "run-key", PageCall{"run-key", name, "main", "main", origin});
      ASSERT_TRUE(answer) << name;
      EXPECT_EQ(*answer, "Command " + name + " not allowed by ACL");
    }
  }
  EXPECT_EQ(refusal_text("status"), "Command status not allowed by ACL");
  // A message without the run's invoke key gets no answer at all.
  EXPECT_FALSE(answer_page_call(authority, "run-key", PageCall{"other", "status", "main", "main", ""}));
  EXPECT_FALSE(answer_page_call(authority, "run-key", PageCall{"", "status", "main", "main", ""}));
}

}  // namespace
}  // namespace talvo
