// The routes that change files and folders of a space.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "http/body.h"
#include "mesh/api/body.h"
#include "mesh/api/route_table.h"
#include "mesh/api/write_routes.h"
#include "mesh/peer/http/response.h"
#include "mesh/space/file_reader.h"
#include "mesh/space/fsop.h"
#include "mesh/space/listing.h"

namespace qtb::api {

namespace {

// Fields lists the JSON members once for whatever visitor is passed in. Self is a template
// parameter, so the same list can serve a const object being written and a mutable one being
// filled.
struct CopyBody {
  std::string name, folder;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("name", self.name);
    v("folder", self.folder);
  }
};

// PATCH "/api/files/" id: an absent or null member leaves that field as it is.
struct ChangeBody {
  // The optionals keep "absent" apart from "empty": a sent "" is a present value and reaches
  // Change as one, while nullopt asks for no change.
  std::optional<std::string> name, folder;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("name", self.name);
    v("folder", self.folder);
  }
};

struct FolderRenameBody {
  std::string path, name;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("path", self.path);
    v("name", self.name);
  }
};

struct FolderCopyBody {
  std::string path, folder, name;
  // Starts false, so the folder is moved only when the body asks for it.
  bool move = false;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("path", self.path);
    v("folder", self.folder);
    v("name", self.name);
    v("move", self.move);
  }
};

struct OkAnswer {
  // The default is the whole answer: OkAnswer{} is built only after the client call succeeded, and
  // failures leave through Fail instead.
  bool ok = true;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("ok", self.ok);
  }
};

struct DeletedAnswer {
  bool deleted = true;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("deleted", self.deleted);
  }
};

}  // namespace

Task<Result<http::Response>> FileCopy(RouteRequest& r, const std::string& id) {
  CopyBody body;
  if (auto decoded = co_await DecodeBody(r.request, body); !decoded) {
    co_return Fail(decoded.error());
  }
  // Opening the source before Put means that an id that cannot be opened fails while nothing has
  // been stored yet.
  auto reader = co_await r.client->OpenFile(r.request.ctx, id);
  if (!reader) co_return Fail(reader.error());
  const record::Entry& source = (*reader)->item().entry();
  // The entry is reached through the reader, whose ownership passes to the body and then to Put,
  // so name and symlink become separate strings first. For a source "a.txt", a body name "" gives
  // "a.txt" and "b.txt" gives "b.txt".
  std::string name = body.name.empty() ? source.name : std::move(body.name);
  std::string symlink = source.symlink;
  auto content = std::make_shared<space::FileReaderBody>(std::move(*reader));
  auto copied = co_await r.client->Put(r.request.ctx, std::move(name), std::move(body.folder),
                                       std::move(content), std::move(symlink));
  if (!copied) co_return Fail(copied.error());
  co_return peer::Answer(200, space::File(*r.client, *copied));
}

Task<Result<http::Response>> FileChange(RouteRequest& r, const std::string& id) {
  // Any method other than DELETE is handled as a change, so the route table decides which methods
  // arrive here.
  const bool remove = r.request.method == "DELETE";
  ChangeBody body;
  // A DELETE's body is never decoded; both fields stay nullopt and the remove flag alone tells
  // Change what to do.
  if (!remove) {
    if (auto decoded = co_await DecodeBody(r.request, body); !decoded) {
      co_return Fail(decoded.error());
    }
  }
  auto changed = co_await r.client->Change(r.request.ctx, id, std::move(body.name),
                                           std::move(body.folder), remove);
  if (!changed) co_return Fail(changed.error());
  co_return peer::Answer(200, space::File(*r.client, *changed));
}

Task<Result<http::Response>> FolderRename(RouteRequest& r) {
  FolderRenameBody body;
  if (auto decoded = co_await DecodeBody(r.request, body); !decoded) {
    co_return Fail(decoded.error());
  }
  auto renamed =
      co_await r.client->RenameFolder(r.request.ctx, std::move(body.path), std::move(body.name));
  if (!renamed) co_return Fail(renamed.error());
  co_return peer::Answer(200, OkAnswer{});
}

Task<Result<http::Response>> FolderRemove(RouteRequest& r) {
  // A query without "path" is passed on as an empty path, the same as "path=", and the space
  // client judges it.
  std::string path = peer::QueryValue(r.request.query, "path").value_or("");
  auto removed = co_await r.client->RemoveFolder(r.request.ctx, std::move(path));
  if (!removed) co_return Fail(removed.error());
  co_return peer::Answer(200, DeletedAnswer{});
}

Task<Result<http::Response>> FolderCopy(RouteRequest& r) {
  FolderCopyBody body;
  if (auto decoded = co_await DecodeBody(r.request, body); !decoded) {
    co_return Fail(decoded.error());
  }
  // The destination is worked out before the client is called, so a refused folder or name leaves
  // the space untouched.
  auto destination = CopyDestination(body.folder, body.name);
  if (!destination) co_return Fail(destination.error());
  auto copied = co_await r.client->CopyFolder(r.request.ctx, std::move(body.path),
                                              std::move(*destination), body.move);
  if (!copied) co_return Fail(copied.error());
  co_return peer::Answer(200, OkAnswer{});
}

// With the 2 MiB bound at most 2,097,153 bytes are read: a 3 MiB body arrives cut to that length,
// still one byte too long, and cannot pass for a shorter complete one.
Task<Result<http::Response>> FilesystemOperationRoute(RouteRequest& r) {
  // One byte past the bound, so that the operation's decoder refuses a longer body.
  auto body = co_await ReadBodyPrefix(r.request, space::kMaxOperationBody + 1);
  if (!body) co_return Fail(body.error());
  auto answer = co_await space::FilesystemOperation(*r.client, r.request.ctx, std::move(*body));
  if (!answer) co_return Fail(answer.error());
  // The operation hands back finished JSON text, hence JsonAnswer; the other routes give Answer a
  // struct to serialise.
  co_return peer::JsonAnswer(200, std::move(*answer));
}

}  // namespace qtb::api
