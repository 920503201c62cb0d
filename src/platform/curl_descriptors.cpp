#include "platform/curl_descriptors.hpp"

#include <sys/socket.h>

#include "platform/jobs.hpp"

namespace talvo::platform {

curl_socket_t open_socket_close_on_exec(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

void open_sockets_close_on_exec(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket_close_on_exec);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, nullptr);
}

void mark_handle_descriptors_close_on_exec() { mark_descriptors_close_on_exec(); }

}  // namespace talvo::platform
