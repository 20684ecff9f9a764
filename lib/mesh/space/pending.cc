// The pending-request journal: every commit request is written to the node's disk before any
// coordinator sees it and stays there until the authority answered it, so a request whose outcome
// is uncertain is sent again, unchanged, by the next refresh; the authority answers a replay with
// the commit it stored.

#include <filesystem>
#include <set>
#include <utility>

#include "base/encoding.h"
#include "base/file.h"
#include "mesh/space/client.h"
#include "mesh/space/transaction.h"
#include "mesh/store/store_files.h"

namespace qtb::space {

namespace {

using record::FilesystemError;

constexpr std::string_view kEntrySuffix = ".json";
constexpr std::string_view kRejectedSuffix = ".rejected";
constexpr std::string_view kInvalidSuffix = ".invalid";

// No coordinator gave an answer that can be trusted (the caller's end included): the outcome is
// uncertain and the entry must stay.
bool Uncertain(const Error& error) { return record::filesystemErrorCode(error) == "unavailable"; }

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The coordinators' own check of a request, run before anything is journaled: a request they
// would refuse unopened would be read as "unavailable" and kept for ever.
Result<> CheckBeforeJournal(const record::FilesystemRequest& request) {
  if (request.arguments.text.size() > record::kMaxFilesystemArguments) {
    return Fail(FilesystemError(Code::kLimit, "filesystem transaction exceeds its bounded size"));
  }
  if (auto valid = record::Validate(request); !valid) {
    return Fail(FilesystemError(Code::kInvalid, valid.error().message));
  }
  return {};
}

// Flushes the directories above dir, one after another, up to and including root (or the file
// system's root), so the new directories leading to an entry survive a power cut.
Result<> FlushUpTo(store::Disk& disk, const std::string& dir, const std::string& root) {
  const std::string top = std::filesystem::path(root).lexically_normal().string();
  std::string at = store::DirName(dir);
  for (;;) {
    if (auto ok = store::syncDirectory(disk, at); !ok) return ok;
    std::string clean = std::filesystem::path(at).lexically_normal().string();
    if (clean == top || clean == "/" || clean == "." || at.empty()) return {};
    std::string up = store::DirName(at);
    if (up == at) return {};
    at = std::move(up);
  }
}

// Removes path; a missing file is no failure.
Result<> RemoveIfThere(store::Disk& disk, const std::string& path) {
  auto removed = disk.Remove(path);
  if (!removed && !removed.error().IsNotExist()) return removed;
  return {};
}

// The chunks listed by the file records of a commit request's transaction.
std::vector<record::Blob> ChunksOf(const record::FilesystemRequest& request) {
  auto tx = json::Read<record::FilesystemTransaction>(request.arguments.text);
  if (!tx || !tx->records) return {};
  return FileChunks(*tx->records);
}

}  // namespace

std::string Client::PendingDirectory() const {
  return (std::filesystem::path(peer_.config().root) / "filesystem-pending" / Space() /
          key_.capability.Public())
      .string();
}

record::FilesystemRequest Client::OperationRequest(const CallValues& values,
                                                   record::FilesystemRequest request) const {
  if (!values.identity || values.identity->id.empty()) return request;
  request.id = values.identity->id;
  request.input_hash = values.identity->input_hash;
  request.signature = Base64URLEncode(signer_.Sign(json::Canonical(request)));
  return request;
}

Task<Result<record::ReceiptResult>> Client::OperationReceipt(Context ctx, CallValues values) {
  if (!values.identity || values.identity->id.empty()) co_return record::ReceiptResult{};
  // Built before the await: temporaries inside an awaited expression are not safe with g++ 12.
  record::FilesystemRequest request =
      OperationRequest(values, FilesystemRequest(record::kOpReceipt, json::Raw{"{}"}));
  auto found =
      co_await FilesystemCallFor<record::ReceiptResult>(std::move(ctx), std::move(request));
  if (!found) co_return Fail(found.error());
  co_return std::move(*found);
}

Task<Result<record::FilesystemCommit>> Client::SubmitFilesystem(Context ctx,
                                                                record::FilesystemRequest request) {
  Submitted submitted = co_await Submit(std::move(ctx), std::move(request));
  co_return std::move(submitted.outcome);
}

Task<Client::Submitted> Client::Submit(Context ctx, record::FilesystemRequest request) {
  if (auto checked = CheckBeforeJournal(request); !checked) {
    co_return Submitted{Fail(checked.error()), false};
  }
  auto guard = co_await peer_.filesystem_pending().Lock(ctx);
  if (!guard) co_return Submitted{Fail(guard.error()), false};
  store::Disk& disk = peer_.disk();
  const std::string dir = PendingDirectory();
  const std::string entry = dir + "/" + request.id + std::string(kEntrySuffix);
  const std::string root = peer_.config().root;
  const std::string body = json::Write(request);
  const bool walked = pending_walked_.load();
  bool kept = false;  // The entry is on disk.
  auto written = co_await RunBlocking(peer_.blocking(), [&]() -> Result<> {
    // The walk up to the root makes the new directories leading to the entry durable. Once this
    // process has walked them, a pending directory still there needs only its own flush, which
    // atomicFile does; one made again (removed meanwhile) is walked again.
    auto there = store::StatPath(dir);
    const bool skip = walked && there && there->dir;
    if (auto ok = store::atomicFile(disk, entry, body); !ok) return ok;
    kept = true;
    if (skip) return {};
    if (auto ok = FlushUpTo(disk, dir, root); !ok) return ok;
    pending_walked_.store(true);
    return {};
  });
  if (!written) co_return Submitted{Fail(written.error()), kept};

  auto outcome = co_await FilesystemCallFor<record::FilesystemCommit>(ctx, request);
  if (!outcome && Uncertain(outcome.error())) {
    // Uncertain: the next recovery sends it again.
    co_return Submitted{Fail(outcome.error()), true};
  }
  auto settled = co_await RunBlocking(peer_.blocking(), [&]() -> Result<> {
    if (auto ok = RemoveIfThere(disk, entry); !ok) return ok;
    kept = false;
    return store::syncDirectory(disk, dir);
  });
  if (!settled) co_return Submitted{Fail(settled.error()), kept};
  co_return Submitted{std::move(outcome), false};
}

Result<bool> Client::PendingEntriesPresent() const {
  auto listed = store::ListDir(PendingDirectory());
  if (!listed) {
    if (listed.error().IsNotExist()) return false;
    return Fail(listed.error());
  }
  for (const auto& e : *listed) {
    if (!e.dir && EndsWith(e.name, kEntrySuffix)) return true;
  }
  return false;
}

Task<Result<>> Client::RecoverFilesystem(Context ctx) {
  // The lock is taken only when an entry is there, so a refresh of a space without pending
  // requests never waits behind another space's submission. A submission holds the lock from
  // before its entry exists until it is settled, so an entry seen here unlocked is listed again
  // under the lock.
  auto any = co_await RunBlocking(peer_.blocking(), [this] { return PendingEntriesPresent(); });
  if (!any) co_return Fail(any.error());
  if (!*any) co_return Result<>{};
  co_return co_await RecoverLocked(std::move(ctx));
}

Task<Result<>> Client::RecoverLocked(Context ctx) {
  const std::string dir = PendingDirectory();
  auto guard = co_await peer_.filesystem_pending().Lock(ctx);
  if (!guard) co_return Fail(guard.error());
  store::Disk& disk = peer_.disk();
  auto listed = co_await RunBlocking(peer_.blocking(), [&dir] { return store::ListDir(dir); });
  if (!listed) {
    if (listed.error().IsNotExist()) co_return Result<>{};
    co_return Fail(listed.error());
  }
  for (const store::DirEntry& e : *listed) {
    if (e.dir || !EndsWith(e.name, kEntrySuffix)) continue;
    const std::string path = dir + "/" + e.name;
    auto text = co_await RunBlocking(peer_.blocking(), [&] { return disk.ReadFile(path); });
    if (!text) {
      if (text.error().IsNotExist()) continue;
      co_return Fail(text.error());
    }
    auto request = json::Read<record::FilesystemRequest>(*text);
    const bool ours = request && record::Validate(*request) &&
                      request->capability.Public() == key_.capability.Public() &&
                      request->capability.Space() == Space();
    if (!ours) {
      // Set aside: an entry this client can never send must not stop every refresh.
      env_->Log("filesystem pending entry " + e.name + " set aside as invalid");
      auto moved = co_await RunBlocking(peer_.blocking(), [&] {
        if (auto ok = disk.Rename(path, path + std::string(kInvalidSuffix)); !ok) return ok;
        return store::syncDirectory(disk, dir);
      });
      if (!moved) co_return Fail(moved.error());
      continue;
    }
    auto outcome = co_await FilesystemCall(ctx, *request);
    if (!outcome && Uncertain(outcome.error())) co_return Fail(outcome.error());
    if (!outcome) {
      env_->Log("filesystem pending entry " + e.name +
                " refused: " + std::string(record::filesystemErrorCode(outcome.error())) + " " +
                outcome.error().message);
    }
    const std::vector<record::Blob> chunks = ChunksOf(*request);
    store::Store& store = peer_.store();
    auto settled = co_await RunBlocking(peer_.blocking(), [&]() -> Result<> {
      if (outcome) {
        if (auto ok = RemoveIfThere(disk, path); !ok) return ok;
      } else if (auto ok = disk.Rename(path, path + std::string(kRejectedSuffix)); !ok) {
        return ok;
      }
      if (auto ok = store::syncDirectory(disk, dir); !ok) return ok;
      // The upload pins held the chunks for this commit; settled, they may go.
      if (!chunks.empty()) {
        if (auto ok = store.Pin(chunks, false); !ok) return ok;
      }
      return {};
    });
    if (!settled) co_return Fail(settled.error());
  }
  co_return Result<>{};
}

Result<> SweepLeftovers(peer::Peer& peer) {
  namespace fs = std::filesystem;
  const std::string& root = peer.config().root;
  Result<> outcome = RemoveWithPrefixes(root, {kUploadStagingPrefix, kOperationSpoolPrefix});

  // Chunks still listed by a request waiting in the journal keep their pins: it may commit yet.
  // A journal that cannot be read whole releases nothing.
  std::set<std::string> pending;
  bool complete = true;
  std::error_code ec;
  const fs::path journal = fs::path(root) / "filesystem-pending";
  for (fs::recursive_directory_iterator it(journal, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!it->is_regular_file() || !EndsWith(name, kEntrySuffix)) continue;
    auto text = ReadSmallFile(it->path().string(), 4 * record::kMaxFilesystemArguments);
    auto request = text ? json::Read<record::FilesystemRequest>(*text) : Fail(text.error());
    if (!request) {
      complete = false;
      continue;
    }
    for (const auto& chunk : ChunksOf(*request)) pending.insert(chunk.hash);
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    complete = false;
    if (outcome) outcome = Fail(Error::Os("list pending requests", ec.value()));
  }
  if (!complete) return outcome;
  std::vector<record::Blob> orphans = peer.store().UnlistedUploadPins();
  std::erase_if(orphans, [&](const record::Blob& b) { return pending.count(b.hash) != 0; });
  if (!orphans.empty()) {
    if (auto released = peer.store().Pin(orphans, false); !released && outcome) outcome = released;
  }
  return outcome;
}

}  // namespace qtb::space
