/*
 * Drives a socket handle against peers made from plain POSIX calls: binding, connecting,
 * transferring, waiting, releasing and copying settings. The fixture holds a stack usage reference
 * for the length of a test, and its helper takes a handle from closed to connected and returns the
 * other end. Blocked connects run on a second thread against a listener whose queue is full, while
 * the test's own thread releases the handle. Sliced waits are observed through hook functions with
 * static counters, installed before the connection is made and removed afterwards. The address
 * tests at the end need no socket.
 */
#include "System/IdSocketHandle.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "System/IdException.h"
#include "System/IdStack.h"
#include "System/IdStackBSDBase.h"

using namespace quill;

namespace {

// ---------------------------------------------------------------------------------------------
// Plain POSIX peers.

class ScopedFd {
 public:
  // Takes ownership of the descriptor; -1 stands for holding nothing, which is what the helpers
  // below return on failure.
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ~ScopedFd() { Reset(); }
  // The source is left at -1, so a descriptor that moves through return values and vectors is
  // closed once, by its last holder. Declaring the moves also removes the implicit copies.
  ScopedFd(ScopedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) {
      // The descriptor held so far must be closed before the new one overwrites its number, or it
      // would stay open until the process ends.
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int Get() const { return fd_; }
  void Reset() {
    // The member is set to -1 before close runs, so a later Reset or the destructor finds nothing
    // left to close.
    if (fd_ != -1) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

// Binds to ::1 instead of stopping at the socket call, because a host can create IPv6 sockets and
// still have no IPv6 address on its loopback interface.
bool HaveIPv6Loopback() {
  ScopedFd fd(::socket(AF_INET6, SOCK_STREAM, 0));
  if (fd.Get() == -1) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  return ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

// A socket bound to a loopback port (0: the system's choice), optionally listening.
ScopedFd BoundSocket(int family, int port, int backlog = -1) {
  // No address reuse option is set, so a second bind to a port held here fails. The port range and
  // busy port tests depend on that.
  ScopedFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(address);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(a);
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(address);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    length = sizeof(a);
  }
  // A failed bind or listen gives an empty ScopedFd, and the local one closes the socket on the
  // way out. Callers test for -1; errno is not kept for them.
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return ScopedFd();
  if (backlog >= 0 && ::listen(fd.Get(), backlog) != 0) return ScopedFd();
  return fd;
}

// Reads the port back from the kernel, which is how a bind to port 0 becomes a usable number. The
// structure stores it in network order, hence ntohs.
int PortOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return address.ss_family == AF_INET
             ? ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port)
             : ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
}

// Polls before accepting, so a connection that never comes costs the time-out and gives an empty
// ScopedFd instead of blocking the test for good.
ScopedFd Accept(int listener, int timeoutMs = 5000) {
  pollfd entry{listener, POLLIN, 0};
  if (::poll(&entry, 1, timeoutMs) != 1) return ScopedFd();
  return ScopedFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// Makes a single recv. A time-out, an error and a closed connection all give an empty string, so
// callers compare with the text they expect and cannot tell these cases apart.
std::string RecvSome(int fd, int timeoutMs = 5000) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, timeoutMs) != 1) return {};
  char buffer[4096];
  const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

TBytes Bytes(const std::string& text) { return TBytes(text.begin(), text.end()); }

// Three consecutive loopback ports, each held by a bound socket: "busy" until released.
struct PortBlock {
  // The port at index i of holders is first + i; Free depends on this order.
  int first = 0;
  std::vector<ScopedFd> holders;

