// The socket of one connection libcurl makes (its open-socket callback):
// created here so that it is never inherited by child processes and so that
// the transport's socket hook sees it before it connects.
#pragma once

#include <curl/curl.h>

#include "base/error.h"
#include "http/transport.h"

namespace tavrio::http {

// A socket for `addr`, or CURL_SOCKET_BAD with `*abortWith` set to the
// reason when the hook refused it (or hooks are not available here).
curl_socket_t OpenSocket(const Transport& transport, curlsocktype purpose, const curl_sockaddr& addr,
                         Error* abortWith);

}  // namespace tavrio::http
