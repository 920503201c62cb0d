// Baseline of the idle benchmark: posts the same status once a second on one libcurl handle, as a
// bare client would, until it is ended.
// Usage: talvo_bench_poster URL CA_FILE COOKIE BODY_FILE

#include <curl/curl.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::size_t discard(char*, std::size_t size, std::size_t count, void* answer) {
  static_cast<std::string*>(answer)->append(size * count, '\0');
  return size * count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  std::ifstream in(argv[4], std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  const std::string body = content.str();
  const std::string cookie = std::string("Cookie: ") + argv[3];

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, cookie.c_str());
  curl_easy_setopt(easy, CURLOPT_URL, argv[1]);
  curl_easy_setopt(easy, CURLOPT_CAINFO, argv[2]);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  std::string answer;
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  while (true) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    answer.clear();
    curl_easy_perform(easy);
  }
}
