// The coordinator against a real three-member metadata cluster with mutual TLS, started once for
// this binary. Each test certifies its own spaces. The fault tests pause members and stay last.
#include "mesh/authority/coordinator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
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
using record::FilesystemRequest;
using testing::ClusterEnvironment;
using testing::ClusterFixture;
using testing::Ctx;
using testing::NodeIdentity;
using testing::Outcome;
using testing::Owner;

// Registering at namespace scope runs before main, so the environment is known before the first
// test starts. googletest takes ownership of the pointer and deletes it, so nothing here may free
// it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ClusterEnvironment());

// Two coordinator nodes of one authority, each with its own store.
class CoordinatorTest : public testing::CoordinatorPairTest {
 protected:
  // Runs the coroutine on the fixture's executor and blocks the test thread until it ends. The
  // request and the spec are separate arguments so that a test can pair a request with a spec that
  // does not belong to it. The default context is made anew for each call, so one call does not
  // use up the next one's time.
  Result<FilesystemCommit> Init(FilesystemCoordinator& c, const FilesystemRequest& r,
                                const record::FilesystemSpec& spec, bool importing = false,
                                Context ctx = Ctx()) {
    return BoundedBlockOn(ex(), c.Initialize(ctx, r, spec, importing));
  }
  // Builds its own request on each call, so registering the same owner twice is two requests, not
  // a repeat. A test that needs a true repeat must keep one request and pass it to Init twice. The
  // importing flag has to agree in the signed request and in the argument, so it goes into both.
  Result<FilesystemCommit> Register(FilesystemCoordinator& c, const Owner& owner,
                                    bool importing = false) {
    return Init(c, testing::InitializeRequest(owner, importing), owner.spec, importing);
  }
  Result<SyncResult> Sync(FilesystemCoordinator& c, const std::string& space, Context ctx = Ctx()) {
    return BoundedBlockOn(ex(), c.Sync(ctx, space));
  }
  // Three results are possible: an error, success with an empty optional when no receipt exists,
  // and success with the recorded commit. Callers must test the result and the optional
  // separately.
  Result<std::optional<FilesystemCommit>> Receipt(FilesystemCoordinator& c,
                                                  const FilesystemRequest& r) {
    return BoundedBlockOn(ex(), c.Receipt(Ctx(), r));
  }
  // Every key of the space with its value, one "key = value" line each, in key order.
  std::string Dump(const std::string& space) {
    std::string prefix = SpacePrefix(space);
    std::string end = prefix;
    // The prefix ends in '/', and '0' is the next byte after it, so the half-open range from
    // prefix to end holds exactly the keys that start with the prefix.
    end.back() = '0';
    auto r = BoundedBlockOn(ex(), raw_->Range(Ctx(), ToBytes(prefix), ToBytes(end), 0, 0));
    // The failure is returned as text, so a comparison with an expected dump, even an empty one,
    // fails and shows the reason.
    if (!r) return "error: " + r.error().message;
    std::string out;
    for (const auto& kv : r->kvs) {
      out += std::string(AsText(kv.key)) + " = " + std::string(AsText(kv.value)) + "\n";
    }
    return out;
  }
  // Both bounds are included: Plant(s, 2, 3) takes a freshly registered space from generation 1 to
  // 3. The assertion returns only from this helper, so the calling test runs on with the failure
  // recorded.
  void Plant(const std::string& space, std::uint64_t from, std::uint64_t to) {
    auto r = testing::PlantLog(*raw_, ex(), space, from, to);
    ASSERT_TRUE(r) << r.error().message;
  }
};

// The peer announces the authority and reaches the coordinator's catch-up through its seam.
TEST_F(CoordinatorTest, ThePeerServesItsCoordinator) {
  auto info = a_peer_->Info();
  EXPECT_EQ(info.protocol, peer::kProtocolFilesystem);
  ASSERT_TRUE(info.filesystem);
  // The descriptors are compared as written JSON, which covers the fields and the order of the
  // nodes in one check and prints readably when they differ.
  EXPECT_EQ(json::Write(*info.filesystem), json::Write(descriptor_));

  const Owner owner = testing::NewOwner(descriptor_);
  ASSERT_TRUE(Register(*b_, owner));
  // The space was registered through B, so A's store can only reach generation 1 by fetching it
  // from the cluster. The call goes through the coordinator the peer holds, which proves that the
  // two are wired together.
  auto generation = BoundedBlockOn(ex(), a_peer_->coordinator()->Sync(Ctx(), owner.space()));
  ASSERT_TRUE(generation) << Outcome(generation);
  EXPECT_EQ(*generation, 1u);
  EXPECT_EQ(a_store_->CanonicalGeneration(owner.space()), 1u);
}

