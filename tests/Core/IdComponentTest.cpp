/*
 * Checks what a component shows to the outside: its status texts, its work progress events, its
 * share in the socket stack and the single anti-freeze of the process. The work tests feed scripts
 * of StartWork, AddWork and FinishWork to a component and compare the lines that a WorkRecorder
 * wrote from its events, first on one component and then along a chain of work owners. The stack
 * and anti-freeze tests read process-wide state, so they depend on earlier tests having left no
 * user of it behind, and some assert this before they start. The last one drives a real socket
 * wait to see the anti-freeze run between slices.
 */
#include "Core/IdComponent.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core/IdAntiFreezeBase.h"
#include "Core/IdBuffer.h"
#include "System/IdException.h"
#include "System/IdSocketHandle.h"
#include "System/IdStack.h"

using namespace quill;

namespace {

std::string ModeName(TWorkMode mode) { return mode == wmRead ? "read" : "write"; }

// Records the work events of a component as readable lines.
struct WorkRecorder {
  std::vector<std::string> events;

  // Replaces the component's three work handlers. They keep the address of this recorder and of
  // the component, so both must stay alive and in place for as long as events can fire. The sender
  // check in them also proves that forwarded work is announced by the owner and not by the
  // component where it began.
  void Bind(TIdComponent& component) {
    component.OnWorkBegin = [this, &component](TObject* sender, TWorkMode mode, int64_t max) {
      EXPECT_EQ(sender, &component);
      events.push_back("begin " + ModeName(mode) + " " + std::to_string(max));
    };
    component.OnWork = [this, &component](TObject* sender, TWorkMode mode, int64_t count) {
      EXPECT_EQ(sender, &component);
      events.push_back("work " + ModeName(mode) + " " + std::to_string(count));
    };
    component.OnWorkEnd = [this, &component](TObject* sender, TWorkMode mode) {
      EXPECT_EQ(sender, &component);
      events.push_back("end " + ModeName(mode));
    };
  }
};

}  // namespace

// The resolving and connecting texts have a place for the host, which stays empty without an
// argument. The connected and disconnecting texts have none and ignore the argument, and for the
// last four statuses the text is the argument itself.
TEST(IdComponentStatus, EachStatusDeliversItsText) {
  struct Case {
    TIdStatus status;
    const char* withoutArgs;
    const char* withHost;  // reported with "example.org"
  };
  const Case cases[] = {
      {hsResolving, "Resolving hostname .", "Resolving hostname example.org."},
      {hsConnecting, "Connecting to .", "Connecting to example.org."},
      {hsConnected, "Connected.", "Connected."},
      {hsDisconnecting, "Disconnecting.", "Disconnecting."},
      {hsDisconnected, "Disconnected.", "Disconnected."},
      {hsStatusText, "", "example.org"},
      {ftpTransfer, "", "example.org"},
      {ftpReady, "", "example.org"},
      {ftpAborted, "", "example.org"},
  };
  TIdComponent component;
  std::vector<std::pair<TIdStatus, std::string>> seen;
  component.OnStatus = [&](TObject* sender, TIdStatus status, const std::string& text) {
    EXPECT_EQ(sender, &component);
    seen.emplace_back(status, text);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(StatusText(c.status));
    // Both reports of a row are checked by index, so the entries of the previous row must go
    // first.
    seen.clear();
    component.ReportStatus(c.status);
    component.ReportStatus(c.status, std::string("example.org"));
    // An assertion, because the next lines index both entries and would read past the end if a
    // report had been lost.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(c.status, std::string(c.withoutArgs)));
    EXPECT_EQ(seen[1], std::make_pair(c.status, std::string(c.withHost)));
  }
}

// The same status is reported twice with an explicitly empty argument list. Without a handler the
// call returns quietly; with one bound the formatting is tried and throws, even though the handler
// does nothing with the text.
TEST(IdComponentStatus, NothingIsFormattedWithoutAHandler) {
  TIdComponent component;
  // "%s" without an argument cannot be formatted; with no handler bound it is never tried.
  EXPECT_NO_THROW(component.ReportStatus(hsStatusText, std::span<const TIdFormatArg>()));
  component.OnStatus = [](TObject*, TIdStatus, const std::string&) {};
  EXPECT_THROW(component.ReportStatus(hsStatusText, std::span<const TIdFormatArg>()), EIdException);
}

