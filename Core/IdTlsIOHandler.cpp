#include "Core/IdTlsIOHandler.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <libpsl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>

#include "Core/IdIntercept.h"
#include "System/IdSocketHandle.h"
#include "System/IdStack.h"
#include "System/IdStackBSDBase.h"
#include "System/IdStackConsts.h"
#include "System/IdSys.h"

namespace quill {

namespace {

constexpr std::string_view kVerifyFailed = "TLS: certificate verify failed for %s: %s";
constexpr std::string_view kHandshakeFailed = "TLS: handshake failed for %s: %s";
constexpr std::string_view kHandshakeTimedOut = "TLS: handshake with %s timed out";
constexpr std::string_view kStepFailed = "TLS: %s failed for %s: %s";
constexpr std::string_view kCut = "TLS: the connection to %s was cut off (no close_notify)";
constexpr std::string_view kPeerClosedDuringHandshake = "the server closed the connection";
constexpr std::string_view kNoCertificate = "the server sent no certificate";

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The host and port parts of a URL ("https://[::1]:8443/x" gives "::1" and "8443").
void SplitAuthority(const std::string& url, std::string& host, std::string& port) {
  std::string_view rest(url);
  if (const size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  host.clear();
  port.clear();
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    host = std::string(rest.substr(1, close == std::string_view::npos ? std::string_view::npos
                                                                       : close - 1));
    if (close != std::string_view::npos && close + 1 < rest.size() && rest[close + 1] == ':') {
      port = std::string(rest.substr(close + 2));
    }
    return;
  }
  const size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos && rest.find(':') == colon) {
    host = std::string(rest.substr(0, colon));
    port = std::string(rest.substr(colon + 1));
  } else {
    host = std::string(rest);
  }
}

bool IsIPLiteral(const std::string& host) {
  TIdStack& stack = *SharedStack();
  return stack.IsIPAddress(host) || !stack.CanonicalIPv6Text(host).empty();
}

// The last reason in OpenSSL's error queue of this thread (empty when none), and the queue
// emptied.
std::string QueueReason() {
  unsigned long last = 0;
  while (const unsigned long code = ERR_get_error()) last = code;
  if (last == 0) return {};
  const char* reason = ERR_reason_error_string(last);
  if (reason != nullptr) return reason;
  char text[256];
  ERR_error_string_n(last, text, sizeof text);
  return text;
}

bool QueueHasUnexpectedEof() {
  const unsigned long code = ERR_peek_last_error();
  return code != 0 && ERR_GET_LIB(code) == ERR_LIB_SSL &&
         ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// Whether `domain` is a public suffix of the ICANN section of the list ("co.uk", "com"), where no
// one name stands for every registrant: a wildcard in front of one matches nothing. Suffixes of
// the private section ("github.io") belong to one operator, who may hold such a certificate.
bool IsPublicSuffix(const std::string& domain) {
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  return list != nullptr && psl_is_public_suffix2(list, LowerCase(domain).c_str(), PSL_TYPE_ICANN) != 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The transport under the TLS layer: the handler's socket, read without waiting (the handler
// waits itself, with its time-outs) and written with MSG_NOSIGNAL (a closed peer is an error, never
// a signal). Socket errors are kept on the handler and raised after OpenSSL has returned: an
// exception must not pass through OpenSSL's frames.

struct TIdTlsIOHandler::BioAccess {
  static TIdTlsIOHandler* Handler(BIO* bio) { return static_cast<TIdTlsIOHandler*>(BIO_get_data(bio)); }

  static TIdStackBSDBase* Stack() { return dynamic_cast<TIdStackBSDBase*>(SharedStack()); }

  static int Read(BIO* bio, char* data, size_t size, size_t* done) {
    BIO_clear_retry_flags(bio);
    TIdTlsIOHandler* handler = Handler(bio);
    TIdStackBSDBase* stack = Stack();
    if (handler == nullptr || stack == nullptr || !handler->HasSocket()) return 0;
    const auto want = static_cast<int32_t>(std::min<size_t>(size, 1 << 30));
    try {
      const int32_t n =
          stack->RawReceive(handler->SocketHandle()->SocketNumber(), data, want, MSG_DONTWAIT);
      if (n > 0) {
        *done = static_cast<size_t>(n);
        return 1;
      }
      if (n == 0) {
        handler->socketEof_ = true;
        return 0;
      }
      if (stack->CheckSocketResultIgnoring(n, {Id_WSAEWOULDBLOCK, Id_WSAEINTR}) != 0) {
        BIO_set_retry_read(bio);
      }
    } catch (const EIdSocketError& e) {
      handler->socketError_ = e.ErrorCode();
      handler->socketErrorText_ = e.Message();
    }
    return 0;
  }

  static int Write(BIO* bio, const char* data, size_t size, size_t* done) {
    BIO_clear_retry_flags(bio);
    TIdTlsIOHandler* handler = Handler(bio);
    TIdStackBSDBase* stack = Stack();
    if (handler == nullptr || stack == nullptr || !handler->HasSocket()) return 0;
    const auto want = static_cast<int32_t>(std::min<size_t>(size, 1 << 30));
    // Under an operation control a send never waits in the kernel: OpenSSL is told to retry,
    // and the handler waits for room where a cancel and the deadline can end the wait.
    const bool controlled = handler->OperationControl() != nullptr;
    try {
      for (;;) {
        const int32_t n = stack->RawSend(handler->SocketHandle()->SocketNumber(), data, want,
                                         MSG_NOSIGNAL | (controlled ? MSG_DONTWAIT : 0));
        if (n >= 0) {
          *done = static_cast<size_t>(n);
          return 1;
        }
        if (stack->CheckSocketResultIgnoring(n, {Id_WSAEINTR}) == 0) break;
      }
    } catch (const EIdSocketError& e) {
      if (controlled && e.ErrorCode() == Id_WSAEWOULDBLOCK) {
        BIO_set_retry_write(bio);
        return 0;
      }
      handler->socketError_ = e.ErrorCode();
      handler->socketErrorText_ = e.Message();
    }
    return 0;
  }

  static long Control(BIO* bio, int command, long, void*) {
    switch (command) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_EOF: {
        TIdTlsIOHandler* handler = Handler(bio);
        return handler != nullptr && handler->socketEof_ ? 1 : 0;
      }
      default:
        return 0;
    }
  }

  static int Create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  static int Destroy(BIO*) { return 1; }

  static BIO_METHOD* Method() {
    static BIO_METHOD* const method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quill socket");
      BIO_meth_set_read_ex(m, &Read);
      BIO_meth_set_write_ex(m, &Write);
      BIO_meth_set_ctrl(m, &Control);
      BIO_meth_set_create(m, &Create);
      BIO_meth_set_destroy(m, &Destroy);
      return m;
    }();
    return method;
  }
};

// ---------------------------------------------------------------------------------------------

TIdIOHandlerClass IdTlsIOHandlerClass() {
  static const TIdIOHandlerClassInfo kInfo{"TIdTlsIOHandler", &CreateIOHandlerOf<TIdTlsIOHandler>};
  static const bool registered = [] {
    TIdIOHandler::RegisterHandlerClass(&kInfo);
    return true;
  }();
  (void)registered;
  return &kInfo;
}

TIdTlsIOHandler::TIdTlsIOHandler() {
  IdTlsIOHandlerClass();
  Initialize();
}

TIdTlsIOHandler::TIdTlsIOHandler(TComponent* AOwner) : TIdSSLIOHandlerSocketBase(AOwner) {
  IdTlsIOHandlerClass();
  Initialize();
}

TIdTlsIOHandler::~TIdTlsIOHandler() {
  FreeSsl();
  DropContext();
}

void TIdTlsIOHandler::SetVerifyPeer(bool AValue) {
  if (verifyPeer_ != AValue) DropContext();
  verifyPeer_ = AValue;
}

void TIdTlsIOHandler::SetCAFile(const std::string& AValue) {
  if (caFile_ != AValue) DropContext();
  caFile_ = AValue;
}

void TIdTlsIOHandler::SetCAPath(const std::string& AValue) {
  if (caPath_ != AValue) DropContext();
  caPath_ = AValue;
}

void TIdTlsIOHandler::SetCertFile(const std::string& AValue) {
  if (certFile_ != AValue) DropContext();
  certFile_ = AValue;
}

void TIdTlsIOHandler::SetKeyFile(const std::string& AValue) {
  if (keyFile_ != AValue) DropContext();
  keyFile_ = AValue;
}

std::string TIdTlsIOHandler::ProtocolName() const {
  return ssl_ != nullptr ? SSL_get_version(ssl_) : std::string();
}

std::string TIdTlsIOHandler::CipherName() const {
  return ssl_ != nullptr ? SSL_get_cipher_name(ssl_) : std::string();
}

std::string TIdTlsIOHandler::NegotiatedAlpn() const {
  if (ssl_ == nullptr) return {};
  const unsigned char* data = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl_, &data, &length);
  return data != nullptr ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
}

