#include "System/IdOperationControl.h"

// The cancel and the deadline a socket handle's waits obey: a cancel is delivered once, wakes a
// wait on a silent socket from another thread, and the deadline shortens waits and ends them
// with its own error.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "System/IdException.h"
#include "System/IdSocketHandle.h"
#include "System/IdStack.h"

using namespace quill;

namespace {

TEST(IdOperationControl, ACancelIsDeliveredOnceAndCanBeDropped) {
  TIdOperationControl control;
  EXPECT_NO_THROW(control.RaiseIfCancelled());
  control.Cancel();
  control.Cancel();  // two calls before delivery are one cancel
  EXPECT_TRUE(control.CancelRequested());
  EXPECT_THROW(control.RaiseIfCancelled(), EIdOperationCancelled);
  EXPECT_FALSE(control.CancelRequested());
  EXPECT_NO_THROW(control.RaiseIfCancelled());

  control.Cancel();
  control.DiscardCancel();
  EXPECT_NO_THROW(control.RaiseIfCancelled());
}

TEST(IdOperationControl, TheDeadlineShortensLongerWaitsOnly) {
  TIdOperationControl control;
  bool byDeadline = true;
  EXPECT_EQ(control.ClipWait(-2, byDeadline), -2) << "no deadline: the wait as it is";
  EXPECT_FALSE(byDeadline);

  control.StartDeadline(60000);
  EXPECT_EQ(control.ClipWait(100, byDeadline), 100);
  EXPECT_FALSE(byDeadline);
  const int32_t unlimited = control.ClipWait(-2, byDeadline);
  EXPECT_TRUE(byDeadline) << "a wait without limit gets what is left";
  EXPECT_GT(unlimited, 50000);
  EXPECT_LE(unlimited, 60000);
  EXPECT_NO_THROW(control.RaiseIfExpired());

  control.StartDeadline(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(control.RemainingMs(), 0);
  EXPECT_THROW(control.RaiseIfExpired(), EIdOperationTimeout);
  control.ClearDeadline();
  EXPECT_NO_THROW(control.RaiseIfExpired());
  EXPECT_EQ(control.RemainingMs(), -1);
}

// A socket handle on one end of a connected pair whose other end never sends.
class ControlledWait : public ::testing::Test {
 protected:
  ControlledWait() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    handle_.AssignSocketNumber(fds[0]);
    peer_ = fds[1];
    handle_.SetOperationControl(&control_);
  }
  ~ControlledWait() override {
    handle_.ReleaseSocket();
    ::close(peer_);
  }

  TIdStackUsage usage_;
  TIdOperationControl control_;
  TIdSocketHandle handle_;
  int peer_ = -1;
};

TEST_F(ControlledWait, ACancelFromAnotherThreadEndsAWaitWithoutLimit) {
  std::thread canceller([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    control_.Cancel();
  });
  EXPECT_THROW(handle_.AwaitReadable(IdTimeoutInfinite), EIdOperationCancelled);
  canceller.join();
  // Delivered: the next wait is an ordinary one again.
  EXPECT_FALSE(handle_.AwaitReadable(20));
}

TEST_F(ControlledWait, TheDeadlineEndsAWaitWithItsOwnErrorAndLeavesAShorterOneAlone) {
  control_.StartDeadline(60000);
  EXPECT_FALSE(handle_.AwaitReadable(20)) << "a wait shorter than the deadline times out as usual";
  control_.StartDeadline(50);
  EXPECT_THROW(handle_.AwaitReadable(IdTimeoutInfinite), EIdOperationTimeout);
  EXPECT_THROW(handle_.AwaitReadable(10), EIdOperationTimeout) << "past the deadline";
  // A poll is no wait: it sees neither the deadline nor a cancel.
  control_.Cancel();
  EXPECT_FALSE(handle_.AwaitReadable(0));
  EXPECT_THROW(handle_.AwaitWritable(IdTimeoutInfinite), EIdOperationCancelled);
}

}  // namespace
