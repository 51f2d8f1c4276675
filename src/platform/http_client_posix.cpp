// The HTTP client on libcurl (OpenSSL backend).
//
// Each request runs on an easy handle attached to a multi handle of its
// own, so that the wait for network activity is a `curl_multi_poll` that
// the request's Context interrupts at once through `curl_multi_wakeup`.
// Idle (easy, multi) pairs are kept in a small pool: an easy handle keeps
// its live connections across `curl_easy_reset`, so the next request to
// the same origin on a pooled pair reuses the kept-alive connection. The
// pairs share DNS answers and TLS sessions through one share handle.
//
// Extra trusted roots are added to each new TLS context's certificate store
// after libcurl has loaded the system's roots (CURLOPT_SSL_CTX_FUNCTION);
// peer and host verification stay on for every request.
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/http_client.h"

namespace sc {

const Error errHTTPTimeout = Error::New("http request timed out");
const Error errHTTPBodyIncomplete = Error::New("http response body incomplete");

namespace {

constexpr size_t kMaxRootsFileBytes = 1 << 20;
constexpr size_t kMaxIdleHandles = 8;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A header name is an HTTP token; a value holds no line break or NUL, so
// nothing a caller passes can add a header or a request of its own.
bool ValidHeader(const HTTPHeader& h) {
  if (h.name.empty()) return false;
  for (unsigned char c : h.name)
    if (c <= 32 || c >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  for (unsigned char c : h.value)
    if (c == '\r' || c == '\n' || c == 0) return false;
  return true;
}

bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m)
    if (!std::isupper(c)) return false;
  return true;
}

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// Parses every certificate of a PEM text.
Result<std::vector<X509*>> ParseRoots(const std::string& pem, const std::string& path) {
  std::vector<X509*> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return Failf("extra roots {}: out of memory", path);
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (!cert) break;
    out.push_back(cert);
  }
  ERR_clear_error();  // the loop ends on the "no start line" of the end of input
  BIO_free(bio);
  if (out.empty()) return Failf("extra roots {}: no certificate in the file", path);
  return out;
}

Result<std::string> ReadBounded(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Failf("extra roots {}: cannot open the file", path);
  std::string text(kMaxRootsFileBytes + 1, '\0');
  const size_t n = std::fread(text.data(), 1, text.size(), f);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return Failf("extra roots {}: read error", path);
  if (n > kMaxRootsFileBytes) return Failf("extra roots {}: file larger than 1 MiB", path);
  text.resize(n);
  return text;
}

// One request's view of the transfer, handed to the callbacks.
struct Transfer {
  HTTPClientResponse* response = nullptr;
  size_t maxBody = 0;
  const HTTPBodySink* sink = nullptr;
  Error sinkError;
  std::atomic<bool> canceled{false};
  int lastStatus = 0;     // of the last status line read
  bool headDone = false;  // the head of the final (non-1xx) answer has been read
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  // A new status line starts a new response (after an interim 1xx answer).
  if (line.starts_with("HTTP/")) {
    t->response->headers.clear();
    t->lastStatus = 0;
    if (const auto space = line.find(' '); space != std::string_view::npos && space + 4 <= line.size())
      std::from_chars(line.data() + space + 1, line.data() + space + 4, t->lastStatus);
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) {
    // The blank line ending a head; after an interim answer another follows.
    if (Trim(line).empty() && t->lastStatus >= 200) t->headDone = true;
    return n;
  }
  t->response->headers.push_back(
      {std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1)))});
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  HTTPClientResponse& r = *t->response;
  const size_t n = size * count;
  const size_t room = t->maxBody - r.bodyBytesRead;
  const size_t take = std::min(n, room);
  if (take > 0) {
    if (t->sink && *t->sink) {
      if (Status st = (*t->sink)(std::string_view(data, take)); !st) {
        t->sinkError = st.error();
        return 0;  // aborts the transfer
      }
    } else {
      r.body.append(data, take);
    }
    r.bodyBytesRead += take;
  }
  if (take < n) {
    // Past the bound: stop reading here; the connection is not reused.
    r.truncated = true;
    return 0;
  }
  return n;
}

}  // namespace

std::optional<std::string> HTTPClientResponse::Header(std::string_view name) const {
  for (const auto& h : headers)
    if (EqualFold(h.name, name)) return h.value;
  return std::nullopt;
}

struct HTTPClient::Impl {
  struct Handle {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    ~Handle() {
      if (multi) curl_multi_cleanup(multi);
      if (easy) curl_easy_cleanup(easy);
    }
  };

  std::mutex mu;
  std::vector<std::unique_ptr<Handle>> idle;  // guarded by mu; the most recently used last

  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;

  std::vector<X509*> roots;  // extra trusted roots; read-only after construction
  Error rootsError;          // the extra roots could not be read: every request fails

  ~Impl() {
    idle.clear();
    if (share) curl_share_cleanup(share);
    for (X509* c : roots) X509_free(c);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->shareLocks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->shareLocks[data].unlock(); }