  // Lets the system pick a port, gives it back and then tries to hold it and the next two. With a
  // pick of 41000 it binds 41000, 41001 and 41002; if 41001 is taken, the partial set is closed at
  // the end of the round and another pick follows.
  static PortBlock Find() {
    PortBlock block;
    for (int attempt = 0; attempt < 200; ++attempt) {
      ScopedFd probe = BoundSocket(AF_INET, 0);
      const int base = PortOf(probe.Get());
      probe.Reset();
      // Keeps base + 2 inside the 16-bit port range, since a larger number would be cut by the
      // cast in BoundSocket.
      if (base > 65000) continue;
      std::vector<ScopedFd> held;
      for (int port = base; port < base + 3; ++port) {
        ScopedFd fd = BoundSocket(AF_INET, port);
        if (fd.Get() == -1) break;
        held.push_back(std::move(fd));
      }
      if (held.size() == 3) {
        block.first = base;
        block.holders = std::move(held);
        return block;
      }
    }
    // The block comes back with no holders after this, so callers check the size before they call
    // Free, which indexes without a check.
    ADD_FAILURE() << "no three free consecutive ports";
    return block;
  }
  // The port must lie between first and first + 2. Closing the holder makes the port bindable
  // again.
  void Free(int port) { holders[port - first].Reset(); }
};

class SocketHandleTest : public ::testing::Test {
 protected:
  // A handle with an open stream socket connected to a new listener; the peer's end is returned.
  ScopedFd ConnectHandle(TIdSocketHandle& handle, int family = AF_INET) {
    // The kernel completes a handshake as soon as the socket listens, so the connect below can
    // return on this same thread before Accept is called.
    listener_ = BoundSocket(family, 0, 16);
    const TIdIPVersion version = family == AF_INET ? Id_IPv4 : Id_IPv6;
    // Must come before OpenSocket: a handle refuses to change its IP version while it has a
    // socket.
    handle.SetIPVersion(version);
    handle.OpenSocket();
    handle.BindLocal();
    handle.SetPeerAddress(family == AF_INET ? "127.0.0.1" : "::1", PortOf(listener_.Get()), version);
    handle.ConnectToPeer();
    return Accept(listener_.Get());
  }

  // Base class members are built first and destroyed last, so this reference outlasts a handle
  // held by a derived fixture as well as handles local to a test body.
  TIdStackUsage usage_;
  ScopedFd listener_;
};

// ---------------------------------------------------------------------------------------------
// Binding

TEST_F(SocketHandleTest, BindToPortZeroReportsTheChosenPort) {
  // With no address set the handle binds to the any-address, and Port then reports the number the
  // system chose instead of the 0 that was asked for.
  TIdSocketHandle handle;
  handle.OpenSocket();
  handle.BindLocal();
  EXPECT_GT(handle.Port(), 0);
  EXPECT_EQ(handle.IP(), "0.0.0.0");

  TIdSocketHandle loopback;
  loopback.OpenSocket();
  loopback.SetIP("127.0.0.1");
  loopback.SetClientPortMin(0);
  loopback.SetClientPortMax(40000);  // only one end set: a single bind to Port
  loopback.BindLocal();
  EXPECT_GT(loopback.Port(), 0);
  EXPECT_EQ(loopback.IP(), "127.0.0.1");
}

// Starts with three neighbouring ports held and releases them step by step, so that the expected
// port is the highest one free at that moment. With ports 41000 to 41002 the expected results are
// none, 41000, 41001 and 41002.
TEST_F(SocketHandleTest, PortRangeIsTriedFromTheTopDown) {
  PortBlock block = PortBlock::Find();
  ASSERT_EQ(block.holders.size(), 3u);
  const int low = block.first;
  const int high = block.first + 2;
  struct Case {
    const char* name;
    std::vector<int> freePorts;  // released before the bind
    int expected;                // 0: no port can be bound
  };
  const Case cases[] = {
      {.name = "all busy", .freePorts = {}, .expected = 0},
      {.name = "only the lowest free", .freePorts = {low}, .expected = low},
      {.name = "lowest and middle free", .freePorts = {low + 1}, .expected = low + 1},
      {.name = "all free: the highest wins", .freePorts = {high}, .expected = high},
  };
  // The cases share one block and depend on their order: the second frees the lowest port, which
  // stays free, so the third needs to release just the middle one to have both.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int port : c.freePorts) block.Free(port);
    TIdSocketHandle handle;
    handle.OpenSocket();
    handle.SetIP("127.0.0.1");
    handle.SetClientPortMin(low);
    handle.SetClientPortMax(high);
    if (c.expected == 0) {
      // FAIL records the failure and returns from the test body; it throws nothing, so the handler
      // below cannot swallow it.
      try {
        handle.BindLocal();
        FAIL() << "no exception";
      } catch (const EIdCanNotBindPortInRange& e) {
        EXPECT_EQ(e.Message(), "Can not bind in port range (" + std::to_string(low) + " - " +
                                   std::to_string(high) + ")");
      }
      EXPECT_EQ(handle.Port(), low) << "left at the bottom of the range";
    } else {
      handle.BindLocal();
      EXPECT_EQ(handle.Port(), c.expected);
    }
  }
}

