// Staging, attestation and owner migration against a real three-member metadata cluster with
// mutual TLS, started once for this binary, and two coordinator peers in "mirror" mode. The
// fault tests pause members and stay last.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "http/body.h"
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
using record::Blob;
using record::FilesystemCommit;
using record::FilesystemReceipt;
using record::FilesystemRequest;
using record::Key;
using record::Record;
using testing::ClusterFixture;
using testing::Ctx;
using testing::NodeIdentity;
using testing::Outcome;
using testing::Owner;

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testing::ClusterEnvironment());

using store::testing::Chunk;
Chunk NewChunk(std::size_t size) { return store::testing::MakeChunk(size); }
std::string Text(const Chunk& c) { return std::string(AsText(c.bytes)); }

// A file record of key listing blobs in this order.
Record FileWith(const Key& key, const std::vector<Blob>& blobs,
                std::vector<std::string> path = {}) {
  Record r = record::testing::NewFile(key, std::move(path));
  r.blobs = blobs;
  record::testing::Resign(r, key);
  return r;
}
// The next revision of previous by key, listing blobs.
Record NextWith(const Record& previous, const Key& key, const std::vector<Blob>& blobs) {
  Record r = record::testing::Next(previous, key);
  r.blobs = blobs;
  record::testing::Resign(r, key);
  return r;
}

FilesystemRequest StageRequest(const Key& key, const Record& r, const Blob& b) {
  return record::testing::SignedRequest(
      key, "{\"record\":" + json::Write(r) + ",\"blob\":" + json::Write(b) + "}", "stage");
}
FilesystemRequest AttestRequest(const Key& key, const Record& r) {
  return record::testing::SignedRequest(key, "{\"record\":" + json::Write(r) + "}", "attest");
}

std::vector<std::string> Hashes(const std::vector<Blob>& blobs) {
  std::vector<std::string> out;
  for (const auto& b : blobs) out.push_back(b.hash + ":" + std::to_string(b.size));
  return out;
}

class DurabilityTest : public testing::CoordinatorPairTest {
 protected:
  Result<FilesystemCommit> Register(FilesystemCoordinator& c, const Owner& owner,
                                    bool importing = false) {
    return BoundedBlockOn(ex(), c.Initialize(Ctx(), testing::InitializeRequest(owner, importing),
                                             owner.spec, importing));
  }
  Result<FilesystemReceipt> Stage(FilesystemCoordinator& c, const Key& key, const Record& r,
                                  const Blob& b, std::string bytes, Context ctx = Ctx()) {
    return BoundedBlockOn(
        ex(), c.Stage(ctx, http::StringSource(std::move(bytes)), StageRequest(key, r, b)));
  }
  Result<FilesystemReceipt> Stage(FilesystemCoordinator& c, const Key& key, const Record& r,
                                  const Chunk& chunk) {
    return Stage(c, key, r, chunk.blob(), Text(chunk));
  }
  // Stages every chunk of r at once; their outcomes in chunk order.
  std::vector<std::string> StageAtOnce(FilesystemCoordinator& c, const Key& key, const Record& r,
                                       const std::vector<Chunk>& chunks) {
    std::vector<std::string> all(chunks.size());
    TaskGroup group;
    auto stage = [&](std::size_t i) -> Task<void> {
      auto got = co_await c.Stage(Ctx(), http::StringSource(Text(chunks[i])),
                                  StageRequest(key, r, chunks[i].blob()));
      all[i] = Outcome(got);
    };
    for (std::size_t i = 0; i < chunks.size(); ++i) group.Spawn(ex(), stage(i));
    group.Wait();
    return all;
  }
  Result<Attestation> Attest(FilesystemCoordinator& c, const Key& key, const Record& r) {
    return BoundedBlockOn(ex(), c.Attest(Ctx(), AttestRequest(key, r)));
  }
  // The manifest receipt of an attestation that must succeed with one.
  FilesystemReceipt Attested(FilesystemCoordinator& c, const Key& key, const Record& r) {
    auto got = Attest(c, key, r);
    EXPECT_TRUE(got) << Outcome(got);
    if (!got || !got->receipt) {
      ADD_FAILURE() << "no receipt; missing " << (got ? got->missing.size() : 0);
      return {};
    }
    return *got->receipt;
  }

  // The stored value of a key, or "" when absent.
  std::string Value(const std::string& key) {
    auto r = BoundedBlockOn(ex(), raw_->Range(Ctx(), ToBytes(key), {}, 0, 0));
    EXPECT_TRUE(r) << r.error().message;
    if (!r || r->kvs.empty()) return "";
    return std::string(AsText(r->kvs.front().value));
  }
  // Appends a commit of records to the space's log as generation g (as another coordinator's
  // commit would), heads set to the records.
  void PlantCommit(const std::string& space, std::uint64_t g, const std::vector<Record>& records) {
    FilesystemCommit commit;
    commit.space = space;
    commit.generation = g;
    commit.request_id = crypto::digest(crypto::RandomKey());
    commit.request_hash = crypto::digest(crypto::RandomKey());
    commit.records = records;
    commit.heads.emplace();
    for (const auto& r : records) (*commit.heads)[r.id] = r.Hash();
    Put(LogKey(space, g), json::Write(commit));
    Put(GenerationKey(space), GenerationText(g));
  }
};

// ---- New chunks of a revision -------------------------------------------------------------------