bool TIdTlsIOHandler::SessionReused() const { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }

std::string TIdTlsIOHandler::CheckHost() const {
  std::string host;
  std::string port;
  if (!URIToCheck().empty()) SplitAuthority(URIToCheck(), host, port);
  if (host.empty()) host = Host();
  // An absolute name's trailing dot is no part of the server name (RFC 6066 section 3), nor of the
  // names a certificate holds.
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  return host;
}

std::string TIdTlsIOHandler::CheckPort() const {
  if (URIToCheck().empty()) return IntToStr(Port());
  std::string host;
  std::string port;
  SplitAuthority(URIToCheck(), host, port);
  if (!port.empty()) return port;
  if (SameText(URIToCheck().substr(0, 6), "https:")) return "443";
  return IntToStr(Port());
}

std::string TIdTlsIOHandler::ConnectionHost() const {
  return connectionHost_.empty() ? CheckHost() : connectionHost_;
}

std::string TIdTlsIOHandler::VerifiedHost() const {
  return Secured() && verifyPeer_ ? ConnectionHost() : std::string();
}

void TIdTlsIOHandler::DropContext() { context_.reset(); }

void TIdTlsIOHandler::EnsureContext() {
  // Asked at every handshake: the registry answers with the context of these settings, or with a
  // new one when a file they name has changed since.
  context_ = TIdTlsContext::Shared({.verifyPeer = verifyPeer_,
                                    .caFile = caFile_,
                                    .caPath = caPath_,
                                    .certFile = certFile_,
                                    .keyFile = keyFile_});
}

