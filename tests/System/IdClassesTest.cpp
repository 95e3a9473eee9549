/*
 * Checks the ownership rules of components, persistent objects, collections and string lists,
 * mostly through small subclasses that record what the base classes do to them. Probes write their
 * destruction to a log shared by one test, collections record notices and updates, and counters of
 * live objects show whether something was freed too early, twice or not at all. Objects that write
 * to a log or counter on destruction need it to outlive them, so it is declared first, often
 * outside an inner scope whose end triggers the teardown under test. The string list tests run
 * tables of inputs and compare whole entry lists.
 */
#include "System/IdClasses.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace quill;

namespace {

// ---------------------------------------------------------------------------------------------
// Components

// Records its own destruction and every removal notice it receives, and clears its link to a
// component it does not own when that component goes.
class TProbe : public TComponent {
 public:
  // CreateOwned supplies the owner as the first argument and passes the rest on, so a new
  // constructor parameter must come after it.
  TProbe(TComponent* owner, std::string name, std::vector<std::string>* log)
      : TComponent(owner), log_(log) {
    SetName(std::move(name));
  }
  // Runs before the TComponent destructor, so a probe's entry comes ahead of the entries of
  // components which that base destructor frees.
  ~TProbe() override { log_->push_back("destroy " + Name()); }

  std::string ClassName() const override { return "TProbe"; }

  // Stores the pointer and registers this probe with the target, so that the target's destruction
  // reaches Notification below. Passing null drops the pointer and registers nowhere.
  void Link(TProbe* other) {
    link_ = other;
    if (other != nullptr) other->FreeNotification(this);
  }
  TComponent* LinkTarget() const { return link_; }
  // Filled in step with noticeSenders: the same index in both describes one notice. The senders
  // may be destroyed by the time a test looks, so they serve for comparing addresses.
  std::vector<TOperation> notices;
  std::vector<TComponent*> noticeSenders;

 protected:
  // The base class handles the notice first, then it is recorded, inserts as well as removals. The
  // component is compared by address and not used otherwise, since on opRemove it is on its way
  // out.
  void Notification(TComponent* component, TOperation operation) override {
    TComponent::Notification(component, operation);
    notices.push_back(operation);
    noticeSenders.push_back(component);
    if (operation == opRemove && component == link_) link_ = nullptr;
  }