TEST(NewChunksTest, EachHashOnceAndOnlyWhatThePreviousRevisionLacks) {
  const Blob a{std::string(64, 'a'), 40}, b{std::string(64, 'b'), 50}, c{std::string(64, 'c'), 60};
  const Blob a_resized{a.hash, 41};
  struct Case {
    const char* name;
    std::vector<Blob> previous;  // Empty: no previous revision.
    std::vector<Blob> listed;
    std::vector<Blob> fresh;
  };
  const Case cases[] = {
      {"first revision", {}, {a, b}, {a, b}},
      {"listed twice counts once", {}, {a, b, a}, {a, b}},
      {"unchanged chunks are not new", {a, b}, {a, b}, {}},
      {"one chunk added", {a, b}, {a, c, b}, {c}},
      {"same hash, other size is new", {a, b}, {a_resized, b}, {a_resized}},
      {"a kept listing leaves its hash free", {a}, {a, a_resized}, {a_resized}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Record previous, next;
    previous.blobs = tc.previous;
    next.blobs = tc.listed;
    EXPECT_EQ(Hashes(NewChunks(tc.previous.empty() ? nullptr : &previous, next)), Hashes(tc.fresh));
  }
}

// ---- Staging and attestation --------------------------------------------------------------------

// A file of three chunks (one listed twice): attest names what is missing, staging stores, pins
// and receipts each chunk, attesting again yields the manifest receipt; every receipt is stored
// in the metadata cluster exactly as the exact writer encodes it, and a repeat is byte-identical.
TEST_F(DurabilityTest, StageThenAttestPublishesTheReceiptsACommitCompares) {
  const Owner owner = testing::NewOwner(descriptor_);
  const std::string s = owner.space();
  ASSERT_TRUE(Register(*a_, owner));
  const Chunk c1 = NewChunk(1000), c2 = NewChunk(28), c3 = NewChunk(1 << 20);
  const Record file = FileWith(owner.key, {c1.blob(), c2.blob(), c1.blob(), c3.blob()});
  const std::int64_t total = c1.blob().size + c2.blob().size + c3.blob().size;

  auto first = Attest(*a_, owner.key, file);
  ASSERT_TRUE(first) << Outcome(first);
  EXPECT_FALSE(first->receipt);
  EXPECT_EQ(Hashes(first->missing), Hashes({c1.blob(), c2.blob(), c3.blob()}));
  EXPECT_EQ(json::Write(*first).find("receipt"), std::string::npos);
  EXPECT_EQ(Value(ManifestKey(s, file.Hash(), a_id_.id())), "") << "a missing answer writes";

  for (FilesystemCoordinator* c : {a_, b_}) {
    for (const Chunk* chunk : {&c1, &c2, &c3}) {
      auto receipt = Stage(*c, owner.key, file, *chunk);
      ASSERT_TRUE(receipt) << Outcome(receipt);
      EXPECT_TRUE(record::Validate(*receipt, descriptor_));
      EXPECT_EQ(receipt->manifest, "");
      EXPECT_EQ(receipt->space, s);
      EXPECT_EQ(receipt->hash, chunk->blob().hash);
      EXPECT_EQ(receipt->size, chunk->blob().size);
      EXPECT_EQ(receipt->node_id, c->host().id);
      EXPECT_EQ(Value(StagedKey(s, chunk->blob().hash, c->host().id)), json::Write(*receipt));
    }
  }
  for (store::Store* store : {a_store_, b_store_}) {
    for (const Chunk* chunk : {&c1, &c2, &c3}) {
      EXPECT_TRUE(store->HasBlob(chunk->blob().hash, chunk->blob().size));
      EXPECT_TRUE(store->retained(chunk->blob().hash)) << "staged chunks are pinned for good";
    }
  }

  for (FilesystemCoordinator* c : {a_, b_}) {
    const FilesystemReceipt manifest = Attested(*c, owner.key, file);
    EXPECT_TRUE(record::Validate(manifest, descriptor_));
    EXPECT_EQ(manifest.manifest, file.Hash());
    EXPECT_EQ(manifest.hash, file.Hash());
    EXPECT_EQ(manifest.size, total);
    EXPECT_EQ(manifest.node_id, c->host().id);
    const std::string key = ManifestKey(s, file.Hash(), c->host().id);
    EXPECT_EQ(Value(key), json::Write(manifest));
    // Within the lease, attesting again writes the same bytes.
    EXPECT_EQ(json::Write(Attested(*c, owner.key, file)), json::Write(manifest));
    EXPECT_EQ(Value(key), json::Write(manifest));
  }
}

// Attesting decides from the store's accounts, as staging left them: it reads no chunk. (Before,
// every chunk was read and hashed again under the coordinator's lock, after a restart all of
// them.) A chunk file whose bytes changed under the same size shows that nothing was read.
TEST_F(DurabilityTest, AttestReadsNoChunk) {
  const Owner owner = testing::NewOwner(descriptor_);
  ASSERT_TRUE(Register(*a_, owner));
  std::vector<Chunk> chunks;
  std::vector<Blob> blobs;
  for (int i = 0; i < 64; ++i) {
    chunks.push_back(NewChunk(100 + i));
    blobs.push_back(chunks.back().blob());
  }
  const Record file = FileWith(owner.key, blobs);
  for (const Chunk& chunk : chunks) ASSERT_TRUE(Stage(*a_, owner.key, file, chunk));
  for (const Blob& blob : blobs) {
    const std::string path = a_store_->root() + "/objects/" + blob.hash;
    store::testdir::WriteAll(path, std::string(static_cast<std::size_t>(blob.size), 'x'));
  }
  auto got = Attest(*a_, owner.key, file);
  ASSERT_TRUE(got) << Outcome(got);
  EXPECT_TRUE(got->receipt);
  EXPECT_TRUE(got->missing.empty()) << got->missing.size() << " chunks read as missing";
}

// What counts as new follows the revision the record names: an update that keeps its chunks is
// attested at once with size 0, a resized chunk counts again; on an importing space every chunk
// of any revision is new.
TEST_F(DurabilityTest, AnUpdateIsAttestedForItsNewChunksOnly) {
  const Chunk c1 = NewChunk(100), c2 = NewChunk(200);
  for (const bool importing : {false, true}) {
    SCOPED_TRACE(importing ? "importing" : "ready");
    const Owner owner = testing::NewOwner(descriptor_);
    const std::string s = owner.space();
    ASSERT_TRUE(Register(*a_, owner, importing));
    const Record v1 = FileWith(owner.key, {c1.blob(), c2.blob()});
    PlantCommit(s, 2, {v1});
    const Record same = NextWith(v1, owner.key, {c1.blob(), c2.blob()});
    const Blob resized{c2.blob().hash, c2.blob().size + 1};
    const Record grown = NextWith(v1, owner.key, {c1.blob(), resized});

    auto kept = Attest(*a_, owner.key, same);
    ASSERT_TRUE(kept) << Outcome(kept);
    if (!importing) {
      ASSERT_TRUE(kept->receipt);
      EXPECT_EQ(kept->receipt->size, 0);
      auto other = Attest(*a_, owner.key, grown);
      ASSERT_TRUE(other) << Outcome(other);
      EXPECT_EQ(Hashes(other->missing), Hashes({resized}));
    } else {
      EXPECT_EQ(Hashes(kept->missing), Hashes({c1.blob(), c2.blob()}));
      ASSERT_TRUE(Stage(*a_, owner.key, same, c1));
      ASSERT_TRUE(Stage(*a_, owner.key, same, c2));
      EXPECT_EQ(Attested(*a_, owner.key, same).size, c1.blob().size + c2.blob().size);
    }
  }
}

// Refusals of staging, each before anything is stored or written.
TEST_F(DurabilityTest, StageRefusals) {
  const Owner owner = testing::NewOwner(descriptor_);
  const Owner other = testing::NewOwner(descriptor_);
  const std::string s = owner.space();
  ASSERT_TRUE(Register(*a_, owner));
  ASSERT_TRUE(Register(*a_, other));
  const Key reader = record::testing::Delegate(owner.key, {}, std::vector<std::string>{"read"});
  const Key writer = record::testing::Delegate(owner.key, {});
  const Owner unregistered = testing::NewOwner(descriptor_);

  const Chunk chunk = NewChunk(500);
  const Chunk bad = NewChunk(500);  // Same size, other bytes.
  const Record file = FileWith(owner.key, {chunk.blob()});
  const Record others = FileWith(other.key, {chunk.blob()});
  const Record readers = FileWith(reader, {chunk.blob()});
  const Record lost = FileWith(unregistered.key, {chunk.blob()});
  const Blob resized{chunk.blob().hash, chunk.blob().size + 1};

  struct Case {
    const char* name;
    FilesystemRequest request;
    std::string bytes;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"another space's record", StageRequest(owner.key, others, chunk.blob()), Text(chunk),
       "permission: invalid ciphertext stage actor"},
      {"undecodable arguments", record::testing::SignedRequest(owner.key, "[1]", "stage"),
       Text(chunk), "permission: invalid ciphertext stage actor"},
      {"unregistered space", StageRequest(unregistered.key, lost, chunk.blob()), Text(chunk),
       "unregistered: space requires an owner-certified filesystem migration"},
      {"another actor's record", StageRequest(writer, file, chunk.blob()), Text(chunk),
       "permission: another actor's manifest requires owner migration"},
      {"no permission for the action", StageRequest(reader, readers, chunk.blob()), Text(chunk),
       "permission: this key does not allow create"},
      {"size not in the record", StageRequest(owner.key, file, resized), Text(chunk) + "x",
       "invalid: ciphertext is not part of the signed file manifest"},
      {"wrong bytes", StageRequest(owner.key, file, chunk.blob()), Text(bad),
       "invalid: ciphertext hash or length mismatch"},
      {"longer payload", StageRequest(owner.key, file, chunk.blob()), Text(chunk) + "x",
       "invalid: ciphertext hash or length mismatch"},
      {"shorter payload", StageRequest(owner.key, file, chunk.blob()), Text(chunk).substr(1),
       "invalid: ciphertext hash or length mismatch"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = BoundedBlockOn(ex(), a_->Stage(Ctx(), http::StringSource(tc.bytes), tc.request));
    EXPECT_EQ(Outcome(r), tc.outcome);
    EXPECT_FALSE(a_store_->HasBlob(chunk.blob().hash, chunk.blob().size));
    EXPECT_FALSE(a_store_->HasBlob(bad.blob().hash, bad.blob().size));
    EXPECT_EQ(Value(StagedKey(s, chunk.blob().hash, a_id_.id())), "");
  }
}

// Refusals of attestation, in the order the checks run.
TEST_F(DurabilityTest, AttestRefusals) {
  const Owner owner = testing::NewOwner(descriptor_);
  const Owner other = testing::NewOwner(descriptor_);
  ASSERT_TRUE(Register(*a_, owner));
  const Key writer = record::testing::Delegate(owner.key, {});
  const Record file = FileWith(owner.key, {NewChunk(100).blob()});
  const Record orphan = NextWith(file, owner.key, {NewChunk(100).blob()});  // v1 never stored.
  const Record folder =
      record::testing::NewItem(owner.key, "folder", {record::testing::FolderID()}, "docs");
  Record forged = file;
  forged.signature = orphan.signature;

  struct Case {
    const char* name;
    FilesystemRequest request;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"another space's record", AttestRequest(owner.key, FileWith(other.key, {})),
       "permission: invalid manifest attestation actor"},
      {"undecodable arguments",
       record::testing::SignedRequest(owner.key, "{\"record\":5}", "attest"),
       "permission: invalid manifest attestation actor"},
      {"another actor's record", AttestRequest(writer, file),
       "permission: another actor's manifest requires owner migration"},
      {"previous revision not stored", AttestRequest(owner.key, orphan),
       "conflict: prior manifest is missing"},
      {"folder record", AttestRequest(owner.key, folder),
       "invalid: only file payloads receive durability attestations"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Outcome(BoundedBlockOn(ex(), a_->Attest(Ctx(), tc.request))), tc.outcome);
  }
  // A record that fails its own validation is refused with the validation's error.
  auto forged_r = BoundedBlockOn(ex(), a_->Attest(Ctx(), AttestRequest(owner.key, forged)));
  EXPECT_FALSE(forged_r);
}

