// The journal refresh against a scripted coordinator: the answers a real coordinator never gives
// (another certificate, a genesis of another authority, a generation without commits) are plain
// errors that leave the journal as it was; a registration another node won ("exists") is carried
// on from.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh/peer/testing/peer_testing.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/filesystem_testing.h"
#include "mesh/space/client.h"
#include "mesh/space/testing/scripted_coordinator.h"
#include "runtime/testing/block_on.h"

namespace qtb::space {
namespace {

using testing::ScriptedCoordinator;

// One client runs against two scripted coordinators named in one descriptor. The tests script only
// a_, the first node, and read the outcome from the returned error, the store's generation and the
// operations a_ has seen. The client's key carries its own certificate, so the refresh may
// register the space when a_ says it is unknown.
class RefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* c : {&a_, &b_}) ASSERT_TRUE(c->ok());
    auto peer = h_.Open(h_.Config());
    ASSERT_TRUE(peer) << peer.error().message;
    peer_ = std::move(*peer);
    auto env = ClientEnv::Make(ex());
    ASSERT_TRUE(env) << env.error().message;
    env_ = *env;
    env_->log_sink = [](std::string_view) {};
    descriptor_ = record::testing::DescriptorOf({a_.self(), b_.self()});
    key_ = record::WithFilesystemAuthority(record::NewKey({}), json::Write(descriptor_)).value();
    spec_ = json::Read<record::FilesystemSpec>(key_.filesystem.text).value();
    // Another random key certified to the same descriptor: other_spec_ is a well-formed
    // certificate that differs from spec_ by its owner, not by its coordinators.
    auto other = record::WithFilesystemAuthority(record::NewKey({}), json::Write(descriptor_));
    other_spec_ = json::Read<record::FilesystemSpec>(other->filesystem.text).value();
    auto client = qtb::testing::BoundedBlockOn(ex(), NewClient(*peer_, record::Encode(key_), env_));
    ASSERT_TRUE(client) << client.error().message;
    client_ = *client;
  }
  // A failed assertion in SetUp skips the test body but not TearDown, so peer_ may still be null
  // here.
  void TearDown() override {
    if (peer_) h_.Close(*peer_);
  }
  Executor ex() { return h_.runtime().executor(); }

  // Without "space" the refresh takes the space for unregistered. It then goes on to "initialize"
  // only because legacy_records is 0; another count would end in a migration error.
  std::string SpecAnswer(bool registered) const {
    std::string out = "{\"descriptor\":" + json::Write(descriptor_);
    if (registered) {
      out += ",\"space\":" + json::Write(record::FilesystemSpace{spec_, "ready"});
    } else {
      out += ",\"legacy_records\":0";
    }
    return out + "}";
  }
  // The space is that of key_ whatever spec is passed, so a foreign certificate is the one thing
  // wrong with the commit. The records and heads are present but empty lists.
  record::FilesystemCommit Genesis(const record::FilesystemSpec& spec) const {
    record::FilesystemCommit c;
    c.spec = spec;
    c.space = key_.capability.Space();
    c.generation = 1;
    c.request_id = std::string(64, 'a');
    c.request_hash = std::string(64, 'b');
    c.records.emplace();
    c.heads.emplace();
    return c;
  }
  std::uint64_t Generation() const {
    return peer_->store().CanonicalGeneration(key_.capability.Space());
  }
  Result<> Refresh() {
    return qtb::testing::BoundedBlockOn(
        ex(), client_->Refresh(Context().WithTimeout(std::chrono::seconds(60))));
  }

  // Members are destroyed in reverse order: the client goes before the peer it refers to, and the
  // harness with the runtime goes last.
  peer::testing::PeerHarness h_;
  ScriptedCoordinator a_{h_.runtime().executor()};
  ScriptedCoordinator b_{h_.runtime().executor()};
  std::unique_ptr<peer::Peer> peer_;
  std::shared_ptr<ClientEnv> env_;
  record::FilesystemDescriptor descriptor_;
  record::Key key_;
  record::FilesystemSpec spec_;
  record::FilesystemSpec other_spec_;
  std::shared_ptr<Client> client_;
};

