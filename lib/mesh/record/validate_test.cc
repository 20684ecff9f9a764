/*
 * Checks Validate by running tables of scenarios through it and comparing the exact message of the
 * first rule broken, with an empty string standing for a valid record. A fixture builds one space
 * of related keys, and helpers make a sound record, change one thing and sign it again, so that
 * the rule under test is reached instead of a stale signature being reported. Because the first
 * broken rule is what comes back, a case that breaks two rules also pins their order. The last two
 * tests drive ChainCache directly, by its counters and from several threads.
 */
#include "mesh/record/validate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "mesh/record/testing/record_testing.h"

namespace qtb::record {
namespace {

using namespace qtb::record::testing;

// The actions a delegate can be given here. "rewrap" is not among them: the updater, who lacks
// share, is refused a rewrap that the writer may do.
const std::vector<std::string> kAll = {"create", "delete", "read", "share", "update"};

// One space with a few delegates, all scoped to folder A.
struct Space {
  // Members are initialised in declaration order, so owner and a must stay above the keys
  // delegated from them, and writer above child and sibling.
  Key owner = NewKey({});
  std::string a = FolderID();
  Key writer = Delegate(owner, {a}, kAll);
  // Holds neither create nor share, so its attempts to create a file and to grant a key are both
  // refused.
  Key reader = Delegate(owner, {a}, std::vector<std::string>{"read"});
  // May change files but lacks share, which separates plain updates from the operations that
  // handle keys: its update passes, its folder key rotation and rewrap do not.
  Key updater = Delegate(owner, {a}, std::vector<std::string>{"read", "update"});
  // Two grants below the owner, so owner and writer are both its ancestors. The sibling has the
  // same parent and the same actions but is no ancestor, which the revocation cases depend on.
  Key child = Delegate(writer, {a}, std::vector<std::string>{"read", "share"});
  Key sibling = Delegate(writer, {a}, std::vector<std::string>{"read", "share"});
  // The root of an unrelated space, for targets and previous revisions that are sound in
  // themselves but belong elsewhere.
  Key other_owner = NewKey({});
};

// The arguments of one Validate call, held by value so that a case can alter its copy freely. An
// empty previous becomes a null pointer in the call.
struct Scenario {
  std::optional<Record> previous;
  Record record;
};

// Uses the overload without a cache argument, so verdicts on chains are shared through the default
// cache across the cases. That cannot mix them up, since a changed capability has another JSON
// text and so another digest.
std::string ErrorOf(const Scenario& s) {
  auto r = Validate(s.previous ? &*s.previous : nullptr, s.record);
  return r ? "" : r.error().message;
}

// A record changed by change and then signed again by key.
Scenario Changed(Scenario s, const Key& key, const std::function<void(Record&)>& change) {
  // The change must come before the signing, or the edited record would fail as "invalid signed
  // metadata" and hide the rule the case is about. The previous revision is left as it is, even
  // where the change touches the link to it.
  change(s.record);
  Resign(s.record, key);
  return s;
}

// A creation and its direct successor, possibly by different actors. Callers that want another
// action set it afterwards through Changed.
Scenario Update(const Key& creator, const Key& updater, std::vector<std::string> path) {
  Record first = NewFile(creator, std::move(path));
  return {first, Next(first, updater)};
}

// GoogleTest builds a new fixture for each test, so keys and folder IDs are fresh every time and
// no test can rely on another's records.
class ValidateRecord : public ::testing::Test {
 protected:
  Space s;
};

// Rules that do not depend on one operation: version, clock, path depth, capability, scope,
// signature and link state. The bounds are tested on both sides, such as versions 1 and 4 refused
// and version 2 accepted.
TEST_F(ValidateRecord, CommonRules) {
  const Key& o = s.owner;
  const Key& w = s.writer;
  const std::vector<std::string> in_a = {s.a};
  // One message covers many causes, so the text alone cannot show which check fired. Each scenario
  // should therefore break a single thing.
  const std::string signed_meta = "invalid signed metadata";
  // One below the clock limit, so that its successor lands exactly on it: 999,999,999 + 1 =
  // 1,000,000,000, which is accepted. It serves as a previous revision, never as the record
  // checked, because a creation must have clock 1.
  Record far = NewFile(o, {});
  far.clock = 999'999'999;
  Resign(far, o);
  // The longest path accepted. The next case adds one folder to make 25, which is refused.
  std::vector<std::string> deep(24);
  for (auto& f : deep) f = FolderID();

  struct Case {
    std::string name;
    Scenario scenario;
    std::string error;
  } cases[] = {
      {"owner file", {std::nullopt, NewFile(o)}, ""},
      {"delegate file in scope", {std::nullopt, NewFile(w, in_a)}, ""},
      {"unlinked version 2 file",
       Changed({std::nullopt, NewFile(o)}, o,
               [](Record& r) {
                 // Version 2 alone is valid, as a later case shows, so the refusal comes from
                 // combining it with unlinked.
                 r.version = 2;
                 r.unlinked = true;
               }),
       "only protocol 3 file inodes may be unlinked"},
      {"unlinked folder",
       Changed({std::nullopt, NewItem(o, "folder", {FolderID()})}, o,
               [](Record& r) { r.unlinked = true; }),
       "only protocol 3 file inodes may be unlinked"},
      {"unlinked by delete",
       Changed(Update(o, o, {}), o,
               [](Record& r) {
                 // The same change of link state under "update" is refused in the next case, so it
                 // is the action that decides.
                 r.action = "delete";
                 r.unlinked = true;
               }),
       ""},
      {"unlinked by update", Changed(Update(o, o, {}), o, [](Record& r) { r.unlinked = true; }),
       "inode link state requires an authorized namespace operation"},
      {"link cleared again",
       [&] {
         // The earlier revision is edited after its successor was made, giving a step from
         // unlinked back to linked. It is not signed again, and the link state is still what gets
         // reported.
         Scenario u = Update(o, o, {});
         u.previous->unlinked = true;
         return u;
       }(),
       "inode link state requires an authorized namespace operation"},
      {"version 1", Changed({std::nullopt, NewFile(o)}, o, [](Record& r) { r.version = 1; }),
       signed_meta},
      {"version 4", Changed({std::nullopt, NewFile(o)}, o, [](Record& r) { r.version = 4; }),
       signed_meta},
      {"version 2", Changed({std::nullopt, NewFile(o)}, o, [](Record& r) { r.version = 2; }), ""},
      {"clock 0", Changed({std::nullopt, NewFile(o)}, o, [](Record& r) { r.clock = 0; }),
       signed_meta},
      {"clock 1,000,000,000", {far, Next(far, o)}, ""},
      {"clock 1,000,000,001",
       [&] {
         // Starts from the highest clock allowed, so the successor has 1,000,000,001, one past the
         // limit.
         Record beyond = far;
         beyond.clock = 1'000'000'000;
         return Scenario{beyond, Next(beyond, o)};
       }(),
       signed_meta},
      {"path of 24", {std::nullopt, NewFile(o, deep)}, ""},
      {"path of 25",
       Changed({std::nullopt, NewFile(o, deep)}, o,
               [](Record& r) { r.path->push_back(FolderID()); }),
       signed_meta},
      {"broken capability",
       Changed({std::nullopt, NewFile(w, in_a)}, w,
               [](Record& r) { r.capability.chain->back().signature[4] ^= 1; }),
       signed_meta},
      {"outside the actor's scope", {std::nullopt, NewFile(w, {})}, signed_meta},
      {"bad signature",
       [&] {
         // Built by hand, not with Changed, which would sign again and repair the damage.
         Scenario x{std::nullopt, NewFile(o)};
         x.record.signature[7] ^= 1;
         return x;
       }(),
       signed_meta},
      {"signed by another key",
       [&] {
         // The signature is sound, but it is the writer's, while the record carries the owner's
         // capability. It must match the key of the actor named in the record.
         Scenario x{std::nullopt, NewFile(o)};
         Resign(x.record, w);
         return x;
       }(),
       signed_meta},
      {"path element of 63 digits",
       Changed({std::nullopt, NewFile(o)}, o,
               [](Record& r) { r.path = std::vector<std::string>{std::string(63, 'a')}; }),
       "invalid scope path"},
      {"unknown kind", Changed({std::nullopt, NewFile(o)}, o, [](Record& r) { r.kind = "link"; }),
       "invalid record kind"},
  };
  // The trace adds the case name to a failure, and EXPECT lets the remaining cases run after one
  // fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(c.scenario), c.error);
  }
}

// The writer turns bytes that are not UTF-8 into \ufffd, so a record holding them changes on its
// next writing and its hash and signature break once stored or sent. Validation refuses it (even
// when it was signed as it stands, bypassing Sign, which refuses such text too), and refuses a
// payload no reader can decode.
TEST_F(ValidateRecord, TextThatWouldChangeOnRewritingIsRefused) {
  const Key& o = s.owner;
  const std::string not_utf8 = "record text is not valid UTF-8";
  const std::string not_base64 = "record payload is not base64url";
  // Signed as it stands, whatever the text holds.
  auto signed_as_is = [&](const std::function<void(Record&)>& change) {
    Record r = NewFile(o);
    change(r);
    r.signature = crypto::sign(SeedOf(o), r);
    return r;
  };
  struct Case {
    std::string name;
    Record record;
    std::string error;
    // Whether writing, reading and writing again gives other JSON. It is false for the payload
    // cases: their characters survive rewriting, and they are refused because the payload cannot
    // be decoded.
    bool rewrites_differently;
  } cases[] = {
      {"valid multi-byte text",
       signed_as_is([](Record& r) { r.frozen = {"caf\xc3\xa9 \xf0\x9f\x98\x80"}; }), "", false},
      {"name tag with a stray byte", signed_as_is([](Record& r) { r.name_tag += "\xff"; }),
       not_utf8, true},
      {"kind with a truncated sequence", signed_as_is([](Record& r) { r.kind = "file\xc3"; }),
       not_utf8, true},
      {"frozen entry with an encoded surrogate",
       signed_as_is([](Record& r) { r.frozen = {"\xed\xa0\x80"}; }), not_utf8, true},
      {"envelope key overlong", signed_as_is([](Record& r) { r.envelopes["\xc0\xaf"] = "x"; }),
       not_utf8, true},
      {"envelope value past U+10FFFF",
       signed_as_is([](Record& r) { r.envelopes["k"] = "\xf4\x90\x80\x80"; }), not_utf8, true},
      {"grant scope inside the capability",
       [&] {
         // The grant is altered after it was issued and is not signed again, yet the text error is
         // expected, so the text is checked before the chain is verified.
         Record r = NewFile(s.writer, {s.a});
         r.capability.chain->back().scope->push_back("\xfe");
         r.signature = crypto::sign(SeedOf(s.writer), r);
         return r;
       }(),
       not_utf8, true},
      {"payload in standard base64", signed_as_is([](Record& r) { r.payload += "+/"; }), not_base64,
       false},
      {"payload with padding", signed_as_is([](Record& r) { r.payload += "="; }), not_base64,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf({std::nullopt, c.record}), c.error);
    const std::string once = json::Write(c.record);
    auto back = json::Read<Record>(once);
    // An ASSERT, since the next line dereferences the result. It ends the whole test, not just
    // this case.
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(json::Write(*back) != once, c.rewrites_differently);
  }
}

// A grant must come from the target's direct issuer, so the owner may not grant child, which the
// writer issued. A revocation may come from higher up, so owner and writer can both revoke child.
TEST_F(ValidateRecord, GrantAndRevokeRules) {
  const Key& o = s.owner;
  const Key& w = s.writer;
  const std::string not_permitted = "key management is not permitted";
  // A key does not count as its own ancestor, so child cannot revoke itself although it holds
  // share.
  const std::string ancestor = "only an ancestor may revoke this key";
  // The empty path scopes this key to the whole space, wider than the writer's folder A. The case
  // using it sets the record's path back to A, so that the breadth of the target is what gets
  // refused.
  const Key whole = Delegate(o, {});
  const Key foreign = Delegate(s.other_owner, {});

  // The ids swapped in below are 64 hexadecimal digits, so they fail by value and not by form,
  // while the retained revision "xyz" fails by form.
  struct Case {
    std::string name;
    Scenario scenario;
    std::string error;
  } cases[] = {
      {"owner grants", {std::nullopt, GrantRecord(o, w)}, ""},
      {"delegate grants", {std::nullopt, GrantRecord(w, s.child)}, ""},
      {"grant without share", {std::nullopt, GrantRecord(s.reader, w)}, not_permitted},
      {"no target",
       Changed({std::nullopt, GrantRecord(o, w)}, o, [](Record& r) { r.target.reset(); }),
       not_permitted},
      {"invalid target",
       Changed({std::nullopt, GrantRecord(o, w)}, o,
               [](Record& r) { r.target->chain->back().signature[3] ^= 1; }),
       not_permitted},
      {"owner target",
       Changed({std::nullopt, GrantRecord(o, w)}, o, [&](Record& r) { r.target = o.capability; }),
       not_permitted},
      {"target of another space",
       Changed({std::nullopt, GrantRecord(o, w)}, o,
               [&](Record& r) { r.target = foreign.capability; }),
       not_permitted},
      {"target wider than the actor",
       Changed({std::nullopt, GrantRecord(w, whole)}, w,
               [&](Record& r) { r.path = std::vector<std::string>{s.a}; }),
       not_permitted},
      {"grant by someone else than the issuer",
       {std::nullopt, GrantRecord(o, s.child)},
       "invalid delegated key"},
      {"grant id",
       Changed({std::nullopt, GrantRecord(o, w)}, o,
               [](Record& r) { r.id = std::string(64, 'f'); }),
       "invalid delegated key"},
      {"owner revokes", {std::nullopt, RevokeRecord(o, s.child.capability)}, ""},
      {"parent revokes", {std::nullopt, RevokeRecord(w, s.child.capability)}, ""},
      {"revocation id",
       Changed({std::nullopt, RevokeRecord(o, w.capability)}, o,
               [](Record& r) { r.id = std::string(64, 'e'); }),
       "invalid revocation identity"},
      {"the revoked grant itself",
       {std::nullopt, RevokeRecord(s.child, s.child.capability)},
       ancestor},
      {"a sibling", {std::nullopt, RevokeRecord(s.sibling, s.child.capability)}, ancestor},
      {"retained revisions",
       {std::nullopt, RevokeRecord(o, w.capability, {NewFile(w, {s.a}).Hash()})},
       ""},
      {"retained revision not a hash",
       {std::nullopt, RevokeRecord(o, w.capability, {"xyz"})},
       "invalid retained revision"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(c.scenario), c.error);
  }
}

TEST_F(ValidateRecord, KeysRules) {
  const Key& o = s.owner;
  const std::vector<std::string> in_a = {s.a};
  const Record first = KeysRecord(o, in_a, {&o, &s.writer});
  // Made as a first rotation, then linked by hand: the hash of first and clock 2 make it the
  // successor. Signing comes last because it must cover both fields.
  Record second = KeysRecord(o, in_a, {&o});
  second.previous = first.Hash();
  second.clock = 2;
  Resign(second, o);
  // A genuine envelope value, reused below for recipients it was not sealed to. The case with
  // 4,096 envelopes still passes, so validation looks at the form and does not prove that a
  // recipient can open it.
  const std::string sealed = first.envelopes.begin()->second;
  // Adds a third envelope to a valid rotation, leaving the two good ones in place, so one bad
  // entry is enough to refuse the record. The sizes tried, 91 and 93 bytes, lie either side of 92.
  auto with_envelope = [&](std::string recipient, std::string value) {
    return Changed({std::nullopt, first}, o, [=](Record& r) { r.envelopes[recipient] = value; });
  };
  const std::string rotation = "invalid folder key rotation";
  const std::string history = "invalid rotation history";

  struct Case {
    std::string name;
    Scenario scenario;
    std::string error;
  } cases[] = {
      {"first rotation", {std::nullopt, first}, ""},
      {"second rotation", {first, second}, ""},
      {"by the writer", {std::nullopt, KeysRecord(s.writer, in_a, {&s.writer})}, ""},
      {"without share", {std::nullopt, KeysRecord(s.updater, in_a, {&s.updater})}, rotation},
      {"action", Changed({std::nullopt, first}, o, [](Record& r) { r.action = "create"; }),
       rotation},
      {"id", Changed({std::nullopt, first}, o, [](Record& r) { r.id = std::string(64, '0'); }),
       rotation},
      {"4097 envelopes",
       Changed({std::nullopt, first}, o,
               [&](Record& r) {
                 // The loop runs on the map's size, not on a count, because first already holds
                 // two envelopes: 4,095 more bring it to 4,097, one too many. Digests serve as
                 // distinct, well-formed recipients.
                 for (int i = 0; r.envelopes.size() < 4097; ++i) {
                   r.envelopes[crypto::digest(std::to_string(i))] = sealed;
                 }
               }),
       rotation},
      {"4096 envelopes",
       Changed({std::nullopt, first}, o,
               [&](Record& r) {
                 // Here 4,094 are added to the two present, which shows that the limit of 4,096 is
                 // inclusive.
                 for (int i = 0; r.envelopes.size() < 4096; ++i) {
                   r.envelopes[crypto::digest(std::to_string(i))] = sealed;
                 }
               }),
       ""},
      {"wrong previous hash", Changed({first, second}, o, [](Record& r) { r.previous[0] ^= 1; }),
       history},
      {"clock skips", Changed({first, second}, o, [](Record& r) { r.clock = 3; }), history},
      {"other folder",
       [&] {
         // Hash, clock and signature are all right for a successor of first, leaving the different
         // folder as the one fault.
         Record moved = KeysRecord(o, {FolderID()}, {&o});
         moved.previous = first.Hash();
         moved.clock = 2;
         Resign(moved, o);
         return Scenario{first, moved};
       }(),
       history},
      {"previous of another space",
       [&] {
         // Uses the same folder ID in the other space and links by the right hash, so only the
         // space differs between the two revisions.
         Record foreign = KeysRecord(s.other_owner, in_a, {&s.other_owner});
         Record next = second;
         next.previous = foreign.Hash();
         Resign(next, o);
         return Scenario{foreign, next};
       }(),
       history},
      {"initial with clock 2", Changed({std::nullopt, first}, o, [](Record& r) { r.clock = 2; }),
       "invalid initial rotation"},
      {"initial with previous",
       Changed({std::nullopt, first}, o, [](Record& r) { r.previous = std::string(64, '1'); }),
       "invalid initial rotation"},
      {"91 bytes", with_envelope(std::string(64, '1'), Base64URLEncode(Bytes(91, 1))),
       "invalid sealed folder key"},
      {"93 bytes", with_envelope(std::string(64, '1'), Base64URLEncode(Bytes(93, 1))),
       "invalid sealed folder key"},
      {"recipient in base64url", with_envelope(Base64URLEncode(Bytes(32, 1)), sealed),
       "invalid sealed folder key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(c.scenario), c.error);
  }
}

TEST_F(ValidateRecord, FileAndFolderRules) {
  const Key& o = s.owner;
  const Key& w = s.writer;
  const std::vector<std::string> in_a = {s.a};
  const std::string creation = "invalid object creation";
  const std::string previous = "invalid or unauthorized previous revision";
  const std::string contents = "key rotation cannot change file contents";
  // Being scoped to A gives rights over what lies inside it, not over A's own record. The writer
  // is refused on folder A itself, whether creating or updating, but may update a folder one level
  // down.
  const std::string parent = "the shared folder's parent metadata is outside this key's scope";
  // Made by the owner, because the writer could not create this folder under the rule above. The
  // nested one is the writer's own.
  const Record folder_a = NewItem(o, "folder", in_a);
  const Record folder_ab = NewItem(w, "folder", {s.a, FolderID()});
  const Record file_a = NewFile(w, in_a);
  // Each of these starts from a valid rewrap of file_a, and the case with an empty change proves
  // that starting point passes. A refusal is then due to the change alone.
  auto rewrap = [&](const std::function<void(Record&)>& change) {
    Record next = Next(file_a, w, "rewrap");
    change(next);
    Resign(next, w);
    return Scenario{file_a, next};
  };
  // One chunk with a well-formed hash, so the size decides. Accepted sizes run from 28 to
  // 1,048,604 inclusive, and the cases try both ends and one byte beyond each.
  auto blob_sizes = [&](std::int64_t size) {
    return Changed({std::nullopt, NewFile(w, in_a)}, w, [=](Record& r) {
      r.blobs = {Blob{std::string(64, 'b'), size}};
    });
  };

  struct Case {
    std::string name;
    Scenario scenario;
    std::string error;
  } cases[] = {
      {"operation", Changed({std::nullopt, NewFile(o)}, o, [](Record& r) { r.action = "move"; }),
       "invalid operation"},
      {"reader creates", {std::nullopt, NewFile(s.reader, in_a)}, "operation is not permitted"},
      {"rewrap without share",
       {file_a, Next(file_a, s.updater, "rewrap")},
       "operation is not permitted"},
      {"updater updates", {file_a, Next(file_a, s.updater)}, ""},
      {"create with previous text",
       Changed({std::nullopt, NewFile(o)}, o, [](Record& r) { r.previous = std::string(64, '1'); }),
       creation},
      {"create with clock 2",
       Changed({std::nullopt, NewFile(o)}, o, [](Record& r) { r.clock = 2; }), creation},
      {"create with a previous revision", {NewFile(o), NewFile(o)}, creation},
      {"nonce of 31 bytes",
       Changed({std::nullopt, NewFile(o)}, o, [](Record& r) { r.nonce = HexEncode(Bytes(31, 1)); }),
       creation},
      {"item id", Changed({std::nullopt, NewFile(o)}, o, [](Record& r) { r.id[0] ^= 1; }),
       creation},
      {"update without previous", {std::nullopt, Next(file_a, w)}, previous},
      {"wrong previous hash",
       Changed({file_a, Next(file_a, w)}, w, [](Record& r) { r.previous[1] ^= 1; }), previous},
      {"clock skips", Changed({file_a, Next(file_a, w)}, w, [](Record& r) { r.clock++; }),
       previous},
      {"other id",
       [&] {
         // The record's previous hash is set to match this other file, and kind, path and actor
         // agree too, so what remains wrong is that the two ids differ.
         Record other = NewFile(w, in_a);
         return Scenario{other, Changed({file_a, Next(file_a, w)}, w, [&](Record& r) {
                                  r.previous = other.Hash();
                                }).record};
       }(),
       previous},
      {"kind changes", Changed({file_a, Next(file_a, w)}, w, [](Record& r) { r.kind = "folder"; }),
       previous},
      {"previous outside the actor's scope (move in)",
       [&] {
         // The new path is inside the writer's scope but the file comes from the root, which is
         // not. Being allowed at the destination is not enough; the actor must also have authority
         // over the previous revision.
         Record root_file = NewFile(o, {});
         Record moved = Next(root_file, w);
         moved.path = in_a;
         // Must come before Resign, so that the signature covers what sealing changes.
         Seal(moved, w, "moved");
         Resign(moved, w);
         return Scenario{root_file, moved};
       }(),
       previous},
      {"rewrap", rewrap([](Record&) {}), ""},
      {"rewrap moves", rewrap([&](Record& r) { r.path->push_back(FolderID()); }), contents},
      {"rewrap changes a chunk", rewrap([](Record& r) { r.blobs[0].size++; }), contents},
      {"rewrap changes the commitment",
       rewrap([](Record& r) { r.plain_hash = std::string(64, '4'); }), contents},
      {"folder at the root",
       Changed({std::nullopt, NewItem(o, "folder", {FolderID()})}, o,
               [](Record& r) {
                 // Makes the path present but empty, which is not the same as absent. The id is
                 // then derived again, since a stale one would be refused as an invalid creation
                 // before the root rule showed.
                 r.path.emplace();
                 r.id = itemID(r.capability.Space(), {}, r.capability.Public(), r.nonce);
               }),
       "the root folder is implicit"},
      {"scoped key updates its own folder", {folder_a, Next(folder_a, w)}, parent},
      {"scoped key creates its own folder", {std::nullopt, NewItem(w, "folder", in_a)}, parent},
      {"scoped key updates a folder inside", {folder_ab, Next(folder_ab, w)}, ""},
      {"owner updates folder", {folder_a, Next(folder_a, o)}, ""},
      {"delete without metadata", {file_a, Next(file_a, w, "delete")}, ""},
      {"update without metadata",
       Changed({file_a, Next(file_a, w)}, w, [](Record& r) { r.payload.clear(); }),
       "encrypted metadata required"},
      {"update with a short name tag",
       Changed({file_a, Next(file_a, w)}, w, [](Record& r) { r.name_tag.pop_back(); }),
       "encrypted metadata required"},
      {"65,537 chunks",
       Changed({std::nullopt, NewFile(o)}, o,
               [](Record& r) {
                 // One more than 65,536. The entries would pass singly, with a good hash and the
                 // smallest size allowed, so the count is what fails.
                 r.blobs.assign(65'537, Blob{std::string(64, 'b'), 28});
               }),
       "too many file chunks"},
      {"chunk of 27 bytes", blob_sizes(27), "invalid encrypted chunk"},
      {"chunk of 28 bytes", blob_sizes(28), ""},
      {"chunk of 1,048,604 bytes", blob_sizes(1'048'604), ""},
      {"chunk of 1,048,605 bytes", blob_sizes(1'048'605), "invalid encrypted chunk"},
      {"chunk hash",
       Changed({std::nullopt, NewFile(o)}, o, [](Record& r) { r.blobs[0].hash = "x"; }),
       "invalid encrypted chunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(c.scenario), c.error);
  }
}

TEST_F(ValidateRecord, ChainVerifiedOncePerDistinctChain) {
  ChainCache cache;
  // Three grants below the owner: the writer, an unnamed key and this one. Verifying such a chain
  // for each record is the repeated work the cache avoids.
  const Key deep = Delegate(Delegate(s.writer, {s.a}, kAll), {s.a});
  std::vector<Record> records;
  for (int i = 0; i < 20; ++i) records.push_back(NewFile(deep, {s.a}));
  for (const Record& r : records) EXPECT_TRUE(Validate(nullptr, r, cache));
  // The 20 records differ but carry the same capability, so the first lookup verifies it and the
  // other 19 find the verdict.
  EXPECT_EQ(cache.stats().misses, 1u);
  EXPECT_EQ(cache.stats().hits, 19u);

  // A remembered bad chain stays bad, and a good signature does not rescue it.
  Record bad = records[0];
  // Damages the grant nearest the owner in this record's own copy. The altered text has a new
  // digest, so the good verdict already stored is not found for it.
  bad.capability.chain->front().signature[2] ^= 1;
  Resign(bad, deep);
  for (int i = 0; i < 2; ++i) {
    auto r = Validate(nullptr, bad, cache);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid signed metadata");
  }
  // One miss from the good chain and one from the bad. The second pass over bad was a hit; if
  // failures were not remembered, this would be 3.
  EXPECT_EQ(cache.stats().misses, 2u);

  // A full cache starts over rather than growing.
  ChainCache small(1);
  EXPECT_TRUE(Validate(nullptr, records[0], small));
  EXPECT_FALSE(Validate(nullptr, bad, small));
  // This record has the same chain as records[0], but with room for one verdict the bad chain has
  // pushed it out, so it is verified again as the third miss.
  EXPECT_TRUE(Validate(nullptr, records[1], small));
  EXPECT_EQ(small.stats().misses, 3u);
}

TEST_F(ValidateRecord, ConcurrentValidationSharesTheCache) {
  ChainCache cache;
  std::vector<Record> records;
  // Odd records are the writer's and even ones the owner's, so eight records share two
  // capabilities.
  for (int i = 0; i < 8; ++i) records.push_back(NewFile(i % 2 ? s.writer : s.owner, {s.a}));
  Record bad = records[0];
  // Only the record's signature is broken; its capability is the owner's, shared with good
  // records. A remembered good chain must not vouch for the record itself.
  bad.signature[0] ^= 1;
  std::vector<std::thread> threads;
  // The threads count and the main thread asserts once at the end. Both directions count: a good
  // record refused and the bad one accepted.
  std::atomic<int> failures = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        for (const Record& r : records) {
          if (!Validate(nullptr, r, cache)) failures++;
        }
        if (Validate(nullptr, bad, cache)) failures++;
      }
    });
  }
  // Joining comes before the counter and statistics are read, and before the locals captured by
  // reference go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(cache.stats().misses, 8u);  // Two chains; a race may verify one once per thread.
}

}  // namespace
}  // namespace qtb::record