// The argument is full of format directives and must come out unchanged, which holds only if the
// finished text is not run through the formatter again.
TEST(IdComponentStatus, ArgumentsAreNeverReadAsFormats) {
  TIdComponent component;
  std::string text;
  component.OnStatus = [&](TObject*, TIdStatus, const std::string& t) { text = t; };
  component.ReportStatus(hsResolving, "%s%d%n");
  EXPECT_EQ(text, "Resolving hostname %s%d%n.");
}

// The component does not swallow what a handler throws, so a status handler can stop the operation
// that reports to it.
TEST(IdComponentStatus, HandlerExceptionsReachTheReporter) {
  TIdComponent component;
  component.OnStatus = [](TObject*, TIdStatus, const std::string&) { throw EIdException("stop"); };
  EXPECT_THROW(component.ReportStatus(hsDisconnected), EIdException);
}

// Scripts of work calls and the events they fire.
TEST(IdComponentWork, BracketsNestingAndModes) {
  struct Call {
    enum { kStart, kAdd, kFinish } op;
    TWorkMode mode;
    // The announced maximum for kStart and the amount added for kAdd; kFinish does not use it.
    int64_t value;
  };
  struct Case {
    const char* name;
    std::vector<Call> calls;
    std::vector<std::string> events;
    // Read after the script has ended: finishing a bracket leaves the count and the maximum as
    // they were, and the next outermost start resets them.
    int64_t readCount;
    int64_t readMax;
  };
  // In the nested row the inner maximum of 100 is dropped and its 5 units join the outer total, so
  // the work events run 10, 15, 16 against a maximum of 1000. In the large row 2147483647 +
  // 852516353 = 3000000000, which does not fit a signed 32-bit count. Reads and writes have
  // separate levels, so a read bracket inside a write bracket still announces itself.
  const Case cases[] = {
      {.name = "one bracket",
       .calls = {{Call::kStart, wmRead, 100}, {Call::kAdd, wmRead, 40}, {Call::kAdd, wmRead, 60},
                 {Call::kFinish, wmRead, 0}},
       .events = {"begin read 100", "work read 40", "work read 100", "end read"},
       .readCount = 100,
       .readMax = 100},
      {.name = "a nested bracket adds to the outer total and announces nothing",
       .calls = {{Call::kStart, wmRead, 1000}, {Call::kAdd, wmRead, 10}, {Call::kStart, wmRead, 100},
                 {Call::kAdd, wmRead, 5}, {Call::kFinish, wmRead, 0}, {Call::kAdd, wmRead, 1},
                 {Call::kFinish, wmRead, 0}},
       .events = {"begin read 1000", "work read 10", "work read 15", "work read 16", "end read"},
       .readCount = 16,
       .readMax = 1000},
      {.name = "work outside a bracket is not counted",
       .calls = {{Call::kAdd, wmRead, 7}, {Call::kStart, wmRead, 0}, {Call::kFinish, wmRead, 0},
                 {Call::kAdd, wmRead, 7}},
       .events = {"begin read 0", "end read"},
       .readCount = 0,
       .readMax = 0},
      {.name = "a new outermost bracket restarts the count",
       .calls = {{Call::kStart, wmRead, 5}, {Call::kAdd, wmRead, 5}, {Call::kFinish, wmRead, 0},
                 {Call::kStart, wmRead, 3}, {Call::kAdd, wmRead, 1}, {Call::kFinish, wmRead, 0}},
       .events = {"begin read 5", "work read 5", "end read", "begin read 3", "work read 1", "end read"},
       .readCount = 1,
       .readMax = 3},
      {.name = "a read bracket inside a write bracket is outermost for reads",
       .calls = {{Call::kStart, wmWrite, 50}, {Call::kStart, wmRead, 20}, {Call::kAdd, wmWrite, 50},
                 {Call::kAdd, wmRead, 20}, {Call::kFinish, wmRead, 0}, {Call::kFinish, wmWrite, 0}},
       .events = {"begin write 50", "begin read 20", "work write 50", "work read 20", "end read",
                  "end write"},
       .readCount = 20,
       .readMax = 20},
      {.name = "counts above 2 GiB are reported whole",
       .calls = {{Call::kStart, wmRead, 3000000000}, {Call::kAdd, wmRead, 2147483647},
                 {Call::kAdd, wmRead, 852516353}, {Call::kFinish, wmRead, 0}},
       .events = {"begin read 3000000000", "work read 2147483647", "work read 3000000000", "end read"},
       .readCount = 3000000000,
       .readMax = 3000000000},
      {.name = "an unpaired FinishWork does not silence later brackets",
       .calls = {{Call::kFinish, wmRead, 0}, {Call::kStart, wmRead, 9}, {Call::kAdd, wmRead, 9},
                 {Call::kFinish, wmRead, 0}},
       .events = {"begin read 9", "work read 9", "end read"},
       .readCount = 9,
       .readMax = 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIdComponent component;
    WorkRecorder recorder;
    recorder.Bind(component);
    for (const Call& call : c.calls) {
      switch (call.op) {
        case Call::kStart: component.StartWork(call.mode, call.value); break;
        case Call::kAdd: component.AddWork(call.mode, call.value); break;
        case Call::kFinish: component.FinishWork(call.mode); break;
      }
    }
    EXPECT_EQ(recorder.events, c.events);
    EXPECT_EQ(component.WorkCount(wmRead), c.readCount);
    EXPECT_EQ(component.WorkCountMax(wmRead), c.readMax);
    // Both levels must be back at 0, also in the row that starts with an unpaired finish: a level
    // of -1 there would make the next start look nested and suppress its events.
    EXPECT_EQ(component.WorkLevel(wmRead), 0);
    EXPECT_EQ(component.WorkLevel(wmWrite), 0);
  }
}

// The level has to return to 0 whichever handler throws. If it stayed at 1, the next bracket would
// count as nested and fire nothing, which is what the last part of the test looks for.
TEST(IdComponentWork, FailingHandlersLeaveTheBracketsBalanced) {
  TIdComponent component;
  WorkRecorder recorder;
  recorder.Bind(component);
  // Keeps the recorder's handler, because the slot is about to be overwritten with one that
  // throws.
  auto recordedEnd = component.OnWorkEnd;
  component.OnWorkEnd = [](TObject*, TWorkMode) { throw EIdException("end failed"); };
  component.StartWork(wmRead, 1);
  EXPECT_THROW(component.FinishWork(wmRead), EIdException);
  EXPECT_EQ(component.WorkLevel(wmRead), 0);

  auto recordedBegin = component.OnWorkBegin;
  component.OnWorkBegin = [](TObject*, TWorkMode, int64_t) { throw EIdException("begin failed"); };
  EXPECT_THROW(component.StartWork(wmRead, 1), EIdException);
  EXPECT_EQ(component.WorkLevel(wmRead), 0);
  // The throwing end handler is still bound here, so the call passing without an exception shows
  // that a finish at level 0 fires no event.
  component.FinishWork(wmRead);  // a caller's finally step after the failed start
  EXPECT_EQ(component.WorkLevel(wmRead), 0);

  // Removes the line recorded by the first StartWork, which ran before the begin handler was
  // replaced.
  recorder.events.clear();
  component.OnWorkBegin = recordedBegin;
  component.OnWorkEnd = recordedEnd;
  component.StartWork(wmRead, 2);
  component.FinishWork(wmRead);
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"begin read 2", "end read"}));
}

