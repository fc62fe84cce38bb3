/*
 * Pins down the JSON reader, the typed getters and the writer, down to exact message texts and
 * byte offsets. Refused inputs run as rows of Bad through one parameterised test, while accepted
 * documents are parsed, dumped and parsed again and must come back equal. The getters are tried on
 * parsed values, and their errors carry a path that is put together from the inside outwards.
 * Writer tests chain calls and collect the text with take(), which needs a finished document; a
 * wrong order of calls ends the process and is checked by death tests.
 */
#include "velmorrith/support/json.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace json = velmorrith::json;
using namespace std::string_literals;

// One refused input with the exact error it must give. The offset is a zero-based byte position,
// not a character count.
struct Bad {
  // Has to be a std::string, since some rows hold NUL bytes and a plain C string would end at the
  // first of them.
  std::string input;
  std::string message;
  std::size_t offset;
};

// gtest finds this by argument-dependent lookup and uses it to show a failing row; without it the
// parameter would be printed as raw object bytes.
void PrintTo(const Bad& b, std::ostream* os) { *os << '"' << b.input << '"'; }

class ParseRefuses : public ::testing::TestWithParam<Bad> {};

TEST_P(ParseRefuses, WithMessageAndOffset) {
  const Bad& b = GetParam();
  const auto r = json::parse(b.input);
  // Stops here on an accepted input, because the checks below read the error, which a successful
  // result does not have. The dump is evaluated only on failure, when a value is there to print.
  ASSERT_FALSE(r.has_value()) << json::dump(*r);
  EXPECT_EQ(r.error().message, b.message);
  EXPECT_EQ(r.error().offset, b.offset);
}

// Input that ends too early is reported at its length: `{"a":` has 5 bytes and gives 5. A wrong
// character is reported at its own position, so `trux` gives 3. A number out of range is reported
// where the number starts, sign included, so `[0,-1e400]` gives 3, while a malformed number points
// at the byte that breaks it, as `-01` does with 2.
INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseRefuses,
    ::testing::Values(
        Bad{"", "unexpected end of input", 0}, Bad{" \t\r\n", "unexpected end of input", 4},
        Bad{"[", "unexpected end of input", 1}, Bad{"{\"a\":", "unexpected end of input", 5},
        Bad{"[1,", "unexpected end of input", 3}, Bad{"tru", "unexpected end of input", 3},
        Bad{"\"abc", "unexpected end of input", 4}, Bad{"\"\\u00", "unexpected end of input", 5},
        Bad{"1.", "unexpected end of input", 2}, Bad{"trux", "unexpected character 'x'", 3},
        Bad{"nulL", "unexpected character 'L'", 3}, Bad{"{a:1}", "unexpected character 'a'", 1},
        Bad{"NaN", "unexpected character 'N'", 0}, Bad{"Infinity", "unexpected character 'I'", 0},
        Bad{"+1", "unexpected character '+'", 0}, Bad{".5", "unexpected character '.'", 0},
        Bad{"/*c*/1", "unexpected character '/'", 0}, Bad{"[1] // c", "unexpected character '/'", 4},
        Bad{"\xC3\xA9", "unexpected byte 0xC3", 0}, Bad{"\xEF\xBB\xBF{}", "unexpected byte 0xEF", 0},
        Bad{"01", "invalid number", 1}, Bad{"-01", "invalid number", 2}, Bad{"[1-2]", "invalid number", 2},
        Bad{"-x", "invalid number", 1}, Bad{"1.x", "invalid number", 2}, Bad{"1ex", "invalid number", 2},
        Bad{"1e400", "number out of range", 0}, Bad{"[0,-1e400]", "number out of range", 3},
        Bad{"1" + std::string(400, '0'), "number out of range", 0},
        Bad{"[1,]", "expected a value", 3}, Bad{"{\"a\":}", "expected a value", 5}, Bad{"]", "expected a value", 0},
        Bad{"{1:2}", "expected a string key", 1}, Bad{"{\"a\":1,}", "expected a string key", 7},
        Bad{"{\"a\" 1}", "expected ':'", 5}, Bad{"[1 2]", "expected ',' or ']'", 3},
        Bad{"{\"a\":1 \"b\":2}", "expected ',' or '}'", 7}, Bad{"1 2", "trailing characters after the value", 2},
        Bad{"{} {}", "trailing characters after the value", 3}, Bad{"truex", "unexpected character 'x'", 4}));

