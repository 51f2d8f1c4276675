// The Winsock headers and the few places where they differ from POSIX, for
// the socket code that both systems share (socket_address.cpp). The build
// puts this folder or its POSIX twin on the include path of the platform
// layer.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string_view>

#include "platform/socket.h"
#include "platform/system_error.h"

namespace sc::sock::api {

using NativeSocket = SOCKET;
using AddressLength = int;

// Winsock must be started once before the first socket call.
inline void Start() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

// getaddrinfo fails with Winsock error codes.
inline Error LookupError(std::string_view op, int rc) { return SystemError(op, rc); }

// Defined with the socket's native form (socket_windows.cpp).
NativeSocket NativeOf(const Socket& s);

}  // namespace sc::sock::api
