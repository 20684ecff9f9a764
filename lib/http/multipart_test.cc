/*
 * Checks multipart parsing and writing, and the Content-Disposition values that go with them,
 * mostly by comparing whole strings from tables. For the reader, a body goes through a
 * ChoppedSource that hands it out in small reads, and RenderParts turns the parts into text, so
 * one comparison covers names, file names, types, bodies and the failure that stopped the walk.
 * Next and the current part's body share one input, so a body has to be read before Next is called
 * again. The writer's output is checked byte for byte and then fed to the reader, and formatted
 * dispositions are parsed back to the name they came from.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>

#include <string>

#include "http/disposition.h"
#include "http/testing/body_testing.h"

namespace qtb::http {
namespace {

using testing::ChoppedSource;
using testing::RunTask;

// Reads every part of body (boundary "b0und") in reads of `piece` bytes and renders them, one
// line per part: name|filename|content type|body; a failure ends the text with "error: ...".
Task<std::string> RenderParts(std::string body, std::size_t piece, MultipartLimits limits = {},
                              std::size_t part_limit = 1 << 20) {
  MultipartReader reader(std::make_shared<ChoppedSource>(std::move(body), piece), "b0und", limits);
  std::string out;
  for (;;) {
    auto part = co_await reader.Next();
    // Parts finished before the failure stay in the text, so a case also pins how far the reader
    // got.
    if (!part) co_return out + "error: " + part.error().message;
    // A successful but empty result is the normal end of the parts, distinct from the error above.
    if (!*part) co_return out;
    // The body has to be drained here, because the next call to Next skips whatever is left of it.
    auto text = co_await ReadAll(*(*part)->body, part_limit);
    // The part's fields go out before the body's result is checked, so a body cut short renders as
    // "|-||error: ...", while a bad header gives the error alone. "-" marks a part without a file
    // name, which an empty file name would not produce.
    out += (*part)->name + "|" + ((*part)->has_filename ? (*part)->filename : "-") + "|" +
           (*part)->content_type + "|";
    if (!text) co_return out + "error: " + text.error().message;
    out += *text + "\n";
  }
}

// A body ends only at CRLF followed by the full delimiter, and that CRLF is not part of the body.
// So "--b0unx" at a line start and "--b0und" in the middle of a line are both data, and in that
// case the "\n" just before the closing CRLF is kept. The first delimiter may open the input with
// no CRLF before it. Spaces after a delimiter are accepted, other bytes such as "!" are not.
TEST(MultipartReaderTest, Table) {
  const std::string two =
      "--b0und\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nalpha"
      "\r\n--b0und\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nfile\r\nbody"
      "\r\n--b0und--\r\n";
  // The CRLF inside "file\r\nbody" survives, as no delimiter follows it; the "\n" after each body
  // is added by RenderParts.
  const std::string two_parsed = "a|-||alpha\nf|x.txt|text/plain|file\r\nbody\n";
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  } cases[] = {
      {"two parts", two, two_parsed},
      {"preamble and epilogue", "junk\r\n" + two + "epilogue --b0und--", two_parsed},
      {"transport padding", "--b0und  \r\n\r\nx\r\n--b0und--", "|-||x\n"},
      {"body holding delimiter-like bytes",
       "--b0und\r\n\r\n\r\n--b0un\r\n--b0unx\r\n-b0und--b0und\n\r\n--b0und--",
       "|-||\r\n--b0un\r\n--b0unx\r\n-b0und--b0und\n\n"},
      {"empty part body", "--b0und\r\nX-A: 1\r\n\r\n\r\n--b0und--", "|-||\n"},
      {"filename* wins",
       "--b0und\r\nContent-Disposition: form-data; name=n; filename=\"e.txt\"; "
       "filename*=UTF-8''%E2%82%AC%20rates.txt\r\n\r\nv\r\n--b0und--",
       "n|\xE2\x82\xAC rates.txt||v\n"},
      {"latin-1 filename*",
       "--b0und\r\nContent-Disposition: form-data; name=n; "
       "filename*=iso-8859-1'en'%E9t%E9\r\n\r\nv\r\n--b0und--",
       "n|\xC3\xA9t\xC3\xA9||v\n"},
      {"quoted-pair in name",
       "--b0und\r\nContent-Disposition: form-data; name=\"a\\\"b\"\r\n\r\n"
       "v\r\n--b0und--",
       "a\"b|-||v\n"},
      {"no final delimiter", "--b0und\r\n\r\nunfinished",
       "|-||error: multipart body ends without its final delimiter"},
      {"cut inside the final delimiter", "--b0und\r\n\r\nx\r\n--b0u",
       "|-||error: multipart body ends without its final delimiter"},
      {"no part at all", "--b0und--\r\n", "error: multipart body without parts"},
      {"empty body", "", "error: multipart body ends without its final delimiter"},
      {"garbage after delimiter", "--b0und!\r\n\r\nx\r\n--b0und--",
       "error: malformed multipart delimiter line"},
      {"folded header", "--b0und\r\nX-A: 1\r\n  more\r\n\r\nx\r\n--b0und--",
       "error: malformed multipart part header"},
      {"header without colon", "--b0und\r\nX-A 1\r\n\r\nx\r\n--b0und--",
       "error: malformed multipart part header"},
      {"bad filename*",
       "--b0und\r\nContent-Disposition: form-data; filename*=UTF-8''%FF\r\n\r\n"
       "x\r\n--b0und--",
       "error: multipart part: Content-Disposition filename*: extended parameter is not valid "
       "UTF-8"},
      {"two dispositions",
       "--b0und\r\nContent-Disposition: form-data; name=a\r\n"
       "Content-Disposition: form-data; name=b\r\n\r\nx\r\n--b0und--",
       "error: multipart part with two Content-Disposition"},
  };
  for (const auto& c : cases) {
    // Reads of 1 and 3 bytes split delimiters and header lines across reads, while 1 MiB is longer
    // than any body in the table. The result must not depend on where the splits fall.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
      SCOPED_TRACE(c.name + ", reads of " + std::to_string(piece));
      EXPECT_EQ(RunTask(RenderParts(c.body, piece)), c.want);
    }
  }
}

TEST(MultipartReaderTest, Limits) {
  std::string big_header = "--b0und\r\nX-Big: " + std::string(200, 'h') + "\r\n\r\nx\r\n--b0und--";
  MultipartLimits small{.header_bytes = 128, .max_parts = 2};
  // The X-Big line alone is 7 + 200 bytes, well past the 128 allowed.
  EXPECT_EQ(RunTask(RenderParts(big_header, 7, small)),
            "error: multipart part headers over 128 bytes");
  // A header block of exactly the limit passes.
  std::string fits = "--b0und\r\nX-A: " + std::string(128 - 9, 'h') + "\r\n\r\nx\r\n--b0und--";
  // The count includes line ends and the closing blank line: "X-A: " is 5 bytes, the value 128 - 9
  // = 119, and two CRLFs add 4, which makes 128.
  EXPECT_EQ(RunTask(RenderParts(fits, 7, small)), "|-||x\n");

  std::string three = "--b0und\r\n\r\n1\r\n--b0und\r\n\r\n2\r\n--b0und\r\n\r\n3\r\n--b0und--";
  // The third part breaks the limit of 2 only when Next reaches it, so the first two are still
  // delivered whole.
  EXPECT_EQ(RunTask(RenderParts(three, 5, small)), "|-||1\n|-||2\nerror: too many multipart parts");

  // A part body read through a bounded read: at the limit it passes, one byte over it fails.
  std::string part = "--b0und\r\n\r\n" + std::string(100, 'p') + "\r\n--b0und--";
  // The limit here belongs to ReadAll, not to the reader, whose own limits are left at their
  // defaults.
  EXPECT_EQ(RunTask(RenderParts(part, 9, {}, 100)), "|-||" + std::string(100, 'p') + "\n");
  EXPECT_EQ(RunTask(RenderParts(part, 9, {}, 99)), "|-||error: body over the limit of 99 bytes");
}

TEST(MultipartReaderTest, SkipsUnreadPartsAndStalePartSourcesEnd) {
  std::string body =
      "--b0und\r\n\r\n" + std::string(100000, 'a') + "\r\n--b0und\r\n\r\nb" + "\r\n--b0und--";
  // The coroutine reaches body through the closure's reference capture, so the closure is kept in
  // a named variable that outlives the run; a temporary lambda could be gone before the coroutine
  // resumes.
  auto run = [&]() -> Task<std::string> {
    // With reads of 4096 bytes, the skipped part spans about 25 of them, so skipping has to carry
    // on across reads.
    MultipartReader reader(std::make_shared<ChoppedSource>(body, 4096), "b0und");
    auto first = co_await reader.Next();
    auto second = co_await reader.Next();  // Skips the 100000 bytes of the first part.
    if (!first || !second || !*second) co_return std::string("error");
    char c;
    // The first part's source is still held after the reader has moved on. It must report its end,
    // 0 bytes, and not take bytes of the second part, which the next line still expects in full.
    auto stale = co_await (*first)->body->Read(std::span<char>(&c, 1));
    auto b = co_await ReadAll(*(*second)->body, 10);
    auto end = co_await reader.Next();
    // 99 stands for a failed stale read; a one-byte buffer can otherwise give only 0 or 1.
    co_return std::to_string(stale ? *stale : 99) + " " + (b ? *b : "?") + " " +
        (end && !*end ? "end" : "?");
  };
  EXPECT_EQ(RunTask(run()), "0 b end");
}

// The type and the parameter name match in any case, and other parameters may come first. A
// boundary has 1 to 70 characters; a quoted one may hold a space or colon, but not end in a space
// or contain a quote, even an escaped one.
TEST(MultipartBoundaryTest, Table) {
  struct Case {
    std::string content_type;
    std::string want;  // The boundary, or "!" for a refusal.
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;boundary=\"a b:c\"", "a b:c"},
      {"multipart/byteranges; charset=x; BOUNDARY=z", "z"},
      {"multipart/form-data; boundary=" + std::string(70, 'x'), std::string(70, 'x')},
      {"multipart/form-data; boundary=" + std::string(71, 'x'), "!"},
      {"multipart/form-data; boundary=\"\"", "!"},
      {"multipart/form-data; boundary=\"ends \"", "!"},
      {"multipart/form-data; boundary=\"a\\\"b\"", "!"},
      {"multipart/form-data", "!"},
      {"text/plain; boundary=abc", "!"},
      {"multipart/form-data; boundary=\"abc", "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    auto b = MultipartBoundary(c.content_type);
    EXPECT_EQ(b ? *b : "!", c.want);
  }
}

TEST(MultipartWriterTest, ReadsBackThroughTheReader) {
  MultipartWriter writer("XyZ");
  writer.AddField("plain", "value with \r\n--XyZ inside");
  // The quote in the name and the CR and LF in the file name are written as %22, %0D and %0A, so
  // neither can end the quoted string or start a new header line. The content begins with a zero
  // byte, hence the explicit length of 3.
  writer.AddFile("up\"load", "a\r\nb.bin", "application/octet-stream",
                 std::make_shared<ChoppedSource>(std::string("\0\1\2", 3), 2));
  // An empty content type leaves out the Content-Type line altogether.
  writer.AddFile("unsized", "u.txt", "", std::make_shared<ChoppedSource>("uu", 1, false));
  EXPECT_EQ(writer.ContentType(), "multipart/form-data; boundary=XyZ");
  auto body = writer.Finish();
  EXPECT_FALSE(body->Size().has_value());  // One file has no declared size.
  auto text = RunTask(ReadAll(*body, 1 << 20));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "--XyZ\r\nContent-Disposition: form-data; name=\"plain\"\r\n\r\n"
            "value with \r\n--XyZ inside"
            "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"up%22load\"; "
            "filename=\"a%0D%0Ab.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                std::string("\0\1\2", 3) +
                "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"unsized\"; "
                "filename=\"u.txt\"\r\n\r\nuu\r\n--XyZ--\r\n");
  // The reader only fails to take the field apart when the field holds the exact delimiter,
  // which the writer's caller must avoid (a random boundary makes that practically impossible).
  MultipartReader reader(std::make_shared<ChoppedSource>(*text, 5), "XyZ");
  auto first = RunTask(reader.Next());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->name, "plain");
  auto value = RunTask(ReadAll(*(*first)->body, 100));
  // The value stops at the CRLF before the embedded "--XyZ", and the read still succeeds although
  // " inside" follows the delimiter.
  EXPECT_EQ(value.value_or("?"), "value with ");
}

// The plain filename replaces a quote, backslash, percent sign, control character or non-ASCII
// character with "_", one per character: the three bytes of the euro sign give a single "_".
// filename* is added only when something was replaced, and carries the full name percent-encoded.
// It also encodes "'", which separates the charset and language there. An invalid byte becomes
// U+FFFD, written %EF%BF%BD.
TEST(ContentDispositionTest, FormatsSafely) {
  struct Case {
    Disposition kind;
    std::string name;
    std::string want;
  } cases[] = {
      {Disposition::kAttachment, "", "attachment"},
      {Disposition::kInline, "report.pdf", "inline; filename=\"report.pdf\""},
      {Disposition::kAttachment, "na\"me\\x%.txt",
       "attachment; filename=\"na_me_x_.txt\"; filename*=UTF-8''na%22me%5Cx%25.txt"},
      {Disposition::kAttachment, "\xE2\x82\xAC rates.txt",
       "attachment; filename=\"_ rates.txt\"; filename*=UTF-8''%E2%82%AC%20rates.txt"},
      {Disposition::kAttachment, "evil\r\nSet-Cookie: a=b",
       "attachment; filename=\"evil__Set-Cookie: a=b\"; "
       "filename*=UTF-8''evil%0D%0ASet-Cookie%3A%20a%3Db"},
      {Disposition::kAttachment, std::string("nul\0tab\t\x7f", 9),
       "attachment; filename=\"nul_tab__\"; filename*=UTF-8''nul%00tab%09%7F"},
      {Disposition::kAttachment, "it's*~!%.txt",
       "attachment; filename=\"it's*~!_.txt\"; filename*=UTF-8''it%27s%2A~!%25.txt"},
      {Disposition::kAttachment, "bad\xFF.bin",
       "attachment; filename=\"bad_.bin\"; filename*=UTF-8''bad%EF%BF%BD.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string value = ContentDisposition(c.kind, c.name);
    EXPECT_EQ(value, c.want);
    for (char ch : value) {
      // Bytes from 0x80 up fail whether char is signed or not: they are either negative or above
      // 0x7F. The cast prints such a byte as 128 to 255.
      EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << "byte " << int(static_cast<unsigned char>(ch));
    }
    // What we write, we read back to the same name (invalid UTF-8 aside).
    if (!c.name.empty() && c.name.find('\xFF') == std::string::npos) {
      // This relies on the parser preferring filename* over filename; otherwise the euro name
      // would come back as "_ rates.txt".
      auto parsed = ParseDisposition(value);
      ASSERT_TRUE(parsed) << parsed.error().message;
      EXPECT_EQ(parsed->filename, c.name);
    }
  }
}

}  // namespace
}  // namespace qtb::http
