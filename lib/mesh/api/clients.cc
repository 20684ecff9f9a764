/*
 * Finds or makes the client for a key text under one lock, so entries_ cannot change between the
 * search and the insertion. The factory's result takes a slot only once room is found, and size_
 * mirrors the entry count for readers without the lock.
 */
#include "mesh/api/clients.h"

#include <algorithm>

#include "crypto/crypto.h"
#include "mesh/record/filesystem_types.h"
#include "mesh/space/client.h"

namespace qtb::api {

ClientTable::ClientTable(Factory factory, HandleCount handles, std::size_t slots)
    : factory_(std::move(factory)), handles_(std::move(handles)), slots_(slots) {}

std::size_t ClientTable::size() const { return size_.load(); }

Task<Result<std::shared_ptr<space::Client>>> ClientTable::Lookup(Context ctx,
                                                                 std::string key_text) {
  const std::string id = crypto::digest(key_text);
  auto guard = co_await mu_.Lock(ctx);
  if (!guard) co_return Fail(guard.error());
  for (const auto& [entry_id, client] : entries_) {
    if (entry_id == id) co_return client;
  }
  auto made = co_await factory_(std::move(key_text));
  if (!made) co_return Fail(made.error());
  // Room is made only after the factory succeeded, so a failed making drops nobody. If no entry is
  // idle, the new client is discarded.
  if (entries_.size() >= slots_) {
    auto idle = std::find_if(entries_.begin(), entries_.end(),
                             [this](const auto& entry) { return handles_(*entry.second) == 0; });
    if (idle == entries_.end()) {
      co_return Fail(record::FilesystemError(Code::kLimit, std::string(kSlotsBusy)));
    }
    entries_.erase(idle);
  }
  entries_.emplace_back(id, *made);
  size_.store(entries_.size());
  co_return std::move(*made);
}

}  // namespace qtb::api
