/*
 * Checks the shared socket stack from its reference-counted lifetime up to many threads connecting
 * at once. Lifetime tests register a counting subclass as the stack class; resolver tests use
 * local subclasses that count lookups or answer with fixed addresses. The remaining fixtures hold
 * a usage reference for the whole test and reach the stack through the shared instance, with raw
 * POSIX sockets as the other end. Errors are compared by the stack's own numbering, errno and
 * message text. Several tests wait for the peer's data or reset to arrive before they act, since
 * the result would otherwise depend on timing.
 */
#include "System/IdStack.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "System/IdException.h"
#include "System/IdStackBSDBase.h"
#include "System/IdStackConsts.h"
#include "System/IdStackLinux.h"
#include "tests/support/ServerProcess.h"

using namespace quill;

namespace {

// ---------------------------------------------------------------------------------------------
// Peers built on plain POSIX calls, so that a fault of the stack cannot hide behind the same
// fault on the other end.

class ScopedFd {
 public:
  // Becomes the owner of a descriptor, whether it came from the stack or from a raw system call;
  // -1 means empty.
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ~ScopedFd() { Reset(); }
  // Leaves the source empty, which is what lets Connected hand two sockets out in a pair without
  // closing either of them.
  ScopedFd(ScopedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    // Without this check a self-assignment would close the descriptor and keep nothing.
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int Get() const { return fd_; }
  // Gives up ownership without closing. It is for calls that close the socket themselves, where
  // the destructor would otherwise close the same number a second time.
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ != -1) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

// Succeeds only if a socket can really be bound to ::1, so the IPv6 variants are skipped where the
// family exists but the address does not.
bool HaveIPv6Loopback() {
  ScopedFd fd(::socket(AF_INET6, SOCK_STREAM, 0));
  if (fd.Get() == -1) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  return ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

// A listening socket on the loopback address of a family, on a port the system chooses.
class Listener {
 public:
  // Binds with port 0 and reads the chosen port back, so tests that run at the same time do not
  // compete for a fixed number.
  explicit Listener(int family = AF_INET, int backlog = 64) : family_(family) {
    fd_ = ScopedFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto& a = reinterpret_cast<sockaddr_in&>(address);
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(a);
    } else {
      auto& a = reinterpret_cast<sockaddr_in6&>(address);
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      length = sizeof(a);
    }
    // A constructor cannot use the ASSERT macros, which return from the function, so the failure
    // is recorded and construction goes on.
    if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_.Get(), backlog) != 0) {
      ADD_FAILURE() << "listener: " << std::strerror(errno);
    }
    // getsockname reads this as the size of the buffer and overwrites it with the size of the
    // address, so it has to be set to the full size first.
    length = sizeof(address);
    ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port)
                              : ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
  }

  int Port() const { return port_; }
  int Fd() const { return fd_.Get(); }
  // Gives the short form ::1 for IPv6. The stack reports addresses with all eight groups, so this
  // text cannot be compared directly with what it returns.
  std::string Address() const { return family_ == AF_INET ? "127.0.0.1" : "::1"; }
  TIdIPVersion Version() const { return family_ == AF_INET ? Id_IPv4 : Id_IPv6; }

  // The next connection, or an invalid descriptor when none arrives within the time-out.
  ScopedFd Accept(int timeoutMs = 5000) {
    // The poll limits the wait; with a time-out of 0 the call merely checks whether a connection
    // is already queued.
    pollfd entry{fd_.Get(), POLLIN, 0};
    if (::poll(&entry, 1, timeoutMs) != 1) return ScopedFd();
    return ScopedFd(::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  int family_;
  ScopedFd fd_;
  int port_ = 0;
};

// True as well when the connection was closed or reset, because poll reports those conditions
// along with data. Tests use this to wait until a peer's reset has arrived.
bool ReadableWithin(int fd, int timeoutMs) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, timeoutMs) == 1;
}

// One recv after a bounded wait. An empty result can mean time-out, error or end of stream.
std::string RecvSome(int fd, int timeoutMs = 5000) {
  if (!ReadableWithin(fd, timeoutMs)) return {};
  char buffer[4096];
  const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// send may take fewer bytes than offered, so the loop advances by what was accepted. The assertion
// returns from this helper only; the calling test goes on with the failure recorded.
void SendAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
}

void ResetConnection(ScopedFd& fd) {
  // Linger switched on with zero seconds makes close drop the connection with a reset instead of
  // the usual orderly end, so the other side sees ECONNRESET.
  linger option{1, 0};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_LINGER, &option, sizeof(option));
  fd.Reset();
}

TBytes Bytes(const std::string& text) { return TBytes(text.begin(), text.end()); }

// Needs a live shared stack, since it dereferences the pointer. The cast throws std::bad_cast if
// the instance is not built on the BSD base.
TIdStackBSDBase& Bsd() { return dynamic_cast<TIdStackBSDBase&>(*SharedStack()); }

// Each test holds a usage reference for its whole run, as a component would.
class StackTest : public ::testing::Test {
 protected:
  // Valid for the length of a test because usage_ keeps the instance alive.
  TIdStack& Stack() { return *SharedStack(); }

  // A stream socket of the stack connected to `listener`, and the peer's end of it.
  std::pair<ScopedFd, ScopedFd> Connected(Listener& listener) {
    ScopedFd client(Stack().CreateSocket(Id_SOCK_STREAM, 0, listener.Version(), false));
    // Returns before anyone accepts, because the kernel finishes the handshake for a listening
    // socket. That is why one thread can play both sides.
    Stack().ConnectSocket(client.Get(), listener.Address(), listener.Port(), listener.Version());
    ScopedFd server = listener.Accept();
    // A non-fatal check is used because the fatal ones need a function that returns void. A failed
    // accept therefore reaches the test as an empty second member.
    EXPECT_NE(server.Get(), -1);
    return {std::move(client), std::move(server)};
  }

  // Declared in the base fixture, so it is released after the sockets and lists held by derived
  // fixtures.
  TIdStackUsage usage_;
};

// ---------------------------------------------------------------------------------------------
// Lifetime of the shared stack

std::atomic<int> gConstructed{0};
// Shared by the tests that register CountingStack; each of them sets both counters to 0 before its
// first acquire.
std::atomic<int> gDestroyed{0};

// A full platform stack that also counts its constructions and destructions, which makes visible
// when the shared instance is created and freed.
class CountingStack : public TIdStackLinux {
 public:
  CountingStack() { ++gConstructed; }
  ~CountingStack() override { ++gDestroyed; }
  std::string ClassName() const override { return "CountingStack"; }
  // While a base constructor runs, a virtual call does not reach this override. Seeing this text
  // as the local host name shows that the name is read after construction is complete.
  std::string ReadLocalHostName() override { return "counting-host"; }
};

// Pairs a class name with a function that makes the instance; the stack is created through it when
// the first user arrives.
const TIdStackClass kCountingStackClass{
    "CountingStack", []() -> std::unique_ptr<TIdStack> { return std::make_unique<CountingStack>(); }};

// Registers another stack class for one test and restores the platform's afterwards.
class StackClassScope {
 public:
  // Remembers the class registered so far. A null argument is allowed and leaves no class to
  // create from, which the failure test uses.
  explicit StackClassScope(const TIdStackClass* stackClass) : saved_(ActiveStackClass()) {
    SetActiveStackClass(stackClass);
  }
  // Runs even when a failed assertion returns early from the test, so later tests get the
  // platform's class back.
  ~StackClassScope() { SetActiveStackClass(saved_); }

 private:
  const TIdStackClass* saved_;
};

TEST(SharedStackLifetime, FirstAcquireCreatesLastReleaseFreesAndANewOneFollows) {
  // A reference left over from elsewhere would mean a stack already exists, and the class
  // registered below would not be used for it.
  ASSERT_EQ(StackUsageCount(), 0) << "another test leaked a usage reference";
  StackClassScope scope(&kCountingStackClass);
  gConstructed = 0;
  gDestroyed = 0;

  // The count goes from 0 to 1 here and builds the instance. The second acquire raises it to 2 and
  // builds nothing, the first release leaves the instance alone, and the second release destroys
  // it.
  AcquireStack();
  EXPECT_EQ(gConstructed, 1);
  ASSERT_NE(SharedStack(), nullptr);
  EXPECT_EQ(SharedStack()->ClassName(), "CountingStack");
  EXPECT_EQ(SharedStack()->LocalHostName(), "counting-host") << "read once after construction";

  AcquireStack();
  EXPECT_EQ(StackUsageCount(), 2);
  EXPECT_EQ(gConstructed, 1) << "the second user shares the instance";
  ReleaseStack();
  EXPECT_NE(SharedStack(), nullptr) << "one user left";
  EXPECT_EQ(gDestroyed, 0);
  ReleaseStack();
  // The pointer is cleared together with the instance, so code that holds no usage reference can
  // find null here.
  EXPECT_EQ(SharedStack(), nullptr);
  EXPECT_EQ(gDestroyed, 1);
  EXPECT_EQ(StackUsageCount(), 0);

  {
    TIdStackUsage usage;
    // Creation depends on the count reaching 1 again, not on being the first use in the process;
    // the counters show a second construction and, after the block, a second destruction.
    EXPECT_EQ(gConstructed, 2) << "a later acquire creates a fresh stack";
  }
  EXPECT_EQ(gDestroyed, 2);
}

