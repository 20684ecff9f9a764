/*
 * Checks PeerPathAllowed against a table of method, path and expected answer, one call for each
 * row. Refused rows include near misses of allowed ones, such as a wrong method, a trailing slash,
 * changed letter case or a hash one digit too short or too long.
 */
#include "meshnet/relay.h"

#include <gtest/gtest.h>

#include "meshnet/policy.h"

namespace qtb::meshnet {
namespace {

// 64 hex digits, the length an object hash needs; the letters among them make the upper-case row
// differ from the lower-case one.
const std::string kPeer = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kNet = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

TEST(PeerPathAllowed, Table) {
  const std::string object = "/api/mesh/v2/objects/" + kPeer;
  std::string upper_object = object;
  for (auto& c : upper_object) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The loop above also raised the prefix, which is compared exactly, so the lower-case prefix is
  // put back. It is 21 characters long, and substr(21) keeps just the upper-case hash.
  upper_object = "/api/mesh/v2/objects/" + upper_object.substr(21);
  struct Case {
    std::string method, path;
    bool ok;
  } cases[] = {
      {"GET", "/api/mesh/v2/info", true},
      {"HEAD", "/api/mesh/v2/info", false},
      {"POST", "/api/mesh/v2/info", false},
      {"POST", "/api/mesh/v2/peers", true},
      {"GET", "/api/mesh/v2/peers", false},
      {"GET", "/api/mesh/v2/ledger", true},
      {"POST", "/api/mesh/v2/ledger", true},
      {"PUT", "/api/mesh/v2/ledger", false},
      {"GET", "/api/mesh/v2/catalog", true},
      {"POST", "/api/mesh/v2/records", true},
      {"GET", "/api/mesh/v2/records", false},
      {"GET", "/api/mesh/v2/storage", true},
      {"POST", "/api/mesh/v3/fs/rpc", true},
      {"POST", "/api/mesh/v3/fs/stage", true},
      {"GET", "/api/mesh/v3/fs/rpc", false},
      {"GET", object, true},
      {"HEAD", object, true},
      {"POST", object, true},
      {"DELETE", object, false},
      {"HEAD", upper_object, true},
      {"GET", object.substr(0, object.size() - 1), false},
      {"GET", object + "a", false},
      {"GET", object + "/", false},
      {"GET", "/api/mesh/v2/objects/", false},
      {"POST", "/api/mesh/v2/policy", false},
      {"GET", "/api/files", false},
      {"OPTIONS", "/api/mesh/v2/info", false},
      {"GET", "/info", false},
      {"GET", "/api/mesh/v2/info/", false},
      {"get", "/api/mesh/v2/info", false},
      {"GET", "/API/mesh/v2/info", false},
      {"POST", "/api/mesh/v3/fs/rpc?x", false},  // the path never carries the query
  };
  for (const auto& c : cases) {
    // All rows share one expectation, so the trace tells which method and path failed.
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(PeerPathAllowed(c.method, c.path), c.ok);
  }
}

}  // namespace
}  // namespace qtb::meshnet
