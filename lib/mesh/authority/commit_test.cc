// Commits against a real three-member metadata cluster with mutual TLS, started once for this
// binary: the rules of a commit as real commits (one space per case), the byte-exact durability
// compares, two coordinators racing for one generation, the faults, and many clients at once.
// The fault tests pause members and stay last.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "mesh/authority/commit_rules.h"
#include "mesh/authority/coordinator.h"
#include "mesh/authority/layout.h"
#include "mesh/authority/testing/authority_testing.h"
#include "mesh/authority/testing/cluster_environment.h"
#include "mesh/authority/testing/coordinator_pair.h"
#include "mesh/record/testing/filesystem_testing.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/store/testing/store_testing.h"
#include "mesh/store/testing/test_dir.h"
#include "runtime/testing/block_on.h"

namespace qtb::authority {
namespace {

using qtb::testing::BoundedBlockOn;

using namespace std::chrono_literals;
using record::FilesystemCommit;
using record::FilesystemReceipt;
using record::FilesystemRequest;
using record::FilesystemTransaction;
using record::Key;
using record::Record;
using record::testing::Delegate;
using record::testing::FolderID;
using record::testing::Next;
using record::testing::Resign;
using testing::ClusterFixture;
using testing::Ctx;
using testing::NodeIdentity;
using testing::Outcome;
using testing::Owner;

// gtest takes ownership of the registered environment, so the bare new has no matching delete. The
// variable exists to make the call run during static initialization, before the tests start; its
// value is not read.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testing::ClusterEnvironment());

// ---- Records --------------------------------------------------------------------------------

// A file or folder named name at path, without chunks unless given.
Record Item(const Key& key, const std::string& kind, std::vector<std::string> path,
            const std::string& name, std::vector<record::Blob> blobs = {}) {
  // The blobs are replaced even when the argument is empty, so whatever chunks NewItem gave are
  // gone and the record can commit without receipts. The change comes after NewItem's own signing,
  // so Resign has to be the last step.
  Record r = record::testing::NewItem(key, kind, std::move(path), name);
  r.blobs = std::move(blobs);
  Resign(r, key);
  return r;
}
// A folder's path ends with the folder's own ID, because the namespace check strips the last
// element to find the parent. Folder(key, {a, b}, "b") therefore lies in folder a, and Folder(key,
// {a}, "a") lies in the space root.
Record Folder(const Key& key, std::vector<std::string> path, const std::string& name) {
  return Item(key, "folder", std::move(path), name);
}
// A file's path is that of the folder holding it, with no element for the file itself. {} puts it
// in the space root, and {f} puts it in the folder whose own path is {f}.
Record File(const Key& key, std::vector<std::string> path, const std::string& name,
            std::vector<record::Blob> blobs = {}) {
  return Item(key, "file", std::move(path), name, std::move(blobs));
}
// The next revision of previous, renamed "renamed", at another path.
Record Moved(const Record& previous, const Key& key, std::vector<std::string> path) {
  // Next has already signed the revision with the old path, so it must be signed again once the
  // path changes. For a folder the new path has to end with its own ID, as in {c, b} for folder b
  // moved under c. The name changes too, so the destination must not hold a live item called
  // "renamed".
  Record r = Next(previous, key);
  r.path = std::move(path);
  Resign(r, key);
  return r;
}
// The next revision of previous with other chunks (same name).
Record Rechunked(const Record& previous, const Key& key, std::vector<record::Blob> blobs) {
  // This starts from a copy and not from Next, because Next would also rename the file. The copy
  // needs what makes it a successor: the update action, the hash of the revision it follows and a
  // clock one higher. A created file has clock 1, so its first rechunked revision has clock 2.
  Record r = previous;
  r.capability = key.capability;
  r.action = "update";
  r.nonce.clear();
  r.previous = previous.Hash();
  r.clock = previous.clock + 1;
  r.blobs = std::move(blobs);
  Resign(r, key);
  return r;
}
// The hash is a digest of random bytes, so two calls give two different chunks even with equal
// sizes. No payload exists behind it: the durability rules look at hash and size alone.
record::Blob Chunk(std::int64_t size = 1000) {
  return record::Blob{crypto::digest(crypto::RandomKey()), size};
}

// Each call draws a new ID, so two calls with the same arguments make two separate requests. A
// test that wants a repeat must keep the request and send that same object again. The signature is
// made last, over the finished request; changing a field afterwards calls for signing again.
FilesystemRequest CommitRequest(const Key& key, std::string arguments, std::string input = "") {
  FilesystemRequest r;
  r.id = crypto::digest(crypto::RandomKey());
  r.operation = "commit";
  r.capability = key.capability;
  r.input_hash = std::move(input);
  r.arguments.text = std::move(arguments);
  r.signature = crypto::sign(record::testing::SeedOf(key), r);
  return r;
}

// The records field is set even for an empty list. Txn(1, {}) is thus a transaction with zero
// records, unlike the no-op ones below, which leave the field unset and commit as "records":null.
FilesystemTransaction Txn(std::uint64_t base, std::vector<Record> records,
                          std::vector<FilesystemReceipt> receipts = {}) {
  FilesystemTransaction t;
  t.base = base;
  t.records = std::move(records);
  t.receipts = std::move(receipts);
  return t;
}

// Three coordinator identities in the descriptor (copies 2); a and b run, c only signs receipts.
class CommitTest : public testing::CoordinatorPairTest {
 protected:
  // Three members with two required copies let a test hand in too few receipts, exactly enough, or
  // one more than needed. The third identity matters for the last case, where the choice among
  // valid receipts is checked.
  std::vector<NodeIdentity> Members() const override { return {a_id_, b_id_, c_id_}; }

  // A fresh space registered through A.
  Owner NewSpace(bool importing = false) {
    // Registration itself is the log entry of generation 1, so the first ordinary commit on a new
    // space uses base 1 and makes generation 2. The many literal 1s and 2s in the tests rest on
    // this.
    Owner owner = testing::NewOwner(descriptor_);
    auto r = BoundedBlockOn(
        ex(),
        a_->Initialize(Ctx(), testing::InitializeRequest(owner, importing), owner.spec, importing));
    // This is EXPECT and not ASSERT because ASSERT can only be used in a function returning void.
    // After a failed registration the owner is still returned, and the test goes on with the
    // failure recorded.
    EXPECT_TRUE(r) << Outcome(r);
    return owner;
  }

  // This overload sends the request exactly as given, which is what repeats, altered requests and
  // requests with an input hash need.
  Result<FilesystemCommit> Commit(FilesystemCoordinator& c, const FilesystemRequest& r,
                                  Context ctx = Ctx()) {
    return BoundedBlockOn(ex(), c.Commit(ctx, r));
  }
  // A fresh request is built around the transaction, so calling this twice with one transaction
  // tests two commits and not a repeat of one. Without a coordinator the commit goes through A.
  Result<FilesystemCommit> Commit(const Key& key, const FilesystemTransaction& t,
                                  FilesystemCoordinator* c = nullptr) {
    return Commit(c ? *c : *a_, CommitRequest(key, json::Write(t)));
  }
  // Sync also brings that coordinator's store up to the generation it returns, so tests call this
  // before looking at the store's heads. A failed Sync is recorded as a test failure and gives 0.
  std::uint64_t Generation(const std::string& space, FilesystemCoordinator* c = nullptr) {
    auto r = BoundedBlockOn(ex(), (c ? *c : *a_).Sync(Ctx(), space));
    EXPECT_TRUE(r) << Outcome(r);
    return r ? r->generation : 0;
  }
  // Commits the records (and receipts) on the space's current generation through A.
  Result<FilesystemCommit> Publish(const Key& key, std::vector<Record> records,
                                   std::vector<FilesystemReceipt> receipts = {}) {
    // The base is read just before the commit, so this fits tests where nothing else writes to the
    // space in between. Cases about a stale base, or about two writers on one base, pass the base
    // to Txn themselves.
    const auto base = Generation(key.capability.Space());
    return Commit(key, Txn(base, std::move(records), std::move(receipts)));
  }

  // ---- Receipts ----

