#pragma once

// Cookies kept between runs in the Netscape cookies.txt format that wget and curl read and write:
// one cookie a line, seven fields separated by tabs,
//   DOMAIN  INCLUDE-SUBDOMAINS  PATH  SECURE  EXPIRES  NAME  VALUE
// with TRUE/FALSE flags and EXPIRES in seconds since 1970 (0 for a cookie of the session). Lines
// starting with "#" are comments, except that "#HttpOnly_" before a domain marks a cookie that
// scripts may not see (read as a plain cookie here). Cookies of the session are saved as well, so
// that a script can log in with one run and fetch with the next.

#include <ctime>
#include <string>

namespace quill {
class TIdCookieManager;
}

namespace quill::cli {

// Adds the cookies of `path` to `manager`; expired ones and lines that do not parse are skipped.
// A file that does not exist yet is an empty jar (so "--load-cookies jar --save-cookies jar"
// works on a first run): true with `absent` set. False with `error` set when the file is there
// but cannot be read.
bool LoadCookies(TIdCookieManager& manager, const std::string& path, std::time_t now, std::string& error,
                 bool& absent);
// The same for a caller that need not tell an absent file from an empty one.
bool LoadCookies(TIdCookieManager& manager, const std::string& path, std::time_t now, std::string& error);

// Writes every unexpired cookie of `manager` to `path` (replacing it; created with mode 0600,
// since cookies are credentials). False with `error` set when it cannot be written.
bool SaveCookies(TIdCookieManager& manager, const std::string& path, std::time_t now, std::string& error);

}  // namespace quill::cli
