/*
 * Tests a Store against a real temporary directory, both through its methods and by the files it
 * leaves. A typical test places record files, "batch.json" or "pins.json" beneath root(), opens
 * the store and compares heads, inventory or feed; opening the same root again shows what a
 * restart would find. Loops that need a fresh store per case remove root() first. Disk failures
 * come from a FaultDisk, and a crash from a Disk that kills a forked child in the middle of a
 * batch. Where arrival order is not the point, both hash lists are sorted before they are
 * compared.
 */
#include "mesh/store/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/json.h"
#include "crypto/crypto.h"
#include "mesh/record/validate.h"
#include "mesh/store/fault_disk.h"
#include "mesh/store/testing/forwarding_disk.h"
#include "mesh/store/testing/store_testing.h"
#include "mesh/store/testing/test_dir.h"

namespace qtb::store {
namespace {

using record::Key;
using record::Record;
using namespace record::testing;
using namespace store::testing;
using testdir::Exists;
using testdir::List;
using testdir::ReadAll;
using testdir::WriteAll;

class StoreTest : public ::testing::Test {
 protected:
  // A subdirectory instead of dir_ itself, so that a test can begin with no root at all, remove it
  // between cases, or place a second store beside it.
  std::string root() const { return dir_ / "node"; }
  std::string at(const std::string& name) const { return root() + "/" + name; }

  // ASSERT macros need a function returning void, so a failed opening is recorded with EXPECT_TRUE
  // and comes back as null. Assert on the result before using it, or the test crashes instead of
  // failing.
  std::unique_ptr<Store> Open(Disk& disk) {
    auto store = OpenStore(disk, root(), 0);
    EXPECT_TRUE(store) << store.error().message;
    return store ? std::move(*store) : nullptr;
  }
  std::unique_ptr<Store> Open() { return Open(*DefaultDisk()); }
  // The message of a failed opening.
  std::string OpenError() {
    // A store that does open is destroyed on return, so the next opening in the test starts from
    // the files again.
    auto store = OpenStore(root(), 0);
    return store ? "opened" : store.error().message;
  }

