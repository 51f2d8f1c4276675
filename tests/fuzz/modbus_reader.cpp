// Fuzzes the register reader with controller answers in both framings.
//
// The reader is used through its public interface only: `ModbusReader`
// with an injected dial function, and `connectedRegisterReader` over a
// connection the harness holds. Every connection plays back the same
// stream of bytes from the input (a connection dialled later goes on where
// the stream stands), in pieces of a size the input chooses, and records
// what the reader writes and whether it was closed.
//
// Input: a flags byte (framing, number of reads, which reader, an invalid
// transport), a piece size, then per read a function, a count, an address
// and a unit identifier; the rest is what the controller sends.
//
// Each read is checked against a model of the framing written here from the
// wire format alone: the request bytes sent; success exactly when the model
// finds a well-formed answer, with exactly the registers it holds (so never
// more or fewer than asked); otherwise the model's error text; the pooled
// connection kept only after a good Modbus TCP answer and closed after
// anything else; an RTU connection closed after every read; a lent
// connection read exactly to the end of each answer and never closed; no
// dial and no byte sent for a refused request.
#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "collector/transport/modbus_reader.h"
#include "fuzz_util.h"
#include "platform/tcp.h"

namespace {

using sc::fuzz::Check;

struct Stream {
  std::string bytes;  // what the controller sends, across connections
  size_t cursor = 0;  // next byte handed to any connection
  size_t piece = 0;   // largest read handed out at once (0: any)
  std::vector<uint8_t> written;
};

class FakeConn final : public sc::Conn {
 public:
  explicit FakeConn(std::shared_ptr<Stream> s) : s_(std::move(s)) {}