void TIdTlsIOHandler::SessionSink::SessionIssued(ssl_session_st* ASession) {
  if (owner.sessionsKept_ && owner.context_ != nullptr) {
    owner.context_->KeepSession(owner.connectionKey_, ASession);
    return;
  }
  if (owner.heldSession_ != nullptr) SSL_SESSION_free(owner.heldSession_);
  owner.heldSession_ = ASession;
}

std::string TIdTlsIOHandler::PeerProblem(const std::string& AHost) const {
  // A resumed handshake carries the chain's result of the handshake that made the session.
  if (const long verify = SSL_get_verify_result(ssl_); verify != X509_V_OK) {
    return X509_verify_cert_error_string(verify);
  }
  X509* peer = SSL_get0_peer_certificate(ssl_);
  if (peer == nullptr) return std::string(kNoCertificate);
  if (IsIPLiteral(AHost)) {
    if (X509_check_ip_asc(peer, AHost.c_str(), 0) == 1) return {};
    return X509_verify_cert_error_string(X509_V_ERR_IP_ADDRESS_MISMATCH);
  }
  const std::string mismatch = X509_verify_cert_error_string(X509_V_ERR_HOSTNAME_MISMATCH);
  char* matched = nullptr;
  if (X509_check_host(peer, AHost.data(), AHost.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                      &matched) != 1) {
    return mismatch;
  }
  const std::string name = matched != nullptr ? matched : "";
  OPENSSL_free(matched);
  // A wildcard in front of a public suffix stands for no one; the host may still be named
  // exactly by another of the certificate's names.
  if (name.size() > 2 && name.compare(0, 2, "*.") == 0 && IsPublicSuffix(name.substr(2)) &&
      X509_check_host(peer, AHost.data(), AHost.size(), X509_CHECK_FLAG_NO_WILDCARDS, nullptr) != 1) {
    return mismatch;
  }
  return {};
}