INSTANTIATE_TEST_SUITE_P(
    Strings, ParseRefuses,
    ::testing::Values(Bad{"\"a\tb\"", "unescaped control character U+0009 in string", 2},
                      Bad{"\"\x1F\"", "unescaped control character U+001F in string", 1},
                      Bad{"\"a\\x\"", "invalid escape in string", 3},
                      Bad{"\"\\u12g4\"", "invalid \\u escape in string", 5},
                      Bad{"\"\\uD800\"", "unpaired surrogate in string", 7},
                      Bad{"\"\\uDC00\"", "unpaired surrogate in string", 6},
                      Bad{"\"\\uD800\\u0041\"", "unpaired surrogate in string", 12},
                      Bad{"\"\xC3\x28\"", "invalid UTF-8 in string", 2},       // missing continuation
                      Bad{"\"\xC0\xAF\"", "invalid UTF-8 in string", 1},       // overlong
                      Bad{"\"\xE0\x80\xAF\"", "invalid UTF-8 in string", 2},   // overlong, 3 bytes
                      Bad{"\"\xED\xA0\x80\"", "invalid UTF-8 in string", 2},   // encoded surrogate
                      Bad{"\"\xF4\x90\x80\x80\"", "invalid UTF-8 in string", 2},  // above U+10FFFF
                      Bad{"\"\x80\"", "invalid UTF-8 in string", 1},           // lone continuation
                      Bad{"\"\xF0\x9F\x98\"", "invalid UTF-8 in string", 4},   // truncated
                      Bad{"{\"k\xFF\":1}", "invalid UTF-8 in string", 3}));    // in a key

// nlohmann ends its input at a NUL byte; the reader must not.
INSTANTIATE_TEST_SUITE_P(Nul, ParseRefuses,
                         ::testing::Values(Bad{"1\0"s, "unexpected byte 0x00", 1},
                                           Bad{"{} \0 {}"s, "unexpected byte 0x00", 3},
                                           Bad{"[\0]"s, "unexpected byte 0x00", 1},
                                           Bad{"tr\0e"s, "unexpected byte 0x00", 2},
                                           Bad{"\"a\0\""s, "unescaped control character U+0000 in string", 2}));

// The offset is that of the opening quote of the second key: in `{"a":1,"a":2}` that is byte 7.
// Keys are compared after decoding, and the message escapes the key again, so a newline shows as
// `\n` instead of breaking the line.
INSTANTIATE_TEST_SUITE_P(
    DuplicateKeys, ParseRefuses,
    ::testing::Values(Bad{"{\"a\":1,\"a\":2}", "duplicate key \"a\"", 7},
                      Bad{"{\"a\":1,\"\\u0061\":2}", "duplicate key \"a\"", 7},  // same key once decoded
                      Bad{"[1,{\"b\":{\"c\":1,\"c\":[]}}]", "duplicate key \"c\"", 15},
                      Bad{"{\"q\\\"\\\\\":1, \"q\\\"\\\\\":2}", "duplicate key \"q\\\"\\\\\"", 12},
                      Bad{"{\"\\n\":1,\"\\n\":2}", "duplicate key \"\\n\"", 8}));

