// Parse and Lookup of a manifest's text (fetching one is
// internal/httprel/manifest_test.cc).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "internal/relsign/relsign.h"

namespace varo::relsign {
namespace {

// The SHA-256 of no bytes.
const std::string kSum = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Name and size go into the JSON as raw text, so a caller passes the quotes itself: R"("a")" gives
// a string, while 5, null or {} gives a value of the wrong type. The digest is quoted here, so a
// test that needs a null one has to write the object by hand.
std::string entry(const std::string& name, const std::string& size = "0",
                  const std::string& sha = kSum) {
  return R"({"name":)" + name + R"(,"size":)" + size + R"(,"sha256":")" + sha + R"("})";
}

// files is the inside of the array: entries already joined with commas, or an empty string for an
// empty list. version is raw JSON like the name in entry, so "null" makes a null and not a string.
std::string manifest(const std::string& files, const std::string& version = R"("1.2.3")") {
  return R"({"version":)" + version + R"(,"files":[)" + files + "]}";
}

// Has to stay below kSum: objects at namespace scope in one file are initialised in the order they
// are defined, and entry reads kSum for its default digest.
const std::string kGood = manifest(entry(R"("a.tar.gz")"));

struct Case {
  std::string input;
  std::string error;  // empty: accepted
};

// The whole message is compared, so rewording an error in Parse breaks these tables.
void expectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Some inputs run to hundreds of thousands of bytes; the cut keeps a failure's output
    // readable.
    SCOPED_TRACE(c.input.substr(0, 200));
    auto m = Parse(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(m.has_value()) << m.error().message;
    } else {
      // An input accepted by mistake has no error to read, so this leaves the helper, and the
      // cases after it in the table do not run.
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().message, c.error);
    }
  }
}

TEST(Parse, ReadsEveryFieldInFileOrder) {
  // The digits of kSum in upper case: the digest is accepted so and, as checked below, kept as
  // written rather than lowered.
  std::string upper = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
  // files comes before version, so Parse cannot depend on the order of keys. The first size is the
  // largest an int64_t holds, and the name "b" comes twice.
  auto m = Parse(R"({"files":[)" + entry(R"("b")", "9223372036854775807", upper) + "," +
                 entry(R"("a")", "0") + "," + entry(R"("b")", "7") +
                 R"(],"created":"2026-12-15T04:51:55Z","version":"  "})");
  ASSERT_TRUE(m.has_value()) << m.error().message;
  // A version of two spaces is neither trimmed nor taken for a missing one.
  EXPECT_EQ(m->Version, "  ");
  EXPECT_EQ(m->Created, "2026-12-15T04:51:55Z");
  ASSERT_EQ(m->Files.size(), 3u);
  EXPECT_EQ(m->Files[0].Name, "b");
  EXPECT_EQ(m->Files[0].Size, INT64_MAX);
  EXPECT_EQ(m->Files[0].SHA256, upper);
  EXPECT_EQ(m->Files[1].Name, "a");
  // The second "b" keeps its own place and size; repeated names are not merged or refused.
  EXPECT_EQ(m->Files[2].Size, 7);
}

TEST(Parse, KeysMatchWithoutRegardToCaseAndTheLastDuplicateWins) {
  auto m = Parse(R"({"VERSION":"1","Version":"2","FILES":[{"NAME":"x","Sha256":")" + kSum +
                 R"(","\u017fize":5}],"files":[{"name":"y","size":6,"sha256":")" + kSum +
                 R"("}]})");
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(m->Version, "2");
  // The later array replaces the earlier one: appending would give two files, x and y.
  ASSERT_EQ(m->Files.size(), 1u);
  EXPECT_EQ(m->Files[0].Name, "y");
  EXPECT_EQ(m->Files[0].Size, 6);
}

TEST(Parse, OnlyTheFirstValueIsRead) {
  // Text after the first complete value is ignored, even when it is not valid JSON. Input with no
  // value at all gives "EOF", and a value cut short gives "unexpected EOF", even inside a literal
  // such as tru. Columns count from 1: in the second line of the trux case, the t stands at 13 and
  // the wrong x at 16.
  expectCases({
      {kGood + "\n" + R"({"version":"")" + "\n", ""},
      {kGood + "\xff\xfe garbage {[", ""},
      {" \t\r\n" + kGood, ""},
      {"", "manifest.json: EOF"},
      {" \r\n\t ", "manifest.json: EOF"},
      {kGood.substr(0, kGood.size() - 1), "manifest.json: unexpected EOF"},
      {R"({"version":"1","fi)", "manifest.json: unexpected EOF"},
      {R"({"version":tru)", "manifest.json: unexpected EOF"},
      {R"({"version":"1)", "manifest.json: unexpected EOF"},
      {"{\n \"version\": trux}",
       "manifest.json: syntax error at line 2, column 16: invalid literal"},
      {"\xEF\xBB\xBF" + kGood,
       "manifest.json: syntax error at line 1, column 1: a byte order mark before the value"},
  });
}