// A handler reports its work to its connection, which reports to its own owner in turn.
class WorkOwnerChain : public ::testing::Test {
 protected:
  TIdComponent outer;
  TIdComponent connection;
  TIdComponent handler;
  WorkRecorder outerEvents;
  WorkRecorder connectionEvents;
  WorkRecorder handlerEvents;

  // Links the handler to the connection alone. The outer component is bound to its recorder but
  // stays out of the chain until a test connects it.
  void SetUp() override {
    outerEvents.Bind(outer);
    connectionEvents.Bind(connection);
    handlerEvents.Bind(handler);
    handler.SetWorkOwner(&connection);
  }

  // One bracket with two steps, which yields four events where it is counted: begin 10, work 4,
  // work 10, end.
  void ReadTwice() {
    handler.StartWork(wmRead, 10);
    handler.AddWork(wmRead, 4);
    handler.AddWork(wmRead, 6);
    handler.FinishWork(wmRead);
  }
};

// The handler passes its calls on instead of counting them, so its own count stays 0 and its own
// events stay silent.
TEST_F(WorkOwnerChain, TheOwnerCountsAndFiresWithItselfAsSender) {
  ReadTwice();
  EXPECT_TRUE(handlerEvents.events.empty());
  EXPECT_EQ(connectionEvents.events,
            (std::vector<std::string>{"begin read 10", "work read 4", "work read 10", "end read"}));
  EXPECT_EQ(handler.WorkCount(wmRead), 0);
  EXPECT_EQ(connection.WorkCount(wmRead), 10);
}

