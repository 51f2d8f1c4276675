// The stand-in's listeners on Boost.Beast. This is the only translation
// unit of the stand-in that includes Beast or Asio; keep it that way, they
// compile slowly.
#include "server.h"

#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <atomic>
#include <set>
#include <sstream>
#include <vector>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

sc::Result<tcp::endpoint> ParseAddress(const std::string& address) {
  std::string host, port;
  if (address.starts_with("[")) {
    const auto end = address.find("]:");
    if (end == std::string::npos) return sc::Failf("address {}: missing port", address);
    host = address.substr(1, end - 1);
    port = address.substr(end + 2);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) return sc::Failf("address {}: missing port", address);
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (ec) return sc::Failf("address {}: not an IP address", address);
  int p = -1;
  try {
    p = std::stoi(port);
  } catch (...) {
  }
  if (p < 0 || p > 65535) return sc::Failf("address {}: invalid port", address);
  return tcp::endpoint(ip, static_cast<unsigned short>(p));
}

std::string EndpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

bool BodyForbidden(int status) { return status < 200 || status == 204 || status == 304; }

}  // namespace

struct Server::Impl {
  struct Acceptor {
    Listener kind;
    tcp::acceptor acceptor;
    std::shared_ptr<asio::ssl::context> tls;
    explicit Acceptor(Listener k, asio::io_context& io) : kind(k), acceptor(io) {}
  };

  Handler handler;
  asio::io_context io;  // owns no work: every operation here is synchronous

  std::mutex mu;
  std::condition_variable wake;  // stop, release of hung requests, a thread's end
  bool stopped = false;
  uint64_t releases = 0;
  std::set<int> sockets;  // open connection sockets
  int threads = 0;        // accept and connection threads still running
  // Every thread is joined, never detached: a thread's own clean-up (the
  // TLS library's per-thread state) must be over before the process ends.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  std::vector<Worker> workers;  // guarded by mu
  std::map<Listener, ListenerStats> stats;
  std::vector<std::unique_ptr<Acceptor>> acceptors;

  void Count(Listener kind, uint64_t ListenerStats::*field) {
    std::lock_guard lock(mu);
    ++(stats[kind].*field);
  }

  void ThreadEnded() {
    std::lock_guard lock(mu);
    --threads;
    wake.notify_all();
  }