// Checks three separate causes: a range whose minimum exceeds its maximum, a single port already
// in use, and a malformed address. The range has its own exception type; the other two are both
// reported as EIdCouldNotBindSocket.
TEST_F(SocketHandleTest, BindFailures) {
  TIdSocketHandle inverted;
  inverted.OpenSocket();
  inverted.SetClientPortMin(6000);
  inverted.SetClientPortMax(5000);
  try {
    inverted.BindLocal();
    FAIL() << "no exception";
  } catch (const EIdInvalidPortRange& e) {
    EXPECT_EQ(e.Message(), "Invalid Port Range (6000 - 5000)");
  }

  // This holder has to stay in scope until the bind below has been tried, because it is what makes
  // the port busy.
  ScopedFd busy = BoundSocket(AF_INET, 0);
  TIdSocketHandle single;
  single.OpenSocket();
  single.SetIP("127.0.0.1");
  single.SetPort(PortOf(busy.Get()));
  try {
    single.BindLocal();
    FAIL() << "no exception";
  } catch (const EIdCouldNotBindSocket& e) {
    EXPECT_EQ(e.Message(), "Could not bind socket. Address and port are already in use.");
  }

  TIdSocketHandle badAddress;
  badAddress.OpenSocket();
  badAddress.SetIP("not.an.address.at-all");
  EXPECT_THROW(badAddress.BindLocal(), EIdCouldNotBindSocket) << "every failure is the bind's";
}

// ---------------------------------------------------------------------------------------------
// Connecting, transfers, waits