void TIdTlsIOHandler::FreeSsl() {
  if (ssl_ != nullptr) SSL_free(ssl_);  // frees its BIO too
  ssl_ = nullptr;
  if (heldSession_ != nullptr) SSL_SESSION_free(heldSession_);
  heldSession_ = nullptr;
  sessionsKept_ = false;
}

std::string TIdTlsIOHandler::FailureReason(int AError) {
  std::string reason = QueueReason();
  if (!reason.empty()) return reason;
  if (socketError_ != 0) {
    // "Socket Error # 10054\r\nConnection reset by peer.": the reason is the text after the number.
    const size_t lineEnd = socketErrorText_.find("\r\n");
    return lineEnd == std::string::npos ? socketErrorText_ : socketErrorText_.substr(lineEnd + 2);
  }
  if (AError == SSL_ERROR_SYSCALL || AError == SSL_ERROR_ZERO_RETURN || socketEof_) {
    return std::string(kPeerClosedDuringHandshake);
  }
  return FormatEnglish("error %d", AError);
}

void TIdTlsIOHandler::RaiseFailure(const char* AWhat, int AError) {
  const int32_t code = socketError_;
  const std::string text = socketErrorText_;
  const std::string reason = FailureReason(AError);
  const std::string host = ConnectionHost();
  failed_ = true;
  CloseHandler();
  // A socket error is the same failure it is over a plain connection.
  if (code != 0) RaiseSocketError(code, text);
  EIdTlsError::RaiseWith(FormatEnglish(kStepFailed, AWhat, host, reason));
}