 private:
  // Not owned, and written to by the destructor, so it must outlive the probe.
  std::vector<std::string>* log_;
  TComponent* link_ = nullptr;  // not owned; cleared by the removal notice
};

// When the body throws, the TComponent part is already complete, so its destructor runs during
// unwinding and the owner must end up without an entry for it.
class TThrowingComponent : public TComponent {
 public:
  explicit TThrowingComponent(TComponent* owner) : TComponent(owner) {
    throw EConvertError("constructor fails");
  }
};

TEST(ComponentTest, OwnerDestroysOwnedComponentsLastCreatedFirst) {
  std::vector<std::string> log;
  {
    TProbe owner(nullptr, "owner", &log);
    auto* a = owner.CreateOwned<TProbe>("a", &log);
    owner.CreateOwned<TProbe>("b", &log);
    a->CreateOwned<TProbe>("a1", &log);
    a->CreateOwned<TProbe>("a2", &log);
    owner.CreateOwned<TProbe>("c", &log);
    // a1 and a2 belong to a, so the owner counts just a, b and c.
    ASSERT_EQ(owner.ComponentCount(), 3);
    EXPECT_EQ(owner.Components(0), a);
    EXPECT_EQ(a->Owner(), &owner);
  }
  // The owner logs itself, then frees c, b and a in reverse order of creation. Logging a comes
  // before its base destructor frees a2 and then a1, so the reversal holds at each level.
  EXPECT_EQ(log, (std::vector<std::string>{"destroy owner", "destroy c", "destroy b", "destroy a",
                                           "destroy a2", "destroy a1"}));
}

TEST(ComponentTest, DeletingAnOwnedComponentLeavesItsOwnerAndTellsIt) {
  std::vector<std::string> log;
  TProbe owner(nullptr, "owner", &log);
  auto* a = owner.CreateOwned<TProbe>("a", &log);
  auto* b = owner.CreateOwned<TProbe>("b", &log);
  delete a;  // must not be freed again by the owner (ASan would see it)
  ASSERT_EQ(owner.ComponentCount(), 1);
  EXPECT_EQ(owner.Components(0), b);
  // Creating a and b through CreateOwned added no opInsert here; the single notice is the removal
  // of a.
  ASSERT_EQ(owner.notices.size(), 1u);
  EXPECT_EQ(owner.notices[0], opRemove);
  EXPECT_EQ(owner.noticeSenders[0], a);
}

TEST(ComponentTest, RemovalNoticeClearsReferencesInEitherOrder) {
  std::vector<std::string> log;
  TProbe owner(nullptr, "owner", &log);
  // The linker is created first, so its target (created later) is destroyed first by the owner.
  auto* linker = owner.CreateOwned<TProbe>("linker", &log);
  auto* target = owner.CreateOwned<TProbe>("target", &log);
  linker->Link(target);
  delete target;
  // Link is not called again, so a null target can come only from the branch in Notification that
  // clears link_ on opRemove.
  EXPECT_EQ(linker->LinkTarget(), nullptr);

  // The other order: the linker goes first; the target must not notify a dead linker later.
  auto standalone = std::make_unique<TProbe>(nullptr, "standalone", &log);
  auto* linker2 = owner.CreateOwned<TProbe>("linker2", &log);
  linker2->Link(standalone.get());
  delete linker2;
  standalone.reset();  // would touch freed memory if linker2 were still registered
  SUCCEED();
}

TEST(ComponentTest, OwnerTearDownWithMutualLinksBetweenSiblings) {
  std::vector<std::string> log;
  {
    TProbe owner(nullptr, "owner", &log);
    auto* first = owner.CreateOwned<TProbe>("first", &log);
    auto* second = owner.CreateOwned<TProbe>("second", &log);
    first->Link(second);
    second->Link(first);
    // second goes first: first's link is cleared then, and first must not be told about second
    // again when it goes itself (ASan sees a stale call).
  }
  // One entry for each probe also shows that the links, which are not ownership, caused no second
  // destruction.
  EXPECT_EQ(log, (std::vector<std::string>{"destroy owner", "destroy second", "destroy first"}));
}

TEST(ComponentTest, RemoveFreeNotificationStopsTheNotice) {
  std::vector<std::string> log;
  TProbe linker(nullptr, "linker", &log);
  auto target = std::make_unique<TProbe>(nullptr, "target", &log);
  linker.Link(target.get());
  target->RemoveFreeNotification(&linker);
  // The address is saved because reset() empties target. The linker still holds it afterwards, and
  // the check compares the two pointers without following them.
  TComponent* old = target.get();
  target.reset();
  EXPECT_EQ(linker.LinkTarget(), old);  // no notice came
  EXPECT_TRUE(linker.notices.empty());
}

TEST(ComponentTest, FailedConstructionLeavesNothingRegistered) {
  std::vector<std::string> log;
  TProbe owner(nullptr, "owner", &log);
  EXPECT_THROW(owner.CreateOwned<TThrowingComponent>(), EConvertError);
  // An entry left behind would point to a component that no longer exists, and the owner would try
  // to free it at the end of the test.
  EXPECT_EQ(owner.ComponentCount(), 0);
}

TEST(ComponentTest, InsertAndRemoveComponentMoveOwnership) {
  std::vector<std::string> log;
  TProbe first(nullptr, "first", &log);
  TProbe second(nullptr, "second", &log);
  auto* child = first.CreateOwned<TProbe>("child", &log);
  // The child still belongs to first here; the insertion has to take it out of that list, or both
  // owners would free it.
  second.InsertComponent(child);
  EXPECT_EQ(child->Owner(), &second);
  EXPECT_EQ(first.ComponentCount(), 0);
  EXPECT_EQ(second.notices, std::vector<TOperation>{opInsert});
  second.RemoveComponent(child);
  // Declared last, so the child is destroyed before either probe and while the log still exists.
  std::unique_ptr<TProbe> held(child);  // the caller owns it now
  EXPECT_EQ(child->Owner(), nullptr);
  EXPECT_EQ(second.ComponentCount(), 0);
  EXPECT_THROW(second.Components(0), EListError);
}

// ---------------------------------------------------------------------------------------------
// Persistent objects

class TColour : public TPersistent {
 public:
  std::string ClassName() const override { return "TColour"; }
  int32_t value = 0;
  // The pointer form of dynamic_cast gives null for a source of another class. That case goes to
  // the base class, which raises EAssignError with both class names.
  void Assign(const TPersistent& source) override {
    if (const auto* other = dynamic_cast<const TColour*>(&source)) {
      value = other->value;
      return;
    }
    TPersistent::Assign(source);
  }
};

// Has no Assign of its own and serves as a source that other classes must refuse, here for TColour
// and later for a collection.
class TShape : public TPersistent {
 public:
  std::string ClassName() const override { return "TShape"; }
};

TEST(PersistentTest, AssignCopiesKnownSourcesAndNamesBothClassesOtherwise) {
  TColour a;
  TColour b;
  b.value = 7;
  a.Assign(b);
  EXPECT_EQ(a.value, 7);

  TShape shape;
  try {
    a.Assign(shape);
    // FAIL leaves the test at once. The try block is used in place of EXPECT_THROW so that the
    // message can be compared too.
    FAIL() << "no exception";
  } catch (const EAssignError& e) {
    EXPECT_EQ(e.Message(), "Cannot assign a TShape to a TColour");
  }
}

// ---------------------------------------------------------------------------------------------
// Collections

class TNamedItem : public TCollectionItem {
 public:
  explicit TNamedItem(TCollection* collection) : TCollectionItem(collection) { ++alive; }
  ~TNamedItem() override { --alive; }
  std::string ClassName() const override { return "TNamedItem"; }
  // The name is declared in this class, so copying a collection carries names over only through
  // this override.
  void Assign(const TPersistent& source) override {
    if (const auto* other = dynamic_cast<const TNamedItem*>(&source)) {
      name = other->name;
      return;
    }
    TCollectionItem::Assign(source);
  }
  std::string name;
  // Shared by all items in the program, so a test that checks it sets it to 0 before creating its
  // own.
  static inline int alive = 0;
};

class TRecordingCollection : public TCollection {
 public:
  // The item class given here decides what Add and Insert build, which is what makes the
  // static_casts to TNamedItem in this file valid.
  TRecordingCollection() : TCollection(ItemClass<TNamedItem>()) {}
  // Keeps item addresses in the order of the notices. An item may since have been freed, so
  // entries are for comparison.
  std::vector<std::pair<TCollectionNotification, TCollectionItem*>> notices;
  int updates = 0;

