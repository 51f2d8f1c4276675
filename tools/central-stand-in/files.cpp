/*
 * File reading, hashing and writing through C stdio, with raw descriptors where a flush to disk is
 * needed. Reading, hashing and generating work in 64 KiB blocks, so hashing or generating a large
 * file never holds it whole in memory. Failures come back as error results naming the path, after
 * the open file has been closed.
 */
#include "files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <openssl/evp.h>

namespace standin {

sc::Result<std::string> ReadSmallFile(const std::string& path, size_t limit) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return sc::Failf("open {}: no such file", path);
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    out.append(buf, n);
    // Checked after each block, so a file of exactly `limit` bytes passes and an oversized one is
    // dropped at most one block past the limit.
    if (out.size() > limit) {
      std::fclose(f);
      return sc::Failf("read {}: file too large", path);
    }
  }
  // fread returns 0 both at the end and on an error; only ferror tells them apart, and it must be
  // asked before fclose.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return sc::Failf("read {}: read error", path);
  return out;
}

sc::Result<FileDigest> DigestFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return sc::Failf("open {}: no such file", path);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  FileDigest out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    EVP_DigestUpdate(ctx, buf, n);
    out.size += n;
  }
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  unsigned char digest[32];
  unsigned int len = 0;
  // Finished even after a read error, so that the context is freed on one path before the result
  // is decided.
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  if (failed) return sc::Failf("read {}: read error", path);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : digest) {
    // High half first: the byte 0xA7 gives "a7", and 32 bytes give 64 digits.
    out.sha256.push_back(kHex[b >> 4]);
    out.sha256.push_back(kHex[b & 15]);
  }
  return out;
}

sc::Status WriteReleaseFile(const std::string& path, uint64_t size, uint64_t seed) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return sc::Failf("create {}: failed", path);
  std::string buf;
  for (uint64_t at = 0; at < size;) {
    const uint64_t n = std::min<uint64_t>(size - at, 1 << 16);
    buf.resize(n);
    // The byte depends on the seed and the absolute offset, so the block size has no effect on the
    // content.
    for (uint64_t i = 0; i < n; ++i) buf[i] = ReleaseByte(seed, at + i);
    if (std::fwrite(buf.data(), 1, n, f) != n) {
      std::fclose(f);
      return sc::Failf("write {}: failed", path);
    }
    at += n;
  }
  // fclose writes out what stdio still buffers, so a full disk may show only here.
  if (std::fclose(f) != 0) return sc::Failf("write {}: failed", path);
  return sc::Ok();
}

sc::Status WriteFileAtomic(const std::string& path, const std::string& content) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return sc::Failf("write {}: cannot create", tmp);
  size_t done = 0;
  while (done < content.size()) {
    // write may take fewer bytes than asked; the loop goes on from `done`.
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) {
      ::close(fd);
      return sc::Failf("write {}: write error", tmp);
    }
    done += static_cast<size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  // The data must reach the disk before the rename, or a crash could leave `path` naming an
  // incomplete file.
  if (!synced || std::rename(tmp.c_str(), path.c_str()) != 0) return sc::Failf("write {}: cannot replace", path);
  return sc::Ok();
}

}  // namespace standin