  static FilesystemReceipt Signed(const NodeIdentity& node, FilesystemReceipt r) {
    // The node ID is filled in before signing so that the signature is made over the complete
    // receipt. A test that changes a receipt afterwards, as the one adding 1 to the size does,
    // gets one that fails validation.
    r.node_id = node.id();
    r.signature = crypto::sign(node.seed, r);
    return r;
  }
  // The manifest field stays empty, which is what marks a chunk receipt for ReceiptKey. Nothing is
  // stored here: without Lease the receipt is well signed, but the commit's VALUE compare finds no
  // key for it.
  static FilesystemReceipt ChunkReceipt(const NodeIdentity& node, const std::string& space,
                                        const record::Blob& blob) {
    FilesystemReceipt r;
    r.space = space;
    r.hash = blob.hash;
    r.size = blob.size;
    return Signed(node, r);
  }
  // The hash and the manifest are both the file revision's hash, because DurabilityChecks first
  // looks receipts up under that hash and then requires the two to agree. The size must be the sum
  // of the new chunks alone, so the caller works it out. The file must already be in its final
  // signed form, since a later change gives it another hash.
  static FilesystemReceipt ManifestReceipt(const NodeIdentity& node, const Record& file,
                                           std::int64_t size) {
    FilesystemReceipt r;
    r.manifest = file.Hash();
    r.space = file.capability.Space();
    r.hash = r.manifest;
    r.size = size;
    return Signed(node, r);
  }
  // This must choose the same key as DurabilityChecks does for its compare: the manifest key on
  // the manifest route, the staged key on the chunk route. Stored under the other key, a valid
  // receipt would look like one that was never stored.
  static std::string ReceiptKey(const FilesystemReceipt& r) {
    return r.manifest.empty() ? StagedKey(r.space, r.hash, r.node_id)
                              : ManifestKey(r.space, r.hash, r.node_id);
  }
  // Stores the receipt under a fresh lease of 3600 seconds, as staging and attestation do.
  void Lease(const FilesystemReceipt& r, std::string value = "") {
    // By default the stored bytes are the same json::Write encoding that the commit compares
    // against. A caller passes its own value to store bytes that differ while the receipt in the
    // request stays the same.
    if (value.empty()) value = json::Write(r);
    auto lease = BoundedBlockOn(ex(), raw_->Grant(Ctx(), 3600));
    ASSERT_TRUE(lease) << lease.error().message;
    auto put = BoundedBlockOn(
        ex(),
        raw_->Txn(Ctx(), {}, {fsmeta::Put{ToBytes(ReceiptKey(r)), ToBytes(value), *lease}}, {}));
    // A failing ASSERT leaves this helper but not the test that called it. The commit under test
    // then reports a conflict, with this failure printed before it as the cause.
    ASSERT_TRUE(put) << put.error().message;
  }
  // Chunk receipts of the nodes for every chunk of the record, leased.
  std::vector<FilesystemReceipt> Staged(const Record& file,
                                        const std::vector<const NodeIdentity*>& nodes) {
    // Receipts are grouped by chunk, then by node in the order given. Two chunks with nodes a and
    // b give chunk 0 of a, chunk 0 of b, chunk 1 of a, chunk 1 of b. Cases that tamper with
    // receipts[0] or delete receipts[1] count on this order.
    std::vector<FilesystemReceipt> out;
    for (const auto& blob : file.blobs) {
      for (const auto* n : nodes) {
        out.push_back(ChunkReceipt(*n, file.capability.Space(), blob));
        Lease(out.back());
      }
    }
    return out;
  }

  // ---- Metadata ----

  std::string Value(const std::string& key) {
    // A failed read gives a text that starts with "error: ", so it cannot pass for the empty
    // string that stands for an absent key when a test expects nothing to be written.
    auto r = Get(key);
    if (!r) return "error: " + r.error().message;
    return r->kvs.empty() ? "" : std::string(AsText(r->kvs[0].value));
  }
  // The request IDs of the space's log entries, in generation order, checking that the keys run
  // 1..n without a gap and each entry holds its generation.
  std::vector<std::string> LogRequests(const std::string& space) {
    auto r = BoundedBlockOn(
        ex(), raw_->Range(Ctx(), ToBytes(LogKey(space, 1)), ToBytes(LogEnd(space)), 0, 0));
    EXPECT_TRUE(r);
    std::vector<std::string> ids;
    if (!r) return ids;
    // Generation 1 is the registration, so the list is one longer than the number of commits: a
    // space with one commit gives two IDs.
    std::uint64_t want = 1;
    for (const auto& kv : r->kvs) {
      auto c = json::Read<FilesystemCommit>(AsText(kv.value));
      EXPECT_TRUE(c);
      EXPECT_EQ(LogKeyGeneration(space, AsText(kv.key)), want);
      // An entry that cannot be read counts as generation 0, which cannot match because the
      // expected number starts at 1. Its ID is left out of the result, so the caller's size checks
      // fail as well.
      EXPECT_EQ(c ? c->generation : 0, want);
      ++want;
      if (c) ids.push_back(c->request_id);
    }
    return ids;
  }

  // No coordinator runs under this identity. Its seed is enough to sign receipts that the
  // descriptor accepts.
  NodeIdentity c_id_;
};

// ---- The commit's shape -----------------------------------------------------------------------

// A commit writes exactly three keys: the log entry, the generation and the request's receipt;
// the journal holds the log's bytes. A noop carries null records, an empty heads object and the
// client's result; a commit without a result leaves "result" out; no commit after the first
// carries "spec".
TEST_F(CommitTest, CommitsWriteTheLogTheGenerationAndTheReceipt) {
  const Owner owner = NewSpace();
  const std::string s = owner.space();
  const Record file = File(owner.key, {}, "a.txt");
  // The input hash is set so that the stored receipt shows it: the log entry and the commit's
  // answer do not carry the field, while the receipt does.
  const std::string input = crypto::digest(std::string_view("input"));
  const auto request = CommitRequest(owner.key, json::Write(Txn(1, {file})), input);
  auto commit = Commit(*a_, request);
  ASSERT_TRUE(commit) << Outcome(commit);
  const std::string hash = RequestHash(request);
  // The expected text is spelled out by hand and not produced from a FilesystemCommit, so a change
  // in field order or in which empty fields are left out fails here. The base was 1, hence
  // generation 2.
  const std::string log = R"({"space":")" + s + R"(","generation":2,"request_id":")" + request.id +
                          R"(","request_hash":")" + hash + R"(","records":[)" + json::Write(file) +
                          R"(],"heads":{")" + file.id + R"(":")" + file.Hash() + R"("}})";
  EXPECT_EQ(json::Write(*commit), log);
  EXPECT_EQ(Value(LogKey(s, 2)), log);
  EXPECT_EQ(Value(GenerationKey(s)), "2");
  // The receipt embeds the complete commit, byte for byte the same as the log entry. That is what
  // lets a later repeat be answered without reading the log.
  EXPECT_EQ(
      Value(RequestKey(s, owner.key.capability.Public(), request.id)),
      R"({"request_hash":")" + hash + R"(","input_hash":")" + input + R"(","commit":)" + log + "}");
  // The commit also has to be applied locally by the time it returns: the journal file of
  // generation 2 in A's directory holds the log's bytes, and the file is a head in A's store.
  EXPECT_EQ(store::testdir::ReadAll(store::testing::JournalPath(dir_ / "a", s, 2)), log);
  ASSERT_NE(a_store_->Head(s, file.id), nullptr);

  FilesystemTransaction noop;
  noop.noop = true;
  noop.base = 2;
  // The result is raw JSON text chosen by the client. It goes into the commit as it stands, so the
  // expected answer below has an object there and not a quoted string.
  noop.result.text = R"({"client":[1,2]})";
  const auto noop_request = CommitRequest(owner.key, json::Write(noop));
  // This goes through B, which has not handled this space yet. It has to catch up on what A
  // committed before it can build on base 2, and its store must end at generation 3.
  auto done = Commit(*b_, noop_request);
  ASSERT_TRUE(done) << Outcome(done);
  EXPECT_EQ(json::Write(*done), R"({"space":")" + s + R"(","generation":3,"request_id":")" +
                                    noop_request.id + R"(","request_hash":")" +
                                    RequestHash(noop_request) +
                                    R"(","records":null,"heads":{},"result":{"client":[1,2]}})");
  EXPECT_EQ(Value(LogKey(s, 3)), json::Write(*done));
  EXPECT_EQ(b_store_->CanonicalGeneration(s), 3u);
}

// ---- Rules of a commit: one space per case ----------------------------------------------------

struct Case {
  // The setup and the commit sit in a function, so they run while the case's name is on the trace
  // and a failed setup step is reported under that name. The wanted text is "ok" or the code and
  // message joined by ": ".
  std::string name;
  std::function<std::string()> run;  // The outcome of the commit under test.
  std::string want;
};

void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT lets the remaining cases run after a mismatch. That works because each case makes its
    // own space and leaves nothing behind that another one reads.
    EXPECT_EQ(c.run(), c.want);
  }
}