  sc::Result<size_t> Read(std::span<uint8_t> buf) override {
    Check(!buf.empty(), "the reader asked for an empty read");
    if (closed_) return sc::Fail(sc::errClosedConn);
    const size_t left = s_->bytes.size() - s_->cursor;
    if (left == 0) return sc::Fail(sc::errEOF);
    size_t n = std::min(buf.size(), left);
    if (s_->piece) n = std::min(n, s_->piece);
    std::copy_n(s_->bytes.data() + s_->cursor, n, buf.data());
    s_->cursor += n;
    return n;
  }
  sc::Result<size_t> Write(std::span<const uint8_t> buf) override {
    if (closed_) return sc::Fail(sc::errClosedConn);
    size_t n = buf.size();
    if (s_->piece) n = std::min(n, s_->piece);  // short writes: the reader must go on
    s_->written.insert(s_->written.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  sc::Status SetDeadline(std::optional<sc::SteadyTime>) override { return sc::Ok(); }
  void Close() override { closed_ = true; }
  std::string LocalAddress() const override { return "127.0.0.1:40000"; }
  std::string RemoteAddress() const override { return "192.0.2.10:502"; }

  bool closed() const { return closed_; }

 private:
  std::shared_ptr<Stream> s_;
  bool closed_ = false;
};

uint16_t CRC(const uint8_t* p, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

// The model's verdict on one exchange.
struct Verdict {
  bool ok = false;
  std::vector<uint16_t> registers;
  std::string error;
  size_t consumed = 0;  // bytes of the stream the exchange takes
};

// Reads `n` bytes at `at` by the contract of ReadFull.
bool Take(const std::string& g, size_t& at, size_t n, std::string_view& out, Verdict& v) {
  const size_t avail = g.size() - std::min(at, g.size());
  if (avail < n) {
    v.error = avail == 0 ? "EOF" : "unexpected EOF";
    at += avail;
    return false;
  }
  out = std::string_view(g).substr(at, n);
  at += n;
  return true;
}

void DecodePDU(std::string_view pdu, uint8_t function, uint16_t count, Verdict& v) {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(pdu[i]); };
  if (pdu.size() == 2 && b(0) == (function | 0x80)) {
    v.error = "Modbus exception " + std::to_string(b(1));
    return;
  }
  if (pdu.size() == 2u * count + 2 && b(0) == function && b(1) == 2 * count) {
    v.ok = true;
    for (size_t i = 0; i < count; ++i) v.registers.push_back(static_cast<uint16_t>(b(2 + 2 * i) << 8 | b(3 + 2 * i)));
    return;
  }
  v.error = "invalid Modbus read response";
}

Verdict ModelTCP(const std::string& g, size_t at, uint16_t transaction, uint8_t unit, uint8_t function,
                 uint16_t count) {
  Verdict v;
  const size_t start = at;
  std::string_view h, pdu;
  if (Take(g, at, 7, h, v)) {
    const auto b = [&](size_t i) { return static_cast<uint8_t>(h[i]); };
    const unsigned length = b(4) << 8 | b(5);
    if ((b(0) << 8 | b(1)) != transaction || b(2) != 0 || b(3) != 0 || length < 3 || length > 254 || b(6) != unit)
      v.error = "invalid MBAP response";
    else if (Take(g, at, length - 1, pdu, v))
      DecodePDU(pdu, function, count, v);
  }
  v.consumed = at - start;
  return v;
}

Verdict ModelRTU(const std::string& g, size_t at, uint8_t unit, uint8_t function, uint16_t count) {
  Verdict v;
  const size_t start = at;
  std::string_view head, rest;
  if (Take(g, at, 3, head, v)) {
    const auto b = [&](size_t i) { return static_cast<uint8_t>(head[i]); };
    const size_t restSize = (b(1) & 0x80) ? 2 : b(2) + 2u;
    if (b(0) != unit) {
      v.error = "RTU unit mismatch";
    } else if (restSize > 252) {
      v.error = "invalid RTU byte count";
    } else if (Take(g, at, restSize, rest, v)) {
      const std::string frame = std::string(head) + std::string(rest);
      const auto* p = reinterpret_cast<const uint8_t*>(frame.data());
      const uint16_t crc = CRC(p, frame.size() - 2);
      if ((crc & 0xFF) != p[frame.size() - 2] || (crc >> 8) != p[frame.size() - 1])
        v.error = "invalid RTU CRC";
      else
        DecodePDU(std::string_view(frame).substr(1, frame.size() - 3), function, count, v);
    }
  }
  v.consumed = at - start;
  return v;
}

std::vector<uint8_t> Request(bool tcp, uint16_t transaction, uint8_t unit, uint8_t function, uint16_t address,
                             uint16_t count) {
  std::vector<uint8_t> r;
  if (tcp) r = {static_cast<uint8_t>(transaction >> 8), static_cast<uint8_t>(transaction), 0, 0, 0, 6};
  r.push_back(unit);
  for (uint8_t b : {function, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
                    static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)})
    r.push_back(b);
  if (!tcp) {
    const uint16_t crc = CRC(r.data(), r.size());
    r.push_back(static_cast<uint8_t>(crc));
    r.push_back(static_cast<uint8_t>(crc >> 8));
  }
  return r;
}

struct Plan {
  uint8_t function;
  uint16_t count;
  uint16_t address;
  uint8_t unit;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sc::fuzz::Input in(data, size);
  const uint8_t flags = in.Byte();
  const bool tcp = !(flags & 1);
  const int reads = 1 + ((flags >> 1) & 3);
  const bool lent = flags & 8;            // connectedRegisterReader over one held connection
  const bool badTransport = (flags & 0x70) == 0x70;
  auto stream = std::make_shared<Stream>();
  stream->piece = in.Byte();
  std::vector<Plan> plans;
  for (int i = 0; i < reads; ++i) {
    Plan p;
    const uint8_t f = in.Byte();
    p.function = (f & 0x80) ? f & 0x7F : (f & 1) ? 4 : 3;  // mostly valid functions
    p.count = in.Byte();
    p.address = in.Uint16();
    p.unit = in.Byte();
    plans.push_back(p);
  }
  stream->bytes = std::string(in.Rest());