TEST(SharedStackLifetime, PlatformStackIsTheDefaultAndStartsTheSocketLibrary) {
  TIdStackUsage usage;
  // Compares addresses: the default registration is the very object that StackClass returns.
  EXPECT_EQ(ActiveStackClass(), &TIdStackLinux::StackClass());
  EXPECT_EQ(SharedStack()->ClassName(), "TIdStackLinux");
  EXPECT_TRUE(SocketLibraryStarted());
  // The buffer is zeroed and one byte less than its size is passed, so the name is terminated even
  // if it had to be cut.
  char name[256] = {};
  ::gethostname(name, sizeof(name) - 1);
  EXPECT_EQ(SharedStack()->LocalHostName(), name);
}

TEST(SharedStackLifetime, CreationFailuresLeaveTheCountForTheCallersCleanUp) {
  ASSERT_EQ(StackUsageCount(), 0);
  {
    // Registers no class at all, so the acquire raises the count and then fails to create an
    // instance.
    StackClassScope scope(nullptr);
    try {
      AcquireStack();
      FAIL() << "no exception";
    } catch (const EIdException& e) {
      EXPECT_EQ(e.Message(), "Stack Class is undefined.");
    }
    EXPECT_EQ(StackUsageCount(), 1) << "the failed owner's destructor releases";
    EXPECT_EQ(SharedStack(), nullptr);
    // Balances the failed acquire by hand. A bare AcquireStack that throws still counts, whereas a
    // TIdStackUsage whose constructor throws never gets its destructor run and has to give the
    // reference back itself.
    ReleaseStack();
    // The scoped form gives its reference back itself.
    EXPECT_THROW(TIdStackUsage failed, EIdException);
    EXPECT_EQ(StackUsageCount(), 0);
  }
  EXPECT_EQ(StackUsageCount(), 0);

  TIdStackUsage usage;
  // Declared after the usage object, so the lock is let go before that object's destructor
  // releases the stack.
  TIdCriticalSectionGuard guard(StackUsageLock());
  try {
    // An instance already exists through the usage reference, so a second creation is refused
    // instead of replacing it under its users.
    TIdStack::CreateSharedStack();
    FAIL() << "no exception";
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), "Stack already created.");
  }
}

TEST(SharedStackLifetime, AReleaseWithoutAReferenceIsRefused) {
  ASSERT_EQ(StackUsageCount(), 0);
  // Refused before the count changes. If it went to -1, the next acquire would bring it to 0 and
  // would not be recognised as the first user.
  EXPECT_THROW(ReleaseStack(), EAssertionFailed);
  EXPECT_EQ(StackUsageCount(), 0) << "the refused release changes nothing";
  // The count still works: a user gets a stack and gives it back.
  {
    TIdStackUsage usage;
    EXPECT_NE(SharedStack(), nullptr);
    EXPECT_EQ(StackUsageCount(), 1);
  }
  EXPECT_EQ(SharedStack(), nullptr);
  EXPECT_EQ(StackUsageCount(), 0);
}

// Sixteen threads take and drop a reference 50 times each, 800 rounds in all. The anchor keeps the
// count from reaching 0, so exactly one construction is expected whatever the interleaving.
TEST(SharedStackLifetime, ConcurrentUsersShareOneStack) {
  ASSERT_EQ(StackUsageCount(), 0);
  StackClassScope scope(&kCountingStackClass);
  gConstructed = 0;
  gDestroyed = 0;
  TIdStackUsage anchor;  // keeps the stack alive across the threads
  std::vector<std::thread> threads;
  std::atomic<int> sawStack{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        TIdStackUsage usage;
        // The conversion is a real call on the instance, so a stack destroyed under a user would
        // have a chance to show. On a little-endian host 0x0100 becomes 1.
        if (SharedStack() != nullptr && SharedStack()->ToHostOrder16(0x0100) == 1) ++sawStack;
      }
    });
  }
  // The threads capture local variables by reference and must be finished before those are read or
  // go out of scope.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(sawStack, 16 * 50);
  EXPECT_EQ(gConstructed, 1);
  EXPECT_EQ(StackUsageCount(), 1);
}

// ---------------------------------------------------------------------------------------------
// Literal addresses and resolution

TEST_F(StackTest, IsIPAddressAcceptsFourNumbersOnly) {
  struct Case {
    const char* name;
    const char* text;
    bool expected;
  };
  // The rule is stricter than the one for converting text to bytes: 256 is refused here, while
  // TextToAddress takes 300 and keeps its low 8 bits. Exactly four numbers are needed, though one
  // dot after the last is tolerated.
  const Case cases[] = {
      {.name = "plain", .text = "10.0.0.1", .expected = true},
      {.name = "one trailing dot", .text = "10.0.0.1.", .expected = true},
      {.name = "leading blank", .text = " 10.0.0.1", .expected = true},
      {.name = "hexadecimal part", .text = "0x0A.0.0.1", .expected = true},
      {.name = "extremes", .text = "255.255.255.0", .expected = true},
      {.name = "three numbers", .text = "10.0.0", .expected = false},
      {.name = "five numbers", .text = "10.0.0.1.5", .expected = false},
      {.name = "empty part", .text = "10..0.1", .expected = false},
      {.name = "above 255", .text = "256.0.0.1", .expected = false},
      {.name = "negative", .text = "-1.0.0.1", .expected = false},
      {.name = "letters", .text = "a.b.c.d", .expected = false},
      {.name = "empty", .text = "", .expected = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Stack().IsIPAddress(c.text), c.expected);
  }
}

// Counts the resolver calls that ResolveHostName makes.
class LookupCountingStack : public TIdStackLinux {
 public:
  // Counts the call and passes it on to the real resolver, so the results stay genuine while the
  // test can see whether a lookup was made.
  std::string LookupHostAddress(const std::string& HostName, TIdIPVersion IPVersion) override {
    ++lookups;
    return TIdStackLinux::LookupHostAddress(HostName, IPVersion);
  }
  std::atomic<int> lookups{0};
};

