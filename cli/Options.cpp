/*
 * Turns the command-line words into a TOptions, or into one error message, and supplies the help
 * and version texts. ParseArguments walks the words from left to right and looks each option up in
 * one static table, by letter or by long name. The row found there parses the value and writes it
 * straight into the options, so a later option overrides or adds to an earlier one. Checks between
 * options run after the last word, when the order they were given in no longer matters. The first
 * failure stops the parse, and no partly filled options are returned.
 */
#include "cli/Options.h"

#include <string_view>
#include <utility>

#include "System/IdSys.h"
#include "cli/DecimalText.h"
#include "cli/UrlInput.h"

#ifndef QUILL_VERSION
// Used when the build defines no version. A definition from the build must be a quoted string
// literal, because VersionText appends it to a std::string.
#define QUILL_VERSION "0.0.0"
#endif

namespace quill::cli {

namespace {

// A count or a number of milliseconds: decimal digits only, within 0 .. 2^31-1.
bool ParseCount(std::string_view text, int32_t& value) {
  int64_t result = 0;
  // INT32_MAX has 10 digits, so a longer text is refused before it is converted, and what remains,
  // at most 9999999999, fits an int64_t. The length counts leading zeros too: "00000000005" has 11
  // characters and is refused.
  if (text.size() > 10 || !ParseDecimal(text, result) || result > INT32_MAX) return false;
  // Written only on success, so a refused text leaves the caller's default in place.
  value = static_cast<int32_t>(result);
  return true;
}

}  // namespace

// Reads a rate such as "200k" or "1.5M" into whole bytes per second. The suffix is cut off first
// and the rest is read by hand, digit by digit. For "1.5M" the number is 1.5 and the multiplier
// 1048576, which gives 1572864. On failure bytesPerSecond keeps its value.
bool ParseRate(std::string_view text, int64_t& bytesPerSecond) {
  if (text.empty() || text.size() > 24) return false;
  double multiplier = 1;
  const char last = text.back();
  if (last == 'k' || last == 'K') {
    multiplier = 1024;
    // The suffix must go before the loop, which refuses letters. A lone "k" leaves an empty text
    // here; the loop then sees no digit and the check after it refuses the rate.
    text.remove_suffix(1);
  } else if (last == 'm' || last == 'M') {
    multiplier = 1024.0 * 1024.0;
    text.remove_suffix(1);
  }
  // Digits with at most one decimal point; no sign, no exponent.
  double number = 0;
  // Does two jobs: 0 means no decimal point has been seen yet, and after the point it is the
  // weight of the last digit read. A second point finds it nonzero and falls through to the
  // refusal.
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
        // The weight shrinks before it is used: in "1.25" the 2 counts 0.1 and the 5 counts 0.01.
        // The limit of 24 characters keeps it far from reaching 0, which would read as "no point
        // yet".
        scale /= 10;
        number += (c - '0') * scale;
      }
    } else {
      return false;
    }
  }
  const double rate = number * multiplier;
  // Less than one byte a second is refused, since the cast would make it 0: "0.5" fails, while
  // "0.5k" is 512. The upper bound keeps the cast within int64_t.
  if (!digits || rate < 1 || rate > 1e15) return false;
  // The fraction of a byte is dropped: "1.7" becomes 1.
  bytesPerSecond = static_cast<int64_t>(rate);
  return true;
}

// Reads seconds with an optional fraction into milliseconds, using integers only, so no rounding
// error of a double can creep in. "2.5" gives whole 2 and thousandths 5, padded to 500, hence
// 2500. Both "5." and ".5" are accepted; a lone "." is not, as it has no digit. On failure
// milliseconds keeps its value.
bool ParseSeconds(std::string_view text, int32_t& milliseconds) {
  if (text.empty() || text.size() > 24) return false;
  int64_t whole = 0;
  int64_t thousandths = 0;
  int32_t fractionDigits = 0;
  bool point = false;
  bool digits = false;
  bool roundUp = false;
  for (char c : text) {
    if (c == '.' && !point) {
      point = true;
    } else if (c >= '0' && c <= '9') {
      digits = true;
      if (!point) {
        whole = whole * 10 + (c - '0');
        // Checked after each digit, so whole cannot overflow however many digits follow. The bound
        // is 2147483, the most whole seconds whose milliseconds still fit an int32_t.
        if (whole > INT32_MAX / 1000) return false;
      } else if (fractionDigits < 3) {
        thousandths = thousandths * 10 + (c - '0');
        ++fractionDigits;
      } else if (c != '0') {
        // Digits past the third only matter when nonzero. "0.0001" thus becomes 1 ms and not 0,
        // which for the time-outs would mean no limit at all.
        roundUp = true;  // beyond a millisecond: a limit is never made shorter than asked
      }
    } else {
      return false;
    }
  }
  if (!digits) return false;
  // Brings the fraction to exactly three digits, so that ".5" means 500 ms and not 5. Without a
  // decimal point the loop only multiplies 0.
  while (fractionDigits < 3) {
    thousandths *= 10;
    ++fractionDigits;
  }
  int64_t result = whole * 1000 + thousandths + (roundUp ? 1 : 0);
  // The whole seconds passed their own bound, but the fraction can still push the sum over:
  // "2147483.647" just fits, and "2147483.648" is refused.
  if (result > INT32_MAX) return false;
  milliseconds = static_cast<int32_t>(result);
  return true;
}

