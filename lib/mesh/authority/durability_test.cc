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
#include "mesh/authority/coordinator.h"
#include "mesh/authority/layout.h"
#include "mesh/authority/testing/authority_testing.h"
#include "mesh/record/testing/filesystem_testing.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/store/testing/test_dir.h"

namespace qtb::authority {
namespace {

using namespace std::chrono_literals;
using record::Blob;
using record::FilesystemCommit;
using record::FilesystemReceipt;
using record::FilesystemRequest;
using record::Key;
using record::Record;
using testing::ClusterFixture;
using testing::NodeIdentity;
using testing::Owner;

// If the cluster does not start, fixture_ stays null, and DurabilityTest::SetUp asserts on that
// before it uses the fixture.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto fixture = ClusterFixture::Start();
    ASSERT_TRUE(fixture) << fixture.error().message;
    fixture_ = std::move(*fixture);
  }
  // Releases the cluster after the last test instead of leaving it to static destruction, whose
  // order across source files is not fixed.
  void TearDown() override { fixture_.reset(); }
  static std::unique_ptr<ClusterFixture> fixture_;
};
std::unique_ptr<ClusterFixture> Environment::fixture_;
// The variable exists so that its initializer registers the environment before the tests run.
// GoogleTest takes ownership of the object, so it must not be deleted here.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// Folds a result into one string, so a single comparison checks both code and message: a success
// gives "ok", a refusal gives for example "permission: this key does not allow create".
template <class T>
std::string Outcome(const Result<T>& r) {
  if (r) return "ok";
  return std::string(record::filesystemErrorCode(r.error())) + ": " + r.error().message;
}

// As a default argument this is evaluated anew at each call, so every operation gets its own 30
// seconds instead of sharing one deadline across a test.
Context Ctx(std::chrono::seconds s = 30s) { return Context().WithTimeout(s); }

// A chunk of ciphertext: random bytes named by their digest.
struct Chunk {
  std::string bytes;
  Blob blob;
};
Chunk NewChunk(std::size_t size) {
  Chunk c;
  c.bytes.resize(size);
  // Fills the buffer one 32-byte random key at a time and cuts the last one to fit. For size 1000,
  // 31 whole keys cover 992 bytes and the last step, at i = 992, copies 8; for size 28 the only
  // step copies 28.
  for (std::size_t i = 0; i < size; i += 32) {
    auto k = crypto::RandomKey();
    c.bytes.replace(i, std::min<std::size_t>(32, size - i), reinterpret_cast<const char*>(k.data()),
                    std::min<std::size_t>(32, size - i));
  }
  // The digest is taken after the last byte is in place, since the blob has to name exactly these
  // bytes.
  c.blob = Blob{crypto::digest(c.bytes), static_cast<std::int64_t>(size)};
  return c;
}

// A file record of key listing blobs in this order.
Record FileWith(const Key& key, const std::vector<Blob>& blobs, std::vector<std::string> path = {}) {
  Record r = record::testing::NewFile(key, std::move(path));
  r.blobs = blobs;
  // The list is set after NewFile has built the record, so the record has to be signed again to
  // cover it.
  record::testing::Resign(r, key);
  return r;
}
// The next revision of previous by key, listing blobs.
Record NextWith(const Record& previous, const Key& key, const std::vector<Blob>& blobs) {
  Record r = record::testing::Next(previous, key);
  r.blobs = blobs;
  // Signed again for the same reason as in FileWith: the chunk list changed after Next built the
  // revision.
  record::testing::Resign(r, key);
  return r;
}

// The key signs the request and need not be the one that signed the record, nor must the blob be
// listed in it. The refusal tests use both freedoms to build requests that are well formed but not
// allowed.
FilesystemRequest StageRequest(const Key& key, const Record& r, const Blob& b) {
  return record::testing::SignedRequest(
      key, "{\"record\":" + json::Write(r) + ",\"blob\":" + json::Write(b) + "}", "stage");
}
FilesystemRequest AttestRequest(const Key& key, const Record& r) {
  return record::testing::SignedRequest(key, "{\"record\":" + json::Write(r) + "}", "attest");
}

