/*
 * Tests the computing, parsing and comparing of file checksums, with real files under /tmp as
 * input. One test digests known content, one feeds ALGO=HEX texts to ParseChecksum, and the last
 * joins the two steps: a parsed checksum goes to ChecksumMismatch together with an open
 * descriptor. ParseChecksum reports failure through an empty optional plus an error text, while
 * ChecksumMismatch returns a text that is empty on a match.
 */
#include "cli/Checksum.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace quill::cli {
namespace {

// A file in the temporary folder with `content`, removed with the object.
class TempFile {
 public:
  // mkstemp overwrites the six X characters in place, so it needs a writable buffer, and path_ may
  // be set only after the call. The descriptor stays open and is left positioned at the end of the
  // content.
  explicit TempFile(const std::string& content) {
    std::string pattern = "/tmp/quill-checksum-XXXXXX";
    fd_ = ::mkstemp(pattern.data());
    path_ = pattern;
    std::size_t written = 0;
    // write may accept fewer bytes than asked, which matters for the file of three million bytes,
    // so the loop goes on from where it stopped. An error ends it and leaves a short file, which
    // then shows up as a wrong digest.
    while (written < content.size()) {
      const ssize_t n = ::write(fd_, content.data() + written, content.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
  }
  ~TempFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int Fd() const { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(Checksum, DigestsOfKnownContent) {
  // The standard test vectors.
  struct Case {
    const char* name;
    std::string content;
    TChecksumAlgorithm algorithm;
    const char* hex;
  };
  const Case cases[] = {
      {.name = "sha256 abc",
       .content = "abc",
       .algorithm = TChecksumAlgorithm::kSha256,
       .hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {.name = "sha1 abc",
       .content = "abc",
       .algorithm = TChecksumAlgorithm::kSha1,
       .hex = "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {.name = "md5 abc", .content = "abc", .algorithm = TChecksumAlgorithm::kMd5, .hex = "900150983cd24fb0d6963f7d28e17f72"},
      {.name = "sha256 empty",
       .content = "",
       .algorithm = TChecksumAlgorithm::kSha256,
       .hex = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file(c.content);
    // The digest is read with positional reads: the descriptor's position (at the end) is no matter.
    EXPECT_EQ(FileDigest(file.Fd(), c.algorithm), c.hex);
  }
  // Three million 'a's: read in three blocks, the last one short.
  TempFile large(std::string(3000000, 'a'));
  EXPECT_EQ(FileDigest(large.Fd(), TChecksumAlgorithm::kSha256),
            "2a152c894398719c0570f83fac34ac03a0f6e8e474b995c2403aa5434f7b9dd4");
}

TEST(Checksum, ParsesAlgorithmAndDigest) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    TChecksumAlgorithm algorithm;
    // Part of the expected message; it is looked at only when ok is false.
    const char* error;
  };
  // A digest has two hex digits a byte: 64 for SHA-256, 40 for SHA-1 and 32 for MD5. The cases
  // below depend on these lengths.
  const std::string sha256(64, 'f');
  const Case cases[] = {
      {.name = "sha256", .text = "sha256=" + sha256, .ok = true, .algorithm = TChecksumAlgorithm::kSha256, .error = ""},
      {.name = "upper case name", .text = "SHA1=" + std::string(40, '0'), .ok = true, .algorithm = TChecksumAlgorithm::kSha1, .error = ""},
      {.name = "dashed name", .text = "sha-1=" + std::string(40, '0'), .ok = true, .algorithm = TChecksumAlgorithm::kSha1, .error = ""},
      {.name = "md5", .text = "md5=" + std::string(32, 'B'), .ok = true, .algorithm = TChecksumAlgorithm::kMd5, .error = ""},
      {.name = "sha1 length for sha256", .text = "sha256=" + std::string(40, '0'), .ok = false, .algorithm = {}, .error = "has 64 hex digits"},
      {.name = "no equals", .text = sha256, .ok = false, .algorithm = {}, .error = "ALGO=HEX"},
      {.name = "unknown", .text = "sha512=" + sha256, .ok = false, .algorithm = {}, .error = "unknown checksum 'sha512'"},
      {.name = "blank inside", .text = "md5=" + std::string(31, '0') + " ", .ok = false, .algorithm = {}, .error = "not a hex digest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto checksum = ParseChecksum(c.text, error);
    // This must be an ASSERT, because the lines below dereference the optional.
    ASSERT_EQ(checksum.has_value(), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(checksum->algorithm, c.algorithm);
      // The digest must come out in lower case. The md5 case is the one that tests this, with 32
      // times 'B' as its input.
      for (char h : checksum->hex) EXPECT_FALSE(h >= 'A' && h <= 'F');
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

TEST(Checksum, MismatchNamesBothDigests) {
  TempFile file("abc");
  std::string error;
  // The digest is given in upper case and still has to match the lower-case text that FileDigest
  // produces.
  auto good = ParseChecksum("md5=900150983CD24FB0D6963F7D28E17F72", error);
  ASSERT_TRUE(good);
  EXPECT_EQ(ChecksumMismatch(file.Fd(), *good, "x.part"), "");
  // Thirty-two zeros are well formed, so parsing succeeds and only the comparison with the file
  // can fail.
  auto bad = ParseChecksum("md5=" + std::string(32, '0'), error);
  ASSERT_TRUE(bad);
  const std::string line = ChecksumMismatch(file.Fd(), *bad, "x.part");
  EXPECT_NE(line.find("'x.part'"), std::string::npos) << line;
  EXPECT_NE(line.find("900150983cd24fb0d6963f7d28e17f72"), std::string::npos) << line;
  EXPECT_NE(line.find(std::string(32, '0')), std::string::npos) << line;
}

}  // namespace
}  // namespace quill::cli
