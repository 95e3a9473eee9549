/*
 * Implements the ownership and change-notice rules of components, collections and string lists. A
 * component's destructor first notifies the components registered with it, then destroys what it
 * owns, then leaves its owner. Collection items join and leave through their own constructor and
 * destructor, so deleting an item is enough to take it out of its collection. TStrings builds its
 * operations on a few virtual calls, many of which TStringList replaces with direct work on its
 * vector. BeginUpdate and EndUpdate nest by counting, and the Update and OnChange notices wait
 * until the count is back at zero.
 */
#include "System/IdClasses.h"

#include <algorithm>
#include <utility>

namespace quill {

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// Compares like strcmp, ignoring ASCII letter case.
int32_t CompareTextAscii(std::string_view s1, std::string_view s2) {
  const size_t n = std::min(s1.size(), s2.size());
  for (size_t i = 0; i < n; ++i) {
    // Compared as unsigned bytes, so that bytes of 0x80 and above sort after ASCII whether or not
    // char is signed.
    const auto c1 = static_cast<unsigned char>(LowerAscii(s1[i]));
    const auto c2 = static_cast<unsigned char>(LowerAscii(s2[i]));
    if (c1 != c2) return c1 < c2 ? -1 : 1;
  }
  if (s1.size() == s2.size()) return 0;
  // When one text is the start of the other, the shorter comes first: "ab" is below "abc".
  return s1.size() < s2.size() ? -1 : 1;
}

bool TextEqualsAscii(std::string_view s1, std::string_view s2) {
  return s1.size() == s2.size() && CompareTextAscii(s1, s2) == 0;
}

template <class V, class T>
void EraseValue(V& vector, const T& value) {
  // Removes the first match only, and a value that is not there is no error; callers rely on that
  // when they withdraw something already gone.
  auto it = std::find(vector.begin(), vector.end(), value);
  if (it != vector.end()) vector.erase(it);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TObject, TPersistent

TObject::~TObject() = default;

// The source decides how to copy itself: a class that does not know the source's type ends up
// here, and the source's AssignTo gets its chance.
void TPersistent::Assign(const TPersistent& source) { source.AssignTo(*this); }

// Reached when neither side knows the other; the exception names both classes.
void TPersistent::AssignTo(TPersistent& dest) const { throw EAssignError(ClassName(), dest.ClassName()); }

// ---------------------------------------------------------------------------------------------
// TComponent

TComponent::TComponent(TComponent* owner) {
  // Registration must be the last thing that can throw here: once the owner holds the pointer, a
  // failure would leave it with an object that the new-expression frees.
  if (owner != nullptr) {
    owner->components_.push_back(this);
    owner_ = owner;
  }
}

TComponent::~TComponent() {
  destroying_ = true;
  // Each entry is taken out of both lists before its receiver runs, so a receiver that destroys
  // components or withdraws requests cannot invalidate the walk.
  for (;;) {
    TComponent* other;
    {
      // The lock covers only the list access. The receiver below may call back into
      // RemoveFreeNotification, which takes this same non-recursive mutex, so holding it across
      // the call would deadlock.
      std::lock_guard<std::mutex> lock(notifyLock_);
      if (freeNotifies_.empty()) break;
      other = freeNotifies_.back();
      freeNotifies_.pop_back();
    }
    // Registration is mutual, so the other side's entry for this component goes too; otherwise its
    // own destructor would later call a dead object.
    other->DropNotifier(this);
    other->Notification(this, opRemove);
  }
  DestroyComponents();
  // Still owned means the destructor was not started by the owner's DestroyComponents, which
  // clears owner_ first; the owner must then forget the pointer or it would delete it again.
  if (owner_ != nullptr) owner_->RemoveComponent(this);
}

TComponent* TComponent::Components(int32_t index) const {
  if (index < 0 || index >= ComponentCount()) {
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  }
  return components_[static_cast<size_t>(index)];
}

void TComponent::InsertComponent(TComponent* component) {
  // Null, a component already owned here and the component itself are ignored without a notice.
  if (component == nullptr || component->owner_ == this || component == this) return;
  components_.reserve(components_.size() + 1);  // may throw; nothing has changed yet
  if (component->owner_ != nullptr) component->owner_->RemoveComponent(component);
  components_.push_back(component);
  component->owner_ = this;
  Notification(component, opInsert);
}

void TComponent::RemoveComponent(TComponent* component) {
  if (component == nullptr || component->owner_ != this) return;
  EraseValue(components_, component);
  component->owner_ = nullptr;
  // An owner in its destructor gets no notice; this happens when a component being destroyed
  // deletes a sibling that is still in the list.
  if (!destroying_) Notification(component, opRemove);
}

void TComponent::DestroyComponents() {
  // The list is read afresh on each pass, since the destructor of one component may destroy or
  // remove others.
  while (!components_.empty()) {
    TComponent* last = components_.back();
    components_.pop_back();
    // Cleared before the delete so that the component's destructor does not call back into
    // RemoveComponent.
    last->owner_ = nullptr;
    delete last;  // the owner's list held the ownership
  }
}

void TComponent::FreeNotification(TComponent* component) {
  if (component == nullptr || component == this) return;
  // Each side records the other, so whichever is destroyed first notifies the survivor. The two
  // locks are taken one after the other and never together, so two threads linking the same pair
  // in opposite directions cannot block each other.
  AddNotifier(component);
  component->AddNotifier(this);
}

void TComponent::RemoveFreeNotification(TComponent* component) {
  if (component == nullptr) return;
  DropNotifier(component);
  component->DropNotifier(this);
}

void TComponent::Notification(TComponent* /*component*/, TOperation /*operation*/) {}

void TComponent::AddNotifier(TComponent* component) {
  std::lock_guard<std::mutex> lock(notifyLock_);
  // A second request for the same component adds nothing, so it is notified once and one
  // withdrawal is enough.
  if (std::find(freeNotifies_.begin(), freeNotifies_.end(), component) == freeNotifies_.end()) {
    freeNotifies_.push_back(component);
  }
}

void TComponent::DropNotifier(TComponent* component) {
  std::lock_guard<std::mutex> lock(notifyLock_);
  EraseValue(freeNotifies_, component);
}

// ---------------------------------------------------------------------------------------------
// TCollectionItem, TCollection

TCollectionItem::TCollectionItem(TCollection* collection) {
  if (collection != nullptr) collection->InsertItem(this);
}

TCollectionItem::~TCollectionItem() {
  if (collection_ != nullptr) collection_->RemoveItem(this);
}

void TCollectionItem::SetCollection(TCollection* collection) {
  if (collection == collection_) return;
  // The old collection sends its extracting notice before the new one takes the item. The item
  // also gets a new id from the new collection.
  if (collection_ != nullptr) collection_->RemoveItem(this);
  if (collection != nullptr) {
    collection->InsertItem(this);
    collection->Notify(this, cnAdded);
    collection->Changed();
  }
}

int32_t TCollectionItem::Index() const {
  if (collection_ == nullptr) return -1;
  const auto& items = collection_->items_;
  auto it = std::find(items.begin(), items.end(), this);
  // The place is searched for rather than stored, so it stays right after other items move, at a
  // cost that grows with the collection.
  return it == items.end() ? -1 : static_cast<int32_t>(it - items.begin());
}

void TCollectionItem::SetIndex(int32_t index) {
  if (collection_ == nullptr) return;
  const int32_t current = Index();
  if (index == current) return;
  auto& items = collection_->items_;
  if (index < 0 || index >= static_cast<int32_t>(items.size())) {
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  }
  items.erase(items.begin() + current);
  // The index is the item's final place, counted after its removal: in A, B, C, moving A to 2
  // leaves B, C and then gives B, C, A.
  items.insert(items.begin() + index, this);
  collection_->Changed();
}

TCollection::TCollection(TCollectionItemClass itemClass) : itemClass_(std::move(itemClass)) {}

TCollection::~TCollection() {
  updateCount_ = 1;  // no Update notices while the collection goes
  while (!items_.empty()) delete items_.back();
}

TCollectionItem* TCollection::Add() {
  items_.reserve(items_.size() + 1);  // so that the item's constructor cannot fail to join
  TCollectionItem* item = itemClass_ ? itemClass_(this) : nullptr;
  if (item == nullptr) throw EListError("The collection has no item class");
  if (item->collection_ != this) {
    // The item class built an item outside this collection.
    item->SetCollection(this);
    // SetCollection has already sent the added and changed notices, so falling through would send
    // them twice.
    return item;
  }
  Notify(item, cnAdded);
  Changed();
  return item;
}

TCollectionItem* TCollection::Insert(int32_t index) {
  if (index < 0 || index > Count()) {
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  }
  // The item is appended first and then moved, so the added notice goes out while it is still at
  // the end.
  TCollectionItem* item = Add();
  item->SetIndex(index);
  return item;
}

void TCollection::Delete(int32_t index) {
  TCollectionItem* item = Items(index);
  // Sent while the item is still whole and in its place. Its destructor then calls RemoveItem,
  // which sends cnExtracting as a second notice.
  Notify(item, cnDeleting);
  delete item;  // leaves the collection in its destructor
}

void TCollection::Clear() {
  if (items_.empty()) return;
  // Each deletion calls Changed; inside the update these calls stay silent and EndUpdate sends one
  // Update for them all.
  BeginUpdate();
  while (!items_.empty()) {
    TCollectionItem* item = items_.back();
    Notify(item, cnDeleting);
    delete item;
  }
  EndUpdate();
}

TCollectionItem* TCollection::Items(int32_t index) const {
  if (index < 0 || index >= Count()) {
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  }
  return items_[static_cast<size_t>(index)];
}

TCollectionItem* TCollection::FindItemID(int32_t id) const {
  for (TCollectionItem* item : items_) {
    if (item->id_ == id) return item;
  }
  return nullptr;
}

void TCollection::Assign(const TPersistent& source) {
  const auto* other = dynamic_cast<const TCollection*>(&source);
  if (other == nullptr) {
    TPersistent::Assign(source);
    return;
  }
  // Must come before Clear, which would otherwise destroy the very items to be copied.
  if (other == this) return;
  BeginUpdate();
  try {
    Clear();
    for (TCollectionItem* item : other->items_) Add()->Assign(*item);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TCollection::EndUpdate() {
  // An EndUpdate without its BeginUpdate is ignored, so the count cannot fall below zero.
  if (updateCount_ == 0) return;
  if (--updateCount_ == 0) Changed();
}

void TCollection::Notify(TCollectionItem* /*item*/, TCollectionNotification /*action*/) {}

void TCollection::Update(TCollectionItem* /*item*/) {}

void TCollection::Changed() {
  if (updateCount_ == 0) Update(nullptr);
}

void TCollection::InsertItem(TCollectionItem* item) {
  items_.push_back(item);
  item->collection_ = this;
  // Ids count upwards and do not follow the index, so an item keeps its id when it is moved within
  // the collection.
  item->id_ = nextId_++;
}

void TCollection::RemoveItem(TCollectionItem* item) {
  // The notice comes first, while the item can still be found in the list and still knows its
  // collection.
  Notify(item, cnExtracting);
  EraseValue(items_, item);
  item->collection_ = nullptr;
  Changed();
}

// ---------------------------------------------------------------------------------------------
// TStrings

int32_t TStrings::Add(const std::string& text) {
  const int32_t index = Count();
  Insert(index, text);
  return index;
}

int32_t TStrings::AddObject(const std::string& text, TObject* object) {
  const int32_t index = Add(text);
  PutObject(index, object);
  return index;
}

void TStrings::AddStrings(const TStrings& strings) {
  BeginUpdate();
  try {
    // The count is taken once, so that adding a list to itself does not chase its own growing end.
    const int32_t count = strings.Count();
    for (int32_t i = 0; i < count; ++i) AddObject(strings.Get(i), strings.GetObject(i));
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TStrings::InsertObject(int32_t index, const std::string& text, TObject* object) {
  Insert(index, text);
  PutObject(index, object);
}

void TStrings::Exchange(int32_t index1, int32_t index2) {
  BeginUpdate();
  try {
    // Both the text and the object are saved first, because the Put below overwrites them.
    const std::string text = Get(index1);
    TObject* object = GetObject(index1);
    Put(index1, Get(index2));
    PutObject(index1, GetObject(index2));
    Put(index2, text);
    PutObject(index2, object);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TStrings::Move(int32_t curIndex, int32_t newIndex) {
  if (curIndex == newIndex) return;
  BeginUpdate();
  try {
    const std::string text = Get(curIndex);
    TObject* object = GetObject(curIndex);
    Delete(curIndex);
    // The new index refers to the list after the deletion, so it is the entry's final place.
    InsertObject(newIndex, text, object);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

int32_t TStrings::IndexOf(const std::string& text) const {
  const int32_t count = Count();
  for (int32_t i = 0; i < count; ++i) {
    if (CompareStrings(Get(i), text) == 0) return i;
  }
  return -1;
}

int32_t TStrings::IndexOfName(const std::string& name) const {
  const int32_t count = Count();
  for (int32_t i = 0; i < count; ++i) {
    const std::string entry = Get(i);
    const size_t separator = entry.find(nameValueSeparator_);
    // An entry without a separator has no name and never matches. Names ignore ASCII case whatever
    // CompareStrings does, and the first match wins.
    if (separator != std::string::npos &&
        TextEqualsAscii(std::string_view(entry).substr(0, separator), name)) {
      return i;
    }
  }
  return -1;
}

int32_t TStrings::IndexOfObject(const TObject* object) const {
  const int32_t count = Count();
  for (int32_t i = 0; i < count; ++i) {
    if (GetObject(i) == object) return i;
  }
  return -1;
}

std::string TStrings::Names(int32_t index) const {
  std::string entry = Get(index);
  const size_t separator = entry.find(nameValueSeparator_);
  if (separator == std::string::npos) return {};
  entry.resize(separator);
  return entry;
}

std::string TStrings::Values(const std::string& name) const {
  const int32_t index = IndexOfName(name);
  // A missing name and a name with nothing after the separator both give an empty string;
  // IndexOfName tells them apart.
  return index < 0 ? std::string() : ValueFromIndex(index);
}

void TStrings::SetValues(const std::string& name, const std::string& value) {
  int32_t index = IndexOfName(name);
  // An empty value removes the entry instead of storing a name with nothing behind it.
  if (value.empty()) {
    if (index >= 0) Delete(index);
    return;
  }
  if (index < 0) index = Add(std::string());
  Put(index, name + nameValueSeparator_ + value);
}

std::string TStrings::ValueFromIndex(int32_t index) const {
  const std::string entry = Get(index);
  const size_t separator = entry.find(nameValueSeparator_);
  return separator == std::string::npos ? std::string() : entry.substr(separator + 1);
}

void TStrings::SetValueFromIndex(int32_t index, const std::string& value) {
  if (value.empty()) {
    if (index >= 0) Delete(index);
    return;
  }
  if (index < 0) index = Add(std::string());
  Put(index, Names(index) + nameValueSeparator_ + value);
}

std::string TStrings::Text() const {
  std::string result;
  const int32_t count = Count();
  for (int32_t i = 0; i < count; ++i) {
    result += Get(i);
    // The last entry gets its line end too, so a list holding one empty entry gives "\r\n" while
    // an empty list gives "".
    result += "\r\n";
  }
  return result;
}

void TStrings::SetText(std::string_view text) {
  BeginUpdate();
  try {
    Clear();
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t end = text.find_first_of("\r\n", pos);
      if (end == std::string_view::npos) {
        Add(std::string(text.substr(pos)));
        break;
      }
      Add(std::string(text.substr(pos, end - pos)));
      pos = end + 1;
      // CR LF counts as one line end, CR or LF alone as one each: "a\r\n\nb" gives "a", "" and
      // "b". A line end that closes the text adds no empty entry, which matches what Text writes.
      if (text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

namespace {

bool NeedsQuotes(std::string_view entry) {
  // An empty entry is written as "" in quotes; otherwise a list of one empty entry would read back
  // as a list of none.
  if (entry.empty()) return true;
  for (const char c : entry) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '"' || c == ',') return true;
  }
  return false;
}

bool IsCommaBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

}  // namespace

std::string TStrings::CommaText() const {
  std::string result;
  const int32_t count = Count();
  for (int32_t i = 0; i < count; ++i) {
    if (i > 0) result += ',';
    const std::string entry = Get(i);
    if (!NeedsQuotes(entry)) {
      result += entry;
      continue;
    }
    result += '"';
    for (const char c : entry) {
      // A quote inside an entry is doubled, so say "hi" is written as "say ""hi""" and
      // SetCommaText can tell it from the closing quote.
      if (c == '"') result += '"';
      result += c;
    }
    result += '"';
  }
  return result;
}

void TStrings::SetCommaText(std::string_view text) {
  BeginUpdate();
  try {
    Clear();
    size_t pos = 0;
    const size_t size = text.size();
    while (pos < size && IsCommaBlank(text[pos])) ++pos;
    while (pos < size) {
      // One item: quoted parts and plain characters up to a comma or a blank outside quotes.
      std::string item;
      while (pos < size && text[pos] != ',' && !IsCommaBlank(text[pos])) {
        // A quote may open in the middle of an item, and the parts are joined: a"b c"d is the one
        // item ab cd.
        if (text[pos] != '"') {
          item += text[pos++];
          continue;
        }
        ++pos;  // opening quote; "" inside stands for one quote, an unclosed quote runs to the end
        while (pos < size) {
          if (text[pos] == '"') {
            if (pos + 1 < size && text[pos + 1] == '"') {
              item += '"';
              pos += 2;
              continue;
            }
            ++pos;
            break;
          }
          item += text[pos++];
        }
      }
      Add(item);
      while (pos < size && IsCommaBlank(text[pos])) ++pos;
      // Blanks alone also separate items, so the comma is optional: a b, "c,d", gives a, b, c,d
      // and, for the trailing comma, an empty item.
      if (pos < size && text[pos] == ',') {
        ++pos;
        while (pos < size && IsCommaBlank(text[pos])) ++pos;
        if (pos == size) Add(std::string());  // a trailing comma ends with an empty item
      }
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TStrings::Assign(const TPersistent& source) {
  const auto* other = dynamic_cast<const TStrings*>(&source);
  if (other == nullptr) {
    TPersistent::Assign(source);
    return;
  }
  if (other == this) return;
  BeginUpdate();
  try {
    Clear();
    // Copied before the strings, so the entries split into names and values as they do in the
    // source.
    nameValueSeparator_ = other->nameValueSeparator_;
    AddStrings(*other);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TStrings::BeginUpdate() {
  // Called before the count rises, because TStringList::Changing only fires OnChanging at a count
  // of zero. If the handler throws, the count is untouched, which is why callers put BeginUpdate
  // outside their try block.
  if (updateCount_ == 0) SetUpdateState(true);
  ++updateCount_;
}

void TStrings::EndUpdate() {
  if (updateCount_ == 0) return;
  // Here the count falls first, so that TStringList::Changed sees zero and fires OnChange once for
  // the whole update.
  if (--updateCount_ == 0) SetUpdateState(false);
}

void TStrings::Put(int32_t index, const std::string& text) {
  // Fetched before Delete, which drops the object along with its entry; this general form suits
  // lists that can only delete and insert.
  TObject* object = GetObject(index);
  Delete(index);
  InsertObject(index, text, object);
}

TObject* TStrings::GetObject(int32_t /*index*/) const { return nullptr; }

void TStrings::PutObject(int32_t /*index*/, TObject* /*object*/) {}

void TStrings::SetUpdateState(bool /*updating*/) {}

int32_t TStrings::CompareStrings(const std::string& s1, const std::string& s2) const {
  return CompareTextAscii(s1, s2);
}

void TStrings::Error(int32_t index) {
  throw EListError("List index out of bounds (" + std::to_string(index) + ")");
}

// ---------------------------------------------------------------------------------------------
// TStringList

TStringList::~TStringList() {
  // The handlers are dropped first, so that an object's destructor that touches the list cannot
  // call them.
  OnChanging = nullptr;
  OnChange = nullptr;
  for (const TStringItem& item : list_) FreeObject(item.object);
}

int32_t TStringList::AddObject(const std::string& text, TObject* object) {
  int32_t index = Count();
  // Find also sets the index when nothing matches, to the place that keeps the order. In an
  // unsorted list it is not called and the index stays at the end. Where duplicates are accepted,
  // a new entry goes before its equals.
  if (sorted_ && Find(text, index)) {
    if (duplicates_ == dupIgnore) return index;
    if (duplicates_ == dupError) throw EListError("String list does not allow duplicates");
  }
  InsertItem(index, text, object);
  return index;
}

void TStringList::Insert(int32_t index, const std::string& text) {
  // A position chosen by the caller could break the order that the binary search in Find needs.
  // AddObject avoids this check by calling InsertItem with the place Find gave it.
  if (sorted_) throw EListError("Operation not allowed on sorted list");
  if (index < 0 || index > Count()) Error(index);
  InsertItem(index, text, nullptr);
}

void TStringList::InsertItem(int32_t index, const std::string& text, TObject* object) {
  Changing();
  list_.insert(list_.begin() + index, TStringItem{text, object});
  Changed();
}

void TStringList::Delete(int32_t index) {
  CheckIndex(index);
  Changing();
  TObject* object = list_[static_cast<size_t>(index)].object;
  list_.erase(list_.begin() + index);
  // Freed only after the entry is gone, so the object's destructor cannot reach its own dangling
  // pointer through the list.
  FreeObject(object);
  Changed();
}

void TStringList::Clear() {
  if (list_.empty()) return;
  Changing();
  std::vector<TStringItem> old;
  // The list is already empty when the objects are destroyed, so code run by their destructors
  // sees no half-cleared entries.
  old.swap(list_);
  for (const TStringItem& item : old) FreeObject(item.object);
  Changed();
}

void TStringList::Exchange(int32_t index1, int32_t index2) {
  CheckIndex(index1);
  CheckIndex(index2);
  Changing();
  // Text and object swap together, so no owned object is freed, as would happen by way of
  // PutObject.
  std::swap(list_[static_cast<size_t>(index1)], list_[static_cast<size_t>(index2)]);
  Changed();
}

void TStringList::Move(int32_t curIndex, int32_t newIndex) {
  if (sorted_) throw EListError("Operation not allowed on sorted list");
  CheckIndex(curIndex);
  CheckIndex(newIndex);
  if (curIndex == newIndex) return;
  Changing();
  TStringItem item = std::move(list_[static_cast<size_t>(curIndex)]);
  list_.erase(list_.begin() + curIndex);
  list_.insert(list_.begin() + newIndex, std::move(item));
  Changed();
}

std::string TStringList::Text() const {
  size_t length = 0;
  // The two extra bytes are the CR LF after each entry, so the result is allocated once.
  for (const TStringItem& item : list_) length += item.text.size() + 2;
  std::string result;
  result.reserve(length);
  for (const TStringItem& item : list_) {
    result += item.text;
    result += "\r\n";
  }
  return result;
}

int32_t TStringList::IndexOf(const std::string& text) const {
  if (!sorted_) return TStrings::IndexOf(text);
  int32_t index = 0;
  return Find(text, index) ? index : -1;
}

bool TStringList::Find(const std::string& text, int32_t& index) const {
  if (!sorted_) {
    // An unsorted list is searched from the front, and a miss gives the end as the place to add.
    index = TStrings::IndexOf(text);
    if (index >= 0) return true;
    index = Count();
    return false;
  }
  // The first entry not below `text`, so that among equal entries the first is found.
  int32_t low = 0;
  int32_t high = Count();
  while (low < high) {
    // With a, c, c, e and the text c, the middles 2, 1 and 0 narrow the range to index 1, the
    // first c. With d the search ends at 3, where d would belong, and returns false.
    const int32_t middle = low + (high - low) / 2;
    if (CompareStrings(list_[static_cast<size_t>(middle)].text, text) < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  index = low;
  return low < Count() && CompareStrings(list_[static_cast<size_t>(low)].text, text) == 0;
}

void TStringList::Sort() {
  Changing();
  // A stable sort, so entries that compare equal, such as "A" and "a" when case is ignored, keep
  // their order.
  std::stable_sort(list_.begin(), list_.end(), [this](const TStringItem& a, const TStringItem& b) {
    return CompareStrings(a.text, b.text) < 0;
  });
  Changed();
}

void TStringList::SetSorted(bool sorted) {
  if (sorted == sorted_) return;
  // Sorted before the flag is set, so Find does not use its binary search on a list still out of
  // order. Switching the flag off leaves the order as it is.
  if (sorted) Sort();
  sorted_ = sorted;
}

void TStringList::SetCaseSensitive(bool caseSensitive) {
  if (caseSensitive == caseSensitive_) return;
  caseSensitive_ = caseSensitive;
  // The order depends on the comparison: "a" comes before "B" when case is ignored and after it
  // when case counts. Without sorting again, Find could miss entries.
  if (sorted_) Sort();
}

std::string TStringList::Get(int32_t index) const {
  CheckIndex(index);
  return list_[static_cast<size_t>(index)].text;
}

void TStringList::Put(int32_t index, const std::string& text) {
  if (sorted_) throw EListError("Operation not allowed on sorted list");
  CheckIndex(index);
  Changing();
  // Changed in place, so the entry's object stays attached and is not freed, unlike the delete and
  // insert of the base.
  list_[static_cast<size_t>(index)].text = text;
  Changed();
}

TObject* TStringList::GetObject(int32_t index) const {
  CheckIndex(index);
  return list_[static_cast<size_t>(index)].object;
}

void TStringList::PutObject(int32_t index, TObject* object) {
  CheckIndex(index);
  Changing();
  TObject* old = std::exchange(list_[static_cast<size_t>(index)].object, object);
  // Storing the same object again must not free it, since the entry would then hold a dead
  // pointer. The old object goes only after the new one is in the slot.
  if (old != object) FreeObject(old);
  Changed();
}

void TStringList::SetUpdateState(bool updating) {
  if (updating) {
    Changing();
  } else {
    Changed();
  }
}

int32_t TStringList::CompareStrings(const std::string& s1, const std::string& s2) const {
  if (!caseSensitive_) return CompareTextAscii(s1, s2);
  const int result = s1.compare(s2);
  // Reduced to -1, 0 or 1, the same results CompareTextAscii gives.
  return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

void TStringList::Changing() {
  if (UpdateCount() == 0 && OnChanging) OnChanging(this);
}

void TStringList::Changed() {
  if (UpdateCount() == 0 && OnChange) OnChange(this);
}

void TStringList::CheckIndex(int32_t index) const {
  if (index < 0 || index >= Count()) Error(index);
}

void TStringList::FreeObject(TObject* object) const {
  // Without ownership the objects belong to the caller and are left alone; an entry without an
  // object is harmless, as deleting null does nothing.
  if (ownsObjects_) delete object;
}

}  // namespace quill