namespace {

// One option of the table: its long name (without "--"; empty for a short one alone), its
// letter (0 for none), whether it takes a value, and what it does. `name` is the option as the
// user wrote it, for messages.
struct TOptionRow {
  std::string_view longName;
  char letter;
  bool takesValue;
  // Returns false to end the parse, with `error` holding the message. It is a plain function
  // pointer, so a lambda in the table must capture nothing. FindLong compares these pointers to
  // recognise synonyms, so two spellings of one option must share the same function.
  bool (*apply)(TOptions& options, const std::string& name, const std::string& value, std::string& error);
};

// ParseCount with a message that names the option as `name` gives it. The range in the text is the
// one ParseCount enforces, so the two must change together.
bool Count(const std::string& name, const std::string& text, int32_t& out, std::string& error) {
  if (!ParseCount(text, out)) {
    error = FormatEnglish("option %s needs a number from 0 to 2147483647, not '%s'", name, text);
    return false;
  }
  return true;
}

// Like Count, but for 1 to `most`: 0 is refused because it would mean no transfer or no range. The
// number goes through a local variable, so `out` changes only when it is in range.
bool InRange(const std::string& name, const std::string& text, int32_t& out, int32_t most, std::string& error) {
  int32_t number = 0;
  if (!ParseCount(text, number) || number < 1 || number > most) {
    error = FormatEnglish("option %s takes 1-%d, not '%s'", name, most, text);
    return false;
  }
  out = number;
  return true;
}

// The option takes seconds, and `out` receives milliseconds: "2.5" stores 2500. The fields filled
// through here must therefore be read as milliseconds.
bool Seconds(const std::string& name, const std::string& text, int32_t& out, std::string& error) {
  if (!ParseSeconds(text, out)) {
    error = FormatEnglish("option %s needs seconds such as 30 or 2.5 (0: no limit), not '%s'", name, text);
    return false;
  }
  return true;
}

// Shared by -o, --output and -O; the message says -o whichever was typed. A value of "-" is stored
// as it is and is looked at again in ParseArguments, where it conflicts with --json.
bool Output(TOptions& o, const std::string&, const std::string& v, std::string& error) {
  o.output = v;
  if (v.empty()) error = "option -o needs a file name";
  return !v.empty();
}

bool Directory(TOptions& o, const std::string& name, const std::string& v, std::string& error) {
  o.directory = v;
  if (v.empty()) error = FormatEnglish("option %s needs a folder", name);
  return !v.empty();
}

bool Header(TOptions& o, const std::string&, const std::string& line, std::string& error) {
  // The length 3 is given explicitly because a view built from the literal alone would stop at its
  // NUL and miss that character. A line break let through here could end this header line and
  // begin another in the request.
  if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    error = "option --header takes one line: no CR, LF or NUL";
    return false;
  }
  // A colon at position 0 means an empty header name and is refused as well. An empty value
  // passes: "Accept:" is taken as it stands.
  if (line.find(':') == std::string::npos || line.find(':') == 0) {
    error = FormatEnglish("option --header needs 'Name: value', not '%s'", line);
    return false;
  }
  // Repeated options add up, in the order they were given.
  o.headers.push_back(line);
  return true;
}

bool User(TOptions& o, const std::string&, const std::string& credentials, std::string& error) {
  // Only the first colon separates, so a password may contain colons: "bob:a:b" gives the user
  // "bob" and the password "a:b". Without a colon the whole text is the user name and the password
  // is empty.
  const auto colon = credentials.find(':');
  o.username = credentials.substr(0, colon);
  o.password = colon == std::string::npos ? std::string() : credentials.substr(colon + 1);
  o.hasCredentials = true;
  if (o.username.empty()) {
    error = "option -u needs USER:PASSWORD";
    return false;
  }
  return true;
}