// While a space imports, only its owner stages, for any actor's record; attestation has no status
// rule, so a grant holder still gets its own revision attested.
TEST_F(DurabilityTest, ImportingSpaceStagesOnlyForTheOwner) {
  const Owner owner = testing::NewOwner(descriptor_);
  ASSERT_TRUE(Register(*a_, owner, /*importing=*/true));
  const Key writer = record::testing::Delegate(owner.key, {});
  const Chunk chunk = NewChunk(300);
  const Record theirs = FileWith(writer, {chunk.blob()});

  EXPECT_EQ(Outcome(Stage(*a_, writer, theirs, chunk)),
            "migration: filesystem migration is in progress");
  EXPECT_FALSE(a_store_->HasBlob(chunk.blob().hash, chunk.blob().size));
  auto staged = Stage(*a_, owner.key, theirs, chunk);
  ASSERT_TRUE(staged) << Outcome(staged);
  EXPECT_EQ(Attested(*a_, writer, theirs).size, chunk.blob().size);
  EXPECT_EQ(Attested(*a_, owner.key, theirs).size, chunk.blob().size);
}

// Several stages of one client overlap: the lock covers only their checks.
TEST_F(DurabilityTest, ParallelStagesAllLand) {
  const Owner owner = testing::NewOwner(descriptor_);
  ASSERT_TRUE(Register(*a_, owner));
  std::vector<Chunk> chunks;
  std::vector<Blob> blobs;
  for (int i = 0; i < 8; ++i) {
    chunks.push_back(NewChunk(64 << 10));
    blobs.push_back(chunks.back().blob());
  }
  const Record file = FileWith(owner.key, blobs);
  EXPECT_EQ(StageAtOnce(*a_, owner.key, file, chunks),
            std::vector<std::string>(chunks.size(), "ok"));
  EXPECT_EQ(Attested(*a_, owner.key, file).size, 8 * (64 << 10));
}

