// The central client's update requests: the release manifest and the
// streamed, verified download of the release.
#include <charconv>

#include <fmt/format.h>

#include "base/crypto.h"
#include "collector/central/central_client.h"
#include "collector/update/update_files.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/paths.h"

namespace sc {

const Error errUpdateNeedsHTTPS = Error::New("software updates require the paired HTTPS server");
const Error errInvalidUpdateManifestAnswer = Error::New("invalid software update manifest");

namespace {

// The kind of every download failure with an operator message of its own.
const Error errUpdateDownloadKind = Error::New("software update download failed");

Error DownloadError(std::string_view message, const Error& cause = Error()) {
  if (!cause) return Error::Wrap(std::string(message), errUpdateDownloadKind);
  return Error::Wrap(std::string(message), Error::Join({errUpdateDownloadKind, cause}));
}

// Update requests travel only to an HTTPS origin; the text is the origin
// rule's own error when the pairing's server is no origin at all.
Status RequireHTTPS(const Identity& identity) {
  SC_ASSIGN_OR_RETURN(std::string origin, serverURL(identity.Server));
  if (!origin.starts_with("https://")) return Fail(errUpdateNeedsHTTPS);
  return Ok();
}

bool IsRedirectHead(const HTTPClientResponse& r) {
  const int s = r.status;
  return (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && r.Header("Location").has_value();
}

}  // namespace

std::string UpdateDownloadTimedOut(int64_t received, int64_t size) {
  return fmt::format("The update download timed out after receiving {} of {} bytes.", received, size);
}

std::string UpdateDownloadIncomplete(int64_t received, int64_t size) {
  return fmt::format("The update download did not complete at the expected size ({} of {} bytes).", received, size);
}

bool IsUpdateDownloadError(const Error& err) { return Is(err, errUpdateDownloadKind); }

Result<sc::UpdateManifest> CentralClient::UpdateManifest(const Context& ctx, const Identity& identity,
                                                         std::string_view platform) {
  SC_TRY(RequireHTTPS(identity));
  RequestOptions options;
  options.maxBodyBytes = kMaxUpdateManifestBytes;
  options.timeout = UpdateManifestLimit;
  SC_ASSIGN_OR_RETURN(HTTPClientResponse response,
                      requestRaw(ctx, "GET", "/update?platform=" + QueryEscape(platform), std::nullopt, identity, {},
                                 options));
  if (response.status != 200) return Fail(centralHTTPError(response.status, response.body, identity.Token));
  sc::UpdateManifest manifest;
  if (!json::DecodeStrict(response.body, manifest)) return Fail(errInvalidUpdateManifestAnswer);
  return manifest;
}

Result<UpdateCandidate> CentralClient::downloadUpdate(const Context& ctx, const std::string& stagingFolder,
                                                      const Identity& identity, const sc::UpdateManifest& manifest) {
  auto staging = LinkInfo(stagingFolder);
  if (!staging || staging->kind != EntryKind::kDirectory)
    return Fail(DownloadError(kUpdateFolderUnavailable, staging ? Error() : staging.error()));

  auto folder = CreateTempFolder(stagingFolder, kUpdateCandidatePrefix);
  if (!folder) return Fail(DownloadError(kUpdateFolderNotCreated, folder.error()));
  // From here on every way out but success removes the folder, after the
  // file in it has been closed.
  std::optional<File> file;
  auto failed = [&](Error err) -> std::unexpected<Error> {
    if (file) (void)file->Close();
    file.reset();
    (void)RemoveTree(*folder);
    return Fail(std::move(err));
  };

  const std::string path = JoinPath(*folder, std::string(UpdateExecutableName()));
  {
    auto created = CreateNewFile(path);
    if (!created) return failed(DownloadError(kUpdateFileNotCreated, created.error()));
    file.emplace(std::move(*created));
  }

  if (Status https = RequireHTTPS(identity); !https) return failed(https.error());
  std::string_view target = manifest.DownloadPath;
  if (target.starts_with(kSiteAgentBasePath)) target.remove_prefix(kSiteAgentBasePath.size());
  RequestOptions options;
  options.timeout = UpdateDownloadLimit;
  // One byte past the size is read, to tell a longer body from a whole one.
  options.maxBodyBytes = static_cast<size_t>(manifest.Size) + 1;
  auto request = newRequest("GET", target, std::nullopt, identity, {}, options);
  if (!request) return failed(request.error());

  // What the transfer has seen, filled in by the head check and the sink.
  struct Progress {
    bool head = false;      // the final answer's head arrived
    int status = 0;
    bool redirect = false;
    std::string errorBody;  // the first 4,096 bytes of a refusal's body
    Error sizeDiffers;      // the announced length was refused
    Error writeError;       // the file refused a piece
    int64_t received = 0;   // body bytes of a 200 answer, written and digested
  } seen;
  SHA256Hasher hasher;
  request->onHead = [&](const HTTPClientResponse& head) -> Status {
    seen.head = true;
    seen.status = head.status;
    seen.redirect = IsRedirectHead(head);
    if (head.status != 200) return Ok();  // its body is the refusal's text, read below
    if (auto announced = head.Header("Content-Length")) {
      int64_t n = -1;
      const auto [end, ec] = std::from_chars(announced->data(), announced->data() + announced->size(), n);
      if (ec != std::errc() || end != announced->data() + announced->size() || n != manifest.Size) {
        seen.sizeDiffers = DownloadError(kUpdateSizeDiffers);
        return Fail(seen.sizeDiffers);
      }
    }
    return Ok();
  };
  const Error enough = Error::New("refusal body read");
  request->sink = [&](std::string_view chunk) -> Status {
    if (seen.status != 200) {
      seen.errorBody.append(chunk.substr(0, kMaxErrorBytes - seen.errorBody.size()));
      if (seen.errorBody.size() >= kMaxErrorBytes) return Fail(enough);
      return Ok();
    }
    if (Status st = file->Write(chunk); !st) {
      seen.writeError = st.error();
      return st;
    }
    hasher.Write(chunk);
    seen.received += static_cast<int64_t>(chunk.size());
    return Ok();
  };

  auto response = client().Do(ctx, *request);
  // Before an answer arrived (or for a redirect), it is a failed request
  // like any other; a refusal keeps its status and vetted reason.
  if (!seen.head || seen.redirect) return failed(errCentralConnection);
  if (seen.status != 200) return failed(centralHTTPError(seen.status, seen.errorBody, identity.Token));
  if (seen.sizeDiffers) return failed(seen.sizeDiffers);
  if (!response) {
    const Error& err = response.error();
    if (!seen.writeError && (Is(err, errHTTPTimeout) || Is(err, errDeadlineExceeded)))
      return failed(DownloadError(UpdateDownloadTimedOut(seen.received, manifest.Size), err));
    return failed(DownloadError(UpdateDownloadIncomplete(seen.received, manifest.Size), err));
  }
  if (seen.received != manifest.Size)
    return failed(DownloadError(UpdateDownloadIncomplete(seen.received, manifest.Size)));
  const std::string digest = HexEncode(hasher.Sum());
  if (digest != manifest.SHA256) return failed(DownloadError(kUpdateChecksumDiffers));

  Status saved = file->Sync();
  Status closed = file->Close();
  if (!saved || !closed)
    return failed(DownloadError(kUpdateNotSaved, Error::Join({ErrorOf(saved), ErrorOf(closed)})));
  return UpdateCandidate{manifest.Version, path, digest, manifest.Size};
}

}  // namespace sc
