#pragma once

// --checksum ALGO=HEX: the digest a download must have before its .part file is renamed.
//
// The digest is taken from the bytes on disk once the transfer is whole, not from the bytes as
// they arrived: a resumed file, a segmented one and one whose first part came from an earlier
// run are all checked the same way, and a fault of the file system shows as a mismatch too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quill::cli {

enum class TChecksumAlgorithm : uint8_t { kSha256, kSha1, kMd5 };

struct TChecksum {
  TChecksumAlgorithm algorithm = TChecksumAlgorithm::kSha256;
  std::string hex;  // lower case, of the algorithm's length
};

// "sha256=HEX", "sha1=HEX" or "md5=HEX"; the name is read without regard to case, "sha-256"
// and "sha-1" are taken too, the hex digits in either case. Returns nothing with `error` set to
// a one-line reason otherwise (an unknown name, a wrong length, a byte that is not a hex digit).
std::optional<TChecksum> ParseChecksum(std::string_view text, std::string& error);

// "sha256", "sha1", "md5".
std::string_view AlgorithmName(TChecksumAlgorithm algorithm);

// The lower-case hex digest of everything in the open file `fd`, read from offset 0 with
// positional reads (the descriptor's own position is left alone). Throws EReadError when the
// file cannot be read.
std::string FileDigest(int fd, TChecksumAlgorithm algorithm);

// Checks the open file `fd` (shown as `name`) against `expected`: empty when it matches, else
// the line that says it does not (the file is left as it is). Throws EReadError.
std::string ChecksumMismatch(int fd, const TChecksum& expected, const std::string& name);

}  // namespace quill::cli