// ---- Key layout ---------------------------------------------------------------------------------

TEST(LayoutTest, KeysOfASpace) {
  const std::string s(64, 'a');
  const std::string p = "/quintarbloom/v3/" + s + "/";
  EXPECT_EQ(SpecKey(s), p + "spec");
  EXPECT_EQ(GenerationKey(s), p + "generation");
  EXPECT_EQ(LogKey(s, 5), p + "log/00000000000000000005");
  EXPECT_EQ(LogEnd(s), p + "log0");
  // The largest generation has 20 digits, which is the full padded width, so byte order equals
  // numeric order for every generation. The end key sorts after it because '/' comes just before
  // '0'.
  EXPECT_LT(LogKey(s, UINT64_MAX), LogEnd(s));
  EXPECT_EQ(RequestKey(s, "act", "rid"), p + "requests/act/rid");
  EXPECT_EQ(StagedKey(s, "chunk", "node"), p + "staged/chunk/node");
  EXPECT_EQ(ManifestKey(s, "file", "node"), p + "manifests/file/node");
  EXPECT_EQ(VerifiedKey(s, "file"), p + "verified/file");
  EXPECT_EQ(MigrationKey(s), p + "migration");

  EXPECT_EQ(LogKeyGeneration(s, LogKey(s, 42)), 42u);
  // In turn: a key of another space, 19 digits instead of 20, the right length with a letter at
  // the end, 20 digits that overflow 64 bits, and a key outside the log. Each must give no
  // generation, not a wrong one.
  for (const std::string& key :
       {LogKey(std::string(64, 'b'), 1), p + "log/0000000000000000001",
        p + "log/0000000000000000001x", p + "log/99999999999999999999", SpecKey(s)}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(LogKeyGeneration(s, key));
  }
  EXPECT_TRUE(IsSpaceID(s));
  // A space ID is 64 characters with lower-case letters. The last of these three refusals has the
  // right length but holds a slash, which would add a level to every key built from it.
  EXPECT_FALSE(IsSpaceID(std::string(64, 'A')));
  EXPECT_FALSE(IsSpaceID(std::string(63, 'a')));
  EXPECT_FALSE(IsSpaceID(std::string(63, 'a') + "/"));
}

// The largest 64-bit value, 18446744073709551615, is accepted and the number one above it is
// refused, not wrapped to 0. Zero is refused too, because the first committed generation is 1.
// Signs, spaces, fractions, hex and exponents, which lenient number parsers often let through, are
// errors.
TEST(LayoutTest, GenerationTextIsDigitsOnly) {
  EXPECT_EQ(ParseGeneration("1"), 1u);
  EXPECT_EQ(ParseGeneration("18446744073709551615"), UINT64_MAX);
  for (const char* bad :
       {"", "0", "00", "+5", "-5", " 5", "5 ", "5.0", "0x5", "1e3", "18446744073709551616"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseGeneration(bad));
  }
  EXPECT_EQ(GenerationText(1234), "1234");
}

// After a registration the whole space reads back exactly as laid out, and the journal file of
// generation 1 holds the log value's bytes.
TEST_F(CoordinatorTest, RegistrationWritesTheKeyLayout) {
  const Owner owner = testing::NewOwner(descriptor_);
  const std::string input = crypto::digest(std::string_view("input"));
  // The request carries an input hash here so that the receipt's input_hash field can be checked
  // with a real value in the dump below.
  const auto request = testing::InitializeRequest(owner, false, input);
  auto commit = Init(*a_, request, owner.spec);
  ASSERT_TRUE(commit) << Outcome(commit);

  const std::string s = owner.space();
  const std::string p = "/quintarbloom/v3/" + s + "/";
  // The request hash, computed the other way: canonical text from the written JSON.
  const std::string hash = crypto::digest(json::CanonicalText(json::Write(request)));
  EXPECT_EQ(RequestHash(request), hash);
  const std::string spec = json::Write(owner.spec);
  // The expected text is put together by hand because the comparison is byte for byte: a change in
  // field order, or dropping the empty records and heads, would change what is stored and must
  // fail here.
  const std::string log = R"({"spec":)" + spec + R"(,"space":")" + s +
                          R"(","generation":1,"request_id":")" + request.id +
                          R"(","request_hash":")" + hash + R"(","records":[],"heads":{}})";
  // Exactly four keys, in byte order: generation, log, requests, spec. The owner's requests are
  // filed under its own public key, which is also the space ID, so s appears twice in that key.
  // The receipt embeds the whole commit next to the two hashes.
  EXPECT_EQ(Dump(s), p + "generation = 1\n" +                              //
                         p + "log/00000000000000000001 = " + log + "\n" +  //
                         p + "requests/" + s + "/" + request.id +          //
                         R"( = {"request_hash":")" + hash + R"(","input_hash":")" + input +
                         R"(","commit":)" + log + "}\n" +  //
                         p + R"(spec = {"spec":)" + spec + R"(,"status":"ready"})" + "\n");
  EXPECT_EQ(json::Write(*commit), log);
  EXPECT_EQ(store::testdir::ReadAll(store::testing::JournalPath(dir_ / "a", s, 1)), log);
  EXPECT_EQ(a_store_->CanonicalGeneration(s), 1u);

  auto read = BoundedBlockOn(ex(), a_->Space(Ctx(), s));
  ASSERT_TRUE(read) << Outcome(read);
  // The read returns the stored text unchanged beside the parsed value, so both forms are checked.
  EXPECT_EQ(read->stored, R"({"spec":)" + spec + R"(,"status":"ready"})");
  EXPECT_EQ(read->value.status, "ready");
}

