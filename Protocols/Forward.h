// Forward declarations of the HTTP client's classes, so that headers can name them without pulling
// in their definitions. Add a line here when a unit of Protocols/ gains a class others refer to.
#pragma once

namespace quill {

class TIdHeaderList;
class TIdURI;
class TIdAuthentication;
class TIdBasicAuthentication;
struct TIdAuthenticationClassInfo;
class TIdAuthenticationItem;
class TIdAuthStore;
class TIdEncoder;
class TIdDecoder;
class TIdEncoder3to4;
class TIdDecoder4to3;
class TIdEncoderMIME;
class TIdDecoderMIME;
class TIdCustomHTTP;
class TIdHTTP;
class TIdHTTPProtocol;
class TIdHTTPRequest;
class TIdHTTPResponse;
class TIdZLibCompressorBase;
class TIdCompressorZLib;

}  // namespace quill
