/*
 * Reads the configuration through a size cap, then decodes it, giving each way of failing its own
 * message.
 */
#include "mesh/authority/config.h"

#include "base/file.h"

namespace qtb::authority {

Result<FilesystemConfig> ReadFilesystemConfig(const std::string& path) {
  auto text = ReadSmallFile(path, kMaxFilesystemConfigBytes);
  if (!text) {
    if (text.error().code == Code::kLimit) {
      // Spells out kMaxFilesystemConfigBytes (1 << 20) by hand, so the two must change together.
      return Fail("filesystem configuration " + path + " exceeds 1 MiB");
    }
    return Fail(text.error().Wrap("read filesystem configuration"));
  }
  auto config = json::Read<FilesystemConfig>(*text);
  if (!config)
    return Fail("invalid filesystem configuration " + path + ": " + config.error().message);
  return config;
}

}  // namespace qtb::authority
