#pragma once

// A large folder planted straight into an owner's space through a coordinator's test client: a
// top folder under the space root, subfolders directly under it, and files in each of them,
// committed in transactions of at most 256 records. Much faster than as many uploads; the records
// are the record test builders' (files without chunks). Not part of the library.

#include <cstdint>
#include <string>
#include <vector>

#include "mesh/authority/testing/rpc_client.h"
#include "mesh/record/testing/filesystem_testing.h"
#include "mesh/record/testing/record_testing.h"

namespace qtb::space::testing {

struct PlantedScope {
  record::Record top;                   // The top folder's record.
  std::vector<record::Record> folders;  // The top folder first, then its subfolders.
  int items = 0;                        // Every planted record, the top folder included.
  std::uint64_t generation = 0;         // The authority's generation after the last commit.
};

// Plants name under the space root of owner's space (whose generation is base): subfolders
// folders "d0", "d1", ... and files_each files in the top folder and in each subfolder.
inline Result<PlantedScope> PlantScope(authority::testing::RpcClient& rpc, const record::Key& owner,
                                       std::uint64_t base, const std::string& name, int subfolders,
                                       int files_each) {
  using namespace record::testing;
  PlantedScope planted;
  std::vector<record::Record> all;
  std::vector<Bytes> secrets;
  const record::Plain top_plain = NewPlain(name, true);
  planted.top = NewItemIn(owner, FolderSecret(owner), "folder", {FolderID()}, top_plain);
  planted.folders.push_back(planted.top);
  secrets.push_back(FolderKeyOf(top_plain));
  for (int i = 0; i < subfolders; ++i) {
    std::vector<std::string> path = record::Elements(planted.top.path);
    path.push_back(FolderID());
    const record::Plain plain = NewPlain("d" + std::to_string(i), true);
    planted.folders.push_back(NewItemIn(owner, secrets[0], "folder", std::move(path), plain));
    secrets.push_back(FolderKeyOf(plain));
  }
  all = planted.folders;
  for (std::size_t f = 0; f < planted.folders.size(); ++f) {
    for (int i = 0; i < files_each; ++i) {
      record::Plain plain = NewPlain("f" + std::to_string(i) + ".txt");
      plain.entry.size = 1;
      plain.entry.hash = crypto::digest(plain.entry.name);
      all.push_back(
          NewItemIn(owner, secrets[f], "file", record::Elements(planted.folders[f].path), plain));
    }
  }
  planted.items = static_cast<int>(all.size());
  std::uint64_t generation = base;
  for (std::size_t at = 0; at < all.size(); at += 256) {
    record::FilesystemTransaction tx;
    tx.base = generation;
    tx.records.emplace(all.begin() + static_cast<std::ptrdiff_t>(at),
                       all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + 256)));
    auto reply = rpc.Call(SignedRequest(owner, json::Write(tx)));
    if (!reply) return Fail(reply.error());
    if (!reply->code.empty()) return Fail(Error::Plain("planting refused: " + reply->detail));
    ++generation;
  }
  planted.generation = generation;
  return planted;
}

}  // namespace qtb::space::testing