TEST_F(CommitTest, TransactionRules) {
  // The records field is left unset here, which is what a valid no-op needs. The two no-op cases
  // below add a receipt or a record to break that.
  auto noop = [](std::uint64_t base) {
    FilesystemTransaction t;
    t.noop = true;
    t.base = base;
    return t;
  };
  std::vector<Case> cases = {
      {"no records, neither noop nor import",
       [&] {
         const Owner o = NewSpace();
         return Outcome(Commit(o.key, Txn(1, {})));
       },
       "limit: filesystem transaction has an invalid record count"},
      {"257 records",
       [&] {
         const Owner o = NewSpace();
         // The 257 entries are copies of one record, which would also break later rules. The
         // answer about the count shows that the count is checked first.
         std::vector<Record> many(257, File(o.key, {}, "x"));
         return Outcome(Commit(o.key, Txn(1, many)));
       },
       "limit: filesystem transaction has an invalid record count"},
      {"256 new files commit",
       [&]() -> std::string {
         const Owner o = NewSpace();
         std::vector<Record> many;
         // The names must differ, since 256 files of one name in the root would fail the namespace
         // check. This is the largest count that commits, and it gives one head for each record.
         for (int i = 0; i < 256; ++i) many.push_back(File(o.key, {}, "f" + std::to_string(i)));
         auto r = Commit(o.key, Txn(1, many));
         return Outcome(r) + " " + std::to_string(r ? r->heads->size() : 0);
       },
       "ok 256"},
      {"257 import heads",
       [&] {
         const Owner o = NewSpace(true);
         FilesystemTransaction t = Txn(0, {File(o.key, {}, "x")});
         t.import_records = true;
         // The record count is fine at 1, so the 257 heads alone exceed the bound. Their IDs and
         // hashes are made up, and the count is refused before they matter.
         for (int i = 0; i < 257; ++i) t.heads[std::to_string(i)] = std::string(64, 'a');
         return Outcome(Commit(o.key, t));
       },
       "limit: filesystem transaction has an invalid record count"},
      {"a noop with a receipt",
       [&] {
         const Owner o = NewSpace();
         FilesystemTransaction t = noop(1);
         t.receipts.push_back(ChunkReceipt(a_id_, o.space(), Chunk()));
         return Outcome(Commit(o.key, t));
       },
       "invalid: no-op receipt cannot change canonical records"},
      {"a noop with records",
       [&] {
         const Owner o = NewSpace();
         FilesystemTransaction t = noop(1);
         t.records.emplace().push_back(File(o.key, {}, "x"));
         return Outcome(Commit(o.key, t));
       },
       "invalid: no-op receipt cannot change canonical records"},
      {"base one below the generation, before any record is checked",
       [&] {
         const Owner o = NewSpace();
         // The no-op moves the space to generation 2, which makes base 1 stale. The record's bad
         // signature would fail by itself, so getting the conflict shows which check runs first.
         EXPECT_TRUE(Commit(o.key, noop(1)));
         Record broken = File(o.key, {}, "x");
         broken.signature = "bad";
         return Outcome(Commit(o.key, Txn(1, {broken})));
       },
       "conflict: filesystem generation changed during this operation"},
      {"a record of another protocol",
       [&] {
         const Owner o = NewSpace();
         Record r = File(o.key, {}, "x");
         // Signing again after the change leaves the version as the one thing wrong with the
         // record.
         r.version = 2;
         Resign(r, o.key);
         return Outcome(Commit(o.key, Txn(1, {r})));
       },
       "invalid: canonical mutations require filesystem protocol 3"},
      {"a delegate's record in another delegate's request",
       [&] {
         const Owner o = NewSpace();
         // Both delegates are made by the same owner with the same whole-space scope, so neither
         // scope nor space explains the refusal. What differs is the key in the record and the key
         // that signed the request.
         const Key one = Delegate(o.key, {});
         const Key two = Delegate(o.key, {});
         return Outcome(Commit(two, Txn(1, {File(one, {}, "x")})));
       },
       "permission: transaction cannot publish another actor's metadata"},
      {"a record of another space",
       [&] {
         const Owner o = NewSpace();
         const Owner other = testing::NewOwner(descriptor_);
         return Outcome(Commit(o.key, Txn(1, {File(other.key, {}, "x")})));
       },
       "permission: transaction cannot publish another actor's metadata"},
      {"a previous revision nobody holds",
       [&] {
         const Owner o = NewSpace();
         // The record is created in memory but not published, so the hash its successor names is
         // found neither in the store nor in the transaction.
         const Record unseen = File(o.key, {}, "x");
         return Outcome(Commit(o.key, Txn(1, {Next(unseen, o.key)})));
       },
       "conflict: previous filesystem revision is missing"},
      {"a record that fails validation",
       [&] {
         const Owner o = NewSpace();
         Record r = File(o.key, {}, "x");
         // The record names no previous revision, so it is a creation, and a creation starts at
         // clock 1.
         r.clock = 2;
         Resign(r, o.key);
         return Outcome(Commit(o.key, Txn(1, {r})));
       },
       "invalid: invalid object creation"},
      {"a delegate without the record's permission",
       [&] {
         const Owner o = NewSpace();
         const Record file = File(o.key, {}, "x");
         EXPECT_TRUE(Publish(o.key, {file}));
         // The delegate may read and update but not delete. The file exists and the deletion names
         // its current revision, so the missing permission is what is left to fail.
         const Key editor = Delegate(o.key, {}, std::vector<std::string>{"read", "update"});
         return Outcome(Publish(editor, {Next(file, editor, "delete")}));
       },
       "invalid: operation is not permitted"},
      {"creating an item that already has a head",
       [&] {
         const Owner o = NewSpace();
         const Record file = File(o.key, {}, "x");
         EXPECT_TRUE(Publish(o.key, {file}));
         // Publish wraps the same signed record in a new request with a new ID, so this is not
         // answered from the first request's receipt. It is judged as a second creation of an item
         // that already has a head.
         return Outcome(Publish(o.key, {file}));
       },
       "conflict: filesystem revision changed; refresh before editing"},
      {"two revisions of one item in one transaction",
       [&] {
         const Owner o = NewSpace();
         const Record file = File(o.key, {}, "x");
         // The second revision names one in the same transaction, so its previous revision is not
         // missing. It still fails, because an ordinary commit needs each record to follow the
         // current head, and two revisions of one item cannot both do that.
         return Outcome(Publish(o.key, {file, Next(file, o.key)}));
       },
       "conflict: filesystem revision changed; refresh before editing"},
      {"an edit of a revision that is no longer the head",
       [&] {
         const Owner o = NewSpace();
         const Record file = File(o.key, {}, "x");
         const Record second = Next(file, o.key);
         EXPECT_TRUE(Publish(o.key, {file}));
         EXPECT_TRUE(Publish(o.key, {second}));
         // The head is now the second revision, but this edit again follows the first one. Its
         // base is current, since Publish reads it anew, so the conflict comes from the record and
         // not from the generation.
         return Outcome(Publish(o.key, {Next(file, o.key)}));
       },
       "conflict: filesystem revision changed; refresh before editing"},
      {"an import on a ready space",
       [&] {
         const Owner o = NewSpace();
         FilesystemTransaction t = Txn(1, {File(o.key, {}, "x")});
         t.import_records = true;
         return Outcome(Commit(o.key, t));
       },
       "migration: filesystem migration is not ready for this operation"},
      {"an ordinary commit on an importing space",
       [&] {
         const Owner o = NewSpace(true);
         return Outcome(Commit(o.key, Txn(1, {File(o.key, {}, "x")})));
       },
       "migration: filesystem migration is not ready for this operation"},
      {"an import by a delegate",
       [&] {
         const Owner o = NewSpace(true);
         const Key d = Delegate(o.key, {});
         // The space is importing and the transaction is marked as an import, so the delegate's
         // key is the remaining reason for the refusal.
         FilesystemTransaction t = Txn(1, {File(d, {}, "x")});
         t.import_records = true;
         return Outcome(Commit(d, t));
       },
       "migration: filesystem migration is not ready for this operation"},
      {"arguments that are not a transaction",
       [&] {
         const Owner o = NewSpace();
         return Outcome(Commit(*a_, CommitRequest(o.key, R"({"base":"one"})")));
       },
       "invalid: invalid filesystem transaction"},
      {"a request that fails its own checks",
       [&] {
         const Owner o = NewSpace();
         auto r = CommitRequest(o.key, json::Write(noop(1)));
         r.id = "short";
         return Outcome(Commit(*a_, r));
       },
       "invalid: invalid signed filesystem request"},
      {"an unregistered space",
       [&] {
         // NewOwner makes the keys and the spec but writes nothing to the cluster, and here the
         // Initialize step is left out on purpose.
         const Owner o = testing::NewOwner(descriptor_);
         return Outcome(Commit(o.key, noop(0)));
       },
       "unregistered: space requires an owner-certified filesystem migration"},
  };
  RunCases(cases);
}

