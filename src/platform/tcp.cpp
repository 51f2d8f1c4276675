#include "platform/tcp.h"

namespace sc {

const Error errIOTimeout = Error::New("i/o timeout");
const Error errClosedConn = Error::New("use of closed network connection");
const Error errEOF = Error::New("EOF");
const Error errUnexpectedEOF = Error::New("unexpected EOF");
const Error errShortWrite = Error::New("short write");

bool IsTimeout(const Error& err) { return err.Is(errIOTimeout) || err.Is(errDeadlineExceeded); }

Result<HostPort> SplitHostPort(std::string_view address) {
  auto missing = [&] { return Failf("address {}: missing port in address", address); };
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos) return Failf("address {}: missing ']' in address", address);
    if (close + 1 >= address.size() || address[close + 1] != ':') return missing();
    return HostPort{std::string(address.substr(1, close - 1)), std::string(address.substr(close + 2))};
  }
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return missing();
  if (address.substr(0, colon).find(':') != std::string_view::npos)
    return Failf("address {}: too many colons in address", address);
  return HostPort{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

Status ReadFull(Conn& conn, std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = conn.Read(buf.subspan(done));
    if (!n) {
      if (n.error().Is(errEOF) && done > 0) return Fail(errUnexpectedEOF);
      return Fail(n.error());
    }
    done += *n;
  }
  return Ok();
}

Status WriteAll(Conn& conn, std::span<const uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = conn.Write(buf.subspan(done));
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(errShortWrite);
    done += *n;
  }
  return Ok();
}

}  // namespace sc
