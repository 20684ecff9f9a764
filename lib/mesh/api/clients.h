#pragma once

// The local API's table of open spaces: at most 8 space clients, keyed by the digest of the key
// text (the text itself is never kept here). Requests that present the same key share one client.
//
// A lookup holds the table's lock from start to end, across the making of a new client (which
// may write "storage-policy.json" on the blocking pool), so concurrent lookups of one key make
// exactly one client. When the table is full, the first client in table order (oldest first) that
// holds no open file handle is dropped; a client holding one is never dropped, and when every
// client holds one the lookup fails with "limit", "all local space slots have active file
// handles". A dropped client is not closed: requests still holding it finish with it.
//
// Thread safety: any method, any thread. Blocking: never (the factory does its blocking work on
// the pool).

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runtime/async_mutex.h"
#include "runtime/runtime.h"

namespace qtb::space {
class Client;
}

namespace qtb::api {

inline constexpr std::size_t kClientSlots = 8;
inline constexpr std::string_view kSlotsBusy = "all local space slots have active file handles";

class ClientTable {
 public:
  // Makes the client of a key text (space::NewClient in production).
  using Factory = std::function<Task<Result<std::shared_ptr<space::Client>>>(std::string key_text)>;
  // The open file handles of a client (Client::OpenHandleCount in production).
  using HandleCount = std::function<std::size_t(const space::Client&)>;

  ClientTable(Factory factory, HandleCount handles, std::size_t slots = kClientSlots);
  ClientTable(const ClientTable&) = delete;
  ClientTable& operator=(const ClientTable&) = delete;

  // The client of key_text: the table's, else a new one (its failure returned, the table
  // unchanged). The wait for the lock ends with ctx.
  Task<Result<std::shared_ptr<space::Client>>> Lookup(Context ctx, std::string key_text);

  // How many clients the table holds (tests).
  std::size_t size() const;

 private:
  const Factory factory_;
  const HandleCount handles_;
  const std::size_t slots_;
  // Guards entries_, and is held across the factory's call.
  mutable AsyncMutex mu_;
  // (digest of the key text, client), oldest first. Touched only with mu_ held.
  std::vector<std::pair<std::string, std::shared_ptr<space::Client>>> entries_;
  std::atomic<std::size_t> size_{0};
};

}  // namespace qtb::api