class SocketHandleFamilyTest : public SocketHandleTest, public ::testing::WithParamInterface<int> {
 protected:
  // A skip raised in SetUp keeps the test body from running, so the IPv6 variant does not fail on
  // a host without that loopback address.
  void SetUp() override {
    if (GetParam() == AF_INET6 && !HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loop-back";
  }
};

// Walks one handle through its whole life: connect, partial and full sends, waits, receive, close
// by the peer, release and use after release. The order matters, since each step starts from the
// connection state left by the one before.
TEST_P(SocketHandleFamilyTest, ConnectSendReceiveAndRelease) {
  TIdSocketHandle handle;
  ScopedFd peer = ConnectHandle(handle, GetParam());
  ASSERT_NE(peer.Get(), -1);
  // The handle reports IPv6 addresses with eight uncompressed groups, although ConnectHandle
  // passes the short form ::1.
  const std::string loopback = GetParam() == AF_INET ? "127.0.0.1" : "0:0:0:0:0:0:0:1";
  EXPECT_EQ(handle.IP(), loopback) << "the bound any-address became the actual one";
  EXPECT_EQ(handle.PeerAddress(), loopback);
  EXPECT_EQ(handle.PeerPortNumber(), PortOf(listener_.Get()));
  EXPECT_GT(handle.Port(), 0);
  EXPECT_TRUE(handle.HasSocket());
  ASSERT_EQ(handle.ReadinessList().SocketCount(), 1);
  EXPECT_EQ(handle.ReadinessList().SocketAt(0), handle.SocketNumber());

  // A length of -1 means everything from the offset, here 7 bytes. The next send starts at offset
  // 3 and takes 2 bytes, which are the letters "ue" of "request".
  EXPECT_EQ(handle.SendFrom(Bytes("request"), 0, -1), 7);
  EXPECT_EQ(RecvSome(peer.Get()), "request");
  EXPECT_EQ(handle.SendFrom(Bytes("request"), 3, 2), 2);
  EXPECT_EQ(RecvSome(peer.Get()), "ue");

  EXPECT_FALSE(handle.AwaitReadable(0));
  EXPECT_FALSE(handle.AwaitReadable(20));
  ::send(peer.Get(), "reply", 5, MSG_NOSIGNAL);
  EXPECT_TRUE(handle.AwaitReadable(IdTimeoutInfinite));
  // The block keeps its 32 bytes whatever arrives; the return value alone tells how many are
  // valid, so just the first 5 are compared.
  TBytes block(32);
  EXPECT_EQ(handle.ReceiveInto(block), 5);
  EXPECT_EQ(std::string(block.begin(), block.begin() + 5), "reply");

  peer.Reset();
  // An orderly close makes a socket readable, and the receive that follows returns 0. A caller
  // must therefore treat 0 from a non-empty block as the end of the stream.
  EXPECT_TRUE(handle.AwaitReadable(5000)) << "the close is pending";
  EXPECT_EQ(handle.ReceiveInto(block), 0);

  handle.ReleaseSocket();
  EXPECT_FALSE(handle.HasSocket());
  EXPECT_EQ(handle.SocketNumber(), Id_INVALID_SOCKET);
  EXPECT_EQ(handle.ReadinessList().SocketCount(), 0);
  handle.ReleaseSocket();  // a second release does nothing
  // Waiting on a released handle raises an error instead of returning false, which would look like
  // an ordinary time-out.
  try {
    handle.AwaitReadable(0);
    FAIL() << "no exception";
  } catch (const EIdConnClosedGracefully& e) {
    EXPECT_EQ(e.Message(), "Connection Closed Gracefully.");
  }
}

// The suffix function gives readable names, for example
// Families/SocketHandleFamilyTest.ConnectSendReceiveAndRelease/IPv4 for AF_INET.
INSTANTIATE_TEST_SUITE_P(Families, SocketHandleFamilyTest, ::testing::Values(AF_INET, AF_INET6),
                         [](const ::testing::TestParamInfo<int>& param) {
                           return param.param == AF_INET ? std::string("IPv4") : std::string("IPv6");
                         });

TEST_F(SocketHandleTest, ReceivingIntoAnEmptyArrayLeavesTheSocketAlone) {
  TIdSocketHandle handle;
  TBytes empty;
  // Without a socket a receive would fail for the bad descriptor; an empty array never gets there.
  EXPECT_EQ(handle.ReceiveInto(empty), 0);
  EXPECT_FALSE(handle.HasSocket());
}

TEST_F(SocketHandleTest, RefusedConnectLeavesTheSocketOpen) {
  // Binding and then closing yields a port that had no listener a moment ago, so the connect is
  // refused at once instead of timing out.
  ScopedFd closed = BoundSocket(AF_INET, 0);
  const int port = PortOf(closed.Get());
  closed.Reset();
  TIdSocketHandle handle;
  handle.OpenSocket();
  handle.SetPeerAddress("127.0.0.1", port, Id_IPv4);
  try {
    handle.ConnectToPeer();
    FAIL() << "no exception";
  } catch (const EIdSocketError& e) {
    // 10061 is the number the stack gives to ECONNREFUSED; the handle reports this numbering and
    // not the raw errno.
    EXPECT_EQ(e.ErrorCode(), 10061);
    EXPECT_EQ(e.Message(), "Socket Error # 10061\r\nConnection refused.");
  }
  EXPECT_TRUE(handle.HasSocket()) << "the owner releases it";
  EXPECT_EQ(handle.PeerAddress(), "127.0.0.1");
  EXPECT_EQ(handle.PeerPortNumber(), port);
  EXPECT_EQ(handle.IP(), "") << "addresses unchanged";
}

TEST_F(SocketHandleTest, ConnectWithoutASocketIsABadDescriptor) {
  TIdSocketHandle handle;
  handle.SetPeerAddress("127.0.0.1", 9, Id_IPv4);
  try {
    handle.ConnectToPeer();
    FAIL() << "no exception";
  } catch (const EIdSocketError& e) {
    // The handle has no socket, so its connect ends with 10009, the number the stack uses for
    // EBADF.
    EXPECT_EQ(e.ErrorCode(), 10009);
  }
}

// A listener with a full accept queue (backlog 0, one connection already queued): the kernel drops
// further handshakes, so a connect to it blocks until something ends it.
struct HangingListener {
  // Members are initialised in declaration order: the listener first, then the port read from it,
  // then the filler socket. The body runs after that and can use all of them.
  HangingListener() : listener(BoundSocket(AF_INET, 0, 0)), port(PortOf(listener.Get())) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // This connect succeeds although nobody accepts it, and it then occupies the queue. Tests
    // assert Filled first, because otherwise their own connect would not block.
    filled = ::connect(filler.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  bool Filled() const { return filled; }

  ScopedFd listener;
  int port;
  ScopedFd filler{::socket(AF_INET, SOCK_STREAM, 0)};
  bool filled = false;
};

// Runs the connect on a second thread, confirms that it is stuck, and releases the handle from
// this one. The connect has to come back with an error while the release leaves the handle without
// a socket.
TEST_F(SocketHandleTest, ReleaseDuringABlockedConnectEndsItAtOnce) {
  HangingListener hanging;
  ASSERT_TRUE(hanging.Filled());
  ScopedFd& listener = hanging.listener;
  const int port = hanging.port;

  TIdSocketHandle handle;
  handle.OpenSocket();
  handle.SetPeerAddress("127.0.0.1", port, Id_IPv4);
  std::atomic<bool> started{false};
  // Returns the socket error number, or 0 if the connect went through, so that one comparison on
  // the test's thread covers both outcomes.
  auto connect = std::async(std::launch::async, [&]() -> int32_t {
    started = true;
    try {
      handle.ConnectToPeer();
      return 0;
    } catch (const EIdSocketError& e) {
      return e.ErrorCode();
    }
  });
  while (!started) std::this_thread::yield();
  // A time-out is the expected result here: after 200 ms the connect is still running, so the
  // release below really hits a blocked call.
  EXPECT_EQ(connect.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the connect should be blocked";
  handle.ReleaseSocket();
  const bool ended = connect.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // A future from std::async waits for its thread when destroyed, so the thread must be given a
  // way to finish even when the release did not end the connect.
  if (!ended) listener.Reset();  // refuse the handshake so that the thread can end
  EXPECT_TRUE(ended) << "releasing the socket must end the connect";
  EXPECT_EQ(connect.get(), 10038) << "the connect ran on a socket closed under it";
  EXPECT_FALSE(handle.HasSocket());
  EXPECT_EQ(handle.PeerPortNumber(), port) << "no address refresh after the release";
}

TEST_F(SocketHandleTest, ReleaseAtAnyMomentOfAConnectEndsIt) {
  // The release races the start of the connect: it may come before the handle takes the socket,
  // between that and the connect entering the kernel, or during the blocked connect. Every one of
  // those moments must end the connect at once; a release that the connect misses would leave it
  // waiting for the system's own limit of about two minutes.
  HangingListener hanging;
  ASSERT_TRUE(hanging.Filled());
  ScopedFd& listener = hanging.listener;
  const int port = hanging.port;

  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    // The handle is declared before the future in each round, so the future is destroyed first and
    // the thread cannot outlive the handle it uses.
    TIdSocketHandle handle;
    handle.OpenSocket();
    handle.SetPeerAddress("127.0.0.1", port, Id_IPv4);
    std::atomic<bool> started{false};
    auto connect = std::async(std::launch::async, [&]() -> int32_t {
      started = true;
      try {
        handle.ConnectToPeer();
        return 0;
      } catch (const EIdSocketError& e) {
        return e.ErrorCode();
      }
    });
    while (!started) std::this_thread::yield();
    // Shifts the release by 0 to 49 yields. Over 200 rounds each delay occurs four times, which
    // spreads the release across the start of the connect.
    for (int spin = 0; spin < round % 50; ++spin) std::this_thread::yield();
    handle.ReleaseSocket();
    const bool ended = connect.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!ended) listener.Reset();  // refuse the handshake so that the thread can end
    // Stops at the first failure, because the listener may have been closed by then and later
    // rounds would no longer meet a full queue.
    ASSERT_TRUE(ended) << "a release must end the connect, whenever it comes";
    // 10009 when the release came before the handle took its socket, 10038 afterwards.
    const int32_t code = connect.get();
    EXPECT_TRUE(code == 10009 || code == 10038) << code;
  }
}

TEST_F(SocketHandleTest, ASignalledWakeEndsAConnectThatHasNotStartedYet) {
  // The moment no shutdown can reach: the release comes before the connect enters the kernel.
  // A shut-down but unconnected socket still connects (and would block here); the wake does not
  // depend on the socket's state, so the connect ends at once.
  HangingListener hanging;
  ASSERT_TRUE(hanging.Filled());
  ScopedFd& listener = hanging.listener;
  const int port = hanging.port;

  // The cast to a reference throws std::bad_cast if the shared stack is of another kind. The wake
  // functions are called through the BSD base class.
  auto& stack = dynamic_cast<TIdStackBSDBase&>(*SharedStack());
  TIdSocketHandle handle;
  handle.OpenSocket();
  const int wake = stack.NewWakeDescriptor();
  // Signalled before the thread exists, so the signal has to persist until the connect looks at
  // it. The expected result is 10038, the same as for a release during the connect.
  stack.SignalWakeDescriptor(wake);
  auto connect = std::async(std::launch::async, [&]() -> int32_t {
    try {
      stack.ConnectSocketCancellable(handle.SocketNumber(), "127.0.0.1", port, Id_IPv4, wake);
      return 0;
    } catch (const EIdSocketError& e) {
      return e.ErrorCode();
    }
  });
  const bool ended = connect.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!ended) listener.Reset();
  ASSERT_TRUE(ended);
  EXPECT_EQ(connect.get(), 10038);
  // Closed after get has returned, when the connecting thread can no longer be using the
  // descriptor.
  stack.CloseWakeDescriptor(wake);
}

