#pragma once

// The JSON bodies of the gateway calls. Every 64-bit integer travels as decimal text inside a
// JSON string, every key and value as standard base64 with padding. The gateway leaves out
// members that hold their default (false, 0, empty), so an absent member reads as that default.
// Request bodies go through the exact JSON writer, so the text of a body is fixed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "fsmeta/etcd.h"

namespace qtb::fsmeta::wire {

// Bytes as standard base64 with padding inside a JSON string.
struct Base64 {
  Bytes bytes;
};

// The reply bound: a body of more than this many bytes is refused.
inline constexpr std::size_t kMaxReplyBytes = 16u << 20;

// Request bodies.
std::string RangeRequest(ByteView start, ByteView end, std::int64_t limit, std::int64_t revision);
// Fails with "invalid metadata comparison" on a target other than "MOD", "VALUE" or "VERSION".
Result<std::string> TxnRequest(const std::vector<Compare>& compares, const std::vector<Put>& puts,
                               const std::vector<Bytes>& deletes);
std::string GrantRequest(std::int64_t seconds);
inline std::string MemberListRequest() { return "{}"; }

// Reply bodies. Each fails with the JSON reader's reason (the caller adds its context).
// The "header" object alone; the rest of the body must still be valid JSON.
Result<Header> DecodeHeader(std::string_view body);
Result<RangeResult> DecodeRange(std::string_view body);
Result<TxnResult> DecodeTxn(std::string_view body);
// The lease ID as sent (0 when the reply left it out).
Result<std::int64_t> DecodeGrant(std::string_view body);
// The "isLearner" flag of every listed member, in order.
Result<std::vector<bool>> DecodeMemberList(std::string_view body);

}  // namespace qtb::fsmeta::wire

namespace qtb::json {

template <>
struct Codec<fsmeta::wire::Base64> {
  static void Write(std::string& out, const fsmeta::wire::Base64& v) {
    AppendString(out, Base64StdEncode(v.bytes));
  }
  static bool Read(Parser& p, fsmeta::wire::Base64& v) {
    if (p.ConsumeNull()) return true;
    std::string text;
    if (!p.ParseString(text)) return false;
    auto bytes = Base64StdDecode(text);
    if (!bytes) return p.Fail(bytes.error().message);
    v.bytes = std::move(*bytes);
    return true;
  }
  static bool Empty(const fsmeta::wire::Base64& v) { return v.bytes.empty(); }
};

}  // namespace qtb::json
