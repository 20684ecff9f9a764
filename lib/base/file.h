#pragma once

// Reading a small file whole: a configuration, a policy, a key or a certificate; and removing the
// spools a crashed process left in a directory. (The store's files go through its Disk, which the
// fault layer can stand in for.)
//
// Thread safety: a pure function of the file system.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qtb {

// The whole content of the file at path. Fails with the failed call's error ("open <path>: ..."
// or "read <path>: ...", errno kept, so IsNotExist() tells a missing file), or with "<path> is
// larger than <max_bytes> bytes" (kLimit) after reading at most one byte past the bound.
Result<std::string> ReadSmallFile(const std::string& path, std::size_t max_bytes);

// Removes every entry directly in dir whose name begins with one of prefixes (a directory with
// what it holds; a link, not what it names). The first failure is returned after every other entry
// was tried; a dir that cannot be listed fails.
Result<> RemoveWithPrefixes(const std::string& dir,
                            std::initializer_list<std::string_view> prefixes);

}  // namespace qtb