  static CURLcode AddRoots(CURL*, void* sslctx, void* user) {
    auto* self = static_cast<Impl*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    for (X509* c : self->roots) X509_STORE_add_cert(store, c);  // a duplicate is harmless
    ERR_clear_error();
    return CURLE_OK;
  }

  Result<std::unique_ptr<Handle>> Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    h->easy = curl_easy_init();
    h->multi = curl_multi_init();
    if (!h->easy || !h->multi) return Fail("http client: cannot make a transfer handle");
    return h;
  }

  void Give(std::unique_ptr<Handle> h) {
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(h));
  }
};

HTTPClient::HTTPClient(HTTPClientOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  InitCurlOnce();
  impl_->share = curl_share_init();
  if (impl_->share) {
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  if (!options_.extraRootsFile.empty()) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!info->ssl_version || !std::string_view(info->ssl_version).starts_with("OpenSSL")) {
      impl_->rootsError = Error::New("extra roots need libcurl with OpenSSL");
    } else if (auto pem = ReadBounded(options_.extraRootsFile); !pem) {
      impl_->rootsError = pem.error();
    } else if (auto certs = ParseRoots(*pem, options_.extraRootsFile); !certs) {
      impl_->rootsError = certs.error();
    } else {
      impl_->roots = std::move(*certs);
    }
  }
}

HTTPClient::~HTTPClient() = default;

Result<HTTPClientResponse> HTTPClient::Do(const Context& ctx, const HTTPClientRequest& request) {
  if (impl_->rootsError) return Fail(impl_->rootsError);
  if (!ValidMethod(request.method)) return Failf("http request: invalid method {:?}", request.method);
  if (!request.url.starts_with("http://") && !request.url.starts_with("https://"))
    return Fail("http request: the URL must be absolute http:// or https://");
  for (const auto& h : request.headers)
    if (!ValidHeader(h)) return Failf("http request: invalid header {:?}", h.name);
  if (ctx.Done()) return Fail(ctx.Err());

  // The overall limit: the request's, else the client's; a nearer deadline
  // of the Context wins and is reported as the Context's.
  Duration limit = request.timeout.count() > 0 ? request.timeout : options_.timeout;
  bool contextLimits = false;
  if (auto remaining = ctx.Remaining(); remaining && *remaining <= limit) {
    limit = *remaining;
    contextLimits = true;
  }
  const long limitMS =
      std::max<long>(1, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(limit).count()));

  SC_ASSIGN_OR_RETURN(std::unique_ptr<Impl::Handle> handle, impl_->Take());
  CURL* easy = handle->easy;
  curl_easy_reset(easy);  // options only; live connections and caches stay

  HTTPClientResponse response;
  Transfer transfer;
  transfer.response = &response;
  transfer.maxBody = request.maxBodyBytes;
  transfer.sink = &request.sink;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // No "Expect: 100-continue" round trip before a body.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, limitMS);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, limitMS);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!impl_->roots.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Impl::AddRoots);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, impl_.get());
  }
  if (impl_->share) curl_easy_setopt(easy, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.hasBody) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (request.method != "GET") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLM* multi = handle->multi;
  curl_multi_add_handle(multi, easy);
  CURLcode result = CURLE_OK;
  bool finished = false;
  Error multiError;
  {
    DoneRegistration reg = ctx.OnDone([&transfer, multi] {
      transfer.canceled = true;
      curl_multi_wakeup(multi);
    });
    while (!transfer.canceled) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        multiError = Error::New(fmt::format("http request: {}", curl_multi_strerror(mc)));
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished) break;
      if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
        multiError = Error::New(fmt::format("http request: {}", curl_multi_strerror(mc)));
        break;
      }
    }
    reg.Stop();
  }
  curl_multi_remove_handle(multi, easy);
  curl_slist_free_all(headers);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);  // errbuf goes out of scope

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);

  if (multiError) return Fail(multiError);  // the pair is dropped, not pooled
  impl_->Give(std::move(handle));

  if (transfer.sinkError) return Fail(transfer.sinkError);
  if (finished && result == CURLE_WRITE_ERROR && response.truncated) return response;
  if (finished && result == CURLE_OK) return response;

  // Once the answer's head has arrived, any failure leaves its body
  // incomplete; the cause keeps its own identity beside that.
  auto failed = [&](Error cause) -> Result<HTTPClientResponse> {
    if (!transfer.headDone) return Fail(std::move(cause));
    return Fail(Error::Wrap(fmt::format("{} {}: response body incomplete: {}", request.method, request.url,
                                        cause.text()),
                            Error::Join({errHTTPBodyIncomplete, cause})));
  };
  if (!finished) return failed(ctx.Err());  // canceled
  if (result == CURLE_OPERATION_TIMEDOUT) {
    if (ctx.Done()) return failed(ctx.Err());
    if (contextLimits) return failed(errDeadlineExceeded);
    return failed(errHTTPTimeout);
  }
  if (ctx.Done()) return failed(ctx.Err());
  const std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
  return failed(Error::New(fmt::format("{} {}: {}", request.method, request.url, detail)));
}

}  // namespace sc