// Stages of one file revision under one key share their revision check: eight at once make one
// full check; a later stage relies on it after one metadata read that shows nothing moved.
TEST_F(DurabilityTest, ConcurrentStagesOfARevisionShareOneCheck) {
  const Owner owner = testing::NewOwner(descriptor_);
  ASSERT_TRUE(Register(*a_, owner));
  std::vector<Chunk> chunks;
  std::vector<Blob> blobs;
  for (int i = 0; i < 9; ++i) {
    chunks.push_back(NewChunk(4096));
    blobs.push_back(chunks.back().blob());
  }
  const Record file = FileWith(owner.key, blobs);
  const StageCheckCounts before = a_->StageChecksForTesting();
  EXPECT_EQ(StageAtOnce(*a_, owner.key, file, {chunks.begin(), chunks.begin() + 8}),
            std::vector<std::string>(8, "ok"));
  StageCheckCounts after = a_->StageChecksForTesting();
  EXPECT_EQ(after.full - before.full, 1) << "eight concurrent stages, one check";

  ASSERT_EQ(Outcome(Stage(*a_, owner.key, file, chunks[8])), "ok");
  const StageCheckCounts later = a_->StageChecksForTesting();
  EXPECT_EQ(later.full, after.full);
  EXPECT_EQ(later.confirmed - after.confirmed, 1);
  // Another key (a grant holder's capability) does not share the owner's check.
  const Key writer = record::testing::Delegate(owner.key, {});
  EXPECT_EQ(Outcome(Stage(*a_, writer, file, chunks[8])),
            "permission: another actor's manifest requires owner migration");
}

// A kept check holds only while nothing moved: after the space was certified to another
// authority the next stage is refused, and after the other coordinator committed a revocation of
// the stager's grant the next stage is judged against that commit.
TEST_F(DurabilityTest, AKeptCheckEndsWhenTheCertificateOrTheLogMoves) {
  const Owner owner = testing::NewOwner(descriptor_);
  const std::string s = owner.space();
  ASSERT_TRUE(Register(*a_, owner));
  const Key writer = record::testing::Delegate(owner.key, {});
  auto commit_on_b = [&](std::uint64_t base, const Record& r) {
    record::FilesystemTransaction t;
    t.base = base;
    t.records = std::vector<Record>{r};
    auto committed = BoundedBlockOn(
        ex(),
        b_->Commit(Ctx(), record::testing::SignedRequest(owner.key, json::Write(t), "commit")));
    ASSERT_TRUE(committed) << Outcome(committed);
  };
  commit_on_b(1, record::testing::GrantRecord(owner.key, writer));
  std::vector<Chunk> chunks;
  std::vector<Blob> blobs;
  for (int i = 0; i < 3; ++i) {
    chunks.push_back(NewChunk(2048));
    blobs.push_back(chunks.back().blob());
  }
  const Record theirs = FileWith(writer, blobs);
  ASSERT_EQ(Outcome(Stage(*a_, writer, theirs, chunks[0])), "ok");
  ASSERT_EQ(Outcome(Stage(*a_, writer, theirs, chunks[1])), "ok");
  EXPECT_EQ(a_->StageChecksForTesting().confirmed, 1) << "the second stage relied on the first";

  // The other coordinator commits the revocation: the log moved, so the stage checks afresh,
  // catches up and finds the grant revoked.
  commit_on_b(2, record::testing::RevokeRecord(owner.key, writer.capability));
  EXPECT_EQ(Outcome(Stage(*a_, writer, theirs, chunks[2])),
            "permission: this key has been revoked");
  EXPECT_FALSE(a_store_->HasBlob(chunks[2].blob().hash, chunks[2].blob().size));

  // The owner's own stage is kept; then the space is certified to another authority.
  const Record mine = FileWith(owner.key, blobs);
  ASSERT_EQ(Outcome(Stage(*a_, owner.key, mine, chunks[0])), "ok");
  ASSERT_EQ(Outcome(Stage(*a_, owner.key, mine, chunks[1])), "ok");
  record::FilesystemDescriptor elsewhere = descriptor_;
  elsewhere.cluster_id = crypto::digest(std::string_view("another cluster"));
  const Key moved = record::WithFilesystemAuthority(owner.key, json::Write(elsewhere)).value();
  const auto spec = json::Read<record::FilesystemSpec>(moved.filesystem.text).value();
  Put(SpecKey(s), json::Write(FilesystemSpace{spec, std::string(kStatusReady)}));
  EXPECT_EQ(Outcome(Stage(*a_, owner.key, mine, chunks[2])),
            "invalid: invalid or mismatched filesystem authority certificate");
  EXPECT_FALSE(a_store_->HasBlob(chunks[2].blob().hash, chunks[2].blob().size));
}

