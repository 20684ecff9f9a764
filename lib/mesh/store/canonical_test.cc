/*
 * Exercises the store's canonical journal, in which a space's commits are numbered from generation
 * 1 and kept in one file per generation, together with the pin log that keeps chunks from being
 * removed. The tests build signed records and commits with helpers, hand them to ApplyCanonical or
 * CheckCanonical, and compare the exact message, the generation in memory and the files on disk.
 * Records can also enter through ApplyBatch, which stores them without making them canonical, and
 * several tests rest on that difference. Reopening a store over the same root shows what survives
 * on disk, and a fault-injecting disk shows what a failed write leaves behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json.h"
#include "crypto/crypto.h"
#include "mesh/store/fault_disk.h"
#include "mesh/store/pinlog.h"
#include "mesh/store/store.h"
#include "mesh/store/testing/store_testing.h"
#include "mesh/store/testing/test_dir.h"

namespace qtb::store {
namespace {

using record::Record;
using namespace record::testing;
using namespace store::testing;
using testdir::Exists;
using testdir::ReadAll;
using testdir::WriteAll;

// Folds success and failure into one string, so that a single EXPECT_EQ tells the expected refusal
// from both an unexpected success and a refusal for another reason.
std::string Message(const Result<>& result) { return result ? "ok" : result.error().message; }

// Tells a file that was left alone from one replaced by an equal copy, which comparing contents
// cannot show. The stat result is not checked: for a missing path the zeroed struct gives 0.
ino_t Inode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

// Gives each test its own directory, a freshly certified space and a store opened on it. Tests may
// open further stores over the same root while store_ is still alive, to see what the disk alone
// yields.
class CanonicalTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = Open(); }
  std::string root() const { return dir_ / "node"; }
  const std::string& id() const { return space_.key.capability.Space(); }
  // Uses EXPECT rather than ASSERT because gtest's fatal assertions cannot be used in a function
  // that returns a value. A failed opening is therefore reported and returned as null, which the
  // caller has to expect.
  std::unique_ptr<Store> Open(Disk& disk = *DefaultDisk()) {
    auto store = OpenStore(disk, root(), 0);
    EXPECT_TRUE(store) << store.error().message;
    return store ? std::move(*store) : nullptr;
  }
  // Opens a second store from the files on disk and drops it on return, so that damage done behind
  // store_'s back is seen although store_ keeps its own state.
  std::string OpenError() {
    auto store = OpenStore(root(), 0);
    return store ? "opened" : store.error().message;
  }
  // Applies generations 1..n, each with one new file as its head.
  std::vector<Record> ApplyUpTo(std::uint64_t n) {
    // Holds only the files added by this call. With generation 1 already applied, ApplyUpTo(3)
    // applies 2 and 3 and returns two records; when n is not above the current generation it
    // returns none.
    std::vector<Record> files;
    for (std::uint64_t g = store_->CanonicalGeneration(id()) + 1; g <= n; ++g) {
      files.push_back(NewFile(space_.key));
      EXPECT_EQ(Message(store_->ApplyCanonical(
                    Commit(space_, g, {files.back()}, HeadsOf({files.back()})))),
                "ok");
    }
    return files;
  }

  // Declared before store_, so it is destroyed after it: the store is closed before its directory
  // goes away.
  testdir::TestDir dir_;
  CertifiedSpace space_ = NewCertifiedSpace();
  std::unique_ptr<Store> store_;
};

TEST_F(CanonicalTest, GenesisNeedsTheOwnersCertificate) {
  const auto other = NewCertifiedSpace();
  // Carries the right certificate but starts at generation 2. On an empty journal this gets the
  // genesis error, not the gap error.
  auto second = Commit(space_, 2, {}, {});
  second.spec = space_.spec;
  auto without = Commit(space_, 1, {}, {});
  without.spec.reset();
  auto foreign = Commit(space_, 1, {}, {});
  foreign.spec = other.spec;
  auto forged = Commit(space_, 1, {}, {});
  forged.spec->descriptor.copies = 3;  // No longer what the owner signed.
  for (const auto& commit : {second, without, foreign, forged}) {
    EXPECT_EQ(Message(store_->ApplyCanonical(commit)),
              "canonical genesis requires its owner-certified authority");
  }
  EXPECT_EQ(store_->CanonicalGeneration(id()), 0u);
  // A refused genesis must not even leave the directory behind.
  EXPECT_FALSE(Exists(root() + "/canonical"));
}

TEST_F(CanonicalTest, RepeatsConflictsAndGaps) {
  const Record file = NewFile(space_.key);
  const auto genesis = Commit(space_, 1, {file}, HeadsOf({file}));
  ASSERT_EQ(Message(store_->ApplyCanonical(genesis)), "ok");
  const std::string path = JournalPath(root(), id(), 1);
  // The journal file holds exactly the serialized commit, which is what lets a repeat be compared
  // with what is stored.
  EXPECT_EQ(ReadAll(path), json::Write(genesis));
  const ino_t inode = Inode(path);
  const auto revision = store_->Revision();
  ASSERT_EQ(Message(store_->ApplyCanonical(genesis)), "ok");
  EXPECT_EQ(Inode(path), inode) << "an identical repeat writes nothing";
  EXPECT_EQ(store_->Revision(), revision);

  // Only the request ID differs, with the same generation, records and heads. That is enough for a
  // conflict, so a repeat has to match as a whole.
  auto different = genesis;
  different.request_id = std::string(64, 'e');
  EXPECT_EQ(Message(store_->ApplyCanonical(different)),
            "conflicting canonical filesystem generation");
  // Takes another space's certificate but puts this space's root back, so the root still fits
  // while the rest of the spec does not. The answer names the authority rather than the generation
  // conflict, although generation 1 is already taken.
  auto recertified = genesis;
  recertified.spec = NewCertifiedSpace().spec;
  recertified.spec->root = space_.spec.root;
  EXPECT_EQ(Message(store_->ApplyCanonical(recertified)),
            "canonical authority cannot change inside an existing journal");

  // Brings the journal from 1 to 3. Generation 5 then leaves a hole and is refused, while 4 is
  // accepted even with no records and no heads.
  ApplyUpTo(3);
  EXPECT_EQ(Message(store_->ApplyCanonical(Commit(space_, 5, {}, {}))),
            "canonical filesystem generation gap");
  EXPECT_EQ(Message(store_->ApplyCanonical(Commit(space_, 4, {}, {}))), "ok");
  EXPECT_EQ(store_->CanonicalGeneration(id()), 4u);
}

TEST_F(CanonicalTest, CommitFormAndRecordChecks) {
  ApplyUpTo(1);
  // One record copied 257 times, which is enough to fail the form check.
  auto too_many = Commit(space_, 2, std::vector<Record>(257, NewFile(space_.key)), {});
  auto zero = Commit(space_, 0, {}, {});
  auto upper = Commit(space_, 2, {}, {});
  for (auto& c : upper.space) c = static_cast<char>(std::toupper(c));
  auto huge = Commit(space_, 2, {}, {});
  // The quotes keep the text a valid JSON string, so size is the only thing wrong with it. The
  // payload alone already fills kMaxCommitBytes, and the quotes and the other fields push the
  // commit over.
  huge.result.text = "\"" + std::string(kMaxCommitBytes, 'a') + "\"";
  const Record foreign = NewFile(NewCertifiedSpace().key);
  // The revision before this one is a temporary that no store ever sees, so the link to it cannot
  // be resolved.
  const Record orphan = Next(NewFile(space_.key), space_.key);
  const Record stored_elsewhere = NewFile(space_.key);
  // The record is now stored and validly signed, but no commit has carried it. Naming it as a head
  // must fail all the same, because being stored is not being accepted.
  ASSERT_TRUE(store_->ApplyBatch({stored_elsewhere}, true));
  struct Case {
    const char* name;
    record::FilesystemCommit commit;
    std::string error;
  } cases[] = {
      {"257 records", too_many, "invalid canonical filesystem commit"},
      {"generation 0", zero, "invalid canonical filesystem commit"},
      {"uppercase space", upper, "invalid canonical filesystem commit"},
      {"over 4 MiB", huge, "canonical filesystem commit exceeds its bounded size"},
      {"other space", Commit(space_, 2, {foreign}, {}),
       "filesystem commit crosses a space boundary"},
      {"missing previous", Commit(space_, 2, {orphan}, {}),
       "canonical history is missing a previous revision"},
      {"unaccepted head", Commit(space_, 2, {}, HeadsOf({stored_elsewhere})),
       "canonical head is not an accepted signed revision"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Message(store_->ApplyCanonical(c.commit)), c.error);
    // Each refusal must leave generation 1 in place and no file for generation 2. This also keeps
    // the cases independent, since those that ask for generation 2 all need it to be still free.
    EXPECT_EQ(store_->CanonicalGeneration(id()), 1u);
    EXPECT_FALSE(Exists(JournalPath(root(), id(), 2)));
  }

  // A chain inside one commit is checked in clock order, whatever its order in the list; a head
  // accepted by an earlier commit may be named again.
  const Record a = NewFile(space_.key);
  const Record a2 = Next(a, space_.key);
  const Record earlier = NewFile(space_.key);
  ASSERT_EQ(Message(store_->ApplyCanonical(Commit(space_, 2, {earlier}, HeadsOf({earlier})))),
            "ok");
  auto heads = HeadsOf({a2});
  heads[earlier.id] = earlier.Hash();
  // The successor is listed before its predecessor and only the successor is a head. The
  // predecessor still becomes accepted, as the next check shows, because acceptance comes from
  // being carried by a commit and not from being a head.
  ASSERT_EQ(Message(store_->ApplyCanonical(Commit(space_, 3, {a2, a}, heads))), "ok");
  EXPECT_TRUE(store_->CanonicalAccepted(id(), a.Hash()));
  EXPECT_FALSE(store_->CanonicalAccepted(id(), stored_elsewhere.Hash()));
}

TEST_F(CanonicalTest, HeadsFeedAndReopening) {
  const Record a = NewFile(space_.key);
  const Record a2 = Next(a, space_.key);
  const Record pending = NewFile(space_.key);  // Replicated, never named as a head.
  ASSERT_TRUE(store_->ApplyBatch({pending}, true));
  ASSERT_EQ(Message(store_->ApplyCanonical(Commit(space_, 1, {a}, HeadsOf({a})))), "ok");
  ASSERT_EQ(Message(store_->ApplyCanonical(Commit(space_, 2, {a2}, HeadsOf({a2})))), "ok");
  // The requirement is set before the rebuild so that heads are derived under it. The reopened
  // store below needs the same two calls in the same order.
  store_->SetRequireCanonical(true);
  store_->RebuildDerived();
  const auto feed = store_->Changes(store_->epoch(), 0, 100);
  // The feed still lists the pending record, which was applied first and so takes index 0,
  // followed by the two canonical ones. The requirement hides it as a head, not as a change.
  ASSERT_EQ(feed.records.size(), 3u);
  EXPECT_EQ(feed.records[1]->hash, a.Hash());
  EXPECT_EQ(feed.records[2]->hash, a2.Hash());
  EXPECT_EQ(store_->Head(id(), a.id)->hash, a2.Hash());
  EXPECT_EQ(store_->Head(id(), pending.id), nullptr);
  const auto snapshot = store_->filesystemSnapshot(id());
  // Both revisions share one file ID, so the later one takes the place of the earlier and a single
  // head is left.
  ASSERT_EQ(snapshot.heads.size(), 1u);
  EXPECT_EQ(snapshot.generation, 2u);
  EXPECT_EQ(snapshot.revision, store_->Revision());

  // Everything checked on this store was read back from disk. The last step applies generation 3
  // to it, which works only if the journal was resumed at 2.
  auto reopened = Open();
  ASSERT_TRUE(reopened);
  reopened->SetRequireCanonical(true);
  reopened->RebuildDerived();
  EXPECT_EQ(reopened->CanonicalGeneration(id()), 2u);
  EXPECT_EQ(reopened->Head(id(), a.id)->hash, a2.Hash());
  EXPECT_EQ(reopened->Head(id(), pending.id), nullptr);
  EXPECT_TRUE(reopened->CanonicalAccepted(id(), a.Hash()));
  EXPECT_EQ(json::Write(*reopened->CanonicalSpec(id())), json::Write(space_.spec));
  EXPECT_EQ(Message(reopened->ApplyCanonical(Commit(space_, 3, {}, {}))), "ok");
}

TEST_F(CanonicalTest, DamagedJournalsStopTheOpening) {
  ApplyUpTo(2);
  const std::string dir = root() + "/canonical/" + id();
  // An unfinished temporary file is tolerated beside the journal files, unlike the stray entries
  // in the cases below.
  WriteAll(dir + "/.pending-abc", "partial");
  EXPECT_EQ(OpenError(), "opened");

  // Each case breaks the tree in one way and puts it back, so that the next one starts from a
  // sound journal. The last case has nothing to undo and therefore has to stay last.
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::function<void()> undo;
    std::string error;
  } cases[] = {
      {"short file name",
       [&] { std::filesystem::rename(JournalPath(root(), id(), 2), dir + "/2.json"); },
       [&] { std::filesystem::rename(dir + "/2.json", JournalPath(root(), id(), 2)); },
       "damaged canonical filesystem journal"},
      {"another space's directory",
       [&] {
         // The copied file is intact, but it sits under a directory whose name is not the space
         // its commit belongs to. The name and the content must agree for the journal to open.
         std::filesystem::create_directories(root() + "/canonical/" + std::string(64, 'a'));
         std::filesystem::copy(JournalPath(root(), id(), 1),
                               JournalPath(root(), std::string(64, 'a'), 1));
       },
       [&] { std::filesystem::remove_all(root() + "/canonical/" + std::string(64, 'a')); },
       "damaged canonical filesystem journal"},
      {"stray file", [&] { WriteAll(root() + "/canonical/notes", "x"); },
       [&] { std::filesystem::remove(root() + "/canonical/notes"); },
       "invalid canonical filesystem journal directory"},
      {"uppercase space directory",
       [&] { std::filesystem::create_directories(root() + "/canonical/" + std::string(64, 'A')); },
       [&] { std::filesystem::remove_all(root() + "/canonical/" + std::string(64, 'A')); },
       "invalid canonical filesystem journal directory"},
      {"oversized file",
       [&] { WriteAll(JournalPath(root(), id(), 3), std::string(kMaxCommitBytes + 1, ' ')); },
       [&] { std::filesystem::remove(JournalPath(root(), id(), 3)); },
       "unreadable canonical filesystem journal; preserving storage"},
      {"gap", [&] { std::filesystem::remove(JournalPath(root(), id(), 1)); }, [] {},
       "canonical genesis requires its owner-certified authority"},
  };
  // In the gap case generation 2 becomes the first file found, so the opening reports a missing
  // genesis rather than a gap.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    EXPECT_EQ(OpenError(), c.error);
    c.undo();
  }
}

TEST_F(CanonicalTest, OnlyAcceptedRevocationsCount) {
  // In a space with canonical state a replicated revocation counts only once a commit carries it.
  const record::Key friend_key = Delegate(space_.key, {}, record::AllPermissions());
  const Record by_friend = NewFile(friend_key);
  ASSERT_EQ(Message(store_->ApplyCanonical(Commit(space_, 1, {by_friend}, HeadsOf({by_friend})))),
            "ok");
  const Record revoke = RevokeRecord(space_.key, friend_key.capability);
  ASSERT_TRUE(store_->ApplyBatch({revoke}, true));
  // The revocation is stored by now, yet the key still works and its file is still a head. Acting
  // on it here would let plain replication change canonical state.
  EXPECT_TRUE(store_->Authorized(friend_key.capability, "read"));
  EXPECT_NE(store_->Head(id(), by_friend.id), nullptr);
  ASSERT_EQ(Message(store_->ApplyCanonical(Commit(space_, 2, {revoke}, {}))), "ok");
  EXPECT_EQ(Message(store_->Authorized(friend_key.capability, "read")),
            "this key has been revoked");
  // The friend's file was accepted in generation 1, but it stops being a head once generation 2
  // has carried the revocation of the key that wrote it.
  EXPECT_EQ(store_->Head(id(), by_friend.id), nullptr);
}

TEST_F(CanonicalTest, DefaultCertifiedAuthority) {
  EXPECT_FALSE(store_->DefaultCertifiedAuthority());
  ApplyUpTo(1);
  // A second space built on the same descriptor. A default exists while the certified spaces agree
  // on one descriptor; the third space below brings a different one, and the answer becomes empty
  // again.
  const auto shared = NewCertifiedSpace(space_.spec.descriptor);
  ASSERT_EQ(Message(store_->ApplyCanonical(Commit(shared, 1, {}, {}))), "ok");
  ASSERT_TRUE(store_->DefaultCertifiedAuthority());
  EXPECT_EQ(json::Write(*store_->DefaultCertifiedAuthority()), json::Write(space_.spec.descriptor));
  ASSERT_EQ(Message(store_->ApplyCanonical(Commit(NewCertifiedSpace(), 1, {}, {}))), "ok");
  EXPECT_FALSE(store_->DefaultCertifiedAuthority());
}

TEST_F(CanonicalTest, JournalWriteFailureChangesNothingAndCanBeRepeated) {
  // Each disk call of the publication fails in turn; a failure leaves memory unchanged and the
  // same commit applies afterwards (a failed close of a flushed directory is not a failure).
  FaultDisk disk(DefaultDisk());
  const Record file = NewFile(space_.key);
  const auto genesis = Commit(space_, 1, {file}, HeadsOf({file}));
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE(nth);
    // The old store is closed before its directory is removed, and each pass starts from an empty
    // tree, so one pass's failure cannot affect the next.
    store_.reset();
    std::filesystem::remove_all(root());
    disk.Reset();
    auto store = Open(disk);
    // Armed only after the store is open, so the fault can hit nothing but the calls made by
    // ApplyCanonical.
    disk.FailCall(nth);
    auto applied = store->ApplyCanonical(genesis);
    EXPECT_EQ(disk.open_descriptors(), 0);
    // A fault that did not fire means nth is past the last disk call, so every call has had its
    // turn. If publishing took ten calls, passes 1 to 10 would fire and pass 11 would end the
    // loop.
    if (!disk.fired()) {
      ASSERT_TRUE(applied);
      break;
    }
    if (applied) continue;
    EXPECT_EQ(store->CanonicalGeneration(id()), 0u);
    EXPECT_EQ(store->FindRecord(file.Hash()), nullptr);
    // Repeated on the same store without reopening it: the failed attempt must not have left a
    // half-applied state that blocks the retry.
    ASSERT_EQ(Message(store->ApplyCanonical(genesis)), "ok");
    EXPECT_EQ(store->CanonicalGeneration(id()), 1u);
  }
}

TEST_F(CanonicalTest, FailedBatchBlocksPublication) {
  // Declared before the store that uses it, so it outlives that store.
  FaultDisk disk(DefaultDisk());
  auto store = Open(disk);
  disk.FailCall(2, DiskOp::kWrite);
  ASSERT_FALSE(store->ApplyBatch({NewFile(space_.key)}, true));
  // The commit is valid and carries no records of its own. It is refused because of the earlier
  // batch, whose failed write leaves the metadata in need of recovery.
  EXPECT_EQ(Message(store->ApplyCanonical(Commit(space_, 1, {}, {}))),
            "metadata storage needs recovery before filesystem publication");
}

TEST_F(CanonicalTest, ProtectAppendsOnlyUnpinnedChunks) {
  const std::string log = root() + "/filesystem-pins.log";
  const record::Blob a{std::string(64, 'a'), 100}, b{std::string(64, 'b'), 100};
  // Neither chunk has been stored, so a pin may come before its data. The duplicate adds no second
  // line: the log gets a, then b, at 64 characters and a newline each, which makes the 130 bytes
  // checked below.
  ASSERT_TRUE(store_->protectFilesystem({a, b, a}));
  EXPECT_EQ(ReadAll(log), a.hash + "\n" + b.hash + "\n");
  ASSERT_TRUE(store_->protectFilesystem({b, a}));
  EXPECT_EQ(ReadAll(log).size(), 130u) << "already pinned: nothing appended";
  EXPECT_TRUE(store_->retained(a.hash));
  EXPECT_FALSE(store_->protectFilesystem({record::Blob{"xyz", 1}}));
}

TEST_F(CanonicalTest, FalsePinCanStillBeProtected) {
  // A chunk listed as false in "filesystem-pins.json" is not pinned, and protecting it must pin
  // it: being in the map is not being pinned.
  const std::string hash(64, 'c');
  WriteAll(root() + "/filesystem-pins.json", "{\"" + hash + "\":false}");
  auto store = Open();
  EXPECT_FALSE(store->retained(hash));
  ASSERT_TRUE(store->protectFilesystem({record::Blob{hash, 100}}));
  EXPECT_TRUE(store->retained(hash));
  EXPECT_EQ(ReadAll(root() + "/filesystem-pins.log"), hash + "\n");
  // A fresh store must still see the pin, which shows that the appended log line outlasts the
  // false entry and was not just held in memory.
  EXPECT_TRUE(Open()->retained(hash));
}

TEST_F(CanonicalTest, ProtectExistingPinsEveryStoredChunk) {
  std::vector<std::string> hashes;
  for (int i = 0; i < 3; ++i) {
    Bytes bytes(64);
    crypto::RandomBytes(bytes);
    hashes.push_back(crypto::digest(bytes));
    ASSERT_TRUE(store_->PutBlob(hashes.back(), 64, bytes));
  }
  // Takes no list: the pins come from the chunks the store already holds. They then refuse
  // removal, and the log has one line for each of the three.
  ASSERT_TRUE(store_->protectExistingFilesystem());
  for (const auto& h : hashes) {
    EXPECT_TRUE(store_->retained(h));
    EXPECT_EQ(Message(store_->removeBlob(h)), "pending upload retained");
  }
  EXPECT_EQ(ReadAll(root() + "/filesystem-pins.log").size(), 3 * kPinLineSize);
}

// Every file under dir with its content, so a test can show that nothing was written.
std::string Files(const std::string& dir) {
  std::string out;
  if (!Exists(dir)) return out;
  std::vector<std::string> items;
  // Directories are listed too, with empty content, so that creating an empty one also changes the
  // result.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    items.push_back(e.path().string() + "=" + (e.is_directory() ? "" : ReadAll(e.path().string())));
  }
  // Directory iteration has no defined order, so two listings of the same tree could differ
  // without the sort.
  std::sort(items.begin(), items.end());
  for (const auto& item : items) out += item + "\n";
  return out;
}

TEST_F(CanonicalTest, CheckGivesTheApplysAnswerAndWritesNothing) {
  const Record a = NewFile(space_.key);
  const Record a2 = Next(a, space_.key);
  Record forged = NewFile(space_.key);
  forged.clock += 1;  // No longer what was signed.
  const auto genesis = Commit(space_, 1, {a}, HeadsOf({a}));
  auto conflicting = genesis;
  conflicting.request_id = std::string(64, 'e');
  auto upper = Commit(space_, 2, {}, {});
  for (auto& c : upper.space) c = static_cast<char>(std::toupper(c));
  // In order: each case runs against the state the ones before it left.
  struct Case {
    const char* name;
    record::FilesystemCommit commit;
    std::string answer;
  } cases[] = {
      {"gap before genesis", Commit(space_, 2, {}, {}),
       "canonical genesis requires its owner-certified authority"},
      {"genesis", genesis, "ok"},
      {"identical repeat", genesis, "ok"},
      {"conflicting repeat", conflicting, "conflicting canonical filesystem generation"},
      {"forged record", Commit(space_, 2, {forged}, HeadsOf({forged})), "invalid signed metadata"},
      {"uppercase space", upper, "invalid canonical filesystem commit"},
      {"gap", Commit(space_, 3, {}, {}), "canonical filesystem generation gap"},
      {"next generation", Commit(space_, 2, {a2}, HeadsOf({a2})), "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = Files(root());
    const auto generation = store_->CanonicalGeneration(id());
    const std::string checked = Message(store_->CheckCanonical(c.commit));
    EXPECT_EQ(Files(root()), before) << "the check writes nothing";
    EXPECT_EQ(store_->CanonicalGeneration(id()), generation);
    EXPECT_EQ(checked, c.answer);
    // Applying after the check both confirms the answer and moves the state on for the next case,
    // for example from an empty journal to generation 1.
    EXPECT_EQ(Message(store_->ApplyCanonical(c.commit)), checked);
  }
  EXPECT_EQ(store_->CanonicalGeneration(id()), 2u);
  // Generation 2 is now taken, so the forged record is never reached: the conflict is reported
  // first. In the table above the same record, offered while 2 was still free, got the signature
  // error.
  EXPECT_EQ(Message(store_->CheckCanonical(Commit(space_, 2, {forged}, {}))),
            "conflicting canonical filesystem generation");
}

TEST_F(CanonicalTest, UpperCaseRootPassesValidationButNotTheCheck) {
  // The owner signs a certificate whose root names its key in upper-case hex: the signatures
  // hold, but the journal keeps spaces under their lower-case IDs only.
  const Bytes seed = Base64URLDecode(space_.key.seed).value();
  record::FilesystemSpec spec = space_.spec;
  for (auto& c : spec.root.public_key) c = static_cast<char>(std::toupper(c));
  // The signature is made over the object with an empty signature field, hence the clearing first.
  // The root has to be signed before the spec, because the spec's signature covers the root inside
  // it.
  spec.root.signature.clear();
  spec.root.signature = crypto::sign(seed, spec.root);
  spec.signature.clear();
  spec.signature = crypto::sign(seed, spec);
  ASSERT_TRUE(record::Validate(spec));
  auto genesis = Commit(space_, 1, {}, {});
  // The commit names the space just as its root does, in upper case, so the refusal comes from the
  // spelling and not from a mismatch between the two.
  genesis.space = spec.root.public_key;
  genesis.spec = spec;
  EXPECT_EQ(Message(store_->CheckCanonical(genesis)), "invalid canonical filesystem commit");
  EXPECT_FALSE(Exists(root() + "/canonical"));
  EXPECT_EQ(store_->CanonicalGeneration(genesis.space), 0u);
  EXPECT_EQ(store_->CanonicalGeneration(id()), 0u);
}

}  // namespace
}  // namespace qtb::store