TEST(Parse, RefusesUnknownKeysAndWrongTypes) {
  // A size must be written as a plain integer: 1.0 and 1e3 are refused although their values are
  // whole, and so are the numbers one beyond either end of int64_t. Messages quote a number as it
  // was written, cut after 32 characters, so 40 nines show as 32 and an ellipsis.
  expectCases({
      {R"({"versions":"1"})", R"(manifest.json: json: unknown field "versions")"},
      {manifest(R"({"name":"a","mode":420,"size":0,"sha256":")" + kSum + R"("})"),
       R"(manifest.json: json: unknown field "mode")"},
      {R"({"version":"1","files":[],"a\nb":1})", R"(manifest.json: json: unknown field "a\nb")"},
      {"[]", "manifest.json: json: the manifest must be an object, not an array"},
      {R"("x")", "manifest.json: json: the manifest must be an object, not a string"},
      {R"({"version":1})", "manifest.json: json: version must be a string, not the number 1"},
      {R"({"created":true})", "manifest.json: json: created must be a string, not a boolean"},
      {R"({"files":{}})", "manifest.json: json: files must be an array, not an object"},
      {manifest("[]"), "manifest.json: json: files[0] must be an object, not an array"},
      {manifest(entry(R"("a")") + ",3"),
       "manifest.json: json: files[1] must be an object, not the number 3"},
      {manifest(entry("5")), "manifest.json: json: files[0].name must be a string, not the number 5"},
      {manifest(entry(R"("a")", R"("5")")),
       "manifest.json: json: files[0].size must be a 64-bit integer, not a string"},
      {manifest(entry(R"("a")", "1.0")),
       "manifest.json: json: files[0].size must be a 64-bit integer, not the number 1.0"},
      {manifest(entry(R"("a")", "1e3")),
       "manifest.json: json: files[0].size must be a 64-bit integer, not the number 1e3"},
      {manifest(entry(R"("a")", "9223372036854775808")),
       "manifest.json: json: files[0].size must be a 64-bit integer, not the number "
       "9223372036854775808"},
      {manifest(entry(R"("a")", "-9223372036854775809")),
       "manifest.json: json: files[0].size must be a 64-bit integer, not the number "
       "-9223372036854775809"},
      {manifest(entry(R"("a")", std::string(40, '9'))),
       "manifest.json: json: files[0].size must be a 64-bit integer, not the number " +
           std::string(32, '9') + "\u2026"},
      {manifest(entry(R"("a")", "{}")),
       "manifest.json: json: files[0].size must be a 64-bit integer, not an object"},
  });
}

TEST(Parse, ReportsTheRightOneOfSeveralDecodingErrors) {
  // A semantic error can be reported only once the whole value has proved sound, so it has to be
  // held while the scan goes on. In the syntax case the '[' is character 28 and the stray '}' is
  // 29.
  expectCases({
      // The first semantic error in document order.
      {R"({"x":1,"version":2})", R"(manifest.json: json: unknown field "x")"},
      {R"({"version":2,"x":1})", "manifest.json: json: version must be a string, not the number 2"},
      // Nothing inside a skipped value counts, however deep.
      {R"({"extra":{"deep":[1,{"y":[true]}]},"version":"1","files":[)" + entry(R"("a")") + "]}",
       R"(manifest.json: json: unknown field "extra")"},
      // A syntax error anywhere in the value wins over everything.
      {R"({"x":1,"version":2,"files":[}])", "manifest.json: syntax error at line 1, column 29: "
                                           "unexpected '}'; expected '[', '{', or a literal"},
      {R"({"x":1,"version":2,"files":[)", "manifest.json: unexpected EOF"},
  });
}

