// Addresses and names of sockets, the same calls on every system.
#include <cstring>

#include "platform/socket.h"
#include "platform/tcp.h"
#include "socket_api.h"

namespace sc {

namespace sock {

Result<std::vector<Address>> Lookup(const std::string& host, const std::string& port, Family family) {
  api::Start();
  addrinfo hints{};
  hints.ai_family = family == Family::kIPv4 ? AF_INET : family == Family::kIPv6 ? AF_INET6 : AF_UNSPEC;
  // Without a socket type the resolver may list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  // The port must be digits: "443" works, while "https" fails instead of being looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Fail(api::LookupError(fmt::format("lookup {}", host), rc));
  std::vector<Address> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    Address a;
    // Copied because freeaddrinfo releases the whole list below.
    std::memcpy(a.bytes.data(), ai->ai_addr, ai->ai_addrlen);
    a.size = static_cast<uint32_t>(ai->ai_addrlen);
    out.push_back(a);
  }
  freeaddrinfo(res);
  return out;
}

std::optional<IPPort> Describe(const Address& address) {
  char host[INET6_ADDRSTRLEN] = {};
  sockaddr_storage ss{};
  // The family field is read from this copy, and any family but the two below gives nullopt.
  std::memcpy(&ss, address.bytes.data(), sizeof ss);
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host);
    // The port is stored in network order: bytes 1F 90 give 8080.
    return IPPort{host, ntohs(sin->sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof host);
    return IPPort{host, ntohs(sin6->sin6_port)};
  }
  return std::nullopt;
}

namespace {

// Shared by both queries below; `get` is the system call to use.
template <class Get>
std::optional<Address> Name(const Socket& s, Get get) {
  if (!s.Valid()) return std::nullopt;
  Address a;
  // Goes in as the capacity and comes back as the address's real length.
  api::AddressLength len = sizeof a.bytes;
  if (get(api::NativeOf(s), reinterpret_cast<sockaddr*>(a.bytes.data()), &len) != 0) return std::nullopt;
  a.size = static_cast<uint32_t>(len);
  return a;
}

}  // namespace

std::optional<Address> LocalAddress(const Socket& s) { return Name(s, ::getsockname); }
std::optional<Address> PeerAddress(const Socket& s) { return Name(s, ::getpeername); }

}  // namespace sock

// Gives one spelling per address by parsing the text and printing it again: "0:0:0:0:0:0:0:1"
// becomes "::1". A host name parses as neither family and gives nullopt, without any lookup.
std::optional<std::string> CanonicalIP(const std::string& host) {
  sock::api::Start();
  unsigned char bin[16] = {};
  char text[INET6_ADDRSTRLEN] = {};
  for (int family : {AF_INET, AF_INET6}) {
    if (inet_pton(family, host.c_str(), bin) == 1 && inet_ntop(family, bin, text, sizeof text) != nullptr)
      return std::string(text);
  }
  return std::nullopt;
}

}  // namespace sc
