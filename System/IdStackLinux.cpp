/*
 * Carries out the raw socket operations, name lookups, checksums and readiness waits with Linux
 * system calls, and reports failures in Windows Sockets numbering. A failing call leaves its cause
 * in errno, which SocketErrorFromErrno translates; resolver codes go through
 * SocketErrorFromResolver instead. Because errno is shared by the whole thread, it must be read or
 * saved before another call can change it. Addresses pass through BuildSocketAddress on the way
 * into the kernel and DecodeSocketAddress on the way out. The socket list keeps its members under
 * a lock but waits on a copy of them, so no list lock is held while poll blocks.
 */
#include "System/IdStackLinux.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <endian.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "System/IdException.h"

namespace quill {

namespace {

// Set by the TIdStackLinux constructor and not cleared again here. It is atomic because stacks may
// be constructed on several threads; two of them storing true at once give the same result.
std::atomic<bool> gSocketLibraryStarted{false};

// One row of the table that SocketErrorFromErrno searches from the top, so the first row with a
// matching errno wins. EWOULDBLOCK and EAGAIN have the same value on Linux, and both rows give
// 10035.
struct TErrnoMapping {
  int Errno;
  int32_t Number;
};

// errno values and the Windows Sockets numbers of the same conditions. A few errno values that
// Linux uses where the reference interface has one number for the condition map onto it: EPERM
// (a firewall refusing a connect) is an access denial, ENFILE a full descriptor table, ENOMEM a
// lack of buffer space, EPIPE a send on a connection that can take no more data.
constexpr TErrnoMapping kErrnoMappings[] = {
    {EINTR, 10004},           {EBADF, 10009},        {EACCES, 10013},
    {EPERM, 10013},           {EFAULT, 10014},       {EINVAL, 10022},
    {EMFILE, 10024},          {ENFILE, 10024},       {EWOULDBLOCK, 10035},
    {EAGAIN, 10035},          {EINPROGRESS, 10036},  {EALREADY, 10037},
    {ENOTSOCK, 10038},        {EDESTADDRREQ, 10039}, {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},      {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043},
    {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},   {EPFNOSUPPORT, 10046},
    {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},
    {ENETDOWN, 10050},        {ENETUNREACH, 10051},  {ENETRESET, 10052},
    {ECONNABORTED, 10053},    {ECONNRESET, 10054},   {ENOBUFS, 10055},
    {ENOMEM, 10055},          {EISCONN, 10056},      {ENOTCONN, 10057},
    {ESHUTDOWN, 10058},       {EPIPE, 10058},        {ETOOMANYREFS, 10059},
    {ETIMEDOUT, 10060},       {ECONNREFUSED, 10061}, {ELOOP, 10062},
    {ENAMETOOLONG, 10063},    {EHOSTDOWN, 10064},    {EHOSTUNREACH, 10065},
    {ENOTEMPTY, 10066},
};

// Serves the free helpers, which have no stack object at hand: it takes the text from the static
// LinuxSocketErrorText instead of the virtual SocketErrorText. A systemErrno of 0 means that no
// native error lies behind the number.
[[noreturn]] void RaiseErrorNumber(int32_t number, int systemErrno = 0) {
  RaiseSocketError(number, TIdStackLinux::LinuxSocketErrorText(number), systemErrno);
}

// Frees a getaddrinfo result on every path.
struct TAddrInfoFree {
  void operator()(addrinfo* list) const {
    if (list != nullptr) freeaddrinfo(list);
  }
};
using TAddrInfoList = std::unique_ptr<addrinfo, TAddrInfoFree>;

// Closes a helper socket on every path.
class TScopedSocket {
 public:
  // Takes over the descriptor, so the caller must not close it as well. A failed socket call may
  // be passed in directly: -1 is kept for Get to report and is not closed.
  explicit TScopedSocket(int fd) : fd_(fd) {}
  ~TScopedSocket() {
    if (fd_ != -1) ::close(fd_);
  }
  // A copy would close the same descriptor twice, and the second close could hit a number that has
  // been handed out again.
  TScopedSocket(const TScopedSocket&) = delete;
  TScopedSocket& operator=(const TScopedSocket&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// After a blocking connect was interrupted by a signal the connection attempt goes on in the
// kernel; calling connect again would fail with "already in progress". Wait for its outcome
// instead and report it like connect would have.
int FinishInterruptedConnect(int fd) {
  pollfd entry{fd, POLLOUT, 0};
  for (;;) {
    const int rc = ::poll(&entry, 1, -1);
    // Without a time limit poll returns only with an event or an error, so a result here means the
    // attempt has ended, one way or the other.
    if (rc >= 0) break;
    if (errno != EINTR) return -1;
  }
  int error = 0;
  socklen_t length = sizeof(error);
  // Writability alone does not tell success from failure. SO_ERROR holds the result of the
  // attempt, and reading it also clears it, so it can be fetched just once.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == -1) return -1;
  if (error != 0) {
    // Puts the result where connect would have left it, so that ConnectSocket can treat both paths
    // alike through CheckSocketResult.
    errno = error;
    return -1;
  }
  return 0;
}

// poll(2) with a time-out in milliseconds (negative: no limit), resumed after a signal with the
// time that is left. Returns the number of entries with events; raises the socket error when the
// wait fails or a descriptor is not open.
int PollSockets(std::vector<pollfd>& entries, int32_t timeOut) {
  // Waiting on nothing would never end; the classic readiness call refuses it as well.
  if (entries.empty()) RaiseErrorNumber(Id_WSAEINVAL);
  using TClock = std::chrono::steady_clock;
  // Any negative value means no limit, so IdTimeoutInfinite (-2) needs no case of its own. poll
  // gets -1 for it.
  const bool unlimited = timeOut < 0;
  // The deadline is fixed once, on a clock that changes of the system time do not move. Restarting
  // the full time-out after each signal could stretch the wait without end.
  const TClock::time_point deadline = TClock::now() + std::chrono::milliseconds(unlimited ? 0 : timeOut);
  int wait = unlimited ? -1 : timeOut;
  for (;;) {
    const int rc = ::poll(entries.data(), static_cast<nfds_t>(entries.size()), wait);
    if (rc >= 0) {
      for (const pollfd& entry : entries) {
        // poll does not fail for a descriptor that is not open; it flags the entry and counts it
        // in the result. Without this check callers would take the entry for a ready socket.
        if ((entry.revents & POLLNVAL) != 0) RaiseErrorNumber(Id_WSAENOTSOCK);
      }
      return rc;
    }
    const int error = errno;
    if (error != EINTR) RaiseErrorNumber(SocketErrorFromErrno(error), error);
    if (!unlimited) {
      // Rounds up so that the wait does not end early. With a time-out of 100 ms and a signal
      // after 30.4 ms, 69.6 ms are left and poll is given 70. Past the deadline the value is held
      // at 0, which makes one last poll without blocking; a negative one would wait for ever.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now());
      wait = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
  }
}

// The conditions that make a member ready, as the classic readiness call reports them.
constexpr short kReadEvents = POLLIN | POLLRDNORM | POLLRDBAND;
// POLLHUP and POLLERR are reported by poll whether asked for or not, so they appear in this mask
// but not in kReadEvents. They count as readable because a receive then returns at once, with the
// end of the data or the error.
constexpr short kReadReady = POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR;
// Events requested for a member that waits to send; kWriteReady is the mask its result is tested
// against.
constexpr short kWriteEvents = POLLOUT | POLLWRNORM | POLLWRBAND;
// Differs from the read mask in leaving out POLLHUP: a hang-up by itself ends the poll but does
// not make a member of the write list ready.
constexpr short kWriteReady = POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR;
// Urgent (out-of-band) data is the one condition of the except list. Errors are not part of it;
// they show up as readable or writable.
constexpr short kExceptEvents = POLLPRI;
constexpr short kExceptReady = POLLPRI;

// Holds a socket list's lock for a scope.
class TListLock {
 public:
  // Ties LockList to UnlockList, so the list is released even when a call such as AddSocket raises
  // inside the scope.
  explicit TListLock(TIdSocketList& list) : list_(list) { list_.LockList(); }
  ~TListLock() { list_.UnlockList(); }
  TListLock(const TListLock&) = delete;
  TListLock& operator=(const TListLock&) = delete;

 private:
  TIdSocketList& list_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Error numbers

int32_t SocketErrorFromErrno(int errnoValue) {
  // A linear search is enough, as this runs only when a call has failed.
  for (const TErrnoMapping& mapping : kErrnoMappings) {
    if (mapping.Errno == errnoValue) return mapping.Number;
  }
  // An errno without a row is passed on unchanged, so it keeps its native number and does not turn
  // into 0 or some unrelated condition.
  return errnoValue;
}

// Translates a getaddrinfo or getnameinfo return code. These functions report through their
// result, not through errno, so errnoValue matters for EAI_SYSTEM alone.
int32_t SocketErrorFromResolver(int resolverCode, int errnoValue) {
  switch (resolverCode) {
#ifdef EAI_ADDRFAMILY
    // The host has no address of the requested family: the condition "valid name, no data of
    // that kind" (11004). Reporting error number 0 would read as success.
    case EAI_ADDRFAMILY:
      return Id_WSANO_DATA;
#endif
    case EAI_AGAIN:
      return Id_WSATRY_AGAIN;
    case EAI_BADFLAGS:
      return Id_WSAEINVAL;
    case EAI_FAIL:
      return Id_WSANO_RECOVERY;
    case EAI_FAMILY:
      return Id_WSAEAFNOSUPPORT;
    case EAI_MEMORY:
      return Id_WSA_NOT_ENOUGH_MEMORY;
#ifdef EAI_NODATA
    // Compiled only where the C library defines the code, since newer headers expose it only on
    // request.
    case EAI_NODATA:
      return Id_WSANO_DATA;
#endif
    case EAI_NONAME:
      return Id_WSAHOST_NOT_FOUND;
    case EAI_SERVICE:
      return Id_WSATYPE_NOT_FOUND;
    case EAI_SOCKTYPE:
      return Id_WSAESOCKTNOSUPPORT;
    // The resolver failed in a system call and left the cause in errno. The caller must have saved
    // it right after the lookup, because freeing the result list or building a string may
    // overwrite it.
    case EAI_SYSTEM:
      return SocketErrorFromErrno(errnoValue);
    default:
      // An unlisted code goes through as it is, so the failure still carries a number that is not
      // 0.
      return resolverCode;
  }
}

// Reports whether a TIdStackLinux has been constructed so far in this process.
bool SocketLibraryStarted() { return gSocketLibraryStarted.load(); }

// On Linux getaddrinfo and getnameinfo handle IPv6 themselves, so there is nothing to probe for.
// The lookups and WriteChecksum ask this before they take their IPv6 path.
bool IPv6ResolverAvailable() { return true; }

// ---------------------------------------------------------------------------------------------
// TIdStackLinux

TIdStackLinux::TIdStackLinux() {
  // The POSIX socket interface needs no start-up; the flag records that it is usable.
  if (!gSocketLibraryStarted.load()) gSocketLibraryStarted.store(true);
}

// The class record pairs a name with a factory for new stacks. As a local static it is built once,
// on first use, even with several threads calling, and the reference stays valid until the program
// ends.
const TIdStackClass& TIdStackLinux::StackClass() {
  static const TIdStackClass stackClass{
      "TIdStackLinux", []() -> std::unique_ptr<TIdStack> { return std::make_unique<TIdStackLinux>(); }};
  return stackClass;
}

// Gives 11001 its own text and leaves the other numbers to the shared table. It is static so that
// RaiseErrorNumber can use it without a stack.
std::string TIdStackLinux::LinuxSocketErrorText(int32_t ErrorCode) {
  if (ErrorCode == Id_WSAHOST_NOT_FOUND) {
    return FormatEnglish(EIdSocketError::kMessageFormat, ErrorCode, "Host not found.");
  }
  return SocketErrorTableMessage(ErrorCode);
}

// Overrides the base's choice of text, so that errors raised through the base class read the same
// as those raised by the free helpers here.
std::string TIdStackLinux::SocketErrorText(int32_t ErrorCode) {
  return LinuxSocketErrorText(ErrorCode);
}

// Reads errno as it stands, so call it straight after the failed operation, before anything else
// that could set errno.
int32_t TIdStackLinux::LastSocketError() { return SocketErrorFromErrno(errno); }

// The native errno is attached only for EAI_SYSTEM. For other resolver codes errno may hold
// something unrelated, so 0 is passed.
void TIdStackLinux::ThrowResolverError(int resolverCode, int errnoValue) {
  ThrowSocketError(SocketErrorFromResolver(resolverCode, errnoValue),
                   resolverCode == EAI_SYSTEM ? errnoValue : 0);
}

// ---- names and addresses

std::string TIdStackLinux::LookupHostAddress(const std::string& HostName,
                                             TIdIPVersion IPVersion) {
  // FamilyOf raises for an unknown version, so such a value stops here before the resolver is
  // asked.
  const int family = FamilyOf(IPVersion);
  if (IPVersion == Id_IPv6 && !IPv6ResolverAvailable()) {
    EIdIPv6Unavailable::RaiseWith(std::string(EIdIPv6Unavailable::kDefaultMessage));
  }
  addrinfo hints{};
  hints.ai_family = family;
  // Without a socket type the resolver returns each address several times, once per type (stream,
  // datagram, raw).
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  errno = 0;
  const int rc = ::getaddrinfo(HostName.c_str(), nullptr, &hints, &raw);
  const int error = errno;
  // Takes ownership of the list before the result is tested, so it is freed when the function
  // returns as well as when it raises.
  TAddrInfoList list(raw);
  if (rc != 0) ThrowResolverError(rc, error);
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    // The first entry of the wanted family decides, in the order the resolver gives; entries
    // without an address are passed over.
    if (entry->ai_family != family || entry->ai_addr == nullptr) continue;
    sockaddr_storage address{};
    // Copies into storage that is large and aligned enough for either family, and the length is
    // capped so that the copy cannot run past it.
    std::memcpy(&address, entry->ai_addr, std::min<size_t>(entry->ai_addrlen, sizeof(address)));
    std::string ip;
    int32_t port = 0;
    DecodeSocketAddress(address, ip, port);
    return ip;
  }
  // The lookup succeeded but held no usable entry. That is reported as 11004, not as an empty
  // address.
  ThrowSocketError(Id_WSANO_DATA);
}

// Collects the distinct addresses of a host in resolver order, each with its family. With
// BothFamilies the given IPVersion does not narrow the search. The result is never empty: finding
// nothing raises 11004.
std::vector<TIdHostAddress> TIdStackLinux::LookupHostAddresses(const std::string& HostName,
                                                               TIdIPVersion IPVersion,
                                                               bool BothFamilies) {
  const int family = BothFamilies ? AF_UNSPEC : FamilyOf(IPVersion);
  if ((BothFamilies || IPVersion == Id_IPv6) && !IPv6ResolverAvailable()) {
    if (!BothFamilies) {
      EIdIPv6Unavailable::RaiseWith(std::string(EIdIPv6Unavailable::kDefaultMessage));
    }
    // Without IPv6 support a request for both families falls back to a single IPv4 address, while
    // a request for IPv6 alone has nothing to fall back on and raises.
    return {{LookupHostAddress(HostName, Id_IPv4), Id_IPv4}};
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  errno = 0;
  const int rc = ::getaddrinfo(HostName.c_str(), nullptr, &hints, &raw);
  const int error = errno;
  TAddrInfoList list(raw);
  if (rc != 0) ThrowResolverError(rc, error);
  std::vector<TIdHostAddress> result;
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr == nullptr) continue;
    // With AF_UNSPEC the resolver chooses the families, and DecodeSocketAddress raises for
    // anything but IPv4 and IPv6. One foreign entry would otherwise spoil the whole lookup.
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    if (family != AF_UNSPEC && entry->ai_family != family) continue;
    sockaddr_storage address{};
    std::memcpy(&address, entry->ai_addr, std::min<size_t>(entry->ai_addrlen, sizeof(address)));
    TIdHostAddress found;
    int32_t port = 0;
    DecodeSocketAddress(address, found.IP, port);
    found.IPVersion = entry->ai_family == AF_INET ? Id_IPv4 : Id_IPv6;
    // Compares the whole TIdHostAddress and keeps the first occurrence, so the resolver's order of
    // preference survives.
    if (std::find(result.begin(), result.end(), found) == result.end()) result.push_back(found);
  }
  if (result.empty()) ThrowSocketError(Id_WSANO_DATA);
  return result;
}

// Reverse lookup. IPv4 text is turned into a socket address directly, while IPv6 text goes through
// getaddrinfo first and the first entry it yields is looked up. A version outside the two cases
// leaves the switch and raises.
std::string TIdStackLinux::LookupHostName(const std::string& Address, TIdIPVersion IPVersion) {
  char host[NI_MAXHOST] = {};
  switch (IPVersion) {
    case Id_IPv4: {
      sockaddr_storage address{};
      socklen_t length = 0;
      BuildSocketAddress(Address, 0, Id_IPv4, address, length);
      errno = 0;
      // NI_NAMEREQD makes an address without a name an error. Without the flag getnameinfo would
      // hand back the numeric address as though it were a host name.
      const int rc = ::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host,
                                   sizeof(host), nullptr, 0, NI_NAMEREQD);
      if (rc != 0) ThrowResolverError(rc, errno);
      return host;
    }
    case Id_IPv6: {
      if (!IPv6ResolverAvailable()) {
        EIdIPv6Unavailable::RaiseWith(std::string(EIdIPv6Unavailable::kDefaultMessage));
      }
      addrinfo hints{};
      hints.ai_family = AF_INET6;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_CANONNAME;
      addrinfo* raw = nullptr;
      errno = 0;
      int rc = ::getaddrinfo(Address.c_str(), nullptr, &hints, &raw);
      const int error = errno;
      TAddrInfoList list(raw);
      if (rc != 0) ThrowResolverError(rc, error);
      if (list == nullptr) ThrowSocketError(Id_WSANO_DATA);
      errno = 0;
      // Works on the first entry only, and the entry's own length goes along with its address.
      rc = ::getnameinfo(list->ai_addr, list->ai_addrlen, host, sizeof(host), nullptr, 0,
                         NI_NAMEREQD);
      if (rc != 0) ThrowResolverError(rc, errno);
      return host;
    }
  }
  ThrowIPVersionUnsupported();
}

std::string TIdStackLinux::ReadLocalHostName() {
  // One byte more than gethostname may fill. The last byte stays zero, so a name cut at 250
  // characters is still terminated.
  char name[251] = {};
  ::gethostname(name, 250);
  return std::string(name);
}

// Rebuilds the cached IPv4 addresses by resolving the machine's own host name. The cache is
// emptied first, so a failed lookup raises and leaves it empty instead of keeping old addresses.
void TIdStackLinux::RefreshLocalAddresses() {
  // Held during the lookup too, so a slow resolver keeps other users of the address cache waiting.
  TIdCriticalSectionGuard guard(localAddressLock_);
  localAddresses_.clear();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  errno = 0;
  const int rc = ::getaddrinfo(LocalHostName().c_str(), nullptr, &hints, &raw);
  const int error = errno;
  TAddrInfoList list(raw);
  if (rc != 0) ThrowResolverError(rc, error);
  for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addr == nullptr) continue;
    sockaddr_storage address{};
    std::memcpy(&address, entry->ai_addr, std::min<size_t>(entry->ai_addrlen, sizeof(address)));
    std::string ip;
    int32_t port = 0;
    DecodeSocketAddress(address, ip, port);
    // The resolver lists an address once per matching entry of the hosts file; keep it once.
    if (std::find(localAddresses_.begin(), localAddresses_.end(), ip) == localAddresses_.end()) {
      localAddresses_.push_back(ip);
    }
  }
}

std::unique_ptr<TStringList> TIdStackLinux::LocalAddressList() {
  auto list = std::make_unique<TStringList>();
  // RefreshLocalAddresses takes the same lock again, so it has to be a re-entrant one. Holding it
  // here as well keeps another thread from refreshing the cache between the refresh and the copy.
  TIdCriticalSectionGuard guard(localAddressLock_);
  RefreshLocalAddresses();
  for (const std::string& address : localAddresses_) list->Add(address);
  return list;
}

// Resolves afresh on each call and returns the first address found, or an empty string when there
// is none. A failed lookup raises.
std::string TIdStackLinux::LocalAddress() {
  const std::unique_ptr<TStringList> list = LocalAddressList();
  return list->Count() == 0 ? std::string() : list->Strings(0);
}

void TIdStackLinux::PeerAddressOf(TIdStackSocketHandle Socket, std::string& IP, int32_t& Port) {
  sockaddr_storage address{};
  // Goes in as the room available and comes back as the size of the address, so it must be set
  // before the call.
  socklen_t length = sizeof(address);
  CheckSocketResult(::getpeername(Socket, reinterpret_cast<sockaddr*>(&address), &length));
  DecodeSocketAddress(address, IP, Port);
}

// Tells which address and port the system gave the socket, for instance after a bind to port 0.
// WriteChecksum uses it to learn the source address the routing table chose.
void TIdStackLinux::LocalAddressOf(TIdStackSocketHandle Socket, std::string& IP, int32_t& Port) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  CheckSocketResult(::getsockname(Socket, reinterpret_cast<sockaddr*>(&address), &length));
  DecodeSocketAddress(address, IP, Port);
}

