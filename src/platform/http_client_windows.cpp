// The HTTP client on WinHTTP.
//
// Requests run in WinHTTP's asynchronous mode: each step (sending, the
// response head, one piece of the body) is started on the calling thread
// and completes through the status callback, which wakes the caller. The
// caller's wait is bounded by the overall time limit and cut short by the
// Context; either ends the exchange by closing the request handle. The
// exchange's state is shared with WinHTTP's callbacks and lives until the
// last of them (HANDLE_CLOSING), so the caller returns at once even where
// closing the handle does not interrupt a pending receive at once (Wine).
// One session per client: WinHTTP keeps the connections of a session alive
// and reuses them per origin.
//
// Server certificates: without extra roots, WinHTTP verifies the chain
// against the system's store by itself. With extra roots, WinHTTP is told to
// let a root it does not know pass its own check (only that: names, dates
// and usage stay its to check). Either way the client verifies each TLS
// connection itself when WinHTTP is about to write the request on it: the
// chain must be trusted by the system, or (with extra roots) fail only for an
// untrusted root that is byte for byte one of the extra roots, and must pass
// the SSL policy for the host name. A connection that fails is closed before
// the request is written. The check is repeated on every request because a
// connection kept alive is not always this client's own: Wine's WinHTTP pools
// connections per process, not per session, so one that a client with extra
// roots opened would otherwise carry its trust over to a client without them.
#include <windows.h>

#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/http_client.h"
#include "platform/http_client_common.h"
#include "platform/system_error.h"
#include "platform/windows/wide_text.h"

namespace sc {

namespace {

using namespace http_client_internal;
using win::Utf8;
using win::Wide;

constexpr DWORD kReadChunk = 64 << 10;

// The DER bytes of every certificate in a PEM text.
Result<std::vector<std::string>> ParseRoots(const std::string& pem, const std::string& path) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string> out;
  for (size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
    const size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) break;
    const std::string_view block(pem.data() + at, end + kEnd.size() - at);
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                              &size, nullptr, nullptr))
      return Failf("extra roots {}: a certificate is not valid base64", path);
    std::string der(size, '\0');
    CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                         reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr);
    der.resize(size);
    out.push_back(std::move(der));
    at = end;
  }
  if (out.empty()) return Failf("extra roots {}: no certificate in the file", path);
  return out;
}

// The problems WinHTTP reports for a server certificate it refused.
std::string DescribeSecureFailure(DWORD flags) {
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) return "certificate signed by an unknown authority";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) return "certificate is not valid for the host name";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) return "certificate has expired or is not yet valid";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return "certificate has been revoked";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) return "certificate is invalid";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE) return "certificate is not meant for a server";
  return "TLS handshake failed";
}

// The texts of WinHTTP's errors met most, in the words of the POSIX build.
std::string DescribeError(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT: return "could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "connection reset by peer";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "name or service not known";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "invalid response from the server";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW: return "response head too large";
    case ERROR_WINHTTP_SECURE_FAILURE: return "TLS handshake failed";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "TLS handshake failed (secure channel error)";
    default: break;
  }
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
      GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = n ? Utf8(std::wstring_view(text, n)) : fmt::format("winhttp error {}", code);
  if (text) LocalFree(text);
  return SystemError("", std::move(message)).text();
}

struct Handle {
  HINTERNET h = nullptr;
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
};

struct Event {
  HANDLE h;
  explicit Event(bool manualReset) : h(CreateEventW(nullptr, manualReset, FALSE, nullptr)) {}
  ~Event() {
    if (h) CloseHandle(h);
  }
};

}  // namespace

namespace {

// One request's state, shared with WinHTTP's callbacks until the request
// handle's last callback (HANDLE_CLOSING) has run.
// The extra trusted roots.
struct ExtraRoots {
  std::vector<std::string> der;    // read-only after construction
  HCERTSTORE store = nullptr;      // the same roots, offered to chain building

  ~ExtraRoots() {
    if (store) CertCloseStore(store, 0);
  }

  bool Contains(PCCERT_CONTEXT cert) const {
    const std::string_view bytes(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded);
    return std::ranges::find(der, bytes) != der.end();
  }

  // Empty when the server certificate of `request` is trusted for `host`,
  // else what is wrong with it.
  std::string CheckServer(HINTERNET request, const std::wstring& host) const;
};

struct Exchange {
  std::shared_ptr<const ExtraRoots> roots;
  std::wstring host;
  bool verifyServer = false;  // over TLS
  HINTERNET request = nullptr;

