#include "Core/IdTlsContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "System/IdSys.h"

namespace quill {

namespace {

constexpr std::string_view kSettingFailed = "TLS: cannot use %s '%s': %s";

// OpenSSL's read-ahead buffer: eight records of 16 KiB, so that a large body takes few receives.
constexpr std::size_t kReadAheadLength = 8 * (16384 + 256);

// Contexts that no handler uses any more and are kept for the next one.
constexpr std::size_t kKeptUnused = 8;

// ALPN: one protocol, length-prefixed.
constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// The reason of the failure at the head of OpenSSL's error queue of this thread, and the queue
// emptied. A failure of the system (a file that is not there or may not be read) is told in the
// system's words ("No such file or directory"); OpenSSL's own entries above it only say "system
// lib".
std::string QueueReason() {
  unsigned long last = 0;
  unsigned long system = 0;
  while (const unsigned long code = ERR_get_error()) {
    last = code;
    if (system == 0 && ERR_SYSTEM_ERROR(code)) system = code;
  }
  if (system != 0) return std::generic_category().message(static_cast<int>(ERR_GET_REASON(system)));
  if (last == 0) return "unknown reason";
  if (const char* reason = ERR_reason_error_string(last); reason != nullptr) return reason;
  char text[256];
  ERR_error_string_n(last, text, sizeof text);
  return text;
}

// Why a trusted-certificate folder cannot be used, in the system's words; empty when it can. OpenSSL
// reads such a folder only when a certificate is looked up, and takes a missing one for an empty
// one: the check is made here, so that the setting fails at once and says why.
std::string FolderProblem(const std::string& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (error) return error.message();
  if (!std::filesystem::is_directory(status)) {
    return std::make_error_code(std::errc::not_a_directory).message();
  }
  std::filesystem::directory_iterator entries(path, error);
  return error ? error.message() : std::string();
}

// What identifies a file's content cheaply: its inode, size and modification time ("-" when it
// cannot be read; the context's loading then reports why).
std::string FileSignature(const std::string& path) {
  if (path.empty()) return {};
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "-";
  return IntToStr(static_cast<int64_t>(info.st_ino)) + "/" + IntToStr(static_cast<int64_t>(info.st_size)) +
         "/" + IntToStr(static_cast<int64_t>(info.st_mtim.tv_sec)) + "." +
         IntToStr(static_cast<int64_t>(info.st_mtim.tv_nsec));
}

std::string RegistryKey(const TIdTlsSettings& s) {
  std::string key = s.verifyPeer ? "verify" : "any";
  for (const std::string* part : {&s.caFile, &s.caPath, &s.certFile, &s.keyFile}) {
    key += '\0';
    key += *part;
  }
  for (const std::string* file : {&s.caFile, &s.certFile, &s.keyFile}) {
    key += '\0';
    key += FileSignature(*file);
  }
  // OpenSSL takes the system store from SSL_CERT_FILE and SSL_CERT_DIR when they are set.
  if (s.verifyPeer) {
    for (const char* name : {X509_get_default_cert_file_env(), X509_get_default_cert_dir_env()}) {
      const char* value = std::getenv(name);
      key += '\0';
      key += value != nullptr ? value : "";
    }
  }
  return key;
}

// The index of the session sink in a connection's extra data.
int SinkIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL's call for a session the server issued (TLS 1.2: at the end of a full handshake; TLS 1.3:
// for each ticket, after the handshake). Returning 1 keeps the reference it passes.
int SessionIssued(SSL* ssl, SSL_SESSION* session) {
  auto* sink = static_cast<TIdTlsSessionSink*>(SSL_get_ex_data(ssl, SinkIndex()));
  if (sink == nullptr) return 0;
  sink->SessionIssued(session);
  return 1;
}

struct Registered {
  std::string key;
  std::shared_ptr<TIdTlsContext> context;
  uint64_t lastUse = 0;
};

struct Registry {
  // OpenSSL is initialised first, so that its clean-up at exit runs after this registry has freed
  // its contexts.
  Registry() { OPENSSL_init_ssl(0, nullptr); }
  std::mutex lock;
  std::vector<Registered> entries;
  uint64_t clock = 0;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

// Whether `folder` holds an authority under OpenSSL's hashed name ("<8 hex digits>.0").
bool HasHashedNames(const std::string& folder) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() == 10 && name.compare(8, 2, ".0") == 0 &&
        name.find_first_not_of("0123456789abcdef") == 8) {
      return true;
    }
  }
  return false;
}

