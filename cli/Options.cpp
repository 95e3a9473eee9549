#include "cli/Options.h"

#include <string_view>

#include "System/IdSys.h"
#include "cli/DecimalText.h"

#ifndef QUILL_VERSION
#define QUILL_VERSION "0.0.0"
#endif

namespace quill::cli {

namespace {

// A count or a number of milliseconds: decimal digits only, within 0 .. 2^31-1.
bool ParseCount(std::string_view text, int32_t& value) {
  int64_t result = 0;
  if (text.size() > 10 || !ParseDecimal(text, result) || result > INT32_MAX) return false;
  value = static_cast<int32_t>(result);
  return true;
}

}  // namespace

bool ParseRate(std::string_view text, int64_t& bytesPerSecond) {
  if (text.empty() || text.size() > 24) return false;
  double multiplier = 1;
  const char last = text.back();
  if (last == 'k' || last == 'K') {
    multiplier = 1024;
    text.remove_suffix(1);
  } else if (last == 'm' || last == 'M') {
    multiplier = 1024.0 * 1024.0;
    text.remove_suffix(1);
  }
  // Digits with at most one decimal point; no sign, no exponent.
  double number = 0;
  double scale = 0;
  bool digits = false;
  for (char c : text) {
    if (c == '.' && scale == 0) {
      scale = 1;
    } else if (c >= '0' && c <= '9') {
      digits = true;
      if (scale == 0) {
        number = number * 10 + (c - '0');
      } else {
        scale /= 10;
        number += (c - '0') * scale;
      }
    } else {
      return false;
    }
  }
  const double rate = number * multiplier;
  if (!digits || rate < 1 || rate > 1e15) return false;
  bytesPerSecond = static_cast<int64_t>(rate);
  return true;
}

std::optional<TOptions> ParseArguments(const std::vector<std::string>& args, std::string& error) {
  TOptions options;
  std::vector<std::string> positional;
  bool optionsEnded = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }

    // Split "--name=value" and "-oVALUE"; remember whether a value came attached.
    std::string name = arg;
    std::optional<std::string> attached;
    if (arg.rfind("--", 0) == 0) {
      const auto eq = arg.find('=');
      if (eq != std::string::npos) {
        name = arg.substr(0, eq);
        attached = arg.substr(eq + 1);
      }
    } else if (arg.size() > 2) {
      name = arg.substr(0, 2);
      attached = arg.substr(2);
    }

    // Takes the option's value: the attached text or the next argument.
    auto value = [&](std::string& out) -> bool {
      if (attached) {
        out = *attached;
        return true;
      }
      if (i + 1 >= args.size()) {
        error = FormatEnglish("option %s needs a value", name);
        return false;
      }
      out = args[++i];
      return true;
    };
    auto count = [&](int32_t& out) -> bool {
      std::string text;
      if (!value(text)) return false;
      if (!ParseCount(text, out)) {
        error = FormatEnglish("option %s needs a number from 0 to 2147483647, not '%s'", name, text);
        return false;
      }
      return true;
    };
    auto range = [&](int32_t& out, int32_t most) -> bool {
      if (!count(out)) return false;
      if (out < 1 || out > most) {
        error = FormatEnglish("option %s needs a number from 1 to %d", name, most);
        return false;
      }
      return true;
    };
    auto flag = [&](bool& out) -> bool {
      if (attached) {
        // "-cq" style bundles are not offered; say so rather than guess.
        error = FormatEnglish("unknown option '%s'", arg);
        return false;
      }
      out = true;
      return true;
    };