 protected:
  void Notify(TCollectionItem* item, TCollectionNotification action) override {
    notices.emplace_back(action, item);
  }
  void Update(TCollectionItem*) override { ++updates; }
};

// Works only on a collection whose item class is TNamedItem, as the cast is unchecked. The
// collection keeps ownership of the returned item. The name is set after Add returns, so a notice
// sent during Add sees it empty.
TNamedItem* AddNamed(TCollection& collection, const std::string& name) {
  auto* item = static_cast<TNamedItem*>(collection.Add());
  item->name = name;
  return item;
}

// Relies on the same unchecked cast as AddNamed.
std::vector<std::string> NamesOf(const TCollection& collection) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < collection.Count(); ++i) {
    names.push_back(static_cast<TNamedItem*>(collection.Items(i))->name);
  }
  return names;
}

TEST(CollectionTest, ItemsAreBuiltByTheItemClassAndKeptInOrder) {
  TRecordingCollection collection;
  auto* a = AddNamed(collection, "a");
  AddNamed(collection, "c");
  static_cast<TNamedItem*>(collection.Insert(1))->name = "b";
  EXPECT_EQ(NamesOf(collection), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(a->Collection(), &collection);
  EXPECT_EQ(collection.Items(1)->Index(), 1);
  EXPECT_EQ(collection.FindItemID(a->ID()), a);
  EXPECT_NE(collection.Items(1)->ID(), collection.Items(2)->ID());
  EXPECT_EQ(collection.notices.front(), std::make_pair(cnAdded, static_cast<TCollectionItem*>(a)));
  // With three items the valid indexes are 0 to 2, so inserting at 4 and reading at 3 both fall
  // outside.
  EXPECT_THROW(collection.Insert(4), EListError);
  EXPECT_THROW(collection.Items(3), EListError);

  // Moves c from index 2 to 0, and a and b each shift up by one.
  collection.Items(2)->SetIndex(0);
  EXPECT_EQ(NamesOf(collection), (std::vector<std::string>{"c", "a", "b"}));
}

TEST(CollectionTest, ItemLeavesItsCollectionWhenDestroyed) {
  TNamedItem::alive = 0;
  {
    TRecordingCollection collection;
    auto* a = AddNamed(collection, "a");
    AddNamed(collection, "b");
    AddNamed(collection, "c");
    delete a;  // the collection must forget it (and not free it again)
    EXPECT_EQ(NamesOf(collection), (std::vector<std::string>{"b", "c"}));
    // Deleting an item directly is reported as cnExtracting, after the three notices for the
    // additions.
    EXPECT_EQ(collection.notices.back().first, cnExtracting);

    collection.Delete(0);
    EXPECT_EQ(NamesOf(collection), (std::vector<std::string>{"c"}));
    // Three items were made; deleting a leaves two, and Delete(0) both removes and frees b, which
    // leaves c.
    EXPECT_EQ(TNamedItem::alive, 1);

    // An item moved out belongs to whoever holds it.
    std::unique_ptr<TCollectionItem> loose(collection.Items(0));
    // Until this call both the collection and the unique_ptr would free the item. Detached, it
    // reports index -1.
    loose->SetCollection(nullptr);
    EXPECT_EQ(collection.Count(), 0);
    EXPECT_EQ(loose->Index(), -1);
    // The item has two owners again from here until release(), so nothing that can leave the scope
    // belongs between the two calls.
    loose->SetCollection(&collection);
    loose.release();  // owned by the collection again

    AddNamed(collection, "d");
  }
  EXPECT_EQ(TNamedItem::alive, 0);  // the collection freed the rest
}

TEST(CollectionTest, ClearAndAssignInsideOneUpdate) {
  TRecordingCollection source;
  AddNamed(source, "x");
  AddNamed(source, "y");
  TRecordingCollection copy;
  AddNamed(copy, "old");
  // Adding "old" may already have counted, so the count starts afresh for Assign.
  copy.updates = 0;
  copy.Assign(source);
  EXPECT_EQ(NamesOf(copy), (std::vector<std::string>{"x", "y"}));
  // Assign drops one item and adds two, yet Update runs once because the changes are bracketed
  // together.
  EXPECT_EQ(copy.updates, 1);
  copy.Clear();
  EXPECT_EQ(copy.Count(), 0);
  TShape shape;
  EXPECT_THROW(copy.Assign(shape), EAssignError);
}

// ---------------------------------------------------------------------------------------------
// String lists

std::vector<std::string> EntriesOf(const TStrings& list) {
  std::vector<std::string> entries;
  for (int32_t i = 0; i < list.Count(); ++i) entries.push_back(list.Strings(i));
  return entries;
}

TEST(StringListTest, SetTextSplitsAtCrLfCrOrLf) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
  };
  // CR LF counts as one break, and a CR or LF outside such a pair as one each. In "a\r\r\nb" the
  // first CR ends "a" and the CR LF ends an empty line, giving "a", "" and "b". A break at the end
  // closes the last line without opening another. The NUL case passes its length of 5, since a
  // plain literal would stop at the NUL.
  const Case cases[] = {
      {.name = "empty", .text = "", .lines = {}},
      {.name = "one line without break", .text = "a", .lines = {"a"}},
      {.name = "CR LF", .text = "a\r\nb\r\n", .lines = {"a", "b"}},
      {.name = "bare CR and LF", .text = "a\rb\nc", .lines = {"a", "b", "c"}},
      {.name = "LF CR is two breaks", .text = "a\n\rb", .lines = {"a", "", "b"}},
      {.name = "CR CR LF", .text = "a\r\r\nb", .lines = {"a", "", "b"}},
      {.name = "lone break", .text = "\r\n", .lines = {""}},
      {.name = "empty last line", .text = "a\r\n\r\n", .lines = {"a", ""}},
      {.name = "keeps blanks and NUL", .text = std::string(" x \0y", 5), .lines = {std::string(" x \0y", 5)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TStringList list;
    // Must be gone afterwards: SetText replaces the entries and does not append.
    list.Add("stale");
    list.SetText(c.text);
    EXPECT_EQ(EntriesOf(list), c.lines);
    std::string joined;
    // Text() ends each line with CR LF whatever break came in, so "a" comes back as "a\r\n", while
    // an empty list gives an empty string.
    for (const std::string& line : c.lines) joined += line + "\r\n";
    EXPECT_EQ(list.Text(), joined);
  }
}

TEST(StringListTest, NameValueLookupIgnoresCase) {
  TStringList list;
  // Gives entries 0 to 3. The name ends at the first separator, so entry 2 has the value
  // "text/html=x", and a lookup of "host" finds entry 0 before entry 3.
  list.SetText("Host=example.org\r\nplain\r\nContent-Type=text/html=x\r\nhost=second\r\n");
  EXPECT_EQ(list.IndexOfName("HOST"), 0);
  EXPECT_EQ(list.IndexOfName("content-type"), 2);
  EXPECT_EQ(list.IndexOfName("plain"), -1);  // no separator, so no name
  EXPECT_EQ(list.Values("host"), "example.org");
  EXPECT_EQ(list.Values("Content-Type"), "text/html=x");
  EXPECT_EQ(list.Values("missing"), "");
  EXPECT_EQ(list.Names(2), "Content-Type");
  EXPECT_EQ(list.Names(1), "");
  EXPECT_EQ(list.ValueFromIndex(1), "");
  EXPECT_EQ(list.ValueFromIndex(3), "second");

  list.SetValues("HOST", "new");  // replaces the first entry of that name, in place
  EXPECT_EQ(list.Strings(0), "HOST=new");
  list.SetValues("Extra", "1");
  EXPECT_EQ(list.Strings(4), "Extra=1");
  list.SetValues("host", "");  // an empty value deletes the first entry of that name
  EXPECT_EQ(list.Strings(0), "plain");
  // With entry 0 deleted, the later "host=second" is now the first match.
  EXPECT_EQ(list.Values("host"), "second");

  // The separator is applied when entries are looked up. The value is all that follows it,
  // including the blank after the colon.
  list.SetNameValueSeparator(':');
  list.Add("Accept: */*");
  EXPECT_EQ(list.Values("accept"), " */*");
}

TEST(StringListTest, CommaTextQuotesWhatWouldNotSurviveAndRoundTrips) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::string text;
  };
  // Entries holding a blank, comma, quote or control character are quoted, and inner quotes are
  // doubled. An empty entry is written as a pair of quotes, which keeps it distinct from a list
  // with no entries.
  const Case cases[] = {
      {.name = "plain", .entries = {"a", "b"}, .text = "a,b"},
      {.name = "space", .entries = {"a b", "c"}, .text = "\"a b\",c"},
      {.name = "comma", .entries = {"a,b"}, .text = "\"a,b\""},
      {.name = "quote doubled", .entries = {"say \"hi\""}, .text = "\"say \"\"hi\"\"\""},
      {.name = "empty entries", .entries = {"", "x", ""}, .text = "\"\",x,\"\""},
      {.name = "control character", .entries = {"a\tb"}, .text = "\"a\tb\""},
      {.name = "nothing", .entries = {}, .text = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TStringList list;
    for (const std::string& entry : c.entries) list.Add(entry);
    EXPECT_EQ(list.CommaText(), c.text);
    TStringList back;
    back.SetCommaText(list.CommaText());
    EXPECT_EQ(EntriesOf(back), c.entries);
  }
}

