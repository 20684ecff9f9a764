/*
 * Turns etcd calls into gateway JSON and gateway replies back into the caller's types. Both
 * directions go through private structs shaped like the JSON: a request function fills one and
 * hands it to json::Write, while a decoder has json::Read fill one under kReplyLimits and then
 * copies or moves the fields out. The JSON names sit in each struct's Fields, which calls a
 * visitor once per member; Self is deduced, so one definition fits const and mutable objects. No
 * state is kept between calls.
 */
#include "fsmeta/wire.h"

#include <utility>

namespace qtb::fsmeta::wire {
namespace {

using I64 = DecimalText<std::int64_t>;
using U64 = DecimalText<std::uint64_t>;

// Replies are read whole and bounded; the reader gets a little room beyond the bound so that the
// caller's size check, not the parser, reports an oversized body.
constexpr json::Limits kReplyLimits{kMaxReplyBytes + 1, 64};

// ---- Requests ----------------------------------------------------------------------------------

struct RangeBody {
  // The key is written even when empty; the other members carry kOmitEmpty, so a plain lookup of
  // one key stays short.
  Base64 key;
  Base64 range_end;
  I64 limit;
  I64 revision;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("key", self.key);
    v("range_end", self.range_end, json::kOmitEmpty);
    v("limit", self.limit, json::kOmitEmpty);
    v("revision", self.revision, json::kOmitEmpty);
  }
};

struct CompareBody {
  Base64 key;
  std::string target;
  // TxnRequest leaves this as it is, so its comparisons all test for equality.
  std::string result = "EQUAL";
  // Exactly one of these is present, chosen by the target.
  std::optional<I64> mod_revision;
  std::optional<Base64> value;
  std::optional<I64> version;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("key", self.key);
    v("target", self.target);
    v("result", self.result);
    v("mod_revision", self.mod_revision, json::kOmitEmpty);
    v("value", self.value, json::kOmitEmpty);
    v("version", self.version, json::kOmitEmpty);
  }
};

struct PutBody {
  Base64 key;
  Base64 value;
  // Zero means no lease in etcd, so the put then leaves the key without an expiry.
  I64 lease;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("key", self.key);
    v("value", self.value);
    v("lease", self.lease, json::kOmitEmpty);
  }
};

// Has no range_end, which makes etcd delete exactly the one key.
struct DeleteBody {
  Base64 key;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("key", self.key);
  }
};

// One operation of a transaction. TxnRequest sets exactly one of the two optionals in each, since
// etcd takes a single kind of request per operation.
struct RequestOp {
  std::optional<PutBody> request_put;
  std::optional<DeleteBody> request_delete_range;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("request_put", self.request_put, json::kOmitEmpty);
    v("request_delete_range", self.request_delete_range, json::kOmitEmpty);
  }
};

// There is no failure list: when a comparison does not hold, etcd changes nothing and the reply's
// succeeded flag is how the caller learns of it.
struct TxnBody {
  std::vector<CompareBody> compare;
  std::vector<RequestOp> success;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("compare", self.compare);
    v("success", self.success);
  }
};

struct GrantBody {
  I64 ttl;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("TTL", self.ttl);
  }
};

// ---- Replies -----------------------------------------------------------------------------------

struct HeaderBody {
  I64 revision;
  U64 cluster_id;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("cluster_id", self.cluster_id);
    v("revision", self.revision);
  }
  // Header is filled by position, revision first and then cluster ID, which is the reverse of the
  // order in Fields.
  Header Get() const { return Header{revision, cluster_id}; }
};

struct HeaderOnly {
  HeaderBody header;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("header", self.header);
  }
};

struct KVBody {
  Base64 key;
  Base64 value;
  I64 mod_revision;
  I64 version;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("key", self.key);
    v("value", self.value);
    v("mod_revision", self.mod_revision);
    v("version", self.version);
  }
};

struct RangeReply {
  HeaderBody header;
  std::vector<KVBody> kvs;
  // etcd sets this when the limit cut the result short, so further keys remain in the range.
  bool more = false;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("header", self.header);
    v("kvs", self.kvs);
    v("more", self.more);
  }
};

struct TxnReply {
  HeaderBody header;
  bool succeeded = false;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("header", self.header);
    v("succeeded", self.succeeded);
  }
};

struct GrantReply {
  HeaderBody header;
  I64 id;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("header", self.header);
    v("ID", self.id);
  }
};

