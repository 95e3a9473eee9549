#pragma once

// TIdTlsContext: the OpenSSL client context that every TLS handler with the same settings shares
// within a process, and the sessions kept there for resumption.
//
// Making a context is the costly part of TLS set-up: the system's CA store is parsed (some 150
// certificates), the extra CA file, the client certificate and its key are read. So each distinct
// set of settings (TIdTlsSettings) gets one context per process, made at the first handshake that
// needs it and shared by every handler of every client, on every thread. A CA file, client
// certificate or key that changes on disk (another file, size or modification time) gets a new
// context at the next handshake, so an updated file is never ignored. A few contexts that no
// handler uses any more are kept for later handlers; older ones are freed.
//
// Sessions: a session the server issues is kept under the key of the connection it was made on
// (SessionKey: the host checked, the port and the server name sent) and offered only to a new
// connection with that same key. Since the context belongs to one set of settings, a session made
// under one trust (or without a check, or with another client certificate) is never offered under
// another. A session that is no longer resumable (its connection was cut or failed, which OpenSSL
// records on the session) is not offered and is forgotten.
//
// Thread-safe: the registry and each context's session cache have their own lock; an OpenSSL
// context may be used by many connections on many threads at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Core/IdSSLIOHandlerSocketBase.h"
#include "System/IdException.h"
#include "System/IdExport.h"

// OpenSSL's types, declared as OpenSSL declares them, so that users of the context need not see
// its headers.
struct ssl_st;
struct ssl_ctx_st;
struct ssl_session_st;

namespace quill {

// A failure of the secure transport (the handshake, a protocol error, a setting that cannot be
// used). Its message names the host and OpenSSL's reason.
QUILL_ID_EXCEPTION(EIdTlsError, EIdSSLProtocolReplyError, "")
// The server's certificate did not pass the check.
QUILL_ID_EXCEPTION(EIdTlsVerifyError, EIdTlsError, "")
// A read until the close ended without the server's close_notify.
QUILL_ID_EXCEPTION(EIdTlsTruncated, EIdTlsError, "")

// The settings that make a client context (see TIdTlsIOHandler for their meaning).
struct QUILL_EXPORT TIdTlsSettings {
  bool verifyPeer = true;
  std::string caFile;
  std::string caPath;
  std::string certFile;
  std::string keyFile;
};

// Told of each session a server issues on a connection made with TIdTlsContext::NewConnection.
class QUILL_EXPORT TIdTlsSessionSink {
 public:
  virtual ~TIdTlsSessionSink() = default;
  // Receives one reference to ASession (the sink frees it, or keeps it with KeepSession). Runs on
  // the thread of the connection, inside its handshake or read.
  virtual void SessionIssued(ssl_session_st* ASession) = 0;
};

class QUILL_EXPORT TIdTlsContext {
 public:
  // The shared context for ASettings, made now when there is none. Raises EIdTlsError when a
  // setting cannot be used ("TLS: cannot use the CA file '/x.pem': No such file or directory"); a
  // failed context is not kept, so the next call tries again.
  static std::shared_ptr<TIdTlsContext> Shared(const TIdTlsSettings& ASettings);
  // How many contexts the process holds (in use or kept), for tests and benchmarks.
  static std::size_t SharedCount();

  ~TIdTlsContext();
  TIdTlsContext(const TIdTlsContext&) = delete;
  TIdTlsContext& operator=(const TIdTlsContext&) = delete;

  const TIdTlsSettings& Settings() const { return settings_; }
  ssl_ctx_st* Handle() const { return ctx_; }

  // A new connection of this context, whose issued sessions go to ASink (which must outlive it);
  // the caller frees it with SSL_free. nullptr when OpenSSL cannot make one.
  ssl_st* NewConnection(TIdTlsSessionSink* ASink) const;

  // The key of the sessions of a connection to AHost (the host checked, as in the URL, without
  // brackets or a trailing dot) and APort that sent AServerName as its server name (empty for an
  // IP literal, where TLS allows none).
  static std::string SessionKey(const std::string& AHost, const std::string& APort,
                                const std::string& AServerName);
  // One reference to the resumable session kept under AKey (the caller frees it), or nullptr.
  ssl_session_st* FindSession(const std::string& AKey);
  // Keeps ASession under AKey in place of any earlier one, taking the caller's reference.
  void KeepSession(const std::string& AKey, ssl_session_st* ASession);
  // Forgets the session kept under AKey when it is ASession (any session when ASession is
  // nullptr): a newer one that another connection has kept meanwhile stays.
  void DropSession(const std::string& AKey, const ssl_session_st* ASession);
  std::size_t SessionCount() const;

 private:
  TIdTlsContext(const TIdTlsSettings& ASettings, ssl_ctx_st* AContext);

  // Sessions kept per context; the oldest is dropped beyond this.
  static constexpr std::size_t kMaxSessions = 1000;

  struct Kept {
    ssl_session_st* session = nullptr;
    uint64_t stamp = 0;
  };

  TIdTlsSettings settings_;
  ssl_ctx_st* ctx_ = nullptr;
  mutable std::mutex sessionsLock_;
  std::unordered_map<std::string, Kept> sessions_;
  uint64_t nextStamp_ = 0;
};

}  // namespace quill