// Opens a stream socket and then a datagram socket on the same handle. The list must hold one
// entry, and the type is read from the kernel to show that the number belongs to the second
// socket.
TEST_F(SocketHandleTest, OpenSocketReplacesThePreviousSocket) {
  TIdSocketHandle handle;
  handle.OpenSocket();
  handle.OpenSocket(Id_SOCK_DGRAM, 0);
  EXPECT_TRUE(handle.HasSocket());
  ASSERT_EQ(handle.ReadinessList().SocketCount(), 1) << "only the new socket is waited on";
  EXPECT_EQ(handle.ReadinessList().SocketAt(0), handle.SocketNumber());
  int type = 0;
  socklen_t length = sizeof(type);
  ::getsockopt(handle.SocketNumber(), SOL_SOCKET, SO_TYPE, &type, &length);
  EXPECT_EQ(type, SOCK_DGRAM);
}

TEST_F(SocketHandleTest, IPVersionCanChangeOnlyWithoutASocket) {
  TIdSocketHandle handle;
  EXPECT_EQ(handle.IPVersion(), Id_IPv4);
  handle.SetIPVersion(Id_IPv6);
  EXPECT_EQ(handle.IPVersion(), Id_IPv6);
  handle.SetIPVersion(Id_IPv4);
  handle.OpenSocket();
  handle.SetIPVersion(Id_IPv4);  // the current value: nothing happens
  try {
    handle.SetIPVersion(Id_IPv6);
    FAIL() << "no exception";
  } catch (const EIdCannotSetIPVersionWhenConnected& e) {
    EXPECT_EQ(e.Message(), "Cannot change IPVersion when connected");
  }
  // The refused change must leave the old version in place, since the open socket still belongs to
  // that family.
  EXPECT_EQ(handle.IPVersion(), Id_IPv4);
}

