/*
 * Checks the store that remembers, for each URL, the parameters of an authentication scheme.
 * RememberAuthentication copies both into a new item of the store's collection and returns a
 * pointer to it; the tests look at what is copied, what is stripped from the URL, what a failing
 * call leaves behind and how items and store are freed.
 */
#include "Protocols/IdAuthenticationManager.h"

#include <gtest/gtest.h>

#include "Protocols/IdAuthentication.h"
#include "System/IdException.h"

using namespace quill;

TEST(TIdAuthStoreTest, RemembersParametersPerUrl) {
  TIdAuthStore store;
  TIdBasicAuthentication basic;
  basic.SetUsername("quill");
  basic.SetPassword("secret");
  basic.Parameters().Add("realm: \"Files\"");

  TIdURI uri("http://quill:secret@h:8080/private/a.txt?x=1#part");
  // The returned item belongs to the store, as the two checks on its place and collection show, so
  // the test does not delete it.
  TIdAuthenticationItem* item = store.RememberAuthentication(basic, uri);
  ASSERT_EQ(store.Count(), 1);
  EXPECT_EQ(store.Items(0), item);
  EXPECT_EQ(item->Collection(), &store.AuthenticationItems());

  // The item's URL has neither user information nor fragment; the caller's URL got the full
  // composition as its FullText.
  EXPECT_EQ(item->ItemURI().Host(), "h");
  EXPECT_EQ(item->ItemURI().Port(), "8080");
  EXPECT_EQ(item->ItemURI().Username(), "");
  EXPECT_EQ(item->ItemURI().Password(), "");
  EXPECT_EQ(item->ItemURI().Fragment(), "");
  EXPECT_EQ(item->ItemURI().FullText(), "http://h:8080/private/a.txt?x=1");
  EXPECT_EQ(uri.FullText(), "http://quill:secret@h:8080/private/a.txt?x=1#part");

  // The setters wrote their lines first, so the order is Username, Password, realm.
  ASSERT_EQ(item->ItemParameters().Count(), 3);
  EXPECT_EQ(item->ItemParameters().Strings(0), "Username: quill");
  EXPECT_EQ(item->ItemParameters().Strings(2), "realm: \"Files\"");

  // A copy: later changes of the scheme do not reach the store.
  basic.SetUsername("other");
  EXPECT_EQ(item->ItemParameters().Strings(0), "Username: quill");

  TIdURI second("http://h/other/");
  store.RememberAuthentication(basic, second);
  ASSERT_EQ(store.Count(), 2);
  EXPECT_EQ(store.Items(1)->ItemURI().Path(), "/other/");
}

// The exception has to come before an item is added, or the store would keep an entry without a
// usable URL.
TEST(TIdAuthStoreTest, UrlWithoutHostAddsNothing) {
  TIdAuthStore store;
  TIdBasicAuthentication basic;
  TIdURI relative("page.html");
  EXPECT_THROW(store.RememberAuthentication(basic, relative), EIdURIException);
  EXPECT_EQ(store.Count(), 0);
}

// The store is created through its owner and is not deleted here. An item may be deleted directly:
// it takes itself out of the collection, so the count drops to 1 and the other item moves on
// untouched.
TEST(TIdAuthStoreTest, OwnedByItsOwnerAndItemsLeaveWhenFreed) {
  TComponent owner;
  auto* store = owner.CreateOwned<TIdAuthStore>();
  TIdBasicAuthentication basic;
  TIdURI a("http://a/"), b("http://b/");
  store->RememberAuthentication(basic, a);
  TIdAuthenticationItem* second = store->RememberAuthentication(basic, b);
  delete second;
  ASSERT_EQ(store->Count(), 1);
  EXPECT_EQ(store->Items(0)->ItemURI().Host(), "a");

  // This item stands alone, outside a collection. The scheme never had credentials or a realm, so
  // the source has no parameter lines and the copy has none either.
  TIdAuthenticationItem copy;
  copy.Assign(*store->Items(0));
  EXPECT_EQ(copy.ItemURI().Host(), "a");
  EXPECT_EQ(copy.ItemParameters().Count(), 0);
}