    bool ok = true;
    if (name == "-o" || name == "--output") {
      ok = value(options.output);
      if (ok && options.output.empty()) {
        error = "option -o needs a file name";
        ok = false;
      }
    } else if (name == "-c" || name == "--continue") {
      ok = flag(options.resume);
    } else if (name == "-q" || name == "--quiet") {
      ok = flag(options.quiet);
    } else if (name == "--max-redirects") {
      ok = count(options.maxRedirects);
    } else if (name == "--connect-timeout") {
      ok = count(options.connectTimeout);
    } else if (name == "--read-timeout") {
      ok = count(options.readTimeout);
    } else if (name == "-u" || name == "--user") {
      std::string credentials;
      ok = value(credentials);
      if (ok) {
        const auto colon = credentials.find(':');
        options.username = credentials.substr(0, colon);
        options.password = colon == std::string::npos ? std::string() : credentials.substr(colon + 1);
        options.hasCredentials = true;
        if (options.username.empty()) {
          error = "option -u needs USER:PASSWORD";
          ok = false;
        }
      }
    } else if (name == "-i" || name == "--input-file") {
      ok = value(options.inputFile);
      if (ok && options.inputFile.empty()) {
        error = "option -i needs a file name ('-' for standard input)";
        ok = false;
      }
    } else if (name == "-P" || name == "--parallel") {
      ok = range(options.parallel, TOptions::kMaxParallel);
    } else if (name == "-s" || name == "--split") {
      ok = range(options.split, TOptions::kMaxSplit);
    } else if (name == "--checksum") {
      std::string text;
      ok = value(text);
      if (ok) {
        options.checksum = ParseChecksum(text, error);
        ok = options.checksum.has_value();
      }
    } else if (name == "--content-disposition") {
      ok = flag(options.contentDisposition);
    } else if (name == "-t" || name == "--tries") {
      ok = count(options.tries);
      if (ok && options.tries < 1) {
        error = "option --tries needs a number of attempts from 1";
        ok = false;
      }
    } else if (name == "--retry-wait") {
      ok = count(options.retryWait);
    } else if (name == "--retry-connrefused") {
      ok = flag(options.retryConnRefused);
    } else if (name == "--proxy" || name == "-x") {
      ok = value(options.proxy);
      options.hasProxy = true;
    } else if (name == "--noproxy") {
      ok = value(options.noProxy);
      options.hasNoProxy = true;
    } else if (name == "--socks5") {
      ok = value(options.socks5);
      if (ok && options.socks5.find(':') == std::string::npos) {
        error = "option --socks5 needs HOST:PORT";
        ok = false;
      }
    } else if (name == "-H" || name == "--header") {
      std::string line;
      ok = value(line);
      if (ok && line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        error = "option --header takes one line: no CR, LF or NUL";
        ok = false;
      } else if (ok && (line.find(':') == std::string::npos || line.find(':') == 0)) {
        error = FormatEnglish("option --header needs 'Name: value', not '%s'", line);
        ok = false;
      }
      if (ok) options.headers.push_back(line);
    } else if (name == "-A" || name == "--user-agent") {
      ok = value(options.userAgent);
      options.hasUserAgent = true;
    } else if (name == "-I" || name == "--head") {
      ok = flag(options.head);
    } else if (name == "--limit-rate") {
      std::string text;
      ok = value(text);
      if (ok && !ParseRate(text, options.limitRate)) {
        error = FormatEnglish("option --limit-rate needs a rate such as 200k or 1.5M, not '%s'", text);
        ok = false;
      }
    } else if (name == "--load-cookies") {
      ok = value(options.loadCookies);
    } else if (name == "--save-cookies") {
      ok = value(options.saveCookies);
    } else if (name == "-N" || name == "--timestamping") {
      ok = flag(options.timestamping);
    } else if (name == "--cacert") {
      ok = value(options.caFile);
    } else if (name == "--capath") {
      ok = value(options.caPath);
    } else if (name == "-k" || name == "--insecure") {
      ok = flag(options.insecure);
    } else if (name == "--digest") {
      ok = flag(options.digest);
    } else if (name == "-V" || name == "--version") {
      ok = flag(options.showVersion);
    } else if (name == "-h" || name == "--help") {
      ok = flag(options.showHelp);
    } else {
      error = FormatEnglish("unknown option '%s'", arg);
      ok = false;
    }
    if (!ok) return std::nullopt;
  }

  if (options.showHelp || options.showVersion) return options;
  if (positional.empty() && options.inputFile.empty()) {
    error = "no URL given";
    return std::nullopt;
  }
  const bool several = positional.size() > 1 || !options.inputFile.empty();
  if (several && !options.output.empty()) {
    error = "-o names one file: give one URL, or leave -o out and each file is named after its URL";
    return std::nullopt;
  }
  if (several && options.checksum) {
    error = "--checksum checks one file: give one URL";
    return std::nullopt;
  }
  options.urls = positional;
  if (positional.size() == 1) options.url = positional[0];
  return options;
}

