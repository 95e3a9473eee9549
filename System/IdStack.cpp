/*
 * Holds the process's single socket stack, counts its users, and supplies the address logic that
 * does not depend on the platform. The count, the owning pointer and the published pointer live in
 * one state object that is never destroyed. AcquireStack and ReleaseStack change them under the
 * usage lock, and creation goes through the registered class record, so the concrete stack is
 * chosen at run time. Host resolution first recognises literals and, in some cases, localhost, and
 * only then calls the virtual lookups of the concrete stack. Callers must hold a usage reference
 * for as long as they use the pointer from SharedStack.
 */
#include "System/IdStack.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>
#include <utility>

#include "System/IdException.h"
#include "System/IdStackLinux.h"

namespace quill {

namespace {

// An object constructed on first use and never destroyed: the usage lock and the shared stack must
// outlive every static component that may release the stack while the process exits.
template <class T>
class TNoDestructor {
 public:
  TNoDestructor() { new (storage_) T(); }
  TNoDestructor(const TNoDestructor&) = delete;
  TNoDestructor& operator=(const TNoDestructor&) = delete;
  // storage_ is an array of bytes, so the cast alone does not yield a valid pointer to the T built
  // in it; std::launder does.
  T& operator*() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  T* operator->() { return &**this; }

 private:
  // Placement new requires storage with the alignment of T, which a plain byte array would not
  // promise.
  alignas(T) unsigned char storage_[sizeof(T)];
};

// owned and shared are set and cleared together under usageLock; only shared may be read without
// it.
struct TStackState {
  TIdCriticalSection usageLock;
  int32_t usageCount = 0;          // guarded by usageLock
  std::unique_ptr<TIdStack> owned;  // guarded by usageLock
  // Published copy of owned.get(): callers read it without the lock while they hold a usage
  // reference.
  std::atomic<TIdStack*> shared{nullptr};
};

TStackState& StackState() {
  // Initialisation of a local static is thread-safe, so two threads making the first call still
  // get the same state.
  static TNoDestructor<TStackState> state;
  return *state;
}

// The registries fill themselves with the platform's classes on first use, so that a static
// library needs no start-up registration that a linker could drop.
std::atomic<const TIdStackClass*>& StackClassSlot() {
  // The default is installed by the first call, whichever function makes it, so a
  // SetActiveStackClass that comes first replaces the default and is not replaced by it later.
  static std::atomic<const TIdStackClass*> slot{&TIdStackLinux::StackClass()};
  return slot;
}

std::atomic<const TIdSocketListClass*>& SocketListClassSlot() {
  static std::atomic<const TIdSocketListClass*> slot{&TIdSocketListLinux::SocketListClass()};
  return slot;
}

}  // namespace

const TIdStackClass* ActiveStackClass() { return StackClassSlot().load(); }

// Stores only the pointer, so the record must live as long as it is registered. A stack that
// already exists is kept; the new class counts from the next creation.
void SetActiveStackClass(const TIdStackClass* stackClass) { StackClassSlot().store(stackClass); }

const TIdSocketListClass* ActiveSocketListClass() { return SocketListClassSlot().load(); }

void SetActiveSocketListClass(const TIdSocketListClass* listClass) {
  SocketListClassSlot().store(listClass);
}

TIdCriticalSection& StackUsageLock() { return StackState().usageLock; }

int32_t StackUsageCount() {
  TStackState& state = StackState();
  TIdCriticalSectionGuard guard(state.usageLock);
  return state.usageCount;
}

// The acquire load pairs with the release store in CreateSharedStack, so a caller that sees the
// pointer also sees the finished stack behind it.
TIdStack* SharedStack() { return StackState().shared.load(std::memory_order_acquire); }

void AcquireStack() {
  TStackState& state = StackState();
  TIdCriticalSectionGuard guard(state.usageLock);
  ++state.usageCount;
  // Only the step from 0 to 1 creates. CreateSharedStack locks usageLock again on this thread, so
  // the lock has to be re-entrant.
  if (state.usageCount == 1) TIdStack::CreateSharedStack();
}

void ReleaseStack() {
  TStackState& state = StackState();
  TIdCriticalSectionGuard guard(state.usageLock);
  // One release too many would free the stack under a user that still holds its reference.
  Assert(state.usageCount > 0, "IdStack");
  --state.usageCount;
  if (state.usageCount == 0) {
    // The published pointer is withdrawn before the stack is destroyed, so no later SharedStack
    // call returns a stack being freed. After a failed creation both pointers are already null and
    // these two steps change nothing.
    state.shared.store(nullptr, std::memory_order_release);
    state.owned.reset();
  }
}

void RaiseSocketError(int32_t errorCode, const std::string& message, int32_t systemErrno) {
  switch (errorCode) {
    case Id_WSAENOTSOCK:
      throw EIdNotASocket(errorCode, message, systemErrno);
    case Id_WSAECONNREFUSED:
      throw EIdConnectionRefused(errorCode, message, systemErrno);
    case Id_WSAHOST_NOT_FOUND:
    // An unknown name and a known name without a matching address record are reported as the same
    // exception type; errorCode still tells them apart.
    case Id_WSANO_DATA:
      throw EIdHostNotFound(errorCode, message, systemErrno);
    default:
      throw EIdSocketError(errorCode, message, systemErrno);
  }
}

// ---------------------------------------------------------------------------------------------
// TIdStack

void TIdStack::CreateSharedStack() {
  TStackState& state = StackState();
  TIdCriticalSectionGuard guard(state.usageLock);
  // Read once into a local, so the null check and the Create call use the same record even if
  // another thread registers a new one meanwhile.
  const TIdStackClass* stackClass = ActiveStackClass();
  if (stackClass == nullptr) EIdException::RaiseWith("Stack Class is undefined.");
  if (state.owned != nullptr) EIdException::RaiseWith("Stack already created.");
  std::unique_ptr<TIdStack> stack = stackClass->Create();
  // The stack stays in a local until its host name is read. If that raises, the local frees it and
  // both pointers stay null, so a later creation can succeed. Publishing last means no reader
  // meets a stack without its host name.
  stack->localHostName_ = stack->ReadLocalHostName();
  state.owned = std::move(stack);
  state.shared.store(state.owned.get(), std::memory_order_release);
}

TIdIPv6Address TIdStack::ToNetworkOrderIPv6(const TIdIPv6Address& Words) {
  TIdIPv6Address result{};
  for (size_t i = 0; i < result.size(); ++i) result[i] = ToNetworkOrder16(Words[i]);
  return result;
}

TIdIPv6Address TIdStack::ToHostOrderIPv6(const TIdIPv6Address& Words) {
  TIdIPv6Address result{};
  for (size_t i = 0; i < result.size(); ++i) result[i] = ToHostOrder16(Words[i]);
  return result;
}

uint16_t TIdStack::InternetChecksum(const TBytes& Data) {
  // 32 bits hold the sum of up to 65537 words of FFFF without overflow. Empty data leaves 0 and
  // gives the checksum FFFF.
  uint32_t sum = 0;
  const int32_t size = static_cast<int32_t>(Data.size());
  int32_t index = 0;
  for (; size - index >= 2; index += 2) sum += BytesToUInt16(Data, index);
  if (index < size) sum += Data[index];
  // Folds the carries back into the low 16 bits. The first fold can carry again: in hexadecimal,
  // 2FFFF gives 2 + FFFF = 10001, the second fold gives 10002, and the final mask keeps the
  // complement of 0002, which is FFFD.
  sum = (sum >> 16) + (sum & 0xFFFF);
  sum = sum + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

bool TIdStack::IsIPAddress(const std::string& Text) {
  std::string work = Text;
  bool inRange = true;
  for (int i = 0; i < 4; ++i) {
    // A missing or non-numeric part becomes -1 and fails the range test, so "1.2.3" is refused on
    // the fourth pass.
    const int32_t value = TextToIntDefault(SplitHead(work, ".", true, true), -1);
    if (value < 0 || value > 255) inRange = false;
  }
  // Text left over after four parts means there were too many: "1.2.3.4.5" leaves "5".
  return inRange && work.empty();
}

std::string TIdStack::ResolveHostName(const std::string& Host, TIdIPVersion IPVersion) {
  switch (IPVersion) {
    case Id_IPv4:
      if (TextEquals(Host, "LOCALHOST")) return "127.0.0.1";
      if (IsIPAddress(Host)) return Host;
      return LookupHostAddress(Host, Id_IPv4);
    case Id_IPv6: {
      std::string canonical = CanonicalIPv6Text(Host);
      // An empty result means that Host is not an IPv6 literal. That includes "localhost", which
      // has no shortcut in this branch and goes to the resolver.
      if (!canonical.empty()) return canonical;
      return LookupHostAddress(Host, Id_IPv6);
    }
  }
  EIdIPVersionUnsupported::RaiseWith(std::string(EIdIPVersionUnsupported::kDefaultMessage));
}

std::vector<TIdHostAddress> TIdStack::LookupHostAddresses(const std::string& HostName,
                                                          TIdIPVersion IPVersion,
                                                          bool BothFamilies) {
  if (!BothFamilies) return {{LookupHostAddress(HostName, IPVersion), IPVersion}};
  std::vector<TIdHostAddress> result;
  std::exception_ptr failure;
  for (const TIdIPVersion version : {Id_IPv6, Id_IPv4}) {
    try {
      result.push_back({LookupHostAddress(HostName, version), version});
    } catch (const Exception&) {
      // IPv4 is tried last, so its failure replaces that of IPv6 and is the one rethrown when both
      // fail. If either family succeeds, the other's failure is dropped.
      failure = std::current_exception();
    }
  }
  if (result.empty() && failure != nullptr) std::rethrow_exception(failure);
  return result;
}

std::vector<TIdHostAddress> TIdStack::ResolveHostAddresses(const std::string& Host,
                                                           TIdIPVersion IPVersion,
                                                           bool BothFamilies) {
  if (!BothFamilies) {
    if (IPVersion == Id_IPv4 && (TextEquals(Host, "LOCALHOST") || IsIPAddress(Host))) {
      return {{ResolveHostName(Host, Id_IPv4), Id_IPv4}};
    }
    if (IPVersion == Id_IPv6) {
      std::string canonical = CanonicalIPv6Text(Host);
      if (!canonical.empty()) return {{std::move(canonical), Id_IPv6}};
    }
    std::vector<TIdHostAddress> found = LookupHostAddresses(Host, IPVersion, false);
    // An overriding LookupHostAddresses may return an empty list. The single lookup then either
    // raises the resolver's error or supplies one address, so the result is not empty.
    if (found.empty()) return {{LookupHostAddress(Host, IPVersion), IPVersion}};
    return found;
  }
  if (IsIPAddress(Host)) return {{Host, Id_IPv4}};
  if (std::string canonical = CanonicalIPv6Text(Host); !canonical.empty()) {
    return {{std::move(canonical), Id_IPv6}};
  }
  if (TextEquals(Host, "LOCALHOST")) return {{"::1", Id_IPv6}, {"127.0.0.1", Id_IPv4}};

  const std::vector<TIdHostAddress> found = LookupHostAddresses(Host, IPVersion, true);
  if (found.empty()) return {{LookupHostAddress(Host, IPVersion), IPVersion}};
  // RFC 8305 section 4: alternate the families, starting with the resolver's first choice.
  std::vector<TIdHostAddress> first;
  std::vector<TIdHostAddress> second;
  for (const TIdHostAddress& address : found) {
    // Equality covers both text and family. Skipping repeats keeps a caller from trying the same
    // address twice.
    if (std::find(first.begin(), first.end(), address) != first.end() ||
        std::find(second.begin(), second.end(), address) != second.end()) {
      continue;
    }
    (address.IPVersion == found.front().IPVersion ? first : second).push_back(address);
  }
  std::vector<TIdHostAddress> result;
  result.reserve(first.size() + second.size());
  // With a6, b6, c4, d6 found, first holds a6, b6, d6 and second holds c4, which gives a6, c4, b6,
  // d6. Once the shorter list ends, the rest of the longer one follows in its own order.
  for (std::size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
    if (i < first.size()) result.push_back(first[i]);
    if (i < second.size()) result.push_back(second[i]);
  }
  return result;
}

std::string TIdStack::CanonicalIPv6Text(const std::string& Text) {
  // The qualification selects the namespace function; the bare name would find this member and
  // recurse without end.
  return ::quill::CanonicalIPv6Text(Text);
}

bool TIdStack::IsIPv4MulticastGroup(const std::string& Text) {
  // The whole text is checked first, so a fitting first number cannot qualify something like
  // "224.example".
  if (!IsIPAddress(Text)) return false;
  std::string work = Text;
  const int32_t first = TextToIntDefault(SplitHead(work, ".", true, true), -1);
  return first >= 224 && first <= 239;
}

bool TIdStack::IsIPv6MulticastGroup(const std::string& Text) {
  // Multicast addresses are ff00::/8: the first group must be FFxx. The canonical text drops
  // leading zeros, so a first group of exactly four digits starting with FF is required; "FF"
  // alone would be 00FF, which is not multicast.
  std::string canonical = CanonicalIPv6Text(Text);
  if (canonical.empty()) return false;
  const std::string first = SplitHead(canonical, ":", true, true);
  // The comparison is with a capital F, so it relies on the canonical text using upper-case
  // digits.
  return first.size() == 4 && first[0] == 'F' && first[1] == 'F';
}

// ---------------------------------------------------------------------------------------------
// TIdSocketList

bool TIdSocketList::WaitAny(TIdSocketList* /*ReadList*/, TIdSocketList* /*WriteList*/,
                            TIdSocketList* /*ExceptList*/, int32_t /*TimeOut*/) {
  // A static method cannot be overridden, so a derived class's wait is reached through the
  // function pointer in its class record.
  return false;
}

std::unique_ptr<TIdSocketList> TIdSocketList::NewSocketList() {
  const TIdSocketListClass* listClass = ActiveSocketListClass();
  Assert(listClass != nullptr, "IdStack");
  return listClass->Create();
}

}  // namespace quill