// ---- byte order

uint16_t TIdStackLinux::ToNetworkOrder16(uint16_t Value) { return htons(Value); }
// The conversions work on the value, not on memory: on a little-endian machine 0x01020304 becomes
// 0x04030201, on a big-endian one it stays the same.
uint32_t TIdStackLinux::ToNetworkOrder32(uint32_t Value) { return htonl(Value); }
uint64_t TIdStackLinux::ToNetworkOrder64(uint64_t Value) { return htobe64(Value); }
uint16_t TIdStackLinux::ToHostOrder16(uint16_t Value) { return ntohs(Value); }
uint32_t TIdStackLinux::ToHostOrder32(uint32_t Value) { return ntohl(Value); }
uint64_t TIdStackLinux::ToHostOrder64(uint64_t Value) { return be64toh(Value); }

// ---- sockets

TIdStackSocketHandle TIdStackLinux::RawSocket(int32_t Family, int32_t SocketType,
                                              int32_t Protocol, bool /*Overlapped*/) {
  // SOCK_CLOEXEC is set in the same call that creates the socket, which leaves no moment in which
  // another thread's fork and exec could pass the descriptor on. The result is not checked here;
  // -1 goes to the caller with errno set.
  return ::socket(Family, SocketType | SOCK_CLOEXEC, Protocol);
}

