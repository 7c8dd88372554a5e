// The system's socket and address declarations (inet_pton/inet_ntop,
// sockaddr_in/sockaddr_in6, getaddrinfo, if_nametoindex, byte order), for
// code that is otherwise the same on every target. Each target has its own
// copy of this header; CMake puts the right one on the include path.
#pragma once

// In this order: Winsock 2 before anything that would bring in the old one.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on
