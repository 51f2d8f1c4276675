// The POSIX socket headers and the few places where Winsock differs, for the
// socket code that both systems share (socket_address.cpp). The build puts
// this folder or its Windows twin on the include path of the platform layer.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <string_view>

#include "platform/socket.h"
#include "platform/system_error.h"

namespace sc::sock::api {

using NativeSocket = int;
using AddressLength = socklen_t;

// Nothing to start before the first socket call.
inline void Start() {}

// A failed getaddrinfo, whose codes are its own.
inline Error LookupError(std::string_view op, int rc) { return SystemError(op, std::string(gai_strerror(rc))); }

// Defined with the socket's native form (socket_posix.cpp).
NativeSocket NativeOf(const Socket& s);

}  // namespace sc::sock::api
