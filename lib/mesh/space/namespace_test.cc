// Decoding the namespace from a real store fed with canonical commits, and the client's snapshot
// of it: the tree each key sees, what vanishes in silence and what fails the whole decode, lookups
// by identity when two folders share a display path, one decode per store revision and the
// plaintexts reused across revisions.

#include "mesh/space/namespace.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <map>
#include <sstream>

#include "base/encoding.h"
#include "base/testing/wait.h"
#include "mesh/peer/testing/peer_testing.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/space/client.h"
#include "mesh/space/testing/client_node.h"
#include "mesh/store/testing/store_testing.h"
#include "runtime/testing/block_on.h"

namespace qtb::space {
namespace {

using record::JoinPath;
using record::Key;
using record::nameTag;
using record::Record;
using namespace record::testing;

// A folder of a test tree: its identity path, its secret and its record (none for the root).
struct Folder {
  // Identity elements, not display names: each folder adds one FolderID to its parent's path. A
  // file record carries its parent folder's path unchanged, so it has no element of its own.
  std::vector<std::string> path;
  // Seals the records directly inside this folder. The folder's own record is sealed under the
  // parent's secret instead.
  Bytes secret;
  Record record;
};

// For an owner key the scope joins to the empty string, which is why some cases label the root
// with "" directly. The record stays default, so its id is empty too.
Folder RootOf(const Key& key) { return Folder{key.capability.Scope(), FolderSecret(key), {}}; }

// The display name goes only into the plaintext, while the path gets a new FolderID. Two calls
// with the same name and parent therefore give two distinct folders, which the "dup" and "x" tests
// depend on.
Folder NewFolder(const Key& key, const Folder& parent, const std::string& name) {
  Folder f;
  f.path = parent.path;
  f.path.push_back(FolderID());
  const record::Plain plain = NewPlain(name, true);
  // The secret comes out of the folder's own plaintext. A reader must open this record with the
  // parent's secret before it can open anything inside the folder, so decoding has to go from the
  // top down.
  f.secret = FolderKeyOf(plain);
  f.record = NewItemIn(key, parent.secret, "folder", f.path, plain);
  return f;
}

// The path passed on is the parent's, without a new element, so the parent is found from the
// record's whole path. The default of 5 bytes serves the cases that don't look at sizes.
Record NewFileIn(const Key& key, const Folder& parent, const std::string& name,
                 std::int64_t size = 5) {
  record::Plain plain = NewPlain(name);
  plain.entry.size = size;
  return NewItemIn(key, parent.secret, "file", parent.path, plain);
}

// A peer whose store takes canonical commits, and clients of keys of certified spaces on it.
class NamespaceTest : public testing::ClientNodeTest {
 protected:
  std::shared_ptr<Client> Open(const Key& key) { return OpenOrFail(key); }
  // Applies the next generation of space's log carrying records as the heads of their items.
  void Apply(const store::testing::CertifiedSpace& space, const std::vector<Record>& records) {
    // One past the current generation, so the first Apply in a space commits generation 1 and the
    // next one generation 2. The snapshot tests compare view.generation with these numbers.
    const auto g = peer_->store().CanonicalGeneration(space.key.capability.Space()) + 1;
    auto applied = peer_->store().ApplyCanonical(
        store::testing::Commit(space, g, records, store::testing::HeadsOf(records)));
    // A fatal assertion returns from this helper only. The calling test runs on with the failure
    // recorded, so later mismatches in the same test may just follow from this one.
    ASSERT_TRUE(applied) << applied.error().message;
  }
  // Runs the client's coroutine on the runtime's executor and blocks the test thread until it
  // finishes. Each call gets a fresh context, so the time limit is not shared between calls of one
  // test.
  Result<std::shared_ptr<const NamespaceSnapshot>> Namespace(Client& client) {
    return qtb::testing::BoundedBlockOn(h_.runtime().executor(),
                                        client.Namespace(Context().WithTimeout(kWait), false));
  }

