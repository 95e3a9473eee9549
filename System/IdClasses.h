#pragma once

// The component model of the library: the root of objects a list can hold, persistent objects
// that copy themselves with Assign, components with owners and removal notices, collections that
// own their items, and string lists.
//
// None of these classes is thread-safe; each object is used by one thread at a time. The one
// exception is the removal-notice bookkeeping of TComponent, which clients on several threads may
// ask of one shared component at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "System/IdExport.h"
#include "System/IdRuntime.h"

namespace quill {

// ---------------------------------------------------------------------------------------------
// Root

// The root of classes whose objects a string list can carry (and own) beside its texts. It
// answers its class name at run time for messages that name a class.
class QUILL_EXPORT TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = default;
  TObject& operator=(const TObject&) = default;
  virtual ~TObject();

  // The class's own name ("TObject", "TComponent", "TIdHTTP", ...). Every class that a message
  // may name overrides it.
  virtual std::string ClassName() const { return "TObject"; }
};

// ---------------------------------------------------------------------------------------------
// Persistent objects

class QUILL_EXPORT TPersistent : public TObject {
 public:
  std::string ClassName() const override { return "TPersistent"; }

  // Copies `source` into this object. The base asks the source: source.AssignTo(*this). A class
  // that knows how to copy from some sources overrides Assign, handles those and passes every
  // other source on to its base. Throws EAssignError naming both classes when no class of the
  // pair knows the other.
  virtual void Assign(const TPersistent& source);

 protected:
  // Copies this object into `dest`. The base throws EAssignError(ClassName(), dest.ClassName()).
  virtual void AssignTo(TPersistent& dest) const;
};

// ---------------------------------------------------------------------------------------------
// Components

enum TOperation : uint8_t { opInsert, opRemove };

// A component with an optional owner.
//
// Ownership: a component constructed with a non-null owner is registered with that owner and
// belongs to it; the owner destroys its components in its destructor, last created first.
// Create one with `owner->CreateOwned<T>(args...)` (which runs `new T(owner, args...)`) and keep
// the returned pointer as a non-owning link. An owned component lives on the heap (the owner
// deletes it); never put it into a unique_ptr or on the stack.
// Destroying an owned component early (`delete p`) is allowed: it leaves its owner first, so the
// owner never frees it twice. A component without an owner is held by a std::unique_ptr or lives
// on the stack.
//
// Removal notices: `a->FreeNotification(b)` asks that `b` be told, through
// b->Notification(a, opRemove), when `a` is destroyed; `b` then clears every reference it holds
// to `a`. The request is mutual (as the classic toolkit does it): `a` is told likewise when `b`
// goes first, so neither side is ever left with a stale entry. An owner is also told
// Notification(child, opRemove) when a child leaves it while the owner is alive.
//
// Notices are sent from the TComponent part of the destructor, after the destroyed object's
// derived parts are gone: a receiver may compare the pointer and clear its reference, but must
// not call the destroyed component.
//
// Components are neither copyable nor movable: owners and notices refer to them by address.
class QUILL_EXPORT TComponent : public TPersistent {
 public:
  explicit TComponent(TComponent* owner = nullptr);
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;
  ~TComponent() override;

  std::string ClassName() const override { return "TComponent"; }

  // Constructs a T owned by this component: `new T(this, args...)`. If the constructor throws,
  // nothing is left registered. Returns a non-owning pointer.
  template <class T, class... A>
  T* CreateOwned(A&&... args) {
    return new T(this, std::forward<A>(args)...);
  }

  TComponent* Owner() const { return owner_; }
  int32_t ComponentCount() const { return static_cast<int32_t>(components_.size()); }
  // The owned component at `index` in creation order; EListError outside 0..ComponentCount()-1.
  TComponent* Components(int32_t index) const;

  // Takes `component` into this owner (leaving its previous owner, if any).
  void InsertComponent(TComponent* component);
  // Releases `component` from this owner; the caller owns it from then on. Nothing happens when
  // this component does not own it.
  void RemoveComponent(TComponent* component);
  // Destroys every owned component now, last created first. A derived destructor calls it when
  // its owned components must go while the derived part still exists.
  void DestroyComponents();

  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }

  // See "Removal notices" above. A null component or a component asking about itself is ignored;
  // asking twice is harmless.
  void FreeNotification(TComponent* component);
  // Withdraws a FreeNotification request (both directions). Unknown components are ignored.
  void RemoveFreeNotification(TComponent* component);

  // True while ~TComponent runs (its owned components are being destroyed, notices are going out).
  bool Destroying() const { return destroying_; }

 protected:
  // Told when `component` leaves (opRemove) or joins (opInsert, through InsertComponent) this
  // component. The base does nothing; the notice bookkeeping does not depend on it, so an
  // override need not call it.
  virtual void Notification(TComponent* component, TOperation operation);

 private:
  void AddNotifier(TComponent* component);
  void DropNotifier(TComponent* component);

  TComponent* owner_ = nullptr;                 // the owner that frees this component, or null
  std::vector<TComponent*> components_;         // owned, in creation order
  std::vector<TComponent*> freeNotifies_;       // not owned; told when this component goes
  // Guards freeNotifies_ alone. A component shared by clients on several threads (one cookie
  // manager for all downloads) is asked for notices from all of them at once.
  std::mutex notifyLock_;
  std::string name_;
  bool destroying_ = false;
};

