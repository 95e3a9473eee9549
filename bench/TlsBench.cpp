// The https benchmark (scripts/bench.sh runs it): a large GET from nginx over TLS on loopback,
// quill-get against curl, into /dev/null and into a file, median of several rounds, with the
// ratios of the same run and the peak memory of each program. Both trust the same generated
// authority (--cacert) and get the same cipher: the server offers one TLS 1.3 suite only
// (QUILL_TLS_BENCH_CIPHER), and the table names the protocol and cipher that nginx logged for each.
// It also says whether the kernel offers TLS offload (kTLS) to a connected socket.
//
// Then many https transfers, where the cost is the handshakes and their set-up rather than the
// bytes: QUILL_TLS_BENCH_FILES files of QUILL_TLS_BENCH_FILE_KB each with quill-get -j 64 (and -j 8
// and one at a time, to show that the processor time a transfer costs does not grow with the
// number of transfers at once) against curl -Z --parallel-max 64 (aims: within 1.5x curl's
// processor and wall time); and one file of QUILL_TLS_BENCH_SPLIT_MB with quill-get -s 16 against
// -s 1 (aim: within 1.2x -s 1's processor time). Wall and processor time are the medians of
// interleaved rounds, each with its spread (lowest-highest).
//
// Usage: quill-tls-bench --quill-get PATH [--curl PATH]
// QUILL_TLS_BENCH_MB (1024): the file; QUILL_TLS_BENCH_RUNS (5): rounds; QUILL_TLS_BENCH_CIPHER
// (TLS_AES_256_GCM_SHA384); QUILL_TLS_BENCH_FILES (200), QUILL_TLS_BENCH_FILE_KB (16),
// QUILL_TLS_BENCH_SPLIT_MB (256); QUILL_BENCH_DIR: where the downloaded files go (the temporary
// folder).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/NginxServer.h"
#include "tests/support/TestCertificates.h"

namespace {

namespace fs = std::filesystem;

struct TRun {
  bool ok = false;
  double seconds = 0;
  long peakKiB = 0;
  double cpuSeconds = 0;
};

// Runs `args` (stdout and stderr to /dev/null; in `cwd` when given) and waits for it.
TRun Run(const std::vector<std::string>& args, const std::string& cwd = {}) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  TRun run;
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.peakKiB = usage.ru_maxrss;
  run.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return run;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// "median (lowest-highest)" of a list of seconds.
std::string Spread(const std::vector<double>& values) {
  if (values.empty()) return "-";
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  char text[64];
  std::snprintf(text, sizeof text, "%.3f (%.3f-%.3f)", Median(values), *low, *high);
  return text;
}

long EnvNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && std::atol(text) > 0 ? std::atol(text) : fallback;
}

