/*
 * Checks that RunControlledLookup hands back what a lookup returns or throws, and gives up early
 * once its TIdOperationControl is cancelled or its deadline passes. The hanging cases share a gate
 * between test and lookup: it stays shut until the early exit has been seen, then opens to release
 * the waiting lookup. The last case runs a real name lookup through the shared stack.
 */
#include "System/IdControlledLookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "System/IdException.h"
#include "System/IdOperationControl.h"
#include "System/IdStack.h"
#include "System/IdStackConsts.h"

namespace quill {
namespace {

// A lookup that blocks until the test opens its gate, as a resolver that hangs would.
struct TGate {
  std::promise<void> open;
  // Initialised from open, so it must stay declared after it: members are constructed in
  // declaration order.
  std::shared_future<void> opened{open.get_future().share()};
};

// The closure holds its own shared_ptr copy, so the gate outlives a test body that returns while
// the lookup still waits on it.
TIdLookupFunction GatedLookup(const std::shared_ptr<TGate>& gate) {
  return [gate] {
    // Bounded, so that a fault fails instead of hanging the process.
    gate->opened.wait_for(std::chrono::seconds(30));
    return std::vector<TIdHostAddress>{{"192.0.2.1", Id_IPv4}};
  };
}

TEST(IdControlledLookupTest, CancelEndsAHangingLookup) {
  TIdOperationControl control;
  auto gate = std::make_shared<TGate>();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    control.Cancel();
  });
  auto outcome = std::async(std::launch::async, [&] {
    try {
      RunControlledLookup(&control, GatedLookup(gate));
    } catch (const EIdOperationCancelled&) {
      return 1;
    } catch (...) {
      return 2;
    }
    return 0;
  });
  // Shorter than the gate's 30 seconds, so a lookup that ended merely because the gate wait ran
  // out would come too late.
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  canceller.join();
  EXPECT_EQ(outcome.get(), 1);
  gate->open.set_value();  // the worker now ends on its own and frees its result
}

TEST(IdControlledLookupTest, DeadlineEndsAHangingLookup) {
  TIdOperationControl control;
  auto gate = std::make_shared<TGate>();
  control.StartDeadline(100);
  EXPECT_THROW(RunControlledLookup(&control, GatedLookup(gate)), EIdOperationTimeout);
  gate->open.set_value();
}

TEST(IdControlledLookupTest, CompletedLookupGivesItsResultOrItsError) {
  TIdOperationControl control;
  auto gate = std::make_shared<TGate>();
  // Opened beforehand, so the wait inside the lookup returns at once.
  gate->open.set_value();
  const std::vector<TIdHostAddress> found = RunControlledLookup(&control, GatedLookup(gate));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].IP, "192.0.2.1");
  EXPECT_THROW(RunControlledLookup(&control,
                                   []() -> std::vector<TIdHostAddress> {
                                     RaiseSocketError(Id_WSAHOST_NOT_FOUND, "not found");
                                   }),
               EIdHostNotFound);
}

TEST(IdControlledLookupTest, LocalhostResolvesOnTheWorker) {
  TIdStackUsage usage;
  TIdOperationControl control;
  const std::vector<TIdHostAddress> found = RunControlledLookup(&control, [] {
    return std::vector<TIdHostAddress>{{SharedStack()->LookupHostAddress("localhost", Id_IPv4), Id_IPv4}};
  });
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].IP, "127.0.0.1");
}

}  // namespace
}  // namespace quill