// The component in the middle is silent as well: work travels along the whole chain and is counted
// and announced at its end.
TEST_F(WorkOwnerChain, AnOwnerWithAnOwnerForwardsAgain) {
  connection.SetWorkOwner(&outer);
  ReadTwice();
  EXPECT_TRUE(handlerEvents.events.empty());
  EXPECT_TRUE(connectionEvents.events.empty());
  EXPECT_EQ(outerEvents.events.size(), 4u);
  EXPECT_EQ(outer.WorkCount(wmRead), 10);
}

// With a null owner the handler becomes the end of the chain again and announces its own work.
TEST_F(WorkOwnerChain, ClearingTheOwnerCountsLocallyAgain) {
  handler.SetWorkOwner(nullptr);
  ReadTwice();
  EXPECT_EQ(handlerEvents.events.size(), 4u);
  EXPECT_TRUE(connectionEvents.events.empty());
}

TEST(IdComponentWorkOwner, DestroyingTheOwnerClearsTheLink) {
  TIdComponent handler;
  WorkRecorder events;
  events.Bind(handler);
  {
    // Held by pointer so that its address can be given to the handler. Locals are destroyed in
    // reverse order, so the other owner goes first, when the handler no longer refers to it, and
    // this one goes while it is still linked.
    auto connection = std::make_unique<TIdComponent>();
    handler.SetWorkOwner(connection.get());
    // Replacing the owner and coming back keeps one live link.
    TIdComponent other;
    handler.SetWorkOwner(&other);
    handler.SetWorkOwner(connection.get());
  }
  EXPECT_EQ(handler.WorkOwner(), nullptr);
  // With the link cleared the handler counts for itself; a stale link would send these calls to a
  // destroyed object.
  handler.StartWork(wmWrite, 1);
  handler.FinishWork(wmWrite);
  EXPECT_EQ(events.events, (std::vector<std::string>{"begin write 1", "end write"}));
}

TEST(IdComponentStackUsage, ComponentsAndBuffersHoldTheStackWhileTheyLive) {
  // The checks are relative to this value, because something else in the process may already hold
  // the stack.
  const int32_t before = StackUsageCount();
  {
    TIdComponent owner;
    EXPECT_EQ(StackUsageCount(), before + 1);
    ASSERT_NE(SharedStack(), nullptr);
    // The owned component takes a reference of its own and gives it back when its owner is
    // destroyed, so the count returns to the start value at the end of the scope.
    owner.CreateOwned<TIdComponent>();
    EXPECT_EQ(StackUsageCount(), before + 2);
    TIdBuffer buffer;
    EXPECT_EQ(StackUsageCount(), before + 3);
  }
  EXPECT_EQ(StackUsageCount(), before);
  // The stack can be expected to be gone only if nobody held it before this test.
  if (before == 0) {
    EXPECT_EQ(SharedStack(), nullptr);
  }
}