bool Tries(TOptions& o, const std::string& name, const std::string& v, std::string& error) {
  // wget's rule: 0 and "inf" try without end.
  if (SameText(v, "inf")) {
    // Endless tries are stored as 0, the same value that "0" gives through Count, so the user of
    // this field has one case to test.
    o.tries = 0;
    return true;
  }
  return Count(name, v, o.tries, error);
}

bool Level(TOptions& o, const std::string& name, const std::string& v, std::string& error) {
  // wget's rule: "inf" and 0 go without a bound.
  int32_t depth = 0;
  if (SameText(v, "inf")) {
    o.crawl.rules.maxDepth = TCrawlRules::kInfiniteDepth;
    return true;
  }
  if (!Count(name, v, depth, error)) return false;
  // A depth of 0 is turned into the constant that "inf" gives, so that the crawl rules do not
  // receive a literal 0 from this option. "-l 3" stores 3.
  o.crawl.rules.maxDepth = depth == 0 ? TCrawlRules::kInfiniteDepth : depth;
  return true;
}

// Adds the entries of a list to those already there, so "-A html -A png" keeps both. A value that
// yields no entry is an error, because an empty filter would silently change nothing.
bool AppendList(std::vector<std::string>& list, const std::string& name, const std::string& v, std::string& error) {
  const std::vector<std::string> entries = SplitList(v);
  if (entries.empty()) {
    error = FormatEnglish("option %s needs a list such as 'html,png' or '*.jpg'", name);
    return false;
  }
  list.insert(list.end(), entries.begin(), entries.end());
  return true;
}

// -e COMMAND: wget's .wgetrc commands; "robots = on|off" is the one taken.
bool Execute(TOptions& o, const std::string&, const std::string& v, std::string& error) {
  const auto eq = v.find('=');
  // Key and value are trimmed and put in lower case, so "Robots = OFF" works like "robots=off".
  // Without "=" the value stays empty and the test below refuses the command.
  const std::string key = LowerCase(Trim(std::string_view(v).substr(0, eq == std::string::npos ? v.size() : eq)));
  const std::string value =
      eq == std::string::npos ? std::string() : LowerCase(Trim(std::string_view(v).substr(eq + 1)));
  if (key == "robots" && (value == "on" || value == "off")) {
    o.crawl.rules.robots = value == "on";
    return true;
  }
  error = FormatEnglish("option -e takes 'robots=on' or 'robots=off', not '%s'", v);
  return false;
}

// One function per member: the pointer to member is a template argument, so the table can hold a
// plain function pointer for each flag. Two rows with the same member get the same function, which
// is how FindLong sees --insecure and --no-check-certificate as one option.
template <bool TOptions::*kMember>
bool Flag(TOptions& o, const std::string&, const std::string&, std::string&) {
  o.*kMember = true;
  return true;
}