TEST(StringListTest, SetCommaTextSplitsAtCommasAndBlanks) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> entries;
  };
  // Blanks separate entries, but those around a comma add none, so "a , b" gives two. Each comma
  // does count: "a,,b" has an empty middle entry and "," gives two empty ones. Quotes may open
  // inside an entry; they are dropped and protect the blank, so x"y z"w becomes "xy zw".
  const Case cases[] = {
      {.name = "blanks around commas", .text = "  a , b ,c  ", .entries = {"a", "b", "c"}},
      {.name = "blank separates", .text = "a b", .entries = {"a", "b"}},
      {.name = "empty between commas", .text = "a,,b", .entries = {"a", "", "b"}},
      {.name = "trailing comma", .text = "a,", .entries = {"a", ""}},
      {.name = "lone comma", .text = ",", .entries = {"", ""}},
      {.name = "quoted part inside", .text = "x\"y z\"w,v", .entries = {"xy zw", "v"}},
      {.name = "unclosed quote runs to end", .text = "\"a,b", .entries = {"a,b"}},
      {.name = "only blanks", .text = " \t ", .entries = {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TStringList list;
    list.SetCommaText(c.text);
    EXPECT_EQ(EntriesOf(list), c.entries);
  }
}

// Counts its live instances through a counter owned by the test, which must outlive them.
class TCounted : public TObject {
 public:
  explicit TCounted(int* alive) : alive_(alive) { ++*alive_; }
  ~TCounted() override { --*alive_; }

 private:
  int* alive_;
};

TEST(StringListTest, ObjectsAreFreedOnlyWhenTheListOwnsThem) {
  int alive = 0;
  {
    // The argument true makes the list free its objects; the default used further down leaves them
    // alone.
    TStringList owning(true);
    owning.AddObject("a", new TCounted(&alive));
    owning.AddObject("b", new TCounted(&alive));
    owning.AddObject("c", new TCounted(&alive));
    // Exchange turns a, b, c into c, b, a, and Move(0, 1) then gives b, c, a. Delete(0) therefore
    // frees the object of b.
    owning.Exchange(0, 2);
    owning.Move(0, 1);
    EXPECT_EQ(alive, 3);  // reordering keeps the objects
    owning.Delete(0);
    EXPECT_EQ(alive, 2);
    // The new object raises the count to 3, and freeing the replaced one brings it back to 2.
    owning.SetObjects(0, new TCounted(&alive));  // the replaced object goes
    EXPECT_EQ(alive, 2);
  }
  EXPECT_EQ(alive, 0);

  // Lives on the stack, so a list that tried to free it would be deleting memory that did not come
  // from new.
  TCounted kept(&alive);
  {
    TStringList borrowing;
    borrowing.AddObject("k", &kept);
    EXPECT_EQ(borrowing.IndexOfObject(&kept), 0);
    TStringList copy;
    // Copies the object pointer, not the object, so both lists refer to kept. Neither Clear nor
    // the two destructors may lower the count.
    copy.Assign(borrowing);
    EXPECT_EQ(copy.Objects(0), &kept);
    borrowing.Clear();
  }
  EXPECT_EQ(alive, 1);
}

TEST(StringListTest, IndexOutOfRangeIsAListError) {
  TStringList list;
  list.Add("only");
  try {
    (void)list.Strings(5);
    FAIL() << "no exception";
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message(), "List index out of bounds (5)");
  }
  EXPECT_THROW(list.SetStrings(-1, "x"), EListError);
  // With one entry, 0 and 1 are valid insertion points, but only 0 can be deleted.
  EXPECT_THROW(list.Insert(2, "x"), EListError);
  EXPECT_THROW(list.Delete(1), EListError);
  list.Insert(1, "end");  // Count() is a valid insertion point
  EXPECT_EQ(EntriesOf(list), (std::vector<std::string>{"only", "end"}));
}

