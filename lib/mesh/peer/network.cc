/*
 * Sets up the layer in two steps. The constructor derives the network ID, signer and authenticator
 * from the policy; Make then picks the dispatch that incoming requests go through. A disabled
 * policy uses the peer's dispatch as it is, while other modes put a membership check, sharing the
 * layer's authenticator, in front of it.
 */
#include "mesh/peer/network.h"

#include <utility>

#include "mesh/peer/response.h"

namespace qtb::peer {

NetworkLayer::NetworkLayer(meshnet::Policy policy, crypto::SigningKey identity, const Clock* clock)
    : policy_(std::move(policy)),
      network_id_(policy_.ID()),
      signer_(policy_, std::move(identity), clock),
      auth_(std::make_shared<meshnet::Authenticator>(meshnet::Authenticator::Options{clock})) {}

std::shared_ptr<NetworkLayer> NetworkLayer::Make(meshnet::Policy policy,
                                                 crypto::SigningKey identity, const Clock* clock,
                                                 http::Dispatch serve) {
  // Taken first, because identity is moved into the constructor below and the guard still needs
  // the ID.
  std::string own_id = identity.PublicHex();
  auto layer = std::shared_ptr<NetworkLayer>(
      new NetworkLayer(std::move(policy), std::move(identity), clock));
  if (layer->disabled()) {
    layer->dispatch_ = std::move(serve);
  } else {
    meshnet::MembershipGuard guard;
    guard.auth = layer->auth_;
    guard.network_id = layer->network_id_;
    guard.own_peer_id = std::move(own_id);
    // The peer's answers end with a line feed; so does its refusal.
    layer->dispatch_ = meshnet::RequireMembership(std::move(guard), std::move(serve),
                                                  DetailAnswer(403, meshnet::kMembershipRequired));
  }
  return layer;
}

Task<void> NetworkLayer::Close() { co_await loops_.Close(); }

}  // namespace qtb::peer
