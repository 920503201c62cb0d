// The bare poster of the idle benchmark: the same status posted once a second on one libcurl handle,
// as a bare client would, until the process ends.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace talvo::bench {

inline std::size_t discard_answer(char*, std::size_t size, std::size_t count, void* answer) {
  static_cast<std::string*>(answer)->append(size * count, '\0');
  return size * count;
}

[[noreturn]] inline void post_every_second(const char* url, const char* ca_file, const char* cookie_value,
                                           const char* body_file) {
  std::ifstream in(body_file, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  const std::string body = content.str();
  const std::string cookie = std::string("Cookie: ") + cookie_value;

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, cookie.c_str());
  curl_easy_setopt(easy, CURLOPT_URL, url);
  curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard_answer);
  std::string answer;
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  while (true) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    answer.clear();
    curl_easy_perform(easy);
  }
}

}  // namespace talvo::bench
