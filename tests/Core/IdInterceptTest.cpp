/*
 * Checks how connection intercepts behave when linked into a chain, using in-memory blocks and
 * plain components in place of real connections. Handlers bound to the intercepts append to a log
 * or edit the block, so a test drives the head of the chain and reads the effect further along.
 * Connecting and sending travel from the head to the tail, receiving and disconnecting from the
 * tail back to the head. The remaining tests cover the links themselves: a circle is refused with
 * the old link kept, and a destroyed intercept or connection leaves a null pointer behind.
 */
#include "Core/IdIntercept.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "System/IdException.h"

using namespace quill;

namespace {

std::string Text(const TBytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Binds every event of an intercept to a shared log, naming the intercept in each line.
void Log(TIdConnectionIntercept& intercept, const std::string& name, std::vector<std::string>& log) {
  // The name is captured by value because the events run after this function has returned; the log
  // is captured by reference, so it has to exist whenever an event fires.
  intercept.OnConnect = [&log, name](TIdConnectionIntercept*) { log.push_back(name + " connect"); };
  intercept.OnDisconnect = [&log, name](TIdConnectionIntercept*) { log.push_back(name + " disconnect"); };
  intercept.OnReceive = [&log, name](TIdConnectionIntercept*, TBytes& block) {
    log.push_back(name + " receive " + Text(block));
  };
  intercept.OnSend = [&log, name](TIdConnectionIntercept*, TBytes& block) {
    log.push_back(name + " send " + Text(block));
  };
}

class AnotherIntercept : public TIdConnectionIntercept {
 public:
  std::string ClassName() const override { return "AnotherIntercept"; }
};

}  // namespace

// A then B: B is nearer the wire.
class InterceptChain : public ::testing::Test {
 protected:
  TIdConnectionIntercept a;
  TIdConnectionIntercept b;
  std::vector<std::string> log;