// A request is answered from its receipt: the same request again, or a rebuilt one under the
// same ID and input hash, gets the first commit and the generation moves once; other input under
// the same ID is refused.
TEST_F(CommitTest, RepeatsAnswerFromTheReceipt) {
  const Owner owner = NewSpace();
  const std::string s = owner.space();
  const std::string input = crypto::digest(std::string_view("pending operation"));
  const Record file = File(owner.key, {}, "a");
  const auto first = CommitRequest(owner.key, json::Write(Txn(1, {file})), input);
  auto committed = Commit(*a_, first);
  ASSERT_TRUE(committed) << Outcome(committed);

  const Bytes seed = record::testing::SeedOf(owner.key);
  // Each altered copy is signed again, otherwise it would be refused for its signature and not
  // reach the comparison with the stored receipt.
  auto resigned = [&](FilesystemRequest r) {
    r.signature = crypto::sign(seed, r);
    return r;
  };
  FilesystemRequest rebuilt = first;  // Rebuilt on a newer generation by the client.
  // The copy keeps the first request's ID and input hash but asks for another file on base 2. It
  // still gets the first commit back, so file "b" does not enter the space.
  rebuilt.arguments.text = json::Write(Txn(2, {File(owner.key, {}, "b")}));
  FilesystemRequest other = rebuilt;
  other.input_hash = crypto::digest(std::string_view("other"));
  FilesystemRequest bare = rebuilt;
  // The first request had an input hash, so leaving it out does not count as a match once the
  // arguments differ.
  bare.input_hash.clear();
  struct Repeat {
    std::string name;
    FilesystemRequest request;
    // Sending a repeat through B shows that the receipt in the cluster gives the answer, and not
    // something A remembers.
    FilesystemCoordinator* via;
    std::string want;
  };
  const std::vector<Repeat> repeats = {
      {"the same request, same coordinator", first, a_, "same"},
      {"the same request, other coordinator", first, b_, "same"},
      {"rebuilt under the same ID and input", resigned(rebuilt), b_, "same"},
      {"another input hash", resigned(other), a_,
       "invalid: request identity was reused for different input"},
      {"no input hash", resigned(bare), a_,
       "invalid: request identity was reused for different input"},
  };
  for (const auto& r : repeats) {
    SCOPED_TRACE(r.name);
    auto got = Commit(*r.via, r.request);
    // Two successes are compared as JSON text, so "same" means equal down to the request hash of
    // the first commit, even for the rebuilt request whose own hash differs.
    EXPECT_EQ(
        got ? (json::Write(*got) == json::Write(*committed) ? "same" : "different") : Outcome(got),
        r.want);
  }
  EXPECT_EQ(Value(GenerationKey(s)), "2");
  // The two entries are the registration and the single commit: none of the five repeats added
  // one.
  EXPECT_EQ(LogRequests(s).size(), 2u);
}

TEST_F(CommitTest, NamespaceRules) {
  std::vector<Case> cases = {
      {"a rename onto a live name in the same folder",
       [&] {
         const Owner o = NewSpace();
         const Record a = File(o.key, {}, "a");
         // Next renames an item to "renamed", so a second file with that name is what makes the
         // update of the first one collide.
         const Record holder = File(o.key, {}, "renamed");
         EXPECT_TRUE(Publish(o.key, {a, holder}));
         return Outcome(Publish(o.key, {Next(a, o.key)}));
       },
       "exists: filesystem name already exists"},
      {"a rename onto a deleted name",
       [&] {
         const Owner o = NewSpace();
         const Record a = File(o.key, {}, "a");
         const Record holder = File(o.key, {}, "renamed");
         EXPECT_TRUE(Publish(o.key, {a, holder}));
         // The deleted record stays a head of the space, but the pass over names skips deleted
         // items. The same update that fails in the case above therefore succeeds.
         EXPECT_TRUE(Publish(o.key, {Next(holder, o.key, "delete")}));
         return Outcome(Publish(o.key, {Next(a, o.key)}));
       },
       "ok"},
      {"a rename onto an unlinked file's name",
       [&] {
         const Owner o = NewSpace();
         const Record a = File(o.key, {}, "a");
         Record holder = File(o.key, {}, "renamed");
         // An unlinked file is live in other respects, yet the pass over names skips it, so it
         // holds no name and needs no parent. The flag is set after NewItem's signing, hence the
         // new signature.
         holder.unlinked = true;
         Resign(holder, o.key);
         EXPECT_TRUE(Publish(o.key, {a, holder}));
         return Outcome(Publish(o.key, {Next(a, o.key)}));
       },
       "ok"},
      {"the same name in another folder",
       [&] {
         const Owner o = NewSpace();
         const std::string f = FolderID();
         // The folder's parent is the root while the file's parent is the folder itself, so the
         // two equal names belong to different bindings.
         return Outcome(Publish(o.key, {Folder(o.key, {f}, "dir"), File(o.key, {f}, "dir")}));
       },
       "ok"},
      {"two new items with one name",
       [&] {
         const Owner o = NewSpace();
         // Names are shared between files and folders. The folder's path is its own new ID, so its
         // parent is the root, just as for the file.
         return Outcome(Publish(o.key, {File(o.key, {}, "x"), Folder(o.key, {FolderID()}, "x")}));
       },
       "exists: filesystem name already exists"},
      {"a folder deleted under a live file",
       [&] {
         const Owner o = NewSpace();
         const std::string f = FolderID();
         const Record dir = Folder(o.key, {f}, "dir");
         EXPECT_TRUE(Publish(o.key, {dir, File(o.key, {f}, "inside")}));
         // The deletion takes the folder's path out of the live set, and the file inside still
         // names it as parent. The check looks at heads the commit does not touch, not just at the
         // records it carries.
         return Outcome(Publish(o.key, {Next(dir, o.key, "delete")}));
       },
       "notempty: directory mutation would leave live descendants without a parent"},
      {"a folder deleted with its file",
       [&] {
         const Owner o = NewSpace();
         const std::string f = FolderID();
         const Record dir = Folder(o.key, {f}, "dir");
         const Record inside = File(o.key, {f}, "inside");
         EXPECT_TRUE(Publish(o.key, {dir, inside}));
         // The rules are applied to the namespace as it stands after both records, so the folder
         // may come before its file: no state in between is checked.
         return Outcome(
             Publish(o.key, {Next(dir, o.key, "delete"), Next(inside, o.key, "delete")}));
       },
       "ok"},
      {"a file under a missing folder",
       [&] {
         const Owner o = NewSpace();
         return Outcome(Publish(o.key, {File(o.key, {FolderID()}, "x")}));
       },
       "notempty: directory mutation would leave live descendants without a parent"},
      {"a folder moved into its own subfolder",
       [&] {
         const Owner o = NewSpace();
         const std::string a = FolderID(), b = FolderID();
         const Record fa = Folder(o.key, {a}, "a");
         EXPECT_TRUE(Publish(o.key, {fa, Folder(o.key, {a, b}, "b")}));
         // The new path holds the ID of a twice, so its set of elements has size 2 against 3 for
         // the path. That mismatch is how a cycle is recognized.
         return Outcome(Publish(o.key, {Moved(fa, o.key, {a, b, a})}));
       },
       "invalid: directory move would form a cycle"},
      {"two folders on one folder path",
       [&] {
         const Owner o = NewSpace();
         const std::string a = FolderID();
         // The two records have different item IDs but the same path. The first binds the path to
         // its ID and the second finds it taken; their names differ, so the name rule plays no
         // part.
         return Outcome(Publish(o.key, {Folder(o.key, {a}, "one"), Folder(o.key, {a}, "two")}));
       },
       "exists: folder identity is already bound"},
      {"the first pass reports before the second",
       [&] {
         const Owner o = NewSpace();
         const std::string a = FolderID();
         // Three rules are broken at once: a shared folder path, a shared name and a file without
         // a parent. The path rule belongs to the pass over folders, which finishes before names
         // and parents are looked at.
         return Outcome(Publish(o.key, {Folder(o.key, {a}, "one"), Folder(o.key, {a}, "one"),
                                        File(o.key, {FolderID()}, "orphan")}));
       },
       "exists: folder identity is already bound"},
  };
  RunCases(cases);
}