void TIdTlsIOHandler::StartTls(uint64_t ADeadline) {
  try {
    EnsureContext();
  } catch (...) {
    // A setting that cannot be used (a CA file that is not there) leaves no plain connection open.
    CloseHandler();
    throw;
  }
  const std::string host = CheckHost();
  const bool literal = IsIPLiteral(host);
  ERR_clear_error();
  ssl_ = context_->NewConnection(&sessionSink_);
  if (ssl_ == nullptr) EIdTlsError::RaiseWith("TLS: " + QueueReason());
  truncated_ = false;
  failed_ = false;
  sessionsKept_ = false;
  socketEof_ = false;
  socketError_ = 0;
  socketErrorText_.clear();
  // The connection's identity is fixed now: its sessions are kept under this key even when the
  // URL to check has moved on by the time the connection ends.
  connectionHost_ = host;
  connectionKey_ = TIdTlsContext::SessionKey(host, CheckPort(), literal ? std::string() : host);
  BIO* bio = BIO_new(BioAccess::Method());
  if (bio == nullptr) {
    FreeSsl();
    EIdTlsError::RaiseWith("TLS: " + QueueReason());
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);

  if (!literal) SSL_set_tlsext_host_name(ssl_, host.c_str());
  if (verifyPeer_) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    if (literal) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl_, host.c_str());
    }
  }
  if (SSL_SESSION* session = context_->FindSession(connectionKey_); session != nullptr) {
    SSL_set_session(ssl_, session);
    SSL_SESSION_free(session);
  }
  SSL_set_connect_state(ssl_);

  for (;;) {
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    if (result == 1) break;
    const int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      int32_t wait = IdTimeoutInfinite;
      if (ADeadline != 0) {
        wait = static_cast<int32_t>(std::max<int64_t>(0, static_cast<int64_t>(ADeadline) - NowMs()));
      } else if (ReadTimeout() > 0) {
        wait = ReadTimeout();
      }
      // Handshake messages are small: a send waits for room only when it may not block (under an
      // operation control), a receive for data always.
      const bool ready = error == SSL_ERROR_WANT_READ ? SocketHandle()->AwaitReadable(wait)
                                                      : SocketHandle()->AwaitWritable(wait);
      if (!ready) {
        failed_ = true;
        CloseHandler();
        EIdConnectTimeout::RaiseWith(FormatEnglish(kHandshakeTimedOut, host));
      }
      continue;
    }
    failed_ = true;
    const long verify = SSL_get_verify_result(ssl_);
    if (verifyPeer_ && verify != X509_V_OK) {
      const std::string reason = X509_verify_cert_error_string(verify);
      ERR_clear_error();
      CloseHandler();
      EIdTlsVerifyError::RaiseWith(FormatEnglish(kVerifyFailed, host, reason));
    }
    // A reset during the handshake is reported as the handshake's failure, with the host.
    const std::string reason = FailureReason(error);
    CloseHandler();
    EIdTlsError::RaiseWith(FormatEnglish(kHandshakeFailed, host, reason));
  }

  // Every handshake is checked, a resumed one too: OpenSSL checks the names only when it checks a
  // chain, and a resumed session carries no chain to check.
  if (verifyPeer_) {
    if (const std::string problem = PeerProblem(host); !problem.empty()) {
      context_->DropSession(connectionKey_, nullptr);
      failed_ = true;
      CloseHandler();
      EIdTlsVerifyError::RaiseWith(FormatEnglish(kVerifyFailed, host, problem));
    }
  }
  sessionsKept_ = true;
  if (heldSession_ != nullptr) context_->KeepSession(connectionKey_, std::exchange(heldSession_, nullptr));
}

void TIdTlsIOHandler::EstablishConnection() {
  const int64_t start = NowMs();
  truncated_ = false;  // a new connection, plain or secured
  TIdIOHandlerStack::EstablishConnection();
  if (PassThrough()) return;
  const uint64_t deadline =
      ConnectTimeout() > 0 ? static_cast<uint64_t>(start + ConnectTimeout()) : 0;
  StartTls(deadline);
}

void TIdTlsIOHandler::SetPassThrough(bool AValue) {
  const bool was = PassThrough();
  TIdSSLIOHandlerSocketBase::SetPassThrough(AValue);
  if (AValue) {
    // Plain bytes on a secured connection would go to the server unprotected; the connection ends.
    if (ssl_ != nullptr) CloseHandler();
    return;
  }
  if (was && ssl_ == nullptr && HasSocket()) {
    const uint64_t deadline =
        ConnectTimeout() > 0 ? static_cast<uint64_t>(NowMs() + ConnectTimeout()) : 0;
    StartTls(deadline);
  }
}

bool TIdTlsIOHandler::AwaitReadable(int32_t ATimeout) {
  if (ssl_ != nullptr && SSL_has_pending(ssl_) == 1) return true;
  return TIdIOHandlerStack::AwaitReadable(ATimeout);
}