TEST(StringListTest, SortedListsPlaceEntriesAndHandleDuplicates) {
  TStringList list;
  list.SetSorted(true);
  list.Add("pear");
  list.Add("Apple");
  list.Add("fig");
  // The order ignores case, and each Add finds its own place.
  EXPECT_EQ(EntriesOf(list), (std::vector<std::string>{"Apple", "fig", "pear"}));
  EXPECT_EQ(list.Add("APPLE"), 0);  // dupIgnore: the existing entry's index
  EXPECT_EQ(list.Count(), 3);
  list.SetDuplicates(dupError);
  EXPECT_THROW(list.Add("FIG"), EListError);
  // A sorted list chooses positions itself, so inserting at a given index is refused.
  EXPECT_THROW(list.Insert(0, "x"), EListError);
  int32_t index = -1;
  EXPECT_FALSE(list.Find("grape", index));
  // When nothing matches, Find still sets the index to the place where the entry would go: "grape"
  // falls after "fig" at 1 and before "pear", hence 2.
  EXPECT_EQ(index, 2);
  list.SetCaseSensitive(true);
  // The same lookup in other letter case no longer matches once case counts.
  EXPECT_EQ(list.IndexOf("apple"), -1);
  EXPECT_EQ(list.IndexOf("Apple"), 0);
}