// Whether the two paths name one file or folder.
bool SamePlace(const std::string& a, const std::string& b) {
  std::error_code error;
  return a == b || std::filesystem::equivalent(a, b, error);
}

// The system's trusted authorities. OpenSSL's defaults are a bundle file and a hashed folder (or
// the ones SSL_CERT_FILE and SSL_CERT_DIR name): the bundle is parsed whole when the context is
// made (some 150 certificates, tens of milliseconds of OpenSSL 3's decoders, and the larger part
// of the processor time of a few hundred small https transfers), while the folder is read one
// authority at a time as chains need them. When both are the system's own and the folder holds
// hashed names (Debian's update-ca-certificates makes them for the authorities of the bundle), the
// folder serves alone; otherwise the bundle is read as well.
void AddSystemAuthorities(SSL_CTX* ctx) {
  const char* fileSetting = std::getenv(X509_get_default_cert_file_env());
  const char* folderSetting = std::getenv(X509_get_default_cert_dir_env());
  const std::string file = fileSetting != nullptr ? fileSetting : X509_get_default_cert_file();
  const std::string folder = folderSetting != nullptr ? folderSetting : X509_get_default_cert_dir();
  const bool systemOwn = SamePlace(file, X509_get_default_cert_file()) &&
                         SamePlace(folder, X509_get_default_cert_dir());
  if (!systemOwn || !HasHashedNames(folder)) SSL_CTX_load_verify_file(ctx, file.c_str());
  SSL_CTX_load_verify_dir(ctx, folder.c_str());
  // A missing default is no error: the system may keep no authorities there.
  ERR_clear_error();
}

SSL_CTX* MakeContext(const TIdTlsSettings& settings) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) EIdTlsError::RaiseWith("TLS: " + QueueReason());
  auto fail = [&](const char* what, const std::string& value, const std::string& reason) {
    SSL_CTX_free(ctx);
    EIdTlsError::RaiseWith(FormatEnglish(kSettingFailed, what, value, reason));
  };
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Records are read ahead into OpenSSL's buffer, so one receive brings several of them.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, kReadAheadLength);
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn);
  // The client keeps its sessions itself (see TIdTlsContext), told of each by SessionIssued.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, &SessionIssued);
  if (settings.verifyPeer) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    AddSystemAuthorities(ctx);
    if (!settings.caFile.empty() &&
        SSL_CTX_load_verify_locations(ctx, settings.caFile.c_str(), nullptr) != 1) {
      fail("the CA file", settings.caFile, QueueReason());
    }
    if (!settings.caPath.empty()) {
      if (const std::string problem = FolderProblem(settings.caPath); !problem.empty()) {
        fail("the CA folder", settings.caPath, problem);
      }
      if (SSL_CTX_load_verify_locations(ctx, nullptr, settings.caPath.c_str()) != 1) {
        fail("the CA folder", settings.caPath, QueueReason());
      }
    }
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  if (!settings.certFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, settings.certFile.c_str()) != 1) {
      fail("the client certificate", settings.certFile, QueueReason());
    }
    const std::string& key = settings.keyFile.empty() ? settings.certFile : settings.keyFile;
    if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      fail("the key", key, QueueReason());
    }
  }
  return ctx;
}

}  // namespace

