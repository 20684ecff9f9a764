// The storage report, the health object and the metrics sink.

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "mesh/api/local_api.h"
#include "mesh/peer/http/response.h"
#include "mesh/space/namespace.h"

namespace qtb::api {

namespace {

// Whether the offer's policy holds the space among its workspaces.
bool Lists(const peer::StorageOffer& offer, std::string_view space) {
  const auto& workspaces = offer.policy.Workspaces();
  return std::any_of(workspaces.begin(), workspaces.end(),
                     [&](const peer::Workspace& w) { return w.space == space; });
}

}  // namespace

// Needs a namespace snapshot first: when that fails, the error is returned before a peer is asked
// for its offer. Both false arguments are the non-fresh form of the calls.
Task<Result<StorageReport>> LocalAPI::StorageReportOf(Context ctx,
                                                      std::shared_ptr<space::Client> client) {
  auto snapshot = co_await client->Namespace(ctx, false);
  if (!snapshot) co_return Fail(snapshot.error());
  const space::DirectoryTotal total = (*snapshot)->Total("");

  auto peers = co_await peer_.DiscoverWith(ctx, false);
  peer::Offers offers = co_await peer_.LearnOffers(ctx, std::move(peers));
  const std::string space_id = client->Space();
  StorageReport report;
  std::int64_t sum = 0;
  for (auto& [id, offer] : offers) {
    // The quotas are the peers' own signed claims: one that is not positive adds nothing, and
    // the sum stops at the largest figure instead of wrapping.
    if (offer.durable && offer.quota_bytes > 0 && Lists(offer, space_id)) {
      sum = space::SaturatingAdd(sum, offer.quota_bytes);
    }
    // Runs for every offer, counted or not, so the report also lists peers that add nothing to the
    // sum. The move must stay after the last read of offer.
    report.peers.push_back(std::move(offer));
  }
  // At least 1, so a policy of zero or fewer replicas cannot divide by zero below.
  const std::int64_t replicas = std::max<std::int64_t>(1, peer_.Policy().replicas);
  report.workspace.used_bytes = total.bytes;
  report.workspace.files = total.files;
  report.workspace.replication_target = replicas;
  // Each byte stored takes room on replicas peers, so counted quotas of 600 and 300 with 3
  // replicas give 900 / 3 = 300. When no offer counted, the node's own quota stands in, undivided.
  report.workspace.allocated_bytes = sum != 0 ? sum / replicas : peer_.store().Quota();
  peer::Peer* peer = &peer_;
  report.device = co_await RunBlocking(peer_.blocking(), [peer] { return peer->Storage(); });
  report.transfers = peer_.TransferStats();
  co_return report;
}

Task<Result<http::Response>> LocalAPI::Storage(RouteRequest route, bool usage) {
  auto report = co_await StorageReportOf(route.request.ctx, route.client);
  if (!report) co_return Fail(report.error());
  // Both routes share one report; only the usage form carries this summary, copied from the
  // workspace figures.
  if (usage) {
    report->quintar =
        QuintarSummary{report->workspace.allocated_bytes, report->workspace.used_bytes};
  }
  co_return peer::JsonAnswer(200, json::Write(*report));
}

// Has no failure path: the status is 200 even when the store is full, which only accepting_writes
// shows.
Task<http::Response> LocalAPI::HealthAnswer() {
  peer::Peer* peer = &peer_;
  const peer::PeerInfo info =
      co_await RunBlocking(peer_.blocking(), [peer] { return peer->Info(); });
  Health health;
  health.node_id = info.id;
  health.total_chunks = info.records;
  health.storage_used_bytes = info.bytes;
  health.peers = peer_.URLs();
  health.quintar.quota_bytes = peer_.store().Quota();
  health.quintar.used_bytes = info.bytes;
  // Strictly less: with a quota of 100, 99 bytes used gives true and 100 gives false.
  health.quintar.accepting_writes = info.bytes < health.quintar.quota_bytes;
  co_return peer::JsonAnswer(200, json::Write(health));
}

// Takes no request, so whatever was posted is acknowledged and dropped.
http::Response LocalAPI::MetricsSink() { return peer::JsonAnswer(200, R"({"ok":true})"); }

}  // namespace qtb::api