// The rows, in the order of --help. A row without a letter or a long name is a synonym of the
// row beside it (same apply), so a prefix of both is not ambiguous.
const std::vector<TOptionRow>& OptionTable() {
  // Built at the first call and not changed afterwards, so the row pointers that the lookups
  // return stay valid. A new option needs its row here and its lines in UsageText, which is
  // written by hand.
  static const std::vector<TOptionRow> table = {
      // Output.
      {"output", 'o', true, Output},
      {"", 'O', true, Output},
      {"directory-prefix", 'P', true, Directory},
      {"output-dir", 0, true, Directory},
      {"continue", 'c', false, Flag<&TOptions::resume>},
      {"no-clobber", 0, false, Flag<&TOptions::noClobber>},
      {"timestamping", 'N', false, Flag<&TOptions::timestamping>},
      {"no-use-server-timestamps", 0, false,
       [](TOptions& o, const std::string&, const std::string&, std::string&) {
         o.useServerTimestamps = false;
         return true;
       }},
      {"content-disposition", 0, false, Flag<&TOptions::contentDisposition>},
      {"checksum", 0, true,
       [](TOptions& o, const std::string&, const std::string& v, std::string& error) {
         // An empty result refuses the option; the message is left to ParseChecksum, which is
         // given `error` for it.
         o.checksum = ParseChecksum(v, error);
         return o.checksum.has_value();
       }},
      {"quiet", 'q', false, Flag<&TOptions::quiet>},
      {"verbose", 'v', false, Flag<&TOptions::verbose>},
      {"server-response", 'S', false, Flag<&TOptions::serverResponse>},
      {"json", 0, false, Flag<&TOptions::json>},
      // Several downloads.
      {"input-file", 'i', true,
       [](TOptions& o, const std::string&, const std::string& v, std::string& error) {
         o.inputFile = v;
         if (v.empty()) error = "option -i needs a file name ('-' for standard input)";
         return !v.empty();
       }},
      {"parallel", 'j', true,
       [](TOptions& o, const std::string& name, const std::string& v, std::string& error) {
         return InRange(name, v, o.parallel, TOptions::kMaxParallel, error);
       }},
      {"split", 's', true,
       [](TOptions& o, const std::string& name, const std::string& v, std::string& error) {
         return InRange(name, v, o.split, TOptions::kMaxSplit, error);
       }},
      // Recursive download.
      {"recursive", 'r', false, Flag<&TOptions::recursive>},
      {"level", 'l', true, Level},
      {"no-parent", 0, false,
       [](TOptions& o, const std::string&, const std::string&, std::string&) {
         // The assignment is also the result: it stores true and reports success. The rows written
         // this way cannot fail.
         return (o.crawl.rules.noParent = true);
       }},
      {"span-hosts", 0, false,
       [](TOptions& o, const std::string&, const std::string&, std::string&) {
         return (o.crawl.rules.spanHosts = true);
       }},
      {"domains", 'D', true,
       [](TOptions& o, const std::string& name, const std::string& v, std::string& error) {
         return AppendList(o.crawl.rules.domains, name, v, error);
       }},
      {"accept", 'A', true,
       [](TOptions& o, const std::string& name, const std::string& v, std::string& error) {
         return AppendList(o.crawl.rules.accept, name, v, error);
       }},
      {"reject", 'R', true,
       [](TOptions& o, const std::string& name, const std::string& v, std::string& error) {
         return AppendList(o.crawl.rules.reject, name, v, error);
       }},
      {"execute", 'e', true, Execute},
      {"convert-links", 'k', false,
       [](TOptions& o, const std::string&, const std::string&, std::string&) {
         return (o.crawl.convertLinks = true);
       }},
      {"mirror", 'm', false,
       [](TOptions& o, const std::string&, const std::string&, std::string&) {
         // Sets the same fields as -r, -N and -l inf, so the checks at the end of ParseArguments
         // apply here too: -m with -nc or with -o is refused. Order matters for the depth: "-m -l
         // 3" ends with 3, and "-l 3 -m" without a bound.
         o.recursive = true;
         o.timestamping = true;
         o.crawl.rules.maxDepth = TCrawlRules::kInfiniteDepth;
         return true;
       }},
      {"no-host-directories", 0, false,
       [](TOptions& o, const std::string&, const std::string&, std::string&) {
         o.crawl.layout.hostFolders = false;
         return true;
       }},
      {"cut-dirs", 0, true,
       [](TOptions& o, const std::string& name, const std::string& v, std::string& error) {
         return Count(name, v, o.crawl.layout.cutDirs, error);
       }},
      {"wait", 'w', true,
       [](TOptions& o, const std::string& name, const std::string& v, std::string& error) {
         return Seconds(name, v, o.crawl.waitMs, error);
       }},
      {"random-wait", 0, false,
       [](TOptions& o, const std::string&, const std::string&, std::string&) {
         return (o.crawl.randomWait = true);
       }},
      // Retries and time-outs.
      {"tries", 't', true, Tries},
      {"retry-wait", 0, true,
       [](TOptions& o, const std::string& name, const std::string& v, std::string& error) {
         // Whole seconds, unlike the time-outs below: the value goes through Count, so "2.5" is
         // refused and "30" is stored as 30, not 30000.
         return Count(name, v, o.retryWait, error);
       }},
      {"retry-connrefused", 0, false, Flag<&TOptions::retryConnRefused>},
      {"timeout", 'T', true,
       [](TOptions& o, const std::string& name, const std::string& v, std::string& error) {
         if (!Seconds(name, v, o.connectTimeout, error)) return false;
         // Copies the parsed milliseconds, so both time-outs start equal. A later option can still
         // change one: "-T 10 --read-timeout 60" gives 10000 and 60000, while the reverse order
         // leaves both at 10000.
         o.readTimeout = o.connectTimeout;
         return true;
       }},
      {"connect-timeout", 0, true,
       [](TOptions& o, const std::string& name, const std::string& v, std::string& error) {
         return Seconds(name, v, o.connectTimeout, error);
       }},
      {"read-timeout", 0, true,
       [](TOptions& o, const std::string& name, const std::string& v, std::string& error) {
         return Seconds(name, v, o.readTimeout, error);
       }},
      {"max-time", 0, true,
       [](TOptions& o, const std::string& name, const std::string& v, std::string& error) {
         return Seconds(name, v, o.maxTime, error);
       }},
      // The request.
      {"user", 'u', true, User},
      {"digest", 0, false, Flag<&TOptions::digest>},
      {"auth-no-challenge", 0, false, Flag<&TOptions::authNoChallenge>},
      {"basic", 0, false, Flag<&TOptions::authNoChallenge>},
      {"header", 'H', true, Header},
      {"user-agent", 'U', true,
       [](TOptions& o, const std::string&, const std::string& v, std::string&) {
         o.userAgent = v;
         // The separate flag records that the option was given, so that an empty text can be told
         // from no option.
         return (o.hasUserAgent = true);
       }},
      {"head", 'I', false, Flag<&TOptions::head>},
      {"max-redirects", 0, true,
       [](TOptions& o, const std::string& name, const std::string& v, std::string& error) {
         return Count(name, v, o.maxRedirects, error);
       }},
      {"limit-rate", 0, true,
       [](TOptions& o, const std::string&, const std::string& v, std::string& error) {
         if (ParseRate(v, o.limitRate)) return true;
         error = FormatEnglish("option --limit-rate needs a rate such as 200k or 1.5M, not '%s'", v);
         return false;
       }},
      {"load-cookies", 0, true,
       [](TOptions& o, const std::string&, const std::string& v, std::string&) {
         o.loadCookies = v;
         return true;
       }},
      {"save-cookies", 0, true,
       [](TOptions& o, const std::string&, const std::string& v, std::string&) {
         o.saveCookies = v;
         return true;
       }},
      // Proxies.
      {"proxy", 'x', true,
       [](TOptions& o, const std::string&, const std::string& v, std::string&) {
         o.proxy = v;
         // An empty value is valid here and means no proxy; the flag tells that case from an
         // absent option, where the environment's proxy variables are read.
         return (o.hasProxy = true);
       }},
      {"noproxy", 0, true,
       [](TOptions& o, const std::string&, const std::string& v, std::string&) {
         o.noProxy = v;
         return (o.hasNoProxy = true);
       }},
      {"socks5", 0, true,
       [](TOptions& o, const std::string&, const std::string& v, std::string& error) {
         o.socks5 = v;
         // Only the presence of a colon is checked here; host and port are not examined at this
         // point.
         if (v.find(':') != std::string::npos) return true;
         error = "option --socks5 needs HOST:PORT";
         return false;
       }},
      // https.
      {"cacert", 0, true,
       [](TOptions& o, const std::string&, const std::string& v, std::string&) {
         o.caFile = v;
         return true;
       }},
      {"capath", 0, true,
       [](TOptions& o, const std::string&, const std::string& v, std::string&) {
         o.caPath = v;
         return true;
       }},
      {"insecure", 0, false, Flag<&TOptions::insecure>},
      {"no-check-certificate", 0, false, Flag<&TOptions::insecure>},
      // Other.
      {"version", 'V', false, Flag<&TOptions::showVersion>},
      {"help", 'h', false, Flag<&TOptions::showHelp>},
  };
  return table;
}

