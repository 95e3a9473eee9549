#pragma once

// TIdTlsIOHandler: the secure transport of the library, TLS over OpenSSL 3.
//
// Pass-through until told otherwise: in pass-through mode the handler is the stack handler and
// every byte goes over the socket as it is. In secure mode (SetPassThrough(false) before the
// connection opens, or on an open plain connection, as for a tunnel through a proxy) a client
// handshake follows the connect:
//   - TLS 1.2 at least, ALPN "http/1.1", server name indication with the host to check (never for
//     an IP literal, which TLS does not allow there);
//   - the host to check is the host of URIToCheck, or Host when no URL is given;
//   - with VerifyPeer (the default) the server's chain is checked against the system's CA store and
//     the optional CAFile and CAPath, and the host (name or IP literal) against the certificate's
//     names; a failed check raises EIdTlsVerifyError ("TLS: certificate verify failed for <host>:
//     <OpenSSL's reason>"); VerifyPeer false accepts any certificate and is never the default;
//   - an optional client certificate (CertFile, KeyFile, PEM) for servers that ask for one;
//   - the settings make a context that every handler with the same settings shares in the
//     process (Core/IdTlsContext.h: the CA store is parsed once, sessions are kept there); a
//     session is offered again only to a connection to the host, port and server name it was
//     made on (SessionReused tells whether the server took it), and it stays resumable after the
//     server's orderly close (close_notify) but not after a cut or a failure;
//   - after every handshake, a resumed one too, the certificate of the session is checked against
//     the host again, so a session can never carry one host's check over to another host;
//   - a host name with one trailing dot ("a.example.com.") is sent as the server name and checked
//     without the dot (RFC 6066 section 3); a certificate's wildcard stands for one label in
//     front of a registrable domain only ("*.example.com", never "*.co.uk" or "*.com": the public
//     suffix list decides);
//   - the connect time-out covers the handshake as well (a time-out raises EIdConnectTimeout);
//     without one each wait of the handshake lasts at most ReadTimeout; a peer that closes during
//     the handshake, or answers with an alert, raises EIdTlsError naming the host and the reason.
// Any failure of the handshake closes the connection before the exception leaves.
//
// In secure mode every block of plain (decrypted) bytes passes the intercept's OnReceive before
// it enters InputBuffer, and every block sent passes OnSend before it is encrypted, so intercepts
// count and see what they see over plain connections. Each read waits at most ReadTimeout
// (EIdReadTimeout "Read timed out."). The server's close_notify is the orderly close
// (EIdConnClosedGracefully where a plain close gives it). A stream that ends without close_notify
// has been cut: it closes the connection like any close, and a read until the close that ends that
// way raises EIdTlsTruncated instead of passing for a whole body. Closing a secured connection
// sends close_notify.
//
// A live secured connection is never switched back to pass-through: SetPassThrough(true) on one
// closes it (the next open is plain).
//
// Socket errors of the transport raise EIdSocketError as they do in pass-through mode; sends never
// raise SIGPIPE.
//
// Not thread-safe, like every handler; several handlers may run on several threads.

#include <cstddef>
#include <cstdint>
#include <string>

#include <memory>

#include "Core/IdSSLIOHandlerSocketBase.h"
#include "Core/IdTlsContext.h"
#include "System/IdException.h"
#include "System/IdExport.h"

namespace quill {

// The class reference of TIdTlsIOHandler. The first call (every handler's construction makes one)
// adds the class to the handler class list (TIdIOHandler::HandlerClassList); the default class
// stays the stack handler.
QUILL_EXPORT TIdIOHandlerClass IdTlsIOHandlerClass();

class QUILL_EXPORT TIdTlsIOHandler : public TIdSSLIOHandlerSocketBase {
 public:
  TIdTlsIOHandler();
  explicit TIdTlsIOHandler(TComponent* AOwner);
  ~TIdTlsIOHandler() override;

  std::string ClassName() const override { return "TIdTlsIOHandler"; }

  // Settings; a change takes effect with the next handshake.
  bool VerifyPeer() const { return verifyPeer_; }
  void SetVerifyPeer(bool AValue);
  // A PEM file of extra trusted certificates; empty: none.
  const std::string& CAFile() const { return caFile_; }
  void SetCAFile(const std::string& AValue);
  // A folder of trusted certificates in OpenSSL's hashed layout (c_rehash); empty: none.
  const std::string& CAPath() const { return caPath_; }
  void SetCAPath(const std::string& AValue);
  // The client certificate (with its chain) and its private key, PEM; empty: none.
  const std::string& CertFile() const { return certFile_; }
  void SetCertFile(const std::string& AValue);
  // The private key of CertFile, PEM; empty: none.
  const std::string& KeyFile() const { return keyFile_; }
  void SetKeyFile(const std::string& AValue);

