#pragma once

// What libcurl opens for a transfer, opened close-on-exec: libcurl itself opens its sockets without
// the flag, so a child started while a connection is kept (the service's, reused from poll to poll)
// would otherwise inherit it.

#include <curl/curl.h>

namespace talvo::platform {

// The CURLOPT_OPENSOCKETFUNCTION of every handle: the socket libcurl asks for, close-on-exec.
curl_socket_t open_socket_close_on_exec(void* unused, curlsocktype purpose, curl_sockaddr* address);

// Sets the above on `easy`.
void open_sockets_close_on_exec(CURL* easy);

// A handle also keeps a pair of wake-up sockets, made without the flag at its first transfer and
// beyond any option's reach: after that transfer, every descriptor of the process is marked
// close-on-exec (the program's own are so already).
void mark_handle_descriptors_close_on_exec();

}  // namespace talvo::platform
