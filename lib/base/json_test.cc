/*
 * Pins down, byte for byte, what the JSON writer emits, and checks what the reader accepts or
 * refuses. Two small records list their members through Fields, and the tests pass them through
 * Write, Read and Canonical or feed text straight to the lower-level calls. Tables cover escapes,
 * bad input, limits, and first-value and strict reading. The last test ties these together on
 * random records, where writing, reading back, UTF-8 checking and canonical text must agree. Tests
 * share no state.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <random>

namespace qtb::json {
namespace {

struct Inner {
  std::string name;
  std::string signature;
  // Self is deduced, so this one list can serve both a const record and a mutable one.
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("name", self.name);
    v("signature", self.signature, kOmitEmpty);
  }
};

// One field of every kind the system's records use.
struct Sample {
  std::int64_t version = 0;
  std::string text;
  std::string omitted_text;
  bool flag = false;
  std::uint64_t big = 0;
  std::vector<std::string> tags;                 // omitted when empty
  std::optional<std::vector<std::string>> list;  // never omitted: null vs []
  std::map<std::string, std::string> attrs;      // omitted when empty
  std::optional<Inner> inner;                    // omitted when absent
  std::vector<Inner> chain;
  Raw result;     // omitted when absent; "null" is present
  Raw arguments;  // never omitted
  std::string signature;
  // Write follows this order, so moving a line changes the literals expected below; Canonical
  // sorts the top-level keys and is not affected.
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("version", self.version);
    v("text", self.text);
    v("omitted_text", self.omitted_text, kOmitEmpty);
    v("flag", self.flag, kOmitEmpty);
    v("big", self.big, kOmitEmpty);
    v("tags", self.tags, kOmitEmpty);
    v("list", self.list);
    v("attrs", self.attrs, kOmitEmpty);
    v("inner", self.inner, kOmitEmpty);
    v("chain", self.chain, kOmitEmpty);
    v("result", self.result, kOmitEmpty);
    v("arguments", self.arguments);
    v("signature", self.signature, kOmitEmpty);
  }
};

std::string Str(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(JsonWriter, EscapeTable) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"\"quote\\", R"("\"quote\\")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"/ slash and del \x7f", "\"/ slash and del \x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
      {"a\xff"
       "b",
       R"("a\ufffdb")"},                                      // invalid byte
      {"\xc3", R"("\ufffd")"},                                // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong: one \ufffd per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(Str(c.in), c.out);
  }
}

TEST(JsonWriter, NumbersAndRaw) {
  std::string out;
  AppendInt(out, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(out, "-9223372036854775808");
  out.clear();
  AppendUint(out, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(out, "18446744073709551615");
  // Cases sit on both sides of the points where the notation changes: 1e20 is written out with all
  // 21 digits and 1e21 takes an exponent; 0.000001 stays plain and 1e-7 does not. The exponent has
  // no leading zero, and whole values have no fraction.
  struct DoubleCase {
    double v;
    const char* text;
  } doubles[] = {{0, "0"},
                 {1.5, "1.5"},
                 {-2, "-2"},
                 {1e20, "100000000000000000000"},
                 {1e21, "1e+21"},
                 {1e-7, "1e-7"},
                 {0.000001, "0.000001"},
                 {0.1, "0.1"}};
  for (const auto& c : doubles) {
    out.clear();
    AppendDouble(out, c.v);
    EXPECT_EQ(out, c.text);
  }
  out.clear();
  // Space between tokens goes, space inside a string stays. The bare <, >, & and U+2028 gain
  // escapes, while the escaped quote already there is kept as it is.
  AppendRaw(out, " { \"a\" : [1, 2 ],\n \"b\":\"x <y> & \\\" z\xe2\x80\xa8\" } ");
  EXPECT_EQ(out, R"({"a":[1,2],"b":"x \u003cy\u003e \u0026 \" z\u2028"})");
  out.clear();
  AppendRaw(out, "");
  EXPECT_EQ(out, "null");
}

TEST(JsonRecord, OmitRulesNullVersusEmptyAndRoundTrip) {
  Sample empty;
  EXPECT_EQ(Write(empty), R"({"version":0,"text":"","list":null,"arguments":null})");

  Sample s;
  s.version = 3;
  s.text = "t";
  s.list = std::vector<std::string>{};
  // The keys go in unsorted and come out in std::map order, which compares bytes as unsigned: B is
  // 0x42, a is 0x61, b is 0x62, and é starts with 0xC3, so it is last.
  s.attrs = {{"b", "2"}, {"a", "1"}, {"\xc3\xa9", "e"}, {"B", "0"}};
  // Present but blank: kOmitEmpty on an optional asks whether it holds a record, so this one is
  // still written, as {"name":""}.
  s.inner = Inner{"", ""};
  s.result.text = "null";
  s.arguments.text = R"({"z":1,"a":[true,null]})";
  s.chain = {Inner{"g1", "s1"}, Inner{"g2", ""}};
  const std::string text = Write(s);
  EXPECT_EQ(text, R"({"version":3,"text":"t","list":[],"attrs":{"B":"0","a":"1","b":"2","é":"e"},)"
                  R"("inner":{"name":""},"chain":[{"name":"g1","signature":"s1"},{"name":"g2"}],)"
                  R"("result":null,"arguments":{"z":1,"a":[true,null]}})");

  auto back = Read<Sample>(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_TRUE(back->list.has_value());
  EXPECT_TRUE(back->list->empty());
  EXPECT_EQ(back->result.text, "null");
  EXPECT_EQ(Write(*back), text);

  // The same null differs by type: the optional becomes absent, while the Raw holds the four
  // characters null.
  auto absent = Read<Sample>(R"({"list":null,"result":null})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->list.has_value());
  EXPECT_EQ(absent->result.text, "null");  // A present null stays present.
  auto missing = Read<Sample>(R"({})");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->result.empty());
}

TEST(JsonReader, AcceptsAndDecodes) {
  auto s = Read<Sample>(
      " {\"text\" : \"\\u00e9\\ud83d\\ude00\\/\\b\\f\\ud800x\\udc00\", \"unknown\": "
      "{\"deep\":[1,{}]},"
      " \"version\": -0, \"big\": 18446744073709551615, \"version\": 7, \"flag\": true } ");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->text, "\xc3\xa9\xf0\x9f\x98\x80/\b\f\xef\xbf\xbdx\xef\xbf\xbd");
  EXPECT_EQ(s->version, 7);  // the later duplicate wins
  EXPECT_EQ(s->big, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(s->flag);
}

TEST(JsonReader, RefusesInvalidText) {
  struct Case {
    // Raw literals hand the reader the backslash itself, as in \x41, while ordinary literals put
    // the real byte in the text, as in \xff. Members unknown to Sample appear because a skipped
    // value must still be well formed.
    std::string text;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {"{", "unterminated object"},
      {R"({"text":"a",})", "trailing comma"},
      {R"({"text" "a"})", "missing colon"},
      {R"({'text':"a"})", "single quotes"},
      {R"({"version":01})", "leading zero"},
      {R"({"version":1.})", "bare fraction"},
      {R"({"version":1.5})", "fraction into an integer"},
      {R"({"version":1e3})", "exponent into an integer"},
      {R"({"version":9223372036854775808})", "int64 overflow"},
      {R"({"big":-1})", "negative into unsigned"},
      {R"({"version":NaN})", "NaN"},
      {R"({"version":+1})", "plus sign"},
      {R"({"text":5})", "number into a string"},
      {R"({"text":"a)", "unterminated string"},
      {"{\"text\":\"a\tb\"}", "raw control character"},
      {"{\"text\":\"\xff\"}", "invalid UTF-8"},
      {"{\"text\":\"\xed\xa0\x80\"}", "encoded surrogate"},
      {R"({"text":"\x41"})", "unknown escape"},
      {R"({"text":"\u12G4"})", "bad unicode escape"},
      {R"({"text":"a"} x)", "trailing data"},
      {R"({"tags":[1,]})", "trailing comma in array"},
      {R"({"tags":"x"})", "string into a list"},
      {R"({"flag":tru})", "bad literal"},
      {R"({"inner":[]})", "array into a record"},
      {R"({"unknown":[1,2)", "unterminated skipped value"},
      {R"({"unknown":"\x41"})", "unknown escape in a skipped string"},
      {R"({"unknown":"\u00G0"})", "bad unicode escape in a skipped string"},
      {"{\"unknown\":\"\xc3\"}", "invalid UTF-8 in a skipped string"},
      {R"([1])", "array into a record at top"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = Read<Sample>(c.text);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().code, Code::kInvalid);
    }
  }
}

TEST(JsonReader, Limits) {
  // Text of 100 arrays, one inside another. It passes with max_depth 100 and fails with 99, so the
  // limit is the deepest level allowed.
  std::string deep(100, '[');
  deep += std::string(100, ']');
  EXPECT_FALSE(Validate(deep));  // default depth 64
  Limits limits;
  limits.max_depth = 100;
  EXPECT_TRUE(Validate(deep, limits));
  limits.max_depth = 99;
  EXPECT_FALSE(Validate(deep, limits));
  limits = {};
  limits.max_bytes = 10;
  EXPECT_TRUE(Read<Sample>(R"({"text":1})", {}).has_value() == false);
  EXPECT_FALSE(Read<Sample>(R"({"version":12})", limits));  // 14 bytes > 10
  EXPECT_TRUE(Read<Sample>(R"({"b":2})", limits));
}

TEST(JsonReader, FirstValueAndStrictMembers) {
  // The first value counts; what follows it is ignored. Nothing, or a value cut off, fails.
  struct Case {
    std::string text;
    bool strict;
    std::string want;  // "ok <text written back>" or "error"
  } cases[] = {
      {R"({"text":"a"} trailing garbage {)", false, R"(ok "a")"},
      {" \n{\"text\":\"a\"}{\"text\":\"b\"}", false, R"(ok "a")"},
      {"", false, "error"},
      {"   ", false, "error"},
      {R"({"text":"a")", false, "error"},
      {"null", false, R"(ok "")"},
      {"[]", false, "error"},
      {R"({"text":"a","unknown":1})", false, R"(ok "a")"},
      {R"({"text":"a","unknown":1})", true, "error"},
      // Strictness reaches nested records, not maps or raw values.
      {R"({"inner":{"name":"n","extra":true}})", true, "error"},
      {R"({"inner":{"name":"n"},"attrs":{"any":"x"},"arguments":{"any":1}})", true, R"(ok "")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // New for each case, since ReadFirstInto fills an object the caller owns and text from an
    // earlier case could otherwise show through.
    Sample value;
    Limits limits;
    limits.refuse_unknown_members = c.strict;
    auto r = ReadFirstInto(c.text, value, limits);
    EXPECT_EQ(r ? "ok " + Str(value.text) : std::string("error"), c.want);
  }
  Limits strict;
  strict.refuse_unknown_members = true;
  auto r = Read<Sample>(R"({"text":"a","what":1})", strict);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("unknown member \"what\""), std::string::npos);
}

TEST(JsonCanonical, SortsTopLevelAndDropsOnlyTopSignature) {
  Sample s;
  s.version = 1;
  s.text = "<x>";
  s.inner = Inner{"n", "nested-sig"};
  s.signature = "top-sig";
  s.arguments.text = R"({"b":1,"a":2})";
  const std::string canon = Canonical(s);
  // Only the top-level keys are sorted: arguments keeps b before a, and inner keeps its signature.
  // Members that Write omits when empty are missing here too.
  EXPECT_EQ(canon, R"({"arguments":{"b":1,"a":2},"inner":{"name":"n","signature":"nested-sig"},)"
                   R"("list":null,"text":"\u003cx\u003e","version":1})");

  Sample other = s;
  other.signature = "different";
  EXPECT_EQ(Canonical(other), canon);
  other.inner->signature = "changed";
  EXPECT_NE(Canonical(other), canon);

  EXPECT_EQ(CanonicalText(R"([3,1])"), "[3,1]");
  EXPECT_EQ(CanonicalText(R"("text")"), R"("text")");
  // Of the two b members the later value, 3, is kept and appears once; the top-level signature is
  // dropped by its key, with no record type involved.
  EXPECT_EQ(CanonicalText(R"({"b":1,"a":2,"b":3,"signature":"s"})"), R"({"a":2,"b":3})");
  EXPECT_EQ(CanonicalText(R"({})"), "{}");
}

TEST(JsonObjectMembers, KeepsExactText) {
  auto members = ObjectMembers(R"({"a": [1, 2], "b":{"c":"\u0041"}})");
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].key, "a");
  EXPECT_EQ((*members)[0].value, "[1, 2]");
  EXPECT_EQ((*members)[1].value, R"({"c":"\u0041"})");
  EXPECT_FALSE(ObjectMembers("[1]"));
}

// ValidText finds a byte that is not UTF-8 wherever a value can hold text.
TEST(JsonRecord, ValidTextLooksEverywhere) {
  struct Case {
    const char* where;
    void (*put)(Sample&, const std::string&);
  } cases[] = {
      {"text", [](Sample& s, const std::string& t) { s.text = t; }},
      {"omitted text", [](Sample& s, const std::string& t) { s.omitted_text = t; }},
      {"list element",
       [](Sample& s, const std::string& t) {
         s.tags = {"a", t};
       }},
      {"optional list", [](Sample& s, const std::string& t) { s.list = {{t}}; }},
      {"map key", [](Sample& s, const std::string& t) { s.attrs[t] = "v"; }},
      {"map value", [](Sample& s, const std::string& t) { s.attrs["k"] = t; }},
      {"optional record",
       [](Sample& s, const std::string& t) {
         s.inner = Inner{t, ""};
       }},
      {"record in a list",
       [](Sample& s, const std::string& t) {
         s.chain = {Inner{"", t}};
       }},
      {"raw text", [](Sample& s, const std::string& t) { s.arguments.text = "\"" + t + "\""; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    Sample good, bad;
    c.put(good, "caf\xc3\xa9 \xef\xbf\xbd");  // multi-byte text, a real U+FFFD included
    // 0xC3 opens a two-byte sequence and its second byte is absent. In the raw text case the
    // closing quote follows, which is not a continuation byte.
    c.put(bad, "caf\xc3");
    EXPECT_TRUE(ValidText(good));
    EXPECT_FALSE(ValidText(bad));
  }
  // In order: a byte never used in UTF-8, a lone lead byte, an overlong slash, an encoded
  // surrogate, the first code point past U+10FFFF, and a three-byte sequence cut after two.
  for (std::string_view bad :
       {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"}) {
    EXPECT_FALSE(ValidUtf8(bad));
  }
  // The length is given because the text starts with NUL. It holds the edges of valid encoding:
  // U+0000, U+007F, U+07FF as DF BF, and U+10FFFF as F4 8F BF BF.
  EXPECT_TRUE(ValidUtf8(std::string("\0\x7f\xdf\xbf\xf4\x8f\xbf\xbf", 8)));
}

// write(read(write(x))) == write(x) for random values with escapes and multi-byte text. Bytes
// that are not UTF-8 are written as \ufffd and read back as U+FFFD, so for such values only the
// second writing is a fixed point.
TEST(JsonRecord, RandomizedRoundTrip) {
  std::mt19937_64 rng(12345);
  // Set by random_text when it picks a bad piece, and reset for each record; it tells what was
  // drawn, while ValidText tells what the record ended up holding.
  bool invalid = false;
  auto random_text = [&](bool allow_invalid) {
    // The two invalid pieces must stay last, because the index arithmetic below counts them from
    // the end. With 17 entries, k runs to 14 when they are barred, and 15 or 16 marks the value
    // invalid.
    static const std::string alphabet[] = {"a",
                                           "Z",
                                           "\"",
                                           "\\",
                                           "<",
                                           ">",
                                           "&",
                                           "\n",
                                           "\x01",
                                           "\x7f",
                                           "\xc3\xa9",
                                           "\xe2\x80\xa8",
                                           "\xf0\x9f\x98\x80",
                                           " ",
                                           "/",
                                           "\xff",
                                           "\xed\xa0\x80"};
    std::string out;
    int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      std::size_t k = rng() % (std::size(alphabet) - (allow_invalid ? 0 : 2));
      if (k >= std::size(alphabet) - 2) invalid = true;
      out += alphabet[k];
    }
    return out;
  };
  for (int iter = 0; iter < 2000; ++iter) {
    invalid = false;
    const bool allow = iter % 4 == 0;
    Sample s;
    s.version = static_cast<std::int64_t>(rng());
    s.text = random_text(allow);
    s.omitted_text = random_text(allow);
    s.flag = rng() & 1;
    s.big = rng();
    for (int i = 0, n = static_cast<int>(rng() % 3); i < n; ++i)
      s.tags.push_back(random_text(allow));
    if (rng() & 1) {
      s.list.emplace();
      for (int i = 0, n = static_cast<int>(rng() % 3); i < n; ++i)
        s.list->push_back(random_text(allow));
    }
    // Map keys stay valid text: two invalid keys would collapse into one after a round trip.
    for (int i = 0, n = static_cast<int>(rng() % 3); i < n; ++i)
      s.attrs[random_text(false)] = random_text(allow);
    if (rng() & 1) s.inner = Inner{random_text(allow), random_text(allow)};
    if (rng() & 1) {
      const bool before = invalid;
      s.result.text = Write(Inner{random_text(allow), random_text(allow)});
      invalid = before;  // The writer has replaced those bytes: the raw text itself is valid.
    }
    // (A map value may have been replaced under a repeated key, so only one way round.)
    const bool valid = ValidText(s);
    if (!invalid) {
      ASSERT_TRUE(valid);
    }
    const std::string once = Write(s);
    auto back = Read<Sample>(once);
    ASSERT_TRUE(back) << once << ": " << back.error().message;
    const std::string twice = Write(*back);
    ASSERT_TRUE(ValidText(*back));  // Text read back is always valid.
    ASSERT_EQ(twice == once, valid) << "ValidText is exactly the rewriting fixed point";
    if (!invalid) {
      ASSERT_EQ(twice, once);
    }
    auto again = Read<Sample>(twice);
    ASSERT_TRUE(again);
    ASSERT_EQ(Write(*again), twice);
    ASSERT_TRUE(Validate(Canonical(s)));
    // Holds for invalid records too, since once already contains the same replacements that
    // Canonical makes from the record itself.
    ASSERT_EQ(Canonical(s), CanonicalText(once));
  }
}

}  // namespace
}  // namespace qtb::json