int32_t TIdStackLinux::RawCloseSocket(TIdStackSocketHandle Socket) {
  // Never repeated after EINTR: Linux has released the descriptor already, and a second close
  // could close a descriptor another thread has just been given.
  return ::close(Socket);
}

// Returns the system's result unchecked: shutting down a socket that is not connected gives -1,
// which some callers, such as ShutAndCloseSocket, accept.
int32_t TIdStackLinux::RawShutdown(TIdStackSocketHandle Socket, int32_t How) {
  return ::shutdown(Socket, How);
}

// Ends the sending side first, so that the peer of a connected stream sees the end of the data
// even if another descriptor still refers to the socket. Both results are dropped, so a socket
// that was never connected is closed just the same.
void TIdStackLinux::ShutAndCloseSocket(TIdStackSocketHandle Socket) {
  RawShutdown(Socket, Id_SD_Send);
  RawCloseSocket(Socket);
}

// Finds out by opening a stream socket of the family and closing it again. A false answer covers
// whatever made the creation fail, so running out of descriptors also gives false.
bool TIdStackLinux::SupportsIPVersion(TIdIPVersion IPVersion) {
  // Must come first, because FamilyOf raises for another value where this method has to answer
  // false.
  if (IPVersion != Id_IPv4 && IPVersion != Id_IPv6) return false;
  const TIdStackSocketHandle socket = RawSocket(FamilyOf(IPVersion), SOCK_STREAM, 0, false);
  if (socket == Id_INVALID_SOCKET) return false;
  RawCloseSocket(socket);
  return true;
}