// A legacy root: protocol 0, signed by the owner, certified to the descriptor.
Owner LegacyOwner(const record::FilesystemDescriptor& d) {
  Owner owner = testing::NewOwner(d);
  const Bytes seed = record::testing::SeedOf(owner.key);
  // A reference into the owner's key, so the key and the spec end up with the same root. The order
  // matters: the protocol is changed first, then the root is signed, then the signed root is
  // copied into the spec, and the spec is signed last. Signing earlier would leave a signature
  // over old content.
  auto& root = owner.key.capability.root;
  root.filesystem_protocol = 0;
  root.signature = crypto::sign(seed, root);
  owner.spec.root = root;
  owner.spec.signature = crypto::sign(seed, owner.spec);
  return owner;
}

// Each case makes its own owner and so its own space, which keeps the cases independent although
// they share one cluster and the two stores. A case returns its outcomes as one string, so a
// sequence such as "ok / exists" is checked in order along with the messages.
TEST_F(CoordinatorTest, RegistrationRules) {
  using record::testing::SignedRequest;
  struct Case {
    std::string name;
    std::function<std::string()> run;  // The outcome (and status) to compare.
    std::string want;
  };
  // Reads the status from the cluster, or gives the error text when the space cannot be read, so
  // that a failed read shows up in the comparison.
  auto status = [&](const std::string& space) {
    auto read = BoundedBlockOn(ex(), a_->Space(Ctx(), space));
    return read ? read->value.status : Outcome(read);
  };
  std::vector<Case> cases = {
      {"the same request twice gives the same commit",
       [&]() -> std::string {
         const Owner o = testing::NewOwner(descriptor_);
         auto r = testing::InitializeRequest(o);
         auto first = Init(*a_, r, o.spec);
         auto again = Init(*b_, r, o.spec);  // Another coordinator answers from the receipt.
         if (!first || !again) return Outcome(first) + " / " + Outcome(again);
         return json::Write(*first) == json::Write(*again) ? "same" : "different";
       },
       "same"},
      {"a delegated key",
       [&]() -> std::string {
         const Owner o = testing::NewOwner(descriptor_);
         // The spec is the owner's own, but the request is signed with a key delegated by the
         // owner. Registration needs the owner's key itself.
         auto delegate = record::testing::Delegate(o.key, {});
         auto r = SignedRequest(delegate, "{}", "initialize");
         return Outcome(Init(*a_, r, o.spec));
       },
       "permission: only the space owner may certify its filesystem authority"},
      {"another owner's spec",
       [&]() -> std::string {
         const Owner o = testing::NewOwner(descriptor_);
         const Owner other = testing::NewOwner(descriptor_);
         return Outcome(Init(*a_, testing::InitializeRequest(o), other.spec));
       },
       "permission: only the space owner may certify its filesystem authority"},
      {"a spec for the same nodes in another order",
       [&]() -> std::string {
         // The same two nodes listed as b, a instead of a, b make a different descriptor. The
         // owner's certificate is for that other descriptor, so this authority refuses it.
         const Owner o = testing::NewOwner(testing::DescriptorFor({b_id_, a_id_}));
         return Outcome(Register(*a_, o));
       },
       "permission: only the space owner may certify its filesystem authority"},
      {"a request that fails its own checks",
       [&]() -> std::string {
         const Owner o = testing::NewOwner(descriptor_);
         auto r = testing::InitializeRequest(o);
         // The operation is changed after signing, so the signature no longer covers the request.
         // The answer is "invalid" and not "permission".
         r.operation = "tampered";
         return Outcome(Init(*a_, r, o.spec));
       },
       "invalid: invalid signed filesystem request"},
      {"registered a moment earlier by the other coordinator",
       [&]() -> std::string {
         const Owner o = testing::NewOwner(descriptor_);
         // The two Register calls make two requests, so A finds no receipt that answers its own
         // and reports "exists". The first case in this table sends one request twice and gets the
         // commit back.
         auto first = Register(*b_, o);
         return Outcome(first) + " / " + Outcome(Register(*a_, o));
       },
       "ok / exists: filesystem space already registered"},
      {"a legacy root", [&] { return Outcome(Register(*a_, LegacyOwner(descriptor_))); },
       "migration: legacy roots require owner-verified migration, including on an empty "
       "coordinator"},
      {"a legacy root, importing",
       [&]() -> std::string {
         // Importing lifts the refusal of the case before it, but the space is then stored as
         // "importing" and not "ready".
         const Owner o = LegacyOwner(descriptor_);
         auto registered = Outcome(Register(*a_, o, true));
         return registered + " " + status(o.space());
       },
       "ok importing"},
      {"folders in the store, no journal",
       [&]() -> std::string {
         const Owner o = testing::NewOwner(descriptor_);
         auto folder = record::testing::NewItem(o.key, "folder", {record::testing::FolderID()});
         // Puts a folder straight into A's store without any canonical commit. The plain
         // registration must notice it and refuse; the importing one, for the same owner, then
         // succeeds, which also shows that the refusal left no registration behind.
         if (auto r = a_store_->ApplyBatch({folder}, true); !r) return Outcome(r);
         auto plain = Outcome(Register(*a_, o));
         auto importing = Outcome(Register(*a_, o, true));
         return plain + " / " + importing + " " + status(o.space());
       },
       "migration: existing files require a verified owner migration / ok importing"},
      {"local history, space registered",
       [&]() -> std::string {
         const Owner o = testing::NewOwner(descriptor_);
         auto first = Register(*b_, o);
         // Brings generation 1 into A's journal before A tries to register. Since the cluster
         // knows the space, the answer is "exists", not the conflict that the last case gets for
         // local history alone.
         auto synced = Sync(*a_, o.space());
         return Outcome(first) + " " + Outcome(synced) + " / " + Outcome(Register(*a_, o));
       },
       "ok ok / exists: filesystem space already registered"},
      {"an upper-case root key: refused before anything is written",
       [&]() -> std::string {
         Owner o = testing::NewOwner(descriptor_);
         // Kept before the key is changed, so that the dump covers both spellings of the space.
         // The expected "[]" is two empty dumps: nothing was written under either one. Root and
         // spec are signed again after the change, so a stale signature is not what gets the
         // request refused.
         const std::string lower = o.space();
         const Bytes seed = record::testing::SeedOf(o.key);
         auto& root = o.key.capability.root;
         for (char& c : root.public_key) c = static_cast<char>(std::toupper(c));
         root.signature = crypto::sign(seed, root);
         o.spec.root = root;
         o.spec.signature = crypto::sign(seed, o.spec);
         auto r = Register(*a_, o);
         return Outcome(r) + " [" + Dump(o.space()) + Dump(lower) + "]";
       },
       "invalid: invalid canonical filesystem commit []"},
      {"local history, space unknown to the cluster",
       [&]() -> std::string {
         const Owner o = testing::NewOwner(descriptor_);
         auto genesis = testing::EmptyCommit(o.space(), 1);
         genesis.spec = o.spec;
         // Writes generation 1 to A's journal only. The cluster has no such space, so registering
         // would start a second history beside the one on disk.
         if (auto r = a_store_->ApplyCanonical(genesis); !r) return Outcome(r);
         return Outcome(Register(*a_, o));
       },
       "conflict: durable canonical history already exists; restore its authority instead of "
       "initializing again"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.want);
  }
}