struct MemberBody {
  // A voting member normally arrives without this flag and so keeps false; it still takes its
  // place in the decoded list.
  bool is_learner = false;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("isLearner", self.is_learner);
  }
};

struct MemberListReply {
  HeaderBody header;
  std::vector<MemberBody> members;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("header", self.header);
    v("members", self.members);
  }
};

// Copies the view, because Base64 owns its bytes.
Base64 B64(ByteView bytes) { return Base64{Bytes(bytes.begin(), bytes.end())}; }

}  // namespace

std::string RangeRequest(ByteView start, ByteView end, std::int64_t limit, std::int64_t revision) {
  RangeBody body;
  body.key = B64(start);
  body.range_end = B64(end);
  // Negative values fold into 0, the default that etcd reads as "no limit" here and as "newest
  // revision" below. A call with limit -1 and revision 7 thus asks for all keys as of revision 7.
  body.limit = limit > 0 ? limit : 0;
  body.revision = revision > 0 ? revision : 0;
  return json::Write(body);
}

Result<std::string> TxnRequest(const std::vector<Compare>& compares, const std::vector<Put>& puts,
                               const std::vector<Bytes>& deletes) {
  TxnBody body;
  body.compare.reserve(compares.size());
  for (const Compare& c : compares) {
    CompareBody& out = body.compare.emplace_back();
    out.key = B64(c.key);
    out.target = c.target;
    if (c.target == "MOD") {
      // Compare::revision serves two targets: a modification revision here, a version count under
      // "VERSION". etcd gives a missing key version 0, so "VERSION" with 0 tests that the key does
      // not exist.
      out.mod_revision = c.revision;
    } else if (c.target == "VALUE") {
      out.value = B64(c.value);
    } else if (c.target == "VERSION") {
      out.version = c.revision;
    } else {
      // One bad target fails the whole request; the comparisons already collected are dropped with
      // body.
      return Fail("invalid metadata comparison");
    }
  }
  // One operation per put and per delete, puts first: two puts and one delete give three entries,
  // the delete last. etcd refuses a transaction that puts a key twice or both puts and deletes it,
  // so callers must keep the lists disjoint.
  body.success.reserve(puts.size() + deletes.size());
  for (const Put& p : puts) {
    body.success.emplace_back().request_put = PutBody{B64(p.key), B64(p.value), p.lease};
  }
  for (const Bytes& key : deletes) {
    body.success.emplace_back().request_delete_range = DeleteBody{B64(key)};
  }
  return json::Write(body);
}

std::string GrantRequest(std::int64_t seconds) { return json::Write(GrantBody{seconds}); }

Result<Header> DecodeHeader(std::string_view body) {
  auto reply = json::Read<HeaderOnly>(body, kReplyLimits);
  if (!reply) return Fail(std::move(reply.error()));
  return reply->header.Get();
}

Result<RangeResult> DecodeRange(std::string_view body) {
  auto reply = json::Read<RangeReply>(body, kReplyLimits);
  if (!reply) return Fail(std::move(reply.error()));
  RangeResult result;
  result.header = reply->header.Get();
  result.more = reply->more;
  result.kvs.reserve(reply->kvs.size());
  // The loop variable is not const so that keys and values can be moved out of the reply, which is
  // discarded afterwards.
  for (KVBody& kv : reply->kvs) {
    result.kvs.push_back(
        KV{std::move(kv.key.bytes), std::move(kv.value.bytes), kv.mod_revision, kv.version});
  }
  return result;
}

Result<TxnResult> DecodeTxn(std::string_view body) {
  auto reply = json::Read<TxnReply>(body, kReplyLimits);
  if (!reply) return Fail(std::move(reply.error()));
  // Comparisons that did not hold still give a successful Result, with the flag false; an error
  // means that the body could not be read.
  return TxnResult{reply->header.Get(), reply->succeeded};
}

Result<std::int64_t> DecodeGrant(std::string_view body) {
  auto reply = json::Read<GrantReply>(body, kReplyLimits);
  if (!reply) return Fail(std::move(reply.error()));
  return reply->id.value;
}

Result<std::vector<bool>> DecodeMemberList(std::string_view body) {
  auto reply = json::Read<MemberListReply>(body, kReplyLimits);
  if (!reply) return Fail(std::move(reply.error()));
  std::vector<bool> learners;
  learners.reserve(reply->members.size());
  for (const MemberBody& m : reply->members) learners.push_back(m.is_learner);
  return learners;
}

}  // namespace qtb::fsmeta::wire