TEST_F(SocketHandleTest, ResetBindingAndCopy) {
  TIdSocketHandle source;
  // These setters only record values, and no socket is opened in this test, so an IPv4 text next
  // to an IPv6 version is accepted.
  source.SetLocalAddress("127.0.0.1", 1234, Id_IPv6);
  source.SetPeerAddress("::1", 80, Id_IPv6);
  TIdSocketHandle copy;
  copy.Assign(source);
  EXPECT_EQ(copy.IP(), "127.0.0.1");
  EXPECT_EQ(copy.Port(), 1234);
  EXPECT_EQ(copy.PeerAddress(), "::1");
  EXPECT_EQ(copy.PeerPortNumber(), 80);
  EXPECT_EQ(copy.IPVersion(), Id_IPv6);
  TStringList notAHandle;
  EXPECT_THROW(copy.Assign(notAHandle), EAssignError);

  // With false the peer's address and port and the IP version return to their defaults, while the
  // local address and port stay. With true, below, the local ones are cleared too.
  copy.ResetBinding(false);
  EXPECT_EQ(copy.IP(), "127.0.0.1") << "local settings kept";
  EXPECT_EQ(copy.Port(), 1234);
  EXPECT_EQ(copy.PeerAddress(), "");
  EXPECT_EQ(copy.PeerPortNumber(), 0);
  EXPECT_EQ(copy.IPVersion(), Id_IPv4);
  copy.ResetBinding(true);
  EXPECT_EQ(copy.IP(), "");
  EXPECT_EQ(copy.Port(), 0);
}

// ---------------------------------------------------------------------------------------------
// The anti-freeze hook

struct FakeAntiFreeze {
  // The state is static because the hook table is filled with plain functions that receive no
  // object. Each test therefore has to start from Reset.
  static inline std::atomic<bool> inUse{false};
  static inline std::atomic<int32_t> idleTimeOut{20};
  static inline std::atomic<int> runs{0};
  static inline std::atomic<int> idleRuns{0};
  // Runs are counted from 1, so the default of -1 matches none of them and nothing is sent.
  static inline std::atomic<int> onRun{-1};  // run number at which the hook sends a byte
  static inline int peerFd = -1;