  testdir::TestDir dir_;
  Key owner_ = record::NewKey({});
};

// The record hashes of a list.
std::vector<std::string> Hashes(const std::vector<RecordRef>& refs) {
  // Both overloads keep the order of their input; sort the result where just the set of records
  // matters.
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(r->hash);
  return out;
}
std::vector<std::string> Hashes(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.Hash());
  return out;
}

// Every arrival of the feed, from the start.
std::vector<std::string> Feed(const Store& store) {
  // The count limit is out of reach, but the size limit of a page still applies and no second page
  // is fetched. Use this with small records; ChangesPagesAtEightMiB covers the paging.
  auto page = store.Changes(store.epoch(), 0, 1 << 30);
  return Hashes(page.records);
}

TEST_F(StoreTest, OpensAMissingDirectoryEmpty) {
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(List(root()), "objects records");
  EXPECT_EQ(store->Inventory().size(), 0u);
  EXPECT_EQ(store->epoch().size(), 32u);
  EXPECT_TRUE(IsHex32(store->epoch() + store->epoch()));
  const auto summary = store->Summary();
  // The digest is taken over the JSON list of record hashes, so an empty store has the digest of
  // "[]" and not an empty string.
  EXPECT_EQ(summary.digest, crypto::digest(std::string_view("[]")));
  EXPECT_EQ(summary.records, 0);
  EXPECT_EQ(summary.used, 0);
  EXPECT_NE(Open()->epoch(), store->epoch()) << "every opening draws a new epoch";
}

TEST_F(StoreTest, ReplaysTheBatchJournalUpToItsLimit) {
  std::filesystem::create_directories(root());
  std::vector<Record> batch;
  // One record more than a journal may hold; pop_back() below brings it to exactly 1024. The
  // refused journal must stay where it is, because it may be the one copy of its records.
  for (int i = 0; i < 1025; ++i) batch.push_back(NewFile(owner_));
  WriteAll(at("batch.json"), json::Write(batch));
  EXPECT_EQ(OpenError(), "damaged pending metadata transaction");
  EXPECT_TRUE(Exists(at("batch.json")));

  batch.pop_back();
  WriteAll(at("batch.json"), json::Write(batch));
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_FALSE(Exists(at("batch.json")));
  EXPECT_EQ(store->Inventory().size(), 1024u);
  // With the journal gone, these files are the durable copy, so they are compared byte by byte
  // under the name that the hash gives them.
  for (const auto& r : batch) {
    EXPECT_EQ(ReadAll(at("records/" + r.Hash() + ".json")), json::Write(r));
  }
}

TEST_F(StoreTest, ForgedJournalSignatureChangesNothing) {
  Record kept = NewFile(owner_);
  PutRecordFile(root(), kept);
  Record forged = NewFile(owner_);
  forged.clock = 1;
  forged.name_tag = crypto::digest(std::string_view("other"));  // Signature no longer covers it.
  // The valid record comes first on purpose. A replay that stored records while still checking the
  // journal would have written it to "records" before it met the forged one, and the listing below
  // would show two files.
  const std::string journal = json::Write(std::vector<Record>{NewFile(owner_), forged});
  WriteAll(at("batch.json"), journal);
  EXPECT_EQ(OpenError(), "invalid pending metadata signature");
  EXPECT_EQ(ReadAll(at("batch.json")), journal);
  EXPECT_EQ(List(at("records")), kept.Hash() + ".json");
}

TEST_F(StoreTest, UnreadableStateFilesStopTheOpening) {
  // Only a missing "pins.json" or "batch.json" is absent; a directory in their place cannot be
  // read and must not be taken for "no pins" or "no pending batch".
  for (const char* name : {"pins.json", "batch.json"}) {
    SCOPED_TRACE(name);
    std::filesystem::remove_all(root());
    std::filesystem::create_directories(at(name));
    auto store = OpenStore(root(), 0);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().os_errno, EISDIR) << store.error().message;
  }
  std::filesystem::remove_all(root());
  std::filesystem::create_directories(root());
  WriteAll(at("pins.json"), "{\"a\":");
  EXPECT_EQ(OpenError(), "invalid pending ciphertext index; preserving storage");
  // JSON null is accepted, unlike the cut-off object above, which might hide pins that were once
  // written.
  WriteAll(at("pins.json"), "null");
  EXPECT_EQ(OpenError(), "opened");
}

TEST_F(StoreTest, RecordFilesAreBoundToTheirNames) {
  Record a = NewFile(owner_);
  Record b = NewFile(owner_);
  PutRecordFile(root(), a);
  // Three kinds of entry must be skipped without an error: a foreign file name, a directory under
  // a well-formed record name, and 64 hex digits with the wrong extension.
  WriteAll(at("records/notes.txt"), "ignored");
  std::filesystem::create_directories(at("records/" + std::string(64, 'c') + ".json"));
  WriteAll(at("records/" + std::string(64, 'a') + ".jsn"), "ignored");
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Inventory(), std::vector<std::string>{a.Hash()});

  // Here the name has the right form and the content is a valid record, but the hash of b is not
  // the name. That is treated as damage, not skipped like the entries above.
  WriteAll(at("records/" + std::string(64, 'b') + ".json"), json::Write(b));
  EXPECT_EQ(OpenError(), "damaged mesh metadata; preserving storage");
  std::filesystem::remove(at("records/" + std::string(64, 'b') + ".json"));

  Record update = Next(b, owner_);  // b itself is stored nowhere.
  PutRecordFile(root(), update);
  EXPECT_EQ(OpenError(), "missing signed revision history");
  // Adding the predecessor is enough to make the same directory open again, and the head is then
  // the successor, not b.
  PutRecordFile(root(), b);
  store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Head(owner_.capability.Space(), b.id)->hash, update.Hash());
}

TEST_F(StoreTest, RecordInBothRecordsAndAJournalIsStoredOnce) {
  const auto space = NewCertifiedSpace();
  Record file = NewFile(space.key);
  Record other = NewFile(space.key);
  // The store meets this record twice, in its own file and in the commit. Counting both would give
  // a feed of three arrivals (file, file, other) instead of two.
  PutRecordFile(root(), file);
  PutJournalFile(root(), Commit(space, 1, {file, other}, HeadsOf({file, other})));
  auto store = Open();
  ASSERT_TRUE(store);
  auto feed = Feed(*store);
  std::sort(feed.begin(), feed.end());
  auto expected = Hashes(std::vector<Record>{file, other});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(feed, expected);
  EXPECT_EQ(store->CanonicalGeneration(space.key.capability.Space()), 1u);
  EXPECT_EQ(store->Active(space.key.capability.Space()).size(), 2u);
}

