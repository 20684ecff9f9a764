#pragma once

// The node's private files: the connection record that tells a launcher (the desktop shell) where
// the running node listens and how to reach its local API, the client configuration
// ("mesh.json", the space key) and the trusted authority file beside it, and the one private
// write they share.
//
// The client configuration holds a space key, so no error of this file quotes what a file holds.
//
// Thread safety: pure functions of their arguments and the file system.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mesh/record/descriptor.h"

namespace qtb::node {

// The temporary prefix of the node's private writes.
inline constexpr std::string_view kPrivatePrefix = ".mesh-";

// Replaces path with content privately: the directory and its missing parents made with mode
// 0700, a ".mesh-" temporary file with mode 0600 written, flushed and renamed onto the path. No
// directory flush. On failure nothing is left under the temporary name and the path is unchanged.
Result<> writePrivate(const std::string& path, std::string_view content);

// The connection record, written as compact JSON with its keys in alphabetical order and no line
// break. A store-only node writes only "pid" and "url".
struct ConnectionRecord {
  std::string capability;  // The local capability of this run (43 characters).
  bool mesh = true;
  std::int64_t pid = 0;
  std::string token;  // The configured space key; "" when there is none.
  std::string url;
  // Not written: leaves out the keys of the local API.
  bool store_only = false;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    if (!self.store_only) {
      v("capability", self.capability);
      v("mesh", self.mesh);
    }
    v("pid", self.pid);
    if (!self.store_only) v("token", self.token);
    v("url", self.url);
  }
};

Result<> WriteConnectionRecord(const std::string& path, const ConnectionRecord& record);
// Removes a connection file; one that does not exist is fine.
Result<> RemoveConnectionFile(const std::string& path);

// The address that reaches a listener bound to host (an IP literal, or "localhost") at port, for
// a reader on this machine: "http://127.0.0.1:<port>" for "0.0.0.0", "localhost" and 127.0.0.1;
// "http://[::1]:<port>" for "::"; any other host as itself (in brackets when IPv6).
std::string RecordURL(std::string_view host, std::uint16_t port);
// The host a listener binds for the listen option's host: "localhost" becomes 127.0.0.1, an IP
// literal stays; anything else fails.
Result<std::string> ListenHost(std::string_view host);
// The local API answers loopback callers only: its listener must be on a loopback or wildcard
// address. Fails with "the local API needs a loopback or wildcard listen address".
Result<> CheckLocalAPIListen(std::string_view host);

// The directory that holds the client configuration: files "beside" it live there.
std::string ConfigDir(std::string_view config_path);

// The space key of the client configuration ({"token"}; other keys ignored): "" when the file
// cannot be read (no configured key); a failure when it can be read but is not such an object.
Result<std::string> ReadClientToken(const std::string& config_path);
// Writes {"token": token} privately.
Result<> WriteClientToken(const std::string& config_path, const std::string& token);

// The trusted filesystem authority: the file named by option (when not empty), else
// "filesystem-authority.json" beside the client configuration when it exists, else none. The
// file holds a bare descriptor, or a filesystem configuration whose "descriptor" is taken; the
// descriptor must be valid.
Result<std::optional<record::FilesystemDescriptor>> ReadTrustedAuthority(
    const std::string& option, const std::string& config_path);

// The desktop host ("desktop.json" beside the client configuration): its base URL and the token
// it takes. Other keys are ignored.
struct DesktopSettings {
  std::string token;
  std::string url;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("token", self.token);
    v("url", self.url);
  }
};
inline constexpr std::string_view kDesktopFile = "desktop.json";
// None when the file is missing, unreadable, over 1 MiB or not such an object: no desktop host.
std::optional<DesktopSettings> ReadDesktopSettings(const std::string& config_path);

// The prefixes of the plaintext spools a node leaves in its storage directory while it works: an
// upload received by the local API (".incoming-"), the chunks of a file being staged
// (".upload-"), a body read for the local filesystem operation route (".filesystem-api-").
inline constexpr std::string_view kSpoolPrefixes[] = {".incoming-", ".upload-", ".filesystem-api-"};
// Removes every entry of root whose name begins with a spool prefix (a directory with what it
// holds; a link, not what it names). Only a process holding the storage lock may call it: a
// running node's spools are in use. A crash leaves them behind, and they hold plaintext. The first
// failure is returned after every other entry was tried.
Result<> SweepLeftovers(const std::string& root);

}  // namespace qtb::node