// Takes each document through parse, dump and a second parse. The first comparison fixes the
// compact text, the last one shows that this text still stands for the same value.
TEST(JsonParse, AcceptsValidDocumentsAndKeepsTheirOrder) {
  struct Good {
    std::string input;
    std::string compact;
  };
  const Good cases[] = {
      {"null", "null"},
      {" true ", "true"},
      {"false\n", "false"},
      {"0", "0"},
      {"-0", "0"},  // an integer: no sign kept
      {"-0.0", "-0.0"},
      {"1.5e3", "1500.0"},
      {"1E-2", "0.01"},
      {"1e-400", "0.0"},  // underflow reads as zero
      {"\"\"", "\"\""},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\\"\\\\/\\b\\f\\n\\r\\t\""},
      {"\"\\u0000\\u001f\\u007f\"", "\"\\u0000\\u001f\x7f\""},
      {"\"\\u00e9\\u20AC\\ud83d\\ude00\"", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\"\xF4\x8F\xBF\xBF\"", "\"\xF4\x8F\xBF\xBF\""},  // U+10FFFF
      {"[]", "[]"},
      {"{}", "{}"},
      {" [ 1 , [ ] , { } ] ", "[1,[],{}]"},
      {"{\"z\":1,\"a\":{\"y\":2,\"b\":3},\"m\":[{\"k\":null}]}", "{\"z\":1,\"a\":{\"y\":2,\"b\":3},\"m\":[{\"k\":null}]}"},
      {"{\"a\":{\"x\":1},\"b\":{\"x\":2}}", "{\"a\":{\"x\":1},\"b\":{\"x\":2}}"},  // same key, other objects
  };
  for (const Good& c : cases) {
    const auto v = json::parse(c.input);
    ASSERT_TRUE(v.has_value()) << c.input << ": " << v.error().text();
    const std::string out = json::dump(*v);
    EXPECT_EQ(out, c.compact) << c.input;
    const auto again = json::parse(out);
    ASSERT_TRUE(again.has_value()) << out;
    // Compares values, not text. Since an integer and a double of equal size are different values,
    // this also catches a number that changes its type on the way.
    EXPECT_EQ(*again, *v) << out;
  }
}

TEST(JsonParse, ObjectMembersKeepDocumentOrder) {
  const auto v = json::parse(R"({"z":1,"a":2,"m":3,"b":{"y":1,"x":2}})");
  ASSERT_TRUE(v.has_value());
  // Refers to storage inside `v`, so `v` has to outlive it.
  const json::Object& o = *v->if_object();
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(o[0].key, "z");
  EXPECT_EQ(o[1].key, "a");
  EXPECT_EQ(o[2].key, "m");
  EXPECT_EQ(o[3].value.if_object()->front().key, "y");
  EXPECT_EQ(v->find("m")->as_int64(), 3);
  // A missing key gives a null pointer, so callers have to test the result of find() before using
  // it.
  EXPECT_EQ(v->find("nope"), nullptr);
}

