// The loopback HTTP server on Boost.Beast. This is the only translation
// unit that includes Beast; keep it that way, it compiles slowly.
#include "platform/http_server.h"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/log.h"
#include "base/text.h"
#include "platform/tcp.h"

namespace sc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

const Error errServerClosed = Error::New("http: Server closed");

namespace {

// The answer to a request whose handler failed.
constexpr std::string_view kInternalError = "500 Internal Server Error";

std::string EndpointText(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

Result<tcp::endpoint> ParseEndpoint(const std::string& address) {
  SC_ASSIGN_OR_RETURN(HostPort hp, SplitHostPort(address));
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(hp.host, ec);
  if (ec) return Failf("address {}: not an IP address", address);
  unsigned port = 0;
  auto [end, err] = std::from_chars(hp.port.data(), hp.port.data() + hp.port.size(), port);
  if (err != std::errc() || end != hp.port.data() + hp.port.size() || port > 65535)
    return Failf("address {}: invalid port", address);
  return tcp::endpoint(ip, static_cast<unsigned short>(port));
}

// Whether the header leaves any doubt about where the body ends (RFC 9112,
// section 6): a server facing untrusted clients refuses such a request
// rather than guess. The only transfer coding understood is a single
// "chunked"; it may not come with a length nor on an HTTP/1.0 request; a
// length is one decimal number, repeated only with the same value.
bool AmbiguousFraming(const http::request<http::string_body>& req) {
  bool coded = false;
  std::vector<beast::string_view> codings;
  std::optional<uint64_t> length;
  for (const auto& f : req) {
    if (f.name() == http::field::transfer_encoding) {
      coded = true;
      for (auto coding : http::token_list{f.value()}) codings.push_back(coding);
    } else if (f.name() == http::field::content_length) {
      const std::string_view v(f.value().data(), f.value().size());
      for (size_t start = 0;;) {
        const size_t comma = v.find(',', start);
        std::string_view item = v.substr(start, comma == std::string_view::npos ? v.npos : comma - start);
        const size_t first = item.find_first_not_of(" \t");
        item = first == item.npos ? std::string_view() : item.substr(first, item.find_last_not_of(" \t") - first + 1);
        uint64_t n = 0;
        const auto [end, err] = std::from_chars(item.data(), item.data() + item.size(), n);
        if (item.empty() || item.size() > 18 || err != std::errc() || end != item.data() + item.size() ||
            (length && *length != n))
          return true;
        length = n;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    }
  }
  if (!coded) return false;
  if (length || req.version() < 11) return true;
  return codings.size() != 1 || !beast::iequals(codings.front(), "chunked");
}

}  // namespace

std::string HTTPRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return {};
}

size_t HTTPRequest::HeaderCount(std::string_view name) const {
  size_t n = 0;
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) ++n;
  return n;
}

bool HTTPRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return true;
  return false;
}

void HTTPResponse::SetHeader(std::string name, std::string value) {
  for (auto& [k, v] : headers)
    if (EqualFold(k, name)) {
      v = std::move(value);
      return;
    }
  headers.emplace_back(std::move(name), std::move(value));
}

struct HTTPListener::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
};

Result<std::unique_ptr<HTTPListener>> HTTPListener::Listen(const std::string& address) {
  SC_ASSIGN_OR_RETURN(tcp::endpoint ep, ParseEndpoint(address));
  auto l = std::make_unique<HTTPListener>();
  l->impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  auto& acc = l->impl->acceptor;
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Failf("listen tcp {}: {}", address, ec.message());
  return l;
}

HTTPListener::~HTTPListener() { Close(); }

std::string HTTPListener::Address() const {
  boost::system::error_code ec;
  auto ep = impl->acceptor.local_endpoint(ec);
  return ec ? std::string() : EndpointText(ep);
}

void HTTPListener::Close() {
  if (!impl) return;
  boost::system::error_code ec;
  impl->acceptor.close(ec);
}

// ---- server -------------------------------------------------------------

class Session;

struct HTTPServer::Impl : std::enable_shared_from_this<HTTPServer::Impl> {
  HTTPListener& listener;
  HTTPHandler handler;
  HTTPServerLimits limits;

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Session>> sessions;
  int busy = 0;  // requests between their headers and the end of the response
  // Set under `mu`; sessions on the workers read it without the lock.
  std::atomic<bool> stopping{false};
  bool stopped = false;
  Error acceptError;

