#include "cli/PartStream.h"

#include <gtest/gtest.h>

#include <string>

#include "System/IdStreams.h"

namespace quill::cli {
namespace {

std::string Pattern(std::size_t size, char seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + (i * 13 + i / 4093) % 23);
  return text;
}

std::string Content(TMemoryStream& file) {
  return std::string(reinterpret_cast<const char*>(file.Memory()), static_cast<std::size_t>(file.Size()));
}

// The first bytes are written in place and the rest by the background writer: wherever the
// hand-over falls inside a write, the file holds the bytes in their order.
TEST(PartStream, BytesKeepTheirOrderAcrossTheHandOver) {
  struct Case {
    const char* name;
    std::size_t block;
  };
  const Case cases[] = {
      {.name = "blocks that end on the limit", .block = 256 * 1024},
      {.name = "a block that straddles it", .block = 300007},
      {.name = "one write past it", .block = 3 * 1024 * 1024},
      {.name = "small writes", .block = 4099},
  };
  const std::string body = Pattern(3 * 1024 * 1024 + 17, 'a');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream file;
    int64_t reported = 0;
    {
      TPartStream stream(file, true, [&](int64_t received) { reported = received; });
      for (std::size_t at = 0; at < body.size(); at += c.block) {
        stream.WriteBuffer(body.data() + at, static_cast<int64_t>(std::min(c.block, body.size() - at)));
      }
      stream.Flush();
      EXPECT_EQ(stream.Size(), static_cast<int64_t>(body.size()));
    }
    EXPECT_EQ(reported, static_cast<int64_t>(body.size()));
    EXPECT_TRUE(Content(file) == body);
  }
}

TEST(PartStream, ACutAfterTheHandOverRewritesInOrder) {
  // A redirect's body first (past the in-place limit), cut back to 0, then the real body: the
  // real body must not be overtaken by writes still queued for the first.
  TMemoryStream file;
  const std::string first = Pattern(2 * 1024 * 1024, 'A');
  const std::string second = Pattern(1536 * 1024 + 5, 'a');
  {
    TPartStream stream(file, true, {});
    stream.WriteBuffer(first.data(), static_cast<int64_t>(first.size()));
    stream.SetSize(0);
    stream.SetPosition(0);
    stream.StartCount();
    stream.WriteBuffer(second.data(), static_cast<int64_t>(second.size()));
    stream.Flush();
    EXPECT_EQ(stream.Received(), static_cast<int64_t>(second.size()));
  }
  EXPECT_EQ(file.Size(), static_cast<int64_t>(second.size()));
  EXPECT_TRUE(Content(file) == second);
}

}  // namespace
}  // namespace quill::cli