// The scoped-key rule of folder moves, each case on a tree of folders A, A/B, C and A/D with one
// grant published by the owner.
TEST_F(CommitTest, FolderMovesAcrossScopedKeys) {
  // The IDs are drawn anew for every tree, so the paths can be given only as functions of the tree
  // that a case creates.
  struct Tree {
    std::string a = FolderID(), b = FolderID(), c = FolderID(), d = FolderID();
  };
  using Path = std::vector<std::string>;
  struct Move {
    std::string name;
    // Both paths are complete: the scope is the folder path the granted key reaches, and the
    // target ends with the moved folder's own ID.
    std::function<Path(const Tree&)> scope;
    bool revoked;
    char moved;  // 'A', 'B' or 'D'.
    std::function<Path(const Tree&)> to;
    std::string want;
  };
  const std::string blocked =
      "permission: revoke affected scoped keys before moving a directory across parents";
  const std::vector<Move> moves = {
      {"scope A/B, B moved under C",
       [](auto& t) {
         // The scope equals the folder's old path. A path counts as a prefix of itself, so the key
         // lies inside the moved folder.
         return Path{t.a, t.b};
       },
       false, 'B',
       [](auto& t) {
         return Path{t.c, t.b};
       },
       blocked},
      {"scope A/B, its ancestor A moved under C",
       [](auto& t) {
         // The old path {a} is a prefix of the scope {a, b}, so the key is inside. B keeps its
         // record at {a, b} and would lose its parent, but the scoped keys are checked before
         // parents, so the permission error is reported.
         return Path{t.a, t.b};
       },
       false, 'A',
       [](auto& t) {
         return Path{t.c, t.a};
       },
       blocked},
      {"scope A, D moved deeper inside A", [](auto& t) { return Path{t.a}; }, false, 'D',
       [](auto& t) {
         // The scope {a} is a prefix of the old path {a, d} and of the new one {a, b, d}. The
         // folder stays within the key's reach, so nothing changes for its holder.
         return Path{t.a, t.b, t.d};
       },
       "ok"},
      {"scope A, D moved out of A", [](auto& t) { return Path{t.a}; }, false, 'D',
       [](auto& t) {
         // The scope {a} covers {a, d} but not {c, d}: the folder would leave the key's reach,
         // which blocks the move even though the scope is not inside the folder.
         return Path{t.c, t.d};
       },
       blocked},
      {"scope C, D moved into C", [](auto& t) { return Path{t.c}; }, false, 'D',
       [](auto& t) {
         // The rule covers what a key would lose, not what it gains. The scope {c} is neither
         // inside the old path {a, d} nor around it, so the move passes although the key can reach
         // D afterwards.
         return Path{t.c, t.d};
       },
       "ok"},
      {"the whole space never blocks", [](auto&) { return Path{}; }, false, 'D',
       [](auto& t) {
         // An empty scope is a prefix of both the old and the new path, so no folder can leave it,
         // and a folder's non-empty path is not a prefix of it.
         return Path{t.c, t.d};
       },
       "ok"},
      {"a revoked grant does not block",
       [](auto& t) {
         // This is the first case again with the grant revoked. The grant record is still among
         // the heads, but its capability no longer passes the authorization check, so it is
         // skipped.
         return Path{t.a, t.b};
       },
       true, 'B',
       [](auto& t) {
         return Path{t.c, t.b};
       },
       "ok"},
      {"a rename in place is no move",
       [](auto& t) {
         return Path{t.a, t.b};
       },
       false, 'B',
       [](auto& t) {
         // The path stays the same and only the name changes, so the scoped keys are not looked
         // at, although the key's scope is exactly this folder.
         return Path{t.a, t.b};
       },
       "ok"},
  };
  for (const auto& m : moves) {
    SCOPED_TRACE(m.name);
    const Owner o = NewSpace();
    const Tree t;
    const Record fa = Folder(o.key, {t.a}, "a"), fb = Folder(o.key, {t.a, t.b}, "b"),
                 fc = Folder(o.key, {t.c}, "c"), fd = Folder(o.key, {t.a, t.d}, "d");
    ASSERT_EQ(Outcome(Publish(o.key, {fa, fb, fc, fd})), "ok");
    const Key holder = Delegate(o.key, m.scope(t));
    // The grant must be published, not just made: the move check finds scoped keys by going
    // through the grant records among the space's heads.
    ASSERT_EQ(Outcome(Publish(o.key, {record::testing::GrantRecord(o.key, holder)})), "ok");
    if (m.revoked) {
      ASSERT_EQ(Outcome(Publish(o.key, {record::testing::RevokeRecord(o.key, holder.capability)})),
                "ok");
    }
    // C has no branch because no case moves it; it serves as the destination and, in one case, as
    // the scope.
    const Record& from = m.moved == 'A' ? fa : m.moved == 'B' ? fb : fd;
    EXPECT_EQ(Outcome(Publish(o.key, {Moved(from, o.key, m.to(t))})), m.want);
  }
}