// ---- Owner migration ----------------------------------------------------------------------------

FilesystemRequest OwnerRequest(const Key& key, std::string operation, std::string arguments) {
  return record::testing::SignedRequest(key, std::move(arguments), std::move(operation));
}
std::string VerifyArguments(const std::vector<std::string>& hashes,
                            const std::vector<FilesystemReceipt>& receipts) {
  return "{\"hashes\":" + json::Write(hashes) + ",\"receipts\":" + json::Write(receipts) + "}";
}
std::string FinishArguments(const MigrationAudit& audit, const std::string& inventory) {
  return "{\"heads\":\"" + audit.heads + "\",\"history\":\"" + audit.history +
         "\",\"inventory\":\"" + inventory + "\"}";
}
// A receipt re-signed by the node after a change.
FilesystemReceipt Resigned(FilesystemReceipt r, const NodeIdentity& node) {
  r.signature = crypto::sign(node.seed, r);
  return r;
}

class MigrationTest : public DurabilityTest {
 protected:
  // A legacy space replicated into both stores with its chunks: a folder, a two-chunk file of the
  // owner inside it, a grant holder's file, a file without chunks, a file at its second revision,
  // and a deleted file; registered as importing on A and imported as generation 2.
  void SetUp() override {
    DurabilityTest::SetUp();
    if (HasFatalFailure()) return;
    owner_ = testing::NewOwner(descriptor_);
    writer_ = record::testing::Delegate(owner_.key, {});
    s_ = owner_.space();
    const Key& k = owner_.key;
    const std::string fid = record::testing::FolderID();
    folder_ = record::testing::NewItem(k, "folder", {fid}, "docs");
    for (int i = 0; i < 5; ++i) chunks_.push_back(NewChunk(100 + 10 * i));
    owned_ = FileWith(k, {chunks_[0].blob(), chunks_[1].blob(), chunks_[0].blob()}, {fid});
    theirs_ = FileWith(writer_, {chunks_[2].blob()});
    empty_ = FileWith(k, {});
    old_ = FileWith(k, {chunks_[3].blob()});
    current_ = NextWith(old_, k, {chunks_[3].blob(), chunks_[4].blob()});
    const Record gone = FileWith(k, {chunks_[4].blob()});
    const Record deleted = record::testing::Next(gone, k, "delete");
    legacy_ = {folder_, owned_, theirs_, empty_, old_, current_, gone, deleted};
    for (store::Store* store : {a_store_, b_store_}) {
      ASSERT_TRUE(store->ApplyBatch(legacy_, /*replication=*/true));
      for (const auto& c : chunks_)
        ASSERT_TRUE(store->PutBlob(c.blob().hash, c.blob().size, c.bytes));
    }
    ASSERT_TRUE(Register(*a_, owner_, /*importing=*/true));
    PlantCommit(s_, 2, legacy_);
  }

  Result<MigrationAudit> Audit(FilesystemCoordinator& c, const Key& key) {
    return BoundedBlockOn(ex(),
                          c.AuditMigration(Ctx(), OwnerRequest(key, "migration-audit", "null")));
  }
  Result<MigrationVerified> Verify(FilesystemCoordinator& c, const Key& key,
                                   const std::vector<std::string>& hashes,
                                   const std::vector<FilesystemReceipt>& receipts) {
    return BoundedBlockOn(
        ex(), c.VerifyMigration(
                  Ctx(), OwnerRequest(key, "migration-verify", VerifyArguments(hashes, receipts))));
  }
  Result<FilesystemCommit> Finish(FilesystemCoordinator& c, const FilesystemRequest& request) {
    return BoundedBlockOn(ex(), c.FinishMigration(Ctx(), request));
  }
  FilesystemRequest FinishRequest(const MigrationAudit& audit) {
    return OwnerRequest(owner_.key, "migration-finish",
                        FinishArguments(audit, crypto::digest(crypto::RandomKey())));
  }
  // Manifest receipts of A and B for a revision.
  std::vector<FilesystemReceipt> Copies(const Record& r) {
    return {Attested(*a_, owner_.key, r), Attested(*b_, owner_.key, r)};
  }
  MigrationAudit Digests() {
    auto audit = Audit(*a_, owner_.key);
    EXPECT_TRUE(audit) << Outcome(audit);
    return audit ? *audit : MigrationAudit{};
  }
  // Verifies every live file of the space with A's and B's receipts.
  void VerifyAll() {
    std::vector<FilesystemReceipt> receipts;
    for (const Record* r : {&owned_, &theirs_, &empty_, &current_}) {
      for (auto& receipt : Copies(*r)) receipts.push_back(receipt);
    }
    auto ok = Verify(*a_, owner_.key,
                     {owned_.Hash(), theirs_.Hash(), empty_.Hash(), current_.Hash()}, receipts);
    ASSERT_TRUE(ok) << Outcome(ok);
  }

  Owner owner_;  // Certified once the descriptor is known.
  Key writer_;
  std::string s_;
  std::vector<Chunk> chunks_;
  Record folder_, owned_, theirs_, empty_, old_, current_;
  std::vector<Record> legacy_;
};