bool TIdStackLinux::HasIPv6Protocol() { return SupportsIPVersion(Id_IPv6); }

// An empty IP binds to any local address. A port outside 0..65535 raises 10049 in
// BuildSocketAddress, before the kernel is asked.
void TIdStackLinux::BindSocket(TIdStackSocketHandle Socket, const std::string& IP, int32_t Port,
                               TIdIPVersion IPVersion) {
  sockaddr_storage address{};
  socklen_t length = 0;
  BuildSocketAddress(IP, Port, IPVersion, address, length);
  CheckSocketResult(::bind(Socket, reinterpret_cast<const sockaddr*>(&address), length));
}

void TIdStackLinux::ConnectSocket(TIdStackSocketHandle Socket, const std::string& IP,
                                  int32_t Port, TIdIPVersion IPVersion) {
  sockaddr_storage address{};
  socklen_t length = 0;
  BuildSocketAddress(IP, Port, IPVersion, address, length);
  int rc = ::connect(Socket, reinterpret_cast<const sockaddr*>(&address), length);
  // A signal does not stop the attempt, so its outcome is collected instead of calling connect
  // again. Other errors go straight to the check below.
  if (rc == -1 && errno == EINTR) rc = FinishInterruptedConnect(Socket);
  CheckSocketResult(rc);
}

void TIdStackLinux::ConnectSocketCancellable(TIdStackSocketHandle Socket, const std::string& IP,
                                             int32_t Port, TIdIPVersion IPVersion, int WakeFd,
                                             int CancelFd) {
  sockaddr_storage address{};
  socklen_t length = 0;
  // Comes before the mode change, so an address or port that is refused raises while the socket is
  // still blocking.
  BuildSocketAddress(IP, Port, IPVersion, address, length);
  SetBlockingMode(Socket, false);
  int rc = ::connect(Socket, reinterpret_cast<const sockaddr*>(&address), length);
  bool cancelled = false;
  // EINPROGRESS is the normal answer of a non-blocking connect, and after EINTR the attempt goes
  // on in the kernel as well. An immediate success or any other error needs no wait and goes
  // directly to the clean-up.
  if (rc == -1 && (errno == EINPROGRESS || errno == EINTR)) {
    // poll(2) passes over an entry with a negative descriptor: without CancelFd it waits on two.
    pollfd entries[3] = {{Socket, POLLOUT, 0}, {WakeFd, POLLIN, 0}, {CancelFd, POLLIN, 0}};
    for (;;) {
      rc = ::poll(entries, 3, -1);
      if (rc >= 0 || errno != EINTR) break;
    }
    // The wake descriptors are looked at before the socket: when a cancel and the end of the
    // connect arrive together, the cancel wins. A signal sent before the poll counts too, since
    // the descriptor stays readable.
    if (rc > 0 && (entries[1].revents != 0 || entries[2].revents != 0)) {
      cancelled = true;
    } else if (rc > 0) {
      int error = 0;
      socklen_t errorLength = sizeof(error);
      // Sets rc to 0 in place of poll's count of ready entries. A pending error then turns it into
      // -1 with errno, the same form a blocking connect would give.
      rc = ::getsockopt(Socket, SOL_SOCKET, SO_ERROR, &error, &errorLength);
      if (rc == 0 && error != 0) {
        errno = error;
        rc = -1;
      }
    }
  }
  // Restoring blocking mode is a system call that may change errno, and CheckSocketResult still
  // needs the value left by the connect.
  const int savedErrno = errno;
  try {
    SetBlockingMode(Socket, true);
  } catch (const Exception&) {
    // A socket released meanwhile may refuse the mode change; the connect's own outcome counts.
  }
  // Raised only after the mode has been restored, so a cancelled connect leaves the socket in
  // blocking mode too.
  if (cancelled) RaiseErrorNumber(Id_WSAENOTSOCK);
  errno = savedErrno;
  CheckSocketResult(rc);
}