  Context baseCtx = Context::Background();
  CancelFunc cancelBase;

  // The accept loop and its retry timer run on this strand only.
  asio::strand<asio::io_context::executor_type> acceptStrand;
  asio::steady_timer retryTimer;
  Duration retryDelay{0};
  bool acceptFailing = false;  // logged once per run of failures
  bool atCapacity = false;     // guarded by mu; logged once per episode

  Impl(HTTPListener& l, HTTPHandler h, HTTPServerLimits lim)
      : listener(l),
        handler(std::move(h)),
        limits(std::move(lim)),
        acceptStrand(asio::make_strand(l.impl->ioc)),
        retryTimer(acceptStrand) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    baseCtx = ctx;
    cancelBase = std::move(cancel);
  }

  // Never throws: a failing log must not turn a reported fault into a
  // lost worker.
  void Log(const std::string& text) noexcept {
    try {
      if (limits.log)
        limits.log(text);
      else
        LogLine(text);
    } catch (...) {
    }
  }

  void Accept();
  void RetryAccept(const beast::error_code& ec);
  void Remove(const std::shared_ptr<Session>& s);
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<HTTPServer::Impl> server)
      : stream_(std::move(socket)), server_(std::move(server)) {}

  void Start() {
    // The first request's header and whole-request limits count from the
    // connection's start: a client cannot stretch them by waiting before
    // its first byte.
    requestStart_ = SteadyClock::now();
    WaitForRequest(true);
  }

  // Closes the connection unless a request is being handled; called on
  // shutdown from outside the session's strand.
  void CloseIfIdle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->busy_) self->Close();
    });
  }
  // Closes a connection beyond the server's limit without reading it.
  void Drop() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->stream_.socket().close(ec);
      self->closed_ = true;
    });
  }
  void CloseNow() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

 private:
  const HTTPServerLimits& limits() const { return server_->limits; }

  // Waits for the first byte of the next request. On a new connection the
  // header limit covers this wait; on a kept-alive one the idle limit does,
  // and the next request's limits count from its first byte.
  void WaitForRequest(bool first) {
    if (server_->stopping) return Close();
    if (buffer_.size() > 0) {
      if (!first) requestStart_ = SteadyClock::now();
      return ReadHeader();
    }
    if (first)
      stream_.expires_at(requestStart_ + limits().headerTimeout);
    else
      stream_.expires_after(limits().idleTimeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this(), first](beast::error_code ec, size_t n) {
                              if (ec) return self->Close();
                              if (!first) self->requestStart_ = SteadyClock::now();
                              self->buffer_.commit(n);
                              self->ReadHeader();
                            });
  }

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(limits().maxHeaderBytes));
    parser_->body_limit(limits().maxBodyBytes);
    stream_.expires_at(requestStart_ + limits().headerTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec == http::error::header_limit)
                                return self->Refuse(431, "431 Request Header Fields Too Large");
                              // A declared length above the limit is refused
                              // as soon as the headers are in.
                              if (ec == http::error::body_limit)
                                return self->Refuse(413, "http: request body too large");
                              // Conflicting or malformed lengths and codings
                              // that the parser itself refuses.
                              if (ec == http::error::bad_content_length || ec == http::error::bad_transfer_encoding)
                                return self->Refuse(400, "400 Bad Request");
                              if (ec) return self->Close();
                              if (AmbiguousFraming(self->parser_->get())) return self->Refuse(400, "400 Bad Request");
                              self->ReadBody();
                            });
  }

  void ReadBody() {
    SetBusy(true);
    stream_.expires_at(requestStart_ + limits().requestTimeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec == http::error::body_limit) return self->Refuse(413, "http: request body too large");
      if (ec) {
        self->SetBusy(false);
        return self->Close();
      }
      self->Handle();
    });
  }

  void Handle() {
    auto& req = parser_->get();
    HTTPRequest in;
    in.method = std::string(req.method_string());
    in.target = std::string(req.target());
    in.path = in.target.substr(0, in.target.find('?'));
    for (const auto& f : req) in.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    in.body = std::move(req.body());
    beast::error_code ec;
    const auto peer = stream_.socket().remote_endpoint(ec);
    in.peer = ec ? std::string() : EndpointText(peer);
    auto [ctx, cancel] = WithCancel(server_->baseCtx);
    in.context = ctx;

    HTTPResponse out;
    std::optional<std::string> fault;
    try {
      server_->handler(in, out);
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = "unknown exception";
    }
    cancel();
    // A handler's fault ends its request and its connection, never the
    // worker thread (and with it the process).
    if (fault) {
      server_->Log(fmt::format("http: handler failed on {} {}: {}", in.method, in.path, *fault));
      return Refuse(500, kInternalError);
    }
    if (out.status < 200 || out.status > 599) {
      server_->Log(fmt::format("http: handler answered status {} on {} {}", out.status, in.method, in.path));
      return Refuse(500, kInternalError);
    }
    // A handler that answers "Connection: close" ends the connection.
    bool handlerCloses = false;
    for (const auto& [k, v] : out.headers) handlerCloses |= EqualFold(k, "Connection") && EqualFold(v, "close");
    keepAlive_ = req.keep_alive() && !server_->stopping && !handlerCloses;
    Write(out.status, std::move(out.headers), std::move(out.body));
  }

  // Answers with a plain-text error and closes the connection: nothing
  // after the refused request is read as a request.
  void Refuse(int status, std::string_view text) {
    SetBusy(true);
    keepAlive_ = false;
    auto headers = limits().responseHeaders;
    headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    Write(status, std::move(headers), std::string(text) + "\n");
  }

  // Writes a final response (`status` 200 to 599). A response the library
  // cannot form (a header beyond its size limit, for instance) is logged
  // and replaced by a 500 that closes the connection.
  void Write(int status, std::vector<std::pair<std::string, std::string>> headers, std::string body) {
    if (auto failed = Build(status, std::move(headers), std::move(body))) {
      server_->Log(fmt::format("http: response {} could not be formed: {}", status, *failed));
      keepAlive_ = false;
      auto fallback = limits().responseHeaders;
      fallback.emplace_back("Content-Type", "text/plain; charset=utf-8");
      if (Build(500, std::move(fallback), std::string(kInternalError) + "\n")) return Close();
    }
    stream_.expires_after(limits().writeTimeout);
    http::async_write(stream_, *response_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->SetBusy(false);
      if (ec) return self->Close();
      if (!self->keepAlive_) return self->CloseAfterResponse();
      self->response_.reset();
      self->WaitForRequest(false);
    });
  }

  // Forms `response_`; the library's complaint when it refuses. A 204 or
  // 304 goes without a body and without a length: the library refuses to
  // form either with a body, and neither may announce one.
  std::optional<std::string> Build(int status, std::vector<std::pair<std::string, std::string>> headers,
                                   std::string body) {
    try {
      response_.emplace();
      response_->version(11);
      response_->result(static_cast<unsigned>(status));
      for (auto& [k, v] : headers) response_->set(k, v);
      response_->keep_alive(keepAlive_);
      if (status != 204 && status != 304) {
        response_->body() = std::move(body);
        response_->prepare_payload();
      }
      return std::nullopt;
    } catch (const std::exception& e) {
      response_.reset();
      return std::string(e.what());
    }
  }

  // Ends the stream after a final response, then reads and drops what the
  // client still sends for a short while before closing: closing a socket
  // with unread bytes resets the connection, and the reset can destroy the
  // response before the client has read it.
  void CloseAfterResponse() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    stream_.expires_after(std::chrono::seconds(1));
    Drain();
  }
  void Drain() {
    drained_.resize(4096);
    stream_.async_read_some(asio::buffer(drained_), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->dropped_ += n;
      if (ec || self->dropped_ > (256u << 10) || self->server_->stopping) return self->Close();
      self->Drain();
    });
  }

  void SetBusy(bool busy) {
    if (busy_ == busy) return;
    busy_ = busy;
    std::lock_guard lock(server_->mu);
    server_->busy += busy ? 1 : -1;
    server_->cv.notify_all();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    SetBusy(false);
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
    server_->Remove(shared_from_this());
  }

  beast::tcp_stream stream_;
  std::shared_ptr<HTTPServer::Impl> server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
  SteadyTime requestStart_;
  std::string drained_;
  size_t dropped_ = 0;
  bool keepAlive_ = false;
  bool busy_ = false;
  bool closed_ = false;
};

