// Golden records and space keys, checked against tools that share no code with ours: sha256sum
// for the record hashes and Python's `cryptography` for the canonical bytes, every signature and
// the key derivations.
//
// The fixtures are made once by running this test with QTB_WRITE_GOLDEN=1 (it then rewrites the
// files under testdata/records and fails, so that a regeneration is never silent).

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/testing/temp.h"
#include "base/testing/wait.h"
#include "mesh/record/key.h"
#include "mesh/record/record.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/record/validate.h"

namespace qtb::record {
namespace {

using qtb::testing::RunCommand;

using namespace qtb::record::testing;

const std::string kDir = std::string(QTB_SOURCE_DIR) + "/lib/mesh/record/testdata/records/";

// Record fixtures in the order they are checked; an update names its previous revision.
struct Fixture {
  const char* file;
  // The name must belong to an entry earlier in kRecords, because the check loop looks it up among
  // the records it has already read.
  const char* previous;  // nullptr: a first revision.
};
const Fixture kRecords[] = {
    {"owner_file.json", nullptr},    {"owner_file_update.json", "owner_file.json"},
    {"folder.json", nullptr},        {"grant.json", nullptr},
    {"delegate_file.json", nullptr}, {"revoke.json", nullptr},
    {"keys.json", nullptr},
};
const char* const kKeys[] = {"owner.key", "shared.key"};

// A file that can't be opened gives an empty string rather than an error, so callers assert that
// the text is not empty.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Each run draws new random keys, so the fixtures belong together as one set: a file kept from an
// earlier run would not fit the hashes and grants in the others.
void WriteGolden() {
  const Key owner = NewKey({"http://127.0.0.1:7400"});
  const std::string folder_a = FolderID();
  // The writer holds "share" as well as the rights to create and update, but not "delete". Its
  // scope is the single folder in which delegate_file is then made.
  const Key writer =
      Delegate(owner, {folder_a}, std::vector<std::string>{"create", "read", "share", "update"});
  const Record file = NewFile(owner);
  const Record update = Next(file, owner);
  const Record delegate_file = NewFile(writer, {folder_a});
  auto put = [](const std::string& name, const std::string& text) {
    std::ofstream(kDir + name, std::ios::binary | std::ios::trunc) << text;
  };
  put("owner_file.json", json::Write(file));
  put("owner_file_update.json", json::Write(update));
  put("folder.json", json::Write(NewItem(owner, "folder", {folder_a}, "Photos")));
  put("grant.json", json::Write(GrantRecord(owner, writer)));
  put("delegate_file.json", json::Write(delegate_file));
  // The revocation names delegate_file by hash, so that record must exist first. The test later
  // compares this list with the hash of the file it read.
  put("revoke.json", json::Write(RevokeRecord(owner, writer.capability, {delegate_file.Hash()})));
  put("keys.json", json::Write(KeysRecord(owner, {folder_a}, {&owner, &writer})));
  put("owner.key", Encode(owner));
  put("shared.key", Encode(writer));
}

TEST(Golden, RecordsMatchIndependentHashesAndSignatures) {
  if (std::getenv("QTB_WRITE_GOLDEN")) {
    WriteGolden();
    // FAIL leaves the test here, so a regenerating run doesn't go on to check its own output.
    FAIL() << "golden files rewritten under " << kDir;
  }
  std::string command = std::string(QTB_PYTHON) + " " + QTB_SOURCE_DIR +
                        "/lib/mesh/record/testdata/record_crosscheck.py";
  // Records and keys go to the checker in one run. Its reply is a JSON object indexed by bare file
  // name, which is why later lookups use f.file without the directory.
  for (const auto& f : kRecords) command += " " + kDir + f.file;
  for (const char* k : kKeys) command += " " + kDir + k;
  const std::string output = RunCommand(command);
  ASSERT_FALSE(output.empty()) << command;
  boost::system::error_code ec;
  const boost::json::value answers = boost::json::parse(output, ec);
  ASSERT_FALSE(ec) << output;

  std::map<std::string, Record> read;
  for (const auto& f : kRecords) {
    SCOPED_TRACE(f.file);
    const std::string text = ReadFile(kDir + f.file);
    ASSERT_FALSE(text.empty());
    auto record = json::Read<Record>(text);
    ASSERT_TRUE(record) << record.error().message;
    // Read and written again, byte for byte.
    EXPECT_EQ(json::Write(*record), text);

    const std::string sha256sum = RunCommand("sha256sum " + kDir + f.file);
    // sha256sum prints 64 hex digits followed by the file name, so only the first 64 characters
    // are compared.
    EXPECT_EQ(sha256sum.substr(0, 64), record->Hash());
    const auto& answer = answers.at(f.file).as_object();
    EXPECT_EQ(answer.at("sha256").as_string(), record->Hash());
    EXPECT_EQ(answer.at("canonical").as_string(), crypto::canonical(*record));
    EXPECT_TRUE(answer.at("record").as_bool());
    const auto& chain = answer.at("chain").as_array();
    // The checker gives one answer more than there are grants: a record with an empty chain needs
    // one, a record with one grant needs two.
    EXPECT_EQ(chain.size(), record->capability.Chain().size() + 1);
    for (const auto& ok : chain) EXPECT_TRUE(ok.as_bool());
    if (record->target) {
      for (const auto& ok : answer.at("target").as_array()) EXPECT_TRUE(ok.as_bool());
    }

    // The pointer stays valid while the record is validated, because std::map doesn't move its
    // elements. A first revision is validated against nullptr.
    const Record* previous = f.previous ? &read.at(f.previous) : nullptr;
    auto valid = Validate(previous, *record);
    EXPECT_TRUE(valid) << valid.error().message;
    // The record is moved only after its last use above; later entries and the checks after the
    // loop read it from the map.
    read.emplace(f.file, std::move(*record));
  }
  EXPECT_EQ(read.at("owner_file_update.json").previous, read.at("owner_file.json").Hash());
  EXPECT_EQ(read.at("revoke.json").frozen,
            std::vector<std::string>{read.at("delegate_file.json").Hash()});

  for (const char* k : kKeys) {
    SCOPED_TRACE(k);
    auto key = ParseKey(ReadFile(kDir + k));
    ASSERT_TRUE(key) << key.error().message;
    const auto& answer = answers.at(k).as_object();
    for (const char* check : {"public_matches", "box_matches", "seed_not_signing_key"}) {
      EXPECT_TRUE(answer.at(check).as_bool()) << check;
    }
    for (const auto& ok : answer.at("chain").as_array()) EXPECT_TRUE(ok.as_bool());
  }
}

// The independent checker must be able to say no: a record changed after signing fails there too.
TEST(Golden, IndependentCheckerRefusesATamperedRecord) {
  std::string text = ReadFile(kDir + std::string("grant.json"));
  ASSERT_FALSE(text.empty());
  // The pattern is nine characters long, and so is its replacement. The text therefore stays
  // well-formed JSON of the same length, and only the signed content differs.
  const auto at = text.find("\"clock\":1");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 9, "\"clock\":2");
  qtb::testing::ScopedTempDir dir("record_golden_");
  const std::string path = dir.File("tampered.json");  // The checker answers by this name.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  const std::string output = RunCommand(std::string(QTB_PYTHON) + " " + QTB_SOURCE_DIR +
                                        "/lib/mesh/record/testdata/record_crosscheck.py " + path);
  ASSERT_FALSE(output.empty());
  boost::system::error_code ec;
  const boost::json::value answers = boost::json::parse(output, ec);
  ASSERT_FALSE(ec) << output;
  const auto& answer = answers.at("tampered.json").as_object();
  EXPECT_FALSE(answer.at("record").as_bool());
  // Reading must still succeed, or value() would throw; the refusal has to come from Validate.
  EXPECT_FALSE(Validate(nullptr, json::Read<Record>(text).value()));
}

}  // namespace
}  // namespace qtb::record