TEST_F(StoreTest, CanonicalOnlyModeHidesSpacesWithoutCanonicalState) {
  Record a = NewFile(owner_);
  Record a2 = Next(a, owner_);
  PutRecordFile(root(), a);
  PutRecordFile(root(), a2);
  auto store = Open();
  ASSERT_TRUE(store);
  const std::string space = owner_.capability.Space();
  EXPECT_EQ(store->Head(space, a.id)->hash, a2.Hash());
  // The mode shows in the heads once RebuildDerived() has computed them again. It affects derived
  // state alone: the head disappears, while the inventory and the feed keep both records.
  store->SetRequireCanonical(true);
  store->RebuildDerived();
  EXPECT_EQ(store->Head(space, a.id), nullptr);
  EXPECT_EQ(store->Inventory().size(), 2u);
  EXPECT_EQ(Feed(*store).size(), 2u);
}

TEST_F(StoreTest, EqualClocksPickTheGreaterHash) {
  // Two different first revisions of one item cannot be made valid, but two successors of one
  // revision (a fork) can: both have clock 2.
  Record a = NewFile(owner_);
  Record left = Next(a, owner_);
  Record right = Next(a, owner_);
  // The clocks tie at 2, so the hash decides. That choice does not depend on the order in which
  // the files are read, so another store with the same records picks the same head.
  for (const auto& r : {a, left, right}) PutRecordFile(root(), r);
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Head(owner_.capability.Space(), a.id)->hash,
            std::max(left.Hash(), right.Hash()));
}

TEST_F(StoreTest, RevocationsSettleShorterChainsFirst) {
  // The owner revokes A; A had revoked B, freezing B's file. A's revocation counts only when the
  // owner's revocation (processed first, its chain being shorter) freezes it.
  const Key a = Delegate(owner_, {}, record::AllPermissions());
  const Key b = Delegate(a, {});
  const Record by_b = NewFile(b);
  const Record a_revokes_b = RevokeRecord(a, b.capability, {by_b.Hash()});
  for (bool freeze : {false, true}) {
    SCOPED_TRACE(freeze ? "owner freezes A's revocation" : "no freeze");
    std::filesystem::remove_all(root());
    const Record owner_revokes_a = RevokeRecord(
        owner_, a.capability,
        freeze ? std::vector<std::string>{a_revokes_b.Hash()} : std::vector<std::string>{});
    for (const auto& r : {by_b, a_revokes_b, owner_revokes_a}) PutRecordFile(root(), r);
    auto store = Open();
    ASSERT_TRUE(store);
    // With the freeze, A's revocation of B still counts and its own list preserves by_b. Without
    // it that list falls away, and as B's chain runs through the revoked A, by_b has no head. A
    // itself is revoked in both cases, as the next line checks.
    EXPECT_EQ(store->Head(owner_.capability.Space(), by_b.id) != nullptr, freeze);
    EXPECT_EQ(store->Authorized(a.capability, "read").error().message, "this key has been revoked");
  }
}

TEST_F(StoreTest, OpeningReleasesUploadPinsOfDeletedFiles) {
  const std::string folder = FolderID();
  Record dir = NewItem(owner_, "folder", {folder});
  Record inside = NewFile(owner_, {folder});
  Record live = NewFile(owner_);
  Record gone = NewFile(owner_);
  Record gone_deleted = Next(gone, owner_, "delete");
  Record dir_deleted = Next(dir, owner_, "delete");
  // The deletion of the folder is held back for the second opening. In the first, gone is the one
  // pinned file that is deleted, so just its pin is released.
  for (const auto& r : {dir, inside, live, gone, gone_deleted}) PutRecordFile(root(), r);
  // Builds the expected file from a map keyed by blob hash. The map sorts its keys, so the order
  // of the arguments does not matter and the file can be compared as text.
  const auto pins_of = [](std::initializer_list<const Record*> records) {
    std::map<std::string, bool> pins;
    for (const auto* r : records) pins[r->blobs.at(0).hash] = true;
    return json::Write(pins);
  };
  WriteAll(at("pins.json"), pins_of({&inside, &live, &gone}));
  ASSERT_TRUE(Open());
  EXPECT_EQ(ReadAll(at("pins.json")), pins_of({&inside, &live}));

  // The record of inside has no deletion of its own; its pin must go because the folder above it
  // is deleted.
  PutRecordFile(root(), dir_deleted);
  ASSERT_TRUE(Open());
  EXPECT_EQ(ReadAll(at("pins.json")), pins_of({&live}));

  std::filesystem::remove(at("pins.json"));
  ASSERT_TRUE(Open());
  EXPECT_FALSE(Exists(at("pins.json"))) << "without upload pins the file is not touched";
}