void HTTPServer::Impl::Accept() {
  auto& acceptor = listener.impl->acceptor;
  acceptor.async_accept(
      asio::make_strand(listener.impl->ioc),
      asio::bind_executor(acceptStrand, [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        if (ec) {
          {
            std::lock_guard lock(self->mu);
            if (self->stopping) return;
            if (ec == asio::error::operation_aborted) return;
            if (!self->listener.impl->acceptor.is_open()) {
              self->acceptError = Error::New("accept: " + ec.message());
              self->cv.notify_all();
              return;
            }
          }
          return self->RetryAccept(ec);
        }
        self->retryDelay = Duration::zero();
        self->acceptFailing = false;
        auto s = std::make_shared<Session>(std::move(socket), self);
        bool admitted = false;
        {
          std::lock_guard lock(self->mu);
          if (self->stopping) return;
          admitted = self->sessions.size() < self->limits.maxConnections;
          if (admitted) {
            self->sessions.insert(s);
          } else if (!self->atCapacity) {
            self->Log(fmt::format("http: {} connections open; closing new ones until some end",
                                  self->limits.maxConnections));
          }
          self->atCapacity = !admitted;
        }
        if (admitted)
          s->Start();
        else
          s->Drop();
        self->Accept();
      }));
}

// The pending connection stays in the backlog while accepting fails (a full
// descriptor table, for instance): accepting again at once would only fail
// again, as fast as the core allows.
void HTTPServer::Impl::RetryAccept(const beast::error_code& ec) {
  retryDelay = retryDelay == Duration::zero() ? Duration(std::chrono::milliseconds(5))
                                              : std::min<Duration>(retryDelay * 2, std::chrono::milliseconds(500));
  if (!acceptFailing) {
    acceptFailing = true;
    Log(fmt::format("http: accept: {}; retrying", ec.message()));
  }
  retryTimer.expires_after(retryDelay);
  retryTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec) return;
    {
      std::lock_guard lock(self->mu);
      if (self->stopping) return;
    }
    self->Accept();
  });
}