// The registration stands in the cluster even when this node's journal refuses it; the next
// catch-up brings generation 1 in.
TEST_F(CoordinatorTest, AFailedLocalApplyUndoesNothing) {
  const Owner owner = testing::NewOwner(descriptor_);
  const std::string s = owner.space();
  // A file where the space's journal directory belongs makes the journal write fail.
  const std::string blocker = dir_ / "a/canonical/" + s;
  std::filesystem::create_directories(dir_ / "a/canonical");
  store::testdir::WriteAll(blocker, "in the way");
  // The error says that the transaction was accepted and only the local part failed. The journal
  // stands at 0 afterwards, while the read from the cluster finds the space.
  EXPECT_EQ(Outcome(Register(*a_, owner)),
            "unavailable: accepted transaction needs local metadata recovery");
  EXPECT_EQ(a_store_->CanonicalGeneration(s), 0u);
  auto read = BoundedBlockOn(ex(), a_->Space(Ctx(), s));
  EXPECT_TRUE(read) << Outcome(read);

  std::filesystem::remove(blocker);
  // No second registration is needed: once the blocker is gone, an ordinary catch-up fetches
  // generation 1 from the cluster log.
  auto synced = Sync(*a_, s);
  ASSERT_TRUE(synced) << Outcome(synced);
  EXPECT_EQ(synced->generation, 1u);
  EXPECT_EQ(a_store_->CanonicalGeneration(s), 1u);
}