  // State of the secured connection: whether one is live, and its protocol ("TLSv1.3"), cipher
  // ("TLS_AES_256_GCM_SHA384"), the ALPN protocol the server chose ("" when none) and whether the
  // handshake resumed an earlier session. Empty texts and false without one.
  bool Secured() const { return ssl_ != nullptr; }
  // The protocol of the live connection ("TLSv1.3"); empty without one.
  std::string ProtocolName() const;
  // The cipher of the live connection ("TLS_AES_256_GCM_SHA384"); empty without one.
  std::string CipherName() const;
  // The ALPN protocol the server chose; empty when none.
  std::string NegotiatedAlpn() const;
  // Whether the live connection's handshake resumed a kept session (for the same host, port and
  // server name only).
  bool SessionReused() const;
  // The shared context of the last handshake (nullptr before the first, and after a change of the
  // settings).
  const std::shared_ptr<TIdTlsContext>& Context() const { return context_; }
  // The host name the peer's certificate was checked against on the live connection; empty
  // without one, or when VerifyPeer is off.
  std::string VerifiedHost() const;

  // True: plain bytes (a secured connection is closed first, since plain bytes on it would go out
  // unprotected). False on an open plain connection: the TLS handshake runs at once.
  void SetPassThrough(bool AValue) override;

  int32_t FillInputBuffer(bool ARaiseIfClosed, int32_t ATimeout, bool ARaiseOnTimeout) override;
  bool AwaitReadable(int32_t ATimeout) override;
  void SendRaw(TBytes& ABuffer) override;
  void ReadToStream(TStream* AStream, int64_t AByteCount = -1, bool AUntilClose = false) override;
  // Sends close_notify on a live secured connection (without waiting for the answer), then closes
  // as the stack handler does. The sessions of a connection that was cut or failed are forgotten.
  void CloseHandler() override;
  void EstablishConnection() override;

 private:
  struct BioAccess;
  friend struct BioAccess;
  // Receives the sessions the server issues on the live connection.
  struct SessionSink final : TIdTlsSessionSink {
    explicit SessionSink(TIdTlsIOHandler& AOwner) : owner(AOwner) {}
    void SessionIssued(ssl_session_st* ASession) override;
    TIdTlsIOHandler& owner;
  };

  void Initialize() {}
  // The host checked against the certificate and sent as the server name: the host of URIToCheck
  // (or Host when no URL is given), without brackets and without one trailing dot.
  std::string CheckHost() const;
  // The port of URIToCheck (its scheme's default port when it has none), or Port.
  std::string CheckPort() const;
  // The host of the live (or last) secured connection for messages; CheckHost before the first.
  std::string ConnectionHost() const;
  // Takes the shared context for the current settings when the handler has none.
  void EnsureContext();
  void DropContext();
  // The handshake on the open socket; waits end at ADeadline (a tick count; 0: each wait lasts at
  // most ReadTimeout).
  void StartTls(uint64_t ADeadline);
  // Why the live connection's peer does not stand for AHost (the chain's result, then the names of
  // the certificate), in OpenSSL's words; empty when it does.
  std::string PeerProblem(const std::string& AHost) const;
  // Frees the connection's TLS state without a close_notify, and any session held back.
  void FreeSsl();
  // Raises the failure of an OpenSSL call on the connection (AResult, its SSL_get_error code);
  // AWhat names the step ("handshake", "read", "write").
  [[noreturn]] void RaiseFailure(const char* AWhat, int AError);
  // OpenSSL's reason for the last failure, from its error queue or the transport.
  std::string FailureReason(int AError);

  bool verifyPeer_ = true;
  std::string caFile_;
  std::string caPath_;
  std::string certFile_;
  std::string keyFile_;

  std::shared_ptr<TIdTlsContext> context_;
  ssl_st* ssl_ = nullptr;
  SessionSink sessionSink_{*this};
  // Fixed when the handshake is made: the host checked and the key its sessions are kept under,
  // whatever URIToCheck says by the time the connection ends.
  std::string connectionHost_;
  std::string connectionKey_;
  // The connection passed its check: sessions it receives are kept from now on. Until then (TLS
  // 1.2 issues its session inside the handshake) the last one is held back here.
  bool sessionsKept_ = false;
  ssl_session_st* heldSession_ = nullptr;
  // The connection failed (an OpenSSL error or a socket error under it): it ends without
  // close_notify and its sessions are not resumed.
  bool failed_ = false;
  // The secured stream of the current (or last) connection ended without close_notify (see
  // ReadToStream); cleared when a connection is made.
  bool truncated_ = false;
  // The last failure of the socket under the TLS layer (a Windows Sockets number and its text).
  int32_t socketError_ = 0;
  std::string socketErrorText_;
  // The socket reported its end (a receive of 0 bytes).
  bool socketEof_ = false;
  // The array of the next receive, and the length it grows to (see FillInputBuffer).
  static constexpr size_t kFirstReceiveLength = 32768;
  TBytes receiveBlock_;
  size_t receiveLength_ = 0;
  // Bytes went out since the last fill (see FillInputBuffer).
  bool sentSinceFill_ = false;
};

}  // namespace quill
