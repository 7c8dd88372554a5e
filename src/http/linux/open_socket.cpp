#include "http/open_socket.h"

#include "base/unique_fd.h"

namespace tavrio::http {

curl_socket_t OpenSocket(const Transport& transport, curlsocktype purpose, const curl_sockaddr& addr,
                         Error* abortWith) {
  UniqueFd fd(::socket(addr.family, addr.socktype | SOCK_CLOEXEC, addr.protocol));
  if (!fd) return CURL_SOCKET_BAD;
  if (purpose == CURLSOCKTYPE_IPCXN && transport.socketHook) {
    if (auto st = transport.socketHook(fd.Get(), addr.addr); !st) {
      *abortWith = st.error();
      return CURL_SOCKET_BAD;
    }
  }
  return fd.Release();
}

}  // namespace tavrio::http