// The whole road: audit, verification in two batches (one for a file without chunks, whose marker
// holds null), the cut-over at G + 1, a replayed finish, a late finish, and the other coordinator
// catching up.
TEST_F(MigrationTest, AnImportingSpaceIsCutOverOnceEveryLiveFileIsVerified) {
  // The digests, computed here from the stores' contents independently of the coordinator.
  std::vector<std::string> hashes;
  std::map<std::string, std::string> heads;
  for (const auto& r : legacy_) {
    hashes.push_back(r.Hash());
    heads[r.id] = r.Hash();  // Later revisions come later in legacy_.
  }
  std::sort(hashes.begin(), hashes.end());
  std::string history = "[", head_map = "{";
  for (const auto& h : hashes) history += (history.size() > 1 ? ",\"" : "\"") + h + "\"";
  for (const auto& [id, h] : heads) {
    head_map += (head_map.size() > 1 ? ",\"" : "\"") + id + "\":\"" + h + "\"";
  }
  const MigrationAudit audit = Digests();
  EXPECT_EQ(audit.history, crypto::digest(history + "]"));
  EXPECT_EQ(audit.heads, crypto::digest(head_map + "}"));
  auto on_b = Audit(*b_, owner_.key);  // B catches up through its own audit.
  ASSERT_TRUE(on_b) << Outcome(on_b);
  EXPECT_EQ(json::Write(*on_b), json::Write(audit));

  // The owner attests the grant holder's file too; every chunk of an importing space is new.
  const auto owned = Copies(owned_);
  EXPECT_EQ(owned[0].size, chunks_[0].blob().size + chunks_[1].blob().size);
  EXPECT_EQ(Copies(current_)[0].size, chunks_[3].blob().size + chunks_[4].blob().size);
  std::vector<FilesystemReceipt> first = owned;
  for (const auto& r : Copies(theirs_)) first.push_back(r);
  first.push_back(Attested(*a_, owner_.key, old_));  // For another hash: not taken.
  auto batch1 = Verify(*a_, owner_.key, {owned_.Hash(), theirs_.Hash(), owned_.Hash()}, first);
  ASSERT_TRUE(batch1) << Outcome(batch1);
  EXPECT_EQ(json::Write(*batch1), "{\"verified\":true}");
  EXPECT_EQ(Value(VerifiedKey(s_, owned_.Hash())),
            "{\"hash\":\"" + owned_.Hash() + "\",\"receipts\":" + json::Write(owned) + "}");
  auto batch2 = Verify(*b_, owner_.key, {empty_.Hash(), current_.Hash()}, Copies(current_));
  ASSERT_TRUE(batch2) << Outcome(batch2);
  EXPECT_EQ(Value(VerifiedKey(s_, empty_.Hash())),
            "{\"hash\":\"" + empty_.Hash() + "\",\"receipts\":null}");

  const FilesystemRequest finish = FinishRequest(audit);
  auto commit = Finish(*a_, finish);
  ASSERT_TRUE(commit) << Outcome(commit);
  EXPECT_EQ(commit->generation, 3u);
  EXPECT_EQ(commit->space, s_);
  EXPECT_FALSE(commit->spec);
  EXPECT_EQ(commit->request_id, finish.id);
  EXPECT_EQ(commit->request_hash, RequestHash(finish));
  EXPECT_EQ(json::Write(commit->records), "[]");
  EXPECT_EQ(json::Write(commit->heads), "{}");
  EXPECT_EQ(commit->result.text, finish.arguments.text);

  EXPECT_EQ(Value(GenerationKey(s_)), "3");
  EXPECT_EQ(Value(LogKey(s_, 3)), json::Write(*commit));
  EXPECT_EQ(Value(MigrationKey(s_)), crypto::canonical(finish));
  auto space = json::Read<FilesystemSpace>(Value(SpecKey(s_)));
  ASSERT_TRUE(space);
  EXPECT_EQ(space->status, "ready");
  EXPECT_TRUE(json::Same(space->spec, owner_.spec));
  const std::string receipt = Value(RequestKey(s_, owner_.key.capability.Public(), finish.id));
  EXPECT_EQ(receipt, json::Write(StoredReceipt{RequestHash(finish), "", *commit}));
  EXPECT_EQ(a_store_->CanonicalGeneration(s_), 3u);

  auto again = Finish(*a_, finish);
  ASSERT_TRUE(again) << Outcome(again);
  EXPECT_EQ(json::Write(*again), json::Write(*commit));
  EXPECT_EQ(Outcome(Finish(*b_, FinishRequest(audit))), "migration: space is not importing");
  auto replay_on_b = Finish(*b_, finish);
  ASSERT_TRUE(replay_on_b) << Outcome(replay_on_b);
  EXPECT_EQ(json::Write(*replay_on_b), json::Write(*commit));
  auto caught = BoundedBlockOn(ex(), b_->Sync(Ctx(), s_));
  ASSERT_TRUE(caught) << Outcome(caught);
  EXPECT_EQ(b_store_->CanonicalGeneration(s_), 3u);
  // Ready now: a grant holder stages again.
  const Chunk chunk = NewChunk(64);
  EXPECT_EQ(Outcome(Stage(*a_, writer_, FileWith(writer_, {chunk.blob()}), chunk)), "ok");
}