TEST_F(StoreTest, ApplyBatchStoresInClockOrderAndFeedsOnce) {
  auto store = Open();
  ASSERT_TRUE(store);
  // Guards the two batches that change nothing, the empty one here and the repeated one below.
  // Both must succeed and leave the revision number as it was.
  const auto revision = store->Revision();
  ASSERT_TRUE(store->ApplyBatch({}, true));
  EXPECT_EQ(store->Revision(), revision);

  Record a = NewFile(owner_);
  Record a2 = Next(a, owner_);
  // a2 has clock 2 and refers to a as its previous revision. Taken in list order it would be
  // refused for a missing predecessor, so the batch has to be sorted by clock first.
  ASSERT_TRUE(store->ApplyBatch({a2, a}, true)) << "newest first is stored oldest first";
  EXPECT_EQ(Feed(*store), Hashes(std::vector<Record>{a, a2}));
  EXPECT_FALSE(Exists(at("batch.json")));
  EXPECT_EQ(ReadAll(at("records/" + a2.Hash() + ".json")), json::Write(a2));
  const auto after = store->Revision();
  ASSERT_TRUE(store->ApplyBatch({a, a2}, true)) << "already stored";
  EXPECT_EQ(store->Revision(), after);
  EXPECT_EQ(Feed(*store).size(), 2u);

  auto reopened = Open();
  EXPECT_EQ(reopened->Inventory(), store->Inventory());
}

TEST_F(StoreTest, ApplyBatchRefusalsStoreNothing) {
  auto store = Open();
  ASSERT_TRUE(store);
  Record stored = NewFile(owner_);
  ASSERT_TRUE(store->ApplyBatch({stored}, true));
  Record bad = NewFile(owner_);
  bad.name_tag = crypto::digest(std::string_view("x"));
  Record orphan = Next(NewFile(owner_), owner_);
  // These are copies of a record the store already has. They are refused all the same, so the
  // limit counts the batch as it was passed, before repeats are dropped.
  const std::vector<Record> too_many(1025, stored);
  // Many records are checked on the batch workers; the first failure in clock order still wins.
  std::vector<Record> many;
  for (int i = 0; i < 150; ++i) many.push_back(NewFile(owner_));
  // The full batch has 152 records, with the invalid one at index 80 and the orphan at 151. A
  // worker may reach either first, yet the reported error has to be that of index 80.
  many.insert(many.begin() + 80, bad);
  many.push_back(orphan);  // Clock 2: after the invalid record.
  // Taken from the validator itself, so the cases below check which record is reported without
  // repeating the wording here.
  const std::string bad_error = record::Validate(nullptr, bad).error().message;
  // Built in memory with a name tag that is not UTF-8 and signed as it stands: its hash and
  // signature would change on the next writing, so it must never reach the disk.
  Record not_utf8 = NewFile(owner_);
  not_utf8.name_tag += "\xff";
  // Signing after the change keeps the signature valid for these bytes, so the refusal has to come
  // from the text check.
  not_utf8.signature = crypto::sign(SeedOf(owner_), not_utf8);
  struct Case {
    const char* name;
    std::vector<Record> batch;
    bool replication;
    std::string error;
  } cases[] = {
      {"too large", too_many, true, "metadata batch is too large"},
      {"not a replication",
       {NewFile(owner_)},
       false,
       "canonical filesystem changes require an authority transaction"},
      {"third record invalid", {NewFile(owner_), NewFile(owner_), bad}, true, bad_error},
      {"invalid among many", many, true, bad_error},
      {"previous missing", {NewFile(owner_), orphan}, true, "previous revision is missing"},
      {"text that is not UTF-8",
       {NewFile(owner_), not_utf8},
       true,
       "record text is not valid UTF-8"},
      {"record too long",
       {NewFile(owner_), FileOfLength(owner_, kMaxRecordJSON + 1)},
       true,
       "metadata storage limit exceeded"},
  };
  // One store serves all the cases, so anything a refused batch left behind would show in its own
  // checks or in a later case. Several batches begin with a valid record for that reason: storing
  // records up to the first bad one would add it to the inventory or to "records".
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto applied = store->ApplyBatch(c.batch, c.replication);
    ASSERT_FALSE(applied);
    if (!c.error.empty()) {
      EXPECT_EQ(applied.error().message, c.error);
    }
    EXPECT_EQ(store->Inventory(), std::vector<std::string>{stored.Hash()});
    EXPECT_EQ(List(at("records")), stored.Hash() + ".json");
    EXPECT_FALSE(Exists(at("batch.json")));
  }
  EXPECT_TRUE(store->ApplyBatch({NewFile(owner_)}, true)) << "refusals do not latch";
}