// Walks along the edges of the 64-bit ranges. Integers from the lowest int64 to the highest uint64
// stay exact; one step outside either end, the number becomes a double.
TEST(JsonParse, IntegersStayExactAndFractionsAreDoubles) {
  const auto v = json::parse(
      "[-9223372036854775808, 9223372036854775807, 9223372036854775808, 18446744073709551615,"
      " 18446744073709551616, -9223372036854775809, 1.0, 1e2, 0]");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  const json::Array& a = *v->if_array();
  EXPECT_EQ(a[0].as_int64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(a[0].as_uint64(), std::nullopt);
  EXPECT_EQ(a[1].as_int64(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(a[1].as_uint64(), 9223372036854775807u);
  // This is 2^63, one more than int64 can hold, so the signed getter gives nothing while the
  // unsigned one below still has the exact value.
  EXPECT_EQ(a[2].as_int64(), std::nullopt);
  EXPECT_EQ(a[2].as_uint64(), 9223372036854775808u);
  EXPECT_EQ(a[3].as_uint64(), std::numeric_limits<std::uint64_t>::max());
  // Beyond 64 bits a number can only be a double, like one with a fraction or exponent.
  for (std::size_t i : {4u, 5u, 6u, 7u}) {
    EXPECT_EQ(a[i].type(), json::Type::floating) << i;
    EXPECT_FALSE(a[i].is_integer()) << i;
  }
  // 2^64 is a power of two and so has an exact double, which makes plain equality fair here.
  EXPECT_EQ(*a[4].if_double(), 18446744073709551616.0);
  EXPECT_EQ(*a[6].if_double(), 1.0);
  EXPECT_TRUE(a[8].is_integer());
  // -9223372036854775809 has no exact double and rounds to -2^63, hence the last digit 8 in the
  // output. The added `.0` keeps it a double when read again.
  EXPECT_EQ(json::dump(*v),
            "[-9223372036854775808,9223372036854775807,9223372036854775808,18446744073709551615,"
            "18446744073709551616.0,-9223372036854775808.0,1.0,100.0,0]");
  // The same integer built as signed or unsigned is one value.
  EXPECT_EQ(json::Value(5u), json::Value(5));
  // Integer and double are kept apart in comparisons even where the numbers are equal.
  EXPECT_NE(json::Value(5), json::Value(5.0));
}

TEST(JsonParse, NegativeZeroKeepsItsSign) {
  const auto v = json::parse("-0.0");
  ASSERT_TRUE(v.has_value());
  ASSERT_NE(v->if_double(), nullptr);
  // Looks at the sign bit because `-0.0 == 0.0` holds for doubles, so an ordinary comparison would
  // not notice a lost sign.
  EXPECT_TRUE(std::signbit(*v->if_double()));
  // Equality of values is therefore stricter than that of doubles: zeros of different sign are not
  // equal.
  EXPECT_NE(*v, json::Value(0.0));
  EXPECT_EQ(json::dump(*v), "-0.0");
}

TEST(JsonParse, DuplicateKeysAfterManyMembersAreFound) {
  // Large objects switch from a scan to a hash set; both must catch the repeat.
  std::string doc = "{";
  for (int i = 0; i < 40; ++i) doc += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Taken before the repeated key is appended, so it is the offset of that key's opening quote,
  // where the error must point.
  const std::size_t at = doc.size();
  doc += "\"k3\":0}";
  const auto r = json::parse(doc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), (json::ParseError{"duplicate key \"k3\"", at}));
  EXPECT_EQ(r.error().text(), "duplicate key \"k3\" at byte " + std::to_string(at));

  // Swaps the four bytes `"k3"` for a key that the loop did not produce. The rest of the text
  // stays as it was, so success now shows that the repeat alone caused the refusal.
  doc.replace(at, 4, "\"kx\"");
  EXPECT_TRUE(json::parse(doc).has_value());
}

TEST(JsonParse, LongDuplicateKeyIsCutInTheMessage) {
  const std::string key = std::string(99, 'a') + "\xC3\xA9" + std::string(50, 'b');  // a two-byte character straddles byte 100
  const auto r = json::parse("{\"" + key + "\":1,\"" + key + "\":2}");
  ASSERT_FALSE(r.has_value());
  // A cut at 100 bytes would keep 0xC3 without its second byte and make the message invalid UTF-8,
  // so the cut moves back to 99. The dots stand outside the closing quote and cannot be taken for
  // part of the key.
  EXPECT_EQ(r.error().message, "duplicate key \"" + std::string(99, 'a') + "\"...");
}

TEST(JsonParse, KeepModeKeepsDuplicatesInOrder) {
  json::Options keep;
  keep.duplicate_keys = json::DuplicateKeys::keep;
  const auto v = json::parse(R"({"a":1,"b":2,"a":3})", keep);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->if_object()->size(), 3u);
  // With duplicates kept, find() returns the first match, 1 and not 3; the later member can be
  // reached only by going through the object.
  EXPECT_EQ(v->find("a")->as_int64(), 1);
  EXPECT_EQ(json::dump(*v), R"({"a":1,"b":2,"a":3})");
}

// Arrays and objects count towards one common limit, scalars do not count at all.
TEST(JsonParse, DepthLimit) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(json::parse(nested(128)).has_value());
  // The 129th bracket is at offset 128, so the error points at the bracket that goes too deep,
  // before any closing bracket is read.
  const auto deep = json::parse(nested(129));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), (json::ParseError{"nesting deeper than 128 levels", 128}));

  json::Options two;
  two.max_depth = 2;
  EXPECT_TRUE(json::parse("[{\"a\":1}]", two).has_value());
  // The third opening brace is at byte 10; the two before it, at 0 and 5, use up the limit of 2.
  EXPECT_EQ(json::parse(R"({"a":{"b":{}}})", two).error(), (json::ParseError{"nesting deeper than 2 levels", 10}));
  json::Options flat;
  // Zero is a real limit and does not mean unlimited: any array or object is refused, even an
  // empty one.
  flat.max_depth = 0;
  EXPECT_TRUE(json::parse("\"only scalars\"", flat).has_value());
  EXPECT_EQ(json::parse("[]", flat).error().offset, 0u);

  // Hostile nesting fails at the limit instead of using the stack.
  const auto hostile = json::parse(std::string(1'000'000, '['));
  ASSERT_FALSE(hostile.has_value());
  EXPECT_EQ(hostile.error().offset, 128u);
}

