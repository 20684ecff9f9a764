#include "mesh/authority/config.h"

#include <fstream>
#include <iterator>

namespace qtb::authority {

Result<FilesystemConfig> ReadFilesystemConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("read filesystem configuration " + path + ": cannot open the file");
  // One byte more than allowed tells an oversized file apart without reading all of it.
  std::string text(kMaxFilesystemConfigBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return Fail("read filesystem configuration " + path + ": read failed");
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxFilesystemConfigBytes) {
    return Fail("filesystem configuration " + path + " exceeds 1 MiB");
  }
  auto config = json::Read<FilesystemConfig>(text);
  if (!config)
    return Fail("invalid filesystem configuration " + path + ": " + config.error().message);
  return config;
}

}  // namespace qtb::authority
