#pragma once

// HTTP messages as handlers and clients see them: plain values, no Beast types.
// Thread safety: value types (one thread at a time per object). Blocking: never.
//
// Bodies are strings in the common case. Large bodies stream instead (http/body.h):
// - server, request: a route with RouteOptions::streamed gets Request::body_source in place of
//   Request::body and reads it in pieces (within the route's body_limit; past it a read fails
//   with kLimit). What the handler leaves unread is not read: the connection closes after the
//   answer (Discard() reads the rest when the connection should stay open).
// - server, answer: Response::source in place of Response::body (a file range, any producer;
//   Content-Length when its size is known, else chunked). ServeBody (http/range.h) answers GET
//   and HEAD of stored bytes with ranges from a SeekableBody. Response::on_written learns how
//   many body bytes the stream took, whatever the outcome.
// - client: ClientRequest::body_source sends a body in pieces; ClientRequest::body_sink takes
//   a 2xx answer's body in pieces instead of ClientResponse::body (http/client.h).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/body.h"

namespace qtb::http {

// Header fields in arrival order. Names compare case-insensitively. Thread safety: a value type.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Appends a field (a name may repeat).
  void Add(std::string name, std::string value);
  // Replaces every field of that name with one field.
  void Set(std::string name, std::string value);
  void Remove(std::string_view name);
  // The first value of the name, "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Case-insensitive ASCII comparison, for header names and tokens.
bool EqualFold(std::string_view a, std::string_view b);

// True for a character of a token (header names, media types, parameter names): an ASCII letter
// or digit, or one of !#$%&'*+-.^_`|~. Never true for bytes of 0x80 and above, whatever the locale.
bool IsTokenChar(unsigned char c);

// True when a header field can be written as it is: the name a token, the value free of CR, LF
// and NUL (which would end the head early or start a field of the sender's choosing), both short
// enough for Beast to hold (see limits.h). The server answers 500 in place of an answer with such
// a field; the client refuses to send one.
bool FieldWritable(std::string_view name, std::string_view value);

// One request as a handler gets it.
struct Request {
  std::string method;        // As sent, e.g. "GET".
  std::string target;        // Raw, as in the request line.
  std::string path;          // The escaped path of the target (as in the request line).
  std::string decoded_path;  // path with %XX escapes decoded; routing uses this.
  std::string query;         // Raw query without the "?", "" when none.
  Headers headers;
  std::string body;
  // On routes with RouteOptions::streamed: the request body, read in pieces from the handler's
  // coroutine while the handler runs (body stays empty). Null on other routes.
  std::shared_ptr<BodySource> body_source;
  // The far end: "ip:port" for TCP ("[v6]:port" for IPv6), or whatever the caller of the server
  // named for a non-TCP stream (a relayed request carries "relay:0").
  std::string remote;
  // Cancelled when the server closes. Handlers pass it to their own network waits.
  Context ctx;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is read from here instead of body (never for HEAD answers).
  std::shared_ptr<BodySource> source;
  // When set, called once after the answer, with how many body bytes the stream accepted (all of
  // them, or fewer when the transfer failed; 0 for HEAD).
  std::function<void(std::uint64_t)> on_written;

  // status with a JSON body (Content-Type: application/json).
  static Response Json(int status, std::string json);
  // status with a plain-text body (Content-Type: text/plain; charset=utf-8).
  static Response Text(int status, std::string text);
  // status with {"detail": detail}.
  static Response Detail(int status, std::string_view detail);
  // {"detail": error.message} with the status StatusForCode(error.code).
  static Response FromError(const Error& error);
};

// The one table from failure kinds to HTTP statuses: badfd 410, limit 413, quota 507,
// exists/conflict/notempty 409, notfound 404, durability/unavailable/metadata unavailable/
// cancelled/deadline 503, permission 403, invalid/migration/unregistered/isdir/notdir 400,
// anything else 500.
int StatusForCode(Code code);

// The standard reason phrase ("Not Found"), "" for an unknown status.
std::string_view ReasonPhrase(int status);

}  // namespace qtb::http