TEST(JsonParse, SizeLimit) {
  json::Options small;
  small.max_bytes = 8;
  // Exactly 8 bytes, so the limit is inclusive. The next input has 9 and is refused with the limit
  // itself as the offset.
  EXPECT_TRUE(json::parse("[1,2,30]", small).has_value());
  EXPECT_EQ(json::parse("[1,2,300]", small).error(), (json::ParseError{"input larger than 8 bytes", 8}));
}

// ---------------------------------------------------------------------------------------------

TEST(JsonAccess, TypedGettersNameTheKeyAndTheFoundValue) {
  const auto v = json::parse(
      R"({"n":4294967296,"neg":-1,"f":1.0,"s":"x","b":true,"arr":[1],"obj":{},"nul":null,"big":18446744073709551615})");
  ASSERT_TRUE(v.has_value());
  constexpr std::uint64_t u32max = 4294967295u;

  EXPECT_EQ(json::get_uint(*v, "n", 0, std::numeric_limits<std::uint64_t>::max()), 4294967296u);
  // 4294967296 is one more than the highest value allowed. A number of the right type outside the
  // range is an "invalid value"; a wrong type is an "invalid type". The expected part is built
  // from the bounds passed in.
  EXPECT_EQ(json::get_uint(*v, "n", 0, u32max).error().text(),
            "n: invalid value: integer `4294967296`, expected an integer from 0 to 4294967295");
  EXPECT_EQ(json::get_uint(*v, "neg", 0, u32max).error().text(),
            "neg: invalid value: integer `-1`, expected an integer from 0 to 4294967295");
  // Both bounds are inclusive: -1 is accepted as the lowest value of the range.
  EXPECT_EQ(json::get_int(*v, "neg", -1, 0), -1);
  // The value does not fit in int64, yet the message must show it unsigned and in full. Only
  // `message` is compared here; text() would put the key in front.
  EXPECT_EQ(json::get_int(*v, "big", INT64_MIN, INT64_MAX).error().message,
            "invalid value: integer `18446744073709551615`, expected an integer from -9223372036854775808 to "
            "9223372036854775807");
  // A double is refused even if it is a whole number, so `1.0` does not pass as the integer 1.
  EXPECT_EQ(json::get_int(*v, "f", 0, 10).error().text(),
            "f: invalid type: floating point `1.0`, expected an integer from 0 to 10");
  EXPECT_EQ(json::get_int(*v, "s", 0, 10).error().text(),
            "s: invalid type: string \"x\", expected an integer from 0 to 10");
  EXPECT_EQ(json::get_number(*v, "f"), 1.0);
  // The other direction is allowed: get_number() takes an integer and gives it as a double.
  EXPECT_EQ(json::get_number(*v, "neg"), -1.0);
  EXPECT_EQ(json::get_string(*v, "s"), "x");
  EXPECT_EQ(json::get_string(*v, "n").error().text(), "n: invalid type: integer `4294967296`, expected a string");
  EXPECT_EQ(json::get_bool(*v, "b"), true);
  EXPECT_EQ(json::get_bool(*v, "nul").error().text(), "nul: invalid type: null, expected a boolean");
  EXPECT_EQ(json::get_array(*v, "arr").value()->size(), 1u);
  EXPECT_EQ(json::get_array(*v, "obj").error().text(), "obj: invalid type: object, expected an array");
  EXPECT_EQ(json::get_object(*v, "arr").error().text(), "arr: invalid type: array, expected an object");
  // The path stays empty and the key is named in the message, because there is no value at that
  // key to point to.
  EXPECT_EQ(json::get_string(*v, "missing").error(), (json::ValueError{"", "missing field `missing`"}));
  // Here the container itself has the wrong type, so the key `k` appears nowhere in the error.
  EXPECT_EQ(json::get_string(json::Value(3), "k").error().text(), "invalid type: integer `3`, expected an object");
}

TEST(JsonAccess, PathsComposeWhenDescending) {
  json::ValueError e{"", "missing field `sha256`"};
  // Callers add path steps from the inside outwards, as an error travels up through the callers:
  // first the index 2, then the `parts` that holds it.
  e.under(2).under("parts");
  EXPECT_EQ(e.text(), "parts[2]: missing field `sha256`");
  json::ValueError f{"sha256", "invalid type: null, expected a string"};
  // Three steps in front of an existing path: index 0 lands next to `sha256`, index 1 before it,
  // and `parts` first. A dot separates a key from what precedes it, an index needs none.
  f.under(0).under(1).under("parts");
  EXPECT_EQ(f.path, "parts[1][0].sha256");
}