TIdWaitOutcome TIdStackLinux::WaitSocketOrWake(TIdStackSocketHandle Socket, bool AForWrite,
                                               int32_t TimeOut, int WakeFd) {
  // The order matters: index 0 is the socket and index 1 the wake descriptor. With a WakeFd of -1
  // poll skips the second entry and its revents stay 0.
  std::vector<pollfd> entries{{Socket, AForWrite ? kWriteEvents : kReadEvents, 0},
                              {WakeFd, POLLIN, 0}};
  if (PollSockets(entries, TimeOut) <= 0) return TIdWaitOutcome::woTimedOut;
  // Any event of the socket (a hang-up and an error too) is for the next call on it to report.
  if (entries[0].revents != 0) return TIdWaitOutcome::woReady;
  // The socket was tested first, so data that is already there is reported ahead of a wake that
  // came at the same time.
  return entries[1].revents != 0 ? TIdWaitOutcome::woWoken : TIdWaitOutcome::woTimedOut;
}

int TIdStackLinux::NewWakeDescriptor() {
  // The counter starts at 0, which means not readable. Signalling adds to it and this code never
  // reads it back, so a signalled descriptor stays readable for later waits too.
  const int fd = ::eventfd(0, EFD_CLOEXEC);
  CheckSocketResult(fd);
  return fd;
}

// May be called more than once; each call raises the counter by one. An eventfd accepts only
// writes of 8 bytes, hence the uint64_t.
void TIdStackLinux::SignalWakeDescriptor(int WakeFd) {
  const uint64_t one = 1;
  ssize_t rc;
  do {
    rc = ::write(WakeFd, &one, sizeof(one));
  } while (rc == -1 && errno == EINTR);
}

// Close it only when no thread can still wait on it or signal it: the number may be given to a new
// descriptor at once, and a late signal would be written there.
void TIdStackLinux::CloseWakeDescriptor(int WakeFd) { ::close(WakeFd); }

void TIdStackLinux::ListenOn(TIdStackSocketHandle Socket, int32_t Backlog) {
  CheckSocketResult(::listen(Socket, Backlog));
}

// Returns -1 without raising when the accept fails; the cause is then available from
// LastSocketError. IP and Port are cleared first and stay empty and 0 if the peer's address is
// neither IPv4 nor IPv6.
TIdStackSocketHandle TIdStackLinux::AcceptConnection(TIdStackSocketHandle Socket, std::string& IP,
                                                     int32_t& Port) {
  IP.clear();
  Port = 0;
  sockaddr_storage address{};
  socklen_t length;
  int result;
  do {
    // Set again for each attempt, because accept4 uses it for both input and output.
    length = sizeof(address);
    // On Linux an accepted socket does not take over the listener's flags, so close-on-exec has to
    // be requested again here.
    result = ::accept4(Socket, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
  } while (result == -1 && errno == EINTR);
  if (result == -1) return Id_INVALID_SOCKET;
  if (address.ss_family == AF_INET || address.ss_family == AF_INET6) {
    DecodeSocketAddress(address, IP, Port);
  }
  return result;
}

// Returns the system's result unchecked, for the caller to judge. The argument travels through an
// int and is written back after the call, so that queries can return their answer in it.
int32_t TIdStackLinux::SocketIoControl(TIdStackSocketHandle Socket, uint32_t Command,
                                       uint32_t& Argument) {
  int value = static_cast<int>(Argument);
  const int rc = ::ioctl(Socket, Command, &value);
  Argument = static_cast<uint32_t>(value);
  return rc;
}

void TIdStackLinux::SetBlockingMode(TIdStackSocketHandle Socket, bool Blocking) {
  // FIONBIO switches non-blocking mode on with 1, the reverse of the Blocking parameter.
  int nonBlocking = Blocking ? 0 : 1;
  CheckSocketResult(::ioctl(Socket, FIONBIO, &nonBlocking));
}

bool TIdStackLinux::IsWouldBlock(int32_t Result) {
  // CheckSocketResultIgnoring yields 0 for a success and 10035 for the tolerated error, and raises
  // for the rest, so the comparison separates the first two.
  return CheckSocketResultIgnoring(Result, {Id_WSAEWOULDBLOCK}) == Id_WSAEWOULDBLOCK;
}

// ---- options

void TIdStackLinux::RawSetSocketOption(TIdStackSocketHandle Socket, int32_t Level,
                                       int32_t OptionName, const void* Value, int32_t Length) {
  CheckSocketResult(::setsockopt(Socket, Level, OptionName, Value,
                                 static_cast<socklen_t>(Length)));
}

void TIdStackLinux::RawGetSocketOption(TIdStackSocketHandle Socket, int32_t Level,
                                       int32_t OptionName, void* Value, int32_t& Length) {
  // Length is the size of the caller's buffer going in and the number of bytes the system stored
  // coming out. It is left unchanged if the call raises.
  socklen_t length = static_cast<socklen_t>(Length);
  CheckSocketResult(::getsockopt(Socket, Level, OptionName, Value, &length));
  Length = static_cast<int32_t>(length);
}

int32_t TIdStackLinux::ReadSocketOption(TIdStackSocketHandle Socket, int32_t Level,
                                        int32_t OptionName) {
  // Starts at 0, so an option that stores fewer than 4 bytes does not leave stray ones in the
  // result.
  int32_t value = 0;
  int32_t length = sizeof(value);
  RawGetSocketOption(Socket, Level, OptionName, &value, length);
  return value;
}

void TIdStackLinux::WriteSocketOption(TIdStackSocketHandle Socket, int32_t Level,
                                      int32_t OptionName, int32_t Value) {
  RawSetSocketOption(Socket, Level, OptionName, &Value, sizeof(Value));
}

// ---- transfers

int32_t TIdStackLinux::RawReceive(TIdStackSocketHandle Socket, void* Buffer, int32_t Length,
                                  int32_t Flags) {
  ssize_t result;
  do {
    // A negative Length is treated as 0. Cast directly to size_t, -1 would become the largest
    // possible size and let the kernel write far past the buffer.
    result = ::recv(Socket, Buffer, static_cast<size_t>(std::max(Length, 0)), Flags);
  } while (result == -1 && errno == EINTR);
  // 0 means the peer of a stream has finished sending, or that nothing was asked for. -1 is
  // returned unraised, with errno still set for IsWouldBlock or CheckSocketResult.
  return static_cast<int32_t>(result);
}

int32_t TIdStackLinux::RawSend(TIdStackSocketHandle Socket, const void* Buffer, int32_t Length,
                               int32_t Flags) {
  ssize_t result;
  do {
    // Without MSG_NOSIGNAL, sending on a stream whose peer is gone would raise SIGPIPE, which by
    // default ends the process. With it the call fails with EPIPE, reported as 10058.
    result = ::send(Socket, Buffer, static_cast<size_t>(std::max(Length, 0)),
                    Flags | MSG_NOSIGNAL);
  } while (result == -1 && errno == EINTR);
  // The count may be smaller than Length on a stream, so the caller has to send the rest itself.
  return CheckSocketResult(static_cast<int32_t>(result));
}

// Stores the sender in IP and Port when the system supplies one. Otherwise, as on a connected
// stream, the family stays 0 and both keep their former values. A result of -1 is returned for the
// caller to judge.
int32_t TIdStackLinux::RawReceiveFrom(TIdStackSocketHandle Socket, void* Buffer, int32_t Length,
                                      int32_t Flags, std::string& IP, int32_t& Port,
                                      TIdIPVersion /*IPVersion*/) {
  sockaddr_storage address{};
  socklen_t length;
  ssize_t result;
  do {
    length = sizeof(address);
    result = ::recvfrom(Socket, Buffer, static_cast<size_t>(std::max(Length, 0)), Flags,
                        reinterpret_cast<sockaddr*>(&address), &length);
  } while (result == -1 && errno == EINTR);
  if (result >= 0 && (address.ss_family == AF_INET || address.ss_family == AF_INET6)) {
    const int savedErrno = errno;
    DecodeSocketAddress(address, IP, Port);
    errno = savedErrno;
  }
  return static_cast<int32_t>(result);
}

void TIdStackLinux::RawSendTo(TIdStackSocketHandle Socket, const void* Buffer, int32_t Length,
                              int32_t Flags, const std::string& IP, int32_t Port,
                              TIdIPVersion IPVersion) {
  sockaddr_storage address{};
  socklen_t addressLength = 0;
  BuildSocketAddress(IP, Port, IPVersion, address, addressLength);
  ssize_t result;
  do {
    result = ::sendto(Socket, Buffer, static_cast<size_t>(std::max(Length, 0)),
                      Flags | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                      addressLength);
  } while (result == -1 && errno == EINTR);
  if (result == -1) {
    // Read before anything else can touch errno. An oversized datagram gets its own exception
    // type, so callers can tell it from a network failure.
    const int32_t error = LastSocketError();
    if (error == Id_WSAEMSGSIZE) {
      EIdPackageSizeTooBig::RaiseWith(std::string(EIdPackageSizeTooBig::kDefaultMessage));
    }
    ThrowSocketError(error);
  }
  // Both sides are signed, so a negative Length, sent as an empty datagram, does not count as a
  // short send.
  if (result < Length) {
    EIdNotAllBytesSent::RaiseWith(std::string(EIdNotAllBytesSent::kDefaultMessage));
  }
}

// Asks the kernel to deliver the destination address, the interface and the TTL or hop limit along
// with each datagram. The results are ignored: a socket that refuses an option still works, and
// ReceiveDatagramWithInfo then leaves the matching fields at their reset values.
void TIdStackLinux::EnablePacketInfo(TIdStackSocketHandle Socket, TIdIPVersion IPVersion) {
  const int on = 1;
  switch (IPVersion) {
    case Id_IPv4:
      ::setsockopt(Socket, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
      ::setsockopt(Socket, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on));
      return;
    case Id_IPv6:
      ::setsockopt(Socket, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on));
      ::setsockopt(Socket, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &on, sizeof(on));
      return;
  }
}