  sc::ModbusReader reader;
  reader.Timeout = std::chrono::hours(1);  // nothing here blocks; no read may end on time
  reader.Clock = [] { return sc::Time::FromUnix(1'800'000'000); };
  std::vector<std::shared_ptr<FakeConn>> dialled;
  size_t dialCursor = 0;  // where the stream stood when the last connection was dialled
  reader.Dial = [&](const sc::Context&, std::string_view network,
                    std::string_view address) -> sc::Result<std::shared_ptr<sc::Conn>> {
    Check(network == "tcp", "dial network", network);
    Check(address == "192.0.2.10:502", "dial address", address);
    dialCursor = stream->cursor;
    dialled.push_back(std::make_shared<FakeConn>(stream));
    return std::shared_ptr<sc::Conn>(dialled.back());
  };
  auto held = std::make_shared<FakeConn>(stream);
  sc::connectedRegisterReader connected(reader, held);

  sc::Settings settings;
  settings.Host = "192.0.2.10";
  settings.Port = 502;
  settings.Transport = badTransport ? "modbus" : tcp ? "modbus_tcp" : "rtu_over_tcp";

  uint16_t transaction = 0;        // the reader's counter as the model keeps it
  size_t modelAt = 0;              // where the model reads the stream of the connection in use
  std::shared_ptr<FakeConn> live;  // the pooled connection the model expects to be kept
  for (const Plan& p : plans) {
    settings.UnitID = p.unit;
    stream->written.clear();
    const size_t dialsBefore = dialled.size();
    auto result = lent ? connected.Read(sc::Context::Background(), settings, p.function, p.address, p.count)
                       : reader.Read(sc::Context::Background(), settings, p.function, p.address, p.count);

    const bool validSpan = (p.function == 3 || p.function == 4) && p.count >= 1 && p.count <= 125 &&
                           p.address + p.count <= 65536;
    std::string refusal;
    if (lent) {
      if (!validSpan) refusal = "invalid control preflight read span";
    } else if (p.function != 3 && p.function != 4) {
      refusal = "read function must be 03 or 04";
    } else if (!validSpan) {
      refusal = "invalid register span";
    } else if (p.unit < 1 || p.unit > 247) {
      refusal = "invalid Modbus endpoint";
    } else if (badTransport) {
      refusal = "explicit Modbus framing required";
    }
    if (!refusal.empty()) {
      Check(!result, "a refused request gave registers", refusal);
      Check(result.error().text() == refusal, "refusal text", result.error().text() + " instead of " + refusal);
      Check(dialled.size() == dialsBefore && stream->written.empty(), "a refused request reached the network",
            refusal);
      continue;
    }

    // The connection the exchange ran on, and where its stream stood.
    // A lent connection speaks the framing its settings name (anything but
    // Modbus TCP is RTU over TCP there).
    const bool framingTCP = lent ? !badTransport && tcp : tcp;
    std::shared_ptr<FakeConn> conn;
    if (lent) {
      conn = held;
      Check(dialled.size() == dialsBefore, "a read over a lent connection dialled");
    } else if (live) {
      Check(dialled.size() == dialsBefore, "a kept Modbus TCP connection was not reused");
      conn = live;
    } else {
      Check(dialled.size() == dialsBefore + 1, "a read without a kept connection did not dial exactly once");
      conn = dialled.back();
      modelAt = dialCursor;
    }

    if (framingTCP) ++transaction;
    const auto expected = Request(framingTCP, transaction, p.unit, p.function, p.address, p.count);
    Check(stream->written == expected, "the request bytes differ from the framing");

    const Verdict v = framingTCP ? ModelTCP(stream->bytes, modelAt, transaction, p.unit, p.function, p.count)
                                 : ModelRTU(stream->bytes, modelAt, p.unit, p.function, p.count);
    modelAt += v.consumed;
    if (v.ok) {
      Check(result.has_value(), "a well-formed answer was refused", result ? "" : result.error().text());
      Check(result->size() == p.count, "a read gave another number of registers than asked");
      Check(*result == v.registers, "a read gave other registers than the answer holds");
    } else {
      Check(!result.has_value(), "a malformed answer was accepted", v.error);
      Check(result.error().text() == v.error, "error text", result.error().text() + " instead of " + v.error);
    }

    if (lent) {
      Check(!conn->closed(), "a lent connection was closed");
      Check(stream->cursor == modelAt, "a lent connection was read past the end of the answer");
    } else if (tcp && v.ok) {
      Check(!conn->closed(), "a Modbus TCP connection was dropped after a good answer");
      Check(stream->cursor >= modelAt, "the model ran ahead of the connection");
      live = conn;
    } else {
      Check(conn->closed(), tcp ? "a Modbus TCP connection was kept after a failed read"
                                : "an RTU connection was kept after its read");
      live.reset();
    }
  }
  reader.Close();
  for (const auto& c : dialled) Check(c->closed(), "Close left a connection open");
  return 0;
}