// Refusals of audit and verification; none writes a marker.
TEST_F(MigrationTest, VerifyRefusals) {
  const auto copies = Copies(owned_);
  const FilesystemReceipt& ra = copies[0];
  const FilesystemReceipt& rb = copies[1];
  FilesystemReceipt resized = ra;
  resized.size += 1;
  resized = Resigned(resized, a_id_);
  std::vector<std::string> too_many(129, owned_.Hash());

  struct Case {
    const char* name;
    const Key* key;
    std::vector<std::string> hashes;
    std::vector<FilesystemReceipt> receipts;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"grant holder",
       &writer_,
       {owned_.Hash()},
       copies,
       "permission: only the owner may verify migration"},
      {"no hashes",
       &owner_.key,
       {},
       copies,
       "limit: bounded migration verification batch required"},
      {"129 hashes", &owner_.key, too_many, copies,
       "limit: bounded migration verification batch required"},
      {"unknown revision",
       &owner_.key,
       {crypto::digest(crypto::RandomKey())},
       {},
       "invalid: migration file revision is missing"},
      {"a folder",
       &owner_.key,
       {folder_.Hash()},
       {},
       "invalid: migration file revision is missing"},
      {"an old revision",
       &owner_.key,
       {old_.Hash()},
       {},
       "conflict: migration file is no longer current"},
      {"one node twice",
       &owner_.key,
       {owned_.Hash()},
       {ra, ra},
       "durability: migration receipt failed verification"},
      {"another size",
       &owner_.key,
       {owned_.Hash()},
       {resized, rb},
       "durability: migration receipt failed verification"},
      {"one copy",
       &owner_.key,
       {owned_.Hash()},
       {ra},
       "durability: migration requires independent complete payload copies"},
      {"a bad revision spoils the batch",
       &owner_.key,
       {owned_.Hash(), crypto::digest(crypto::RandomKey())},
       copies,
       "invalid: migration file revision is missing"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Outcome(Verify(*a_, *tc.key, tc.hashes, tc.receipts)), tc.outcome);
  }
  EXPECT_EQ(Outcome(Audit(*a_, writer_)), "permission: only the owner may audit migration");

  // An expired (here: removed) manifest receipt fails the batch at the transaction.
  Delete(ManifestKey(s_, owned_.Hash(), b_id_.id()));
  EXPECT_EQ(Outcome(Verify(*a_, owner_.key, {empty_.Hash(), owned_.Hash()}, copies)),
            "conflict: migration state changed or durability proof expired");
  EXPECT_EQ(Value(VerifiedKey(s_, owned_.Hash())), "");
  EXPECT_EQ(Value(VerifiedKey(s_, empty_.Hash())), "");
  // Attesting again restores the same bytes under a fresh lease.
  EXPECT_EQ(json::Write(Attested(*b_, owner_.key, owned_)), json::Write(rb));
  EXPECT_EQ(Outcome(Verify(*a_, owner_.key, {owned_.Hash()}, copies)), "ok");

  // A space that is ready does not verify.
  const Owner ready = testing::NewOwner(descriptor_);
  ASSERT_TRUE(Register(*a_, ready));
  EXPECT_EQ(Outcome(Verify(*a_, ready.key, {owned_.Hash()}, {})),
            "migration: space is not importing");
  // Audit of a space the store holds nothing of: the digests of null and of {}.
  auto audit = Audit(*a_, ready.key);
  ASSERT_TRUE(audit) << Outcome(audit);
  EXPECT_EQ(audit->history, crypto::digest(std::string_view("null")));
  EXPECT_EQ(audit->heads, crypto::digest(std::string_view("{}")));
}

// Refusals of the cut-over, from the arguments to the markers, each leaving the space importing;
// the marker scan reads past its first page; a space certificate stored in another byte form does
// not stop the cut-over.
TEST_F(MigrationTest, FinishRefusalsThenCutOver) {
  const MigrationAudit audit = Digests();
  auto finish_with = [&](std::string arguments) {
    return Finish(*a_, OwnerRequest(owner_.key, "migration-finish", std::move(arguments)));
  };
  const std::string inventory = crypto::digest(crypto::RandomKey());
  MigrationAudit changed = audit;
  changed.heads = crypto::digest(crypto::RandomKey());
  EXPECT_EQ(Outcome(BoundedBlockOn(
                ex(), a_->FinishMigration(Ctx(), OwnerRequest(writer_, "migration-finish",
                                                              FinishArguments(audit, inventory))))),
            "permission: only the owner may finish migration");
  for (const std::string& bad : {std::string("{}"), FinishArguments(audit, "xyz"),
                                 FinishArguments(audit, std::string(64, 'g')), std::string("7")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Outcome(finish_with(bad)), "invalid: migration inventory digests required");
  }
  EXPECT_EQ(Outcome(finish_with(FinishArguments(changed, inventory))),
            "conflict: source history or namespace changed during migration");
  EXPECT_EQ(Outcome(finish_with(FinishArguments(audit, inventory))),
            "durability: a current file has no verified migration receipt");

  // Markers that no longer fit the file they name.
  const auto copies = Copies(owned_);
  VerifyAll();
  FilesystemReceipt resized = copies[0];
  resized.size += 7;
  for (const auto& [marker, outcome] : std::vector<std::pair<std::string, std::string>>{
           {"{\"hash\":\"" + owned_.Hash() + "\",\"receipts\":[" +
                json::Write(Resigned(resized, a_id_)) + "," + json::Write(copies[1]) + "]}",
            "durability: migration receipt does not match current payload"},
           {"{\"hash\":\"" + owned_.Hash() + "\",\"receipts\":[" + json::Write(copies[0]) + "]}",
            "durability: migration lacks complete independent copies"},
           {"{\"hash\":\"" + owned_.Hash() + "\",\"receipts\":null}",
            "durability: migration lacks complete independent copies"},
       }) {
    SCOPED_TRACE(marker);
    Put(VerifiedKey(s_, owned_.Hash()), marker);
    EXPECT_EQ(Outcome(finish_with(FinishArguments(audit, inventory))), outcome);
  }
  VerifyAll();

  // 130 markers of other revisions fill the first page; a damaged one on the second is seen.
  for (int i = 0; i < 130; ++i) {
    std::string hash = "00" + crypto::digest(std::to_string(i)).substr(2);
    Put(VerifiedKey(s_, hash), "{\"hash\":\"" + hash + "\",\"receipts\":null}");
  }
  const std::string last = VerifiedKey(s_, std::string(64, 'f'));
  Put(last, "{\"hash\":");
  EXPECT_EQ(Outcome(finish_with(FinishArguments(audit, inventory))),
            "invalid: invalid migration verification marker");
  Delete(last);

  // A finish within the request's bound whose log entry would not be: refused before anything
  // is written, and the space's log stays readable to every node.
  std::string padded = FinishArguments(audit, inventory);
  padded.insert(padded.size() - 1,
                ",\"pad\":\"" +
                    std::string(record::kMaxFilesystemArguments - padded.size() - 16, 'a') + "\"");
  ASSERT_LE(padded.size(), record::kMaxFilesystemArguments);
  EXPECT_EQ(Outcome(finish_with(padded)),
            "invalid: canonical filesystem commit exceeds its bounded size");
  EXPECT_EQ(Value(GenerationKey(s_)), "2");
  EXPECT_TRUE(Value(LogKey(s_, 3)).empty()) << "a log entry was written";
  auto caught = BoundedBlockOn(ex(), b_->Sync(Ctx(), s_));
  ASSERT_TRUE(caught) << Outcome(caught);

  // Another coordinator commits between the catch-up and the transaction.
  a_->SetTestHooks(TestHooks{
      .after_catch_up = [this](std::string space) -> Task<void> {
        PlantCommit(space, 3, {});
        co_return;
      },
      .after_txn = nullptr,
  });
  EXPECT_EQ(Outcome(finish_with(FinishArguments(audit, inventory))),
            "conflict: migration changed before cutover");
  a_->SetTestHooks({});
  EXPECT_NE(Value(SpecKey(s_)).find("\"status\":\"importing\""), std::string::npos);

  // The certificate stored with other white space still cuts over.
  const std::string spec = Value(SpecKey(s_));
  Put(SpecKey(s_), " " + spec + "\n");
  auto commit = finish_with(FinishArguments(audit, inventory));
  ASSERT_TRUE(commit) << Outcome(commit);
  EXPECT_EQ(commit->generation, 4u);
  EXPECT_EQ(Value(GenerationKey(s_)), "4");
}