// wget's "-n" letters and the long options they stand for.
constexpr std::pair<char, std::string_view> kNoLetters[] = {
    {'c', "no-clobber"},
    {'H', "no-host-directories"},
    {'p', "no-parent"},
};

// Letters are compared exactly, so -o and -O, or -s and -S, are different rows. The letter n has
// no row: ParseArguments handles it before it calls this.
const TOptionRow* RowOfLetter(char letter) {
  for (const TOptionRow& row : OptionTable()) {
    if (row.letter == letter) return &row;
  }
  return nullptr;
}

const TOptionRow* RowOfName(std::string_view longName) {
  for (const TOptionRow& row : OptionTable()) {
    // Rows with a letter alone have an empty long name. Skipping them keeps an empty name, as
    // typed in "--=x", from matching the row of -O.
    if (!row.longName.empty() && row.longName == longName) return &row;
  }
  return nullptr;
}

// The row a long name or an unambiguous prefix of one names; null with `error` set otherwise.
const TOptionRow* FindLong(std::string_view typed, std::string& error) {
  // An exact name wins before prefixes are tried. Otherwise "--user" would be ambiguous, being
  // also the beginning of "--user-agent".
  if (const TOptionRow* exact = RowOfName(typed)) return exact;
  const TOptionRow* found = nullptr;
  std::string candidates;
  bool ambiguous = false;
  for (const TOptionRow& row : OptionTable()) {
    // A typed text longer than the row's name cannot match, because substr then returns the whole
    // shorter name. "--contin" fits only "continue", while "--cont" also fits
    // "content-disposition" and is ambiguous.
    if (row.longName.empty() || row.longName.substr(0, typed.size()) != typed) continue;
    candidates += FormatEnglish(" '--%s'", row.longName);
    // Several matches are harmless when they run the same function, as synonyms do; only a
    // different function makes the prefix ambiguous. The first match in table order is the one
    // returned.
    if (found != nullptr && found->apply != row.apply) ambiguous = true;
    if (found == nullptr) found = &row;
  }
  if (found == nullptr) {
    error = FormatEnglish("unknown option '--%s'", typed);
  } else if (ambiguous) {
    error = FormatEnglish("option '--%s' is ambiguous; possibilities:%s", typed, candidates);
    found = nullptr;
  }
  return found;
}

}  // namespace