TEST(ResolveHostName, LiteralsAndLocalhostNeedNoLookup) {
  // A separate instance on the test's own stack, not the shared one, so no other user adds to its
  // counter.
  LookupCountingStack stack;
  struct Case {
    const char* name;
    const char* host;
    TIdIPVersion version;
    const char* expected;
    int lookups;
  };
  // A null expected value marks a name that must fail. Names under .invalid are reserved never to
  // resolve, so that case reaches the resolver once and raises. The other hosts are answered from
  // their text alone.
  const Case cases[] = {
      {.name = "localhost", .host = "localhost", .version = Id_IPv4, .expected = "127.0.0.1", .lookups = 0},
      {.name = "LocalHost", .host = "LocalHost", .version = Id_IPv4, .expected = "127.0.0.1", .lookups = 0},
      {.name = "IPv4 literal", .host = "10.1.2.3", .version = Id_IPv4, .expected = "10.1.2.3", .lookups = 0},
      {.name = "IPv6 loop-back", .host = "::1", .version = Id_IPv6, .expected = "0:0:0:0:0:0:0:1", .lookups = 0},
      {.name = "IPv6 literal", .host = "fe80::0202:b3ff:fe1e:8329", .version = Id_IPv6,
       .expected = "FE80:0:0:0:202:B3FF:FE1E:8329", .lookups = 0},
      {.name = "IPv4 name", .host = "ip4-loopback-by-name.invalid", .version = Id_IPv4, .expected = nullptr, .lookups = 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case states its own count, so the counter starts again from 0.
    stack.lookups = 0;
    if (c.expected != nullptr) {
      EXPECT_EQ(stack.ResolveHostName(c.host, c.version), c.expected);
    } else {
      EXPECT_THROW(stack.ResolveHostName(c.host, c.version), EIdSocketError);
    }
    EXPECT_EQ(stack.lookups, c.lookups);
  }
  // A version outside the two known ones has its own exception and is not reported as a socket
  // error.
  EXPECT_THROW(stack.ResolveHostName("host", static_cast<TIdIPVersion>(7)),
               EIdIPVersionUnsupported);
}

TEST_F(StackTest, LookupHostAddressResolvesNamesForBothFamilies) {
  EXPECT_EQ(Stack().LookupHostAddress("localhost", Id_IPv4), "127.0.0.1");
  // The lookup also takes numeric text. An IPv6 result comes back with all eight groups, whatever
  // form was asked for.
  EXPECT_EQ(Stack().LookupHostAddress("127.0.0.1", Id_IPv4), "127.0.0.1");
  EXPECT_EQ(Stack().LookupHostAddress("::1", Id_IPv6), "0:0:0:0:0:0:0:1");
}

// A resolver that answers with fixed addresses, in the order given.
class FixedAddressStack : public TIdStackLinux {
 public:
  std::vector<TIdHostAddress> LookupHostAddresses(const std::string& HostName,
                                                  TIdIPVersion IPVersion,
                                                  bool BothFamilies) override {
    // Counts calls, not addresses, so a caller that asked the resolver once per family would show
    // up as two.
    ++lookups;
    std::vector<TIdHostAddress> result;
    // Filters by family unless both are wanted, and keeps order and duplicates. Any reordering or
    // removal seen by the test is therefore the work of ResolveHostAddresses.
    for (const TIdHostAddress& address : answer) {
      if (BothFamilies || address.IPVersion == IPVersion) result.push_back(address);
    }
    return result;
  }
  std::vector<TIdHostAddress> answer;
  int lookups = 0;
};

TEST(ResolveHostAddresses, BothFamiliesTakeTurnsFromTheResolversFirstChoice) {
  const TIdHostAddress a6{"2001:DB8:0:0:0:0:0:A", Id_IPv6};
  const TIdHostAddress b6{"2001:DB8:0:0:0:0:0:B", Id_IPv6};
  const TIdHostAddress c4{"192.0.2.3", Id_IPv4};
  const TIdHostAddress d4{"192.0.2.4", Id_IPv4};
  struct Case {
    const char* name;
    std::vector<TIdHostAddress> answer;
    std::vector<TIdHostAddress> both;
    std::vector<TIdHostAddress> ipv4Only;
  };
  // The family of the first answer leads and the two then alternate: two IPv6 followed by two IPv4
  // addresses come out as first IPv6, first IPv4, second IPv6, second IPv4. When one family runs
  // out, the rest of the other follows. Duplicates are dropped only when both families are asked
  // for; the single-family result keeps both copies.
  const Case cases[] = {
      {.name = "IPv6 first", .answer = {a6, b6, c4, d4}, .both = {a6, c4, b6, d4},
       .ipv4Only = {c4, d4}},
      {.name = "IPv4 first", .answer = {c4, a6, b6}, .both = {c4, a6, b6}, .ipv4Only = {c4}},
      {.name = "one family", .answer = {c4, d4}, .both = {c4, d4}, .ipv4Only = {c4, d4}},
      {.name = "repeats once", .answer = {a6, a6, c4, c4}, .both = {a6, c4}, .ipv4Only = {c4, c4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixedAddressStack stack;
    stack.answer = c.answer;
    EXPECT_EQ(stack.ResolveHostAddresses("multi.test", Id_IPv4, true), c.both);
    EXPECT_EQ(stack.ResolveHostAddresses("multi.test", Id_IPv4, false), c.ipv4Only);
    // Two calls were made above, so each of them asked the resolver exactly once, even the one for
    // both families.
    EXPECT_EQ(stack.lookups, 2);
  }
}

TEST(ResolveHostAddresses, LiteralsAndLocalhostNeedNoLookup) {
  FixedAddressStack stack;
  struct Case {
    const char* host;
    TIdIPVersion version;
    bool both;
    std::vector<TIdHostAddress> expected;
  };
  const Case cases[] = {
      {"localhost", Id_IPv4, true, {{"::1", Id_IPv6}, {"127.0.0.1", Id_IPv4}}},
      {"LOCALHOST", Id_IPv6, true, {{"::1", Id_IPv6}, {"127.0.0.1", Id_IPv4}}},
      {"localhost", Id_IPv4, false, {{"127.0.0.1", Id_IPv4}}},
      {"10.1.2.3", Id_IPv6, true, {{"10.1.2.3", Id_IPv4}}},
      {"10.1.2.3", Id_IPv4, false, {{"10.1.2.3", Id_IPv4}}},
      {"::1", Id_IPv4, true, {{"0:0:0:0:0:0:0:1", Id_IPv6}}},
      {"::1", Id_IPv6, false, {{"0:0:0:0:0:0:0:1", Id_IPv6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + (c.both ? " both" : " one"));
    EXPECT_EQ(stack.ResolveHostAddresses(c.host, c.version, c.both), c.expected);
  }
  EXPECT_EQ(stack.lookups, 0);
}

TEST_F(StackTest, LookupHostAddressesAsksTheResolverForEveryAddress) {
  const std::vector<TIdHostAddress> ipv4 = Stack().LookupHostAddresses("localhost", Id_IPv4, false);
  // Has to be fatal, because front on an empty vector is undefined.
  ASSERT_FALSE(ipv4.empty());
  EXPECT_EQ(ipv4.front(), (TIdHostAddress{"127.0.0.1", Id_IPv4}));
  const std::vector<TIdHostAddress> both = Stack().LookupHostAddresses("localhost", Id_IPv4, true);
  // Checks for presence only: the host may list further addresses for localhost, and their order
  // is up to the resolver.
  EXPECT_NE(std::find(both.begin(), both.end(), TIdHostAddress{"127.0.0.1", Id_IPv4}), both.end());
  // The same failure is expected on both paths: an unknown name raises 11001 and does not return
  // an empty list.
  for (const bool bothFamilies : {false, true}) {
    try {
      Stack().LookupHostAddresses("no-such-host.invalid", Id_IPv4, bothFamilies);
      ADD_FAILURE() << "no exception";
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.ErrorCode(), 11001);
    }
  }
}

TEST_F(StackTest, UnknownHostIsHostNotFound) {
  // Both families must report the same number and text, although the lookup is made separately for
  // each.
  for (TIdIPVersion version : {Id_IPv4, Id_IPv6}) {
    SCOPED_TRACE(version == Id_IPv4 ? "IPv4" : "IPv6");
    try {
      Stack().LookupHostAddress("no-such-host.invalid", version);
      FAIL() << "no exception";
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.ErrorCode(), 11001);
      EXPECT_EQ(e.Message(), "Socket Error # 11001\r\nHost not found.");
    }
  }
}

TEST_F(StackTest, ReverseLookupOfTheLoopbackAddress) {
  // The hosts file names 127.0.0.1 on every Debian system.
  EXPECT_FALSE(Stack().LookupHostName("127.0.0.1", Id_IPv4).empty());
  // Three numbers are not enough for this conversion, so the text is rejected with a conversion
  // error and not with a socket error.
  EXPECT_THROW(Stack().LookupHostName("1.2.3", Id_IPv4), EConvertError);
}

TEST_F(StackTest, LocalAddressListIsASnapshotOfTheHostsAddresses) {
  std::unique_ptr<TStringList> list;
  try {
    // The list depends on the host's own name resolving, which is a matter of the machine's
    // configuration. That is why a socket error leads to a skip and not to a failure.
    list = Stack().LocalAddressList();
  } catch (const EIdSocketError& e) {
    GTEST_SKIP() << "the host name does not resolve here: " << e.Message();
  }
  // The first entry is read below, so an empty list has to end the test here.
  ASSERT_GT(list->Count(), 0);
  for (int32_t i = 0; i < list->Count(); ++i) EXPECT_TRUE(Stack().IsIPAddress(list->Strings(i)));
  EXPECT_EQ(Stack().LocalAddress(), list->Strings(0));
}

TEST_F(StackTest, ConcurrentLocalAddressRefreshesAreSafe) {
  try {
    // Tries the lookup once on this thread, because a socket error thrown inside one of the
    // threads below would end the whole process.
    Stack().LocalAddressList();
  } catch (const EIdSocketError& e) {
    GTEST_SKIP() << "the host name does not resolve here: " << e.Message();
  }
  std::vector<std::thread> threads;
  std::atomic<int> nonEmpty{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        // Each call refreshes the addresses and gets a list of its own. If a refresh could be seen
        // halfway, some of the 160 calls might find an empty list.
        if (Stack().LocalAddressList()->Count() > 0) ++nonEmpty;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(nonEmpty, 8 * 20) << "no caller may see the list half refilled";
}

TEST_F(StackTest, MulticastGroups) {
  struct Case {
    const char* text;
    bool v4;
    bool v6;
  };
  const Case cases[] = {
      {.text = "224.0.0.1", .v4 = true, .v6 = false},
      {.text = "239.255.255.255", .v4 = true, .v6 = false},
      {.text = "240.0.0.1", .v4 = false, .v6 = false},
      {.text = "223.255.255.255", .v4 = false, .v6 = false},
      {.text = "ff02::1", .v4 = false, .v6 = true},
      {.text = "FF05::1:3", .v4 = false, .v6 = true},
      // ff:: is 00ff::, a unicast address: the first group must be FFxx.
      {.text = "ff::1", .v4 = false, .v6 = false},
      {.text = "fe80::1", .v4 = false, .v6 = false},
      {.text = "not an address", .v4 = false, .v6 = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Stack().IsIPv4MulticastGroup(c.text), c.v4);
    EXPECT_EQ(Stack().IsIPv6MulticastGroup(c.text), c.v6);
  }
}

// ---------------------------------------------------------------------------------------------
// Byte order and checksums

TEST_F(StackTest, ByteOrderConversions) {
  // The value is compared as it lies in memory, most significant byte first, so the check holds on
  // hosts of either byte order.
  const uint16_t value16 = Stack().ToNetworkOrder16(0x1234);
  EXPECT_EQ(std::memcmp(&value16, "\x12\x34", 2), 0);
  const uint32_t value32 = Stack().ToNetworkOrder32(0x01020304);
  EXPECT_EQ(std::memcmp(&value32, "\x01\x02\x03\x04", 4), 0);
  const uint64_t value64 = Stack().ToNetworkOrder64(0x0102030405060708ULL);
  EXPECT_EQ(std::memcmp(&value64, "\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0);
  EXPECT_EQ(Stack().ToHostOrder16(value16), 0x1234);
  EXPECT_EQ(Stack().ToHostOrder32(value32), 0x01020304u);
  EXPECT_EQ(Stack().ToHostOrder64(value64), 0x0102030405060708ULL);

  const TIdIPv6Address words{1, 2, 3, 4, 5, 6, 7, 0xABCD};
  const TIdIPv6Address network = Stack().ToNetworkOrderIPv6(words);
  // The bytes are swapped within each 16-bit word, while the words keep their places: the last
  // word is still the last.
  EXPECT_EQ(network[7], Stack().ToNetworkOrder16(0xABCD));
  EXPECT_EQ(Stack().ToHostOrderIPv6(network), words);
}

TEST_F(StackTest, InternetChecksum) {
  // The result is the complement of the sum: an empty input sums to 0 and gives 0xFFFF, and a
  // single byte 0x01 sums to 1 and gives 0xFFFE.
  EXPECT_EQ(Stack().InternetChecksum({}), 0xFFFF);
  EXPECT_EQ(Stack().InternetChecksum({0x01}), 0xFFFE);
  // A packet whose stored checksum is right sums to zero, whatever its length (odd included).
  for (size_t size : {8u, 9u, 64u, 1501u}) {
    SCOPED_TRACE(size);
    TBytes packet(size);
    // Fills the packet with a varied pattern, cut to 8 bits: 11, 48, 85 and so on. Constant bytes
    // could hide a mistake in pairing them.
    for (size_t i = 0; i < size; ++i) packet[i] = static_cast<uint8_t>(i * 37 + 11);
    // The checksum field has to be zero while the sum is taken. Storing the complement there then
    // brings the whole sum to all ones, whose complement is 0.
    packet[2] = packet[3] = 0;
    PutUInt16At(Stack().InternetChecksum(packet), packet, 2);
    EXPECT_EQ(Stack().InternetChecksum(packet), 0);
  }
}

TEST_F(StackTest, WriteChecksumForIPv4AndIPv6) {
  TBytes packet = {8, 0, 0xAA, 0xBB, 0, 1, 0, 1, 'p', 'i', 'n', 'g'};  // stale checksum field
  // The field at offset 2 still holds 0xAA and 0xBB. It has to count as zero in the sum, or the
  // check on the next line would not give 0. For IPv4 the packet is summed alone, without any
  // address.
  Stack().WriteChecksum(-1, packet, 2, "127.0.0.1", 0, Id_IPv4);
  EXPECT_EQ(Stack().InternetChecksum(packet), 0);

  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loop-back";
  // 13 bytes long, so the odd last byte is covered together with the pseudo-header.
  TBytes packet6 = {128, 0, 0x12, 0x34, 0, 1, 0, 1, 'p', 'i', 'n', 'g', '6'};
  Stack().WriteChecksum(-1, packet6, 2, "::1", 0, Id_IPv6);
  // The checksum covers the pseudo-header: ::1 to ::1, the length, next header 58.
  TBytes check(40 + packet6.size(), 0);
  // Rebuilds the 40-byte pseudo-header by hand: source in bytes 0 to 15, destination in 16 to 31,
  // length in 32 to 35, next header in byte 39. Bytes 15 and 31 make both addresses ::1, and byte
  // 35 holds the length 13.
  check[15] = 1;
  check[31] = 1;
  check[35] = static_cast<uint8_t>(packet6.size());
  check[39] = 58;
  std::copy(packet6.begin(), packet6.end(), check.begin() + 40);
  EXPECT_EQ(Stack().InternetChecksum(check), 0);
}

// ---------------------------------------------------------------------------------------------
// Error numbers and texts

TEST(SocketErrors, ErrnoMapsToTheNumberOfTheSameCondition) {
  struct Case {
    int errnoValue;
    int32_t number;
  };
  // Some conditions share a number: EACCES and EPERM both give 10013, ESHUTDOWN and EPIPE both
  // give 10058, so the way back to errno is not unique. Zero stays zero, and a value without an
  // entry, such as EIO, is passed through unchanged.
  const Case cases[] = {
      {EINTR, 10004},        {EBADF, 10009},          {EACCES, 10013},      {EPERM, 10013},
      {EFAULT, 10014},       {EINVAL, 10022},         {EMFILE, 10024},      {EAGAIN, 10035},
      {EINPROGRESS, 10036},  {EALREADY, 10037},       {ENOTSOCK, 10038},    {EDESTADDRREQ, 10039},
      {EMSGSIZE, 10040},     {EPROTOTYPE, 10041},     {ENOPROTOOPT, 10042}, {EPROTONOSUPPORT, 10043},
      {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},  {EPFNOSUPPORT, 10046}, {EAFNOSUPPORT, 10047},
      {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},  {ENETDOWN, 10050},    {ENETUNREACH, 10051},
      {ENETRESET, 10052},    {ECONNABORTED, 10053},   {ECONNRESET, 10054},  {ENOBUFS, 10055},
      {EISCONN, 10056},      {ENOTCONN, 10057},       {ESHUTDOWN, 10058},   {EPIPE, 10058},
      {ETOOMANYREFS, 10059}, {ETIMEDOUT, 10060},      {ECONNREFUSED, 10061}, {ELOOP, 10062},
      {ENAMETOOLONG, 10063}, {EHOSTDOWN, 10064},      {EHOSTUNREACH, 10065}, {ENOTEMPTY, 10066},
      {0, 0},                {EIO, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::strerror(c.errnoValue));
    EXPECT_EQ(SocketErrorFromErrno(c.errnoValue), c.number);
  }
}

TEST(SocketErrors, ResolverCodesMapThroughTheResolverTable) {
  struct Case {
    const char* name;
    int code;
    int errnoValue;
    int32_t number;
  };
  // The errno argument matters only for EAI_SYSTEM, where the real cause is stored there:
  // ECONNREFUSED then gives 10061. A code without an entry, such as EAI_OVERFLOW, comes back as it
  // is.
  const Case cases[] = {
      {.name = "EAI_ADDRFAMILY", .code = EAI_ADDRFAMILY, .errnoValue = 0, .number = 11004},
      {.name = "EAI_AGAIN", .code = EAI_AGAIN, .errnoValue = 0, .number = 11002},
      {.name = "EAI_BADFLAGS", .code = EAI_BADFLAGS, .errnoValue = 0, .number = 10022},
      {.name = "EAI_FAIL", .code = EAI_FAIL, .errnoValue = 0, .number = 11003},
      {.name = "EAI_FAMILY", .code = EAI_FAMILY, .errnoValue = 0, .number = 10047},
      {.name = "EAI_MEMORY", .code = EAI_MEMORY, .errnoValue = 0, .number = 8},
      {.name = "EAI_NODATA", .code = EAI_NODATA, .errnoValue = 0, .number = 11004},
      {.name = "EAI_NONAME", .code = EAI_NONAME, .errnoValue = 0, .number = 11001},
      {.name = "EAI_SERVICE", .code = EAI_SERVICE, .errnoValue = 0, .number = 10109},
      {.name = "EAI_SOCKTYPE", .code = EAI_SOCKTYPE, .errnoValue = 0, .number = 10044},
      {.name = "EAI_SYSTEM", .code = EAI_SYSTEM, .errnoValue = ECONNREFUSED, .number = 10061},
      {.name = "other", .code = EAI_OVERFLOW, .errnoValue = 0, .number = EAI_OVERFLOW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SocketErrorFromResolver(c.code, c.errnoValue), c.number);
  }
}

TEST_F(StackTest, ErrorMessagesAndClasses) {
  struct Case {
    int32_t number;
    const char* message;
  };
  // A number without a text of its own still gets the heading and the line break, with nothing
  // after it, as 11004 and 5 show.
  const Case cases[] = {
      {10038, "Socket Error # 10038\r\nSocket operation on non-socket."},
      {10054, "Socket Error # 10054\r\nConnection reset by peer."},
      {10066, "Socket Error # 10066\r\nDirectory not empty"},
      {11001, "Socket Error # 11001\r\nHost not found."},
      {11004, "Socket Error # 11004\r\n"},
      {5, "Socket Error # 5\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(Bsd().SocketErrorText(c.number), c.message);
    try {
      // The handler for EIdNotASocket has to come first, since it is a kind of EIdSocketError and
      // the general handler would take it otherwise.
      Bsd().ThrowSocketError(c.number);
    } catch (const EIdNotASocket& e) {
      EXPECT_EQ(c.number, 10038);
      EXPECT_EQ(e.ErrorCode(), 10038);
      EXPECT_EQ(e.Message(), c.message);
      continue;
    } catch (const EIdSocketError& e) {
      EXPECT_NE(c.number, 10038);
      EXPECT_EQ(e.ErrorCode(), c.number);
      EXPECT_EQ(e.Message(), c.message);
      continue;
    }
  }
}

TEST_F(StackTest, ResultChecking) {
  EXPECT_EQ(Bsd().CheckSocketResult(7), 7);
  // A successful result is reduced to 0 here, unlike in CheckSocketResult, which hands the 7 back.
  // The return value is an error number: 0 for none, or the ignored one.
  EXPECT_EQ(Bsd().CheckSocketResultIgnoring(3, {10035}), 0);
  // These helpers read errno when the result is -1, so the test sets it directly. It is set again
  // before each call, as the call in between may have changed it.
  errno = EAGAIN;
  EXPECT_EQ(Bsd().CheckSocketResultIgnoring(-1, {10035}), 10035);
  errno = ECONNRESET;
  EXPECT_THROW(Bsd().CheckSocketResultIgnoring(-1, {10035}), EIdSocketError);
  errno = ECONNRESET;
  EXPECT_FALSE(Bsd().IsWouldBlock(0)) << "a result other than -1 reads no error";
  errno = EAGAIN;
  EXPECT_TRUE(Bsd().IsWouldBlock(-1));
  errno = ECONNRESET;
  EXPECT_THROW(Bsd().IsWouldBlock(-1), EIdSocketError);
}

// ---------------------------------------------------------------------------------------------
// Address texts

TEST_F(StackTest, AddressTextAndBytes) {
  // One buffer is reused for 4-byte and 16-byte addresses, so the conversion has to set its size
  // as well as its contents.
  TBytes bytes;
  Bsd().TextToAddress("192.168.0.1", bytes, Id_IPv4);
  EXPECT_EQ(bytes, (TBytes{192, 168, 0, 1}));
  EXPECT_EQ(Bsd().AddressToText(bytes, Id_IPv4), "192.168.0.1");
  // 300 is 0x12C, and its low byte 0x2C is 44. The number is cut, not refused, in contrast to
  // IsIPAddress.
  Bsd().TextToAddress("300.1.2.3", bytes, Id_IPv4);
  EXPECT_EQ(bytes[0], 44) << "low 8 bits";

  TBytes loopback(16, 0);
  loopback[15] = 1;
  EXPECT_EQ(Bsd().AddressToText(loopback, Id_IPv6), "0:0:0:0:0:0:0:1");
  Bsd().TextToAddress("fe80::0202:b3ff:fe1e:8329", bytes, Id_IPv6);
  EXPECT_EQ(Bsd().AddressToText(bytes, Id_IPv6), "FE80:0:0:0:202:B3FF:FE1E:8329");

  // Empty and non-numeric parts raise a conversion error, whereas malformed IPv6 text below has
  // its own exception that quotes the input.
  EXPECT_THROW(Bsd().TextToAddress("10..0.1", bytes, Id_IPv4), EConvertError);
  EXPECT_THROW(Bsd().TextToAddress("a.b.c.d", bytes, Id_IPv4), EConvertError);
  try {
    Bsd().TextToAddress("1::2::3", bytes, Id_IPv6);
    FAIL() << "no exception";
  } catch (const EIdInvalidIPv6Address& e) {
    EXPECT_EQ(e.Message(), "1::2::3 is not a valid IPv6 address");
  }
  try {
    // The version is checked on this path too; a number for neither family must not be formatted
    // as one of them.
    Bsd().AddressToText(bytes, static_cast<TIdIPVersion>(9));
    FAIL() << "no exception";
  } catch (const EIdIPVersionUnsupported& e) {
    EXPECT_EQ(e.Message(), "The requested IPVersion / Address family is not supported.");
  }
}

// ---------------------------------------------------------------------------------------------
// Connections

class ConnectionTest : public StackTest, public ::testing::WithParamInterface<int> {
 protected:
  // The skip is decided before the test body runs, so no test here has to deal with a missing IPv6
  // loopback itself.
  void SetUp() override {
    if (GetParam() == AF_INET6 && !HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loop-back";
  }
};

// Takes a connection through both transfer directions and the close, and compares the addresses
// the stack reports at each end with the listener's.
TEST_P(ConnectionTest, ConnectSendReceiveAndAddresses) {
  Listener listener(GetParam());
  auto [client, server] = Connected(listener);

  std::string localIP, peerIP;
  int32_t localPort = 0, peerPort = 0;
  Stack().LocalAddressOf(client.Get(), localIP, localPort);
  Stack().PeerAddressOf(client.Get(), peerIP, peerPort);
  const std::string expectedIP = GetParam() == AF_INET ? "127.0.0.1" : "0:0:0:0:0:0:0:1";
  EXPECT_EQ(localIP, expectedIP);
  EXPECT_EQ(peerIP, expectedIP);
  EXPECT_EQ(peerPort, listener.Port());
  EXPECT_GT(localPort, 0);

  const TBytes message = Bytes("hello, peer");
  // The message has 11 bytes, so offset 7 with length -1 leaves 4, the word "peer". The next send
  // takes the first 5, "hello".
  EXPECT_EQ(Stack().SendBytes(client.Get(), message, 7, -1), 4) << "everything from the offset";
  EXPECT_EQ(RecvSome(server.Get()), "peer");
  EXPECT_EQ(Stack().SendBytes(client.Get(), message, 0, 5), 5);
  EXPECT_EQ(RecvSome(server.Get()), "hello");
  // Offset 11 equals the size. The descriptor is -1, so a send call that was made after all would
  // fail and raise instead of giving 0.
  EXPECT_EQ(Stack().SendBytes(-1, message, static_cast<int32_t>(message.size()), -1), 0)
      << "an offset at the end sends nothing and makes no call";

  SendAll(server.Get(), "answer");
  // Larger than the answer, so the test can tell the number of bytes received from the size of the
  // array.
  TBytes buffer(64, 0xEE);
  const int32_t received = Stack().ReceiveBytes(client.Get(), buffer);
  EXPECT_EQ(received, 6);
  EXPECT_EQ(buffer.size(), 64u) << "the array is not resized";
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + received), "answer");

  server.Reset();
  // An orderly close gives 0 and no exception; a reset, tested further down, raises instead.
  EXPECT_EQ(Stack().ReceiveBytes(client.Get(), buffer), 0) << "the peer closed";
}

// The stack plays the server this time and a raw socket connects to it, so binding, listening and
// accepting are checked against the kernel's own view.
TEST_P(ConnectionTest, ListenAndAccept) {
  const TIdIPVersion version = GetParam() == AF_INET ? Id_IPv4 : Id_IPv6;
  const std::string loopback = GetParam() == AF_INET ? "127.0.0.1" : "::1";
  ScopedFd listening(Stack().CreateSocket(Id_SOCK_STREAM, 0, version, false));
  Stack().BindSocket(listening.Get(), loopback, 0, version);
  Stack().ListenOn(listening.Get(), 4);
  std::string ip;
  int32_t port = 0;
  Stack().LocalAddressOf(listening.Get(), ip, port);

  ScopedFd peer(::socket(GetParam(), SOCK_STREAM, 0));
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  ::getsockname(listening.Get(), reinterpret_cast<sockaddr*>(&address), &length);
  // Completes while the connection waits in the queue, so the accept that follows has one ready
  // and does not block.
  ASSERT_EQ(::connect(peer.Get(), reinterpret_cast<sockaddr*>(&address), length), 0);

  std::string peerIP;
  int32_t peerPort = 0;
  ScopedFd accepted(Stack().AcceptConnection(listening.Get(), peerIP, peerPort));
  ASSERT_NE(accepted.Get(), -1);
  EXPECT_EQ(peerIP, Stack().ResolveHostName(loopback, version)) << "the peer's own family";
  EXPECT_GT(peerPort, 0);
  // Both sockets must close on exec, so that a program started by the process does not inherit
  // them and keep a connection or port open.
  EXPECT_NE(::fcntl(accepted.Get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(listening.Get(), F_GETFD) & FD_CLOEXEC, 0);
}

INSTANTIATE_TEST_SUITE_P(Families, ConnectionTest, ::testing::Values(AF_INET, AF_INET6),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return param.param == AF_INET ? std::string("IPv4") : std::string("IPv6");
                         });

TEST_F(StackTest, RefusedConnect) {
  ScopedFd client(Stack().CreateSocket(Id_SOCK_STREAM, 0, Id_IPv4, false));
  const quill::test::RefusingPort closed;
  try {
    Stack().ConnectSocket(client.Get(), "127.0.0.1", closed.Port(), Id_IPv4);
    FAIL() << "no exception";
  } catch (const EIdConnectionRefused& e) {
    // The exception carries both numbers: the stack's 10061 and the system's ECONNREFUSED it was
    // made from.
    EXPECT_EQ(e.ErrorCode(), 10061);
    EXPECT_EQ(e.SystemErrno(), ECONNREFUSED);
    EXPECT_EQ(e.Message(), "Socket Error # 10061\r\nConnection refused.");
  }
}

// The one raise picks the class a program catches by the number, and keeps number, errno and
// message as given; the peer is unknown at that level.
TEST(SocketErrors, TheRaiseChoosesTheClassByTheNumber) {
  struct Case {
    int32_t code;
    const char* className;
  };
  // 11001 and 11004 share one class, so a program can catch a failed name lookup without knowing
  // which of the two occurred. Numbers without a class of their own fall back to the general one.
  const Case cases[] = {
      {10038, "EIdNotASocket"},   {10061, "EIdConnectionRefused"}, {11001, "EIdHostNotFound"},
      {11004, "EIdHostNotFound"}, {10054, "EIdSocketError"},       {10060, "EIdSocketError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    try {
      // 42 is an arbitrary errno, unrelated to the codes, to show that it is stored as passed and
      // not derived again.
      RaiseSocketError(c.code, "text", 42);
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.ClassName(), c.className);
      EXPECT_EQ(e.ErrorCode(), c.code);
      EXPECT_EQ(e.SystemErrno(), 42);
      EXPECT_EQ(e.Message(), "text");
      EXPECT_STREQ(e.what(), "text");
      EXPECT_TRUE(e.Host().empty());
    }
  }
  EIdConnectionRefused named(10061, "refused");
  // The first peer sticks and the second call changes nothing. The peer shows up in what(), while
  // Message keeps the bare text for code that compares it.
  named.SetPeer("example.test", 81);
  named.SetPeer("inner.test", 82);  // the first handler to name it knew best
  EXPECT_STREQ(named.what(), "refused (host example.test, port 81)");
  EXPECT_EQ(named.Message(), "refused");
}

TEST_F(StackTest, ResetByThePeer) {
  Listener listener;
  auto [client, server] = Connected(listener);
  ResetConnection(server);
  // Waits until the reset has reached this end. Without it the receive would depend on how quickly
  // the reset arrives.
  ASSERT_TRUE(ReadableWithin(client.Get(), 5000));
  TBytes buffer(16);
  try {
    Stack().ReceiveBytes(client.Get(), buffer);
    FAIL() << "no exception";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.ErrorCode(), 10054);
    EXPECT_EQ(e.SystemErrno(), ECONNRESET);
    EXPECT_EQ(e.Message(), "Socket Error # 10054\r\nConnection reset by peer.");
  }
  // Release hands the descriptor over, because this call closes it and the ScopedFd must not close
  // the same number again.
  Stack().ShutAndCloseSocket(client.Release());  // raises nothing on a reset connection
}

TEST_F(StackTest, SendingToAVanishedPeerRaisesInsteadOfSignalling) {
  Listener listener;
  auto [client, server] = Connected(listener);
  ResetConnection(server);
  ASSERT_TRUE(ReadableWithin(client.Get(), 5000));
  // Without MSG_NOSIGNAL a send would kill the process with SIGPIPE; make sure the signal is not
  // ignored by whatever started the test.
  struct sigaction fatal{};
  // The default action for SIGPIPE ends the process, so a send without the flag would be noticed
  // at once. The previous action is saved here and put back after the loop.
  fatal.sa_handler = SIG_DFL;
  sigemptyset(&fatal.sa_mask);
  struct sigaction previous{};
  ASSERT_EQ(::sigaction(SIGPIPE, &fatal, &previous), 0);
  const TBytes block(1024, 'x');
  std::vector<int32_t> errors;
  // Sends until two errors are collected, with a limit of ten attempts so that the loop ends even
  // if the sends go on succeeding.
  for (int i = 0; i < 10 && errors.size() < 2; ++i) {
    try {
      Stack().SendBytes(client.Get(), block, 0, -1);
    } catch (const EIdSocketError& e) {
      errors.push_back(e.ErrorCode());
    }
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
  // The first send reports the reset; later ones find the connection gone (EPIPE).
  EXPECT_EQ(errors, (std::vector<int32_t>{10054, 10058}));
}

// A socket address holds 16 bits of port: a larger number must not be cut to its low bits and
// reach the service on that port.
TEST_F(StackTest, PortsOutsideSixteenBitsAreRefusedNotCut) {
  Listener listener;
  ScopedFd datagram(Stack().CreateSocket(Id_SOCK_DGRAM, 0, Id_IPv4, false));
  struct Case {
    const char* name;
    // Wrapping the three operations in one signature lets the same port numbers run through
    // connect, bind and datagram send.
    std::function<void(int32_t)> call;
  };
  const Case cases[] = {
      {.name = "connect",
       .call =
           [&](int32_t port) {
             // A new socket for each call, so an attempt cannot be influenced by what an earlier
             // port did to the socket.
             ScopedFd socket(Stack().CreateSocket(Id_SOCK_STREAM, 0, Id_IPv4, false));
             Stack().ConnectSocket(socket.Get(), "127.0.0.1", port, Id_IPv4);
           }},
      {.name = "bind",
       .call =
           [&](int32_t port) {
             ScopedFd socket(Stack().CreateSocket(Id_SOCK_STREAM, 0, Id_IPv4, false));
             Stack().BindSocket(socket.Get(), "127.0.0.1", port, Id_IPv4);
           }},
      {.name = "datagram",
       .call = [&](int32_t port) {
         Stack().SendDatagram(datagram.Get(), Bytes("x"), "127.0.0.1", port, Id_IPv4);
       }},
  };
  for (const Case& c : cases) {
    // The first two share their low 16 bits with the listener's port. For port 40000 they are
    // 105536 and -25536, and both would be cut to 40000. -1 and 65536 are the values just outside
    // the valid range.
    for (const int32_t port : {65536 + listener.Port(), -65536 + listener.Port(), -1, 65536}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(port));
      try {
        c.call(port);
        ADD_FAILURE() << "no exception";
      } catch (const EIdSocketError& e) {
        EXPECT_EQ(e.ErrorCode(), 10049);
        EXPECT_EQ(e.Message(), "Socket Error # 10049\r\nCannot assign requested address.");
      }
    }
  }
  // A time-out of 0 is enough: a loopback connect that had succeeded would already be waiting in
  // the queue.
  EXPECT_EQ(listener.Accept(0).Get(), -1) << "no connect reached the listener's port";
}

TEST_F(StackTest, AReceiveIntoAnEmptyArrayReturnsAtOnce) {
  TBytes empty;
  // Not even the socket is looked at: an invalid one raises nothing.
  EXPECT_EQ(Stack().ReceiveBytes(Id_INVALID_SOCKET, empty), 0);
  // The second half uses a valid socket with data waiting, to show that an empty array neither
  // blocks nor consumes anything. The 0 it returns does not mean that the peer closed.
  Listener listener;
  auto [client, server] = Connected(listener);
  SendAll(server.Get(), "kept");
  ASSERT_TRUE(ReadableWithin(client.Get(), 5000));
  EXPECT_EQ(Stack().ReceiveBytes(client.Get(), empty), 0);
  TBytes buffer(16);
  EXPECT_EQ(Stack().ReceiveBytes(client.Get(), buffer), 4) << "the pending bytes stay";
}

TEST_F(StackTest, BindToABusyPort) {
  Listener listener;
  ScopedFd socket(Stack().CreateSocket(Id_SOCK_STREAM, 0, Id_IPv4, false));
  try {
    // The listener already holds this address and port, so the bind fails with EADDRINUSE, which
    // the stack numbers 10048.
    Stack().BindSocket(socket.Get(), "127.0.0.1", listener.Port(), Id_IPv4);
    FAIL() << "no exception";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.ErrorCode(), 10048);
    EXPECT_EQ(e.Message(), "Socket Error # 10048\r\nAddress already in use.");
  }
}

TEST_F(StackTest, OptionsAndBlockingMode) {
  ScopedFd socket(Stack().CreateSocket(Id_SOCK_STREAM, 0, Id_IPv4, false));
  // Set to 1 and then to 0, reading back each time, so the result cannot come from whatever
  // default the system has.
  Stack().WriteSocketOption(socket.Get(), Id_SOL_TCP, Id_TCP_NODELAY, 1);
  EXPECT_EQ(Stack().ReadSocketOption(socket.Get(), Id_SOL_TCP, Id_TCP_NODELAY), 1);
  Stack().WriteSocketOption(socket.Get(), Id_SOL_TCP, Id_TCP_NODELAY, 0);
  EXPECT_EQ(Stack().ReadSocketOption(socket.Get(), Id_SOL_TCP, Id_TCP_NODELAY), 0);
  // An option number the system does not know raises; the failure is not silently dropped.
  EXPECT_THROW(Stack().WriteSocketOption(socket.Get(), Id_SOL_SOCKET, 999999, 1), EIdSocketError);

  Listener listener;
  auto [client, server] = Connected(listener);
  Bsd().SetBlockingMode(client.Get(), false);
  TBytes buffer(8);
  // Nothing has been sent yet, so the raw receive returns -1 at once. IsWouldBlock takes that
  // result directly, with no call in between that could change errno.
  EXPECT_TRUE(Bsd().IsWouldBlock(Bsd().RawReceive(client.Get(), buffer.data(), 8, 0)));
  uint32_t pending = 0;
  SendAll(server.Get(), "abc");
  // The bytes must have arrived before they are counted, since FIONREAD reports only what is
  // already in the receive buffer.
  ASSERT_TRUE(ReadableWithin(client.Get(), 5000));
  EXPECT_EQ(Stack().SocketIoControl(client.Get(), FIONREAD, pending), 0);
  EXPECT_EQ(pending, 3u);
  // Back in blocking mode the socket behaves as before, and the 3 bytes that were counted are
  // still there to be read.
  Bsd().SetBlockingMode(client.Get(), true);
  EXPECT_EQ(Stack().ReceiveBytes(client.Get(), buffer), 3);
}

TEST_F(StackTest, ServicesByNameAndPort) {
  EXPECT_EQ(Bsd().ServicePort("80"), 80) << "a number needs no service entry";
  try {
    Bsd().ServicePort("no-such-service");
    FAIL() << "no exception";
  } catch (const EIdInvalidServiceName& e) {
    EXPECT_EQ(e.Message(), "no-such-service is not a valid service.");
  }
  // Checks only that a list object is returned, not what it contains, because the entry for port 1
  // depends on the host.
  std::unique_ptr<TStringList> none = Bsd().ServiceNames(1);
  ASSERT_NE(none, nullptr);
  // The checks above need no services database; those below do, so the skip sits between them.
  if (::access("/etc/services", R_OK) != 0) GTEST_SKIP() << "no services database";
  EXPECT_EQ(Bsd().ServicePort("http"), 80);
  std::unique_ptr<TStringList> names = Bsd().ServiceNames(80);
  ASSERT_NE(names, nullptr);
  ASSERT_GT(names->Count(), 0);
  EXPECT_EQ(names->Strings(0), "http");
}

TEST_F(StackTest, IPVersionsAndUnsupportedFamilies) {
  EXPECT_TRUE(Bsd().SupportsIPVersion(Id_IPv4));
  EXPECT_FALSE(Bsd().SupportsIPVersion(static_cast<TIdIPVersion>(5)));
  // Compares two ways of asking the same question instead of expecting a fixed answer, as the host
  // may or may not have IPv6.
  EXPECT_EQ(Stack().HasIPv6Protocol(), Bsd().SupportsIPVersion(Id_IPv6));
  EXPECT_THROW(Stack().CreateSocket(Id_SOCK_STREAM, 0, static_cast<TIdIPVersion>(5), false),
               EIdIPVersionUnsupported);
  // A socket of another family has an address the stack cannot express.
  int pair[2];
  // A Unix socket is valid to the kernel and its address can be read, but it has neither an IP
  // address nor a port to return.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ScopedFd a(pair[0]), b(pair[1]);
  std::string ip;
  int32_t port = 0;
  EXPECT_THROW(Stack().LocalAddressOf(a.Get(), ip, port), EIdIPVersionUnsupported);
}

// ---------------------------------------------------------------------------------------------
// Datagrams

class DatagramTest : public StackTest, public ::testing::WithParamInterface<TIdIPVersion> {
 protected:
  void SetUp() override {
    if (GetParam() == Id_IPv6 && !HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loop-back";
    loopback_ = GetParam() == Id_IPv4 ? "127.0.0.1" : "::1";
    canonical_ = GetParam() == Id_IPv4 ? "127.0.0.1" : "0:0:0:0:0:0:0:1";
    // The members start out empty and receive their sockets here, so after a skip there is nothing
    // to close.
    receiver_ = ScopedFd(Stack().CreateSocket(Id_SOCK_DGRAM, 0, GetParam(), false));
    Stack().BindSocket(receiver_.Get(), loopback_, 0, GetParam());
    std::string ip;
    Stack().LocalAddressOf(receiver_.Get(), ip, port_);
    sender_ = ScopedFd(Stack().CreateSocket(Id_SOCK_DGRAM, 0, GetParam(), false));
    // The sender is bound too, so its port is fixed and known before the first datagram. The tests
    // compare it with the source port the receiver reports.
    Stack().BindSocket(sender_.Get(), loopback_, 0, GetParam());
    Stack().LocalAddressOf(sender_.Get(), ip, senderPort_);
  }

  std::string loopback_, canonical_;
  ScopedFd receiver_, sender_;
  int32_t port_ = 0, senderPort_ = 0;
};

TEST_P(DatagramTest, SendAndReceiveWithTheSendersAddress) {
  EXPECT_EQ(Stack().SendDatagram(sender_.Get(), Bytes("datagram"), loopback_, port_, GetParam()), 8);
  // The receive would block if the datagram had not come, so the wait turns that into a failure
  // after five seconds.
  ASSERT_TRUE(ReadableWithin(receiver_.Get(), 5000));
  TBytes buffer(100);
  std::string ip;
  int32_t port = 0;
  EXPECT_EQ(Stack().ReceiveDatagram(receiver_.Get(), buffer, ip, port, GetParam()), 8);
  // The address comes back in the eight-group form for IPv6, not in the short form used for
  // sending.
  EXPECT_EQ(ip, canonical_);
  EXPECT_EQ(port, senderPort_);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 8), "datagram");
}

TEST_P(DatagramTest, ReceiveWithPacketInformation) {
  TIdPacketInfo info;
  // Left-over contents must be overwritten by the receive; a call that merely failed to fill the
  // field would leave this text behind.
  info.DestIP = "stale";
  Stack().SendDatagram(sender_.Get(), Bytes("info"), loopback_, port_, GetParam());
  ASSERT_TRUE(ReadableWithin(receiver_.Get(), 5000));
  TBytes buffer(100);
  EXPECT_EQ(Stack().ReceiveDatagramWithInfo(receiver_.Get(), buffer, info, GetParam()), 4);
  EXPECT_EQ(info.SourceIP, canonical_);
  EXPECT_EQ(info.SourcePort, senderPort_);
  // The socket asked for the information when it was created, so the first datagram, queued
  // before any receive, carries it.
  EXPECT_EQ(info.DestIP, canonical_);
  EXPECT_EQ(info.DestIPVersion, GetParam());
  // Interface indexes start at 1, so 0 would mean that no interface was reported.
  EXPECT_GT(info.DestIF, 0u);
  EXPECT_GT(info.TTL, 0);
  // The same info object is used again, to show that the later datagram fills the fields just as
  // the first did.
  Stack().SendDatagram(sender_.Get(), Bytes("info2"), loopback_, port_, GetParam());
  ASSERT_TRUE(ReadableWithin(receiver_.Get(), 5000));
  EXPECT_EQ(Stack().ReceiveDatagramWithInfo(receiver_.Get(), buffer, info, GetParam()), 5);
  EXPECT_EQ(info.DestIP, canonical_);
  EXPECT_EQ(info.DestIPVersion, GetParam());
  EXPECT_GT(info.DestIF, 0u);
  EXPECT_GT(info.TTL, 0);
}

TEST_P(DatagramTest, OversizedDatagramIsPackageSizeTooBig) {
  try {
    // The UDP length field has 16 bits, so 70000 bytes cannot be one datagram. The stack raises a
    // separate exception for this instead of sending a part.
    Stack().SendDatagram(sender_.Get(), TBytes(70000, 'x'), loopback_, port_, GetParam());
    FAIL() << "no exception";
  } catch (const EIdPackageSizeTooBig& e) {
    EXPECT_EQ(e.Message(), "Package Size Too Big.");
  }
}

TEST_P(DatagramTest, MulticastOptions) {
  Stack().SetMulticastHops(sender_.Get(), 3, GetParam());
  Stack().SetMulticastLoopback(sender_.Get(), false, GetParam());
  // The two families use different levels and option numbers for the same settings, so the triple
  // has to be chosen together.
  const int32_t level = GetParam() == Id_IPv4 ? Id_SOL_IP : Id_SOL_IPv6;
  const int32_t hops = GetParam() == Id_IPv4 ? Id_IP_MULTICAST_TTL : Id_IPV6_MULTICAST_HOPS;
  const int32_t loop = GetParam() == Id_IPv4 ? Id_IP_MULTICAST_LOOP : Id_IPV6_MULTICAST_LOOP;
  // IPv4 multicast options are single bytes on Linux; read them through the raw call.
  uint8_t bytes[4] = {};
  int32_t length = sizeof(bytes);
  Bsd().RawGetSocketOption(sender_.Get(), level, hops, bytes, length);
  EXPECT_EQ(bytes[0], 3);
  // Filled with ones first, so that the expected 0 must have been written by the call and cannot
  // be left over from the start.
  std::memset(bytes, 0xFF, sizeof(bytes));
  length = sizeof(bytes);
  Bsd().RawGetSocketOption(sender_.Get(), level, loop, bytes, length);
  EXPECT_EQ(bytes[0], 0);
  // A group that is not multicast changes nothing and raises nothing.
  Stack().JoinMulticastGroup(sender_.Get(), loopback_, "", GetParam());
}

// The test names end in IPv4 or IPv6 instead of an index, for example
// Families/DatagramTest.MulticastOptions/IPv6.
INSTANTIATE_TEST_SUITE_P(Families, DatagramTest, ::testing::Values(Id_IPv4, Id_IPv6),
                         [](const ::testing::TestParamInfo<TIdIPVersion>& param) {
                           return param.param == Id_IPv4 ? std::string("IPv4") : std::string("IPv6");
                         });

// ---------------------------------------------------------------------------------------------
// Socket lists

class SocketListTest : public StackTest {
 protected:
  // Made after the base fixture's usage reference and destroyed before it, so the stack exists for
  // the whole life of the list.
  std::unique_ptr<TIdSocketList> list_ = TIdSocketList::NewSocketList();
};

TEST_F(SocketListTest, HoldsAtMost64Members) {
  EXPECT_EQ(list_->ClassName(), "TIdSocketListLinux");
  // The list just stores numbers, so descriptors that are not open will do here. 64 entries, 1000
  // to 1063, fill it exactly.
  for (int i = 0; i < 64; ++i) list_->AddSocket(1000 + i);
  EXPECT_EQ(list_->SocketCount(), 64);
  try {
    list_->AddSocket(5000);
    FAIL() << "no exception";
  } catch (const EIdStackSetSizeExceeded& e) {
    EXPECT_EQ(e.Message(), "Set Size Exceeded.");
  }
  // Valid indexes end at 63. The exception is the same one that adding a 65th member raises.
  EXPECT_THROW(list_->SocketAt(64), EIdStackSetSizeExceeded);
  EXPECT_THROW(list_->SocketAt(-1), EIdStackSetSizeExceeded);
  EXPECT_EQ(list_->SocketAt(63), 1063);
}

TEST_F(SocketListTest, RemoveMovesTheLastMemberIntoTheGap) {
  list_->AddSocket(10);
  list_->AddSocket(11);
  list_->AddSocket(12);
  // [10, 11, 12] becomes [12, 11]: the last entry takes the free place, so removal does not keep
  // the order. Code that removes while walking by index has to look at the same index again.
  list_->RemoveSocket(10);
  EXPECT_EQ(list_->SocketCount(), 2);
  EXPECT_EQ(list_->SocketAt(0), 12);
  EXPECT_EQ(list_->SocketAt(1), 11);
  list_->RemoveSocket(99);  // absent: nothing happens
  EXPECT_EQ(list_->SocketCount(), 2);
  EXPECT_TRUE(list_->ContainsSocket(11));
  EXPECT_FALSE(list_->ContainsSocket(10));

  // The copy has its own members, which is why clearing the original below leaves it with two.
  std::unique_ptr<TIdSocketList> copy = list_->Duplicate();
  list_->ClearSockets();
  EXPECT_EQ(list_->SocketCount(), 0);
  ASSERT_EQ(copy->SocketCount(), 2);
  EXPECT_EQ(copy->ClassName(), list_->ClassName());
  EXPECT_EQ(copy->SocketAt(0), 12);
}

TEST_F(SocketListTest, WaitForReadableWithEveryKindOfTimeOut) {
  Listener listener;
  auto [client, server] = Connected(listener);
  list_->AddSocket(client.Get());

  EXPECT_FALSE(list_->WaitForReadable(0)) << "a poll";
  EXPECT_FALSE(list_->WaitForReadable(30)) << "nothing arrives within the limit";

  // The thread gets the descriptor by value and sleeps first, so that the wait below normally
  // starts while nothing is readable.
  std::thread writer([fd = server.Get()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::send(fd, "x", 1, MSG_NOSIGNAL);
  });
  EXPECT_TRUE(list_->WaitForReadable(IdTimeoutInfinite)) << "blocks until data arrives";
  writer.join();
  // Waiting consumes nothing, so the list stays readable with any time-out until the byte is
  // received.
  EXPECT_TRUE(list_->WaitForReadable(0));
  EXPECT_TRUE(list_->WaitForReadable(1000));
  char c;
  ASSERT_EQ(::recv(client.Get(), &c, 1, 0), 1);
  EXPECT_FALSE(list_->WaitForReadable(0));

  server.Reset();
  // A close without data also ends the wait. The caller learns from a receive of 0 bytes which of
  // the two it was.
  EXPECT_TRUE(list_->WaitForReadable(5000)) << "the peer's close counts as readable";
}

TEST_F(SocketListTest, WaitForReadableListYieldsOnlyTheReadyMembers) {
  Listener listener;
  auto [quiet, quietPeer] = Connected(listener);
  auto [busy, busyPeer] = Connected(listener);
  list_->AddSocket(quiet.Get());
  list_->AddSocket(busy.Get());

  std::unique_ptr<TIdSocketList> ready;
  // The output pointer is left alone when nothing is ready, so a caller must look at the return
  // value before using the list.
  EXPECT_FALSE(list_->WaitForReadableList(ready, 0));
  EXPECT_EQ(ready, nullptr) << "nothing readable: no list made";

  SendAll(busyPeer.Get(), "data");
  ASSERT_TRUE(list_->WaitForReadableList(ready, 5000));
  ASSERT_NE(ready, nullptr);
  ASSERT_EQ(ready->SocketCount(), 1);
  EXPECT_EQ(ready->SocketAt(0), busy.Get());
  // The ready members go into a new list, so this one can be waited on again without refilling.
  EXPECT_EQ(list_->SocketCount(), 2) << "the waited list keeps its members";
}

TEST_F(SocketListTest, WaitAnyKeepsTheReadyMembersOfEachList) {
  Listener listener;
  auto [a, aPeer] = Connected(listener);
  auto [b, bPeer] = Connected(listener);
  auto readList = TIdSocketList::NewSocketList();
  auto writeList = TIdSocketList::NewSocketList();
  readList->AddSocket(a.Get());
  readList->AddSocket(b.Get());
  writeList->AddSocket(a.Get());
  SendAll(bPeer.Get(), "x");
  // The write list is ready at once and ends the wait immediately. Unless the byte has already
  // arrived, the read list could therefore come back empty.
  ASSERT_TRUE(ReadableWithin(b.Get(), 5000));

  // Each list passed in is cut down to its ready members; null stands for a list that is not
  // wanted.
  EXPECT_TRUE(ActiveSocketListClass()->WaitAny(readList.get(), writeList.get(), nullptr, 1000));
  ASSERT_EQ(readList->SocketCount(), 1);
  EXPECT_EQ(readList->SocketAt(0), b.Get());
  ASSERT_EQ(writeList->SocketCount(), 1) << "a connected socket can take data";
  EXPECT_EQ(writeList->SocketAt(0), a.Get());

  // The earlier wait removed members from the list, so it is refilled before the next one. Here
  // the only member has no data, and the list ends up empty.
  readList->ClearSockets();
  readList->AddSocket(a.Get());
  EXPECT_FALSE(TIdSocketListLinux::WaitAny(readList.get(), nullptr, nullptr, 0));
  EXPECT_EQ(readList->SocketCount(), 0);
  EXPECT_FALSE(TIdSocketList::WaitAny(readList.get(), nullptr, nullptr, 0)) << "the base waits on nothing";
}

TEST_F(SocketListTest, WaitFailures) {
  try {
    // No member could ever end this wait, so an empty list is refused with 10022 even though the
    // time-out is infinite.
    list_->WaitForReadable(IdTimeoutInfinite);
    FAIL() << "waiting on an empty set must not hang";
  } catch (const EIdSocketError& e) {
    EXPECT_EQ(e.ErrorCode(), 10022);
  }
  // Duplicating and closing gives a number that was valid a moment ago and now belongs to no open
  // file. The wait must report it, not treat it as a socket that stays silent.
  int closed = ::dup(0);
  ::close(closed);
  list_->AddSocket(closed);
  EXPECT_THROW(list_->WaitForReadable(0), EIdNotASocket);
}

TEST_F(SocketListTest, WaitsRideOutSignals) {
  struct sigaction action{};
  // The handler does nothing but has to exist: the default action for SIGUSR1 would end the
  // process, and an ignored signal would interrupt no call.
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: poll and recv return EINTR
  struct sigaction previous{};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  Listener listener;
  auto [client, server] = Connected(listener);
  list_->AddSocket(client.Get());
  const int clientFd = client.Get();
  // Carries the waiting thread's id to this one, because a std::async future gives no access to it
  // and the signals must go to that thread.
  std::promise<pthread_t> waiterThread;
  auto waiter = std::async(std::launch::async, [&, clientFd] {
    waiterThread.set_value(pthread_self());
    // No data is sent until the signals are over, so an interruption that ended the wait would
    // show as a wrong result or an exception.
    const bool readable = list_->WaitForReadable(IdTimeoutInfinite);
    TBytes buffer(8);
    const int32_t received = Stack().ReceiveBytes(clientFd, buffer);
    return readable && received == 5;
  });
  const pthread_t thread = waiterThread.get_future().get();
  // Five signals, 10 ms apart, make it likely that several of them arrive while the thread is
  // inside the wait.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::pthread_kill(thread, SIGUSR1);
  }
  SendAll(server.Get(), "after");
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(waiter.get()) << "an interrupted wait or receive goes on";
  ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(SocketListTest, DescriptorsAbove1023StillWaitCorrectly) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Leaves room above descriptor 1200, which is used below and lies beyond the 1024 entries of an
  // fd_set.
  constexpr rlim_t kWanted = 1300;
  // Raising the soft limit up to the hard one needs no privilege. If the hard limit itself is too
  // low, the descriptor cannot be made and the test is skipped.
  if (limit.rlim_cur < kWanted) {
    if (limit.rlim_max < kWanted) GTEST_SKIP() << "the hard descriptor limit is below " << kWanted;
    rlimit raised = limit;
    raised.rlim_cur = kWanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) GTEST_SKIP() << "cannot raise the limit";
  }
  Listener listener;
  auto [client, server] = Connected(listener);
  // F_DUPFD_CLOEXEC returns the lowest free number not below 1200, so a high descriptor is reached
  // without opening hundreds of files first.
  ScopedFd high(::fcntl(client.Get(), F_DUPFD_CLOEXEC, 1200));
  ASSERT_GE(high.Get(), 1200);
  // Closing the original leaves the connection open, since the duplicate refers to the same
  // socket.
  client.Reset();

  // Canaries around the list: a wait that wrote outside a fixed-size set would hit them (and the
  // address sanitizer would report it).
  std::vector<uint64_t> before(64, 0x5A5A5A5A5A5A5A5AULL);
  auto list = TIdSocketList::NewSocketList();
  std::vector<uint64_t> after(64, 0xA5A5A5A5A5A5A5A5ULL);
  list->AddSocket(high.Get());
  EXPECT_FALSE(list->WaitForReadable(0));
  SendAll(server.Get(), "high");
  EXPECT_TRUE(list->WaitForReadable(5000));
  TBytes buffer(8);
  EXPECT_EQ(Stack().ReceiveBytes(high.Get(), buffer), 4);
  // Any change in these words would mean that one of the waits wrote outside its own memory.
  for (uint64_t word : before) EXPECT_EQ(word, 0x5A5A5A5A5A5A5A5AULL);
  for (uint64_t word : after) EXPECT_EQ(word, 0xA5A5A5A5A5A5A5A5ULL);
}