  void AcceptLoop(Acceptor* a) {
    for (;;) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      a->acceptor.accept(socket, ec);
      std::lock_guard lock(mu);
      if (stopped) break;
      if (ec) continue;
      // An answer leaves in more than one write (TLS records, head and
      // body): without this, Nagle's algorithm holds the last one until the
      // client's delayed acknowledgement, some 40 ms per exchange.
      socket.set_option(tcp::no_delay(true), ec);
      sockets.insert(socket.native_handle());
      ++threads;
      Reap();
      Worker w;
      w.thread = std::thread([this, done = w.done, a, s = std::move(socket)]() mutable {
        Serve(a, std::move(s));
        ThreadEnded();
        *done = true;
      });
      workers.push_back(std::move(w));
    }
    ThreadEnded();
  }

  // Joins the connection threads that have ended; mu held.
  void Reap() {
    for (auto it = workers.begin(); it != workers.end();) {
      if (*it->done) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Serve(Acceptor* a, tcp::socket socket) {
    const int fd = socket.native_handle();
    boost::system::error_code ec;
    std::string peer;
    if (auto ep = socket.remote_endpoint(ec); !ec) peer = EndpointText(ep);
    if (a->tls) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *a->tls);
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) {
        Count(a->kind, &ListenerStats::connections);
        Loop(stream, a->kind, fd, peer);
      }
      Forget(fd);
      stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
      stream.next_layer().close(ec);
    } else {
      Count(a->kind, &ListenerStats::connections);
      Loop(socket, a->kind, fd, peer);
      Forget(fd);
      socket.shutdown(tcp::socket::shutdown_both, ec);
      socket.close(ec);
    }
  }

  void Forget(int fd) {
    std::lock_guard lock(mu);
    sockets.erase(fd);
  }

  // Waits `d`; false when the server stopped meanwhile.
  bool Delay(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return !wake.wait_for(lock, d, [&] { return stopped; });
  }

  // The release generation at the moment a request was read: a release
  // that comes after that moment lets its held answer go, even when it
  // came while the route was still running (a test that saw the route's
  // effect and then released must not find the answer still held).
  uint64_t ReleaseGeneration() {
    std::lock_guard lock(mu);
    return releases;
  }

  // Holds an answer until held requests are released after `arrived` (a
  // `ReleaseGeneration`); false when the server stopped meanwhile.
  bool Hold(uint64_t arrived) {
    std::unique_lock lock(mu);
    wake.wait(lock, [&] { return stopped || releases != arrived; });
    return !stopped;
  }

  // Leaves a request unanswered until the client closes the connection (or
  // sends anything more, which a client waiting for an answer does not),
  // the hung requests are released, or the server stops.
  void Hang(Listener kind, int fd) {
    uint64_t release;
    {
      std::lock_guard lock(mu);
      ++stats[kind].hung;
      release = releases;
    }
    for (;;) {
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      const int n = ::poll(&p, 1, 20);
      std::lock_guard lock(mu);
      if (stopped || releases != release) return;
      if (n > 0) {
        ++stats[kind].abandoned;
        return;
      }
    }
  }

  // True while the server runs and the client has neither closed the
  // connection nor sent anything (which a client waiting for a body does
  // not), checked for `d`.
  bool PeerWaits(int fd, std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 20)));
      std::lock_guard lock(mu);
      if (stopped) return false;
      if (n > 0) return false;
    }
  }

  // Sends the head of `reply`, then lets its stream write the body, as is
  // (with a Content-Length) or in chunks.
  template <class Connection>
  void SendStreamed(Connection& stream, int fd, unsigned version, Reply& reply) {
    http::response<http::empty_body> res;
    res.version(version);
    res.result(static_cast<unsigned>(reply.status));
    for (const auto& [name, value] : reply.headers) res.insert(name, value);
    const bool chunked = !reply.streamLength;
    if (chunked)
      res.chunked(true);
    else
      res.content_length(*reply.streamLength);
    res.keep_alive(false);
    std::ostringstream head;
    head << res.base();
    beast::error_code ec;
    asio::write(stream, asio::buffer(head.str()), ec);
    if (ec) return;
    bool open = true;
    BodyWriter writer;
    writer.write = [&](std::string_view bytes) {
      if (!open || bytes.empty()) return open;
      {
        std::lock_guard lock(mu);
        if (stopped) return open = false;
      }
      std::string framed;
      if (chunked) {
        framed = fmt::format("{:x}\r\n", bytes.size());
        framed.append(bytes);
        framed += "\r\n";
        bytes = framed;
      }
      asio::write(stream, asio::buffer(bytes.data(), bytes.size()), ec);
      if (ec) open = false;
      return open;
    };
    writer.pause = [&](std::chrono::milliseconds d) { return open && PeerWaits(fd, d); };
    reply.stream(writer);
    if (open && chunked) asio::write(stream, asio::buffer(std::string_view("0\r\n\r\n")), ec);
  }

  template <class Stream>
  void Loop(Stream& stream, Listener kind, int fd, const std::string& peer) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(kMaxBodyBytes);
      beast::error_code ec;
      http::read(stream, buffer, parser, ec);
      if (ec == http::error::body_limit) {
        http::response<http::string_body> res{http::status::payload_too_large, 11};
        res.set(http::field::content_type, "application/json");
        res.body() = R"({"error":"request body too large"})";
        res.keep_alive(false);
        res.prepare_payload();
        http::write(stream, res, ec);
        return;
      }
      if (ec) return;
      Count(kind, &ListenerStats::requests);
      const uint64_t arrived = ReleaseGeneration();

      const auto& req = parser.get();
      Exchange ex;
      ex.listener = kind;
      ex.method = std::string(req.method_string());
      ex.target = std::string(req.target());
      SplitTarget(ex.target, ex.path, ex.query);
      for (const auto& field : req) ex.headers.emplace_back(field.name_string(), field.value());
      ex.body = req.body();
      ex.peer = peer;

      Reply reply = handler(ex);
      if (reply.delay.count() > 0 && !Delay(reply.delay)) return;
      if (reply.drop) return;  // the client sees the connection end without an answer
      if (reply.hold && !Hold(arrived)) return;
      if (reply.hang) {
        Hang(kind, fd);
        return;
      }
      if (reply.stream) {
        SendStreamed(stream, fd, req.version(), reply);
        return;
      }
      http::response<http::string_body> res;
      res.version(req.version());
      res.result(static_cast<unsigned>(reply.status));
      for (const auto& [name, value] : reply.headers) res.insert(name, value);
      if (!BodyForbidden(reply.status)) res.body() = std::move(reply.body);
      const bool keep = req.keep_alive() && !reply.close && !reply.cutBodyAt;
      res.keep_alive(keep);
      res.prepare_payload();
      if (reply.endless) {
        // A head without a length: the body lasts until the connection
        // closes, and this one never ends on its own.
        res.body().clear();
        res.keep_alive(false);
        res.erase(http::field::content_length);
        std::ostringstream head;
        head << res.base();
        asio::write(stream, asio::buffer(head.str()), ec);
        const std::string kilobyte(1024, ' ');
        while (!ec) {
          if (reply.endlessPause.count() > 0 && !Delay(reply.endlessPause)) return;
          asio::write(stream, asio::buffer(kilobyte), ec);
        }
        return;
      }
      if (reply.cutBodyAt) {
        // The whole head, then only part of the body the head announces.
        std::ostringstream whole;
        whole << res.base();
        std::string bytes = whole.str();
        bytes += res.body().substr(0, std::min(*reply.cutBodyAt, res.body().size()));
        asio::write(stream, asio::buffer(bytes), ec);
        return;
      }
      http::write(stream, res, ec);
      if (ec || !keep) return;
    }
  }
};