// Registrations on one node take turns across their metadata calls; a caller whose deadline
// passes while it waits gets "unavailable" and changes nothing. The holder stays in its hook until
// the waiter has given up, so no timing decides who waits.
TEST_F(CoordinatorTest, LockedOperationsTakeTurns) {
  std::promise<void> entered, release;
  std::atomic<bool> entered_once{false};
  auto reached = entered.get_future();
  auto released = release.get_future().share();
  a_->SetTestHooks(TestHooks{
      .after_catch_up = nullptr,
      .after_txn = [&](std::string) -> Task<void> {
        // The hook can run again for later transactions, and setting a promise twice throws, so
        // only the first pass signals.
        if (!entered_once.exchange(true)) entered.set_value();
        // Polls with an awaited sleep instead of blocking on the future, which gives the
        // executor's thread back so that the waiter's coroutine and its deadline can run
        // meanwhile.
        while (released.wait_for(0s) != std::future_status::ready) {
          (void)co_await Sleep(Context(), RealClock(), 10ms);
        }
      },
  });
  const Owner first = testing::NewOwner(descriptor_);
  const Owner second = testing::NewOwner(descriptor_);
  // Started without blocking, so the test thread stays free to run the second registration while
  // this one holds the lock.
  auto holding = boost::asio::co_spawn(
      ex(), a_->Initialize(Ctx(), testing::InitializeRequest(first), first.spec, false),
      boost::asio::use_future);
  // However the test leaves, the holder is released and has ended before the hook it runs (and
  // the promises it refers to) go.
  struct Release {
    std::promise<void>& to_release;
    decltype(holding)& held;
    FilesystemCoordinator& coordinator;
    bool done = false;
    ~Release() {
      // Setting the promise again would throw out of a destructor and end the process, hence the
      // flag. The future is no longer valid once its result has been taken, so the wait is skipped
      // then. The hooks are cleared last, after the holder has left them.
      if (!done) to_release.set_value();
      if (held.valid())
        qtb::testing::WaitReady(held, "the released lock holder's registration to end");
      coordinator.SetTestHooks({});
    }
  } cleanup{release, holding, *a_};
  // Waits for either event, so a holder that fails before its hook is reported at once with its
  // outcome and not as a timeout.
  ASSERT_TRUE(qtb::testing::Eventually([&] {
    return reached.wait_for(0s) == std::future_status::ready ||
           holding.wait_for(0s) == std::future_status::ready;
  })) << "the lock holder neither reached its hook nor ended";
  ASSERT_EQ(reached.wait_for(0s), std::future_status::ready)
      << "the lock holder ended before its hook: " << Outcome(holding.get());
  auto waited = Init(*a_, testing::InitializeRequest(second), second.spec, false,
                     Context().WithTimeout(100ms));
  EXPECT_EQ(Outcome(waited), "unavailable: context deadline exceeded");
  release.set_value();
  cleanup.done = true;
  auto held = qtb::testing::Get(holding, "the released lock holder's registration to end");
  EXPECT_TRUE(held) << Outcome(held);
  // The waiter gave up before it wrote anything. The hook is still installed for the registration
  // that follows, but the release is already set, so it passes straight through.
  EXPECT_EQ(Dump(second.space()), "");
  EXPECT_TRUE(Register(*a_, second));  // The lock was released on every path.
}

