#pragma once
// The loopback service of the program-level GUI tests and benchmarks, with an account signed in.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/fake_service.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace talvo::testing {

inline FakeAnswer json_answer(std::string body) {
  return FakeAnswer{200, std::move(body), "application/json", std::chrono::milliseconds(0), {}};
}

// The last status the program posted, or null.
inline Json last_status(FakeService& service) {
  auto posts = service.requests_to("POST", "/api/code-agent/desktop-control");
  if (posts.empty()) return nullptr;
  return parse_json(posts.back().body).value_or(Json(nullptr));
}

// The IDE page sets the session cookie as the service does once the user has signed in; the session
// and capability checks accept the account; every post is answered with {}.
inline void serve_signed_in_account(FakeService& service, const std::string& cookie_value, const std::string& user_id,
                                    const std::string& email) {
  static const char* const kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>IDE</title></head>
<body><h1>Service de test : connecté</h1></body></html>)";
  service.set_default("GET", "/ide",
                      FakeAnswer{200, kPage, "text/html; charset=utf-8", std::chrono::milliseconds(0),
                                 {{"Set-Cookie", "corvane_auth=" + cookie_value + "; Path=/; Secure; HttpOnly"}}});
  service.set_default("GET", "/api/auth/session",
                      json_answer(to_json_text(Json{{"authenticated", true}, {"email", email}, {"userId", user_id}})));
  service.set_default("GET", "/api/code-agent/desktop-capabilities",
                      json_answer(R"({"enabled":true,"protocol":"talvo-desktop-v1"})"));
  for (const char* path : {"/api/code-agent/desktop-control", "/api/code-agent/desktop-result",
                           "/api/code-agent/desktop-capabilities", "/api/code-agent/cancel"})
    service.set_default("POST", path, json_answer("{}"));
}

// The stored permission of account "gui-user" in the GUI tests' configuration folder under home: the
// folder project, with its files and terminal commands as given, nothing else.
inline void store_gui_permission(const std::filesystem::path& home, const std::filesystem::path& project, bool files,
                                 bool terminal_auto) {
  const std::filesystem::path permissions = home / "config" / "fr.talvo.desktop.guitest" / "autorisations";
  std::filesystem::create_directories(permissions);
  Json record = {{"racine", project.string()}, {"label", "projet"},  {"files", files},
                 {"documents", false},         {"browser", false},   {"browser_mcp", false},
                 {"origins", Json::array()},   {"terminal", true},   {"terminal_auto", terminal_auto},
                 {"perimetre", "dossier"},     {"tout", false}};
  std::ofstream(permissions / (base64url_encode("gui-user") + ".json"))
      << Json{{"version", 1}, {"autorisations", Json::array({record})}}.dump(2);
}

}  // namespace talvo::testing