void HTTPServer::Impl::Remove(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu);
  sessions.erase(s);
  cv.notify_all();
}

HTTPServer::HTTPServer(HTTPListener& listener, HTTPHandler handler, HTTPServerLimits limits)
    : impl_(std::make_shared<Impl>(listener, std::move(handler), limits)) {}

HTTPServer::~HTTPServer() { Shutdown(Duration::zero()); }

Error HTTPServer::Serve() {
  auto& ioc = impl_->listener.impl->ioc;
  auto guard = asio::make_work_guard(ioc);
  asio::post(impl_->acceptStrand, [impl = impl_] { impl->Accept(); });
  std::vector<std::thread> workers;
  // A completion handler's exception leaves `run`, which may be entered
  // again; the worker logs it and goes on serving. Sessions catch their
  // handlers' faults themselves, so this is the last guard, not the way.
  for (int i = 0; i < std::max(1, impl_->limits.workers); ++i)
    workers.emplace_back([&ioc, impl = impl_.get()] {
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          impl->Log(fmt::format("http: worker: {}", e.what()));
        } catch (...) {
          impl->Log("http: worker: unknown exception");
        }
      }
    });
  Error result;
  {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return impl_->stopped || impl_->acceptError; });
    result = impl_->stopped ? errServerClosed : impl_->acceptError;
  }
  if (!impl_->stopped) Shutdown(Duration::zero());
  guard.reset();
  ioc.stop();
  for (auto& t : workers) t.join();
  ioc.restart();
  // Sessions and the server refer to each other until the connections are
  // gone; dropping the set closes any that a stopped worker left behind.
  std::lock_guard lock(impl_->mu);
  impl_->sessions.clear();
  return result;
}

void HTTPServer::Shutdown(Duration grace) {
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopping = true;
    sessions.assign(impl_->sessions.begin(), impl_->sessions.end());
  }
  asio::post(impl_->acceptStrand, [impl = impl_] {
    beast::error_code ec;
    impl->listener.impl->acceptor.cancel(ec);
    impl->retryTimer.cancel();
  });
  for (auto& s : sessions) s->CloseIfIdle();
  {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait_for(lock, grace, [&] { return impl_->busy == 0; });
    sessions.assign(impl_->sessions.begin(), impl_->sessions.end());
  }
  impl_->cancelBase();
  for (auto& s : sessions) s->CloseNow();
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopped = true;
  }
  impl_->cv.notify_all();
}

}  // namespace sc