// A newer revision imported after verification has no marker of its own.
TEST_F(MigrationTest, ANewerRevisionNeedsItsOwnMarker) {
  VerifyAll();
  const Record newer = NextWith(owned_, owner_.key, {chunks_[1].blob()});
  for (store::Store* store : {a_store_, b_store_}) ASSERT_TRUE(store->ApplyBatch({newer}, true));
  PlantCommit(s_, 3, {newer});
  const MigrationAudit audit = Digests();
  EXPECT_EQ(Outcome(Finish(*a_, FinishRequest(audit))),
            "durability: a current file has no verified migration receipt");
  EXPECT_EQ(Outcome(Verify(*a_, owner_.key, {owned_.Hash()}, {})),
            "conflict: migration file is no longer current");
  auto verified = Verify(*a_, owner_.key, {newer.Hash()}, Copies(newer));
  ASSERT_TRUE(verified) << Outcome(verified);
  auto commit = Finish(*a_, FinishRequest(audit));
  ASSERT_TRUE(commit) << Outcome(commit);
  EXPECT_EQ(commit->generation, 4u);
}

// ---- Faults: these pause members and stay last --------------------------------------------------

class StageFaultTest : public testing::PausesMembers<DurabilityTest> {};

// The majority goes away after the checks: the chunk is stored and pinned but has no receipt, and
// the stage fails "unavailable"; once the cluster is back, staging it again writes the very bytes
// a first success would have.
TEST_F(StageFaultTest, MajorityLostDuringAStageKeepsTheChunk) {
  const Owner owner = testing::NewOwner(descriptor_);
  const std::string s = owner.space();
  ASSERT_TRUE(Register(*a_, owner));
  const Chunk chunk = NewChunk(4096);
  const Record file = FileWith(owner.key, {chunk.blob()});
  auto& cluster = *fixture().cluster;

  class PausingSource final : public http::BodySource {
   public:
    PausingSource(std::string bytes, fsmeta::testing::EtcdCluster& cluster)
        : bytes_(std::move(bytes)), cluster_(cluster) {}
    std::optional<std::uint64_t> Size() const override { return bytes_.size(); }
    Task<Result<std::size_t>> Read(std::span<char> buffer) override {
      if (!paused_) {  // The checks are done once the payload is read.
        paused_ = true;
        (void)cluster_.Pause(1);
        (void)cluster_.Pause(2);
      }
      const std::size_t n = std::min(buffer.size(), bytes_.size() - at_);
      std::copy_n(bytes_.data() + at_, n, buffer.data());
      at_ += n;
      co_return n;
    }

   private:
    std::string bytes_;
    std::size_t at_ = 0;
    bool paused_ = false;
    fsmeta::testing::EtcdCluster& cluster_;
  };
  auto lost =
      BoundedBlockOn(ex(), a_->Stage(Ctx(4s), std::make_shared<PausingSource>(Text(chunk), cluster),
                                     StageRequest(owner.key, file, chunk.blob())));
  ASSERT_FALSE(lost);
  EXPECT_EQ(record::filesystemErrorCode(lost.error()), "unavailable") << Outcome(lost);
  EXPECT_TRUE(a_store_->HasBlob(chunk.blob().hash, chunk.blob().size));
  EXPECT_TRUE(a_store_->retained(chunk.blob().hash));
  for (int i : {1, 2}) ASSERT_TRUE(cluster.Resume(i));
  ASSERT_TRUE(cluster.WaitHealthy(60s));

  auto again = Stage(*a_, owner.key, file, chunk);
  ASSERT_TRUE(again) << Outcome(again);
  FilesystemReceipt expected;
  expected.space = s;
  expected.hash = chunk.blob().hash;
  expected.size = chunk.blob().size;
  expected.node_id = a_id_.id();
  expected.signature = crypto::sign(a_id_.seed, expected);
  EXPECT_EQ(Value(StagedKey(s, chunk.blob().hash, a_id_.id())), json::Write(expected));
}

}  // namespace
}  // namespace qtb::authority
