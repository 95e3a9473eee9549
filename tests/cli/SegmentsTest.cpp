/*
 * Checks downloads split into byte ranges, from the plan of the ranges to the finished file. The
 * first tests cover the pure parts: PlanSegments divides a length, and the state that records each
 * range's progress is written as text and read back strictly. The SegmentedFetch tests then run
 * whole downloads into a scratch folder, against nginx for normal service and against a scripted
 * TestServer for answers nginx would not give. They judge a run by its exit code, the bytes on
 * disk, the collected messages and the requests the server saw.
 */
#include "cli/Segments.h"

#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "System/IdSys.h"
#include "cli/Fetch.h"
#include "tests/support/NginxServer.h"
#include "tests/support/TestServer.h"

namespace quill::cli {
namespace {

namespace fs = std::filesystem;
using test::NginxServer;
using test::TestConnection;
using test::TestServer;

constexpr int64_t kMiB = 1 << 20;

// Range ends are inclusive, so a range of n bytes from s ends at s + n - 1. The ranges must follow
// each other without a gap, and their done counts must add up to what was passed in.
TEST(Segments, PlansNearlyEqualRangesThatCoverTheFile) {
  struct Case {
    const char* name;
    int64_t total;
    int32_t count;
    int64_t done;
    std::vector<TSegment> segments;
  };
  // Three MiB and 2 bytes over three ranges leave a remainder of 2, so the first two ranges get
  // one byte more: 0 to kMiB is kMiB + 1 bytes. With 1 of 5 MiB done, that prefix becomes a
  // finished range of its own and the other 4 MiB are split in two, so the plan holds one range
  // more than the count.
  const Case cases[] = {
      {.name = "four equal", .total = 8 * kMiB, .count = 4, .done = 0,
       .segments = {{0, 2 * kMiB - 1, 0}, {2 * kMiB, 4 * kMiB - 1, 0}, {4 * kMiB, 6 * kMiB - 1, 0},
                    {6 * kMiB, 8 * kMiB - 1, 0}}},
      {.name = "the remainder goes to the first ranges", .total = 3 * kMiB + 2, .count = 3, .done = 0,
       .segments = {{0, kMiB, 0}, {kMiB + 1, 2 * kMiB + 1, 0}, {2 * kMiB + 2, 3 * kMiB + 1, 0}}},
      {.name = "no range below the minimum", .total = 2 * kMiB + 5, .count = 8, .done = 0,
       .segments = {{0, kMiB + 2, 0}, {kMiB + 3, 2 * kMiB + 4, 0}}},
      {.name = "a small file is one range", .total = 1000, .count = 4, .done = 0, .segments = {{0, 999, 0}}},
      {.name = "a single-connection part first", .total = 5 * kMiB, .count = 2, .done = kMiB,
       .segments = {{0, kMiB - 1, kMiB}, {kMiB, 3 * kMiB - 1, 0}, {3 * kMiB, 5 * kMiB - 1, 0}}},
      {.name = "a whole part", .total = 5 * kMiB, .count = 2, .done = 5 * kMiB, .segments = {{0, 5 * kMiB - 1, 5 * kMiB}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TSegmentState state = PlanSegments(c.total, c.count, c.done);
    EXPECT_EQ(state.total, c.total);
    // Fatal, since the loop below indexes both lists by the same number.
    ASSERT_EQ(state.segments.size(), c.segments.size());
    for (std::size_t i = 0; i < c.segments.size(); ++i) {
      EXPECT_EQ(state.segments[i].start, c.segments[i].start) << i;
      EXPECT_EQ(state.segments[i].end, c.segments[i].end) << i;
      EXPECT_EQ(state.segments[i].done, c.segments[i].done) << i;
    }
    EXPECT_EQ(state.Done(), c.done);
  }
}

TEST(Segments, StateFileRoundTripAndStrictReading) {
  TSegmentState state = PlanSegments(10 * kMiB, 3);
  state.validator = "\"5f3e-a0000\"";
  // Progress in the middle range shows that the count stays with its own range through writing and
  // reading.
  state.segments[1].done = 12345;
  const std::string text = FormatSegmentState(state);
  auto read = ParseSegmentState(text);
  ASSERT_TRUE(read) << text;
  EXPECT_EQ(read->total, state.total);
  EXPECT_EQ(read->validator, state.validator);
  ASSERT_EQ(read->segments.size(), 3u);
  EXPECT_EQ(read->segments[1].done, 12345);
  // Formatting the state once more also covers the fields that are not compared one by one above.
  EXPECT_EQ(FormatSegmentState(*read), text);

  // Anything that does not describe the whole file exactly is not a state: -c then starts anew
  // rather than trusting it.
  struct Case {
    const char* name;
    std::string text;
  };
  // The hand-written rows describe a file of 10 bytes, whose last offset is 9. "range 0 8 0"
  // therefore leaves a byte uncovered, a second range must start right after the first one's end,
  // and a range of ten bytes cannot have 11 done.
  const Case bad[] = {
      {.name = "cut", .text = text.substr(0, text.size() - 3)},
      {.name = "other header", .text = "quill-get segments 2\ntotal 10\nvalidator \nrange 0 9 0\n"},
      {.name = "gap", .text = "quill-get segments 1\ntotal 10\nvalidator \nrange 0 3 0\nrange 5 9 0\n"},
      {.name = "overlap", .text = "quill-get segments 1\ntotal 10\nvalidator \nrange 0 5 0\nrange 5 9 0\n"},
      {.name = "short of the end", .text = "quill-get segments 1\ntotal 10\nvalidator \nrange 0 8 0\n"},
      {.name = "done past the range", .text = "quill-get segments 1\ntotal 10\nvalidator \nrange 0 9 11\n"},
      {.name = "negative", .text = "quill-get segments 1\ntotal 10\nvalidator \nrange 0 9 -1\n"},
      {.name = "no ranges", .text = "quill-get segments 1\ntotal 10\nvalidator \n"},
      {.name = "extra field", .text = "quill-get segments 1\ntotal 10\nvalidator \nrange 0 9 0 1\n"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseSegmentState(c.text));
  }
}

// A scratch folder and a fetch into it.
class SegmentedFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so it needs a writable string; the folder's real name is
    // in pattern afterwards.
    std::string pattern = (fs::temp_directory_path() / "quill-get-split-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // This runs after a failed assertion too, so a broken test leaves no folder behind.
  void TearDown() override { fs::remove_all(dir_); }

  // Shorthand for the common options; it hands over to the overload below, which sets up the
  // context and runs the download.
  int Fetch(const std::string& url, int split, bool resume = false, std::optional<TChecksum> checksum = {}) {
    TOptions options;
    options.url = url;
    options.split = split;
    options.resume = resume;
    options.checksum = std::move(checksum);
    return Fetch(std::move(options));
  }
  // Takes the options by value, so the timeouts set here do not reach the caller's copy. The
  // messages are cleared first, which lets a test with several runs check the last one alone.
  int Fetch(TOptions options) {
    messages_.clear();
    options.connectTimeout = 5000;
    options.readTimeout = 5000;
    TDownloadContext context;
    context.directory = dir_.string();
    context.retryUnitMs = 1;  // retries wait a millisecond, not a second
    context.errorOutput = [this](std::string_view text) {
      // The lock allows calls from several threads at once. The tests read messages_ without it,
      // after RunFetch has returned.
      std::lock_guard lock(mutex_);
      messages_ += text;
    };
    return RunFetch(options, context);
  }

  // The search resumes one character after the start of a match, so overlapping matches count too.
  static int Count(const std::string& text, const std::string& part) {
    int count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
  }

  fs::path dir_;
  std::mutex mutex_;
  std::string messages_;
};

TEST_F(SegmentedFetch, ByteExactOverNConnections) {
  NginxServer nginx;
  struct Case {
    const char* name;
    uint64_t size;
    int split;
    int ranges;  // the 206 answers the server gives
    int whole = 0;  // the 200 answers to a GET
  };
  const Case cases[] = {
      {.name = "four.bin", .size = 8u << 20, .split = 4, .ranges = 4},
      {.name = "odd.bin", .size = (5u << 20) + 12345, .split = 3, .ranges = 3},
      // Smaller than two ranges: one plain GET, no range and no state.
      {.name = "small.bin", .size = 70000, .split = 8, .ranges = 0, .whole = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The digest of the file as written is the reference for the downloaded copy; ranges put at
    // wrong offsets would keep the size right but change the digest.
    const uint64_t digest = nginx.WriteLargeFile(c.name, c.size);
    ASSERT_EQ(Fetch(nginx.Url(std::string("/") + c.name), c.split), kExitOk) << messages_;
    const fs::path file = dir_ / c.name;
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), c.size);
    EXPECT_EQ(test::FileDigest(file.string()), digest);
    // Neither the .part nor its state stays behind.
    EXPECT_FALSE(fs::exists(dir_ / (std::string(c.name) + ".part")));
    EXPECT_FALSE(fs::exists(dir_ / (std::string(c.name) + ".part.segments")));
    const std::string log = nginx.AccessLog();
    // The pattern takes in the method, so a HEAD request in the log is not counted as a range.
    EXPECT_EQ(Count(log, "\"GET /" + std::string(c.name) + " HTTP/1.1\" 206"), c.ranges) << log;
    EXPECT_EQ(Count(log, "\"GET /" + std::string(c.name) + " HTTP/1.1\" 200"), c.whole) << log;
    EXPECT_NE(messages_.find(FormatEnglish("saved [%d/%d]", c.size, c.size)), std::string::npos) << messages_;
  }
}

TEST_F(SegmentedFetch, ContinuesEachRangeFromItsState) {
  NginxServer nginx;
  const int64_t size = 8 * kMiB;
  const uint64_t digest = nginx.WriteLargeFile("r.bin", static_cast<uint64_t>(size));
  std::string whole;
  {
    std::ifstream in(fs::path(nginx.DocRoot()) / "r.bin", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    whole = text.str();
  }
  // What a killed run leaves: each range partly written (its state counting less than is there,
  // as a state saved a moment before the kill does), the rest of the file holes.
  TSegmentState state = PlanSegments(size, 4);
  // Each planned range is 2 MiB long, so these stand for one half written, one untouched, one
  // complete and one barely begun.
  const int64_t written[] = {kMiB, 0, 2 * kMiB, 3};
  {
    // Opening for output creates the file empty. Seeking past its end before a write leaves a
    // hole, which reads as zeros, so a range skipped by mistake would show in the digest.
    std::fstream part(dir_ / "r.bin.part", std::ios::binary | std::ios::out);
    for (std::size_t i = 0; i < 4; ++i) {
      part.seekp(state.segments[i].start);
      part.write(whole.data() + state.segments[i].start, written[i]);
      // The state admits to 1000 bytes fewer than were written, and to none for the 3-byte piece.
      // Even the complete range thus lacks 1000 bytes, which is why four 206 answers are expected
      // below.
      state.segments[i].done = written[i] > 1000 ? written[i] - 1000 : 0;
    }
  }
  // The validator nginx gives the file, as the probe of the first run stored it.
  state.validator = ProbeResource([&] {
                      // The lambda is called on the spot to build the options within the
                      // expression.
                      TOptions options;
                      options.url = nginx.Url("/r.bin");
                      return options;
                    }())
                        .validator;
  ASSERT_FALSE(state.validator.empty());
  WriteSegmentState((dir_ / "r.bin.part.segments").string(), state);

  // -c continues the ranges even without -s.
  ASSERT_EQ(Fetch(nginx.Url("/r.bin"), 1, true), kExitOk) << messages_;
  EXPECT_EQ(test::FileDigest((dir_ / "r.bin").string()), digest);
  EXPECT_FALSE(fs::exists(dir_ / "r.bin.part.segments"));
  const std::string log = nginx.AccessLog();
  EXPECT_EQ(Count(log, "\"GET /r.bin HTTP/1.1\" 206"), 4) << log;
  // Each range asked for no more than what its state lacked.
  const int64_t asked = size - (state.Done());
  int64_t sent = 0;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("\"GET /r.bin") == std::string::npos) continue;
    // The last field of these log lines is the number of body bytes sent. Their sum must match
    // exactly: more would mean bytes fetched twice, fewer a piece not fetched.
    sent += std::stoll(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_EQ(sent, asked) << log;
  EXPECT_NE(messages_.find("bytes already there"), std::string::npos) << messages_;
}

TEST_F(SegmentedFetch, ASingleConnectionPartIsContinuedInRanges) {
  NginxServer nginx;
  const uint64_t size = 6u << 20;
  const uint64_t digest = nginx.WriteLargeFile("p.bin", size);
  // A first run over one connection, cut: a validator-less prefix of the file.
  ASSERT_EQ(Fetch(nginx.Url("/p.bin"), 1), kExitOk) << messages_;
  // Renaming and cutting the finished file leaves a .part of 1 MiB with no state file beside it,
  // so its length is the only record of progress.
  fs::rename(dir_ / "p.bin", dir_ / "p.bin.part");
  fs::resize_file(dir_ / "p.bin.part", 1u << 20);

  ASSERT_EQ(Fetch(nginx.Url("/p.bin"), 3, true), kExitOk) << messages_;
  EXPECT_EQ(test::FileDigest((dir_ / "p.bin").string()), digest);
  EXPECT_NE(messages_.find("1048576 bytes already there"), std::string::npos) << messages_;
}

TEST_F(SegmentedFetch, AServerWithoutRangesGetsOneConnection) {
  NginxServer::Options options;
  // With max_ranges 0 nginx does not serve byte ranges for this location. The file is 3 MiB, large
  // enough to be split, so its size is not what keeps it on one connection.
  options.serverConfig = "location /whole/ { max_ranges 0; }";
  NginxServer nginx(options);
  const uint64_t digest = nginx.WriteLargeFile("whole/w.bin", 3u << 20);
  ASSERT_EQ(Fetch(nginx.Url("/whole/w.bin"), 4), kExitOk) << messages_;
  EXPECT_EQ(test::FileDigest((dir_ / "w.bin").string()), digest);
  EXPECT_NE(messages_.find("the server does not offer byte ranges"), std::string::npos) << messages_;
  EXPECT_EQ(Count(nginx.AccessLog(), "\"GET /whole/w.bin HTTP/1.1\" 200"), 1) << nginx.AccessLog();
}

TEST_F(SegmentedFetch, ANameWithoutRoomForTheStateGoesOverOneConnection) {
  // FILE.part fits the longest name; FILE.part.segments does not. The state cannot be kept, so
  // the ranges are not started, and the file comes over one connection.
  NginxServer nginx;
  // The name has 250 bytes. With ".part" it has 255, the usual limit for a file name, and with
  // ".part.segments" it has 264.
  const std::string name = std::string(246, 'n') + ".bin";
  const uint64_t digest = nginx.WriteLargeFile(name, 3u << 20);
  ASSERT_EQ(Fetch(nginx.Url("/" + name), 3), kExitOk) << messages_;
  EXPECT_EQ(test::FileDigest((dir_ / name).string()), digest);
  EXPECT_NE(messages_.find("the state of the ranges cannot be kept"), std::string::npos) << messages_;
  EXPECT_NE(messages_.find("downloading over one connection from the start"), std::string::npos) << messages_;
  EXPECT_EQ(Count(nginx.AccessLog(), "\" 206 "), 0) << nginx.AccessLog();
}

TEST_F(SegmentedFetch, OptionsOfOneConnectionKeepOneConnection) {
  // A rate limit is for the whole transfer, -N's condition and the cookie files belong to one
  // exchange: with them, --split is not used, and a notice says why.
  NginxServer nginx;
  const uint64_t digest = nginx.WriteLargeFile("one.bin", 3u << 20);
  struct Case {
    const char* name;
    const char* option;
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
    void (*set)(TOptions&);
  };
  const Case cases[] = {
      {.name = "rate", .option = "--limit-rate", .set = [](TOptions& o) { o.limitRate = 1000000000; }},
      {.name = "timestamping", .option = "-N", .set = [](TOptions& o) { o.timestamping = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file saved by the row before must be gone, above all for -N, whose condition depends on
    // an existing local file.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The log grows over all rows; remembering its length here lets the counts below look at this
    // row's requests alone.
    const std::size_t before = nginx.AccessLog().size();
    TOptions options;
    options.url = nginx.Url("/one.bin");
    options.split = 4;
    c.set(options);
    ASSERT_EQ(Fetch(options), kExitOk) << messages_;
    EXPECT_EQ(test::FileDigest((dir_ / "one.bin").string()), digest);
    EXPECT_NE(messages_.find(std::string(c.option) + " works over one connection"), std::string::npos) << messages_;
    const std::string log = nginx.AccessLog().substr(before);
    EXPECT_EQ(Count(log, "\"GET /one.bin HTTP/1.1\" 200"), 1) << log;
    EXPECT_EQ(Count(log, "\" 206 "), 0) << log;
  }
}

TEST_F(SegmentedFetch, ARangeAnsweredWithTheWholeFileFallsBack) {
  // The head promises ranges, but a range request gets the whole file, or a range of a file of
  // another length (a server that says more than it does, or a file replaced between the
  // requests): nothing of that answer reaches the file, and one connection fetches it from the
  // start.
  struct Case {
    const char* name;
    bool partial;  // answer ranges with a 206 of another total, else with a 200
    const char* notice;
  };
  const Case cases[] = {
      {.name = "200 for a range", .partial = false, .notice = "the server sent the whole file for a range"},
      {.name = "another length", .partial = true, .notice = "the server's file is 3145738 bytes now, not 3145728"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::string body(3 * kMiB, 'q');
    TestServer server([&](TestConnection& connection) {
      for (;;) {
        const std::string request = connection.ReadRequest();
        // An empty request ends the loop; until then one connection can carry several requests.
        if (request.empty()) return;
        // The answer to HEAD gives the full length and offers ranges, but has no body. This is the
        // promise that makes the client start a split download.
        if (request.rfind("HEAD", 0) == 0) {
          connection.Send(TestServer::Response(
              "HTTP/1.1 200 OK",
              {"Accept-Ranges: bytes", "ETag: \"v1\"", "Content-Length: " + std::to_string(body.size())}, "",
              false));
          continue;
        }
        const bool ranged = request.find("Range: bytes=") != std::string::npos;
        // A request without a range falls to the last branch in both rows and gets the whole body,
        // which is what lets the fallback succeed. The 206 names a total of 3145738, ten more than
        // the 3145728 announced by the head.
        const std::string answer =
            ranged && c.partial
                ? TestServer::Response("HTTP/1.1 206 Partial Content",
                                       {"ETag: \"v2\"", "Content-Range: bytes 0-9/3145738"}, "0123456789")
                : TestServer::Response("HTTP/1.1 200 OK", {"ETag: \"v2\""}, body);
        if (!connection.Send(answer)) return;
      }
    });
    ASSERT_EQ(Fetch(server.Url("/f.bin"), 3), kExitOk) << messages_;
    EXPECT_EQ(fs::file_size(dir_ / "f.bin"), body.size());
    std::ifstream in(dir_ / "f.bin", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of text.
    EXPECT_TRUE(text.str() == body);
    EXPECT_NE(messages_.find(c.notice), std::string::npos) << messages_;
    EXPECT_NE(messages_.find("downloading over one connection from the start"), std::string::npos) << messages_;
    EXPECT_FALSE(fs::exists(dir_ / "f.bin.part.segments"));
  }
}

TEST_F(SegmentedFetch, ACutRangeIsRetriedWhereItStopped) {
  // Two ranges; the first answer for the second one stops half-way and the connection closes.
  // That range is asked for again from its first missing byte, the other is not disturbed.
  const std::size_t size = 3 * kMiB;
  std::string body(size, '\0');
  // The letters shift every 1021 bytes, so a piece written at a wrong offset is unlikely to match,
  // as it would in a body of one repeated letter.
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('A' + (i * 31 + i / 1021) % 26);
  std::mutex mutex;
  std::vector<std::string> ranges;
  // Shared by the connections, so that one answer in the whole test is cut, whichever connection
  // carries it.
  std::atomic<bool> cut{false};
  TestServer server([&](TestConnection& connection) {
    for (;;) {
      const std::string request = connection.ReadRequest();
      if (request.empty()) return;
      if (request.rfind("HEAD", 0) == 0) {
        connection.Send(TestServer::Response(
            "HTTP/1.1 200 OK", {"Accept-Ranges: bytes", "ETag: \"r1\"", "Content-Length: " + std::to_string(size)},
            "", false));
        continue;
      }
      const auto at = request.find("Range: bytes=");
      // A plain GET gets no answer, so a fallback to one connection could not make this test pass.
      if (at == std::string::npos) return;
      // The 13 is the length of "Range: bytes=". stoll stops at the hyphen, and the search for
      // that hyphen starts after the header's name, so one earlier in the request is not taken for
      // it.
      const int64_t from = std::stoll(request.substr(at + 13));
      const int64_t to = std::stoll(request.substr(request.find('-', at + 13) + 1));
      {
        std::lock_guard lock(mutex);
        ranges.push_back(std::to_string(from) + "-" + std::to_string(to));
      }
      const std::string piece = body.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from + 1));
      // The head states the length of the full piece even when the body is cut below, which is how
      // the client can tell that bytes are missing.
      const std::string head = TestServer::Response(
          "HTTP/1.1 206 Partial Content",
          {"ETag: \"r1\"", FormatEnglish("Content-Range: bytes %d-%d/%d", from, to, size),
           "Content-Length: " + std::to_string(piece.size())},
          "", false);
      // The first range starts at 0 and is left out before the flag is touched. exchange returns
      // false once, so the repeated request, which also starts above 0, is answered in full.
      if (from > 0 && !cut.exchange(true)) {
        connection.Send(head + piece.substr(0, 700000));
        connection.Close();
        return;
      }
      if (!connection.Send(head + piece)) return;
    }
  });
  ASSERT_EQ(Fetch(server.Url("/cut.bin"), 2), kExitOk) << messages_;
  std::ifstream in(dir_ / "cut.bin", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_TRUE(text.str() == body) << messages_;
  EXPECT_NE(messages_.find("range 2 of 2: "), std::string::npos) << messages_;
  EXPECT_NE(messages_.find("retrying in"), std::string::npos) << messages_;
  // The second range was asked for again from where its bytes stopped (or a little before, never
  // past it), not from its start.
  std::lock_guard lock(mutex);
  // Two first requests and one repeat; a fourth would mean that the undisturbed range was asked
  // for again.
  ASSERT_EQ(ranges.size(), 3u);
  const int64_t second = static_cast<int64_t>(size / 2);
  EXPECT_NE(std::find(ranges.begin(), ranges.end(), std::to_string(second) + "-" + std::to_string(size - 1)),
            ranges.end());
  // The two ranges may arrive in either order, but the repeat comes after the second range's first
  // request. It is therefore the last entry, unless the first range came last, and then it is the
  // middle one.
  const std::string& again = ranges.back() == "0-" + std::to_string(second - 1) ? ranges[1] : ranges.back();
  // The second range starts at 1572864 and 700000 bytes of it arrived, so the repeat must ask for
  // 2272864-3145727.
  EXPECT_EQ(again, std::to_string(second + 700000) + "-" + std::to_string(size - 1));
}

TEST_F(SegmentedFetch, ChecksumGoodAndBad) {
  NginxServer nginx;
  nginx.WriteFile("c.txt", std::string(3 * kMiB, 'x'));
  // The sha256 of three MiB of 'x', and one digit off.
  const std::string good = "3bea8a9a07c1e8dcaa4c1b816815c35a29b4fb585ba6ecc70ea44840a794cfb3";
  const std::string bad = "3bea8a9a07c1e8dcaa4c1b816815c35a29b4fb585ba6ecc70ea44840a794cfb4";
  struct Case {
    const char* name;
    int split;
    // A reference to one of the two strings above, which have to outlive the table.
    const std::string& digest;
    int exitCode;
  };
  const Case cases[] = {
      {.name = "one connection, good", .split = 1, .digest = good, .exitCode = kExitOk},
      {.name = "one connection, bad", .split = 1, .digest = bad, .exitCode = kExitChecksum},
      {.name = "three connections, good", .split = 3, .digest = good, .exitCode = kExitOk},
      {.name = "three connections, bad", .split = 3, .digest = bad, .exitCode = kExitChecksum},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs an empty folder: a c.txt or c.txt.part from the row before would spoil the
    // checks on which files exist.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::string error;
    auto checksum = ParseChecksum("sha256=" + c.digest, error);
    ASSERT_TRUE(checksum) << error;
    // A bad checksum must give the same exit code over one connection and over three, so the check
    // does not depend on how the bytes arrived.
    EXPECT_EQ(Fetch(nginx.Url("/c.txt"), c.split, false, checksum), c.exitCode) << messages_;
    if (c.exitCode == kExitOk) {
      EXPECT_TRUE(fs::exists(dir_ / "c.txt"));
      EXPECT_FALSE(fs::exists(dir_ / "c.txt.part"));
    } else {
      // The whole but wrong file stays as .part for a look; nothing has the final name.
      EXPECT_FALSE(fs::exists(dir_ / "c.txt"));
      ASSERT_TRUE(fs::exists(dir_ / "c.txt.part"));
      EXPECT_EQ(fs::file_size(dir_ / "c.txt.part"), static_cast<uintmax_t>(3 * kMiB));
      // The message gives the computed digest first and the requested one second, so good comes
      // before bad here.
      EXPECT_NE(messages_.find("does not match its checksum: sha256 " + good + ", not " + bad),
                std::string::npos)
          << messages_;
    }
  }
}

}  // namespace
}  // namespace quill::cli