// Parses the words in a first pass and checks how the options fit together in a second. `args`
// must not contain the program's name, since element 0 is read like the others and would be taken
// for a URL. When the result is empty, `error` says why.
std::optional<TOptions> ParseArguments(const std::vector<std::string>& args, std::string& error) {
  TOptions options;
  std::vector<std::string> positional;
  bool optionsEnded = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and an empty argument are too short to be options and count as URLs, and so does
    // whatever follows "--", even if it begins with a dash.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    // The value of an option that takes one: the attached text, else the next argument.
    auto takeValue = [&](const std::string& name, std::optional<std::string> attached,
                         std::string& value) -> bool {
      // An attached value counts even when it is empty: "--proxy=" passes on an empty text and
      // does not reach for the next argument.
      if (attached) {
        value = std::move(*attached);
        return true;
      }
      if (i + 1 >= args.size()) {
        error = FormatEnglish("option %s needs a value", name);
        return false;
      }
      // Moves the outer loop's index, so the value is not read again as an option or a URL. The
      // next argument is taken whatever it looks like: "-o -v" names a file "-v".
      value = args[++i];
      return true;
    };

    if (arg[1] == '-') {
      // Only the first "=" separates, so the value may contain more of them:
      // "--checksum=sha256=ab" gives the name "checksum" and the value "sha256=ab".
      const auto eq = arg.find('=');
      const std::string typed = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const TOptionRow* row = FindLong(typed, error);
      if (row == nullptr) return std::nullopt;
      // Messages show the full name from the table, not the prefix that was typed: an error for
      // "--contin" speaks of "--continue".
      const std::string name = "--" + std::string(row->longName);
      std::string value;
      // Refused rather than ignored, so "--quiet=no" cannot switch on what it seems to switch off.
      if (!row->takesValue && eq != std::string::npos) {
        error = FormatEnglish("option %s takes no value", name);
        return std::nullopt;
      }
      // takeValue may consume the next argument, so it must run only for a row that takes a value;
      // the order of this condition ensures that.
      if (row->takesValue &&
          !takeValue(name, eq == std::string::npos ? std::nullopt : std::optional(arg.substr(eq + 1)), value)) {
        return std::nullopt;
      }
      if (!row->apply(options, name, value, error)) return std::nullopt;
      continue;
    }

    // A bundle of letters: each a flag, until one that takes a value takes the rest.
    for (std::size_t k = 1; k < arg.size(); ++k) {
      const char letter = arg[k];
      const std::string name = FormatEnglish("-%s", std::string(1, letter));
      const std::string rest = arg.substr(k + 1);
      // Must come before the table lookup, which has no row for n and would report the letter as
      // unknown.
      if (letter == 'n') {
        // "-nc", "-ncH": each letter stands for a long "no-" option.
        if (rest.empty()) {
          error = "option -n needs a letter (-nc)";
          return std::nullopt;
        }
        // The rest of the word belongs to n: "-qnc" is -q and -nc, but "-ncq" fails with "unknown
        // option '-n' followed by q", as q is not among the "no" letters.
        for (char no : rest) {
          const TOptionRow* row = nullptr;
          for (const auto& [key, longName] : kNoLetters) {
            // The long name is looked up in the table, so "-nc" runs the same function as
            // --no-clobber. A name in kNoLetters without a row would be reported as unknown.
            if (key == no) row = RowOfName(longName);
          }
          if (row == nullptr) {
            error = FormatEnglish("unknown option '-n%s'", std::string(1, no));
            return std::nullopt;
          }
          // The rows behind these letters are flags that ignore their value, but the common
          // signature needs one.
          std::string unused;
          if (!row->apply(options, "-n" + std::string(1, no), unused, error)) return std::nullopt;
        }
        // The inner loop has used the remaining letters; going on would read them a second time as
        // ordinary options.
        break;
      }
      const TOptionRow* row = RowOfLetter(letter);
      if (row == nullptr) {
        // In a bundle the whole word is shown as well, since the bad letter may be hard to find:
        // "-qz" gives "unknown option '-z' in '-qz'".
        error = arg.size() > 2 ? FormatEnglish("unknown option '%s' in '%s'", name, arg)
                               : FormatEnglish("unknown option '%s'", name);
        return std::nullopt;
      }
      std::string value;
      if (row->takesValue) {
        // "-j4" takes the attached "4", and "-j 4" the next argument. An equals sign is not
        // removed here: "-o=x" gives the value "=x".
        if (!takeValue(name, rest.empty() ? std::nullopt : std::optional(rest), value)) return std::nullopt;
        if (!row->apply(options, name, value, error)) return std::nullopt;
        // The value has used up the rest of the word, so in "-ofile" the letters of "file" are not
        // read as options.
        break;
      }
      if (!row->apply(options, name, value, error)) return std::nullopt;
    }
  }

  // Returned before the checks below, so --help works without a URL and with options that
  // conflict. The list of URLs is still empty in this case. A mistake in an option is reported all
  // the same, because the loop has already ended the parse.
  if (options.showHelp || options.showVersion) return options;
  if (options.noClobber && options.timestamping) {
    error = "-N and -nc do not go together: -N replaces an older file, -nc never replaces one";
    return std::nullopt;
  }
  if (positional.empty() && options.inputFile.empty()) {
    error = "no URL given";
    return std::nullopt;
  }
  // An input file counts as several URLs whatever it holds, since it has not been read yet. "-i
  // list -o x" is therefore refused even if the list has a single line.
  const bool several = positional.size() > 1 || !options.inputFile.empty();
  if (several && !options.output.empty()) {
    error = "-o names one file: give one URL, or leave -o out and each file is named after its URL";
    return std::nullopt;
  }
  if (options.recursive && !options.output.empty()) {
    error = "-o names one file, and -r saves many: leave -o out (-P chooses the folder)";
    return std::nullopt;
  }
  if (options.recursive && options.checksum) {
    error = "--checksum checks one file, and -r saves many";
    return std::nullopt;
  }
  // The JSON lines and the body would be mixed on standard output. Other uses of "-o -" are left
  // alone.
  if (options.json && options.output == "-") {
    error = "--json writes to standard output: give -o a file, not '-'";
    return std::nullopt;
  }
  if (several && options.checksum) {
    error = "--checksum checks one file: give one URL";
    return std::nullopt;
  }
  // Done after the checks, on the command line's URLs only; those of the input file are not known
  // here.
  for (std::string& url : positional) url = WithDefaultScheme(url);
  options.urls = positional;
  // `url` is filled only for a single URL on the command line, while `urls` holds the whole list.
  // With -i alone both stay empty.
  if (positional.size() == 1) options.url = positional[0];
  return options;
}

