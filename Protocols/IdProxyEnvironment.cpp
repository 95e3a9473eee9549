/*
 * Decides from environment variables which proxy, if one is needed, a URL goes through.
 * TakeEnvironmentProxy is the outermost step: it asks ProxyFromEnvironment, which finds the proxy
 * text, tests the host against the no_proxy list and only then has the text parsed. Variables are
 * read through a lookup function passed in by the caller. The one thing remembered between passes
 * is the caller's VTaken string, by which a proxy set here is told from one set elsewhere.
 */
#include "Protocols/IdProxyEnvironment.h"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <cstdlib>

#include "Protocols/IdHTTPHeaderInfo.h"
#include "Protocols/IdURI.h"
#include "System/IdException.h"
#include "System/IdSys.h"

namespace quill {

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Removes only a matching pair: "[::1]" becomes "::1", while "[::1" comes back unchanged. The size
// test also keeps front() and back() off an empty view.
std::string StripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return std::string(host.substr(1, host.size() - 2));
  }
  return std::string(host);
}

// An empty std::function would throw when called, so it is treated as an environment with nothing
// set. The pointer returned is the lookup's own and is not copied here.
const char* Lookup(const TIdEnvironmentLookup& environment, const char* name) {
  if (!environment) return nullptr;
  const char* value = environment(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// An address literal as its bytes in network order: 4 for IPv4, 16 for IPv6, 0 for a name.
struct TAddressBytes {
  std::array<unsigned char, 16> bytes{};
  int length = 0;
};

// Takes a std::string because inet_pton needs a terminated text. The whole text must be a bare
// address: with a port or brackets left on it the length stays 0, and callers treat it as a name.
TAddressBytes ParseAddress(const std::string& text) {
  TAddressBytes address;
  if (::inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1) {
    address.length = 4;
  } else if (::inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1) {
    address.length = 16;
  }
  return address;
}

// Whether the first `bits` bits of two addresses of one family agree.
bool SamePrefix(const TAddressBytes& a, const TAddressBytes& b, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    // Whole bytes compare in full, the last one only by its high bits. For 12 bits the masks are
    // 0xff, then (0xff << 4) & 0xff = 0xf0. With 0 bits the loop never runs and the addresses
    // agree.
    const int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
    if ((a.bytes[static_cast<std::size_t>(i)] & mask) != (b.bytes[static_cast<std::size_t>(i)] & mask)) {
      return false;
    }
  }
  return true;
}

// An entry "ADDRESS/BITS" against a host address; false when either is not an address, the
// families differ or the prefix length is not a number within the family's width.
bool RangeMatches(const std::string& entry, const TAddressBytes& host) {
  const auto slash = entry.find('/');
  if (host.length == 0 || slash == std::string::npos) return false;
  const TAddressBytes range = ParseAddress(StripBrackets(entry.substr(0, slash)));
  if (range.length != host.length) return false;
  const std::string digits = entry.substr(slash + 1);
  // Three digits suffice for the widest prefix, 128, and the limit keeps the sum below from
  // overflowing.
  if (digits.empty() || digits.size() > 3) return false;
  int bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  if (bits > host.length * 8) return false;
  return SamePrefix(range, host, bits);
}

}  // namespace

// Each call of the returned function asks getenv again, so later changes to a variable are seen.
TIdEnvironmentLookup ProcessEnvironment() {
  return [](const char* name) -> const char* { return std::getenv(name); };
}

std::optional<TIdProxyAddress> ParseProxyUrl(std::string_view text, std::string& error) {
  TIdProxyAddress choice;
  std::string rest(Trim(text));
  std::string scheme = "http";
  if (const auto sep = rest.find("://"); sep != std::string::npos) {
    scheme = Lower(rest.substr(0, sep));
    rest.erase(0, sep + 3);
  }
  if (scheme == "http") {
    choice.Kind = pkHttp;
  } else if (scheme == "socks5" || scheme == "socks5h") {
    choice.Kind = pkSocks5;
  } else if (scheme == "socks4") {
    choice.Kind = pkSocks4;
  } else if (scheme == "socks4a") {
    choice.Kind = pkSocks4A;
  } else {
    error = FormatEnglish("%s proxies are not supported (http, socks4, socks4a, socks5)", scheme);
    return std::nullopt;
  }
  // Only the authority counts: a path after it ("http://proxy:3128/") is ignored.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" ends the credentials, so in "u:p@ss@proxy" the password is "p@ss" and the host
  // "proxy".
  if (const auto at = rest.rfind('@'); at != std::string::npos) {
    const std::string userInfo = rest.substr(0, at);
    const auto colon = userInfo.find(':');
    choice.HasCredentials = true;
    // Split first, decoded afterwards: a "%3A" in the user name becomes a colon there without
    // being taken for the separator.
    choice.Username = PercentDecode(userInfo.substr(0, colon));
    if (colon != std::string::npos) choice.Password = PercentDecode(userInfo.substr(colon + 1));
    rest.erase(0, at + 1);
  }
  std::string host = rest;
  std::string port;
  // Brackets are handled before the search for a port, since the address between them has colons
  // of its own.
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) {
      error = "the proxy's IPv6 address lacks its ']'";
      return std::nullopt;
    }
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') {
        error = "the proxy URL has text after its host";
        return std::nullopt;
      }
      port = rest.substr(close + 2);
    }
  } else if (const auto colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) {
    error = "the proxy URL names no host";
    return std::nullopt;
  }
  // Without a port, or with a bare colon as in "proxy:", the default in choice.Port stands.
  if (!port.empty()) {
    int64_t number = 0;
    for (char c : port) {
      // Testing the size before the next digit is added stops a long run of digits early, so the
      // number cannot overflow; -1 then fails the range check below.
      if (c < '0' || c > '9' || number > 65535) {
        number = -1;
        break;
      }
      number = number * 10 + (c - '0');
    }
    if (number < 1 || number > 65535) {
      error = FormatEnglish("the proxy's port '%s' is not a port number", port);
      return std::nullopt;
    }
    choice.Port = static_cast<int32_t>(number);
  }
  choice.Host = host;
  const std::string shownHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  choice.Shown = FormatEnglish("%s://%s:%d", scheme, shownHost, choice.Port);
  return choice;
}

