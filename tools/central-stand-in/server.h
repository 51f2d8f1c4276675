// The stand-in's HTTP and HTTPS listeners (Boost.Beast over Asio with
// OpenSSL). `Server` only moves bytes: it parses each request into an
// `Exchange`, asks the handler for a `Reply`, and carries out the reply's
// transport behaviour (delay, hang, close). Routing and state live
// elsewhere, so this is the one translation unit that includes Beast.
//
// Every connection is served by a thread of its own with keep-alive; the
// server counts connections and requests per listener so that tests can
// see whether a client reused its connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "exchange.h"

namespace standin {

using Handler = std::function<Reply(const Exchange&)>;

// PEM texts of the server certificate chain and its private key.
struct TLSIdentity {
  std::string certificateChainPEM;
  std::string privateKeyPEM;
};

struct ListenerStats {
  uint64_t connections = 0;  // accepted (after the TLS handshake on HTTPS)
  uint64_t requests = 0;     // requests read
  uint64_t hung = 0;         // requests left unanswered on purpose
  uint64_t abandoned = 0;    // of those, the client closed the connection while waiting
};

class Server {
 public:
  explicit Server(Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "ip:port" (port 0 picks a free one) for `kind`, with TLS when
  // `tls` is given, and starts accepting. Gives the bound "ip:port".
  sc::Result<std::string> Listen(Listener kind, const std::string& address, const TLSIdentity* tls);

  // Ends every unanswered (hanging) request now by closing its connection,
  // and sends every held answer.
  void ReleaseHung();

  ListenerStats Stats(Listener kind);

  // Stops accepting, closes every connection, cuts delays and hangs short
  // and waits for every connection thread. Idempotent.
  void Stop();

  // Largest request body accepted (larger: 413).
  static constexpr size_t kMaxBodyBytes = 64u << 20;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace standin