TEST(StringListTest, UpdateBracketsCollapseChangeEvents) {
  TStringList list;
  int changing = 0;
  int changed = 0;
  list.OnChanging = [&](TStringList*) { ++changing; };
  list.OnChange = [&](TStringList*) { ++changed; };
  list.Add("a");
  EXPECT_EQ(changed, 1);
  list.SetText("x\r\ny\r\nz");
  // The earlier Add accounts for one event of each kind. SetText replaces one entry with three but
  // adds just one more of each.
  EXPECT_EQ(changing, 2);
  EXPECT_EQ(changed, 2);
  list.EndUpdate();  // unbalanced: ignored
  EXPECT_EQ(changed, 2);
}

TEST(StringListTest, AssignCopiesStringListsOnly) {
  TStringList source;
  source.SetNameValueSeparator(':');
  source.SetText("a:1\r\nb:2");
  TStringList dest;
  dest.Add("old");
  dest.Assign(source);
  EXPECT_EQ(EntriesOf(dest), EntriesOf(source));
  // Finding "2" shows that the separator was copied as well, since "b:2" has no name under the
  // default "=".
  EXPECT_EQ(dest.Values("B"), "2");
  dest.Assign(dest);  // self-assignment keeps the entries
  EXPECT_EQ(dest.Count(), 2);
  TRecordingCollection collection;
  EXPECT_THROW(dest.Assign(collection), EAssignError);
}

}  // namespace