// ---------------------------------------------------------------------------------------------
// Collections

class TCollection;

enum TCollectionNotification : uint8_t { cnAdded, cnExtracting, cnDeleting };

// An item of a collection. Constructed with a collection, it joins it at the end; destroyed, it
// leaves it. Items are neither copyable nor movable; copy their settings with Assign.
class QUILL_EXPORT TCollectionItem : public TPersistent {
 public:
  explicit TCollectionItem(TCollection* collection = nullptr);
  TCollectionItem(const TCollectionItem&) = delete;
  TCollectionItem& operator=(const TCollectionItem&) = delete;
  ~TCollectionItem() override;

  std::string ClassName() const override { return "TCollectionItem"; }

  TCollection* Collection() const { return collection_; }
  // Moves the item into `collection` (at its end), or out of any collection when null; an item
  // outside a collection belongs to whoever holds it.
  void SetCollection(TCollection* collection);

  // Position in the collection, -1 outside one.
  int32_t Index() const;
  // Moves the item to `index` within its collection (EListError when out of range).
  void SetIndex(int32_t index);
  // A number unique within the collection, given on joining and never reused by it.
  int32_t ID() const { return id_; }

 private:
  friend class TCollection;
  TCollection* collection_ = nullptr;  // the collection that owns this item, or null
  int32_t id_ = 0;
};

// Builds a new item inside the given collection; the item's constructor joins it.
using TCollectionItemClass = std::function<TCollectionItem*(TCollection*)>;

// A list of items that it owns, in order. The item class is chosen by the creator of the
// collection: `TCollection(TCollection::ItemClass<TMyItem>())`.
class QUILL_EXPORT TCollection : public TPersistent {
 public:
  explicit TCollection(TCollectionItemClass itemClass = ItemClass<TCollectionItem>());
  TCollection(const TCollection&) = delete;
  TCollection& operator=(const TCollection&) = delete;
  ~TCollection() override;  // destroys every item, last first

  std::string ClassName() const override { return "TCollection"; }

  // The item class that builds a T: T must have a constructor taking TCollection*.
  template <class T>
  static TCollectionItemClass ItemClass() {
    return [](TCollection* collection) -> TCollectionItem* { return new T(collection); };
  }

  // A new item of the item class at the end (non-owning pointer; the collection owns it).
  TCollectionItem* Add();
  // A new item of the item class at `index` (0..Count()); EListError otherwise.
  TCollectionItem* Insert(int32_t index);
  // Destroys the item at `index` (EListError when out of range).
  void Delete(int32_t index);
  // Destroys every item, last first.
  void Clear();

  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  // EListError outside 0..Count()-1.
  TCollectionItem* Items(int32_t index) const;
  // The item with ID() == id, or null.
  TCollectionItem* FindItemID(int32_t id) const;

  // Copies another collection: clears this one and adds one item per source item, each copied
  // with Assign. Other sources go to TPersistent::Assign.
  void Assign(const TPersistent& source) override;

  // While a BeginUpdate is open, Update notices are held back; the last EndUpdate sends one
  // Update(nullptr).
  void BeginUpdate() { ++updateCount_; }
  void EndUpdate();
  int32_t UpdateCount() const { return updateCount_; }

 protected:
  // Told when an item joins (after its construction), is about to leave (cnExtracting) or is
  // about to be destroyed by Delete/Clear (cnDeleting). The base does nothing.
  virtual void Notify(TCollectionItem* item, TCollectionNotification action);
  // Told that `item` (null: the whole collection) changed. The base does nothing.
  virtual void Update(TCollectionItem* item);
  void Changed();

 private:
  friend class TCollectionItem;
  void InsertItem(TCollectionItem* item);
  void RemoveItem(TCollectionItem* item);

