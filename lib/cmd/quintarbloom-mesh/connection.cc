/*
 * Reads and writes the node's small private files and checks the addresses it listens on. Writes
 * go through writePrivate, so a reader meets the old content or the new, not a half-written file.
 * Reads are bounded in size, and the readers differ in what a bad file means: an error for the
 * token and the trusted authority, no desktop host for the desktop settings.
 */
#include "cmd/quintarbloom-mesh/connection.h"

#include <arpa/inet.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/url.h"
#include "mesh/authority/config.h"
#include "mesh/store/disk_unix.h"

namespace qtb::node {
namespace {

// The client configuration; other keys are ignored.
struct ClientConfig {
  std::string token;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("token", self.token);
  }
};

// 1 << 20 bytes is the 1 MiB that ReadClientToken's message names; change both together.
constexpr std::size_t kMaxClientConfig = 1 << 20;
constexpr std::string_view kAuthorityFile = "filesystem-authority.json";

// inet_pton takes four full decimal parts, so "127.1" is refused. It needs a terminated string,
// which a string_view does not promise, hence the copy.
bool IsIPv4(std::string_view host) {
  in_addr a{};
  return ::inet_pton(AF_INET, std::string(host).c_str(), &a) == 1;
}
bool IsIPv6(std::string_view host) {
  in6_addr a{};
  return ::inet_pton(AF_INET6, std::string(host).c_str(), &a) == 1;
}

}  // namespace

Result<> writePrivate(const std::string& path, std::string_view content) {
  return store::atomicFileData(*store::DefaultDisk(), path, AsBytes(content), kPrivatePrefix);
}

Result<> WriteConnectionRecord(const std::string& path, const ConnectionRecord& record) {
  return writePrivate(path, json::Write(record));
}

Result<> RemoveConnectionFile(const std::string& path) {
  auto removed = store::DefaultDisk()->Remove(path);
  // A missing file counts as removed, so the call can be repeated.
  if (!removed && !removed.error().IsNotExist()) return removed;
  return {};
}

std::string RecordURL(std::string_view host, std::uint16_t port) {
  std::string shown(host);
  if (host.empty() || host == "0.0.0.0" || host == "localhost") shown = "127.0.0.1";
  if (host == "::") shown = "::1";
  return "http://" + JoinHostPort(shown, port);
}

Result<std::string> ListenHost(std::string_view host) {
  if (host == "localhost") return std::string("127.0.0.1");
  if (IsIPv4(host) || IsIPv6(host)) return std::string(host);
  return Fail(Code::kInvalid, "the listen address needs an IP address or localhost");
}

Result<> CheckLocalAPIListen(std::string_view host) {
  // The wildcards are named here because IsLoopbackHost is false for both.
  if (host == "0.0.0.0" || host == "::" || IsLoopbackHost(host)) return {};
  return Fail(Code::kInvalid, "the local API needs a loopback or wildcard listen address");
}

std::string ConfigDir(std::string_view config_path) { return store::DirName(config_path); }

Result<std::string> ReadClientToken(const std::string& config_path) {
  auto text = ReadSmallFile(config_path, kMaxClientConfig);
  if (!text) {
    // An oversized file is reported, not treated as absent, so a configuration that exists does
    // not pass for one without a key.
    if (text.error().code == Code::kLimit) {
      return Fail(Code::kInvalid, "client configuration " + config_path + " exceeds 1 MiB");
    }
    return std::string();  // Missing or unreadable: no configured space key.
  }
  // The parser's message may quote a number from the file; the file holds a key, so say less.
  auto config = json::Read<ClientConfig>(*text);
  if (!config) {
    return Fail(Code::kInvalid, "client configuration " + config_path +
                                    " is not a JSON object with a text \"token\"");
  }
  return std::move(config->token);
}

Result<> WriteClientToken(const std::string& config_path, const std::string& token) {
  return writePrivate(config_path, json::Write(ClientConfig{token}));
}

Result<std::optional<record::FilesystemDescriptor>> ReadTrustedAuthority(
    const std::string& option, const std::string& config_path) {
  const bool beside = option.empty();
  const std::string path =
      beside ? ConfigDir(config_path) + "/" + std::string(kAuthorityFile) : option;
  auto text = ReadSmallFile(path, authority::kMaxFilesystemConfigBytes);
  if (!text) {
    // Absence is fine for the default file alone: a file named by option was asked for, and its
    // absence is an error.
    if (beside && text.error().IsNotExist()) return std::optional<record::FilesystemDescriptor>();
    return Fail(text.error().Wrap("read trusted authority"));
  }
  auto descriptor = json::Read<record::FilesystemDescriptor>(*text);
  // The bare descriptor is tried first. Text that does not read as one, or reads but is not valid,
  // gets a second try as a configuration, whose descriptor then takes its place.
  if (!descriptor || !record::Validate(*descriptor)) {
    auto config = json::Read<authority::FilesystemConfig>(*text);
    if (!config) {
      return Fail(Code::kInvalid, "trusted authority " + path +
                                      " is neither a filesystem descriptor nor a configuration");
    }
    descriptor = std::move(config->descriptor);
  }
  // The descriptor out of a configuration has not been validated yet at this point; a bare one
  // passes here a second time.
  if (auto valid = record::Validate(*descriptor); !valid) {
    return Fail(valid.error().Wrap("trusted authority " + path));
  }
  return std::optional<record::FilesystemDescriptor>(std::move(*descriptor));
}

std::optional<DesktopSettings> ReadDesktopSettings(const std::string& config_path) {
  auto text =
      ReadSmallFile(ConfigDir(config_path) + "/" + std::string(kDesktopFile), kMaxClientConfig);
  if (!text) return std::nullopt;
  auto settings = json::Read<DesktopSettings>(*text);
  if (!settings) return std::nullopt;
  return std::move(*settings);
}

Result<> SweepLeftovers(const std::string& root) {
  // The prefixes are passed one by one, so a fourth in kSpoolPrefixes has to be added here too, or
  // its leftovers stay on disk.
  return RemoveWithPrefixes(root, {kSpoolPrefixes[0], kSpoolPrefixes[1], kSpoolPrefixes[2]});
}

}  // namespace qtb::node
