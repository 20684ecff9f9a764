#pragma once

// What a file upload hands its caller and takes from it: the options of Client::PrepareFile (the
// staging to coordinators run beside the chunks' stores, the phase times) and the prepared
// upload the staging reads from.
//
// Thread safety: plain values.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "mesh/space/namespace.h"
#include "runtime/runtime.h"

namespace qtb::space {

// A file record signed and its chunks staged on disk, as the staging to coordinators sees it while
// the chunks are being stored: each chunk's bytes are in the file staging + "/" + its hash until
// PrepareFile returns.
struct PreparedFile {
  const Item& item;
  const std::string& staging;

  std::string StagedPath(const record::Blob& chunk) const { return staging + "/" + chunk.hash; }
};

// Where an upload's time went.
struct UploadTimings {
  std::chrono::nanoseconds read_encrypt{0};  // Reading, digests, encryption and staged writes.
  std::chrono::nanoseconds sign{0};          // The entry, its encryption and the signature.
  std::chrono::nanoseconds store{0};         // Pinning and the store's writes of every chunk.
  std::chrono::nanoseconds stage{0};         // The caller's staging, beside the stores.
};

struct PrepareOptions {
  // Run once the record is signed, beside the chunks' stores (none: nothing beside them). Its
  // failure fails the upload.
  std::function<Task<Result<>>(Context ctx, PreparedFile prepared)> stage;
  // Filled when given.
  UploadTimings* timings = nullptr;
};

// Pieces encrypted at once on the blocking pool while the next are read, and chunks stored at
// once afterwards.
inline constexpr std::size_t kEncryptWidth = 8;
inline constexpr std::size_t kStoreWidth = 8;

}  // namespace qtb::space
