#include "http/open_socket.h"

namespace tavrio::http {

curl_socket_t OpenSocket(const Transport& transport, curlsocktype purpose, const curl_sockaddr& addr,
                         Error* abortWith) {
  // Socket hooks pin a connection to an interface (the bypass client); the
  // Windows form of that (IP_UNICAST_IF on a SOCKET) is not written yet, so
  // a transport that needs one fails instead of leaving unpinned.
  if (purpose == CURLSOCKTYPE_IPCXN && transport.socketHook) {
    *abortWith = Error("socket hooks are not available on Windows yet");
    return CURL_SOCKET_BAD;
  }
  SOCKET s = WSASocketW(addr.family, addr.socktype, addr.protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? CURL_SOCKET_BAD : s;
}

}  // namespace tavrio::http