TEST_F(RefreshTest, AnswersNoCoordinatorGivesArePlainErrorsAndLeaveTheJournal) {
  const struct {
    const char* name;
    std::function<record::FilesystemSync()> sync;
    std::string want;
  } cases[] = {
      {"sync under another certificate",
       [&] {
         // The page and its commit both carry the foreign certificate. The page is checked first,
         // so that error is the one reported.
         record::FilesystemSync s;
         s.spec = other_spec_;
         s.generation = 1;
         s.commits = std::vector<record::FilesystemCommit>{Genesis(other_spec_)};
         return s;
       },
       "filesystem authority certificate changed unexpectedly"},
      {"genesis of another authority",
       [&] {
         // The page passes under the pinned certificate and the commit fails on its own, before it
         // reaches the store.
         record::FilesystemSync s;
         s.spec = spec_;
         s.generation = 1;
         s.commits = std::vector<record::FilesystemCommit>{Genesis(other_spec_)};
         return s;
       },
       "canonical genesis does not match the pinned authority"},
      {"a generation without commits",
       [&] {
         // The cursor starts at 0 and no commit moves it: 0 is below 9 when the page arrives and
         // still below 9 when the store is read again, so the loop ends with an error instead of
         // asking forever.
         record::FilesystemSync s;
         s.spec = spec_;
         s.generation = 9;
         s.commits.emplace();
         return s;
       },
       "filesystem synchronization made no progress"},
  };
  // The cases share one client and one journal. That works because each leaves the generation at
  // 0, which also makes every refresh ask for "spec" again.
  for (const auto& c : cases) {
    const std::string sync = json::Write(c.sync());
    a_.SetScript([&, sync](const record::FilesystemRequest& r) -> Task<http::Response> {
      if (r.operation == record::kOpSpec) co_return a_.Ok(r, SpecAnswer(true));
      co_return a_.Ok(r, sync);
    });
    auto refreshed = Refresh();
    ASSERT_FALSE(refreshed) << c.name;
    EXPECT_EQ(refreshed.error().message, c.want) << c.name;
    EXPECT_FALSE(record::IsFilesystemError(refreshed.error())) << c.name << ": a plain error";
    EXPECT_EQ(record::filesystemErrorCode(refreshed.error()), "invalid") << c.name;
    EXPECT_EQ(Generation(), 0u) << c.name;
  }
}

TEST_F(RefreshTest, ARegistrationAnotherNodeWonIsCarriedOn) {
  bool registered = false;
  a_.SetScript([&](const record::FilesystemRequest& r) -> Task<http::Response> {
    if (r.operation == record::kOpSpec) co_return a_.Ok(r, SpecAnswer(registered));
    if (r.operation == record::kOpInitialize) {
      registered = true;
      co_return a_.Failure(r, "exists", "filesystem space already registered");
    }
    record::FilesystemSync s;
    s.spec = spec_;
    s.generation = 1;
    // The script ignores the cursor, so the second refresh gets this same commit again. The store
    // accepts it as identical to the one it holds, and generation 1 is already reached.
    s.commits = std::vector<record::FilesystemCommit>{Genesis(spec_)};
    co_return a_.Ok(r, json::Write(s));
  });
  auto refreshed = Refresh();
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  EXPECT_EQ(Generation(), 1u);
  // The first "spec" finds no space, "initialize" loses to the other node, and the second "spec"
  // shows the space ready. One "sync" suffices, as its commit brings the journal from 0 to the
  // announced 1.
  EXPECT_EQ(a_.operations(), (std::vector<std::string>{"spec", "initialize", "spec", "sync"}));
  // Pulled: only "sync" from now on.
  ASSERT_TRUE(Refresh());
  EXPECT_EQ(a_.operations().back(), "sync");
  EXPECT_EQ(a_.operations().size(), 5u);
}

}  // namespace
}  // namespace qtb::space