TEST(JsonAccess, DescribeFormsAndCutsLongStrings) {
  EXPECT_EQ(json::describe(json::Value()), "null");
  EXPECT_EQ(json::describe(json::Value(false)), "boolean `false`");
  EXPECT_EQ(json::describe(json::Value(-7)), "integer `-7`");
  EXPECT_EQ(json::describe(json::Value(2.5)), "floating point `2.5`");
  EXPECT_EQ(json::describe(json::Value("a\"b\n")), "string \"a\\\"b\\n\"");
  EXPECT_EQ(json::describe(json::Value(json::Array{})), "array");
  EXPECT_EQ(json::describe(json::Value(json::Object{})), "object");
  // Same cut as in the duplicate key message: 100 bytes are kept, then the closing quote, then the
  // dots.
  EXPECT_EQ(json::describe(json::Value(std::string(150, 'x'))), "string \"" + std::string(100, 'x') + "\"...");
}

// ---------------------------------------------------------------------------------------------

TEST(JsonWrite, KeysInWrittenOrderWithNesting) {
  json::Writer w;
  w.begin_object();
  w.key("zeta").value(1);
  // An empty optional writes null just as null() does, so the array gets two nulls from different
  // calls.
  w.key("alpha").begin_array().value("x").null().value(true).value(std::optional<int>()).end_array();
  w.key("mid").begin_object().end_object();
  w.key("opt").value(std::optional<double>(12.0));
  w.key("u").value(std::numeric_limits<std::uint64_t>::max());
  w.key("i").value(std::numeric_limits<std::int64_t>::min());
  w.end_object();
  ASSERT_TRUE(w.complete());
  // take() hands over the text and resets the writer, which is why complete() is false right after
  // it.
  EXPECT_EQ(w.take(),
            R"({"zeta":1,"alpha":["x",null,true,null],"mid":{},"opt":12.0,"u":18446744073709551615,)"
            R"("i":-9223372036854775808})");
  EXPECT_FALSE(w.complete());
  w.value(false);  // the writer is reusable after take()
  EXPECT_EQ(w.take(), "false");
}