// Adjacent literals that the compiler joins into one text. Limits and defaults, such as 1-64 for
// -j or 30 seconds for the connect time-out, are typed in by hand, not taken from TOptions, so a
// change there must be repeated here.
std::string UsageText() {
  return "Usage: quill-get [options] URL...\n"
         "Downloads http and https URLs into files. A URL without a scheme is taken as http.\n"
         "Short options may be bundled (-qc), long ones shortened to a unique prefix (--contin).\n"
         "\n"
         "Output:\n"
         "  -o, --output FILE         save as FILE (default: the URL's last segment, made safe);\n"
         "                            '-' writes to standard output\n"
         "  -O FILE                   the same as -o (wget's spelling)\n"
         "  -P, --directory-prefix DIR  save the files the tool names into DIR\n"
         "      --output-dir DIR      the same as -P (curl's spelling)\n"
         "  -c, --continue            resume FILE.part left by an earlier run, or FILE itself when\n"
         "                            there is no FILE.part\n"
         "  -nc, --no-clobber         skip a download whose file is there already (without it, a\n"
         "                            name the tool chose that is taken gets .1, .2, ...)\n"
         "  -N, --timestamping        download only when the server's file is newer than FILE\n"
         "      --no-use-server-timestamps  give the saved file the time it was saved, not the\n"
         "                            server's Last-Modified\n"
         "      --content-disposition name the file as the server's Content-Disposition offers\n"
         "                            (made safe the same way; asks with a HEAD first)\n"
         "      --checksum ALGO=HEX   check the file (sha256, sha1 or md5) before it is renamed\n"
         "  -q, --quiet               no progress, notices, retry notices or summary; errors only\n"
         "  -v, --verbose             show every request head and response head (credentials as\n"
         "                            ***) on standard error\n"
         "  -S, --server-response     show every response head on standard error\n"
         "      --json                write a line of JSON per URL to standard output as it ends\n"
         "                            (URL, final URL, file, status, bytes, seconds, rate, retries,\n"
         "                            checksum, error and exit code)\n"
         "\n"
         "Several downloads and connections:\n"
         "  -i, --input-file FILE     also fetch the URLs of FILE, one a line ('-': standard input)\n"
         "  -j, --parallel N          run N transfers at once (1-64, default 1)\n"
         "  -s, --split N             fetch one file as N ranges over N connections when the\n"
         "                            server offers ranges (1-16, default 1); -c continues\n"
         "                            each range from FILE.part.segments\n"
         "\n"
         "Recursive download:\n"
         "  -r, --recursive           follow the links of HTML pages and CSS, and save the files\n"
         "                            as HOST/PATH (robots.txt is obeyed)\n"
         "  -l, --level DEPTH         follow links DEPTH deep (default 5; 0 or inf: no bound)\n"
         "  -np, --no-parent          never go above the start URL's folder\n"
         "      --span-hosts          follow links to other hosts too (wget's -H is --header here)\n"
         "  -D, --domains LIST        with --span-hosts, only these domains (commas)\n"
         "  -A, --accept LIST         keep only files whose name ends so or matches a pattern\n"
         "  -R, --reject LIST         never keep these (pages are still read for links)\n"
         "  -e, --execute robots=off  do not obey robots.txt\n"
         "  -k, --convert-links       afterwards, point the links of the saved pages at the\n"
         "                            saved files (relative), the rest at their absolute URLs\n"
         "  -m, --mirror              -r -N -l inf\n"
         "  -nH, --no-host-directories  leave the HOST folder out\n"
         "      --cut-dirs N          leave the first N folders of each path out\n"
         "  -w, --wait S              wait S seconds between two requests of a connection\n"
         "      --random-wait         wait 0.5 to 1.5 times --wait, chosen anew each time\n"
         "\n"
         "Retries and time-outs (seconds, decimals allowed; 0: no limit):\n"
         "  -t, --tries N             attempts in all for transient failures (default 5; 1: none;\n"
         "                            0 or inf: without end)\n"
         "      --retry-wait MAX      longest wait between attempts in seconds (default 30); the\n"
         "                            wait doubles from 1 s and follows Retry-After\n"
         "      --retry-connrefused   retry a refused connection and an unknown host too\n"
         "  -T, --timeout S           the connect and the read time-out both\n"
         "      --connect-timeout S   give up a connect after S seconds (default 30)\n"
         "      --read-timeout S      give up when nothing arrives for S seconds (default 120)\n"
         "      --max-time S          give up a download that takes longer than S seconds in all\n"
         "                            (its retries included)\n"
         "\n"
         "Request:\n"
         "  -u, --user USER:PASSWORD  answer the server's challenge (Basic or Digest) with these\n"
         "                            credentials (user:password@ in the URL does the same)\n"
         "      --auth-no-challenge   send Basic credentials with the first request, before any\n"
         "                            challenge\n"
         "      --basic               the same as --auth-no-challenge\n"
         "      --digest              answer only a Digest challenge, never Basic\n"
         "  -H, --header 'NAME: VALUE'  add a request header line, or replace the one the request\n"
         "                            sends (Host, User-Agent, Accept, Accept-Encoding, Referer)\n"
         "                            (repeatable)\n"
         "  -U, --user-agent TEXT     send TEXT as User-Agent\n"
         "  -I, --head                print the response head and save nothing\n"
         "      --max-redirects N     follow at most N redirects (default 15)\n"
         "      --limit-rate RATE     receive at most RATE bytes a second (k: KiB, M: MiB)\n"
         "      --load-cookies FILE   send the cookies of FILE (Netscape cookies.txt); a FILE that\n"
         "                            does not exist yet is an empty jar\n"
         "      --save-cookies FILE   write every cookie of the run to FILE at its end\n"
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
         "      --insecure            do not check server certificates (a warning says so)\n"
         "      --no-check-certificate  the same as --insecure (wget's spelling)\n"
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

// The prefix is made a std::string first, because "+" cannot join two string literals.
std::string VersionText() { return std::string("quill-get ") + QUILL_VERSION; }

}  // namespace quill::cli