// Durability: receipts become VALUE compares of the commit's transaction, byte for byte.
TEST_F(CommitTest, DurabilityRules) {
  // This identity has a working seed but is not in the descriptor, so its receipts are correctly
  // signed and still not approved.
  const NodeIdentity stranger;
  std::vector<Case> cases = {
      {"chunk receipts of two nodes",
       [&] {
         const Owner o = NewSpace();
         // Two chunks with two nodes make four receipts, and every one becomes a compare. The node
         // behind c runs no coordinator; a signature from a descriptor node is what counts.
         const Record f = File(o.key, {}, "f", {Chunk(), Chunk()});
         return Outcome(Publish(o.key, {f}, Staged(f, {&a_id_, &c_id_})));
       },
       "ok"},
      {"chunk receipts of one node",
       [&] {
         const Owner o = NewSpace();
         const Record f = File(o.key, {}, "f", {Chunk()});
         // One matching receipt against two required copies. The receipt is stored, so the count
         // fails and not the compare.
         return Outcome(Publish(o.key, {f}, Staged(f, {&b_id_})));
       },
       "durability: payload lacks the required independent durable copies"},
      {"one chunk of two without receipts",
       [&] {
         const Owner o = NewSpace();
         Record f = File(o.key, {}, "f", {Chunk()});
         // The receipts are made before the second chunk is added. They name the chunk's hash and
         // not the file's, so they stay valid when the record changes and is signed again.
         auto receipts = Staged(f, {&a_id_, &b_id_});
         f.blobs.push_back(Chunk());
         Resign(f, o.key);
         return Outcome(Publish(o.key, {f}, receipts));
       },
       "durability: payload lacks the required independent durable copies"},
      {"a chunk receipt of another size",
       [&] {
         const Owner o = NewSpace();
         const Record f = File(o.key, {}, "f", {Chunk(1000)});
         // The receipt is signed over 999, so its signature holds and the mismatch with the
         // chunk's 1000 is what fails. Nothing is leased, because the refusal comes before the
         // cluster is asked. With two receipts for two copies both are looked at, so it does not
         // matter which node ID sorts first.
         auto wrong = ChunkReceipt(a_id_, o.space(), record::Blob{f.blobs[0].hash, 999});
         return Outcome(Publish(o.key, {f}, {wrong, ChunkReceipt(b_id_, o.space(), f.blobs[0])}));
       },
       "durability: durable receipt does not match this payload"},
      {"a chunk receipt of another space",
       [&] {
         const Owner o = NewSpace();
         const Record f = File(o.key, {}, "f", {Chunk()});
         return Outcome(Publish(o.key, {f},
                                {ChunkReceipt(a_id_, std::string(64, 'e'), f.blobs[0]),
                                 ChunkReceipt(b_id_, o.space(), f.blobs[0])}));
       },
       "durability: durable receipt does not match this payload"},
      {"a receipt of a node outside the authority",
       [&] {
         const Owner o = NewSpace();
         const Record f = File(o.key, {}, "f", {Chunk()});
         auto receipts = Staged(f, {&a_id_, &b_id_});
         // Two good receipts would be enough, but all receipts are validated before any are
         // chosen, so a surplus bad one still fails the commit.
         receipts.push_back(ChunkReceipt(stranger, o.space(), f.blobs[0]));
         return Outcome(Publish(o.key, {f}, receipts));
       },
       "durability: invalid or unapproved durable receipt"},
      {"a receipt whose signature does not hold",
       [&] {
         const Owner o = NewSpace();
         const Record f = File(o.key, {}, "f", {Chunk()});
         auto receipts = Staged(f, {&a_id_, &b_id_});
         // The size changes after signing, so the receipt fails validation before its size is
         // compared with the chunk's.
         receipts[0].size += 1;
         return Outcome(Publish(o.key, {f}, receipts));
       },
       "durability: invalid or unapproved durable receipt"},
      {"a chunk receipt of size 27, for a chunk that is not new",
       [&] {
         const Owner o = NewSpace();
         const Record f = File(o.key, {}, "f", {Chunk()});
         EXPECT_TRUE(Publish(o.key, {f}, Staged(f, {&a_id_, &b_id_})));
         // The update has no new chunks and would commit without receipts. Validation covers the
         // receipts sent along whether or not a chunk needs them.
         return Outcome(
             Publish(o.key, {Next(f, o.key)},
                     {ChunkReceipt(a_id_, o.space(), record::Blob{f.blobs[0].hash, 27})}));
       },
       "durability: invalid or unapproved durable receipt"},
      {"a revision that drops a chunk needs no receipts",
       [&] {
         const Owner o = NewSpace();
         const Record f = File(o.key, {}, "f", {Chunk(), Chunk()});
         EXPECT_TRUE(Publish(o.key, {f}, Staged(f, {&a_id_, &b_id_})));
         // The remaining chunk is in the previous revision with the same hash and size, so there
         // is nothing new to attest.
         return Outcome(Publish(o.key, {Rechunked(f, o.key, {f.blobs[1]})}));
       },
       "ok"},
      {"a chunk kept under another size is new",
       [&] {
         const Owner o = NewSpace();
         const Record f = File(o.key, {}, "f", {Chunk(1000)});
         EXPECT_TRUE(Publish(o.key, {f}, Staged(f, {&a_id_, &b_id_})));
         // Chunks are matched by hash and size together. The same hash with 1001 in place of 1000
         // is a new chunk, and no receipt comes with it.
         return Outcome(
             Publish(o.key, {Rechunked(f, o.key, {record::Blob{f.blobs[0].hash, 1001}})}));
       },
       "durability: payload lacks the required independent durable copies"},
      {"a deleted file needs no receipts",
       [&] {
         const Owner o = NewSpace();
         const Record f = File(o.key, {}, "f", {Chunk()});
         EXPECT_TRUE(Publish(o.key, {f}, Staged(f, {&a_id_, &b_id_})));
         return Outcome(Publish(o.key, {Next(f, o.key, "delete")}));
       },
       "ok"},
      {"manifest receipts of two nodes, over the new chunks' size",
       [&] {
         const Owner o = NewSpace();
         const Record f = File(o.key, {}, "f", {Chunk(100), Chunk(200)});
         EXPECT_TRUE(Publish(o.key, {f}, Staged(f, {&a_id_, &b_id_})));
         const Record g = Rechunked(f, o.key, {f.blobs[0], Chunk(300), Chunk(400)});
         // The size covers the new chunks alone: 300 + 400 = 700. The chunk of 100 is carried over
         // from the previous revision and does not count.
         std::vector<FilesystemReceipt> receipts = {ManifestReceipt(a_id_, g, 700),
                                                    ManifestReceipt(b_id_, g, 700)};
         for (const auto& r : receipts) Lease(r);
         return Outcome(Publish(o.key, {g}, receipts));
       },
       "ok"},
      {"a manifest receipt of one node",
       [&] {
         const Owner o = NewSpace();
         const Record f = File(o.key, {}, "f", {Chunk()});
         const auto r = ManifestReceipt(a_id_, f, f.blobs[0].size);
         Lease(r);
         return Outcome(Publish(o.key, {f}, {r}));
       },
       "durability: manifest lacks independent durable copies"},
      {"a manifest receipt over another size",
       [&] {
         const Owner o = NewSpace();
         const Record f = File(o.key, {}, "f", {Chunk(100)});
         // Receipts are visited by node ID, so the one of 101 may come first or second. Two copies
         // are needed, so the walk reaches it either way.
         return Outcome(
             Publish(o.key, {f}, {ManifestReceipt(a_id_, f, 100), ManifestReceipt(b_id_, f, 101)}));
       },
       "durability: manifest receipt does not match this file delta"},
      {"manifest receipts come first: chunk receipts are not consulted",
       [&] {
         const Owner o = NewSpace();
         const Record f = File(o.key, {}, "f", {Chunk(100)});
         std::vector<FilesystemReceipt> receipts = {ManifestReceipt(a_id_, f, 100),
                                                    ManifestReceipt(b_id_, f, 100)};
         for (const auto& r : receipts) Lease(r);
         // This receipt is validly signed, but its size of 99 would be refused on the chunk route.
         // A receipt filed under the revision's hash selects the manifest route, which goes on to
         // the next record without looking at chunks. No compare is made from this one, so it
         // needs no lease.
         receipts.push_back(ChunkReceipt(a_id_, o.space(), record::Blob{f.blobs[0].hash, 99}));
         return Outcome(Publish(o.key, {f}, receipts));
       },
       "ok"},
      {"a receipt that was never stored",
       [&] {
         const Owner o = NewSpace();
         const Record f = File(o.key, {}, "f", {Chunk()});
         // These receipts pass every local rule, so the failure comes from the cluster: the
         // compare expects a value under a key that does not exist.
         return Outcome(Publish(o.key, {f},
                                {ChunkReceipt(a_id_, o.space(), f.blobs[0]),
                                 ChunkReceipt(b_id_, o.space(), f.blobs[0])}));
       },
       "conflict: filesystem transaction changed or a durable receipt expired"},
      {"a receipt key deleted before the commit",
       [&] {
         const Owner o = NewSpace();
         const Record f = File(o.key, {}, "f", {Chunk()});
         auto receipts = Staged(f, {&a_id_, &b_id_});
         Delete(ReceiptKey(receipts[1]));
         return Outcome(Publish(o.key, {f}, receipts));
       },
       "conflict: filesystem transaction changed or a durable receipt expired"},
      {"a receipt stored with one blank more",
       [&] {
         const Owner o = NewSpace();
         const Record f = File(o.key, {}, "f", {Chunk()});
         const auto ra = ChunkReceipt(a_id_, o.space(), f.blobs[0]);
         const auto rb = ChunkReceipt(b_id_, o.space(), f.blobs[0]);
         Lease(ra);
         std::string spaced = json::Write(rb);
         // The blank goes in after the opening brace. The JSON still means the same, but the
         // compare is on bytes, so the stored value must be the exact encoding.
         spaced.insert(1, " ");
         Lease(rb, spaced);
         return Outcome(Publish(o.key, {f}, {ra, rb}));
       },
       "conflict: filesystem transaction changed or a durable receipt expired"},
  };
  RunCases(cases);
}

// With more receipts than copies, the lowest node IDs are compared, so which receipts a commit
// depends on is the same on every coordinator and every run: deleting the unused one changes
// nothing, deleting a used one fails the commit.
TEST_F(CommitTest, TheLowestNodeIDsAreCompared) {
  std::vector<const NodeIdentity*> nodes = {&a_id_, &b_id_, &c_id_};
  std::sort(nodes.begin(), nodes.end(), [](auto* x, auto* y) { return x->id() < y->id(); });
  for (const std::string route : {"chunk", "manifest"}) {
    // After sorting, indexes 0 and 1 are the two receipts a commit compares and index 2 is the
    // spare. Deleting the spare must not matter, while deleting index 0 must fail even though two
    // stored receipts remain: no other receipt is tried in its place.
    for (std::size_t deleted : {std::size_t{2}, std::size_t{0}}) {
      SCOPED_TRACE(route + " receipts, deleted the " + std::to_string(deleted) + "th");
      const Owner o = NewSpace();
      const Record f = File(o.key, {}, "f", {Chunk(100)});
      std::vector<FilesystemReceipt> receipts;
      for (const auto* n : nodes) {
        receipts.push_back(route == "chunk" ? ChunkReceipt(*n, o.space(), f.blobs[0])
                                            : ManifestReceipt(*n, f, 100));
        Lease(receipts.back());
      }
      Delete(ReceiptKey(receipts[deleted]));
      std::reverse(receipts.begin(), receipts.end());  // Their order in the request is no matter.
      EXPECT_EQ(Outcome(Publish(o.key, {f}, receipts)),
                deleted == 2 ? "ok"
                             : "conflict: filesystem transaction changed or a durable receipt "
                               "expired");
    }
  }
}

// An import keeps its heads as sent; the journal's checks refuse a head that names another
// item's revision before anything is written, since no node could ever apply it. Records may come
// in any order: a revision may name a previous one later in the transaction.
TEST_F(CommitTest, ImportsAreCheckedLikeTheJournal) {
  const Owner o = NewSpace(true);
  const std::string s = o.space();
  const Record one = File(o.key, {}, "one");
  const Record two = Next(one, o.key);
  const Record other = File(o.key, {}, "other");

  // The newer revision comes before the one it follows, which an import allows. The base is 0
  // although the registration made generation 1; the good transaction below commits with that same
  // base.
  FilesystemTransaction bad = Txn(0, {two, one, other});
  bad.import_records = true;
  // The second head gives one item the hash of another item's revision. That revision is in the
  // transaction and properly signed, so looking the hash up alone would not reveal the mistake.
  bad.heads = {{one.id, two.Hash()}, {other.id, one.Hash()}};
  EXPECT_EQ(Outcome(Commit(o.key, bad)),
            "invalid: canonical head is not an accepted signed revision");
  EXPECT_EQ(Value(GenerationKey(s)), "1");
  EXPECT_EQ(Value(LogKey(s, 2)), "");

  // The records, base and import flag are kept and just the heads change, so the success that
  // follows pins the earlier refusal on the heads.
  FilesystemTransaction good = bad;
  good.heads = {{one.id, two.Hash()}, {other.id, other.Hash()}};
  auto done = Commit(o.key, good);
  ASSERT_TRUE(done) << Outcome(done);
  EXPECT_EQ(done->generation, 2u);
  EXPECT_EQ(*done->heads, good.heads);
  ASSERT_NE(a_store_->Head(s, one.id), nullptr);
  EXPECT_EQ(a_store_->Head(s, one.id)->hash, two.Hash());
  // B has not seen this space before, so reaching generation 2 means it has applied the
  // registration and the import from the log.
  EXPECT_EQ(Generation(s, b_), 2u);  // Every node can apply what entered the log.
}