TEST(IdComponentStackUsage, AFailedStackCreationGivesTheReferenceBack) {
  // The stack is created for its first user, so with a reference already held the missing class
  // would not be noticed. The assertion also comes before the global class is changed, so leaving
  // here leaves that untouched.
  ASSERT_EQ(StackUsageCount(), 0) << "another test holds a usage reference";
  // The class is process-wide, so it is saved here and put back further down; without that the
  // constructions at the end of the test would fail too.
  const TIdStackClass* platform = ActiveStackClass();
  SetActiveStackClass(nullptr);
  try {
    TIdBuffer buffer;
    ADD_FAILURE() << "no exception";
  } catch (const EIdException& e) {
    EXPECT_EQ(e.Message(), "Stack Class is undefined.");
  }
  EXPECT_EQ(StackUsageCount(), 0) << "buffer";
  // The object is declared inside the macro because it is the constructor that must throw. A
  // failed constructor runs no destructor for the object, so the reference has to be given back on
  // the failure path itself.
  EXPECT_THROW(TIdComponent component, EIdException);
  EXPECT_EQ(StackUsageCount(), 0) << "component";
  SetActiveStackClass(platform);

  // The next user gets a stack again.
  TIdBuffer buffer;
  EXPECT_EQ(StackUsageCount(), 1);
  EXPECT_NE(SharedStack(), nullptr);
}

namespace {

// The smallest anti-freeze: counts its calls.
class CountingAntiFreeze : public TIdAntiFreezeBase {
 public:
  CountingAntiFreeze() = default;
  // Used by CreateOwned, which passes the owner to the constructor; the default constructor serves
  // the tests that keep the object on the stack.
  explicit CountingAntiFreeze(TComponent* owner) : TIdAntiFreezeBase(owner) {}
  void ProcessPendingWork() override { ++calls; }
  int calls = 0;
};

}  // namespace

// Asserts first that no anti-freeze is registered. Running it must then do nothing, even with both
// the idle and the override argument set.
TEST(IdAntiFreeze, WithoutOneNothingIsInUse) {
  ASSERT_EQ(CurrentAntiFreeze(), nullptr);
  EXPECT_FALSE(TIdAntiFreezeBase::AntiFreezeInUse());
  EXPECT_NO_THROW(TIdAntiFreezeBase::RunAntiFreeze(true, true));
}

// Besides the refusal of a second one this pins the defaults: active, with application priority,
// an idle time-out of 250, and running only when idle.
TEST(IdAntiFreeze, OnlyOnePerProcess) {
  CountingAntiFreeze first;
  EXPECT_EQ(CurrentAntiFreeze(), &first);
  EXPECT_TRUE(first.Active());
  EXPECT_TRUE(first.ApplicationHasPriority());
  EXPECT_EQ(first.IdleTimeOut(), 250);
  EXPECT_TRUE(first.OnlyWhenIdle());
  for (bool owned : {false, true}) {
    SCOPED_TRACE(owned ? "with an owner" : "without an owner");
    // Made anew for both rounds. The refused object must not remain in its list of components,
    // hence the count of 0 after the failure.
    TIdComponent owner;
    try {
      if (owned) {
        owner.CreateOwned<CountingAntiFreeze>();
      } else {
        CountingAntiFreeze second;
      }
      ADD_FAILURE() << "no exception";
    } catch (const EIdException& e) {
      EXPECT_STREQ(e.what(), "Only one TIdAntiFreeze can exist per application.");
    }
    EXPECT_EQ(owner.ComponentCount(), 0);
    // Cleaning up the refused second object must not clear the registration of the first.
    EXPECT_EQ(CurrentAntiFreeze(), &first);
  }
}

TEST(IdAntiFreeze, DestructionFreesThePlace) {
  {
    CountingAntiFreeze first;
  }
  EXPECT_EQ(CurrentAntiFreeze(), nullptr);
  CountingAntiFreeze next;
  EXPECT_EQ(CurrentAntiFreeze(), &next);
}