TIdStackSocketHandle TIdStackLinux::CreateSocket(int32_t SocketType, int32_t Protocol,
                                                 TIdIPVersion IPVersion, bool Overlapped) {
  const TIdStackSocketHandle socket =
      TIdStackBSDBase::CreateSocket(SocketType, Protocol, IPVersion, Overlapped);
  // Stream sockets are left out because the information belongs to single packets. The base class
  // has created the socket by now.
  if (SocketType == Id_SOCK_DGRAM || SocketType == Id_SOCK_RAW) EnablePacketInfo(socket, IPVersion);
  return socket;
}

// Receives one datagram into the existing Buffer and returns the byte count. Buffer is not
// resized: its size on entry is the room available, and a longer datagram is cut to it. PacketInfo
// is reset first, so a failed call leaves no details of an earlier packet.
int32_t TIdStackLinux::ReceiveDatagramWithInfo(TIdStackSocketHandle Socket, TBytes& Buffer,
                                               TIdPacketInfo& PacketInfo,
                                               TIdIPVersion IPVersion) {
  PacketInfo.Reset();
  if (IPVersion != Id_IPv4 && IPVersion != Id_IPv6) ThrowIPVersionUnsupported();
  // Repeated here for sockets on which CreateSocket did not set the options, such as a handle
  // opened elsewhere.
  EnablePacketInfo(Socket, IPVersion);

  sockaddr_storage source{};
  iovec vector{Buffer.data(), Buffer.size()};
  // Has to be aligned like cmsghdr, since the CMSG macros read headers directly from it. The size
  // leaves ample room: on 64-bit Linux the two IPv6 messages take 40 + 24 bytes.
  alignas(cmsghdr) unsigned char control[256];
  msghdr message{};
  ssize_t result;
  do {
    // recvmsg overwrites the name and control lengths in the header, so it is filled in afresh for
    // each attempt.
    message = msghdr{};
    message.msg_name = &source;
    message.msg_namelen = sizeof(source);
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    result = ::recvmsg(Socket, &message, 0);
  } while (result == -1 && errno == EINTR);
  CheckSocketResult(static_cast<int32_t>(result));

  if (source.ss_family == AF_INET || source.ss_family == AF_INET6) {
    DecodeSocketAddress(source, PacketInfo.SourceIP, PacketInfo.SourcePort);
    PacketInfo.SourceIPVersion = source.ss_family == AF_INET ? Id_IPv4 : Id_IPv6;
  }
  // Walks the control messages in whatever order the kernel placed them; other kinds are skipped.
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      // Copied out with memcpy, because the data of a control message is not guaranteed to be
      // aligned for the structure.
      std::memcpy(&info, CMSG_DATA(header), sizeof(info));
      TBytes bytes(4);
      // ipi_addr is the destination address from the packet's header and is already in network
      // order, as AddressToText expects.
      std::memcpy(bytes.data(), &info.ipi_addr, 4);
      PacketInfo.DestIP = AddressToText(bytes, Id_IPv4);
      PacketInfo.DestIF = static_cast<uint32_t>(info.ipi_ifindex);
      PacketInfo.DestIPVersion = Id_IPv4;
    } else if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_TTL) {
      int ttl = 0;
      std::memcpy(&ttl, CMSG_DATA(header), sizeof(ttl));
      // The kernel delivers the TTL as an int, but the header field has 8 bits, so the value fits.
      PacketInfo.TTL = static_cast<uint8_t>(ttl);
    } else if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_PKTINFO) {
      // The option switched on was IPV6_RECVPKTINFO, yet the message arrives with the type
      // IPV6_PKTINFO. The hop limit follows the same pattern.
      in6_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(header), sizeof(info));
      TBytes bytes(16);
      std::memcpy(bytes.data(), &info.ipi6_addr, 16);
      PacketInfo.DestIP = AddressToText(bytes, Id_IPv6);
      PacketInfo.DestIF = info.ipi6_ifindex;
      PacketInfo.DestIPVersion = Id_IPv6;
    } else if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_HOPLIMIT) {
      int hops = 0;
      std::memcpy(&hops, CMSG_DATA(header), sizeof(hops));
      PacketInfo.TTL = static_cast<uint8_t>(hops);
    }
  }
  return static_cast<int32_t>(result);
}