// The commit's JSON is bounded at 4 MiB: one byte more is refused before anything is written.
TEST_F(CommitTest, CommitSizeBound) {
  for (std::size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    const Owner o = NewSpace();
    const Record f = File(o.key, {}, "f");
    FilesystemTransaction t = Txn(1, {f});
    // The commit's text with an empty result string, then padded to the bound (+ extra).
    t.result.text = "\"\"";
    // The probe supplies an ID of the right length for measuring. The real request gets another ID
    // and another hash, but these are of fixed length, so the measured size still holds.
    FilesystemRequest probe = CommitRequest(o.key, json::Write(t));
    FilesystemCommit shape;
    shape.space = o.space();
    shape.generation = 2;
    shape.request_id = probe.id;
    shape.request_hash = std::string(64, '0');
    shape.records = t.records;
    shape.heads.emplace()[f.id] = f.Hash();
    shape.result = t.result;
    // The shape already contains the two quotes of the empty result, so each added character adds
    // one byte. With extra 0 the commit comes out at exactly kMaxCommitBytes, and with extra 1 at
    // one byte more. The padding letter needs no JSON escape, which would spoil the count.
    const std::size_t pad = store::kMaxCommitBytes + extra - json::Write(shape).size();
    t.result.text = "\"" + std::string(pad, 'x') + "\"";
    auto request = CommitRequest(o.key, json::Write(t));
    // The request's arguments have a bound of their own. This makes sure it is not reached, so the
    // refusal below comes from the commit's size.
    ASSERT_LE(request.arguments.text.size(), record::kMaxFilesystemArguments);
    auto r = Commit(*a_, request);
    if (extra == 0) {
      ASSERT_TRUE(r) << Outcome(r);
      EXPECT_EQ(json::Write(*r).size(), store::kMaxCommitBytes);
    } else {
      EXPECT_EQ(Outcome(r), "limit: filesystem transaction exceeds its bounded size");
      EXPECT_EQ(Value(GenerationKey(o.space())), "1");
    }
  }
}

// ---- Two coordinators on one base -------------------------------------------------------------

// A pauses after its catch-up while B commits: A's generation compare fails and A reports the
// conflict, unless B committed A's own request, which A then answers with. Without the pause A
// sees B's commit in its catch-up and refuses the stale base.
TEST_F(CommitTest, TwoCoordinatorsOnOneBase) {
  struct Race {
    std::string name;
    bool same_request;
    bool pause;
    std::string want;
  };
  const std::vector<Race> races = {
      {"B commits another request while A is past its catch-up", false, true,
       "conflict: filesystem transaction changed or a durable receipt expired"},
      {"B commits A's own request while A is past its catch-up", true, true, "same"},
      {"B committed before A's catch-up", false, false,
       "conflict: filesystem generation changed during this operation"},
  };
  for (const auto& race : races) {
    SCOPED_TRACE(race.name);
    const Owner o = NewSpace();
    const auto mine = CommitRequest(o.key, json::Write(Txn(1, {File(o.key, {}, "a")})));
    const auto theirs = race.same_request
                            ? mine
                            : CommitRequest(o.key, json::Write(Txn(1, {File(o.key, {}, "b")})));
    std::promise<std::string> b_outcome;
    if (race.pause) {
      // The hook waits for B's whole commit inside A's, so A sends its transaction after B has
      // moved the generation. It refers to locals of this loop and is removed before they go. It
      // may run once per round, because a second set_value on the promise throws.
      a_->SetTestHooks(TestHooks{
          .after_catch_up = [&](std::string) -> Task<void> {
            auto r = co_await b_->Commit(Ctx(), theirs);
            b_outcome.set_value(r ? json::Write(*r) : Outcome(r));
          },
          .after_txn = nullptr,
      });
    } else {
      auto r = Commit(*b_, theirs);
      b_outcome.set_value(r ? json::Write(*r) : Outcome(r));
    }
    auto got = Commit(*a_, mine);
    a_->SetTestHooks({});
    const std::string b_got =
        qtb::testing::Get(b_outcome.get_future(), "B's commit inside A's catch-up hook");
    // A commit is JSON and starts with a brace, while an error starts with its code. Without this
    // check two equal errors would count as "same" below.
    EXPECT_EQ(b_got.substr(0, 1), "{") << b_got;
    EXPECT_EQ(got ? (json::Write(*got) == b_got ? "same" : "different") : Outcome(got), race.want);
    // Whoever wins, the generation moves once, from 1 to 2. The Sync after it shows that A can
    // apply B's entry after losing the race.
    EXPECT_EQ(Value(GenerationKey(o.space())), "2");
    EXPECT_EQ(Generation(o.space(), a_), 2u);
  }
}

// ---- Many clients -----------------------------------------------------------------------------