// Hash and size go into one string, so comparing two lists checks order, hash and size together. A
// chunk resized from 40 to 41 bytes gives "...:40" against "...:41" and counts as different.
std::vector<std::string> Hashes(const std::vector<Blob>& blobs) {
  std::vector<std::string> out;
  for (const auto& b : blobs) out.push_back(b.hash + ":" + std::to_string(b.size));
  return out;
}

// Each test opens two peers of its own, but the metadata cluster is shared by the whole binary and
// TearDown removes no keys from it. Tests therefore register owners of their own and read or plant
// keys only under those owners' spaces.
class DurabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Environment::fixture_, nullptr);
    // Has to be set before Open, which puts descriptor_ into the configuration of each peer. It
    // names both identities, so the two coordinators work from the same descriptor.
    descriptor_ = testing::DescriptorFor({a_id_, b_id_});
    a_peer_ = Open("a", a_id_);
    b_peer_ = Open("b", b_id_);
    ASSERT_TRUE(a_peer_ && b_peer_);
    // a_, b_ and the store pointers are borrowed from the peers and are valid only while a_peer_
    // and b_peer_ live.
    a_ = &testing::CoordinatorOf(*a_peer_);
    b_ = &testing::CoordinatorOf(*b_peer_);
    a_store_ = &a_peer_->store();
    b_store_ = &b_peer_->store();
    auto client = fsmeta::Client::New(fixture().cluster->config(), ex());
    ASSERT_TRUE(client);
    // This client talks to the cluster directly, past both coordinators, so tests can compare what
    // was really stored and plant keys themselves.
    raw_ = std::move(*client);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp stopped at a failed assertion, so either peer may
    // still be null here.
    for (auto* p : {a_peer_.get(), b_peer_.get()}) {
      if (p != nullptr) BlockOn(ex(), p->Close());
    }
  }

  static ClusterFixture& fixture() { return *Environment::fixture_; }
  static Executor ex() { return fixture().executor(); }

  // ASSERT macros need a function returning void, so a failure is recorded with EXPECT and
  // reported as null; SetUp then asserts on both pointers.
  std::unique_ptr<peer::Peer> Open(const std::string& name, const NodeIdentity& id) {
    auto p = testing::OpenCoordinatorPeer(
        fixture(), dir_ / name, id, FilesystemConfig{descriptor_, fixture().cluster->config()});
    EXPECT_TRUE(p) << p.error().message;
    return p ? std::move(*p) : nullptr;
  }

  // Calls the coordinator directly, without dispatcher or envelope. Initialize takes the spec and
  // the importing flag beside the request, so both are handed over twice here and have to agree.
  Result<FilesystemCommit> Register(FilesystemCoordinator& c, const Owner& owner,
                                    bool importing = false) {
    return BlockOn(ex(), c.Initialize(Ctx(), testing::InitializeRequest(owner, importing),
                                      owner.spec, importing));
  }
  Result<FilesystemReceipt> Stage(FilesystemCoordinator& c, const Key& key, const Record& r,
                                  const Blob& b, std::string bytes, Context ctx = Ctx()) {
    return BlockOn(ex(), c.Stage(ctx, http::StringSource(std::move(bytes)), StageRequest(key, r, b)));
  }
  Result<FilesystemReceipt> Stage(FilesystemCoordinator& c, const Key& key, const Record& r,
                                  const Chunk& chunk) {
    return Stage(c, key, r, chunk.blob, chunk.bytes);
  }
  Result<Attestation> Attest(FilesystemCoordinator& c, const Key& key, const Record& r) {
    return BlockOn(ex(), c.Attest(Ctx(), AttestRequest(key, r)));
  }
  // The manifest receipt of an attestation that must succeed with one.
  FilesystemReceipt Attested(FilesystemCoordinator& c, const Key& key, const Record& r) {
    // An attestation that lists missing chunks is a success without a receipt, so the result alone
    // is not enough to go on. In that case the failure is recorded with the number of missing
    // chunks, and an empty receipt goes back so that the caller can carry on without a null.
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
    auto r = BlockOn(ex(), raw_->Range(Ctx(), ToBytes(key), {}, 0, 0));
    // A failed read also ends in "", but it is recorded as a failure first, so a test expecting an
    // absent key cannot pass because the cluster did not answer.
    EXPECT_TRUE(r) << r.error().message;
    if (!r || r->kvs.empty()) return "";
    return std::string(AsText(r->kvs.front().value));
  }
  void Put(const std::string& key, const std::string& value) {
    ASSERT_TRUE(testing::PutKey(*raw_, ex(), key, value));
  }
  void Delete(const std::string& key) {
    auto r = BlockOn(ex(), raw_->Txn(Ctx(), {}, {}, {ToBytes(key)}));
    ASSERT_TRUE(r) << r.error().message;
  }
  // Appends a commit of records to the space's log as generation g (as another coordinator's
  // commit would), heads set to the records.
  void PlantCommit(const std::string& space, std::uint64_t g, const std::vector<Record>& records) {
    // Nothing here checks that g follows the generation already stored, so the caller has to
    // choose the next one. The request id and hash are random, which keeps the planted commit from
    // matching a request the tests send.
    FilesystemCommit commit;
    commit.space = space;
    commit.generation = g;
    commit.request_id = crypto::digest(crypto::RandomKey());
    commit.request_hash = crypto::digest(crypto::RandomKey());
    commit.records = records;
    // The head map is optional and has to be created before it is filled. Should two records share
    // an id, the later one in the list becomes the head.
    commit.heads.emplace();
    for (const auto& r : records) (*commit.heads)[r.id] = r.Hash();
    // The log entry goes in before the generation key. These are two separate writes, and in this
    // order the generation never points at an entry that is not there yet.
    Put(LogKey(space, g), json::Write(commit));
    Put(GenerationKey(space), GenerationText(g));
  }

  // Members are destroyed in reverse order, so being declared first keeps the directories in place
  // until both peers are gone.
  store::testdir::TestDir dir_;
  NodeIdentity a_id_, b_id_;
  record::FilesystemDescriptor descriptor_;
  std::unique_ptr<peer::Peer> a_peer_, b_peer_;
  FilesystemCoordinator* a_ = nullptr;
  FilesystemCoordinator* b_ = nullptr;
  store::Store* a_store_ = nullptr;
  store::Store* b_store_ = nullptr;
  std::unique_ptr<fsmeta::Client> raw_;
};

