/*
 * Turns ALGO=HEX text into an algorithm and a digest, and hashes an open file through OpenSSL to
 * compare with it. One table serves both parsing and messages, while a separate switch picks the
 * OpenSSL digest. ParseChecksum lowers the case of the digits it accepts and FileDigest writes
 * lower case, which is what lets ChecksumMismatch compare the two as plain strings.
 */
#include "cli/Checksum.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "System/IdRuntime.h"
#include "System/IdSys.h"

namespace quill::cli {

namespace {

struct TAlgorithmInfo {
  TChecksumAlgorithm algorithm;
  std::string_view name;
  std::string_view alias;
  std::size_t hexLength;
};

// Two hex digits stand for each digest byte, so SHA-256's 32 bytes give 64. A new algorithm needs
// a row here and a case in Digest: without them Info falls back to the first row and Digest to
// SHA-256.
constexpr TAlgorithmInfo kAlgorithms[] = {
    {TChecksumAlgorithm::kSha256, "sha256", "sha-256", 64},
    {TChecksumAlgorithm::kSha1, "sha1", "sha-1", 40},
    {TChecksumAlgorithm::kMd5, "md5", "md5", 32},
};

const TAlgorithmInfo& Info(TChecksumAlgorithm algorithm) {
  for (const TAlgorithmInfo& info : kAlgorithms) {
    if (info.algorithm == algorithm) return info;
  }
  return kAlgorithms[0];
}

const EVP_MD* Digest(TChecksumAlgorithm algorithm) {
  switch (algorithm) {
    case TChecksumAlgorithm::kSha1:
      return EVP_sha1();
    case TChecksumAlgorithm::kMd5:
      return EVP_md5();
    case TChecksumAlgorithm::kSha256:
      break;
  }
  return EVP_sha256();
}

// Lets unique_ptr free the context on every way out of FileDigest, the throws included.
struct TContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::optional<TChecksum> ParseChecksum(std::string_view text, std::string& error) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    error = FormatEnglish("--checksum needs ALGO=HEX (sha256, sha1 or md5), not '%s'", text);
    return std::nullopt;
  }
  // The split is at the first "=", so a second one stays in the hex part and fails the length or
  // the digit test.
  const std::string_view name = text.substr(0, eq);
  std::string_view hex = text.substr(eq + 1);
  for (const TAlgorithmInfo& info : kAlgorithms) {
    if (!SameText(name, info.name) && !SameText(name, info.alias)) continue;
    // The length is tested before the digits, so "sha1=xyz" is reported as having 3 digits instead
    // of 40, not as bad hex.
    if (hex.size() != info.hexLength) {
      error = FormatEnglish("a %s checksum has %d hex digits, '%s' has %d", info.name, info.hexLength, hex,
                            hex.size());
      return std::nullopt;
    }
    TChecksum checksum;
    checksum.algorithm = info.algorithm;
    for (char c : hex) {
      const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!digit) {
        error = FormatEnglish("'%s' is not a hex digest", hex);
        return std::nullopt;
      }
      checksum.hex.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return checksum;
  }
  error = FormatEnglish("unknown checksum '%s' (sha256, sha1 or md5)", name);
  return std::nullopt;
}

std::string_view AlgorithmName(TChecksumAlgorithm algorithm) { return Info(algorithm).name; }

std::string FileDigest(int fd, TChecksumAlgorithm algorithm) {
  std::unique_ptr<EVP_MD_CTX, TContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), Digest(algorithm), nullptr) != 1) {
    throw EReadError("cannot start a digest");
  }
  // One large block: the file is usually in the page cache, and the digest is the slow part.
  constexpr std::size_t kBlock = 1 << 20;
  std::vector<unsigned char> block(kBlock);
  off_t offset = 0;
  for (;;) {
    // A read may return less than a block; the offset moves on by what came, so the next read
    // continues exactly there.
    const ssize_t n = ::pread(fd, block.data(), block.size(), offset);
    if (n < 0) {
      // A signal interrupted the read before any byte came, so the same offset is tried again.
      if (errno == EINTR) continue;
      // Saved at once, since the calls that build the message may change errno.
      const int error = errno;
      throw EReadError(FormatEnglish("cannot read the file for its digest: %s", std::strerror(error)));
    }
    // Zero is the end of the file; an empty file gets here at once and yields the digest of no
    // bytes.
    if (n == 0) break;
    EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(n));
    offset += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0x3F becomes "3", then "f".
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

std::string ChecksumMismatch(int fd, const TChecksum& expected, const std::string& name) {
  const std::string actual = FileDigest(fd, expected.algorithm);
  if (actual == expected.hex) return {};
  return FormatEnglish("'%s' does not match its checksum: %s %s, not %s as asked; the file is kept", name,
                       AlgorithmName(expected.algorithm), actual, expected.hex);
}

}  // namespace quill::cli