// ---------------------------------------------------------------------------------------------
// Many threads at once

TEST_F(StackTest, SixteenThreadsResolveAndConnectAtOnce) {
  // One acceptor thread starts an echo thread for each connection, while sixteen clients resolve,
  // connect, send, wait and receive through the same shared stack. Each client sends its own
  // number, so an answer delivered to the wrong connection would not match.
  Listener listener(AF_INET, 64);
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    std::vector<std::thread> echoes;
    while (!stop) {
      // The short time-out brings the loop back to its stop flag at least every 100 ms when no
      // client connects.
      ScopedFd peer = listener.Accept(100);
      if (peer.Get() == -1) continue;
      // The descriptor moves into the thread's function, so each echo thread owns its connection
      // and closes it when it is done.
      echoes.emplace_back([fd = std::move(peer)]() mutable {
        const std::string text = RecvSome(fd.Get());
        if (!text.empty()) ::send(fd.Get(), text.data(), text.size(), MSG_NOSIGNAL);
      });
    }
    // Ends in bounded time, because RecvSome gives up after five seconds on a client that sends
    // nothing.
    for (std::thread& echo : echoes) echo.join();
  });

  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // The index is captured by value, since the loop changes it while the threads run; the rest is
    // shared by reference and outlives them.
    threads.emplace_back([&, i] {
      TIdStackUsage usage;  // as each connection's component holds one
      try {
        const std::string address = SharedStack()->LookupHostAddress("localhost", Id_IPv4);
        ScopedFd socket(SharedStack()->CreateSocket(Id_SOCK_STREAM, 0, Id_IPv4, false));
        SharedStack()->ConnectSocket(socket.Get(), address, listener.Port(), Id_IPv4);
        const std::string text = "thread " + std::to_string(i);
        SharedStack()->SendBytes(socket.Get(), Bytes(text), 0, -1);
        auto list = TIdSocketList::NewSocketList();
        list->AddSocket(socket.Get());
        // A client without an answer simply returns, and the missing success shows in the final
        // count.
        if (!list->WaitForReadable(5000)) return;
        TBytes buffer(64);
        const int32_t received = SharedStack()->ReceiveBytes(socket.Get(), buffer);
        if (std::string(buffer.begin(), buffer.begin() + received) == text) ++succeeded;
      } catch (const Exception& e) {
        ADD_FAILURE() << e.Message();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Set after the clients have been joined, so the acceptor is still serving for as long as one of
  // them needs it.
  stop = true;
  acceptor.join();
  EXPECT_EQ(succeeded, 16);
}

}  // namespace