// ---- New chunks of a revision -------------------------------------------------------------------

TEST(NewChunksTest, EachHashOnceAndOnlyWhatThePreviousRevisionLacks) {
  // The hashes are mere labels of 64 equal letters: NewChunks works on the lists alone and needs
  // no matching content.
  const Blob a{std::string(64, 'a'), 40}, b{std::string(64, 'b'), 50}, c{std::string(64, 'c'), 60};
  const Blob a_resized{a.hash, 41};
  struct Case {
    const char* name;
    std::vector<Blob> previous;  // Empty: no previous revision.
    std::vector<Blob> listed;
    std::vector<Blob> fresh;
  };
  // Two different comparisons are at work. Within the listed chunks a repeat is recognised by hash
  // alone, while against the previous revision hash and size must both match. So {a:40} followed
  // by {a:41, b} makes a:41 new, but {a:40} followed by {a:40, a:41} yields nothing: the first
  // listing is unchanged and the second is skipped as a repeat.
  const Case cases[] = {
      {"first revision", {}, {a, b}, {a, b}},
      {"listed twice counts once", {}, {a, b, a}, {a, b}},
      {"unchanged chunks are not new", {a, b}, {a, b}, {}},
      {"one chunk added", {a, b}, {a, c, b}, {c}},
      {"same hash, other size is new", {a, b}, {a_resized, b}, {a_resized}},
      {"first listing decides", {a}, {a, a_resized}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Record previous, next;
    previous.blobs = tc.previous;
    next.blobs = tc.listed;
    // An empty previous list is passed as a null pointer, so the table's first two cases cover a
    // file without any earlier revision.
    EXPECT_EQ(Hashes(NewChunks(next, tc.previous.empty() ? nullptr : &previous)),
              Hashes(tc.fresh));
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
  const Record file = FileWith(owner.key, {c1.blob, c2.blob, c1.blob, c3.blob});
  // c1 is listed twice but counted once: 1000 + 28 + 1048576 = 1049604 bytes, the size both
  // manifest receipts must show.
  const std::int64_t total = c1.blob.size + c2.blob.size + c3.blob.size;

  auto first = Attest(*a_, owner.key, file);
  ASSERT_TRUE(first) << Outcome(first);
  // Missing chunks are an answer, not an error: the call succeeds, has no receipt, and names each
  // absent chunk once in the order of first listing.
  EXPECT_FALSE(first->receipt);
  EXPECT_EQ(Hashes(first->missing), Hashes({c1.blob, c2.blob, c3.blob}));
  // The field has to be left out of the JSON altogether; an empty or null receipt would fail here.
  EXPECT_EQ(json::Write(*first).find("receipt"), std::string::npos);
  EXPECT_EQ(Value(ManifestKey(s, file.Hash(), a_id_.id())), "") << "a missing answer writes";

  // Each coordinator stages all three chunks for itself, and its receipts are stored under keys
  // that carry its host id. The two rounds therefore leave six separate entries instead of
  // overwriting each other.
  for (FilesystemCoordinator* c : {a_, b_}) {
    for (const Chunk* chunk : {&c1, &c2, &c3}) {
      auto receipt = Stage(*c, owner.key, file, *chunk);
      ASSERT_TRUE(receipt) << Outcome(receipt);
      EXPECT_TRUE(record::Validate(*receipt, descriptor_));
      // An empty manifest marks a receipt for a single chunk. The manifest receipts further down
      // carry the file's hash in both manifest and hash.
      EXPECT_EQ(receipt->manifest, "");
      EXPECT_EQ(receipt->space, s);
      EXPECT_EQ(receipt->hash, chunk->blob.hash);
      EXPECT_EQ(receipt->size, chunk->blob.size);
      EXPECT_EQ(receipt->node_id, c->host().id);
      EXPECT_EQ(Value(StagedKey(s, chunk->blob.hash, c->host().id)), json::Write(*receipt));
    }
  }
  for (store::Store* store : {a_store_, b_store_}) {
    for (const Chunk* chunk : {&c1, &c2, &c3}) {
      EXPECT_TRUE(store->HasBlob(chunk->blob.hash, chunk->blob.size));
      EXPECT_TRUE(store->retained(chunk->blob.hash)) << "staged chunks are pinned for good";
    }
  }

  for (FilesystemCoordinator* c : {a_, b_}) {
    // Every host attests for itself, after its own stages, and its receipt is stored under its own
    // id.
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
    const Record v1 = FileWith(owner.key, {c1.blob, c2.blob});
    // v1 goes straight into the log and its chunks are staged nowhere. When the ready space then
    // attests the unchanged list, it can only be because v1 already names those chunks.
    PlantCommit(s, 2, {v1});
    const Record same = NextWith(v1, owner.key, {c1.blob, c2.blob});
    // Keeps the hash of c2 but says 201 bytes instead of 200, which is enough to make it new. In
    // the ready space it is the only chunk reported missing, as c1 is carried over from v1.
    const Blob resized{c2.blob.hash, c2.blob.size + 1};
    const Record grown = NextWith(v1, owner.key, {c1.blob, resized});

    auto kept = Attest(*a_, owner.key, same);
    ASSERT_TRUE(kept) << Outcome(kept);
    if (!importing) {
      ASSERT_TRUE(kept->receipt);
      EXPECT_EQ(kept->receipt->size, 0);
      auto other = Attest(*a_, owner.key, grown);
      ASSERT_TRUE(other) << Outcome(other);
      EXPECT_EQ(Hashes(other->missing), Hashes({resized}));
    } else {
      // While importing, what v1 lists does not count, so both chunks are missing until they are
      // staged. The receipt then covers 100 + 200 = 300 bytes, where the ready space gave 0 for
      // the same revision.
      EXPECT_EQ(Hashes(kept->missing), Hashes({c1.blob, c2.blob}));
      ASSERT_TRUE(Stage(*a_, owner.key, same, c1));
      ASSERT_TRUE(Stage(*a_, owner.key, same, c2));
      EXPECT_EQ(Attested(*a_, owner.key, same).size, c1.blob.size + c2.blob.size);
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
  // reader is limited to "read", so it is refused for the action itself. writer is delegated
  // without such a list, and its refusal below comes from presenting a record that the owner
  // signed.
  const Key reader = record::testing::Delegate(owner.key, {}, std::vector<std::string>{"read"});
  const Key writer = record::testing::Delegate(owner.key, {});
  const Owner unregistered = testing::NewOwner(descriptor_);

  const Chunk chunk = NewChunk(500);
  const Chunk bad = NewChunk(500);  // Same size, other bytes.
  const Record file = FileWith(owner.key, {chunk.blob});
  const Record others = FileWith(other.key, {chunk.blob});
  // Signed by reader itself, so the record does not fail as another actor's and the refusal has to
  // come from the missing permission.
  const Record readers = FileWith(reader, {chunk.blob});
  const Record lost = FileWith(unregistered.key, {chunk.blob});
  // One byte more than the real chunk, 501 against 500. Its case also sends 501 bytes, so payload
  // and blob agree on length and the signed record's list is what rules the stage out.
  const Blob resized{chunk.blob.hash, chunk.blob.size + 1};

  struct Case {
    const char* name;
    FilesystemRequest request;
    std::string bytes;
    std::string outcome;
  };
  // The last three cases announce the right blob and vary only the payload: same length with other
  // content, one byte over, one byte under. All three must give the same message.
  const std::vector<Case> cases = {
      {"another space's record", StageRequest(owner.key, others, chunk.blob), chunk.bytes,
       "permission: invalid ciphertext stage actor"},
      {"undecodable arguments", record::testing::SignedRequest(owner.key, "[1]", "stage"),
       chunk.bytes, "permission: invalid ciphertext stage actor"},
      {"unregistered space", StageRequest(unregistered.key, lost, chunk.blob), chunk.bytes,
       "unregistered: space requires an owner-certified filesystem migration"},
      {"another actor's record", StageRequest(writer, file, chunk.blob), chunk.bytes,
       "permission: another actor's manifest requires owner migration"},
      {"no permission for the action", StageRequest(reader, readers, chunk.blob), chunk.bytes,
       "permission: this key does not allow create"},
      {"size not in the record", StageRequest(owner.key, file, resized),
       chunk.bytes + "x", "invalid: ciphertext is not part of the signed file manifest"},
      {"wrong bytes", StageRequest(owner.key, file, chunk.blob), bad.bytes,
       "invalid: ciphertext hash or length mismatch"},
      {"longer payload", StageRequest(owner.key, file, chunk.blob), chunk.bytes + "x",
       "invalid: ciphertext hash or length mismatch"},
      {"shorter payload", StageRequest(owner.key, file, chunk.blob), chunk.bytes.substr(1),
       "invalid: ciphertext hash or length mismatch"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Calls Stage directly, as the Stage helper builds its own request and could not carry
    // undecodable arguments or a blob that differs from the payload.
    auto r = BlockOn(ex(), a_->Stage(Ctx(), http::StringSource(tc.bytes), tc.request));
    EXPECT_EQ(Outcome(r), tc.outcome);
    // Checked after every case. bad is looked up under its own digest as well, which would reveal
    // a store that kept the bytes that arrived even though they were not the ones announced.
    EXPECT_FALSE(a_store_->HasBlob(chunk.blob.hash, chunk.blob.size));
    EXPECT_FALSE(a_store_->HasBlob(bad.blob.hash, bad.blob.size));
    EXPECT_EQ(Value(StagedKey(s, chunk.blob.hash, a_id_.id())), "");
  }
}

// Refusals of attestation, in the order the checks run.
TEST_F(DurabilityTest, AttestRefusals) {
  const Owner owner = testing::NewOwner(descriptor_);
  const Owner other = testing::NewOwner(descriptor_);
  ASSERT_TRUE(Register(*a_, owner));
  const Key writer = record::testing::Delegate(owner.key, {});
  // This chunk is never staged, which does no harm: the cases built on this record are refused
  // before missing chunks would be reported.
  const Record file = FileWith(owner.key, {NewChunk(100).blob});
  const Record orphan = NextWith(file, owner.key, {NewChunk(100).blob});  // v1 never stored.
  const Record folder = record::testing::NewItem(owner.key, "folder",
                                                 {record::testing::FolderID()}, "docs");
  // A real signature by the same key, but made over another record, so it is well formed and still
  // does not fit this content.
  Record forged = file;
  forged.signature = orphan.signature;

  struct Case {
    const char* name;
    FilesystemRequest request;
    std::string outcome;
  };
  // The undecodable case is valid JSON whose record has the wrong type, and it gets the same
  // refusal as a record from another space.
  const std::vector<Case> cases = {
      {"another space's record", AttestRequest(owner.key, FileWith(other.key, {})),
       "permission: invalid manifest attestation actor"},
      {"undecodable arguments", record::testing::SignedRequest(owner.key, "{\"record\":5}", "attest"),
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
    EXPECT_EQ(Outcome(BlockOn(ex(), a_->Attest(Ctx(), tc.request))), tc.outcome);
  }
  // A record that fails its own validation is refused with the validation's error.
  auto forged_r = BlockOn(ex(), a_->Attest(Ctx(), AttestRequest(owner.key, forged)));
  // Only the refusal is asserted, since the wording belongs to record validation and not to the
  // coordinator.
  EXPECT_FALSE(forged_r);
}

// While a space imports, only its owner stages, for any actor's record; attestation has no status
// rule, so a grant holder still gets its own revision attested.
TEST_F(DurabilityTest, ImportingSpaceStagesOnlyForTheOwner) {
  const Owner owner = testing::NewOwner(descriptor_);
  ASSERT_TRUE(Register(*a_, owner, /*importing=*/true));
  const Key writer = record::testing::Delegate(owner.key, {});
  const Chunk chunk = NewChunk(300);
  const Record theirs = FileWith(writer, {chunk.blob});

  // The writer stages its own record here, which leaves the import as the reason for the refusal.
  EXPECT_EQ(Outcome(Stage(*a_, writer, theirs, chunk)),
            "migration: filesystem migration is in progress");
  EXPECT_FALSE(a_store_->HasBlob(chunk.blob.hash, chunk.blob.size));
  // The same record and bytes are accepted once the owner sends them, although the writer signed
  // the record. In StageRefusals a writer presenting the owner's record is turned away.
  auto staged = Stage(*a_, owner.key, theirs, chunk);
  ASSERT_TRUE(staged) << Outcome(staged);
  EXPECT_EQ(Attested(*a_, writer, theirs).size, chunk.blob.size);
  // The owner may also have the writer's revision attested, and both callers get a receipt for the
  // same 300 bytes.
  EXPECT_EQ(Attested(*a_, owner.key, theirs).size, chunk.blob.size);
}

// Several stages of one client overlap: the lock covers only their checks.
TEST_F(DurabilityTest, ParallelStagesAllLand) {
  const Owner owner = testing::NewOwner(descriptor_);
  ASSERT_TRUE(Register(*a_, owner));
  std::vector<Chunk> chunks;
  std::vector<Blob> blobs;
  for (int i = 0; i < 8; ++i) {
    chunks.push_back(NewChunk(64 << 10));
    blobs.push_back(chunks.back().blob);
  }
  const Record file = FileWith(owner.key, blobs);
  // Sized before any task starts and never resized, so each task can write its own element without
  // a lock.
  std::vector<std::string> all(chunks.size());
  {
    TaskGroup group;
    // A coroutine lambda keeps its captures in the lambda object and not in its frame, so stage
    // and all it refers to must outlive every task. The index is a parameter and is copied into
    // the frame. Outcomes are stored instead of asserted because ASSERT macros use a plain return,
    // which a coroutine does not allow.
    auto stage = [&](std::size_t i) -> Task<void> {
      auto r = co_await a_->Stage(Ctx(), http::StringSource(chunks[i].bytes),
                                  StageRequest(owner.key, file, chunks[i].blob));
      all[i] = Outcome(r);
    };
    for (std::size_t i = 0; i < chunks.size(); ++i) group.Spawn(ex(), stage(i));
    // Has to finish before the block ends: the tasks still use the lambda, and the outcomes are
    // compared right after it.
    group.Wait();
  }
  EXPECT_EQ(all, std::vector<std::string>(chunks.size(), "ok"));
  // Eight chunks of 65536 bytes make 524288, so a stage that got lost among the others would show
  // up here.
  EXPECT_EQ(Attested(*a_, owner.key, file).size, 8 * (64 << 10));
}

}  // namespace
}  // namespace qtb::authority
