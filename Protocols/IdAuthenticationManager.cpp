/*
 * Keeps copies of authorization parameters beside the URL they belong to, in a collection owned by
 * the store. RememberAuthentication appends an item on each call without looking for an earlier
 * one with the same URL, so repeated logins add up.
 */
#include "Protocols/IdAuthenticationManager.h"

#include "Protocols/IdAuthentication.h"

namespace quill {

TIdAuthenticationItem::TIdAuthenticationItem(TCollection* collection)
    : TCollectionItem(collection),
      itemURI_(std::make_unique<TIdURI>()),
      itemParameters_(std::make_unique<TStringList>()) {}

TIdAuthenticationItem::~TIdAuthenticationItem() = default;

void TIdAuthenticationItem::Assign(const TPersistent& source) {
  // The pointer form of dynamic_cast yields null for another type, which then falls through to the
  // base class.
  if (const auto* item = dynamic_cast<const TIdAuthenticationItem*>(&source)) {
    *itemURI_ = *item->itemURI_;
    itemParameters_->Assign(*item->itemParameters_);
    return;
  }
  TCollectionItem::Assign(source);
}

void TIdAuthStore::Initialize() {
  items_ = std::make_unique<TOwnedCollection>(this, TCollection::ItemClass<TIdAuthenticationItem>());
}

TIdAuthStore::~TIdAuthStore() = default;

TIdAuthenticationItem* TIdAuthStore::RememberAuthentication(const TIdAuthentication& scheme,
                                                            TIdURI& uri) {
  // BaseText first: when it throws, no half-filled item is left in the store.
  const std::string base = uri.BaseText();
  auto* item = static_cast<TIdAuthenticationItem*>(items_->Add());
  item->ItemURI().Parse(base);
  item->ItemParameters().Assign(scheme.Parameters());
  return item;
}

TIdAuthenticationItem* TIdAuthStore::Items(int32_t index) const {
  // The cast relies on Initialize, which created the collection with TIdAuthenticationItem as its
  // item class.
  return static_cast<TIdAuthenticationItem*>(items_->Items(index));
}

}  // namespace quill