int32_t TIdTlsIOHandler::FillInputBuffer(bool ARaiseIfClosed, int32_t ATimeout,
                                         bool ARaiseOnTimeout) {
  if (ssl_ == nullptr) return TIdIOHandlerStack::FillInputBuffer(ARaiseIfClosed, ATimeout, ARaiseOnTimeout);
  if (ATimeout == -1) {
    ATimeout = ReadTimeout();
    if (ATimeout == -1 || ATimeout == 0) ATimeout = IdTimeoutInfinite;
  }
  CheckForPeerClose(ARaiseIfClosed, false);
  if (!HasSocket()) {
    if (ARaiseIfClosed) EIdException::RaiseWith("Not Connected");
    return 0;
  }
  // Records that keep coming are read without a wait: the cancel and the deadline are looked at
  // here (a poll, a time-out of 0, is no wait and sees neither).
  if (ATimeout != 0) CheckOperationControl();
  const int64_t deadline = ATimeout >= 0 ? NowMs() + ATimeout : 0;

  const int32_t blockSize = RecvBufferSize() > 0 ? RecvBufferSize() : kDefaultRecvBufferSize;
  // The receive array is recycled as the stack handler recycles its own (see there). It starts at
  // a few records and doubles each time a read fills it, up to the block size: a std::vector
  // zero-fills what it grows by, and a small answer (most https transfers) should not pay for
  // filling a block of half a megabyte on every new connection.
  InputBuffer()->SetRecycleLimit(blockSize);
  TBytes released = InputBuffer()->TakeReleasedStorage();
  if (receiveBlock_.capacity() > static_cast<std::size_t>(blockSize)) TBytes().swap(receiveBlock_);
  if (receiveBlock_.empty()) receiveBlock_ = std::move(released);
  const size_t length = std::min<size_t>(static_cast<size_t>(blockSize),
                                         std::max<size_t>(receiveLength_, kFirstReceiveLength));
  receiveBlock_.resize(length);

  size_t total = 0;
  bool ended = false;
  int failure = SSL_ERROR_NONE;
  // Waits for the socket (for room when AWritable); false at the time-out.
  auto await = [&](bool AWritable) {
    const int32_t wait = ATimeout < 0 ? IdTimeoutInfinite
                                      : static_cast<int32_t>(std::max<int64_t>(0, deadline - NowMs()));
    const bool ready = AWritable ? SocketHandle()->AwaitWritable(wait) : TIdIOHandlerStack::AwaitReadable(wait);
    if (ready && !HasSocket()) EIdClosedSocket::RaiseWith(std::string(EIdClosedSocket::kDefaultMessage));
    return ready;
  };
  // Right after a request went out its answer cannot be there yet: the wait comes first, which
  // saves a receive that would find nothing.
  const bool waitFirst = sentSinceFill_ && SSL_has_pending(ssl_) != 1;
  sentSinceFill_ = false;
  if (waitFirst && !await(false)) {
    if (ARaiseOnTimeout) EIdReadTimeout::RaiseWith(std::string(EIdReadTimeout::kDefaultMessage));
    return -1;
  }
  for (;;) {
    ERR_clear_error();
    socketError_ = 0;
    size_t got = 0;
    const int result = SSL_read_ex(ssl_, receiveBlock_.data() + total, length - total, &got);
    if (result == 1) {
      total += got;
      if (total == length) {
        receiveLength_ = std::min<size_t>(static_cast<size_t>(blockSize), length * 2);
        break;
      }
      // Only what OpenSSL holds already is read on: one more read would go to the socket for
      // nothing (an answer that has come whole), and the next fill waits for it in any case.
      if (SSL_has_pending(ssl_) != 1) break;
      continue;
    }
    const int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      if (total > 0) break;
      // A read may have to send first (a key update's answer) when sends do not block.
      if (!await(error == SSL_ERROR_WANT_WRITE)) {
        if (ARaiseOnTimeout) EIdReadTimeout::RaiseWith(std::string(EIdReadTimeout::kDefaultMessage));
        return -1;
      }
      continue;
    }
    if (error == SSL_ERROR_ZERO_RETURN) {
      ended = true;  // close_notify: the orderly end
      break;
    }
    if ((error == SSL_ERROR_SYSCALL || error == SSL_ERROR_SSL) && socketError_ == 0 &&
        (QueueHasUnexpectedEof() || socketEof_)) {
      ERR_clear_error();
      truncated_ = true;
      ended = true;
      break;
    }
    failure = error;
    break;
  }

  auto count = static_cast<int32_t>(total);
  if (count > 0) {
    // A read that filled at most half the array is copied out, so the array keeps its length;
    // a longer one is the array itself, cut to the count.
    TBytes block;
    if (total <= length / 2) {
      block.assign(receiveBlock_.begin(), receiveBlock_.begin() + static_cast<std::ptrdiff_t>(total));
    } else {
      receiveBlock_.resize(total);
      block = std::move(receiveBlock_);
      receiveBlock_.clear();
    }
    if (Intercept() != nullptr) {
      Intercept()->ProcessReceived(block);
      count = static_cast<int32_t>(block.size());
    }
    if (count > 0) InputBuffer()->Append(std::move(block));
  }
  // What came before a failure stays readable; the failure is raised after it was buffered.
  if (failure != SSL_ERROR_NONE) RaiseFailure("read", failure);
  if (ended || count == 0) MarkPeerClosed();
  CheckForPeerClose(ARaiseIfClosed, false);
  return count;
}