  // An upper limit for a stuck call, not a delay: a call that finishes returns at once.
  static constexpr auto kWait = std::chrono::seconds(60);
};

// The view as text, record IDs and identity paths replaced by the labels a case gave them: the
// items by display path, then the folders kept by display path, then the folders with a secret,
// marked "!" where the secret is not the one the case expects.
struct Labels {
  std::map<std::string, std::string> ids;         // record ID -> label
  std::map<std::string, std::string> identities;  // joined identity path -> label
  // Keyed by label rather than record ID because the root has no record. A case may point "root"
  // at another folder's secret when the reading key starts there.
  std::map<std::string, Bytes> secrets;           // label -> expected secret
};

// Record IDs, identity paths and secrets differ from run to run, so they are turned into labels
// before the text is compared with a literal. Items and keys are sorted after labelling; folders
// are printed in the order the view's map yields them.
std::string Render(const View& view, const Labels& labels) {
  // An unlabelled key is printed as "?" and the raw key instead of being dropped, so an item or
  // folder the case did not expect shows up as a mismatch.
  auto label = [&](const std::map<std::string, std::string>& names, const std::string& key) {
    auto it = names.find(key);
    return it == names.end() ? "?" + key : it->second;
  };
  std::vector<std::string> items;
  for (const auto& [id, item] : view.items) {
    items.push_back((item.folder() ? "folder " : "file ") + item.path + " in '" + item.parent +
                    "' " + label(labels.ids, id));
  }
  // Files come before folders, since "file" sorts before "folder", then lines go by path. The
  // label is last and breaks ties: two folders at "dup" give "folder dup in '' A" before "folder
  // dup in '' B".
  std::sort(items.begin(), items.end());
  std::ostringstream out;
  for (const auto& line : items) out << line << "\n";
  out << "folders:";
  for (const auto& [path, id] : view.folders) {
    // The root has no record ID, so an empty ID in the folder map stands for it.
    out << " '" << path << "'=" << (id.empty() ? "root" : label(labels.ids, id));
  }
  out << "\nkeys:";
  std::vector<std::string> keys;
  for (const auto& [joined, secret] : view.keys) {
    const std::string name = label(labels.identities, joined);
    auto want = labels.secrets.find(name);
    // A label with no expected secret counts as wrong too, so a folder the case never described
    // cannot pass as right. A wrong secret for D prints "D!".
    const bool right =
        want != labels.secrets.end() && Bytes(secret.begin(), secret.end()) == want->second;
    keys.push_back(name + (right ? "" : "!"));
  }
  // Plain byte order puts capitals before small letters, hence "D P root" in the expected texts.
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys) out << " " << k;
  return out.str();
}

// Each case builds records for a space of its own, fills the labels and returns the reading key.
// Each inner vector of commits is applied as one generation, and the client opens only after the
// last one. The rendered view or the error message is then compared as a single string.
TEST_F(NamespaceTest, DecodeTable) {
  struct Case {
    std::string name;
    // Builds the records of the space of owner (in commits) and returns the key that reads.
    std::function<Key(const Key& owner, std::vector<std::vector<Record>>& commits, Labels& labels)>
        build;
    std::string want;  // The rendered view, or "error: " and the message.
  };
  // A tree most cases share: docs/{x.txt, pics/{y.png}}, top.txt.
  struct Tree {
    Folder root, docs, pics;
    Record x, y, top;
  };
  // Labels are set from the owner's point of view. A case that reads with a narrower key or
  // replaces a secret must call this first and then overwrite the entries it changes.
  auto tree = [](const Key& owner, Labels& labels) {
    Tree t;
    t.root = RootOf(owner);
    t.docs = NewFolder(owner, t.root, "docs");
    t.pics = NewFolder(owner, t.docs, "pics");
    t.x = NewFileIn(owner, t.docs, "x.txt");
    t.y = NewFileIn(owner, t.pics, "y.png");
    t.top = NewFileIn(owner, t.root, "top.txt");
    labels.ids = {{t.docs.record.id, "D"},
                  {t.pics.record.id, "P"},
                  {t.x.id, "X"},
                  {t.y.id, "Y"},
                  {t.top.id, "T"}};
    labels.identities = {{JoinPath(t.root.path), "root"},
                         {JoinPath(t.docs.path), "D"},
                         {JoinPath(t.pics.path), "P"}};
    labels.secrets = {{"root", t.root.secret}, {"D", t.docs.secret}, {"P", t.pics.secret}};
    return t;
  };
  // Shared by two cases. Each path is put together from separately sealed names: y.png lies in
  // pics, which lies in docs, so it becomes docs/pics/y.png.
  const std::string owner_view =
      "file docs/pics/y.png in 'docs/pics' Y\n"
      "file docs/x.txt in 'docs' X\n"
      "file top.txt in '' T\n"
      "folder docs in '' D\n"
      "folder docs/pics in 'docs' P\n"
      "folders: ''=root 'docs'=D 'docs/pics'=P\n"
      "keys: D P root";

  const std::vector<Case> cases = {
      {"an owner key sees every item under a visible parent",
       [&](const Key& owner, auto& commits, Labels& labels) {
         Tree t = tree(owner, labels);
         commits = {{t.docs.record, t.pics.record, t.x, t.y, t.top}};
         return owner;
       },
       owner_view},
      {"a key shared for a folder sees it as the root, nothing of it or outside it",
       [&](const Key& owner, auto& commits, Labels& labels) {
         Tree t = tree(owner, labels);
         commits = {{t.docs.record, t.pics.record, t.x, t.y, t.top}};
         // The shared key starts at docs, so that identity is now the root and docs itself gets no
         // item. Paths lose their first element: docs/x.txt becomes x.txt, and top.txt is not seen
         // at all.
         labels.identities[JoinPath(t.docs.path)] = "root";
         // With this overwritten, the owner's real root secret would render as "root!" if it ever
         // leaked into the shared view.
         labels.secrets["root"] = t.docs.secret;
         return Share(owner, t.docs.path, t.docs.secret).value();
       },
       "file pics/y.png in 'pics' Y\n"
       "file x.txt in '' X\n"
       "folder pics in '' P\n"
       "folders: ''=root 'pics'=P\n"
       "keys: P root"},
      {"a deleted folder takes its contents; an unlinked file and an orphan vanish",
       [&](const Key& owner, auto& commits, Labels& labels) {
         Tree t = tree(owner, labels);
         Record unlinked = NewFileIn(owner, t.root, "unlinked.txt");
         // The flag is set after the record was built and signed, so the record has to be signed
         // again before it is committed.
         unlinked.unlinked = true;
         Resign(unlinked, owner);
         Folder ghost = NewFolder(owner, t.root, "ghost");  // Never stored.
         // The orphan's path names a folder with no record in the store, so nothing yields the
         // secret it is sealed under. That makes it vanish rather than fail the decode.
         Record orphan = NewFileIn(owner, ghost, "orphan.txt");
         // The second commit replaces only the head of docs. The records of pics, x and y are
         // still stored and live, and drop out solely because their ancestor is gone.
         commits = {{t.docs.record, t.pics.record, t.x, t.y, t.top, orphan, unlinked},
                    {Next(t.docs.record, owner, "delete")}};
         return owner;
       },
       "file top.txt in '' T\nfolders: ''=root\nkeys: root"},
      {"a key envelope supersedes the secret a folder's record carries",
       [&](const Key& owner, auto& commits, Labels& labels) {
         Tree t = tree(owner, labels);
         const crypto::Key32 rotated = crypto::RandomKey();
         // A copy with the same path and record but the new secret. The stored docs record still
         // carries the old one, so z.txt can be opened only if the decode prefers the envelope.
         Folder docs = t.docs;
         docs.secret = Bytes(rotated.begin(), rotated.end());
         labels.secrets["D"] = docs.secret;
         const Record z = NewFileIn(owner, docs, "z.txt");
         labels.ids[z.id] = "Z";
         // The tree's other files and pics are left out because they are sealed under the old docs
         // secret. The envelope and z arrive together in the second generation, after the folder
         // itself.
         commits = {{t.docs.record, t.top},
                    {KeysRecordOf(owner, t.docs.path, {&owner}, rotated), z}};
         return owner;
       },
       "file docs/z.txt in 'docs' Z\n"
       "file top.txt in '' T\n"
       "folder docs in '' D\n"
       "folders: ''=root 'docs'=D\n"
       "keys: D root"},
      {"grants and revocations among the heads are left out before the sort",
       [&](const Key& owner, auto& commits, Labels& labels) {
         Tree t = tree(owner, labels);
         const Key shared = Delegate(owner, t.docs.path);
         // Granted and revoked within the same commit. The reader is the owner, so this revocation
         // must not affect the result.
         const Key other = Delegate(owner, {});
         // The grants stand before and between the folder records and the revocation comes last.
         // The expected text is the plain owner view, so any of them taken for an item would show.
         commits = {{GrantRecord(owner, shared), t.docs.record, GrantRecord(owner, other),
                     t.pics.record, t.x, t.y, t.top, RevokeRecord(owner, other.capability)}};
         return owner;
       },
       owner_view},
      {"two folders with one display path: both listed, the greater record ID kept by path",
       [&](const Key& owner, auto& commits, Labels& labels) {
         const Folder root = RootOf(owner);
         Folder a = NewFolder(owner, root, "dup");
         Folder b = NewFolder(owner, root, "dup");
         // IDs come out in either order, so the pair is swapped until A has the smaller one. Only
         // then can the expected text say that 'dup' leads to B.
         if (b.record.id < a.record.id) std::swap(a, b);
         const Record fa = NewFileIn(owner, a, "a.txt");
         const Record fb = NewFileIn(owner, b, "b.txt");
         labels.ids = {{a.record.id, "A"}, {b.record.id, "B"}, {fa.id, "FA"}, {fb.id, "FB"}};
         labels.identities = {{"", "root"}, {JoinPath(a.path), "A"}, {JoinPath(b.path), "B"}};
         labels.secrets = {{"root", root.secret}, {"A", a.secret}, {"B", b.secret}};
         commits = {{a.record, b.record, fa, fb}};
         return owner;
       },
       "file dup/a.txt in 'dup' FA\n"
       "file dup/b.txt in 'dup' FB\n"
       "folder dup in '' A\n"
       "folder dup in '' B\n"
       "folders: ''=root 'dup'=B\n"
       "keys: A B root"},
      {"a payload sealed under another secret",
       [&](const Key& owner, auto& commits, Labels& labels) {
         // The empty path makes the record a child of the root, but 32 bytes of value 7 are not
         // the root's secret. Because the parent is present, the failed opening is an error for
         // the whole decode, unlike the orphan above.
         Folder stranger{{}, Bytes(32, 7), {}};
         const Record r = NewFileIn(owner, stranger, "x");
         labels.ids = {{r.id, "R"}};
         commits = {{r}};
         return owner;
       },
       "error: metadata R failed decryption or integrity verification"},
      {"a decrypted name holding a slash",
       [&](const Key& owner, auto& commits, Labels&) {
         // Sealed and tagged correctly under the root's secret, so the name itself is the reason
         // for the refusal.
         commits = {{NewFileIn(owner, RootOf(owner), "a/b")}};
         return owner;
       },
       "error: invalid decrypted file name"},
      {"a name tag that is not the name's",
       [&](const Key& owner, auto& commits, Labels&) {
         Record r = NewFileIn(owner, RootOf(owner), "real");
         // The tag is made with the right secret but for another name, and the record is signed
         // again afterwards. The signature therefore fits, and the failure comes from comparing
         // the tag with the decrypted name "real".
         r.name_tag = nameTag(FolderSecret(owner), "other");
         Resign(r, owner);
         commits = {{r}};
         return owner;
       },
       "error: encrypted directory name commitment mismatch"},
      {"a folder key of 31 bytes",
       [&](const Key& owner, auto& commits, Labels&) {
         record::Plain plain = NewPlain("short", true);
         // One byte short of the 32 that a folder secret has. It must be replaced before NewItemIn
         // seals the plaintext, so the record still opens and only the key's length is at fault.
         plain.folder_key = Base64URLEncode(Bytes(31, 1));
         commits = {{NewItemIn(owner, FolderSecret(owner), "folder", {FolderID()}, plain)}};
         return owner;
       },
       "error: invalid encrypted folder key"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new space for each case keeps records from leaking between cases, though they all use the
    // fixture's one peer and store.
    const auto space = store::testing::NewCertifiedSpace();
    std::vector<std::vector<Record>> commits;
    Labels labels;
    const Key reader = c.build(space.key, commits, labels);
    for (const auto& records : commits) Apply(space, records);
    auto client = Open(reader);
    // This ends the whole table on failure, while a wrong text below fails only its own case and
    // the loop goes on.
    ASSERT_TRUE(client);
    auto snapshot = Namespace(*client);
    std::string got;
    if (snapshot) {
      got = Render((*snapshot)->view, labels);
    } else {
      got = "error: " + snapshot.error().message;
      // An error can name a record by its random ID, so the first occurrence of each labelled ID
      // is replaced. The expected text can then read "metadata R failed ...".
      for (const auto& [id, label] : labels.ids) {
        if (auto at = got.find(id); at != std::string::npos) got.replace(at, id.size(), label);
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

// The mend: a folder whose display path another folder shadows is still reached by identity and
// by inode, with its own secret, and its files count under the shared display path.
TEST_F(NamespaceTest, IdentityLookupsReachBothFoldersOfOneDisplayPath) {
  const auto space = store::testing::NewCertifiedSpace();
  const Key& owner = space.key;
  const Folder root = RootOf(owner);
  Folder a = NewFolder(owner, root, "dup");
  Folder b = NewFolder(owner, root, "dup");
  // Makes b the folder with the greater record ID, so it is the one the display path "dup" must
  // lead to below.
  if (b.record.id < a.record.id) std::swap(a, b);
  // Sizes 10 and 20 let the totals show whether both files were counted: the sum is 30 only if
  // neither folder is missed.
  const Record fa = NewFileIn(owner, a, "a.txt", 10);
  const Record fb = NewFileIn(owner, b, "b.txt", 20);
  Apply(space, {a.record, b.record, fa, fb});
  auto client = Open(owner);
  auto snapshot = Namespace(*client);
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  const NamespaceSnapshot& s = **snapshot;
  const View& view = s.view;

  ASSERT_NE(view.Folder("dup"), nullptr);
  EXPECT_EQ(view.Folder("dup")->id(), b.record.id);
  // The same checks for the shadowed folder and the visible one. The secret is compared as well,
  // since the right ID with the other folder's secret would still break every later seal.
  for (const Folder* f : {&a, &b}) {
    const Item* by_identity = view.FolderByIdentity(JoinPath(f->path));
    ASSERT_NE(by_identity, nullptr);
    EXPECT_EQ(by_identity->id(), f->record.id);
    EXPECT_EQ(Bytes(by_identity->secret->begin(), by_identity->secret->end()), f->secret);
    auto by_id = FolderByID(view, f->record.id);
    ASSERT_TRUE(by_id);
    EXPECT_EQ((*by_id)->id(), f->record.id);
  }
  // A lookup by the display path "dup" would return b here. The file's identity path leads to a,
  // whose secret is the one that opens the file.
  const Item* parent_a = ParentFolder(view, fa);
  ASSERT_NE(parent_a, nullptr);
  EXPECT_EQ(parent_a->id(), a.record.id);
  EXPECT_EQ(Bytes(parent_a->secret->begin(), parent_a->secret->end()), a.secret);
  EXPECT_EQ(ParentFolder(view, a.record)->id(), "");  // The root holds both.
  // A file's path already is its parent's, while a folder's own last element has to be removed:
  // a.path has one element, so its parent joins to the empty string.
  EXPECT_EQ(ParentIdentity(fa), JoinPath(a.path));
  EXPECT_EQ(ParentIdentity(a.record), "");

  auto root_item = FolderByID(view, "");
  ASSERT_TRUE(root_item);
  EXPECT_TRUE((*root_item)->root());
  // The ID belongs to an item of the view, but a file cannot be a parent. It is refused with a
  // "notfound" error rather than returned.
  auto file_inode = FolderByID(view, fa.id);
  ASSERT_FALSE(file_inode);
  EXPECT_EQ(record::filesystemErrorCode(file_inode.error()), "notfound");
  EXPECT_EQ(file_inode.error().message, "parent directory inode not found");
  EXPECT_FALSE(FolderByID(view, "no-such-inode"));

  // Both folders among the root's children; the files of both under the shared path.
  std::vector<std::string> children;
  for (const Item* item : s.Children("")) children.push_back(item->id());
  EXPECT_EQ(children.size(), 2u);
  EXPECT_EQ(s.Children("dup").size(), 2u);
  // Totals go by display path, so the two folders share one entry: two files and 10 + 20 = 30
  // bytes. The root's total includes them through its descendants.
  EXPECT_EQ(s.Total("dup").files, 2);
  EXPECT_EQ(s.Total("dup").bytes, 30);
  EXPECT_EQ(s.Total("").bytes, 30);
}

// A rotation planned on a view holding two folders on one display path, each with a subfolder of
// one name: every folder gets its own new secret, and each rewrap is sealed under its own
// parent's secret, found by identity (never the other folder's of the same path).
TEST_F(NamespaceTest, RotationFindsEachParentByIdentity) {
  const auto space = store::testing::NewCertifiedSpace();
  const Key& owner = space.key;
  const Folder root = RootOf(owner);
  const Folder x1 = NewFolder(owner, root, "x");
  const Folder x2 = NewFolder(owner, root, "x");
  // Both subfolders have the display path x/sub, so the parents are ambiguous by path at two
  // levels.
  const Folder s1 = NewFolder(owner, x1, "sub");
  const Folder s2 = NewFolder(owner, x2, "sub");
  const Record f1 = NewFileIn(owner, s1, "f.txt");
  const Record f2 = NewFileIn(owner, s2, "f.txt");
  Apply(space, {x1.record, x2.record, s1.record, s2.record, f1, f2});
  auto client = Open(owner);
  auto snapshot = Namespace(*client);
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  const View& view = (*snapshot)->view;

  // The parent is kept because its secret, not the folder's, must open the folder's rewrapped
  // record.
  struct Case {
    const Folder* folder;
    const Folder* parent;
    const Record* file;  // The folder's one file; none when its child is a folder.
  };
  // The plans are never applied to the store. Each case therefore starts from the same view, and
  // the secrets made above stay the current ones for all four.
  for (const Case& c : {Case{&x1, &root, nullptr}, Case{&x2, &root, nullptr}, Case{&s1, &x1, &f1},
                        Case{&s2, &x2, &f2}}) {
    const Folder* folder = c.folder;
    const Folder* parent = c.parent;
    SCOPED_TRACE(JoinPath(folder->path));
    auto records = client->RotationRecords(view, JoinPath(folder->path), "");
    ASSERT_TRUE(records) << records.error().message;
    // The "keys" record, the folder's rewrap and its one child's.
    ASSERT_EQ(records->size(), 3u);
    EXPECT_EQ((*records)[0].kind, "keys");
    EXPECT_EQ(record::Elements((*records)[0].path), folder->path);
    const Record& own = (*records)[1];
    EXPECT_EQ(own.id, folder->record.id);
    EXPECT_EQ(own.action, "rewrap");
    // Rotating a folder leaves its parent's secret alone, so the rewrap must open with the old
    // one. For s2, a seal under x1's secret would fail here.
    auto plain = record::Decrypt(own, parent->secret);
    ASSERT_TRUE(plain) << plain.error().message;
    auto secret = Base64URLDecode(plain->folder_key);
    ASSERT_TRUE(secret);
    ASSERT_EQ(secret->size(), 32u);
    EXPECT_NE(*secret, folder->secret);
    // The name tag depends on the parent's secret and the name, and neither changes in a rotation.
    EXPECT_EQ(own.name_tag, nameTag(parent->secret, plain->entry.name));
    // The owner's envelope opens to the same new secret.
    auto seed = Base64URLDecode(owner.seed);
    ASSERT_TRUE(seed);
    // The key's ID both selects its envelope and goes into keyAAD with the space and the identity
    // path. The same three values must be given here for the envelope to open.
    const std::string& id = owner.capability.ID();
    auto opened = crypto::openKey((*records)[0].envelopes.at(id), *seed,
                                  crypto::keyAAD(owner.capability.Space(), folder->path, id));
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, *secret);
    // The child (a folder keeping its own key, or a file) opens under the new secret only.
    const Record& child = (*records)[2];
    EXPECT_TRUE(record::Decrypt(child, *secret));
    EXPECT_FALSE(record::Decrypt(child, folder->secret));
    if (c.file != nullptr) {
      EXPECT_EQ(child.id, c.file->id);
    }
  }
}

TEST_F(NamespaceTest, ChildrenAndTotals) {
  const auto space = store::testing::NewCertifiedSpace();
  const Key& owner = space.key;
  const Folder root = RootOf(owner);
  const Folder a = NewFolder(owner, root, "a");
  const Folder b = NewFolder(owner, a, "b");
  const Folder empty = NewFolder(owner, root, "empty");
  const Record r1 = NewFileIn(owner, root, "z", 1);
  const Record r2 = NewFileIn(owner, a, "m", 0);
  // One below the largest value, so adding the 5 bytes of big2 would overflow by 4 and the sum has
  // to stop at INT64_MAX.
  const Record r3 = NewFileIn(owner, b, "big", INT64_MAX - 1);
  const Record r4 = NewFileIn(owner, b, "big2", 5);
  Apply(space, {a.record, b.record, empty.record, r1, r2, r3, r4});
  auto client = Open(owner);
  auto snapshot = Namespace(*client);
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  const NamespaceSnapshot& s = **snapshot;
  // Joins the paths in the order Children returns them, so the comparisons below check the order
  // as well as the contents.
  auto paths = [&](std::string_view folder) {
    std::string out;
    for (const Item* item : s.Children(folder)) out += item->path + ";";
    return out;
  };
  EXPECT_EQ(paths(""), "a;empty;z;");
  EXPECT_EQ(paths("a"), "a/b;a/m;");
  EXPECT_EQ(paths("a/b"), "a/b/big;a/b/big2;");
  EXPECT_EQ(paths("empty"), "");
  // An empty folder has no entry in the map, yet Children must still answer with an empty list for
  // it. The same holds for totals and Total further down.
  EXPECT_EQ(s.children.count("empty"), 0u);
  // A file of size 0 counts one file and no bytes; sums stop at the largest 64-bit number.
  EXPECT_EQ(s.Total("a/b").files, 2);
  EXPECT_EQ(s.Total("a/b").bytes, INT64_MAX);
  // m from a itself plus the two files of a/b. The root adds z and reaches 4, while its bytes stay
  // at the limit although z has one more.
  EXPECT_EQ(s.Total("a").files, 3);
  EXPECT_EQ(s.Total("a").bytes, INT64_MAX);
  EXPECT_EQ(s.Total("").files, 4);
  EXPECT_EQ(s.Total("").bytes, INT64_MAX);
  EXPECT_EQ(s.totals.count("empty"), 0u);
  EXPECT_EQ(s.Total("empty").files, 0);
  EXPECT_EQ(s.view.generation, 1u);
  // The sum is held at the lower end as well as the upper one; within the range it is ordinary
  // addition.
  EXPECT_EQ(SaturatingAdd(INT64_MIN, -1), INT64_MIN);
  EXPECT_EQ(SaturatingAdd(INT64_MAX, 1), INT64_MAX);
  EXPECT_EQ(SaturatingAdd(-3, 5), 2);
}

TEST_F(NamespaceTest, OneDecodePerRevisionReusingUnchangedPlaintexts) {
  const auto space = store::testing::NewCertifiedSpace();
  const Key& owner = space.key;
  const Folder root = RootOf(owner);
  const Folder dir = NewFolder(owner, root, "dir");
  // The folder takes index 0, so file f(i) is at index i + 1: records[5] is f4, the one renamed
  // below, and records[6] is f5, which stays as it was.
  std::vector<Record> records = {dir.record};
  for (int i = 0; i < 20; ++i) records.push_back(NewFileIn(owner, dir, "f" + std::to_string(i)));
  Apply(space, records);
  auto client = Open(owner);

  auto first = Namespace(*client);
  ASSERT_TRUE(first) << first.error().message;
  // One folder and 20 files, all opened because there is no earlier snapshot to take plaintexts
  // from.
  EXPECT_EQ((*first)->decrypted, 21u);
  auto again = Namespace(*client);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get()) << "no store change: the same snapshot";
  EXPECT_EQ(client->NamespaceDecodes(), 1u);

  // One file renamed: one record decrypted, the other plaintexts shared with the old snapshot.
  Apply(space, {NextIn(records[5], owner, dir.secret, NewPlain("renamed"))});
  auto changed = Namespace(*client);
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_NE(changed->get(), first->get());
  EXPECT_EQ(client->NamespaceDecodes(), 2u);
  // Counts this decode alone, not a running sum: 20 of the 21 plaintexts were reused.
  EXPECT_EQ((*changed)->decrypted, 1u);
  EXPECT_EQ((*changed)->view.items.at(records[5].id).path, "dir/renamed");
  EXPECT_EQ((*changed)->view.items.at(records[6].id).plain,
            (*first)->view.items.at(records[6].id).plain);
  EXPECT_EQ((*changed)->view.generation, 2u);

  // A private view is the caller's own.
  auto view = qtb::testing::BoundedBlockOn(h_.runtime().executor(),
                                           client->View(Context().WithTimeout(kWait), false));
  ASSERT_TRUE(view);
  // Emptying the returned copy must not reach the shared snapshot, which still holds 21 items. The
  // decode count also stays at 2, so View was served from the decode already made.
  view->items.clear();
  view->folders.clear();
  EXPECT_EQ((*changed)->view.items.size(), 21u);
  EXPECT_EQ(client->NamespaceDecodes(), 2u);
}

TEST_F(NamespaceTest, AFailedDecodeKeepsTheSnapshotAndIsTriedAgain) {
  const auto space = store::testing::NewCertifiedSpace();
  const Key& owner = space.key;
  Apply(space, {NewFileIn(owner, RootOf(owner), "good")});
  auto client = Open(owner);
  auto good = Namespace(*client);
  ASSERT_TRUE(good);
  Apply(space, {NewFileIn(owner, RootOf(owner), "bad/name")});
  // The store does not change between the two calls, so an unchanged revision alone must not count
  // as decoded. One good decode and two failed ones make the 3 below.
  for (int i = 0; i < 2; ++i) {
    auto bad = Namespace(*client);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "invalid decrypted file name");
  }
  EXPECT_EQ(client->NamespaceDecodes(), 3u) << "each call after the failure decodes again";
}

TEST_F(NamespaceTest, TheReadCheckRunsOnEveryCall) {
  const auto space = store::testing::NewCertifiedSpace();
  const Key& owner = space.key;
  const Folder root = RootOf(owner);
  const Folder docs = NewFolder(owner, root, "docs");
  Apply(space, {docs.record, NewFileIn(owner, docs, "x")});
  const Key shared = Share(owner, docs.path, docs.secret).value();
  auto client = Open(shared);
  auto first = Namespace(*client);
  ASSERT_TRUE(first) << first.error().message;
  // Only the file x: docs is this key's root and so is not listed as an item.
  EXPECT_EQ((*first)->view.items.size(), 1u);
  auto cached = Namespace(*client);
  ASSERT_TRUE(cached);
  EXPECT_EQ(client->NamespaceDecodes(), 1u);

  // The revocation is a new generation of the log, but the refusal must come from the access check
  // and not from a fresh decode, so the count stays at 1.
  Apply(space, {RevokeRecord(owner, shared.capability)});
  auto revoked = Namespace(*client);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().message, "this key has been revoked");
  EXPECT_EQ(client->NamespaceDecodes(), 1u) << "refused before the cache is looked at";
}

TEST_F(NamespaceTest, ConcurrentCallersShareOneDecode) {
  const auto space = store::testing::NewCertifiedSpace();
  const Key& owner = space.key;
  const Folder root = RootOf(owner);
  std::vector<Record> records;
  for (int i = 0; i < 200; ++i) records.push_back(NewFileIn(owner, root, "f" + std::to_string(i)));
  Apply(space, records);
  auto client = Open(owner);
  std::vector<std::future<Result<std::shared_ptr<const NamespaceSnapshot>>>> calls;
  // All 16 calls are started before the first result is waited for, so they can overlap. Waiting
  // inside this loop would run them one by one and test only the cache.
  for (int i = 0; i < 16; ++i) {
    calls.push_back(boost::asio::co_spawn(h_.runtime().executor(),
                                          client->Namespace(Context().WithTimeout(kWait), false),
                                          boost::asio::use_future));
  }
  std::vector<const NamespaceSnapshot*> got;
  for (auto& call : calls) {
    auto snapshot = qtb::testing::Get(call, "a concurrent namespace call");
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    got.push_back(snapshot->get());
  }
  EXPECT_EQ(client->NamespaceDecodes(), 1u);
  // Equal addresses show that the callers got one shared snapshot, not equal copies of it.
  for (const auto* s : got) EXPECT_EQ(s, got.front());
  EXPECT_EQ(got.front()->view.items.size(), 200u);
}

TEST_F(NamespaceTest, AnEndedContextFailsFirst) {
  const auto space = store::testing::NewCertifiedSpace();
  auto client = Open(space.key);
  Context ctx = Context().WithCancel();
  // Cancelled before the call starts, so the outcome does not depend on timing. The zero decodes
  // below show that the context is checked before any decoding.
  ctx.Cancel();
  auto r = qtb::testing::BoundedBlockOn(h_.runtime().executor(), client->Namespace(ctx, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::kCancelled);
  EXPECT_EQ(client->NamespaceDecodes(), 0u);
}

}  // namespace
}  // namespace qtb::space
