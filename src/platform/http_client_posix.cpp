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
#include <openssl/x509v3.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/http_client.h"
#include "platform/http_client_common.h"

namespace sc {

namespace {

using namespace http_client_internal;

constexpr size_t kMaxIdleHandles = 8;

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
    // Works out the certificate's cached extensions now: the handshakes of
    // several threads share it, and OpenSSL fills that cache on first use.
    X509_check_purpose(cert, -1, 0);
    out.push_back(cert);
  }
  ERR_clear_error();  // the loop ends on the "no start line" of the end of input
  BIO_free(bio);
  if (out.empty()) return Failf("extra roots {}: no certificate in the file", path);
  return out;
}

// One request's view of the transfer, handed to the callbacks.
struct Transfer {
  HTTPClientResponse* response = nullptr;
  BodyBound* body = nullptr;
  std::atomic<bool> canceled{false};
  HeadState head;
  const HTTPHeadCheck* onHead = nullptr;
  Error headError;  // the head check's refusal
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const bool before = t->head.done;
  TakeHeadLine(*t->response, t->head, std::string_view(data, n));
  if (!before && t->head.done && t->onHead) {
    // The final head is complete: the caller judges it before any body.
    t->response->status = t->head.lastStatus;
    if (Status st = (*t->onHead)(*t->response); !st) {
      t->headError = st.error();
      return 0;  // stops the transfer
    }
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Past the bound or refused by the sink: 0 stops the transfer here, and
  // the connection is not reused.
  return t->body->Take(std::string_view(data, n)) ? n : 0;
}

}  // namespace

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
    // TLS sessions are not shared: with libcurl 7.88 and OpenSSL 3 one
    // handshake was seen copying a shared session, outside the share's
    // lock, while another thread freed part of it. Each pooled handle
    // keeps its own connection and session.
  }
  if (!options_.extraRootsFile.empty()) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!info->ssl_version || !std::string_view(info->ssl_version).starts_with("OpenSSL")) {
      impl_->rootsError = Error::New("extra roots need libcurl with OpenSSL");
    } else if (auto pem = ReadRootsFile(options_.extraRootsFile); !pem) {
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
  SC_TRY(CheckRequest(ctx, request));
  const Limit limit = RequestLimit(ctx, request, options_);
  const long limitMS = limit.Milliseconds();

  SC_ASSIGN_OR_RETURN(std::unique_ptr<Impl::Handle> handle, impl_->Take());
  CURL* easy = handle->easy;
  curl_easy_reset(easy);  // options only; live connections and caches stay

  HTTPClientResponse response;
  BodyBound body(response, request);
  Transfer transfer;
  transfer.response = &response;
  transfer.body = &body;
  if (request.onHead) transfer.onHead = &request.onHead;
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

  if (transfer.headError) return Fail(transfer.headError);
  if (body.SinkError()) return Fail(body.SinkError());
  if (finished && result == CURLE_WRITE_ERROR && response.truncated) return response;
  if (finished && result == CURLE_OK) return response;

  // Once the answer's head has arrived, any failure leaves its body
  // incomplete; the cause keeps its own identity beside that.
  auto failed = [&](Error cause) { return Fail(CutShort(request, transfer.head.done, std::move(cause))); };
  if (!finished) return failed(ctx.Err());  // canceled
  if (result == CURLE_OPERATION_TIMEDOUT) return failed(TimeoutError(ctx, limit));
  if (ctx.Done()) return failed(ctx.Err());
  const std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
  return failed(Error::New(fmt::format("{} {}: {}", request.method, request.url, detail)));
}

}  // namespace sc