  TCollectionItemClass itemClass_;
  std::vector<TCollectionItem*> items_;  // owned
  int32_t nextId_ = 0;
  int32_t updateCount_ = 0;
};

// A collection that knows the object it belongs to (usually the object that owns and frees it),
// so that its items can reach that object. The link does not own.
class QUILL_EXPORT TOwnedCollection : public TCollection {
 public:
  TOwnedCollection(TPersistent* owner, TCollectionItemClass itemClass)
      : TCollection(std::move(itemClass)), owner_(owner) {}
  std::string ClassName() const override { return "TOwnedCollection"; }
  TPersistent* Owner() const { return owner_; }

 private:
  TPersistent* owner_;  // not owned
};

// ---------------------------------------------------------------------------------------------
// String lists

enum TDuplicates : uint8_t { dupIgnore, dupAccept, dupError };

// Ordered 8-bit texts, each with an optional object. The abstract base holds every operation that
// is built on the primitives (Get/Put/GetObject/PutObject/Count/Insert/Delete/Clear) that a
// concrete list provides.
//
// Indexes count from 0; an index outside the list throws EListError
// ("List index out of bounds (<index>)").
//
// Name/value entries have the form "<name><separator><value>" (separator '=' by default). Names
// compare without regard to ASCII letter case.
class QUILL_EXPORT TStrings : public TPersistent {
 public:
  TStrings() = default;
  TStrings(const TStrings&) = delete;
  TStrings& operator=(const TStrings&) = delete;

  std::string ClassName() const override { return "TStrings"; }

  virtual int32_t Count() const = 0;
  std::string Strings(int32_t index) const { return Get(index); }
  void SetStrings(int32_t index, const std::string& text) { Put(index, text); }
  TObject* Objects(int32_t index) const { return GetObject(index); }
  void SetObjects(int32_t index, TObject* object) { PutObject(index, object); }

  // Appends; returns the new entry's index (a sorted list may place it elsewhere).
  virtual int32_t Add(const std::string& text);
  virtual int32_t AddObject(const std::string& text, TObject* object);
  void Append(const std::string& text) { Add(text); }
  void AddStrings(const TStrings& strings);
  // Inserts at `index` (0..Count()).
  virtual void Insert(int32_t index, const std::string& text) = 0;
  void InsertObject(int32_t index, const std::string& text, TObject* object);
  virtual void Delete(int32_t index) = 0;
  virtual void Clear() = 0;
  // Swap two entries / move one entry to `newIndex`, each with its object.
  virtual void Exchange(int32_t index1, int32_t index2);
  virtual void Move(int32_t curIndex, int32_t newIndex);

  // The first entry equal to `text` (case ignored in the base; TStringList follows its
  // CaseSensitive setting), or -1.
  virtual int32_t IndexOf(const std::string& text) const;
  // The first entry whose name equals `name`, case ignored, or -1.
  virtual int32_t IndexOfName(const std::string& name) const;
  int32_t IndexOfObject(const TObject* object) const;

  // The name of the entry at `index`: the text before the first separator, empty when there is
  // none.
  std::string Names(int32_t index) const;
  // The value of the first entry named `name` (the text after its first separator), empty when
  // there is no such entry.
  std::string Values(const std::string& name) const;
  // Sets the value of the first entry named `name`, appending "<name>=<value>" when there is
  // none; an empty value deletes the entry.
  void SetValues(const std::string& name, const std::string& value);
  // The text after the first separator of the entry at `index`; empty without a separator.
  std::string ValueFromIndex(int32_t index) const;
  void SetValueFromIndex(int32_t index, const std::string& value);
  char NameValueSeparator() const { return nameValueSeparator_; }
  void SetNameValueSeparator(char separator) { nameValueSeparator_ = separator; }

  // Every entry followed by CR LF.
  virtual std::string Text() const;
  // Replaces the entries with the lines of `text`, split at CR LF, CR or LF; a final line break
  // adds no empty entry.
  virtual void SetText(std::string_view text);

  // The entries separated by ','; an entry that is empty or holds a space, a comma, a double quote
  // or a control character is written in double quotes with inner quotes doubled.
  std::string CommaText() const;
  // Replaces the entries with the items of `text`: separators are ',' and characters of code 32 or
  // below outside quotes; a quoted item may hold any character, "" standing for one quote.
  void SetCommaText(std::string_view text);

  // Copies the texts, the object pointers (not the objects) and the name/value separator of
  // another string list. Other sources go to TPersistent::Assign. Appending the objects of a list
  // that owns them to another list that owns its objects makes both free them: don't.
  void Assign(const TPersistent& source) override;