  Event wake{false};   // a step completed
  Event closed{true};  // HANDLE_CLOSING of the request handle
  std::atomic<bool> closing{false};

  // Written by the callback before `wake` is set, read by the caller after.
  DWORD completed = 0;
  DWORD error = 0;
  DWORD bytes = 0;
  std::atomic<DWORD> secureFlags{0};
  std::string certProblem;  // set before the handle is closed for it

  // The callbacks' own reference, set while the request handle is open
  // and dropped by its last callback.
  std::shared_ptr<Exchange> self;

  void Close() {
    if (!closing.exchange(true)) WinHttpCloseHandle(request);
  }
};

void CALLBACK OnStatus(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* x = reinterpret_cast<Exchange*>(context);
  if (!x || handle != x->request) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
      if (x->verifyServer) {
        std::string problem = x->roots->CheckServer(handle, x->host);
        if (!problem.empty()) {
          x->certProblem = std::move(problem);
          x->Close();
        }
      }
      return;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info) x->secureFlags = *static_cast<DWORD*>(info);
      return;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      x->completed = status;
      SetEvent(x->wake.h);
      return;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      x->bytes = length;
      x->completed = status;
      SetEvent(x->wake.h);
      return;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      x->error = info ? static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
      x->completed = status;
      SetEvent(x->wake.h);
      return;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
      SetEvent(x->closed.h);
      const std::shared_ptr<Exchange> last = std::move(x->self);  // may free *x on return
      return;
    }
    default:
      return;
  }
}

std::string ExtraRoots::CheckServer(HINTERNET request, const std::wstring& host) const {
  PCCERT_CONTEXT cert = nullptr;
  DWORD size = sizeof cert;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &size) || !cert)
    return "server certificate not available";
  std::unique_ptr<const CERT_CONTEXT, decltype(&CertFreeCertificateContext)> certOwner(cert,
                                                                                     &CertFreeCertificateContext);

  LPSTR serverAuth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = serverAuth;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // The system's engine, with the extra roots offered as further
  // certificates: a chain ending in one of them is built, and marked as
  // ending in an untrusted root.
  if (!CertGetCertificateChain(nullptr, cert, nullptr, store, &para, 0, nullptr, &chain) || !chain)
    return "server certificate chain could not be built";
  std::unique_ptr<const CERT_CHAIN_CONTEXT, decltype(&CertFreeCertificateChain)> chainOwner(
      chain, &CertFreeCertificateChain);

  DWORD errors = chain->TrustStatus.dwErrorStatus;
  bool extraRoot = false;
  if (errors & CERT_TRUST_IS_UNTRUSTED_ROOT) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    extraRoot = simple->cElement > 0 && Contains(simple->rgpElement[simple->cElement - 1]->pCertContext);
    if (!extraRoot) return "certificate signed by an unknown authority";
    errors &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);
  }
  if (errors & CERT_TRUST_IS_NOT_TIME_VALID) return "certificate has expired or is not yet valid";
  if (errors != CERT_TRUST_NO_ERROR) return fmt::format("certificate chain not trusted (status {:#x})", errors);

  HTTPSPolicyCallbackData ssl{};
  ssl.cbStruct = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = extraRoot ? SECURITY_FLAG_IGNORE_UNKNOWN_CA : 0;  // the root was checked above
  ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status))
    return "certificate policy could not be checked";
  if (status.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH)) return "certificate is not valid for the host name";
  if (status.dwError != 0) return fmt::format("certificate refused by the SSL policy ({:#x})", status.dwError);
  return {};
}

}  // namespace

struct HTTPClient::Impl {
  Handle session;
  Error sessionError;
  Error rootsError;  // the extra roots could not be read: every request fails
  std::shared_ptr<ExtraRoots> roots = std::make_shared<ExtraRoots>();
};