TEST(JsonWrite, EscapesStringsAndReplacesInvalidUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // Bytes that begin a valid sequence but break off count as one unit: `E2 82` gives one
  // replacement character. Where the second byte can already not follow the first, each byte is
  // replaced separately, so `ED A0 80` gives three.
  const Case cases[] = {
      {"plain /", "\"plain /\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {"\x01\x1f"s + '\0', "\"\\u0001\\u001f\\u0000\""},
      {"\x7f", "\"\x7f\""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      // Each maximal ill-formed subpart becomes one U+FFFD.
      {"a\xFF" "b", "\"a" + fffd + "b\""},
      {"\xE2\x82", "\"" + fffd + "\""},
      {"\xE2\x82x", "\"" + fffd + "x\""},
      {"\xC0\xAF", "\"" + fffd + fffd + "\""},
      {"\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},
      {"\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},
      {"\xF0\x9F\x98", "\"" + fffd + "\""},
      {"\x80\x80", "\"" + fffd + fffd + "\""},
  };
  for (const Case& c : cases) {
    std::string out;
    // Appends to what the string already holds and writes the surrounding quotes itself.
    json::append_quoted(out, c.in);
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(json::parse(out).has_value()) << out;  // always valid JSON and UTF-8
  }
  json::Writer w;
  // Keys go through the same escaping and repair as values.
  w.begin_object().key("k\xFF\n").value("v").end_object();
  EXPECT_EQ(w.take(), "{\"k" + fffd + "\\n\":\"v\"}");
}

TEST(JsonWrite, FloatsInTheShortestFormOfTheirOwnType) {
  struct F {
    float value;
    const char* text;
  };
  // The digits must be the fewest that identify the float. Widened to double first, 0.1f would
  // come out as 0.10000000149011612.
  const F floats[] = {{0.1f, "0.1"},
                      {1.1f, "1.1"},
                      {1e-45f, "1e-45"},
                      {3.4028235e38f, "3.4028235e+38"},
                      {16777216.f, "16777216.0"},
                      {-2.f, "-2.0"},
                      {-0.f, "-0.0"}};
  for (const F& f : floats) {
    json::Writer w;
    w.value(f.value);
    const std::string out = w.take();
    EXPECT_EQ(out, f.text);
    // Reads the text back as a float to show that the short form loses nothing. The sign of zero
    // is covered by the text comparison above, since -0 and 0 compare equal here.
    EXPECT_EQ(std::strtof(out.c_str(), nullptr), f.value) << out;
  }
  struct D {
    double value;
    const char* text;
  };
  // The row with 1.1f widened to double is the counterpart of the float table: the same number
  // needs more digits once it is a double.
  const D doubles[] = {{0.1, "0.1"},
                       {12.0, "12.0"},
                       {0.30000000000000004, "0.30000000000000004"},
                       {static_cast<double>(1.1f), "1.100000023841858"},
                       {5e-324, "5e-324"},
                       {1.7976931348623157e308, "1.7976931348623157e+308"},
                       {1e21, "1e+21"},
                       {123456789012.5, "123456789012.5"}};
  for (const D& d : doubles) {
    const std::string out = json::dump(json::Value(d.value));
    EXPECT_EQ(out, d.text);
    const auto back = json::parse(out);
    ASSERT_TRUE(back.has_value()) << out;
    EXPECT_EQ(back->as_double(), d.value) << out;
  }
  // JSON has no notation for NaN or infinity, so they are written as null. Such a value does not
  // survive a round trip as a number.
  const double inf = std::numeric_limits<double>::infinity();
  json::Writer w;
  w.begin_array()
      .value(std::nan(""))
      .value(inf)
      .value(-inf)
      .value(std::numeric_limits<float>::quiet_NaN())
      .value(std::numeric_limits<float>::infinity())
      .end_array();
  EXPECT_EQ(w.take(), "[null,null,null,null,null]");
  EXPECT_EQ(json::dump(json::Value(inf)), "null");
}

TEST(JsonWrite, DumpRoundTripsParsedDocuments) {
  // Chosen for what is easily lost: the highest uint64, empty keys, a surrogate pair and
  // exponents.
  const char* docs[] = {
      R"({"format":1,"parts":[{"ordinal":0,"sha256":"ab","bytes":18446744073709551615}],"x":-0.5e-3})",
      R"([[],[[]],{"":{"":""}},"\u2028\ud834\udd1e",true,false,null,-123,4.5e100])",
  };
  for (const char* doc : docs) {
    const auto v = json::parse(doc);
    ASSERT_TRUE(v.has_value()) << doc;
    const std::string once = json::dump(*v);
    const auto back = json::parse(once);
    ASSERT_TRUE(back.has_value()) << once;
    EXPECT_EQ(*back, *v);
    // Compared with the first dump and not with the source, whose spelling may differ, as
    // `-0.5e-3` does. Dumping must settle after one pass.
    EXPECT_EQ(json::dump(*back), once);
  }
}

// Substring matchers rather than regular expressions: glibc regexec can deadlock in a death
// test under the sanitizers.
TEST(JsonWriteDeathTest, MisuseAborts) {
  // Each statement runs in a child process, so the abort does not end the test program. The
  // matcher looks at what the child wrote to stderr.
  EXPECT_DEATH(
      {
        json::Writer w;
        w.begin_object().value(1);
      },
      testing::HasSubstr("without a key"));
  EXPECT_DEATH(
      {
        json::Writer w;
        w.begin_array().end_object();
      },
      testing::HasSubstr("end_object"));
  EXPECT_DEATH(
      {
        json::Writer w;
        w.key("a");
      },
      testing::HasSubstr("outside an object"));
  // A second top-level value is refused only while the first is still held; after take() the
  // writer accepts a new one.
  EXPECT_DEATH(
      {
        json::Writer w;
        w.value(1).value(2);
      },
      testing::HasSubstr("second top-level"));
  // The array is still open, so take() aborts instead of handing out half a document.
  EXPECT_DEATH(
      {
        json::Writer w;
        w.begin_array();
        (void)w.take();
      },
      testing::HasSubstr("take"));
}

}  // namespace