  // Brackets a run of changes. In a TStringList the first BeginUpdate calls OnChanging and the
  // last EndUpdate calls OnChange, once each; changes in between call neither. An EndUpdate
  // without a BeginUpdate is ignored.
  void BeginUpdate();
  void EndUpdate();
  int32_t UpdateCount() const { return updateCount_; }

 protected:
  virtual std::string Get(int32_t index) const = 0;
  virtual void Put(int32_t index, const std::string& text);
  virtual TObject* GetObject(int32_t index) const;
  virtual void PutObject(int32_t index, TObject* object);
  // Called with true at the first BeginUpdate and with false at the last EndUpdate.
  virtual void SetUpdateState(bool updating);
  // Compares two entries for IndexOf (case ignored in the base).
  virtual int32_t CompareStrings(const std::string& s1, const std::string& s2) const;
  // Throws EListError("List index out of bounds (<index>)").
  [[noreturn]] static void Error(int32_t index);

 private:
  char nameValueSeparator_ = '=';
  int32_t updateCount_ = 0;
};

// The string list: a vector of entries.
//
// Objects are not owned unless OwnsObjects() is set; then Delete, Clear, SetObjects (for the object
// it replaces) and the destructor delete them. Exchange and Move keep the objects.
class QUILL_EXPORT TStringList : public TStrings {
 public:
  TStringList() = default;
  explicit TStringList(bool ownsObjects) : ownsObjects_(ownsObjects) {}
  ~TStringList() override;

  std::string ClassName() const override { return "TStringList"; }

  int32_t Count() const override { return static_cast<int32_t>(list_.size()); }
  // In a sorted list, Add puts the entry at its sorted place (and Duplicates decides what happens
  // to an equal entry: dupIgnore returns the existing index, dupError throws EListError).
  int32_t AddObject(const std::string& text, TObject* object) override;
  int32_t Add(const std::string& text) override { return AddObject(text, nullptr); }
  // Throws EListError("Operation not allowed on sorted list") in a sorted list.
  void Insert(int32_t index, const std::string& text) override;
  void Delete(int32_t index) override;
  void Clear() override;
  int32_t IndexOf(const std::string& text) const override;
  void Exchange(int32_t index1, int32_t index2) override;
  void Move(int32_t curIndex, int32_t newIndex) override;
  std::string Text() const override;

  // Binary search in a sorted list: true with the index of an equal entry, false with the index
  // where it would go. In an unsorted list, a linear search.
  bool Find(const std::string& text, int32_t& index) const;
  void Sort();

  // The stored text of the entry at `index`, without the copy that Strings makes; EListError
  // out of range, as Get. The reference lasts until the list changes. It reads the entries
  // themselves, so a descendant that overrides Get is not asked.
  const std::string& TextAt(int32_t index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= list_.size()) CheckIndex(index);
    return list_[static_cast<std::size_t>(index)].text;
  }

  bool Sorted() const { return sorted_; }
  void SetSorted(bool sorted);
  TDuplicates Duplicates() const { return duplicates_; }
  void SetDuplicates(TDuplicates duplicates) { duplicates_ = duplicates; }
  bool CaseSensitive() const { return caseSensitive_; }
  // Changing it re-sorts a sorted list.
  void SetCaseSensitive(bool caseSensitive);
  bool OwnsObjects() const { return ownsObjects_; }
  void SetOwnsObjects(bool ownsObjects) { ownsObjects_ = ownsObjects; }

  // Called before and after every change of the entries, except inside BeginUpdate/EndUpdate.
  // In a sorted list Put throws EListError("Operation not allowed on sorted list") as Insert does.
  std::function<void(TStringList*)> OnChanging;
  std::function<void(TStringList*)> OnChange;

 protected:
  std::string Get(int32_t index) const override;
  void Put(int32_t index, const std::string& text) override;
  TObject* GetObject(int32_t index) const override;
  void PutObject(int32_t index, TObject* object) override;
  void SetUpdateState(bool updating) override;
  int32_t CompareStrings(const std::string& s1, const std::string& s2) const override;

  virtual void Changing();
  virtual void Changed();
  // Inserts without the sorted-list check; the place of every insertion.
  virtual void InsertItem(int32_t index, const std::string& text, TObject* object);

 private:
  struct TStringItem {
    std::string text;
    TObject* object = nullptr;  // owned only when ownsObjects_
  };
  void CheckIndex(int32_t index) const;
  void FreeObject(TObject* object) const;

  std::vector<TStringItem> list_;
  bool sorted_ = false;
  bool caseSensitive_ = false;
  bool ownsObjects_ = false;
  TDuplicates duplicates_ = dupIgnore;
};

}  // namespace quill
