#pragma once

// Helpers for store tests and benchmarks: hand-made storage directories, records of chosen sizes
// and random chunks. Not part of the library.

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "base/json.h"
#include "crypto/crypto.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/filesystem_testing.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/store/store.h"
#include "mesh/store/testing/test_dir.h"

namespace qtb::store::testing {

// A chunk: random bytes of a size and their digest.
struct Chunk {
  Bytes bytes;
  std::string hash;
  std::int64_t size() const { return static_cast<std::int64_t>(bytes.size()); }
  record::Blob blob() const { return record::Blob{hash, size()}; }
};

inline Chunk MakeChunk(std::size_t size) {
  Chunk c;
  c.bytes.resize(size);
  crypto::RandomBytes(c.bytes);
  c.hash = crypto::digest(c.bytes);
  return c;
}

// Writes a record file under root as a store would.
inline void PutRecordFile(const std::string& root, const record::Record& r) {
  std::filesystem::create_directories(root + "/records");
  testdir::WriteAll(root + "/records/" + r.Hash() + ".json", json::Write(r));
}

// A file record of the key whose JSON text is exactly `length` bytes (at least about 700),
// reached through the number of its chunks and the digits of their sizes.
inline record::Record FileOfLength(const record::Key& key, std::size_t length) {
  record::Record r = record::testing::NewFile(key);
  const std::size_t base = json::Write(r).size();  // One chunk of size 33.
  if (length < base) Fatal("record length below its minimum");
  const std::size_t kPerBlob = 86;  // {"hash":"<64>","size":33},
  const std::size_t extra = length - base;
  const std::size_t more = extra / kPerBlob;
  const std::size_t wider = extra % kPerBlob;  // Chunks whose size gets a third digit.
  for (std::size_t i = 0; i < more; ++i)
    r.blobs.push_back(record::Blob{crypto::digest(crypto::RandomKey()), 33});
  if (wider > r.blobs.size()) Fatal("record length not reachable");
  for (std::size_t i = 0; i < wider; ++i) r.blobs[i].size = 100;
  record::testing::Resign(r, key);
  if (json::Write(r).size() != length) Fatal("record length missed");
  return r;
}

// An owner key of a space certified to a new authority of two coordinators, and its certificate.
struct CertifiedSpace {
  record::Key key;
  record::FilesystemSpec spec;
};

inline record::FilesystemDescriptor NewDescriptor() {
  using namespace record::testing;
  return DescriptorOf(
      {NewCoordinator("https://127.0.0.1:1"), NewCoordinator("https://127.0.0.1:2")});
}

inline CertifiedSpace NewCertifiedSpace(
    const record::FilesystemDescriptor& descriptor = NewDescriptor()) {
  CertifiedSpace space;
  space.key = record::WithFilesystemAuthority(record::NewKey({}), json::Write(descriptor)).value();
  space.spec = json::Read<record::FilesystemSpec>(space.key.filesystem.text).value();
  return space;
}

// A commit of the space carrying the records, with the given heads (item ID -> hash).
inline record::FilesystemCommit Commit(const CertifiedSpace& space, std::uint64_t generation,
                                       std::vector<record::Record> records,
                                       std::map<std::string, std::string> heads) {
  record::FilesystemCommit c;
  if (generation == 1) c.spec = space.spec;
  c.space = space.key.capability.Space();
  c.generation = generation;
  c.request_id = crypto::digest(crypto::RandomKey());
  c.request_hash = crypto::digest(crypto::RandomKey());
  c.records = std::move(records);
  c.heads = std::move(heads);
  return c;
}

// The head map naming each record as the head of its item.
inline std::map<std::string, std::string> HeadsOf(const std::vector<record::Record>& records) {
  std::map<std::string, std::string> heads;
  for (const auto& r : records) heads[r.id] = r.Hash();
  return heads;
}

inline std::string JournalPath(const std::string& root, const std::string& space,
                               std::uint64_t generation) {
  char name[32];
  std::snprintf(name, sizeof name, "%020" PRIu64 ".json", generation);
  return root + "/canonical/" + space + "/" + name;
}

// Writes a commit into the journal under root by hand.
inline void PutJournalFile(const std::string& root, const record::FilesystemCommit& c) {
  const std::string path = JournalPath(root, c.space, c.generation);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  testdir::WriteAll(path, json::Write(c));
}

}  // namespace qtb::store::testing
