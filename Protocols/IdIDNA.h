#pragma once

// Host names outside ASCII (internationalized domain names), converted as browsers and curl
// convert them: UTS #46 processing with IDNA2008 (libidn2), non-transitional, the transitional
// mapping as the fallback for a name that only it allows. The ASCII form (the A-label,
// "xn--bcher-kva.example" for "bücher.example") is the one that every protocol element takes:
// the name lookup, the "Host" line, a proxy's absolute URL, the TLS server name and the
// certificate check.

#include <string>
#include <string_view>

#include "System/IdExport.h"

namespace quill {

// A message for a host name that IDNA refuses; %s is the name as given.
inline constexpr std::string_view kInvalidHostName = "Invalid host name in URL: %s";

// Whether `host` has a byte outside ASCII.
QUILL_EXPORT bool HostNeedsIDNA(std::string_view host);

// The ASCII form of `host`. A host of ASCII bytes alone, an IPv6 literal among them, comes back
// unchanged (its letter case too). Throws EIdURIException (kInvalidHostName) for a name that
// IDNA refuses or that is not UTF-8.
QUILL_EXPORT std::string HostNameToASCII(std::string_view host);

// The Unicode form of an ASCII host name, for messages; the name itself when it holds no A-label
// or does not convert.
QUILL_EXPORT std::string HostNameToUnicode(std::string_view host);

}  // namespace quill