// The last line of nginx's TLS log ("$connection $ssl_protocol $ssl_cipher $ssl_session_reused"),
// once there are `lines` of them.
std::string LastTlsLine(const quill::test::NginxServer& nginx, std::size_t lines) {
  for (int i = 0; i < 300; ++i) {
    const std::string log = nginx.TlsLog();
    if (static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')) >= lines) {
      std::string last;
      std::istringstream in(log);
      for (std::string line; std::getline(in, line);) last = line;
      const std::size_t space = last.find(' ');
      return space == std::string::npos ? last : last.substr(space + 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "(not logged)";
}

// Whether the kernel takes the "tls" upper-layer protocol on a connected TCP socket (the first
// step of kTLS), and why not.
std::string KernelTlsOffer(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    answer = std::string("no connection: ") + std::strerror(errno);
  } else if (::setsockopt(fd, SOL_TCP, TCP_ULP, "tls", 3) == 0) {
    answer = "offered (TCP_ULP \"tls\" accepted)";
  } else {
    answer = std::string("not offered (TCP_ULP \"tls\": ") + std::strerror(errno) + ")";
  }
  ::close(fd);
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  std::string quillGet;
  std::string curl = "curl";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--quill-get") quillGet = argv[i + 1];
    if (name == "--curl") curl = argv[i + 1];
  }
  if (quillGet.empty()) {
    std::fprintf(stderr, "usage: quill-tls-bench --quill-get PATH [--curl PATH]\n");
    return 2;
  }
  const long sizeMb = EnvNumber("QUILL_TLS_BENCH_MB", 1024);
  const long runs = EnvNumber("QUILL_TLS_BENCH_RUNS", 5);
  const char* cipherSetting = std::getenv("QUILL_TLS_BENCH_CIPHER");
  const std::string cipher = cipherSetting != nullptr && *cipherSetting != '\0' ? cipherSetting
                                                                                 : "TLS_AES_256_GCM_SHA384";
  const char* dirSetting = std::getenv("QUILL_BENCH_DIR");
  const fs::path dir = dirSetting != nullptr ? fs::path(dirSetting) : fs::temp_directory_path();
  const std::string target = (dir / ("quill-tls-bench-" + std::to_string(::getpid()) + ".bin")).string();

  quill::test::TestCertificates certs;
  const quill::test::TestCertificates::Issued cert = certs.Issue("localhost");
  quill::test::NginxServer nginx({.serverConfig = "ssl_protocols TLSv1.3;\n    ssl_conf_command Ciphersuites " +
                                                  cipher + ";",
                                  .tlsCertFile = cert.certFile,
                                  .tlsKeyFile = cert.keyFile});
  const uint64_t bytes = static_cast<uint64_t>(sizeMb) << 20;
  const uint64_t digest = nginx.WriteLargeFile("/big.bin", bytes);
  const std::string url = nginx.Url("/big.bin");
  const std::string ca = certs.CaFile();

  struct TContender {
    std::string name;
    std::vector<std::string> args;  // without the output file
  };
  const std::vector<TContender> contenders = {
      {"quill-get", {quillGet, "-q", "--cacert", ca, url, "-o"}},
      {"curl", {curl, "-s", "-f", "--cacert", ca, url, "-o"}},
  };
  const std::vector<std::string> outputs = {"/dev/null", target};

  // Which protocol and cipher each contender got: one probe of each, read from nginx's log.
  std::map<std::string, std::string> negotiated;
  std::size_t logged = 0;
  for (const TContender& contender : contenders) {
    std::vector<std::string> args = contender.args;
    args.push_back("/dev/null");
    TRun run = Run(args);
    if (!run.ok) {
      std::fprintf(stderr, "%s failed against %s\n", contender.name.c_str(), url.c_str());
      return 1;
    }
    negotiated[contender.name] = LastTlsLine(nginx, ++logged);
  }

  // results[output][contender]
  std::map<std::string, std::map<std::string, std::vector<TRun>>> results;
  for (long round = 0; round < runs; ++round) {
    for (const std::string& output : outputs) {
      for (std::size_t k = 0; k < contenders.size(); ++k) {
        // The order alternates, so neither always runs on a warmer cache.
        const TContender& contender = contenders[(k + static_cast<std::size_t>(round)) % contenders.size()];
        std::vector<std::string> args = contender.args;
        args.push_back(output);
        TRun run = Run(args);
        if (output == target) {
          if (run.ok && quill::test::FileDigest(target) != digest) {
            std::fprintf(stderr, "%s wrote a wrong file\n", contender.name.c_str());
            return 1;
          }
          std::error_code ignored;
          fs::remove(target, ignored);
        }
        results[output][contender.name].push_back(run);
      }
    }
  }
  const TRun floor = Run({"/bin/true"});

  std::printf("https GET of %ld MiB from nginx on loopback, median of %ld rounds\n", sizeMb, runs);
  for (const TContender& contender : contenders) {
    std::printf("  %-10s %s\n", contender.name.c_str(), negotiated[contender.name].c_str());
  }
  std::printf("  kTLS: %s\n", KernelTlsOffer(nginx.Port()).c_str());
  std::printf("%-12s %-10s %10s %8s %10s %8s %8s\n", "into", "contender", "MB/s", "ratio", "peak MiB", "ratio",
              "CPU s");
  for (const std::string& output : outputs) {
    const char* into = output == "/dev/null" ? "/dev/null" : "a file";
    double curlRate = 0;
    double curlPeak = 0;
    for (const std::string& name : {std::string("curl"), std::string("quill-get")}) {
      const std::vector<TRun>& list = results[output][name];
      std::vector<double> seconds;
      std::vector<double> peaks;
      std::vector<double> cpu;
      bool ok = true;
      for (const TRun& run : list) {
        ok = ok && run.ok;
        seconds.push_back(run.seconds);
        peaks.push_back(static_cast<double>(run.peakKiB) / 1024.0);
        cpu.push_back(run.cpuSeconds);
      }
      const double rate = static_cast<double>(bytes) / 1e6 / Median(seconds);
      const double peak = Median(peaks);
      if (name == "curl") {
        curlRate = rate;
        curlPeak = peak;
      }
      std::printf("%-12s %-10s %10.0f %8.2f %10.1f %8.2f %8.2f%s\n", into, name.c_str(), rate,
                  curlRate > 0 ? rate / curlRate : 0, peak, curlPeak > 0 ? peak / curlPeak : 0, Median(cpu),
                  ok ? "" : "  (a run failed)");
    }
  }
  std::printf("(ratios against curl of the same run; the floor of peak memory, /bin/true: %.1f MiB)\n",
              static_cast<double>(floor.peakKiB) / 1024.0);

  // ---- Many transfers at once, and one file over several connections ----------------------------
  // The runs below start in a folder of their own.
  if (quillGet.find('/') != std::string::npos) quillGet = fs::absolute(quillGet).string();
  const long files = EnvNumber("QUILL_TLS_BENCH_FILES", 200);
  const long fileKiB = EnvNumber("QUILL_TLS_BENCH_FILE_KB", 16);
  const long splitMb = EnvNumber("QUILL_TLS_BENCH_SPLIT_MB", 256);
  const fs::path work = dir / ("quill-tls-bench-" + std::to_string(::getpid()));
  fs::create_directories(work / "run");
  std::vector<std::string> urls;
  {
    std::string list;
    const std::string body(static_cast<std::size_t>(fileKiB) << 10, 'q');
    for (long i = 0; i < files; ++i) {
      const std::string name = "/small/f" + std::to_string(i) + ".bin";
      nginx.WriteFile(name, body);
      urls.push_back(nginx.Url(name));
      list += urls.back() + "\n";
    }
    std::FILE* out = std::fopen((work / "list.txt").c_str(), "w");
    std::fputs(list.c_str(), out);
    std::fclose(out);
  }
  nginx.WriteLargeFile("/split.bin", static_cast<uint64_t>(splitMb) << 20);
  const std::string list = (work / "list.txt").string();
  std::vector<std::string> curlMany = {curl, "-s", "-f", "--cacert", ca, "-Z", "--parallel-max", "64",
                                       "--remote-name-all"};
  curlMany.insert(curlMany.end(), urls.begin(), urls.end());
  const std::vector<TContender> many = {
      {"quill-get -j 64", {quillGet, "-q", "--cacert", ca, "-j", "64", "-i", list}},
      {"curl -Z --parallel-max 64", curlMany},
      {"quill-get -j 8", {quillGet, "-q", "--cacert", ca, "-j", "8", "-i", list}},
      {"quill-get -j 1", {quillGet, "-q", "--cacert", ca, "-i", list}},
      {"quill-get -s 1", {quillGet, "-q", "--cacert", ca, "-s", "1", "-o", "split.bin", nginx.Url("/split.bin")}},
      {"quill-get -s 16", {quillGet, "-q", "--cacert", ca, "-s", "16", "-o", "split.bin", nginx.Url("/split.bin")}},
  };
  std::map<std::string, std::vector<TRun>> manyRuns;
  for (long round = 0; round < runs; ++round) {
    for (std::size_t k = 0; k < many.size(); ++k) {
      const TContender& contender = many[(k + static_cast<std::size_t>(round)) % many.size()];
      manyRuns[contender.name].push_back(Run(contender.args, (work / "run").string()));
      std::error_code ignored;
      fs::remove_all(work / "run", ignored);
      fs::create_directories(work / "run");
    }
  }
  auto seconds = [&](const std::string& name, bool cpu) {
    std::vector<double> values;
    for (const TRun& run : manyRuns[name]) values.push_back(cpu ? run.cpuSeconds : run.seconds);
    return values;
  };
  auto failed = [&](const std::string& name) {
    return std::any_of(manyRuns[name].begin(), manyRuns[name].end(), [](const TRun& r) { return !r.ok; });
  };
  std::printf("\nhttps: %ld files of %ld KiB, and one file of %ld MiB, median (lowest-highest) of %ld rounds\n",
              files, fileKiB, splitMb, runs);
  std::printf("%-26s %24s %24s %10s %10s\n", "contender", "wall s", "CPU s", "wall x", "CPU x");
  const double curlWall = Median(seconds("curl -Z --parallel-max 64", false));
  const double curlCpu = Median(seconds("curl -Z --parallel-max 64", true));
  const double oneCpu = Median(seconds("quill-get -s 1", true));
  const double oneWall = Median(seconds("quill-get -s 1", false));
  for (const TContender& contender : many) {
    const bool split = contender.name.find("-s ") != std::string::npos;
    const double wall = Median(seconds(contender.name, false));
    const double cpu = Median(seconds(contender.name, true));
    const double baseWall = split ? oneWall : curlWall;
    const double baseCpu = split ? oneCpu : curlCpu;
    std::printf("%-26s %24s %24s %10.2f %10.2f%s\n", contender.name.c_str(), Spread(seconds(contender.name, false)).c_str(),
                Spread(seconds(contender.name, true)).c_str(), baseWall > 0 ? wall / baseWall : 0,
                baseCpu > 0 ? cpu / baseCpu : 0, failed(contender.name) ? "  (a run failed)" : "");
  }
  std::printf("(ratios: the files against curl -Z, the split against -s 1; aims: -j 64 within 1.5x curl's wall\n"
              " and CPU time, -s 16 within 1.2x the CPU time of -s 1)\n");
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return 0;
}
