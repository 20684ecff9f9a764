#pragma once

// The durability pin log: chunks a node holds for the filesystem authority, recorded so that
// they are never evicted or pruned. Pins are only ever added.
//
// "filesystem-pins.log" under the storage directory holds lines of exactly 65 bytes: a chunk hash
// of 64 hexadecimal digits and a line feed. Bytes after the last line feed are the torn tail of
// an interrupted append; they are cut off at loading and before every append. An optional
// "filesystem-pins.json" (an object of chunk hash -> boolean, never written by the node) adds its
// true entries.
//
// Thread safety: loading runs before the store is shared; the caller serialises appends (the
// store's pin-log lock). Blocking: disk I/O.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mesh/store/disk_unix.h"

namespace qtb::store {

inline constexpr std::string_view kPinLogName = "filesystem-pins.log";
inline constexpr std::string_view kPinsFileName = "filesystem-pins.json";
inline constexpr std::int64_t kPinLineSize = 65;

// The durability pins recorded under root: each chunk hash -> whether it is pinned (only true
// pins). Missing files give no pins and create nothing. Cuts a torn tail off the log. Fails with
// "invalid filesystem durability pins; preserving storage" for a JSON file that is not an object
// of booleans, and "invalid filesystem durability pin log; preserving storage" for a complete log
// line that is not 64 hexadecimal digits; any other read or truncation failure is returned.
Result<std::map<std::string, bool>> loadFilesystemPins(Disk& disk, const std::string& root);

// Appends one line per hash, in order, and makes them durable. Every hash is checked first
// ("invalid chunk hash %q" names the first bad one, and nothing is written). A failed write or
// flush cuts the log back to its previous length. An append to a log it creates or finds empty
// also flushes the directory (and, when that flush fails, cuts the log back to empty).
Result<> appendFilesystemPins(Disk& disk, const std::string& root,
                              const std::vector<std::string>& hashes);

// The length of the open log up to its last complete line, cutting a torn tail off the file.
Result<std::int64_t> completeLength(Disk& disk, int fd);

}  // namespace qtb::store
