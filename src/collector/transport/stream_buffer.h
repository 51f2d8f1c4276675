// Bytes of one connection's stream that have been received but not yet
// consumed by a frame.
//
// Modbus peers answer one frame at a time, so a frame usually sits whole in
// the socket by the time it is read: taking it off in one read instead of
// one read per field saves system calls on every exchange. Whatever the peer
// sent beyond the frame at hand waits here, in order, for the next frame on
// the same connection, exactly as it would have waited in the socket; drop
// the buffer with its connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "platform/tcp.h"

namespace sc {

class StreamBuffer {
 public:
  // Fills `out` from the buffer and then from `conn`: `errEOF` when the
  // stream ended before the first byte of `out`, `errUnexpectedEOF` when it
  // ended later (the contract of `ReadFull`).
  Status ReadFull(Conn& conn, std::span<uint8_t> out);
  // Forgets what is buffered (the connection it came from is gone).
  void Clear() { start_ = end_ = 0; }

 private:
  // Room for the longest frame of either Modbus framing (7 + 253 bytes).
  std::array<uint8_t, 512> data_{};
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace sc
