// The routes that change files and folders of a space.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "http/body.h"
#include "mesh/api/body.h"
#include "mesh/api/write_routes.h"
#include "mesh/peer/http/response.h"
#include "mesh/space/file_reader.h"
#include "mesh/space/listing.h"

namespace qtb::api {

namespace {

struct CopyBody {
  std::string name, folder;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("name", self.name);
    v("folder", self.folder);
  }
};

// A file's decrypted content as a body: the copy is streamed chunk by chunk, never held whole.
class ReaderSource final : public http::BodySource {
 public:
  explicit ReaderSource(std::unique_ptr<space::FileReader> reader) : reader_(std::move(reader)) {}
  ~ReaderSource() override { reader_->Close(); }
  std::optional<std::uint64_t> Size() const override {
    return static_cast<std::uint64_t>(reader_->size());
  }
  Task<Result<std::size_t>> Read(std::span<char> buffer) override { return reader_->Read(buffer); }

 private:
  std::unique_ptr<space::FileReader> reader_;
};

}  // namespace

Task<Result<http::Response>> FileCopy(RouteRequest& r, const std::string& id) {
  CopyBody body;
  if (auto decoded = co_await DecodeBody(r.request, body); !decoded) {
    co_return Fail(decoded.error());
  }
  auto reader = co_await r.client->OpenFile(r.request.ctx, id);
  if (!reader) co_return Fail(reader.error());
  const record::Entry& source = (*reader)->item().entry();
  std::string name = body.name.empty() ? source.name : std::move(body.name);
  std::string symlink = source.symlink;
  auto content = std::make_shared<ReaderSource>(std::move(*reader));
  auto copied = co_await r.client->Put(r.request.ctx, std::move(name), std::move(body.folder),
                                       std::move(content), std::move(symlink));
  if (!copied) co_return Fail(copied.error());
  co_return peer::Answer(200, space::File(*r.client, *copied));
}

}  // namespace qtb::api