// A stored value that is not this authority's owner-signed spec for this space is refused.
TEST_F(CoordinatorTest, SpaceChecksTheStoredCertificate) {
  const Owner owner = testing::NewOwner(descriptor_);
  const std::string s = owner.space();
  // Before registration the answer is "unregistered", which callers can tell from the "invalid"
  // given for a damaged certificate further down.
  EXPECT_EQ(Outcome(BoundedBlockOn(ex(), a_->Space(Ctx(), s))),
            "unregistered: space requires an owner-certified filesystem migration");
  ASSERT_TRUE(Register(*a_, owner));

  const Owner reordered = testing::NewOwner(testing::DescriptorFor({b_id_, a_id_}));
  const Owner other = testing::NewOwner(descriptor_);
  // Copies the owner's spec with its signature and then changes one field, so the signature stays
  // well formed but no longer fits the content.
  record::FilesystemSpec forged = owner.spec;
  forged.descriptor.copies = 1;  // No longer what the owner signed.
  struct Case {
    std::string name, value;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{"},
      {"another space's spec", R"({"spec":)" + json::Write(other.spec) + R"(,"status":"ready"})"},
      {"nodes in another order",
       R"({"spec":)" + json::Write(reordered.spec) + R"(,"status":"ready"})"},
      {"not signed by the owner", R"({"spec":)" + json::Write(forged) + R"(,"status":"ready"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the key directly in the cluster, past the coordinator's checks. The space itself
    // stays registered, so each case tests only how the stored value is read.
    Put(SpecKey(s), c.value);
    EXPECT_EQ(Outcome(BoundedBlockOn(ex(), a_->Space(Ctx(), s))),
              "invalid: invalid or mismatched filesystem authority certificate");
  }
  // The status is the caller's to judge.
  Put(SpecKey(s), R"({"spec":)" + json::Write(owner.spec) + R"(,"status":"odd"})");
  auto read = BoundedBlockOn(ex(), a_->Space(Ctx(), s));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->value.status, "odd");
}

// ---- Catch-up -----------------------------------------------------------------------------------

TEST_F(CoordinatorTest, SyncCatchesUpAtTheGenerationKeysRevision) {
  const Owner owner = testing::NewOwner(descriptor_);
  const std::string s = owner.space();
  EXPECT_EQ(Outcome(Sync(*b_, s)), "unregistered: filesystem space is not registered");
  ASSERT_TRUE(Register(*a_, owner));
  Plant(s, 2, 3);
  auto at3 = Sync(*b_, s);
  ASSERT_TRUE(at3) << Outcome(at3);
  EXPECT_EQ(at3->generation, 3u);
  Plant(s, 4, 8);
  // Read before the catch-up, to have the generation key's own modification revision to compare
  // with. The result's revision must equal it, while the snapshot may be later, since other keys
  // can move the cluster's revision on.
  auto head = Get(GenerationKey(s));
  ASSERT_TRUE(head && head->kvs.size() == 1);
  auto at8 = Sync(*b_, s);
  ASSERT_TRUE(at8) << Outcome(at8);
  EXPECT_EQ(at8->generation, 8u);
  EXPECT_EQ(at8->revision, head->kvs[0].mod_revision);
  EXPECT_GE(at8->snapshot, at8->revision);
  EXPECT_EQ(b_store_->CanonicalGeneration(s), 8u);
  // Each journal file holds the log's bytes.
  auto log6 = Get(LogKey(s, 6));
  ASSERT_TRUE(log6 && log6->kvs.size() == 1);
  EXPECT_EQ(store::testdir::ReadAll(store::testing::JournalPath(dir_ / "b", s, 6)),
            AsText(log6->kvs[0].value));
  // Level: the same answer again.
  auto again = Sync(*b_, s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->generation, 8u);
  EXPECT_EQ(again->revision, at8->revision);

  // Log entries written after the generation key are not read: the pages are read at the
  // generation answer's revision. Plant 9 without moving the key: still 8.
  Put(LogKey(s, 9), json::Write(testing::EmptyCommit(s, 9)));
  auto still = Sync(*b_, s);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->generation, 8u);

  // The cluster behind the journal: refused, the journal untouched.
  Put(GenerationKey(s), "5");
  EXPECT_EQ(Outcome(Sync(*b_, s)),
            "conflict: metadata authority is behind durable canonical history; restore a "
            "current quorum snapshot");
  EXPECT_EQ(b_store_->CanonicalGeneration(s), 8u);

  // The entry for generation 9 planted above is still in the log, so a lenient parser that read
  // "+9" or " 9" as 9 could carry the journal on to 9. The final check that it still stands at 8
  // would catch that.
  for (const char* bad : {"0", "abc", "+9", " 9", "9 ", "-1", "", "18446744073709551616"}) {
    SCOPED_TRACE(bad);
    Put(GenerationKey(s), bad);
    EXPECT_EQ(Outcome(Sync(*b_, s)), "invalid: invalid committed filesystem generation");
  }
  EXPECT_EQ(b_store_->CanonicalGeneration(s), 8u);
}