HTTPClient::HTTPClient(HTTPClientOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  impl_->session.h = WinHttpOpen(L"site-collector", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (!impl_->session.h) {
    impl_->sessionError = SystemError("http client: WinHttpOpen", LastSystemError());
    return;
  }
  const DWORD notifications = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE |
                              WINHTTP_CALLBACK_FLAG_HANDLES | WINHTTP_CALLBACK_FLAG_SEND_REQUEST;
  if (WinHttpSetStatusCallback(impl_->session.h, &OnStatus, notifications, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    impl_->sessionError = SystemError("http client: WinHttpSetStatusCallback", LastSystemError());
    return;
  }
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(impl_->session.h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  // TLS 1.2 and later only; WinHTTP's own default on older systems still
  // offers TLS 1.0 and leaves 1.2 out. A system that does not know TLS 1.3
  // refuses its flag: then TLS 1.2 alone.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (!WinHttpSetOption(impl_->session.h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(impl_->session.h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }

  if (options_.extraRootsFile.empty()) return;
  auto pem = ReadRootsFile(options_.extraRootsFile);
  if (!pem) {
    impl_->rootsError = pem.error();
    return;
  }
  auto roots = ParseRoots(*pem, options_.extraRootsFile);
  if (!roots) {
    impl_->rootsError = roots.error();
    return;
  }
  impl_->roots->store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  for (const auto& der : *roots) {
    if (!impl_->roots->store ||
        !CertAddEncodedCertificateToStore(impl_->roots->store, X509_ASN_ENCODING,
                                          reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_ALWAYS, nullptr)) {
      impl_->rootsError = Failf("extra roots {}: a certificate could not be read", options_.extraRootsFile).error();
      return;
    }
  }
  impl_->roots->der = std::move(*roots);
}

HTTPClient::~HTTPClient() = default;

Result<HTTPClientResponse> HTTPClient::Do(const Context& ctx, const HTTPClientRequest& request) {
  if (impl_->sessionError) return Fail(impl_->sessionError);
  if (impl_->rootsError) return Fail(impl_->rootsError);
  SC_TRY(CheckRequest(ctx, request));
  const Limit limit = RequestLimit(ctx, request, options_);
  const SteadyTime deadline = SteadyClock::now() + limit.limit;
  auto failure = [&](std::string_view detail) {
    return Fail(Error::New(fmt::format("{} {}: {}", request.method, request.url, detail)));
  };

  const std::wstring url = Wide(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return failure("invalid URL");
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                      std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

  Handle connect;
  connect.h = WinHttpConnect(impl_->session.h, host.c_str(), parts.nPort, 0);
  if (!connect.h) return failure(DescribeError(GetLastError()));

  auto exchange = std::make_shared<Exchange>();
  Exchange& x = *exchange;
  x.roots = impl_->roots;
  x.host = host;
  x.verifyServer = secure;
  x.request = WinHttpOpenRequest(connect.h, Wide(request.method).c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                 WINHTTP_DEFAULT_ACCEPT_TYPES,
                                 (secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                                     WINHTTP_FLAG_ESCAPE_DISABLE_QUERY);
  if (!x.request) return failure(DescribeError(GetLastError()));
  // From here on the callbacks hold the exchange until the request
  // handle's last one, and the handle is closed through `finish`.
  x.self = exchange;
  DWORD_PTR contextValue = reinterpret_cast<DWORD_PTR>(&x);
  WinHttpSetOption(x.request, WINHTTP_OPTION_CONTEXT_VALUE, &contextValue, sizeof contextValue);
  auto finish = [&] { x.Close(); };

  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
  bool configured = WinHttpSetOption(x.request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never) &&
                    WinHttpSetOption(x.request, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);
  if (configured && secure && !impl_->roots->der.empty()) {
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;  // checked by CheckServer instead
    configured = WinHttpSetOption(x.request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
  }
  const int ms = static_cast<int>(std::min<long>(limit.Milliseconds(), INT_MAX));
  // Each step's own limit is the overall one, the wait for the answer's
  // head included: a step never outlives the exchange's end by much where
  // closing the handle does not interrupt it.
  DWORD headMS = static_cast<DWORD>(ms);
  configured = configured && WinHttpSetTimeouts(x.request, ms, ms, ms, ms) &&
               WinHttpSetOption(x.request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headMS, sizeof headMS);
  std::wstring headers;
  for (const auto& h : request.headers) headers += Wide(h.name) + L": " + Wide(h.value) + L"\r\n";
  if (request.hasBody && request.body.empty()) headers += L"Content-Length: 0\r\n";
  if (configured && !headers.empty())
    configured = WinHttpAddRequestHeaders(x.request, headers.c_str(), static_cast<DWORD>(headers.size()),
                                          WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
  if (!configured) {
    const DWORD code = GetLastError();
    finish();
    return failure(DescribeError(code));
  }

  Event cancel(true);
  DoneRegistration reg = ctx.OnDone([h = cancel.h] { SetEvent(h); });

  // Waits for the step just started; its error otherwise. The wait ends at
  // the deadline or when the Context ends.
  auto step = [&](DWORD want) -> Status {
    const HANDLE handles[] = {x.wake.h, cancel.h, x.closed.h};
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      if (left <= 0) return Fail(TimeoutError(ctx, limit));
      const DWORD w = WaitForMultipleObjects(3, handles, FALSE, static_cast<DWORD>(std::min<long long>(left, 60000)));
      if (w == WAIT_TIMEOUT) continue;
      if (w == WAIT_OBJECT_0 + 1) return Fail(ctx.Err());
      if (w == WAIT_OBJECT_0 && x.completed == want) return {};
      if (!x.certProblem.empty()) return failure(x.certProblem);
      if (w != WAIT_OBJECT_0) return failure("request handle closed");
      if (x.error == ERROR_WINHTTP_TIMEOUT) return Fail(TimeoutError(ctx, limit));
      if (x.error == ERROR_WINHTTP_SECURE_FAILURE) return failure(DescribeSecureFailure(x.secureFlags));
      return failure(DescribeError(x.error));
    }
  };
  auto started = [&](BOOL ok) -> Status {
    if (ok) return {};
    const DWORD code = GetLastError();
    if (!x.certProblem.empty()) return failure(x.certProblem);
    return failure(DescribeError(code));
  };

  HTTPClientResponse response;
  BodyBound body(response, request);
  bool headDone = false;  // the final answer's head has arrived
  Error headError;        // the head check's refusal
  auto exchangeAll = [&]() -> Status {
    LPVOID data = request.hasBody && !request.body.empty() ? const_cast<char*>(request.body.data())
                                                             : WINHTTP_NO_REQUEST_DATA;
    const DWORD length = request.hasBody ? static_cast<DWORD>(request.body.size()) : 0;
    SC_TRY(started(WinHttpSendRequest(x.request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, length, length,
                                      contextValue)));
    SC_TRY(step(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE));
    SC_TRY(started(WinHttpReceiveResponse(x.request, nullptr)));
    SC_TRY(step(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE));

    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(x.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      return failure(DescribeError(GetLastError()));
    response.status = static_cast<int>(status);
    size = 0;
    WinHttpQueryHeaders(x.request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                        WINHTTP_NO_HEADER_INDEX);
    std::wstring head(size / sizeof(wchar_t) + 1, L'\0');
    if (size > 0 && WinHttpQueryHeaders(x.request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                                        head.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
      head.resize(size / sizeof(wchar_t));
      const std::string text = Utf8(head);
      HeadState ignored;  // WinHTTP hands over the final head only
      for (size_t at = 0; at < text.size();) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos) end = text.size();
        TakeHeadLine(response, ignored, std::string_view(text).substr(at, end - at));
        at = end + 2;
      }
    }
    headDone = true;
    if (request.onHead) {
      if (Status st = request.onHead(response); !st) {
        headError = st.error();
        return st;
      }
    }
    if (request.method == "HEAD" || response.status == 204 || response.status == 304) return {};
    std::optional<size_t> announced;
    if (auto text = response.Header("Content-Length")) {
      size_t n = 0;
      const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
      if (ec == std::errc() && end == text->data() + text->size()) announced = n;
    }

    // One byte past the bound is asked for, to tell a body of exactly the
    // bound from a longer one; nothing past it is read.
    std::vector<char> buf(kReadChunk);
    for (;;) {
      const DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), body.Room() + 1));
      SC_TRY(started(WinHttpReadData(x.request, buf.data(), want, nullptr)));
      SC_TRY(step(WINHTTP_CALLBACK_STATUS_READ_COMPLETE));
      if (x.bytes == 0) {
        // The end of the body: where the head announced its length, all of
        // it must have come (a connection that closes early reads as an end).
        if (announced && response.bodyBytesRead < *announced)
          return failure(fmt::format("connection closed after {} of {} body bytes", response.bodyBytesRead, *announced));
        return {};
      }
      if (!body.Take(std::string_view(buf.data(), x.bytes))) {
        if (body.SinkError()) return Fail(body.SinkError());
        return {};  // truncated at the bound; the connection is not reused
      }
    }
  };
  Status result = exchangeAll();
  reg.Stop();
  finish();
  if (!result) {
    if (body.SinkError() || headError) return Fail(result.error());
    // Once the answer's head has arrived, any failure leaves its body
    // incomplete; the cause keeps its own identity beside that.
    return Fail(CutShort(request, headDone, result.error()));
  }
  return response;
}

}  // namespace sc