std::string UsageText() {
  return "Usage: quill-get [options] URL...\n"
         "Downloads http and https URLs into files.\n"
         "\n"
         "Output:\n"
         "  -o, --output FILE         save as FILE (default: the URL's last segment, made safe);\n"
         "                            '-' writes to standard output\n"
         "  -c, --continue            resume FILE.part left by an earlier run, or FILE itself when\n"
         "                            there is no FILE.part\n"
         "  -N, --timestamping        download only when the server's file is newer than FILE\n"
         "      --content-disposition name the file as the server's Content-Disposition offers\n"
         "                            (made safe the same way; asks with a HEAD first)\n"
         "      --checksum ALGO=HEX   check the file (sha256, sha1 or md5) before it is renamed\n"
         "  -q, --quiet               no progress and no summary; errors only\n"
         "\n"
         "Several downloads and connections:\n"
         "  -i, --input-file FILE     also fetch the URLs of FILE, one a line ('-': standard input)\n"
         "  -P, --parallel N          run N transfers at once (default 1; at most 64)\n"
         "  -s, --split N             fetch one file as N ranges over N connections when the\n"
         "                            server offers ranges (default 1; at most 16); -c continues\n"
         "                            each range from FILE.part.segments\n"
         "\n"
         "Retries and time-outs:\n"
         "  -t, --tries N             attempts in all for transient failures (default 5; 1: none)\n"
         "      --retry-wait MAX      longest wait between attempts in seconds (default 30); the\n"
         "                            wait doubles from 1 s and follows Retry-After\n"
         "      --retry-connrefused   retry a refused connection and an unknown host too\n"
         "      --connect-timeout MS  give up a connect after MS milliseconds (default 30000; 0: no limit)\n"
         "      --read-timeout MS     give up when nothing arrives for MS milliseconds (default 120000;\n"
         "                            0: no limit)\n"
         "\n"
         "Request:\n"
         "  -u, --user USER:PASSWORD  send Basic credentials to the URL's server (user:password@\n"
         "                            in the URL does the same)\n"
         "      --digest              send the credentials only as Digest, in answer to a challenge\n"
         "  -H, --header 'NAME: VALUE'  add a request header line (repeatable)\n"
         "  -A, --user-agent TEXT     send TEXT as User-Agent\n"
         "  -I, --head                print the response head and save nothing\n"
         "      --max-redirects N     follow at most N redirects (default 15)\n"
         "      --limit-rate RATE     receive at most RATE bytes a second (k: KiB, M: MiB)\n"
         "      --load-cookies FILE   send the cookies of FILE (Netscape cookies.txt)\n"
         "      --save-cookies FILE   write the cookies to FILE at the end\n"
         "\n"
         "Proxies:\n"
         "  -x, --proxy URL           use the proxy http://[USER:PASSWORD@]HOST[:PORT] (or socks5://,\n"
         "                            socks4://); '' for none; else http_proxy, https_proxy and\n"
         "                            all_proxy are read\n"
         "      --noproxy LIST        hosts reached directly (commas; '*' for all); else no_proxy\n"
         "      --socks5 HOST:PORT    go through a SOCKS 5 proxy\n"
         "\n"
         "https:\n"
         "      --cacert FILE         also trust the certificates of FILE (PEM)\n"
         "      --capath DIR          also trust the certificates of DIR (hashed, as c_rehash)\n"
         "  -k, --insecure            do not check server certificates (a warning says so)\n"
         "\n"
         "Other:\n"
         "  -V, --version             print the version\n"
         "  -h, --help                print this help\n"
         "\n"
         "The body is written to FILE.part and renamed to FILE only when it is whole (a FILE that\n"
         "is a device or a pipe, such as /dev/null, is written in place).\n"
         "Exit codes: 0 saved, 1 other failure, 2 usage, 3 local file, 4 network, 5 TLS (the\n"
         "certificate did not pass the check, or no secure connection could be made), 7 protocol,\n"
         "8 HTTP error or too many redirects, 9 checksum mismatch (FILE.part is kept). With\n"
         "several URLs, the lowest code from 2 to 9 that any transfer ended with (else 1 or 0),\n"
         "after a summary of every failure.\n";
}

std::string VersionText() { return std::string("quill-get ") + QUILL_VERSION; }

}  // namespace quill::cli
