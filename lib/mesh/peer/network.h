#pragma once

// The network layer a peer runs under: the installed network policy with the identity, signer and
// verifier that serving and sending under it need. ConfigureNetwork of Peer makes and swaps it;
// the peer's dispatch runs every request behind the current layer's membership check.
//
// Thread safety: immutable after Make, except Close.

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "http/router.h"
#include "meshnet/auth.h"
#include "meshnet/http_auth.h"
#include "meshnet/policy.h"
#include "runtime/runtime.h"

namespace qtb::peer {

class NetworkLayer {
 public:
  // A layer for a validated, normalized policy. serve is the peer's own dispatch; it must outlive
  // the layer. Requests reach it through RequireMembership unless the policy is "disabled".
  static std::shared_ptr<NetworkLayer> Make(meshnet::Policy policy, crypto::SigningKey identity,
                                            const Clock* clock, http::Dispatch serve);
  NetworkLayer(const NetworkLayer&) = delete;
  NetworkLayer& operator=(const NetworkLayer&) = delete;

  const meshnet::Policy& policy() const { return policy_; }
  bool disabled() const { return policy_.mode == meshnet::kModeDisabled; }
  bool private_network() const { return policy_.mode == meshnet::kModePrivate; }
  // "public", a private network's ID, or "" when disabled.
  const std::string& network_id() const { return network_id_; }
  const meshnet::RequestSigner& signer() const { return signer_; }
  // The route of a request under this layer: refused unless it proves membership.
  http::Route Dispatch(const http::Request& head) const { return dispatch_(head); }

  // Stops whatever the layer runs and waits for it.
  Task<void> Close();

 private:
  NetworkLayer(meshnet::Policy policy, crypto::SigningKey identity, const Clock* clock);

  const meshnet::Policy policy_;
  const std::string network_id_;
  const meshnet::RequestSigner signer_;
  std::shared_ptr<meshnet::Authenticator> auth_;
  http::Dispatch dispatch_;  // Set once in Make.
  TaskGroup loops_;
};

}  // namespace qtb::peer
