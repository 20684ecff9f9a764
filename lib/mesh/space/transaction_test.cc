// The bytes of the commit arguments the client sends, compared whole, and the conflict test of
// retrying writers.

#include "mesh/space/transaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh/record/key.h"
#include "mesh/record/testing/record_testing.h"

namespace qtb::space {
namespace {

using record::testing::NewFile;
using record::testing::NewItem;
using record::testing::Next;

// Compares whole strings, so field order and left-out fields count as much as values: receipts and
// namespace_snapshot must be absent when there are no receipts or no folder change, while result
// is written even when null.
TEST(Transaction, TheBytesSent) {
  const record::Key key = record::NewKey({});
  const record::Record folder = NewItem(key, "folder", {"f1"}, "docs");
  const record::Record other = NewItem(key, "folder", {"f2"}, "more");
  const record::Record renamed = Next(folder, key);  // "update" of a folder.
  const record::Record file = NewFile(key);
  // The expected texts embed each record as json::Write gives it, so a case fails on the fields
  // around the records or on their order, not on a record's own format.
  const std::string f = json::Write(folder), o = json::Write(other), n = json::Write(renamed),
                    fi = json::Write(file);
  record::FilesystemReceipt receipt;
  receipt.hash = std::string(64, 'a');
  receipt.manifest = file.Hash();
  receipt.node_id = std::string(64, 'b');
  receipt.space = key.capability.Space();
  receipt.size = 33;
  const std::string r = json::Write(receipt);
  // The rename stands second, after a creation, so the snapshot flag must come from a scan of the
  // whole list and the caller's order must survive. Base 0 must still be written, and a no-op must
  // give records as null, not as an empty list.
  const struct {
    const char* name;
    record::FilesystemTransaction tx;
    std::string want;
  } cases[] = {
      {"folder creations, no result", CommitTransaction({folder, other}, 3, {}, std::nullopt),
       R"({"base":3,"records":[)" + f + "," + o + R"(],"result":null})"},
      {"a folder renamed beside a creation",
       CommitTransaction({other, renamed}, 4, {}, std::nullopt),
       R"({"base":4,"records":[)" + o + "," + n + R"(],"result":null,"namespace_snapshot":true})"},
      {"a file with its receipt and a result",
       CommitTransaction({file}, 5, {receipt}, json::Raw{R"({"id":")" + file.id + R"("})"}),
       R"({"base":5,"records":[)" + fi + R"(],"receipts":[)" + r + R"(],"result":{"id":")" +
           file.id + R"("}})"},
      {"an empty result is null", CommitTransaction({file}, 0, {}, json::Raw{}),
       R"({"base":0,"records":[)" + fi + R"(],"result":null})"},
      {"no-op", NoopTransaction(7, json::Raw{R"({"id":"x"})"}),
       R"({"noop":true,"base":7,"records":null,"result":{"id":"x"}})"},
      {"no-op without a result", NoopTransaction(7, json::Raw{}),
       R"({"noop":true,"base":7,"records":null,"result":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Write(c.tx), c.want) << c.name;
}

TEST(Transaction, ConflictsAWriterRetries) {
  // Code and text are varied separately: the first case matches by code alone, as its text lacks
  // "revision conflict"; the kPermission case matches by text despite another code; the last has
  // the word "conflict" only as its message, which is not enough.
  const struct {
    Error error;
    bool conflict;
  } cases[] = {
      {record::FilesystemError(Code::kConflict,
                               "filesystem generation changed during this operation"),
       true},
      {Error::Plain("file revision conflict at notes.txt"), true},
      {record::FilesystemError(Code::kPermission, "revision conflict"), true},
      {record::FilesystemError(Code::kDurability, "invalid or unapproved durable receipt"), false},
      {record::FilesystemError(Code::kUnavailable,
                               "filesystem coordinator transport is unavailable"),
       false},
      {Error::Plain("conflict"), false},
  };
  // The message labels a failing case, since these cases carry no name.
  for (const auto& c : cases)
    EXPECT_EQ(IsFilesystemConflict(c.error), c.conflict) << c.error.message;
}

}  // namespace
}  // namespace qtb::space
