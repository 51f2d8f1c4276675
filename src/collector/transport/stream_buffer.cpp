/*
 * Copies bytes out of a buffer that outlives the call, reading the connection only once that
 * buffer is empty.
 */
#include "collector/transport/stream_buffer.h"

#include <algorithm>

namespace sc {

Status StreamBuffer::ReadFull(Conn& conn, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    if (start_ == end_) {
      // Everything the socket holds, up to the buffer's size, in one read.
      start_ = end_ = 0;
      auto n = conn.Read(data_);
      if (!n) {
        if (n.error().Is(errEOF) && done > 0) return Fail(errUnexpectedEOF);
        return Fail(n.error());
      }
      end_ = *n;
    }
    // With 7 bytes wanted and 12 buffered, takes 7 and leaves 5 for the next call; with 3
    // buffered, takes 3 and loops.
    const size_t take = std::min(out.size() - done, end_ - start_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(start_), take,
                out.begin() + static_cast<std::ptrdiff_t>(done));
    start_ += take;
    done += take;
  }
  return Ok();
}

}  // namespace sc
