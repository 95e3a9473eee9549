#pragma once

// A credential store: the parameters of successful authorization schemes, kept per URL. The
// store keeps them in memory only; a client uses it only when one is attached to it.
//
// Secrets: ItemParameters holds the scheme's lines as they were, the "Password" line included.
// Nothing here logs or shows them.

#include <memory>
#include <string>

#include "Core/IdBaseComponent.h"
#include "Protocols/IdURI.h"
#include "System/IdClasses.h"
#include "System/IdExport.h"

namespace quill {

class TIdAuthentication;

class QUILL_EXPORT TIdAuthenticationItem : public TCollectionItem {
 public:
  explicit TIdAuthenticationItem(TCollection* collection = nullptr);
  ~TIdAuthenticationItem() override;

  std::string ClassName() const override { return "TIdAuthenticationItem"; }

  // The URL the parameters belong to, without user information and fragment. Owned.
  TIdURI& ItemURI() { return *itemURI_; }
  const TIdURI& ItemURI() const { return *itemURI_; }
  // A copy of the scheme's parameter lines. Owned.
  TStringList& ItemParameters() { return *itemParameters_; }
  const TStringList& ItemParameters() const { return *itemParameters_; }

  // Copies URL and parameters of another item; other sources go to TPersistent::Assign.
  void Assign(const TPersistent& source) override;

 private:
  std::unique_ptr<TIdURI> itemURI_;
  std::unique_ptr<TStringList> itemParameters_;
};

class QUILL_EXPORT TIdAuthStore : public TIdBaseComponent {
 public:
  TIdAuthStore() { Initialize(); }
  explicit TIdAuthStore(TComponent* AOwner) : TIdBaseComponent(AOwner) { Initialize(); }
  ~TIdAuthStore() override;

  std::string ClassName() const override { return "TIdAuthStore"; }

  // Adds an item for `uri`: its ItemURI parses uri.BaseText() (which also sets uri's FullText to
  // the full composition) and its ItemParameters copies the lines of scheme.Parameters(). Throws
  // EIdURIException as BaseText does when `uri` has no protocol or host; nothing is added then.
  TIdAuthenticationItem* RememberAuthentication(const TIdAuthentication& scheme, TIdURI& uri);

  // The remembered items, oldest first (each a TIdAuthenticationItem).
  TOwnedCollection& AuthenticationItems() { return *items_; }
  const TOwnedCollection& AuthenticationItems() const { return *items_; }
  // The number of kept logins.
  int32_t Count() const { return items_->Count(); }
  // The kept login at `index` (0-based); EListError for an index out of range. Not owned.
  TIdAuthenticationItem* Items(int32_t index) const;

 private:
  void Initialize();

  std::unique_ptr<TOwnedCollection> items_;
};

}  // namespace quill