TEST_F(StoreTest, ApplyBatchDiskFailures) {
  // The durable journal is the turning point of a batch. A failure before it leaves nothing behind
  // and the store goes on working; a failure after it leaves a transaction that the next opening
  // finishes, so this process must refuse further batches until then.
  struct Case {
    const char* name;
    // Which call of the kind op fails. A batch writes its journal first and its record files
    // afterwards, so write 1 is the journal and write 2 is a record.
    int nth;
    DiskOp op;
    bool latched;       // Later batches fail until a restart.
    // True just for the failed journal removal, since by then the records themselves are written
    // and flushed.
    bool in_memory;     // The records stay stored (and visible) in this process.
    bool journal_kept;  // "batch.json" stays for the next opening.
  } cases[] = {
      {"journal write", 1, DiskOp::kWrite, false, false, false},
      {"record write", 2, DiskOp::kWrite, true, false, true},
      {"records directory flush", 2, DiskOp::kOpen, true, false, true},
      {"journal removal", 1, DiskOp::kRemove, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root());
    FaultDisk disk(DefaultDisk());
    auto store = Open(disk);
    ASSERT_TRUE(store);
    Record a = NewFile(owner_);
    Record b = NewFile(owner_);
    disk.FailCall(c.nth, c.op);
    auto applied = store->ApplyBatch({a, b}, true);
    ASSERT_TRUE(disk.fired());
    ASSERT_FALSE(applied);
    EXPECT_NE(applied.error().message.find("injected"), std::string::npos)
        << applied.error().message;
    EXPECT_EQ(store->FindRecord(a.Hash()) != nullptr, c.in_memory);
    EXPECT_EQ(store->Head(owner_.capability.Space(), a.id) != nullptr, c.in_memory);
    // The feed stays empty even in the case where the records are visible in memory: a batch that
    // failed is not announced to readers of Changes().
    EXPECT_TRUE(Feed(*store).empty());
    EXPECT_EQ(Exists(at("batch.json")), c.journal_kept);
    // Error paths have to clean up too: no descriptor stays open, and no temporary file with the
    // ".pending-" prefix remains among the records.
    EXPECT_EQ(disk.open_descriptors(), 0);
    EXPECT_EQ(List(at("records")).find(".pending-"), std::string::npos);

    auto next = store->ApplyBatch({NewFile(owner_)}, true);
    EXPECT_EQ(!next, c.latched);
    if (c.latched) {
      EXPECT_EQ(next.error().message,
                "metadata storage needs a restart to finish its durable transaction");
    }
    // This opening uses the default disk, without the injected fault. It replays and removes a
    // journal that was kept; where the journal write failed, nothing of the batch comes back.
    auto reopened = Open();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->FindRecord(a.Hash()) != nullptr, c.journal_kept);
    EXPECT_FALSE(Exists(at("batch.json")));
  }
}