TEST_F(CoordinatorTest, SyncRefusesABrokenLog) {
  struct Case {
    std::string name;
    // Breaks the log of a space registered with generations 2..6 planted; B stands at 0.
    std::function<void(const std::string& space)> damage;
    std::string want;
    std::uint64_t reached;  // B's generation afterwards: what applied before the fault stays.
  };
  const std::string other(64, 'e');
  // With only 5 gone, the step from 4 to 6 shows the gap; with 5 and 6 both gone, the log simply
  // ends short of the promised 6, which has its own message. The other cases put a wrong value
  // under key 5. Generations 1 to 4 are intact in all of them, so B ends at 4.
  const std::vector<Case> cases = {
      {"generation 5 missing", [&](const std::string& s) { Delete(LogKey(s, 5)); },
       "invalid: canonical filesystem generation gap", 4},
      {"nothing at or after 5",
       [&](const std::string& s) {
         Delete(LogKey(s, 5));
         Delete(LogKey(s, 6));
       },
       "invalid: filesystem authority log has a generation gap", 4},
      {"an entry of another space",
       [&](const std::string& s) {
         Put(LogKey(s, 5), json::Write(testing::EmptyCommit(other, 5)));
       },
       "invalid: invalid committed filesystem log", 4},
      {"an entry beyond the generation",
       [&](const std::string& s) { Put(LogKey(s, 5), json::Write(testing::EmptyCommit(s, 7))); },
       "invalid: invalid committed filesystem log", 4},
      {"not a commit", [&](const std::string& s) { Put(LogKey(s, 5), "[]"); },
       "invalid: invalid committed filesystem log", 4},
      // A copy of an applied generation under a later key would pass the journal as a repeat
      // and never move the catch-up on: it must fail as such, not run into the deadline.
      {"a copy of generation 4 under key 5",
       [&](const std::string& s) { Put(LogKey(s, 5), json::Write(testing::EmptyCommit(s, 4))); },
       "invalid: invalid committed filesystem log", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Owner owner = testing::NewOwner(descriptor_);
    const std::string s = owner.space();
    ASSERT_TRUE(Register(*a_, owner));
    Plant(s, 2, 6);
    c.damage(s);
    EXPECT_EQ(Outcome(Sync(*b_, s)), c.want);
    EXPECT_EQ(b_store_->CanonicalGeneration(s), c.reached);
  }
}

TEST_F(CoordinatorTest, ConcurrentCatchUpsConverge) {
  const Owner owner = testing::NewOwner(descriptor_);
  const std::string s = owner.space();
  ASSERT_TRUE(Register(*a_, owner));
  Plant(s, 2, 41);
  std::vector<std::future<Result<SyncResult>>> calls;
  for (int i = 0; i < 8; ++i) {
    // All eight catch-ups are started before the first is waited for, so they overlap on B's one
    // journal, which begins at 0 with 41 generations to fetch. None may fail because another
    // applied a generation first.
    calls.push_back(boost::asio::co_spawn(ex(), b_->Sync(Ctx(), s), boost::asio::use_future));
  }
  for (auto& call : calls) {
    auto r = qtb::testing::Get(call, "a concurrent catch-up");
    ASSERT_TRUE(r) << Outcome(r);
    EXPECT_EQ(r->generation, 41u);
  }
  EXPECT_EQ(b_store_->CanonicalGeneration(s), 41u);
}

// ---- Receipts -----------------------------------------------------------------------------------

TEST_F(CoordinatorTest, ReceiptsAnswerRepeatsAndRefuseReuse) {
  const Owner owner = testing::NewOwner(descriptor_);
  const std::string input = crypto::digest(std::string_view("input"));
  const auto request = testing::InitializeRequest(owner, false, input);
  // A missing receipt is a normal answer: the call succeeds with an empty optional.
  auto none = Receipt(*a_, request);
  ASSERT_TRUE(none) << Outcome(none);
  EXPECT_FALSE(*none);

  auto commit = Init(*a_, request, owner.spec);
  ASSERT_TRUE(commit);
  const Bytes seed = record::testing::SeedOf(owner.key);
  // Takes a copy and signs it again, so each variant is a valid request and the outcome depends on
  // the receipt comparison, not on a bad signature.
  auto resigned = [&](FilesystemRequest r) {
    r.signature = crypto::sign(seed, r);
    return r;
  };
  // The variants keep the request ID and differ in content. With the input hash unchanged, the
  // request counts as the same one rebuilt; with the input hash cleared or different, nothing ties
  // it to the recorded request and the ID counts as reused.
  FilesystemRequest same_input = request;
  same_input.arguments.text = R"({"rebuilt":true})";
  FilesystemRequest no_input = same_input;
  no_input.input_hash.clear();
  FilesystemRequest other_input = same_input;
  other_input.input_hash = crypto::digest(std::string_view("other"));

  struct Case {
    std::string name;
    FilesystemRequest request;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the same request", request, "found"},
      {"rebuilt under the same ID and input", resigned(same_input), "found"},
      {"other content, no input hash", resigned(no_input),
       "invalid: request identity was reused for different input"},
      {"other content and input", resigned(other_input),
       "invalid: request identity was reused for different input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Asked of B although A registered: receipts live in the cluster, so either coordinator can
    // answer.
    auto r = Receipt(*b_, c.request);
    if (r && *r) {
      EXPECT_EQ(c.want, "found");
      EXPECT_EQ(json::Write(**r), json::Write(*commit));
    } else {
      EXPECT_EQ(r ? "none" : Outcome(r), c.want);
    }
  }

  // A damaged receipt fails every lookup of its key.
  const std::string key = RequestKey(owner.space(), owner.key.capability.Public(), request.id);
  // One value is cut-off JSON, the other parses but has a number where the hash belongs. Both must
  // be errors: treating them as "no receipt" would let a request that was already accepted run
  // again.
  for (const std::string& value : {std::string("{"), std::string(R"({"request_hash":5})")}) {
    SCOPED_TRACE(value);
    Put(key, value);
    EXPECT_EQ(Outcome(Receipt(*a_, request)), "invalid: damaged filesystem request receipt");
  }
}

// ---- Faults: these pause members and stay last --------------------------------------------------

class FaultTest : public testing::PausesMembers<CoordinatorTest> {};

TEST_F(FaultTest, MajorityLostDuringRegistrationThenRegistersOnce) {
  const Owner owner = testing::NewOwner(descriptor_);
  const auto request = testing::InitializeRequest(owner);
  ASSERT_TRUE(PauseMajority());
  // The short deadline bounds the wait, since no write can commit without a majority.
  auto lost = Init(*a_, request, owner.spec, false, Ctx(4s));
  ASSERT_FALSE(lost);
  EXPECT_EQ(record::filesystemErrorCode(lost.error()), "unavailable") << lost.error().message;
  ASSERT_TRUE(ResumeMajority());

  // A proposal that timed out may still have landed: both ways the request is registered once.
  auto again = Init(*a_, request, owner.spec);
  ASSERT_TRUE(again) << Outcome(again);
  EXPECT_EQ(again->generation, 1u);
  const std::string s = owner.space();
  const std::string p = SpacePrefix(s);
  std::string dump = Dump(s);
  EXPECT_NE(dump.find(p + "generation = 1\n"), std::string::npos) << dump;
  EXPECT_EQ(dump.find(LogKey(s, 2)), std::string::npos) << dump;
  // Four lines are the generation, one log entry, one receipt and the spec. A second registration
  // would add a log entry or a receipt.
  EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 4) << dump;
}

TEST_F(FaultTest, MajorityLostDuringCatchUp) {
  const Owner owner = testing::NewOwner(descriptor_);
  const std::string s = owner.space();
  ASSERT_TRUE(Register(*a_, owner));
  Plant(s, 2, 9);
  ASSERT_TRUE(PauseMajority());
  // B has applied nothing yet, so it needs the cluster for every generation, and the loss must
  // surface as "unavailable". The later catch-up needs no repair step and reaches 9.
  auto lost = Sync(*b_, s, Ctx(4s));
  ASSERT_FALSE(lost);
  EXPECT_EQ(record::filesystemErrorCode(lost.error()), "unavailable") << lost.error().message;
  ASSERT_TRUE(ResumeMajority());
  auto caught = Sync(*b_, s);
  ASSERT_TRUE(caught) << Outcome(caught);
  EXPECT_EQ(caught->generation, 9u);
}

// The transaction's compare fails because B registered first, and then the cluster is lost
// before A can look for its own receipt: whether A's request committed is unknown, so the
// answer is "unavailable", never "exists".
TEST_F(FaultTest, UnknownOutcomeIsUnavailableNotExists) {
  const Owner owner = testing::NewOwner(descriptor_);
  ASSERT_TRUE(Register(*b_, owner));
  a_->SetTestHooks(TestHooks{
      .after_catch_up = nullptr,
      .after_txn = [](std::string) -> Task<void> {
        (void)PauseMajority();
        // Makes the lambda a coroutine, as the hook's return type requires; nothing in it is
        // awaited.
        co_return;
      },
  });
  // A new request, so B's receipt does not answer it. The hook runs after the transaction's reply
  // and before the receipt lookup, which then cannot reach a majority within the deadline.
  auto r = Init(*a_, testing::InitializeRequest(owner), owner.spec, false, Ctx(4s));
  ASSERT_FALSE(r);
  EXPECT_EQ(record::filesystemErrorCode(r.error()), "unavailable") << r.error().message;
}

}  // namespace
}  // namespace qtb::authority