bool NoProxyMatches(std::string_view list, std::string_view host) {
  const std::string name = Lower(StripBrackets(host));
  const TAddressBytes address = ParseAddress(name);
  std::size_t i = 0;
  while (i < list.size()) {
    const std::size_t end = std::min(list.find_first_of(", \t", i), list.size());
    std::string entry = Lower(list.substr(i, end - i));
    // May step one past the end of the list, which simply ends the loop. Neighbouring separators,
    // as in "a, b", give an empty entry that is skipped.
    i = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (RangeMatches(entry, address)) return true;
      continue;
    }
    entry = StripBrackets(entry);
    // A host that is an address is compared by bytes only and never reaches the suffix test, so
    // the entry "3.4" does not match 1.2.3.4.
    if (address.length != 0) {
      // An address matches the same address however it is written ("::1" and "0::1").
      const TAddressBytes other = ParseAddress(entry);
      if (other.length == address.length && SamePrefix(other, address, address.length * 8)) {
        return true;
      }
      continue;
    }
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (name == entry) return true;
    if (name.size() > entry.size() &&
        name.compare(name.size() - entry.size(), entry.size(), entry) == 0 &&
        name[name.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

const char* EnvironmentProxyText(std::string_view scheme, const TIdEnvironmentLookup& environment) {
  const char* value = nullptr;
  if (SameText(scheme, "http")) {
    value = Lookup(environment, "http_proxy");
  } else if (SameText(scheme, "https")) {
    value = Lookup(environment, "https_proxy");
    if (value == nullptr) value = Lookup(environment, "HTTPS_PROXY");
  }
  if (value == nullptr) value = Lookup(environment, "all_proxy");
  if (value == nullptr) value = Lookup(environment, "ALL_PROXY");
  return value;
}

const char* EnvironmentNoProxy(const TIdEnvironmentLookup& environment) {
  const char* list = Lookup(environment, "no_proxy");
  return list != nullptr ? list : Lookup(environment, "NO_PROXY");
}

bool ProxyFromEnvironment(std::string_view scheme, std::string_view host,
                          const TIdEnvironmentLookup& environment,
                          std::optional<TIdProxyAddress>& choice, std::string& error) {
  choice.reset();
  const char* text = EnvironmentProxyText(scheme, environment);
  if (text == nullptr) return true;
  // The list is consulted before the proxy text is parsed, so an unusable proxy URL is no error
  // for a host that is reached directly.
  if (const char* list = EnvironmentNoProxy(environment); list != nullptr && NoProxyMatches(list, host)) {
    return true;
  }
  choice = ParseProxyUrl(text, error);
  return choice.has_value();
}

void TakeEnvironmentProxy(TIdProxyConnectionInfo& proxy, const TIdURI& url,
                          const TIdEnvironmentLookup& environment, std::string& VTaken) {
  const auto taken = [](const std::string& host, int32_t port) {
    return host + " " + std::to_string(port);
  };
  // Server and port are compared as one text, such as "proxy 3128"; if either was changed since
  // the last pass, the setting counts as the caller's and stays.
  if (!proxy.ProxyServer().empty() && taken(proxy.ProxyServer(), proxy.ProxyPort()) != VTaken) return;
  std::optional<TIdProxyAddress> choice;
  std::string error;
  // Both checks that can raise come before the first change to the proxy settings, so a failure
  // leaves them and VTaken as they were.
  if (!ProxyFromEnvironment(url.Protocol(), url.Host(), environment, choice, error)) {
    EIdException::RaiseWith(FormatEnglish(kEnvironmentProxyUnusable, error));
  }
  if (choice && choice->Kind != pkHttp) {
    EIdException::RaiseWith(FormatEnglish(kEnvironmentProxyNotHttp, choice->Shown));
  }
  // Needed even when a new proxy follows: one without credentials would otherwise be sent those of
  // the one before.
  if (!VTaken.empty()) {
    // What the last pass took goes, credentials with it, before this pass takes its own.
    proxy.SetProxyServer(std::string());
    proxy.SetProxyUsername(std::string());
    proxy.SetProxyPassword(std::string());
    proxy.SetBasicAuthentication(false);
    VTaken.clear();
  }
  if (!choice) return;
  proxy.SetProxyServer(choice->Host);
  proxy.SetProxyPort(choice->Port);
  if (choice->HasCredentials) {
    proxy.SetProxyUsername(choice->Username);
    proxy.SetProxyPassword(choice->Password);
    proxy.SetBasicAuthentication(true);
  }
  // Built by the same lambda as the check at the top, so that the next pass recognises its own
  // choice.
  VTaken = taken(choice->Host, choice->Port);
}

}  // namespace quill