  static bool InUse() { return inUse; }
  static int32_t IdleTimeOut() { return idleTimeOut; }
  // Counts a run and notes whether the wait slice before it was idle. The byte goes out from
  // inside the chosen run, so the slice after that run is the first that can see it.
  static void Run(bool idle, bool) {
    if (!inUse) return;
    const int run = ++runs;
    if (idle) ++idleRuns;
    if (run == onRun) ::send(peerFd, "!", 1, MSG_NOSIGNAL);
  }
  static void Reset() {
    inUse = false;
    idleTimeOut = 20;
    runs = 0;
    idleRuns = 0;
    onRun = -1;
  }
};

const TIdAntiFreezeHooks kFakeHooks{&FakeAntiFreeze::InUse, &FakeAntiFreeze::IdleTimeOut,
                                    &FakeAntiFreeze::Run};

class AntiFreezeTest : public SocketHandleTest {
 protected:
  // Counters are cleared before the hooks are installed, and inUse stays false through the
  // connect, so making the connection adds no runs. The peer's descriptor is known only after the
  // connect.
  void SetUp() override {
    FakeAntiFreeze::Reset();
    SetAntiFreezeHooks(&kFakeHooks);
    peer_ = ConnectHandle(handle_);
    FakeAntiFreeze::peerFd = peer_.Get();
  }
  // Takes the hooks out again so that waits in later tests do not run them.
  void TearDown() override { SetAntiFreezeHooks(nullptr); }

  TIdSocketHandle handle_;
  ScopedFd peer_;
};

