// The records a client starts: new items and revisions compared whole as JSON, and the item IDs
// that nonces and actors make.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh/peer/testing/peer_testing.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/filesystem_testing.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/record/validate.h"
#include "mesh/space/client.h"
#include "mesh/space/testing/client_node.h"
#include "runtime/testing/block_on.h"

namespace qtb::space {
namespace {

// Each test gets its own random owner_ key and opens a client for a chosen key. The records that
// MakeRecord returns are compared with JSON put together by hand, so a member added, dropped or
// moved in the written form fails the test.
class RecordsTest : public testing::ClientNodeTest {
 protected:
  std::shared_ptr<Client> Open(const record::Key& key) { return OpenOrFail(key); }

  record::Key owner_ = record::NewKey({});
};

bool IsHex64(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(RecordsTest, ANewItemInTheRootHasAnEmptyPathClockOneAndAFreshNonce) {
  auto client = Open(owner_);
  ASSERT_TRUE(client);
  const record::Record r = client->MakeRecord("file", "create", {});
  // The nonce is random, so its form is checked first and its value is then spliced into the
  // wanted text.
  ASSERT_TRUE(IsHex64(r.nonce)) << r.nonce;
  // The ID is computed again from space, path, actor and nonce, which pins the inputs MakeRecord
  // uses. The text has no "previous" and no "signature": a first record has neither yet, and empty
  // members are not written.
  const std::string want =
      R"({"version":3,"capability":)" + json::Write(owner_.capability) + R"(,"id":")" +
      record::itemID(owner_.capability.Space(), {}, owner_.capability.Public(), r.nonce) +
      R"(","kind":"file","action":"create","path":[],"nonce":")" + r.nonce + R"(","clock":1})";
  EXPECT_EQ(json::Write(r), want);
  EXPECT_EQ(r.id.size(), 36u);

  // A folder below: the path is copied as given.
  const record::Record folder = client->MakeRecord("folder", "create", {"f1", "f2"});
  EXPECT_EQ(folder.path, (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(folder.id, record::itemID(owner_.capability.Space(), {"f1", "f2"},
                                      owner_.capability.Public(), folder.nonce));

  // Same kind, name and folder: another nonce, another item.
  const record::Record again = client->MakeRecord("file", "create", {});
  EXPECT_NE(again.nonce, r.nonce);
  EXPECT_NE(again.id, r.id);
}

TEST_F(RecordsTest, ARevisionContinuesTheSignedPreviousOneClockHigher) {
  auto client = Open(owner_);
  ASSERT_TRUE(client);
  record::Record first = client->MakeRecord("file", "create", {});
  // Whatever Seal puts into the record has to be there before SignRecord, as a later change would
  // no longer match the signature.
  record::testing::Seal(first, owner_, "notes.txt");
  ASSERT_TRUE(client->SignRecord(first));
  ASSERT_TRUE(record::Validate(nullptr, first)) << "signed by the client's key";
  // The ID comes from first and the clock is 1 + 1 = 2, but the path is the argument, not the
  // previous path. The wanted text has no nonce, so a moved item keeps its ID.
  const record::Record second = client->MakeRecord("file", "update", {"moved"}, &first);
  const std::string want = R"({"version":3,"capability":)" + json::Write(owner_.capability) +
                           R"(,"id":")" + first.id +
                           R"(","kind":"file","action":"update","path":["moved"],"previous":")" +
                           first.Hash() + R"(","clock":2})";
  EXPECT_EQ(json::Write(second), want);
  // The hash names the signed revision: another signature, another previous.
  record::Record resigned = first;
  // Only the signature differs here, so an unequal hash proves that Hash covers it. A record must
  // therefore be signed before its successor is made.
  resigned.signature.clear();
  EXPECT_NE(second.previous, resigned.Hash());

  record::Record signed_second = second;
  ASSERT_TRUE(client->SignRecord(signed_second));
  const record::Record third = client->MakeRecord("file", "update", {"moved"}, &signed_second);
  EXPECT_EQ(third.clock, 3);
  EXPECT_EQ(third.id, first.id);
  EXPECT_EQ(third.previous, signed_second.Hash());
  EXPECT_TRUE(third.nonce.empty());
}

TEST_F(RecordsTest, AnItemOfASharedKeyIsNamedByItsActor) {
  const record::Key shared = record::testing::Delegate(owner_, {});
  auto client = Open(shared);
  ASSERT_TRUE(client);
  // Guards the last check below: with equal public keys the two IDs compared there would be the
  // same.
  ASSERT_NE(shared.capability.Public(), owner_.capability.Public());
  const record::Record r = client->MakeRecord("file", "create", {});
  EXPECT_EQ(json::Write(r.capability), json::Write(shared.capability)) << "the whole chain";
  EXPECT_EQ(r.id,
            record::itemID(owner_.capability.Space(), {}, shared.capability.Public(), r.nonce));
  // Space, path and nonce are those of the check above, so the actor's public key alone makes the
  // difference.
  EXPECT_NE(r.id,
            record::itemID(owner_.capability.Space(), {}, owner_.capability.Public(), r.nonce));
}

}  // namespace
}  // namespace qtb::space
