#pragma once

// Builders of filesystem protocol values for tests. Not part of the library.

#include <string>
#include <vector>

#include "mesh/record/filesystem_types.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/record_testing.h"

namespace qtb::record::testing {

// A coordinator with its own seed.
struct Coordinator {
  crypto::Key32 seed = crypto::RandomKey();
  FilesystemNode node;
};

inline Coordinator NewCoordinator(std::string url) {
  Coordinator c;
  c.node.id = crypto::publicKey(c.seed);
  c.node.url = std::move(url);
  c.node.box = crypto::boxPublic(c.seed);
  return c;
}

// A valid descriptor of the given coordinators.
inline FilesystemDescriptor DescriptorOf(const std::vector<Coordinator>& coordinators,
                                         std::int64_t copies = 2) {
  FilesystemDescriptor d;
  d.cluster_id = crypto::digest(std::string_view("cluster"));
  d.nodes.emplace();
  for (const auto& c : coordinators) d.nodes->push_back(c.node);
  d.copies = copies;
  return d;
}

// A request by the key's actor, signed.
inline FilesystemRequest SignedRequest(const Key& key, std::string arguments = R"({"base":0})",
                                       std::string operation = "commit") {
  FilesystemRequest r;
  r.id = crypto::digest(crypto::RandomKey());
  r.operation = std::move(operation);
  r.capability = key.capability;
  r.arguments.text = std::move(arguments);
  r.signature = crypto::sign(SeedOf(key), r);
  return r;
}

}  // namespace qtb::record::testing
