/*
 * Seals bytes with AES-256-GCM under a machine key kept in a file, opens them again, and prepares
 * the folder for the sealed files. Sealing loads the key or creates it on first use, while opening
 * only loads it. Both pass the key and the label to the cipher and wipe their copy of the key
 * afterwards. The folder preparation is independent of the key: it checks for links, creates the
 * folder, then checks its owner and sets its mode.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/uuid.h"
#include "platform/files.h"
#include "platform/folder.h"
#include "platform/sealed.h"

namespace sc {

const Error errCredentialPathLink =
    Error::New("command credentials cannot be stored through junctions or symbolic links");
const Error errCredentialDirectoryLink = Error::New("command credential directory must not be a link");

namespace {

// The blob starts with these 4 bytes; with nonce and tag, a blob is 4 + 12 + 16 = 32 bytes longer
// than its plain text.
constexpr std::string_view kMagic = "SCS1";
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr std::string_view kDefaultKeyPath = "/var/lib/site-collector/machine-seal.key";

const Error errSealFailed = Error::New("local command identity cannot be sealed");
const Error errOpenFailed = Error::New("sealed data cannot be opened");

Error SystemError(std::string_view step, const std::string& path, int err) {
  return Error::New(fmt::format("{} {}: {}", step, path, std::strerror(err)));
}

// Reads the key from an open descriptor after checking what it is: a
// regular file of exactly 32 bytes, owned by the effective user and
// private to it.
Result<std::string> ReadKey(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SystemError("stat", path, errno));
  // The mask 077 covers all group and other permissions, so 0600 and 0400 pass and 0640 is
  // refused.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size != static_cast<off_t>(kKeyBytes))
    return Failf("machine seal key {} is not a private key file of this user", path);
  std::string key(kKeyBytes, '\0');
  size_t got = 0;
  while (got < kKeyBytes) {
    const ssize_t n = ::pread(fd, key.data() + got, kKeyBytes - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the file ended early, for instance because it shrank after the size check.
    if (n <= 0) return Failf("machine seal key {} cannot be read", path);
    got += static_cast<size_t>(n);
  }
  return key;
}

// The key, or nullopt when the file does not exist.
Result<std::optional<std::string>> LoadKey(const std::string& path) {
  // A link in the last place makes open fail with an error other than ENOENT, so it is reported
  // and not mistaken for a missing key.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return Fail(SystemError("open", path, errno));
  }
  auto key = ReadKey(fd, path);
  ::close(fd);
  if (!key) return Fail(key.error());
  return std::optional<std::string>(std::move(*key));
}

// The machine key, created on first use. Its folder must not be a link;
// the file appears whole through a hard link that fails when it exists, so
// of two creators one wins and the other reads the winner's key. An
// existing file that is not a proper key is refused, never replaced.
Result<std::string> LoadOrCreateKey(const std::string& path) {
  SC_ASSIGN_OR_RETURN(std::optional<std::string> existing, LoadKey(path));
  if (existing) return std::move(*existing);
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    SC_TRY(MakeDirectories(dir, 0700));
    SC_ASSIGN_OR_RETURN(const PathInfo info, LinkInfo(dir));
    if (info.kind != EntryKind::kDirectory) return Failf("machine seal key folder {} must not be a link", dir);
  }
  std::string key(kKeyBytes, '\0');
  SC_TRY(RandomBytes(reinterpret_cast<uint8_t*>(key.data()), key.size()));
  // The temporary file lies in the key's own folder because a hard link cannot cross file systems.
  const std::string temp = path + ".new-" + NewUUIDString();
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(SystemError("create", temp, errno));
  // A short write counts as a failure. The fsync comes before the link, so that the final name is
  // not given to a key whose bytes have yet to reach the disk.
  const bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  // A hard link into place fails when another process got there first;
  // the temporary name is removed either way.
  const int linked = written ? ::link(temp.c_str(), path.c_str()) : -1;
  // Saved at once, since the calls that follow may change errno.
  const int err = errno;
  ::unlink(temp.c_str());
  OPENSSL_cleanse(key.data(), key.size());
  if (!written) return Failf("machine seal key {} cannot be written", path);
  // EEXIST means that another creator won, which is no failure: the key is read back from the file
  // below, whoever wrote it.
  if (linked != 0 && err != EEXIST) return Fail(SystemError("create", path, err));
  SC_ASSIGN_OR_RETURN(std::optional<std::string> created, LoadKey(path));
  if (!created) return Failf("machine seal key {} disappeared", path);
  return std::move(*created);
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext NewCipher() { return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

Result<std::string> Encrypt(std::string_view key, std::string_view label, std::string_view plain) {
  std::string nonce(kNonceBytes, '\0');
  SC_TRY(RandomBytes(reinterpret_cast<uint8_t*>(nonce.data()), nonce.size()));
  CipherContext c = NewCipher();
  std::string out(kMagic);
  out += nonce;
  const size_t head = out.size();
  // For 100 bytes of plain text the blob has 132: the cipher text starts at 16 (`head`) and the
  // tag at 116.
  out.resize(head + plain.size() + kTagBytes);
  int n = 0, m = 0;
  // The order matters: choose the cipher, set the nonce length, then give key and nonce. The
  // update without an output buffer feeds the label in as associated data, which must precede the
  // plain text. The tag exists only after the final step.
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.get(), nullptr, nullptr, Bytes(key), Bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(c.get(), nullptr, &n, Bytes(label), static_cast<int>(label.size())) != 1 ||
      EVP_EncryptUpdate(c.get(), Bytes(out) + head, &n, Bytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), Bytes(out) + head + n, &m) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, Bytes(out) + head + plain.size()) != 1)
    return Fail(errSealFailed);
  return out;
}

Result<std::string> Decrypt(std::string_view key, std::string_view label, std::string_view sealed) {
  // The minimum of 32 bytes keeps the subtraction of the tag size below from wrapping; a blob of
  // exactly 32 bytes holds an empty plain text.
  if (sealed.size() < kMagic.size() + kNonceBytes + kTagBytes || !sealed.starts_with(kMagic))
    return Fail(errOpenFailed);
  const std::string_view nonce = sealed.substr(kMagic.size(), kNonceBytes);
  const std::string_view body = sealed.substr(kMagic.size() + kNonceBytes);
  const std::string_view cipher = body.substr(0, body.size() - kTagBytes);
  // A copy, because the control call takes a pointer to mutable bytes.
  std::string tag(body.substr(cipher.size()));
  std::string plain(cipher.size(), '\0');
  CipherContext c = NewCipher();
  int n = 0, m = 0;
  // Mirrors the steps of `Encrypt`, except that the expected tag is set before the final step,
  // which compares it and fails on a mismatch.
  if (!c || EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.get(), nullptr, nullptr, Bytes(key), Bytes(nonce)) != 1 ||
      EVP_DecryptUpdate(c.get(), nullptr, &n, Bytes(label), static_cast<int>(label.size())) != 1 ||
      EVP_DecryptUpdate(c.get(), Bytes(plain), &n, Bytes(cipher), static_cast<int>(cipher.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, Bytes(tag)) != 1 ||
      EVP_DecryptFinal_ex(c.get(), Bytes(plain) + n, &m) != 1) {
    // The update has already written decrypted bytes before the tag is checked, so they are wiped
    // and never returned.
    OPENSSL_cleanse(plain.data(), plain.size());
    return Fail(errOpenFailed);
  }
  return plain;
}

}  // namespace

std::string MachineSealKeyPath() {
  // A variable that is set but empty counts as unset.
  if (const char* p = std::getenv("SITE_COLLECTOR_SEAL_KEY"); p && *p) return p;
  return std::string(kDefaultKeyPath);
}

Result<std::string> SealLocalControl(const std::string&, std::string_view plain, std::string_view label) {
  SC_ASSIGN_OR_RETURN(std::string key, LoadOrCreateKey(MachineSealKeyPath()));
  auto sealed = Encrypt(key, label, plain);
  // Reached whether or not the encryption succeeded, so the key is wiped in both cases.
  OPENSSL_cleanse(key.data(), key.size());
  return sealed;
}

Result<std::string> OpenLocalControl(const std::string&, std::string_view sealed, std::string_view label) {
  SC_ASSIGN_OR_RETURN(std::optional<std::string> loaded, LoadKey(MachineSealKeyPath()));
  // No key is created here: a new one could not open an existing blob. A missing key file gives
  // the same error as a blob that fails its check.
  if (!loaded) return Fail(errOpenFailed);
  std::string& key = *loaded;
  auto plain = Decrypt(key, label, sealed);
  OPENSSL_cleanse(key.data(), key.size());
  return plain;
}

Status SecureControlDirectory(const std::string& folder) {
  // Every ancestor is examined before anything is created, because creating folders would follow a
  // link among them.
  for (const std::string& up : PathAncestors(folder)) {
    auto info = LinkInfo(up);
    if (!info) {
      if (Is(info.error(), errNotExist)) continue;  // created below
      return Fail(info.error());
    }
    if (info->kind == EntryKind::kLink) return Fail(errCredentialPathLink);
  }
  SC_TRY(MakeDirectories(folder, 0700));
  SC_ASSIGN_OR_RETURN(const PathInfo info, LinkInfo(folder));
  // The ancestors do not include the folder itself, so a link or another kind of entry in its
  // place is caught here.
  if (info.kind != EntryKind::kDirectory) return Fail(errCredentialDirectoryLink);
  // The folder's owner is the current user (it was made by this process or
  // is refused below); its mode is the access list.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return Fail(SystemError("stat", folder, errno));
  if (st.st_uid != ::geteuid()) return Failf("command credential directory {} belongs to another user", folder);
  // Sets the mode explicitly, since a folder that already existed keeps its old one through the
  // creation above.
  return SetFileMode(folder, 0700);
}

}  // namespace sc