// The anti-freeze runs if it is active and the wait is idle, or is overridden, or OnlyWhenIdle is
// off. The second row fails on the wait, since it is neither idle nor overridden; the last row
// fails because inactive outweighs everything else.
TEST(IdAntiFreeze, RunsOnTheMainThreadWhenActiveAndTheWaitQualifies) {
  ASSERT_TRUE(IsMainThread());
  struct Case {
    bool active;
    bool onlyWhenIdle;
    bool idle;
    bool override;
    bool runs;
  };
  const Case cases[] = {
      {.active = true, .onlyWhenIdle = true, .idle = true, .override = false, .runs = true},
      {.active = true, .onlyWhenIdle = true, .idle = false, .override = false, .runs = false},
      {.active = true, .onlyWhenIdle = true, .idle = false, .override = true, .runs = true},
      {.active = true, .onlyWhenIdle = false, .idle = false, .override = false, .runs = true},
      {.active = false, .onlyWhenIdle = false, .idle = true, .override = true, .runs = false},
  };
  CountingAntiFreeze antiFreeze;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "active " << c.active << " onlyWhenIdle " << c.onlyWhenIdle
                                      << " idle " << c.idle << " override " << c.override);
    antiFreeze.SetActive(c.active);
    antiFreeze.SetOnlyWhenIdle(c.onlyWhenIdle);
    // One object serves every row, so the counter starts over to make each expectation 0 or 1.
    antiFreeze.calls = 0;
    EXPECT_EQ(TIdAntiFreezeBase::AntiFreezeInUse(), c.active);
    TIdAntiFreezeBase::RunAntiFreeze(c.idle, c.override);
    EXPECT_EQ(antiFreeze.calls, c.runs ? 1 : 0);
  }
}

TEST(IdAntiFreeze, OtherThreadsNeverUseIt) {
  CountingAntiFreeze antiFreeze;
  // Starts as true, so the check below passes only if the worker really stored false.
  bool inUse = true;
  std::thread worker([&] {
    inUse = TIdAntiFreezeBase::AntiFreezeInUse();
    TIdAntiFreezeBase::RunAntiFreeze(true, true);
  });
  // The join comes before the reads: it makes the worker's plain writes visible here without a
  // lock or an atomic.
  worker.join();
  EXPECT_FALSE(inUse);
  EXPECT_EQ(antiFreeze.calls, 0);
}

// The socket handle's readiness wait lies below this layer and reaches the anti-freeze through
// the hooks it registers: a wait on the main thread is cut into IdleTimeOut slices, and the
// anti-freeze runs after each idle slice.
TEST(IdAntiFreeze, SlicesTheSocketHandlesWait) {
  // Holds the shared stack for the whole test. Declared before the handle, it is released after
  // the handle has been destroyed.
  TIdStackUsage stack;
  TIdSocketHandle handle;
  handle.OpenSocket(Id_SOCK_DGRAM);
  // Bound to a local address with nobody sending to it, so the socket does not become readable and
  // the wait runs its full time.
  handle.BindLocal();
  {
    CountingAntiFreeze antiFreeze;
    antiFreeze.SetIdleTimeOut(20);
    // Asserted because the next line dereferences the pointer.
    ASSERT_NE(AntiFreezeHooks(), nullptr);
    EXPECT_EQ(AntiFreezeHooks()->IdleTimeOut(), 20);
    EXPECT_FALSE(handle.AwaitReadable(100));
    // Slices of 20 ms: four while more than one slice remains, then the last one.
    EXPECT_EQ(antiFreeze.calls, 5);
  }
  // With the anti-freeze gone the hooks stay registered and find nothing in use.
  ASSERT_NE(AntiFreezeHooks(), nullptr);
  EXPECT_FALSE(AntiFreezeHooks()->InUse());
  // A wait of zero also goes through without an anti-freeze, although the hooks are still
  // registered.
  EXPECT_FALSE(handle.AwaitReadable(0));
}