TEST(Parse, NullLeavesThingsEmpty) {
  // A null leaves the field at its default. A null size is therefore 0 and accepted, while a null
  // version, name or digest fails as an empty one. The version is checked before the files, which
  // is why {} complains of the version alone.
  expectCases({
      {"null", "manifest.json names no version"},
      {" null trailing", "manifest.json names no version"},
      {R"({"version":null,"files":null})", "manifest.json names no version"},
      {manifest(entry(R"("a")"), "null"), "manifest.json names no version"},
      {R"({"version":"1","files":null})", "manifest.json lists no files"},
      {manifest(""), "manifest.json lists no files"},
      {"{}", "manifest.json names no version"},
      {manifest("null"), "manifest.json has an entry with no name"},
      {manifest(entry(R"("a")", "null")), ""},
      {manifest(entry(R"("a")") + R"(,{"name":"b","size":0,"sha256":null})"),
       "manifest.json: b has no usable sha256"},
  });
}

TEST(Parse, ValidatesEveryEntryInOrder) {
  // notHex keeps the length of 64, so it passes the length check and reaches the one for hex
  // digits; the other two fail on length.
  std::string sum63 = kSum.substr(1), sum65 = kSum + "0", notHex = "g" + kSum.substr(1);
  // Within an entry the digest is judged before the size, so -1 with a bad digest reports the
  // digest. The first bad entry ends the check: b's size is reported, not the empty name after it.
  // Only the exact names "." and ".." are refused for their dots.
  expectCases({
      {manifest(entry(R"("")")), "manifest.json has an entry with no name"},
      {manifest(entry(R"("a/b")")), R"(manifest.json names a path rather than a file: "a/b")"},
      {manifest(entry(R"("a\\b")")), R"(manifest.json names a path rather than a file: "a\\b")"},
      {manifest(entry(R"("/")")), R"(manifest.json names a path rather than a file: "/")"},
      {manifest(entry(R"(".")")), R"(manifest.json names a path rather than a file: ".")"},
      {manifest(entry(R"("..")")), R"(manifest.json names a path rather than a file: "..")"},
      {manifest(entry(R"("...")") + "," + entry(R"(".hidden")") + "," + entry(R"("x..y")")), ""},
      {manifest(entry(R"("a")", "0", sum63)), "manifest.json: a has no usable sha256"},
      {manifest(entry(R"("a")", "0", sum65)), "manifest.json: a has no usable sha256"},
      {manifest(entry(R"("a")", "0", notHex)), "manifest.json: the sha256 for a is not hex"},
      {manifest(entry(R"("a")", "-1")), "manifest.json: a has a negative size"},
      {manifest(entry(R"("a")", "-1", notHex)), "manifest.json: the sha256 for a is not hex"},
      {manifest(entry(R"("a")") + "," + entry(R"("b")", "-1") + "," + entry(R"("")")),
       "manifest.json: b has a negative size"},
  });
}

TEST(Parse, HostileNestingAndLengthAreBounded) {
  // Deep enough that a decoder using a stack frame for each level would risk overflowing the
  // stack; here the nesting must end in an ordinary error.
  const size_t depth = 200000;
  std::string deep = std::string(depth, '[') + std::string(depth, ']');
  expectCases({
      {R"({"junk":)" + deep + "}", R"(manifest.json: json: unknown field "junk")"},
      {deep, "manifest.json: json: the manifest must be an object, not an array"},
      {std::string(depth, '['), "manifest.json: unexpected EOF"},
      {manifest(entry('"' + std::string(200000, 'n') + '"', "0", "x")),
       "manifest.json: " + std::string(200000, 'n') + " has no usable sha256"},
  });
}

TEST(Lookup, FindsTheFirstExactName) {
  // Two entries share the name "a", and their sizes, 1 and 3, tell which one was found.
  auto m = Parse(manifest(entry(R"("a")", "1") + "," + entry(R"("B")", "2") + "," +
                          entry(R"("a")", "3")));
  ASSERT_TRUE(m.has_value()) << m.error().message;
  ASSERT_NE(m->Lookup("a"), nullptr);
  EXPECT_EQ(m->Lookup("a")->Size, 1);
  // The result points into the manifest's own Files, not at a copy, so it is good only while the
  // manifest lives and that vector is left unchanged.
  EXPECT_EQ(Lookup(&*m, "B"), &m->Files[1]);
  // Unlike the JSON keys, file names are matched with regard to case, and the next check shows
  // that they are not trimmed.
  EXPECT_EQ(m->Lookup("b"), nullptr);
  EXPECT_EQ(m->Lookup("a "), nullptr);
  EXPECT_EQ(m->Lookup(""), nullptr);
  EXPECT_EQ(Lookup(nullptr, "a"), nullptr);
}

}  // namespace
}  // namespace varo::relsign