Server::Server(Handler handler) : impl_(std::make_shared<Impl>()) { impl_->handler = std::move(handler); }

Server::~Server() { Stop(); }

sc::Result<std::string> Server::Listen(Listener kind, const std::string& address, const TLSIdentity* tls) {
  SC_ASSIGN_OR_RETURN(tcp::endpoint ep, ParseAddress(address));
  auto a = std::make_unique<Impl::Acceptor>(kind, impl_->io);
  boost::system::error_code ec;
  if (tls) {
    a->tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    a->tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1);
    a->tls->use_certificate_chain(asio::buffer(tls->certificateChainPEM), ec);
    if (ec) return sc::Failf("TLS certificate: {}", ec.message());
    a->tls->use_private_key(asio::buffer(tls->privateKeyPEM), asio::ssl::context::pem, ec);
    if (ec) return sc::Failf("TLS key: {}", ec.message());
  }
  a->acceptor.open(ep.protocol(), ec);
  if (!ec) a->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a->acceptor.bind(ep, ec);
  if (!ec) a->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return sc::Failf("listen {}: {}", address, ec.message());
  const std::string bound = EndpointText(a->acceptor.local_endpoint(ec));
  Impl::Acceptor* raw = a.get();
  std::lock_guard lock(impl_->mu);
  if (impl_->stopped) return sc::Fail("server stopped");
  impl_->acceptors.push_back(std::move(a));
  ++impl_->threads;
  Impl::Worker w;
  w.thread = std::thread([impl = impl_.get(), raw] { impl->AcceptLoop(raw); });
  impl_->workers.push_back(std::move(w));
  return bound;
}

void Server::ReleaseHung() {
  std::lock_guard lock(impl_->mu);
  ++impl_->releases;
  impl_->wake.notify_all();
}

ListenerStats Server::Stats(Listener kind) {
  std::lock_guard lock(impl_->mu);
  return impl_->stats[kind];
}

void Server::Stop() {
  std::unique_lock lock(impl_->mu);
  if (!impl_->stopped) {
    impl_->stopped = true;
    // Shutting a socket down wakes the thread blocked in it.
    for (auto& a : impl_->acceptors) ::shutdown(a->acceptor.native_handle(), SHUT_RDWR);
    for (int fd : impl_->sockets) ::shutdown(fd, SHUT_RDWR);
    impl_->wake.notify_all();
  }
  impl_->wake.wait(lock, [&] { return impl_->threads == 0; });
  std::vector<Impl::Worker> workers = std::move(impl_->workers);
  impl_->workers.clear();
  lock.unlock();
  for (auto& w : workers) w.thread.join();
}

}  // namespace standin