TEST_F(AntiFreezeTest, WaitsAreSlicedWhileTheHookIsInUse) {
  struct Case {
    const char* name;
    bool inUse;
    int32_t timeOut;
    int expectedRuns;
  };
  // The slice length is the idle time-out of 20 ms. A wait of 100 ms makes 5 slices, 50 ms makes
  // 20 + 20 + 10 and so 3, 15 ms makes one short slice, and a poll still runs the hook once.
  const Case cases[] = {
      {.name = "not in use: one wait", .inUse = false, .timeOut = 100, .expectedRuns = 0},
      {.name = "a poll", .inUse = true, .timeOut = 0, .expectedRuns = 1},
      {.name = "shorter than a slice", .inUse = true, .timeOut = 15, .expectedRuns = 1},
      {.name = "five slices", .inUse = true, .timeOut = 100, .expectedRuns = 5},
      {.name = "a short last slice", .inUse = true, .timeOut = 50, .expectedRuns = 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counters are static and would otherwise add up over the cases.
    FakeAntiFreeze::runs = 0;
    FakeAntiFreeze::idleRuns = 0;
    FakeAntiFreeze::inUse = c.inUse;
    EXPECT_FALSE(handle_.AwaitReadable(c.timeOut));
    EXPECT_EQ(FakeAntiFreeze::runs, c.expectedRuns);
    EXPECT_EQ(FakeAntiFreeze::idleRuns, c.expectedRuns) << "every slice was idle";
  }
}

// Runs 1 to 3 follow idle slices, and the third sends the byte. The fourth slice finds it and its
// run is not idle, which gives 4 runs and 3 idle ones.
TEST_F(AntiFreezeTest, UnlimitedWaitRunsTheHookUntilDataArrives) {
  FakeAntiFreeze::inUse = true;
  FakeAntiFreeze::onRun = 3;  // the peer answers while the third idle slice is processed
  EXPECT_TRUE(handle_.AwaitReadable(IdTimeoutInfinite));
  EXPECT_EQ(FakeAntiFreeze::runs, 4);
  EXPECT_EQ(FakeAntiFreeze::idleRuns, 3) << "the last run saw the data";
}

// ---------------------------------------------------------------------------------------------
// IP addresses

TEST(IPAddress, ParsesTheClassicForms) {
  struct Case {
    const char* text;
    bool valid;
    TIdIPVersion type = Id_IPv4;
    uint32_t ipv4 = 0;
  };
  // A short form lets the last number fill the remaining bytes, so 10.1 is 0x0A000001. A leading 0
  // means octal (012 is 10) and 0x hexadecimal, yet 08 still reads as 8. A part above 255 keeps
  // its low 8 bits: 300 is 44, or 0x2C. With five parts the first drops out, so 1.2.3.4.5 gives
  // 0x02030405.
  const Case cases[] = {
      {.text = "10.0.0.1", .valid = true, .type = Id_IPv4, .ipv4 = 0x0A000001},
      {.text = "10.1", .valid = true, .type = Id_IPv4, .ipv4 = 0x0A000001},
      {.text = "10.0.1", .valid = true, .type = Id_IPv4, .ipv4 = 0x0A000001},
      {.text = "167772161", .valid = true, .type = Id_IPv4, .ipv4 = 0x0A000001},
      {.text = "012.0.0.1", .valid = true, .type = Id_IPv4, .ipv4 = 0x0A000001},
      {.text = "0xA.0.0.1", .valid = true, .type = Id_IPv4, .ipv4 = 0x0A000001},
      {.text = "0XA.0.0.1", .valid = true, .type = Id_IPv4, .ipv4 = 0x0A000001},
      {.text = "10.0.0.1.", .valid = true, .type = Id_IPv4, .ipv4 = 0x0A000001},
      {.text = "0.0.0.0", .valid = true, .type = Id_IPv4, .ipv4 = 0},
      {.text = "255.255.255.255", .valid = true, .type = Id_IPv4, .ipv4 = 0xFFFFFFFF},
      {.text = "300.0.0.1", .valid = true, .type = Id_IPv4, .ipv4 = 0x2C000001},
      {.text = "1.2.3.4.5", .valid = true, .type = Id_IPv4, .ipv4 = 0x02030405},
      {.text = "08.0.0.1", .valid = true, .type = Id_IPv4, .ipv4 = 0x08000001},
      {.text = "10.0.0.x", .valid = false},
      {.text = "0xG.0.0.1", .valid = false},
      {.text = "0x.0.0.1", .valid = false},
      {.text = "", .valid = false},
      {.text = "10..1", .valid = false},
      {.text = ".10.0.0.1", .valid = false},
      {.text = "1::2::3", .valid = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::unique_ptr<TIdIPAddress> address = TIdIPAddress::ParseAddress(c.text);
    // Stops the test on a mismatch, because the lines below would otherwise dereference a null
    // result.
    ASSERT_EQ(address != nullptr, c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(address->AddressType(), c.type);
    EXPECT_EQ(address->IPv4Value(), c.ipv4);
  }
}

TEST(IPAddress, IPv6TextAndNetworkBytes) {
  std::unique_ptr<TIdIPAddress> loopback = TIdIPAddress::ParseAddress("::1");
  ASSERT_NE(loopback, nullptr);
  EXPECT_EQ(loopback->AddressType(), Id_IPv6);
  // The words hold numeric values in host order, whereas AddressBytes below gives the 16 bytes in
  // network order, with the 1 in the last byte.
  EXPECT_EQ(loopback->IPv6Words(), (TIdIPv6Address{0, 0, 0, 0, 0, 0, 0, 1}));
  TBytes expected(16, 0);
  expected[15] = 1;
  EXPECT_EQ(loopback->AddressBytes(), expected);

  std::unique_ptr<TIdIPAddress> mapped = TIdIPAddress::ParseAddress("::ffff:192.168.1.2");
  ASSERT_NE(mapped, nullptr);
  // The dotted tail fills the last two words: 192.168 is 0xC0A8 and 1.2 is 0x0102.
  EXPECT_EQ(mapped->IPv6Words(), (TIdIPv6Address{0, 0, 0, 0, 0, 0xFFFF, 0xC0A8, 0x0102}));

  std::unique_ptr<TIdIPAddress> v4 = TIdIPAddress::ParseAddress("10.0.0.1");
  ASSERT_NE(v4, nullptr);
  EXPECT_EQ(v4->AddressBytes(), (TBytes{10, 0, 0, 1}));
  // Five groups are written, so the double colon stands for three zero groups. Leading zeros go
  // and the digits become upper case.
  EXPECT_EQ(TIdIPAddress::CanonicalIPv6Text("fe80::0202:b3ff:fe1e:8329"),
            "FE80:0:0:0:202:B3FF:FE1E:8329");

  TIdIPAddress fresh;
  EXPECT_EQ(fresh.AddressType(), Id_IPv4);
  EXPECT_EQ(fresh.IPv4Value(), 0u);
}

}  // namespace