// 16 clients on one space through two coordinators, each adding its own files and incrementing
// one shared file, retrying conflicts after a catch-up. The log is gapless, every acknowledged
// request is in it once, the shared file's clock counts every acknowledged increment, and both
// journals hold the same heads.
TEST_F(CommitTest, SixteenClientsOnOneSpace) {
  const Owner o = NewSpace();
  const std::string s = o.space();
  const Record shared = File(o.key, {}, "shared");
  ASSERT_TRUE(Publish(o.key, {shared}));
  constexpr int kClients = 16;
  constexpr int kRounds = 3;
  std::atomic<int> increments{0};
  std::vector<std::vector<std::string>> acknowledged(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      // Even clients use A and odd ones B. The store has to be that of the same coordinator,
      // because Sync brings just its own store up to date.
      FilesystemCoordinator& via = i % 2 == 0 ? *a_ : *b_;
      store::Store& store = i % 2 == 0 ? *a_store_ : *b_store_;
      for (int round = 0; round < kRounds; ++round) {
        for (int attempt = 0; attempt < 200; ++attempt) {
          auto synced = BoundedBlockOn(ex(), via.Sync(Ctx(), s));
          // An ASSERT in this lambda ends the one client thread and not the test. The lost rounds
          // then show up in the count of increments after the join.
          ASSERT_TRUE(synced) << Outcome(synced);
          auto head = store.Head(s, shared.id);
          ASSERT_NE(head, nullptr);
          // Another client may commit between the Sync and this read, so the head can be newer
          // than the base. That does no harm: the stale base makes the commit a conflict and the
          // loop starts over.
          const Record bump = Next(head->record, o.key);
          const Record own =
              File(o.key, {}, "client " + std::to_string(i) + " round " + std::to_string(round));
          // Each attempt is a new request with a new ID, since its records and base changed. Both
          // records go in one transaction, so a client's own file exists exactly when its
          // increment counted.
          auto request = CommitRequest(o.key, json::Write(Txn(synced->generation, {bump, own})));
          auto r = BoundedBlockOn(ex(), via.Commit(Ctx(), request));
          // "unavailable" (here: a wait for the lock longer than the operation deadline on a
          // loaded machine) leaves the outcome open: the same request goes again, and answers
          // from its receipt if it committed.
          for (int resend = 0;
               !r && record::filesystemErrorCode(r.error()) == "unavailable" && resend < 20;
               ++resend) {
            // The same request is sent again, not a rebuilt one. A new ID here could count the
            // increment twice if the first attempt had committed after all.
            r = BoundedBlockOn(ex(), via.Commit(Ctx(), request));
          }
          if (r) {
            acknowledged[i].push_back(request.id);
            ++increments;
            break;
          }
          ASSERT_EQ(record::filesystemErrorCode(r.error()), "conflict") << Outcome(r);
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  // Running out of attempts leaves the inner loop without an error, so this is where it is
  // noticed: 16 clients with 3 rounds must give 48.
  EXPECT_EQ(increments.load(), kClients * kRounds);

  const std::vector<std::string> log = LogRequests(s);
  std::map<std::string, int> seen;
  for (const auto& id : log) ++seen[id];
  for (const auto& ids : acknowledged) {
    // Looking up an ID that is not in the log gives 0, so a lost request fails here just as a
    // doubled one does.
    for (const auto& id : ids) EXPECT_EQ(seen[id], 1) << id;
  }
  // With 48 increments the log has 50 entries. A commit that landed without being acknowledged
  // would make it longer.
  EXPECT_EQ(log.size(), 2u + increments.load());  // Registration, the shared file, each bump.
  const std::uint64_t g = log.size();
  // These Syncs also bring both stores to the end of the log, which the comparisons of heads and
  // clock below rely on.
  EXPECT_EQ(Generation(s, a_), g);
  EXPECT_EQ(Generation(s, b_), g);
  ASSERT_NE(a_store_->Head(s, shared.id), nullptr);
  // The file starts at clock 1 and each increment adds one, which gives 49. A lost update would
  // leave the clock behind the count.
  EXPECT_EQ(a_store_->Head(s, shared.id)->record.clock, 1 + increments.load());
  auto heads = [&](store::Store& st) {
    std::map<std::string, std::string> out;
    for (const auto& ref : st.Active(s)) out[ref->record.id] = ref->hash;
    return out;
  };
  EXPECT_EQ(heads(*a_store_), heads(*b_store_));
  // One shared file and 48 own files make 49 heads.
  EXPECT_EQ(heads(*a_store_).size(), 1u + kClients * kRounds);
}

// ---- Faults: these pause members and stay last --------------------------------------------------

class CommitFaultTest : public testing::PausesMembers<CommitTest> {};

// Without a majority a commit ends "unavailable" at the operation deadline; once the cluster is
// back, the same request commits exactly once (whether or not the lost attempt landed).
TEST_F(CommitFaultTest, MajorityLostThenCommitsOnce) {
  auto store = testing::OpenNodeStore(dir_ / "short");
  ASSERT_TRUE(store);
  // This coordinator has its own store and a short deadline, so the wait for the missing majority
  // lasts 3 seconds. A and B keep their settings.
  auto c = testing::MakeCoordinator(fixture(), a_id_, **store, descriptor_,
                                    CoordinatorOptions{.operation_deadline = 3s});
  ASSERT_TRUE(c) << c.error().message;
  // The space is registered before the members are paused, because that step needs a majority too.
  const Owner o = NewSpace();
  const auto request = CommitRequest(o.key, json::Write(Txn(1, {File(o.key, {}, "a")})));
  ASSERT_TRUE(PauseMajority());
  // The caller's context sets no deadline, so it is the coordinator's own that ends the attempt.
  auto lost = Commit(**c, request, Context());
  EXPECT_EQ(record::filesystemErrorCode(lost.error()), "unavailable") << Outcome(lost);
  ASSERT_TRUE(ResumeMajority());
  auto first = Commit(*a_, request);
  ASSERT_TRUE(first) << Outcome(first);
  // The coordinator that gave up gets the same request once more and must return what A answered.
  // Its own store may not know the commit yet.
  auto again = Commit(**c, request);
  ASSERT_TRUE(again) << Outcome(again);
  EXPECT_EQ(json::Write(*again), json::Write(*first));
  // The registration and one commit: three attempts at the request left a single log entry.
  EXPECT_EQ(LogRequests(o.space()).size(), 2u);
}

// The compare fails because B committed after A's catch-up, and then the cluster is lost before
// A can look for its own receipt: whether A's request committed is unknown, so the answer is
// "unavailable", never "conflict".
TEST_F(CommitFaultTest, UnknownOutcomeIsUnavailableNotConflict) {
  const Owner o = NewSpace();
  const auto theirs = CommitRequest(o.key, json::Write(Txn(1, {File(o.key, {}, "b")})));
  // The two hooks place the faults in order. B's commit makes A's generation compare fail, and the
  // pause then cuts off the cluster just before A looks for its own receipt.
  a_->SetTestHooks(TestHooks{
      .after_catch_up = [&](std::string) -> Task<void> {
        auto r = co_await b_->Commit(Ctx(), theirs);
        EXPECT_TRUE(r) << Outcome(r);
      },
      .after_txn = [](std::string) -> Task<void> {
        (void)PauseMajority();
        co_return;
      },
  });
  // The caller's deadline of 4 seconds bounds the search for the receipt, which cannot succeed
  // without a majority.
  auto r = Commit(*a_, CommitRequest(o.key, json::Write(Txn(1, {File(o.key, {}, "a")}))), Ctx(4s));
  a_->SetTestHooks({});
  EXPECT_EQ(record::filesystemErrorCode(r.error()), "unavailable") << Outcome(r);
}

// A commit still waiting for the lock at its deadline fails "unavailable" and never runs: its
// request key is never written. "spec" and "receipt" take no lock and still answer meanwhile.
//
// The waiter's deadline is its caller's; the coordinator's own deadline is long, so that the holder
// reaches its catch-up hook however slow the machine is (with a short deadline for every
// operation, a loaded sanitizer run's holder could time out in its catch-up reads before the hook,
// and the test waited for it forever).
TEST_F(CommitFaultTest, ALockWaiterPastItsDeadlineNeverRuns) {
  auto store = testing::OpenNodeStore(dir_ / "short");
  ASSERT_TRUE(store);
  auto made =
      testing::MakeCoordinator(fixture(), a_id_, **store, descriptor_,
                               CoordinatorOptions{.operation_deadline = qtb::testing::kHangBound});
  ASSERT_TRUE(made) << made.error().message;
  FilesystemCoordinator& c = **made;
  const Owner o = NewSpace();
  std::promise<void> entered, release;
  std::atomic<bool> entered_once{false};
  auto reached = entered.get_future();
  auto released = release.get_future().share();
  c.SetTestHooks(TestHooks{
      .after_catch_up = [&](std::string) -> Task<void> {
        // The hook belongs to the coordinator and not to one commit, so it guards against a second
        // run, in which set_value would throw.
        if (!entered_once.exchange(true)) entered.set_value();
        // The hook sleeps between looks and does not block on the future, since a blocking wait
        // would hold an executor thread that the other operations need.
        while (released.wait_for(0s) != std::future_status::ready) {
          (void)co_await Sleep(Context(), RealClock(), 10ms);
        }
      },
      .after_txn = nullptr,
  });
  const auto holder = CommitRequest(o.key, json::Write(Txn(1, {File(o.key, {}, "a")})));
  // The holder is started without waiting for it, so the test can go on while the commit sits in
  // its hook.
  auto holding = boost::asio::co_spawn(ex(), c.Commit(Context(), holder), boost::asio::use_future);
  // However the test leaves, the holder is released and has ended before the hook it runs (and
  // the promises it refers to) go.
  struct Release {
    std::promise<void>& to_release;
    decltype(holding)& held;
    FilesystemCoordinator& coordinator;
    bool done = false;
    ~Release() {
      // A promise can be set just once, and an exception leaving a destructor ends the program.
      // The flag says that the test has already released the holder.
      if (!done) to_release.set_value();
      // The future is no longer valid once its result has been taken, as on the normal way out,
      // and then there is nothing to wait for. The hook is removed after the wait, because until
      // then the holder may still be running it.
      if (held.valid()) qtb::testing::WaitReady(held, "the released lock holder's commit to end");
      coordinator.SetTestHooks({});
    }
  } cleanup{release, holding, c};
  // Waiting for either event keeps a holder that fails early from stalling the test. The next
  // check tells the two apart and prints the holder's outcome, which is evaluated only on failure,
  // when the commit has already ended.
  ASSERT_TRUE(qtb::testing::Eventually([&] {
    return reached.wait_for(0s) == std::future_status::ready ||
           holding.wait_for(0s) == std::future_status::ready;
  })) << "the lock holder neither reached its catch-up hook nor ended";
  ASSERT_EQ(reached.wait_for(0s), std::future_status::ready)
      << "the lock holder ended before its catch-up hook: "
      << Outcome(qtb::testing::Get(holding, "the lock holder's commit"));

  const auto late = CommitRequest(o.key, json::Write(Txn(1, {File(o.key, {}, "b")})));
  // The request is valid on base 1 and would commit if it got the lock. The holder keeps it until
  // released below, so the one-second deadline must pass first.
  auto waited = Commit(c, late, Ctx(1s));
  EXPECT_EQ(Outcome(waited), "unavailable: context deadline exceeded");
  // Unlocked reads answer while the lock is held.
  auto space = BoundedBlockOn(ex(), c.Space(Ctx(), o.space()));
  EXPECT_TRUE(space) << Outcome(space);
  auto receipt = BoundedBlockOn(ex(), c.Receipt(Ctx(), late));
  ASSERT_TRUE(receipt) << Outcome(receipt);
  // The call succeeds but holds no commit, which is the answer for a request that has not run.
  EXPECT_FALSE(*receipt);
  release.set_value();
  // This must follow the release directly: leaving the test between the two would make the cleanup
  // release the holder a second time.
  cleanup.done = true;
  auto held = qtb::testing::Get(holding, "the released lock holder's commit to end");
  // The holder commits once released; the waiter's request never ran.
  EXPECT_TRUE(held) << Outcome(held);
  EXPECT_NE(Value(RequestKey(o.space(), o.key.capability.Public(), holder.id)), "");
  // The key is read after the holder has ended and freed the lock. A waiter that ran late, once
  // the lock was free, would have had its chance, and its receipt would show here.
  EXPECT_EQ(Value(RequestKey(o.space(), o.key.capability.Public(), late.id)), "");
}

}  // namespace
}  // namespace qtb::authority
