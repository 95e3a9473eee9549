#pragma once

// What the fixtures that run a real server program on loopback (nginx, lighttpd, tinyproxy, dante)
// have in common: a scratch folder, a free port, whole-file reads and writes, large pattern files with
// their digests, and the server's process, started, waited for until it accepts, and stopped.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quill::test {

// A port that was free on 127.0.0.1 a moment ago (another program may take it before the server
// binds it: callers try again with a new one when the server does not come up).
uint16_t FreeLoopbackPort();
// Whether something accepts a connection on 127.0.0.1:port.
bool AcceptsOnLoopback(uint16_t port);

// A loopback port that refuses connections for as long as this object lives: bound and not
// listening on 127.0.0.1 (and on ::1 where it can be, for "localhost"), so no other test running
// beside this one can take it (a port bound and released again may be handed to another test's
// server at once). Not copyable.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  int fd6_ = -1;
  uint16_t port_ = 0;
};

// The file's bytes; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);
// Writes `content` as the whole file, creating its folders; std::runtime_error on failure.
void WriteWholeFile(const std::string& path, std::string_view content);
// A new folder under the temporary folder, named `prefix` and six random characters;
// std::runtime_error on failure.
std::string MakeScratchFolder(std::string_view prefix);
// Writes `size` bytes of a repeatable pattern as the whole file at `path`, creating its folders,
// without holding it in memory; returns its FNV-1a 64 digest. std::runtime_error on failure.
uint64_t WritePatternFile(const std::string& path, uint64_t size);
// FNV-1a 64 of a byte range, continuing from `seed`; the same digest WritePatternFile returns.
uint64_t Fnv1a64(const void* data, std::size_t size, uint64_t seed = 1469598103934665603ULL);
// FNV-1a 64 of a whole file; throws std::runtime_error when it cannot be read.
uint64_t FileDigest(const std::string& path);
// The last `count` bytes of `text` (all of it when shorter), for error messages that quote a log.
std::string TailOf(const std::string& text, std::size_t count = 2000);

// One server process. Not copyable; stopped by the destructor.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess() { Stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Runs argv[0] with the rest of `argv` as its arguments, standard input from /dev/null and
  // standard output and error into `outputPath` (/dev/null when empty), then waits until
  // 127.0.0.1:port accepts. True once it does and the listener is the program's own (or one of
  // its children's); false when the program exits first, when another program holds the port, or
  // when 10 s pass, in which case it has been killed and reaped. Throws std::runtime_error when fork fails.
  bool Start(const std::vector<std::string>& argv, uint16_t port, const std::string& outputPath = {});
  // SIGTERM, then SIGKILL when the process has not ended after `grace`. Does nothing when none runs.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  bool Running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace quill::test