// A Disk that ends the process with SIGKILL when the first record file of a batch is begun,
// that is right after the batch journal is durable.
class KillAtRecordWrite final : public ForwardingDisk {
 public:
  using ForwardingDisk::ForwardingDisk;
  Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix) override {
    // "/records" has 8 characters. The size test comes first because for a shorter path size() - 8
    // would wrap around and compare() would throw std::out_of_range. The journal's own temporary
    // file does not match, since it is created outside "records".
    if (dir.size() >= 8 && dir.compare(dir.size() - 8, 8, "/records") == 0) {
      ::kill(::getpid(), SIGKILL);
    }
    return ForwardingDisk::CreateTemp(dir, prefix);
  }
};

TEST_F(StoreTest, BatchKilledAfterItsJournalCompletesAtReopening) {
  Record before = NewFile(owner_);
  {
    auto store = Open();
    ASSERT_TRUE(store && store->ApplyBatch({before}, true));
  }
  // Built before the fork, so parent and child hold identical records and the parent can compare
  // the files with them later. The last one succeeds a record already on disk, so the replay must
  // also link to earlier history.
  std::vector<Record> batch;
  for (int i = 0; i < 20; ++i) batch.push_back(NewFile(owner_));
  batch.push_back(Next(before, owner_));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must never return into the test. _exit() skips destructors and exit handlers, which
  // are the parent's to run, and status 3 makes the parent's check for SIGKILL fail if the kill
  // was not reached.
  if (child == 0) {
    KillAtRecordWrite disk(DefaultDisk());
    auto store = OpenStore(disk, root(), 0);
    if (store) (void)(*store)->ApplyBatch(batch, true);
    ::_exit(3);  // Not reached when the kill happened.
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_TRUE(Exists(at("batch.json")));
  // The kill struck before any record of the batch had its file, so whatever the next opening
  // finds of the batch comes from the journal.
  EXPECT_EQ(List(at("records")), before.Hash() + ".json");

  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_FALSE(Exists(at("batch.json")));
  // The record stored before, 20 new files and the successor: 1 + 20 + 1 = 22.
  EXPECT_EQ(store->Inventory().size(), 22u);
  for (const auto& r : batch) {
    ASSERT_NE(store->FindRecord(r.Hash()), nullptr);
    EXPECT_EQ(ReadAll(at("records/" + r.Hash() + ".json")), json::Write(r));
  }
  EXPECT_EQ(store->Head(owner_.capability.Space(), before.id)->hash, batch.back().Hash());
}

TEST_F(StoreTest, ChangesPagesAtEightMiB) {
  // Seven records of 1 MiB count 7,340,039 bytes; an eighth of 1,048,569 bytes brings the page to
  // exactly 8,388,608 and is taken, one of 1,048,570 would exceed it and opens the next page.
  for (std::size_t last : {std::size_t{1'048'569}, std::size_t{1'048'570}}) {
    SCOPED_TRACE(last);
    std::filesystem::remove_all(root());
    auto store = Open();
    std::vector<Record> records;
    // A record taken into a page counts one byte more than its length: 7 * 1,048,576 + 7 =
    // 7,340,039. The record being tried is compared by its length alone, which is why 1,048,569
    // still fits.
    for (int i = 0; i < 7; ++i) records.push_back(FileOfLength(owner_, 1'048'576));
    records.push_back(FileOfLength(owner_, last));
    records.push_back(NewFile(owner_));
    for (int i = 0; i < 9; ++i) records[i].clock = 1;
    // One batch per record makes the arrival order the list order, so arrival n is records[n - 1].
    for (const auto& r : records) ASSERT_TRUE(store->ApplyBatch({r}, true));
    const auto page = store->Changes(store->epoch(), 0, 1024);
    const std::int64_t expected = last == 1'048'569 ? 8 : 7;
    EXPECT_FALSE(page.reset);
    EXPECT_EQ(page.head, 9);
    // The cursor is the number of the last arrival delivered. If the page stops at 7, the next one
    // starts with arrival 8 and carries the remaining two records; if it stops at 8, one is left.
    EXPECT_EQ(page.next, expected);
    EXPECT_EQ(Hashes(page.records).back(), records[expected - 1].Hash());
    const auto rest = store->Changes(store->epoch(), page.next, 1024);
    EXPECT_EQ(rest.next, 9);
    EXPECT_EQ(rest.records.size(), static_cast<std::size_t>(9 - expected));
    EXPECT_EQ(store->Changes(store->epoch(), 2, 1).records.size(), 1u) << "limit";
  }
}

TEST_F(StoreTest, ChangesCursorEdges) {
  auto store = Open();
  ASSERT_TRUE(store->ApplyBatch({NewFile(owner_), NewFile(owner_)}, true));
  // With two arrivals, cursor 2 means the reader is up to date: an empty page and no reset. A
  // cursor past the head, a negative one or a foreign epoch cannot be continued, so the page asks
  // for a reset and gives next 0, together with the current epoch and head to start over with.
  struct Case {
    std::string epoch;
    std::int64_t after;
    bool reset;
    std::int64_t next;
  } cases[] = {
      {store->epoch(), 2, false, 2},
      {store->epoch(), 3, true, 0},
      {store->epoch(), -1, true, 0},
      {std::string(32, '0'), 0, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    const auto page = store->Changes(c.epoch, c.after, 10);
    EXPECT_EQ(page.reset, c.reset);
    EXPECT_EQ(page.next, c.next);
    EXPECT_EQ(page.head, 2);
    EXPECT_EQ(page.current, store->epoch());
    EXPECT_TRUE(page.records.empty());
  }
}

TEST_F(StoreTest, LedgerInventoryAndSummary) {
  auto store = Open();
  std::vector<Record> records = {NewFile(owner_), NewFile(owner_), NewFile(owner_)};
  ASSERT_TRUE(store->ApplyBatch(records, true));
  auto hashes = Hashes(records);
  std::sort(hashes.begin(), hashes.end());
  EXPECT_EQ(store->Inventory(), hashes);
  // Pages follow hash order, and the cursor is the last hash already seen, not the next one
  // wanted. An empty cursor starts at hashes[0]; passing back hashes[1] continues with hashes[2];
  // passing the last hash gives an empty page with an empty cursor.
  auto first = store->Ledger("", 2);
  EXPECT_EQ(Hashes(first.records), (std::vector<std::string>{hashes[0], hashes[1]}));
  EXPECT_EQ(first.next, hashes[1]);
  auto second = store->Ledger(first.next, 2);
  EXPECT_EQ(Hashes(second.records), std::vector<std::string>{hashes[2]});
  auto end = store->Ledger(hashes[2], 2);
  EXPECT_TRUE(end.records.empty());
  EXPECT_EQ(end.next, "");

  const auto summary = store->Summary();
  // Computed over the sorted hashes, so stores with the same records agree on the digest whatever
  // order the records arrived in.
  EXPECT_EQ(summary.digest, crypto::digest(json::Write(hashes)));
  EXPECT_EQ(summary.records, 3);
  EXPECT_EQ(store->Summary().digest, summary.digest);
}

TEST_F(StoreTest, AuthorizedChecksRevocationAndPermissions) {
  auto store = Open();
  for (const auto& p : record::AllPermissions()) {
    EXPECT_TRUE(store->Authorized(owner_.capability, p)) << p;
  }
  const Key limited = Delegate(owner_, {}, std::vector<std::string>{"create", "read"});
  EXPECT_TRUE(store->Authorized(limited.capability, "read"));
  EXPECT_EQ(store->Authorized(limited.capability, "share").error().message,
            "this key does not allow share");
  record::Capability broken = limited.capability;
  // A real signature, but one made for a different part of the capability. It must be refused
  // because it does not cover this link, not because it is malformed.
  broken.chain->back().signature = owner_.capability.root.signature;
  EXPECT_FALSE(store->Authorized(broken, "read"));
  // This key was allowed to read a few lines above, so the refusal that follows comes from the
  // revocation alone.
  ASSERT_TRUE(store->ApplyBatch({RevokeRecord(owner_, limited.capability)}, true));
  EXPECT_EQ(store->Authorized(limited.capability, "read").error().message,
            "this key has been revoked");
}

TEST_F(StoreTest, ActiveRecordsFollowFolderHeads) {
  auto store = Open();
  const std::string f1 = FolderID(), f2 = FolderID(), orphan_parent = FolderID();
  // The list is a path of folder IDs from the root. For a folder the last ID is its own, so sub is
  // f2 inside f1; for a file the last ID is the folder that holds it, so in_sub lies in f2.
  Record top = NewItem(owner_, "folder", {f1});
  Record sub = NewItem(owner_, "folder", {f1, f2});
  Record in_sub = NewFile(owner_, {f1, f2});
  Record at_root = NewFile(owner_);
  // No record exists for the parent folder, so this folder is stored but must not be active.
  Record orphan = NewItem(owner_, "folder", {orphan_parent, FolderID()});
  Record unlinked = NewFile(owner_);
  // The flag is set after NewFile() has signed the record, so it needs a new signature or the
  // whole batch would be refused.
  unlinked.unlinked = true;
  Resign(unlinked, owner_);
  const Key friend_key = Delegate(owner_, {}, record::AllPermissions());
  Record grant = GrantRecord(owner_, friend_key);
  ASSERT_TRUE(store->ApplyBatch({top, sub, in_sub, at_root, orphan, unlinked, grant}, true));
  auto active = Hashes(store->ActiveRecords());
  std::sort(active.begin(), active.end());
  auto expected = Hashes(std::vector<Record>{top, sub, in_sub, at_root, grant});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(active, expected);
  EXPECT_EQ(Hashes(store->ActiveRecords()), Hashes(store->ActiveRecords())) << "cached";

  // Only top gets a new revision. The heads of sub and in_sub are unchanged, and they drop out
  // because the folder check follows their path up to f1.
  ASSERT_TRUE(store->ApplyBatch({Next(top, owner_, "delete")}, true));
  active = Hashes(store->ActiveRecords());
  std::sort(active.begin(), active.end());
  expected = Hashes(std::vector<Record>{at_root, grant});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(active, expected) << "a deleted folder hides its whole subtree";

  // Active() does not apply the folder check: it returns one head for each of the seven items,
  // including the deleted folder, its hidden contents, the orphan and the unlinked file.
  const auto by_id = store->Active(owner_.capability.Space());
  EXPECT_EQ(by_id.size(), 7u);
  EXPECT_TRUE(std::is_sorted(by_id.begin(), by_id.end(), [](const auto& a, const auto& b) {
    return a->record.id < b->record.id;
  }));
}

TEST_F(StoreTest, WithReadShowsTheMapsAndRefusesReentry) {
  auto store = Open();
  Record a = NewFile(owner_);
  ASSERT_TRUE(store->ApplyBatch({a}, true));
  const auto space = owner_.capability.Space();
  // The lambda declares no return type and so returns the hash by value. The copy stays valid
  // after the lock is released, which a reference into the map would not.
  const std::string seen = store->WithRead([&](const Store::ReadView& view) {
    EXPECT_EQ(view.records().count(a.Hash()), 1u);
    EXPECT_EQ(view.heads().at(ItemKey(space, a.id)), a.Hash());
    EXPECT_TRUE(view.canonical().empty());
    return view.heads().at(ItemKey(space, a.id));
  });
  EXPECT_EQ(seen, a.Hash()) << "the callback's value comes back";
  ASSERT_TRUE(store->ApplyBatch({Next(a, owner_)}, true)) << "the reader lock was released";

  // Holding one store's lock does not stop a read of another store.
  auto other = OpenStore((dir_ / "other"), 0);
  ASSERT_TRUE(other);
  // The other store was just opened and has applied no batch, so its revision is 1.
  store->WithRead([&](const Store::ReadView&) { EXPECT_EQ((*other)->Revision(), 1u); });

  // A call back into the same store, for reading or writing, is stopped before it can deadlock.
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // In the "threadsafe" style the death test runs the test binary again up to this statement,
  // instead of continuing in a fork that may have inherited locks held by other threads.
  EXPECT_DEATH(store->WithRead([&](const Store::ReadView&) { (void)store->Revision(); }),
               "holds its lock");
  // Even an empty batch, which would change nothing, has to be caught, so the lock check must come
  // before any early return.
  EXPECT_DEATH(store->WithRead([&](const Store::ReadView&) { (void)store->ApplyBatch({}, true); }),
               "holds its lock");
  // A read inside a read is refused as well: with many reader-writer locks, a writer that queues
  // between the two would block the inner read while the outer one blocks the writer.
  EXPECT_DEATH(store->WithRead(
                   [&](const Store::ReadView&) { store->WithRead([](const Store::ReadView&) {}); }),
               "holds its lock");
}
}  // namespace
}  // namespace qtb::store