// Computes the Internet checksum and stores it in the two bytes at Offset. For IPv4 the sum covers
// the packet alone. For IPv6 it also covers a pseudo-header with both addresses, so the source
// address the packet will leave from must be found first.
void TIdStackLinux::WriteChecksum(TIdStackSocketHandle /*Socket*/, TBytes& Packet,
                                  int32_t Offset, const std::string& IP, int32_t Port,
                                  TIdIPVersion IPVersion) {
  Assert(Offset >= 0 && static_cast<size_t>(Offset) + 2 <= Packet.size(), "IdStackLinux");
  // The sum must not include a checksum already stored in the field.
  Packet[Offset] = 0;
  // Both bytes of the field have to be zero before the sum is taken, not just the first.
  Packet[Offset + 1] = 0;
  switch (IPVersion) {
    case Id_IPv4:
      PutUInt16At(InternetChecksum(Packet), Packet, Offset);
      return;
    case Id_IPv6: {
      if (!IPv6ResolverAvailable()) {
        EIdIPv6Unavailable::RaiseWith(std::string(EIdIPv6Unavailable::kDefaultMessage));
      }
      // The source address is the one the routing table picks for the destination: the local
      // address of a datagram socket connected to it (connecting sends nothing).
      TScopedSocket probe(RawSocket(AF_INET6, SOCK_DGRAM, 0, false));
      if (probe.Get() == Id_INVALID_SOCKET) ThrowLastSocketError();
      // The port plays no part in the checksum. It only completes the address, so 9 stands in when
      // the caller gives none.
      ConnectSocket(probe.Get(), IP, Port > 0 ? Port : 9, Id_IPv6);
      std::string sourceIP;
      int32_t sourcePort = 0;
      LocalAddressOf(probe.Get(), sourceIP, sourcePort);

      TBytes source;
      TBytes destination;
      TextToAddress(sourceIP, source, Id_IPv6);
      TextToAddress(IP, destination, Id_IPv6);
      // Layout of the pseudo-header: source at 0, destination at 16, packet length at 32, three
      // zero bytes at 36 and the next header at 39. The packet follows at 40, so a packet of 8
      // bytes gives a sum over 48.
      TBytes data(40 + Packet.size());
      std::memcpy(data.data(), source.data(), 16);
      std::memcpy(data.data() + 16, destination.data(), 16);
      const uint32_t length = ToNetworkOrder32(static_cast<uint32_t>(Packet.size()));
      std::memcpy(data.data() + 32, &length, 4);
      data[39] = 58;  // next header: ICMPv6
      if (!Packet.empty()) std::memcpy(data.data() + 40, Packet.data(), Packet.size());
      // The sum is taken over data but stored in Packet, so Offset applies without the 40 bytes of
      // the pseudo-header.
      PutUInt16At(InternetChecksum(data), Packet, Offset);
      return;
    }
  }
  ThrowIPVersionUnsupported();
}

// ---- services

uint16_t TIdStackLinux::ServicePort(const std::string& ServiceName) {
  servent entry{};
  servent* found = nullptr;
  std::vector<char> buffer(1024);
  // ERANGE means the buffer was too small for the entry. It doubles from 1024 up to 65536 bytes;
  // if that is still too little the name counts as not found. The null protocol accepts an entry
  // of any protocol.
  while (::getservbyname_r(ServiceName.c_str(), nullptr, &entry, buffer.data(), buffer.size(),
                           &found) == ERANGE &&
         buffer.size() < 65536) {
    buffer.resize(buffer.size() * 2);
  }
  // The services database stores the port in network order, hence ntohs.
  if (found != nullptr) return ntohs(static_cast<uint16_t>(found->s_port));
  int32_t port = 0;
  // The name lookup comes first, so digits are read as a number only when no service bears that
  // name. "8080" then gives 8080, while "70000" is out of range and raises.
  if (TryTextToInt(ServiceName, port) && port >= 0 && port <= 65535) {
    return static_cast<uint16_t>(port);
  }
  EIdInvalidServiceName::RaiseWith(FormatEnglish(EIdInvalidServiceName::kMessageFormat,
                                                 ServiceName));
}

std::unique_ptr<TStringList> TIdStackLinux::ServiceNames(uint16_t Port) {
  try {
    auto names = std::make_unique<TStringList>();
    servent entry{};
    servent* found = nullptr;
    std::vector<char> buffer(1024);
    int rc;
    while ((rc = ::getservbyport_r(htons(Port), nullptr, &entry, buffer.data(), buffer.size(),
                                   &found)) == ERANGE &&
           buffer.size() < 65536) {
      buffer.resize(buffer.size() * 2);
    }
    // ENOENT means that no service uses the port, which is an empty list and not a failure. Other
    // codes, including an entry too big for the largest buffer, give nullptr.
    if (rc != 0 && rc != ENOENT) return nullptr;
    if (found != nullptr) {
      names->Add(found->s_name);
      // The aliases form an array that ends with a null pointer. They follow the official name,
      // which is therefore always the first item.
      for (char** alias = found->s_aliases; alias != nullptr && *alias != nullptr; ++alias) {
        names->Add(*alias);
      }
    }
    return names;
  } catch (...) {
    // Failures are reported through the result alone, so even an exception from the list or the
    // buffer becomes nullptr.
    return nullptr;
  }
}

// ---------------------------------------------------------------------------------------------
// TIdSocketListLinux

const TIdSocketListClass& TIdSocketListLinux::SocketListClass() {
  // Besides name and factory the record carries WaitAny, which works on up to three lists and so
  // belongs to the class, not to one list.
  static const TIdSocketListClass listClass{
      "TIdSocketListLinux",
      []() -> std::unique_ptr<TIdSocketList> { return std::make_unique<TIdSocketListLinux>(); },
      &TIdSocketListLinux::WaitAny};
  return listClass;
}