void TIdTlsIOHandler::SendRaw(TBytes& ABuffer) {
  if (ssl_ == nullptr) {
    TIdIOHandlerStack::SendRaw(ABuffer);
    return;
  }
  TIdIOHandler::SendRaw(ABuffer);
  size_t offset = 0;
  while (offset < ABuffer.size()) {
    if (!HasSocket() || ssl_ == nullptr) RaisePeerClosed();
    ERR_clear_error();
    socketError_ = 0;
    size_t written = 0;
    const int result = SSL_write_ex(ssl_, ABuffer.data() + offset, ABuffer.size() - offset, &written);
    if (result == 1) {
      ReportSent(static_cast<int64_t>(written));
      offset += written;
      sentSinceFill_ = true;
      continue;
    }
    const int error = SSL_get_error(ssl_, result);
    if (error == SSL_ERROR_WANT_READ) {
      if (!TIdIOHandlerStack::AwaitReadable(ReadTimeout() > 0 ? ReadTimeout() : IdTimeoutInfinite)) {
        EIdReadTimeout::RaiseWith(std::string(EIdReadTimeout::kDefaultMessage));
      }
      continue;
    }
    if (error == SSL_ERROR_WANT_WRITE) {
      // Only a send that may not block asks so: wait for room (or the cancel).
      SocketHandle()->AwaitWritable(IdTimeoutInfinite);
      continue;
    }
    RaiseFailure("write", error);
  }
}

void TIdTlsIOHandler::ReadToStream(TStream* AStream, int64_t AByteCount, bool AUntilClose) {
  TIdSSLIOHandlerSocketBase::ReadToStream(AStream, AByteCount, AUntilClose);
  // The cut may have been noticed before this read began (a whole answer in one record, then the
  // end): the flag belongs to the connection, not to the read.
  if (AUntilClose && truncated_) {
    EIdTlsTruncated::RaiseWith(FormatEnglish(kCut, ConnectionHost()));
  }
}

void TIdTlsIOHandler::CloseHandler() {
  if (ssl_ != nullptr) {
    // The end is orderly when the server's close_notify came or ours went out; a connection that
    // was cut or failed ends without one.
    bool orderly = (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
    if (!failed_ && HasSocket() && !PeerClosed() && SSL_is_init_finished(ssl_) == 1) {
      ERR_clear_error();
      // Sends close_notify; the answer is not waited for.
      if (SSL_shutdown(ssl_) >= 0) orderly = true;
    }
    if (failed_ || truncated_) orderly = false;
    if (orderly) {
      // OpenSSL takes a connection freed before both close_notify alerts have passed for a cut
      // one and makes its session unresumable: this one ended in order, its session stays good.
      SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    } else if (sessionsKept_ && context_ != nullptr) {
      context_->DropSession(connectionKey_, SSL_get0_session(ssl_));
    }
    ERR_clear_error();
    FreeSsl();
  }
  TIdIOHandlerStack::CloseHandler();
}

}  // namespace quill