  void SetUp() override {
    a.SetIntercept(&b);
    Log(a, "A", log);
    Log(b, "B", log);
  }
};

TEST_F(InterceptChain, EachOperationWalksTheChainInItsOrder) {
  TComponent connection;
  a.AttachConnection(&connection);
  EXPECT_EQ(a.AttachedConnection(), &connection);
  EXPECT_EQ(b.AttachedConnection(), &connection);
  TBytes received = {'i', 'n'};
  a.ProcessReceived(received);
  TBytes sent = {'o', 'u', 't'};
  a.ProcessSending(sent);
  a.DetachConnection();
  EXPECT_EQ(a.AttachedConnection(), nullptr);
  EXPECT_EQ(b.AttachedConnection(), nullptr);
  EXPECT_EQ(log, (std::vector<std::string>{"A connect", "B connect", "B receive in", "A receive in",
                                           "A send out", "B send out", "B disconnect",
                                           "A disconnect"}));
}

TEST_F(InterceptChain, ChangesToTheBlockReachTheNextStep) {
  b.OnReceive = [](TIdConnectionIntercept*, TBytes& block) { block.push_back('!'); };
  std::string seenByA;
  a.OnReceive = [&](TIdConnectionIntercept*, TBytes& block) {
    seenByA = Text(block);
    // "data!" is five bytes here, and cutting it to two leaves "da" in the caller's own vector,
    // since the block goes through the chain by reference.
    block.resize(2);
  };
  TBytes received = {'d', 'a', 't', 'a'};
  a.ProcessReceived(received);
  EXPECT_EQ(seenByA, "data!");
  EXPECT_EQ(Text(received), "da");

  // Sending runs the other way: A swaps "old" for "new" before B sees it, then B empties the block
  // and the caller is left with no bytes to send.
  a.OnSend = [](TIdConnectionIntercept*, TBytes& block) { block = {'n', 'e', 'w'}; };
  std::string seenByB;
  b.OnSend = [&](TIdConnectionIntercept*, TBytes& block) {
    seenByB = Text(block);
    block.clear();
  };
  TBytes sent = {'o', 'l', 'd'};
  a.ProcessSending(sent);
  EXPECT_EQ(seenByB, "new");
  EXPECT_TRUE(sent.empty());
}

TEST_F(InterceptChain, AFailingEventStopsTheBlock) {
  // On receive B runs first, so its exception leaves ProcessReceived before A's logging handler is
  // reached. B's own logger is replaced by this assignment, hence the log stays empty.
  b.OnReceive = [](TIdConnectionIntercept*, TBytes&) { throw EIdException("refused"); };
  TBytes received = {'x'};
  EXPECT_THROW(a.ProcessReceived(received), EIdException);
  EXPECT_TRUE(log.empty());  // A never saw it
}

TEST(InterceptEvents, EmptyEventsAreSkippedAndDetachWithoutAttachStillNotifies) {
  TIdConnectionIntercept intercept;
  TBytes block = {'a'};
  intercept.ProcessReceived(block);
  intercept.ProcessSending(block);
  EXPECT_EQ(Text(block), "a");
  int disconnects = 0;
  intercept.OnDisconnect = [&](TIdConnectionIntercept* sender) {
    EXPECT_EQ(sender, &intercept);
    ++disconnects;
  };
  // No connection was attached, yet the event still fires once, so a handler must not assume that
  // a matching connect came before.
  intercept.DetachConnection();
  EXPECT_EQ(disconnects, 1);
}

TEST(InterceptLinks, CircularLinksAreRefusedAndTheOldLinkStays) {
  struct Case {
    const char* name;
    int links;   // a chain of this many intercepts, each linked to the next
    int from;    // the intercept whose link is set
    int to;      // the intercept it is set to
    int before;  // the link `from` had before (-1 = none)
    bool circular;
  };
  const Case cases[] = {
      {.name = "itself", .links = 1, .from = 0, .to = 0, .before = -1, .circular = true},
      {.name = "two in a circle", .links = 2, .from = 1, .to = 0, .before = -1, .circular = true},
      {.name = "three in a circle", .links = 3, .from = 2, .to = 0, .before = -1, .circular = true},
      {.name = "back into the middle", .links = 3, .from = 2, .to = 1, .before = -1, .circular = true},
      {.name = "the middle onto the head", .links = 3, .from = 1, .to = 0, .before = 2, .circular = true},
      // Linking the head straight to the tail skips the middle: no circle.
      {.name = "the head onto its own tail", .links = 3, .from = 0, .to = 2, .before = 1, .circular = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<TIdConnectionIntercept>> chain;
    for (int i = 0; i < c.links; ++i) chain.push_back(std::make_unique<TIdConnectionIntercept>());
    for (int i = 0; i + 1 < c.links; ++i) chain[i]->SetIntercept(chain[i + 1].get());
    if (!c.circular) {
      chain[c.from]->SetIntercept(chain[c.to].get());
      EXPECT_EQ(chain[c.from]->Intercept(), chain[c.to].get());
      continue;
    }
    try {
      chain[c.from]->SetIntercept(chain[c.to].get());
      ADD_FAILURE() << "no exception";
    } catch (const EIdInterceptCircularLink& e) {
      EXPECT_STREQ(e.what(), "TIdConnectionIntercept: Circular links are not allowed");
    }
    // For "the middle onto the head", 0 -> 1 -> 2 would become 0 -> 1 -> 0; the refusal leaves 1
    // pointing to 2. In the rows that link the tail there was no earlier link, so null is
    // expected.
    EXPECT_EQ(chain[c.from]->Intercept(), c.before < 0 ? nullptr : chain[c.before].get());
  }
}

TEST(InterceptLinks, TheMessageNamesTheClassOfTheIntercept) {
  AnotherIntercept a;
  TIdConnectionIntercept b;
  b.SetIntercept(&a);
  try {
    // The text takes its class name from a, whose link is being set, not from b; the overridden
    // ClassName makes the two distinguishable.
    a.SetIntercept(&b);
    ADD_FAILURE() << "no exception";
  } catch (const EIdInterceptCircularLink& e) {
    EXPECT_STREQ(e.what(), "AnotherIntercept: Circular links are not allowed");
  }
  EXPECT_EQ(a.Intercept(), nullptr);
}

TEST(InterceptLinks, DestroyingTheChainedInterceptClearsTheLink) {
  TIdConnectionIntercept a;
  {
    // Dies at the end of this scope while a still links to it, so a has to learn of the
    // destruction or it would keep a dangling pointer.
    TIdConnectionIntercept b;
    a.SetIntercept(&b);
  }
  EXPECT_EQ(a.Intercept(), nullptr);
  TBytes block = {'x'};
  a.ProcessReceived(block);  // must not reach the destroyed intercept

  // The same through an owner that frees the intercept it owns.
  {
    TComponent owner;
    auto* owned = owner.CreateOwned<TIdConnectionIntercept>();
    a.SetIntercept(owned);
  }
  EXPECT_EQ(a.Intercept(), nullptr);
}

TEST(InterceptLinks, ReplacedLinksStayWatched) {
  TIdConnectionIntercept a;
  TIdConnectionIntercept c;
  {
    TIdConnectionIntercept b;
    a.SetIntercept(&b);
    a.SetIntercept(&c);
    // b is linked, replaced and linked again: dropping it for c must not cost the watch that
    // clears the link when b dies.
    a.SetIntercept(&b);
  }
  EXPECT_EQ(a.Intercept(), nullptr);
  {
    TIdConnectionIntercept b;
    a.SetIntercept(&b);
    a.SetIntercept(&c);
  }
  // The earlier link's removal does not touch the current one.
  EXPECT_EQ(a.Intercept(), &c);
}

TEST(InterceptLinks, DestroyingTheAttachedConnectionClearsIt) {
  TIdConnectionIntercept intercept;
  {
    TComponent connection;
    intercept.AttachConnection(&connection);
  }
  EXPECT_EQ(intercept.AttachedConnection(), nullptr);
}
