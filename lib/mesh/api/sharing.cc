// The shared-key routes: sharing a folder as a new space key, listing the keys shared so far and
// revoking one.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "mesh/api/body.h"
#include "mesh/api/write_routes.h"
#include "mesh/peer/http/response.h"
#include "mesh/record/key.h"
#include "mesh/space/client.h"
#include "mesh/space/namespace.h"

namespace qtb::api {

namespace {

struct ShareBody {
  std::string path;
  // Absent or null: the rights the sharing key holds, as the space client chooses them.
  std::optional<std::vector<std::string>> permissions;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("path", self.path);
    v("permissions", self.permissions);
  }
};

struct SharedAnswer {
  std::string id, key, path;
  std::vector<std::string> permissions;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("id", self.id);
    v("key", self.key);
    v("path", self.path);
    v("permissions", self.permissions);
  }
};

struct SharedKey {
  std::string id, path;
  std::vector<std::string> permissions;
  bool revoked = false;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("id", self.id);
    v("path", self.path);
    v("permissions", self.permissions);
    v("revoked", self.revoked);
  }
};

struct RevokedAnswer {
  bool revoked = true;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("revoked", self.revoked);
  }
};

// The display path of the first folder of view whose identity path is scope, compared as the
// exact writer encodes both; "" when none is.
std::string ScopeFolder(const space::View& view, const std::vector<std::string>& scope) {
  const std::string want = json::Write(scope);
  for (const auto& [id, item] : view.items) {
    if (item.folder() && json::Write(item.rec().path) == want) return item.path;
  }
  return "";
}

}  // namespace

Task<Result<http::Response>> ShareFolder(RouteRequest& r) {
  ShareBody body;
  if (auto decoded = co_await DecodeBody(r.request, body); !decoded) {
    co_return Fail(decoded.error());
  }
  auto shared = co_await r.client->Share(r.request.ctx, body.path, body.permissions);
  if (!shared) co_return Fail(shared.error());
  const record::Capability& capability = shared->key.capability;
  co_return peer::Answer(200, SharedAnswer{capability.ID(), record::Encode(shared->key),
                                           std::move(body.path), capability.Permissions()});
}

Task<Result<http::Response>> SharedKeys(RouteRequest& r) {
  auto grants = co_await r.client->Grants(r.request.ctx);
  if (!grants) co_return Fail(grants.error());
  // The space stage has just refreshed, and so has Grants.
  auto snapshot = co_await r.client->Namespace(r.request.ctx, false);
  if (!snapshot) co_return Fail(snapshot.error());
  const space::View* view = &(*snapshot)->view;
  const store::Store* store = &r.client->peer().store();
  const std::vector<record::Record>* records = &*grants;
  auto listed = co_await RunBlocking(r.client->peer().blocking(), [view, store, records] {
    std::vector<SharedKey> keys;
    keys.reserve(records->size());
    for (const record::Record& grant : *records) {
      if (!grant.target) continue;  // Grants lists only grants that carry their target.
      const record::Capability& target = *grant.target;
      keys.push_back(SharedKey{target.ID(), ScopeFolder(*view, target.Scope()),
                               target.Permissions(),
                               !store->Authorized(target, record::kRead).has_value()});
    }
    return keys;
  });
  co_return peer::Answer(200, listed);
}

Task<Result<http::Response>> RevokeKey(RouteRequest& r, const std::string& id) {
  if (auto revoked = co_await r.client->Revoke(r.request.ctx, id); !revoked) {
    co_return Fail(revoked.error());
  }
  co_return peer::Answer(200, RevokedAnswer{});
}

}  // namespace qtb::api