TIdStackSocketHandle TIdSocketListLinux::SocketAt(int32_t Index) {
  TIdCriticalSectionGuard guard(lock_);
  // The sign is tested before the cast: -1 as an unsigned number would be huge. Slots from count_
  // on are refused even though the array has them, as they hold no member.
  if (Index < 0 || static_cast<uint32_t>(Index) >= count_) {
    EIdStackSetSizeExceeded::RaiseWith(std::string(EIdStackSetSizeExceeded::kDefaultMessage));
  }
  return sockets_[Index];
}

// Appends without looking for the handle first, so a socket added twice is stored twice. A full
// list raises and stays as it was.
void TIdSocketListLinux::AddSocket(TIdStackSocketHandle Socket) {
  TIdCriticalSectionGuard guard(lock_);
  if (count_ >= kMaxSockets) {
    EIdStackSetSizeExceeded::RaiseWith(std::string(EIdStackSetSizeExceeded::kDefaultMessage));
  }
  sockets_[count_++] = Socket;
}

// Locks only the source, since no other thread can know the new list yet.
std::unique_ptr<TIdSocketList> TIdSocketListLinux::Duplicate() {
  auto copy = std::make_unique<TIdSocketListLinux>();
  TIdCriticalSectionGuard guard(lock_);
  copy->sockets_ = sockets_;
  copy->count_ = count_;
  return copy;
}

int32_t TIdSocketListLinux::SocketCount() {
  TIdCriticalSectionGuard guard(lock_);
  return static_cast<int32_t>(count_);
}

// Removes the first match only and does nothing when there is none. The last member moves into the
// gap, so the order changes: taking 5 out of 5, 7, 9 leaves 9, 7. A loop over SocketAt that
// removes members has to allow for that.
void TIdSocketListLinux::RemoveSocket(TIdStackSocketHandle Socket) {
  TIdCriticalSectionGuard guard(lock_);
  for (uint32_t i = 0; i < count_; ++i) {
    if (sockets_[i] == Socket) {
      sockets_[i] = sockets_[count_ - 1];
      sockets_[count_ - 1] = 0;
      --count_;
      return;
    }
  }
}

// Resets the count alone; old handles stay in the array beyond it, which is why the other methods
// look only below count_.
void TIdSocketListLinux::ClearSockets() {
  TIdCriticalSectionGuard guard(lock_);
  count_ = 0;
}

bool TIdSocketListLinux::ContainsSocket(TIdStackSocketHandle Socket) {
  TIdCriticalSectionGuard guard(lock_);
  // The search stops at count_, so a handle left over from before a clear is not found.
  return std::find(sockets_.begin(), sockets_.begin() + count_, Socket) !=
         sockets_.begin() + count_;
}

// Copies the members so that the waits can run without the lock. Changes made to the list during a
// wait do not affect that wait.
std::vector<TIdStackSocketHandle> TIdSocketListLinux::Snapshot() {
  TIdCriticalSectionGuard guard(lock_);
  return std::vector<TIdStackSocketHandle>(sockets_.begin(), sockets_.begin() + count_);
}

// Returns false when the time runs out. An empty list does not wait: PollSockets raises 10022 for
// it, and 10038 if a member is not open.
bool TIdSocketListLinux::WaitForReadable(int32_t TimeOut) {
  const std::vector<TIdStackSocketHandle> members = Snapshot();
  std::vector<pollfd> entries;
  entries.reserve(members.size());
  for (TIdStackSocketHandle socket : members) entries.push_back(pollfd{socket, kReadEvents, 0});
  if (PollSockets(entries, TimeOut) <= 0) return false;
  return std::any_of(entries.begin(), entries.end(),
                     [](const pollfd& entry) { return (entry.revents & kReadReady) != 0; });
}

// Like WaitForReadable, but hands back which members are ready. ReadyList is created when null,
// otherwise its content is replaced. On a time-out it is left untouched, so its content means
// something only after true.
bool TIdSocketListLinux::WaitForReadableList(std::unique_ptr<TIdSocketList>& ReadyList,
                                             int32_t TimeOut) {
  const std::vector<TIdStackSocketHandle> members = Snapshot();
  std::vector<pollfd> entries;
  entries.reserve(members.size());
  for (TIdStackSocketHandle socket : members) entries.push_back(pollfd{socket, kReadEvents, 0});
  if (PollSockets(entries, TimeOut) <= 0) return false;
  std::vector<TIdStackSocketHandle> ready;
  for (const pollfd& entry : entries) {
    if ((entry.revents & kReadReady) != 0) ready.push_back(entry.fd);
  }
  if (ready.empty()) return false;
  if (ReadyList == nullptr) ReadyList = NewSocketList();
  TListLock lock(*ReadyList);
  // Done under the list's lock together with the refill, so that other threads do not find the
  // list half filled.
  ReadyList->ClearSockets();
  for (TIdStackSocketHandle socket : ready) ReadyList->AddSocket(socket);
  return true;
}

// Waits on up to three lists with one poll, then reduces each list to its ready members; after a
// time-out they are all empty. A null list is skipped, and if no list supplies a member
// PollSockets raises 10022. When the wait raises, the lists keep their content.
bool TIdSocketListLinux::WaitAny(TIdSocketList* ReadList, TIdSocketList* WriteList,
                                 TIdSocketList* ExceptList, int32_t TimeOut) {
  // Remembers which stretch of entries came from which list. With 2 readers and 1 writer, the read
  // part has First 0 and Count 2, the write part First 2 and Count 1.
  struct TPart {
    TIdSocketList* List;
    short Events;
    short Ready;
    size_t First = 0;
    size_t Count = 0;
  };
  TPart parts[] = {{ReadList, kReadEvents, kReadReady},
                   {WriteList, kWriteEvents, kWriteReady},
                   {ExceptList, kExceptEvents, kExceptReady}};
  std::vector<pollfd> entries;
  for (TPart& part : parts) {
    part.First = entries.size();
    if (part.List == nullptr) continue;
    // Held over the count and the reads, so that the list cannot shrink between them and make
    // SocketAt raise. It is released before the poll.
    TListLock lock(*part.List);
    const int32_t count = part.List->SocketCount();
    for (int32_t i = 0; i < count; ++i) {
      entries.push_back(pollfd{part.List->SocketAt(i), part.Events, 0});
    }
    part.Count = entries.size() - part.First;
  }
  const int ready = PollSockets(entries, TimeOut);
  bool any = false;
  for (TPart& part : parts) {
    if (part.List == nullptr) continue;
    TListLock lock(*part.List);
    part.List->ClearSockets();
    for (size_t i = part.First; i < part.First + part.Count; ++i) {
      // Each entry is tested against its own list's mask, because poll also ends for events a list
      // does not count. A hang-up on a member of the write list is one: the poll returns, yet the
      // member is not kept.
      if (ready > 0 && (entries[i].revents & part.Ready) != 0) {
        part.List->AddSocket(entries[i].fd);
        any = true;
      }
    }
  }
  // Tells whether a list kept a member, which is not the same as poll having returned a positive
  // count.
  return any;
}

}  // namespace quill