std::shared_ptr<TIdTlsContext> TIdTlsContext::Shared(const TIdTlsSettings& ASettings) {
  Registry& registry = TheRegistry();
  const std::string key = RegistryKey(ASettings);
  // The lock is held while a context is made: threads that meet the same new settings at once wait
  // for one context instead of each parsing the store.
  std::lock_guard<std::mutex> guard(registry.lock);
  const uint64_t now = ++registry.clock;
  for (Registered& entry : registry.entries) {
    if (entry.key == key) {
      entry.lastUse = now;
      return entry.context;
    }
  }
  std::shared_ptr<TIdTlsContext> context(new TIdTlsContext(ASettings, MakeContext(ASettings)));
  registry.entries.push_back({key, context, now});
  // Unused contexts beyond the few kept are freed, the longest unused first.
  for (;;) {
    std::size_t unused = 0;
    auto oldest = registry.entries.end();
    for (auto it = registry.entries.begin(); it != registry.entries.end(); ++it) {
      if (it->context.use_count() > 1) continue;
      ++unused;
      if (oldest == registry.entries.end() || it->lastUse < oldest->lastUse) oldest = it;
    }
    if (unused <= kKeptUnused) break;
    registry.entries.erase(oldest);
  }
  return context;
}

std::size_t TIdTlsContext::SharedCount() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  return registry.entries.size();
}

TIdTlsContext::TIdTlsContext(const TIdTlsSettings& ASettings, ssl_ctx_st* AContext)
    : settings_(ASettings), ctx_(AContext) {}

TIdTlsContext::~TIdTlsContext() {
  for (auto& [key, kept] : sessions_) SSL_SESSION_free(kept.session);
  SSL_CTX_free(ctx_);
}

ssl_st* TIdTlsContext::NewConnection(TIdTlsSessionSink* ASink) const {
  SSL* ssl = SSL_new(ctx_);
  if (ssl != nullptr) SSL_set_ex_data(ssl, SinkIndex(), ASink);
  return ssl;
}

std::string TIdTlsContext::SessionKey(const std::string& AHost, const std::string& APort,
                                      const std::string& AServerName) {
  return LowerCase(AHost) + " " + APort + " " + LowerCase(AServerName);
}

ssl_session_st* TIdTlsContext::FindSession(const std::string& AKey) {
  std::lock_guard<std::mutex> guard(sessionsLock_);
  const auto it = sessions_.find(AKey);
  if (it == sessions_.end()) return nullptr;
  if (SSL_SESSION_is_resumable(it->second.session) != 1) {
    SSL_SESSION_free(it->second.session);
    sessions_.erase(it);
    return nullptr;
  }
  SSL_SESSION_up_ref(it->second.session);
  return it->second.session;
}

void TIdTlsContext::KeepSession(const std::string& AKey, ssl_session_st* ASession) {
  if (ASession == nullptr) return;
  std::lock_guard<std::mutex> guard(sessionsLock_);
  Kept& kept = sessions_[AKey];
  if (kept.session != nullptr) SSL_SESSION_free(kept.session);
  kept.session = ASession;
  kept.stamp = ++nextStamp_;
  if (sessions_.size() > kMaxSessions) {
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.stamp < oldest->second.stamp) oldest = it;
    }
    SSL_SESSION_free(oldest->second.session);
    sessions_.erase(oldest);
  }
}

void TIdTlsContext::DropSession(const std::string& AKey, const ssl_session_st* ASession) {
  std::lock_guard<std::mutex> guard(sessionsLock_);
  const auto it = sessions_.find(AKey);
  if (it == sessions_.end() || (ASession != nullptr && it->second.session != ASession)) return;
  SSL_SESSION_free(it->second.session);
  sessions_.erase(it);
}

std::size_t TIdTlsContext::SessionCount() const {
  std::lock_guard<std::mutex> guard(sessionsLock_);
  return sessions_.size();
}

}  // namespace quill
