/*
 * Checks how records described by field tables are read from JSON text or from a parsed value and
 * written back, down to exact output bytes and error messages. A type such as Sample supplies a
 * table of fields, a read_json that passes it to read_record and a write_json that passes it to
 * write_record; parse_text, from_value and to_text work through these overloads, nested types
 * included. The order of a table matters throughout: it sets the order of written keys, the
 * positions in the array form and which missing field is named first. The remaining tests drive
 * Writer and the number and string formatters directly, comparing what they append to a string.
 */
#include "common/json/record.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace velmora::json {
namespace {

// The enumerators serve as indexes into names in write_json, and the list given to read_enum is in
// the same order. Reordering one without the others would read or write the wrong colour.
enum class Color { red, green, blue };

// Matching is by exact case, so "Red" is refused. The list also supplies the wording of that
// error, and "Color" appears in the one for a value of the wrong type.
Status read_json(Source& s, Color& c) {
  return read_enum(s, c, "Color", {"red", "green", "blue"});
}
void write_json(Writer& w, Color c) {
  static const char* names[] = {"red", "green", "blue"};
  w.string(names[static_cast<int>(c)]);
}

struct Inner {
  std::string label;
  // Readers must hold this to 16 bits: 65535 round-trips below, while 65536 and -3 are refused as
  // invalid values and not wrapped.
  std::uint16_t port = 0;
};

// Built on the first call and shared by reference afterwards. The entry order is also the array
// form, so ["a",1] would be label and then port.
const std::vector<Field<Inner>>& inner_fields() {
  static const std::vector<Field<Inner>> f = {
      VELMORA_JSON_FIELD(Inner, label, kRequired),
      VELMORA_JSON_FIELD(Inner, port, kDefaulted),
  };
  return f;
}
Status read_json(Source& s, Inner& v) {
  return read_record(s, v, "Inner", inner_fields());
}
void write_json(Writer& w, const Inner& v) {
  write_record(w, v, inner_fields());
}

// The initializers are visible behaviour: a defaulted field left out of the text keeps its value
// from here, which is why enabled reads as true when absent.
struct Sample {
  std::optional<bool> flag;
  std::string name;
  std::uint64_t count = 0;
  double price = 0;
  bool enabled = true;
  Color color = Color::red;
  std::vector<Inner> items;
  std::map<std::string, bool> tags;
};

// Color, the sixth entry, is the last required one, so an array may end after six elements and
// leave items and tags at their defaults. Moving a required field further back would lengthen the
// shortest array accepted.
const std::vector<Field<Sample>>& sample_fields() {
  static const std::vector<Field<Sample>> f = {
      VELMORA_JSON_FIELD(Sample, flag, kDefaulted),    VELMORA_JSON_FIELD(Sample, name, kRequired),
      VELMORA_JSON_FIELD(Sample, count, kRequired),    VELMORA_JSON_FIELD(Sample, price, kDefaulted),
      VELMORA_JSON_FIELD(Sample, enabled, kDefaulted), VELMORA_JSON_FIELD(Sample, color, kRequired),
      VELMORA_JSON_FIELD(Sample, items, kDefaulted),   VELMORA_JSON_FIELD(Sample, tags, kDefaulted),
  };
  return f;
}
Status read_json(Source& s, Sample& v) {
  return read_record(s, v, "Sample", sample_fields());
}
void write_json(Writer& w, const Sample& v) {
  write_record(w, v, sample_fields());
}

// Folds success and failure into one string, so a case that wrongly parses shows "ok" against the
// expected message.
std::string error_of(std::string_view text) {
  auto r = parse_text<Sample>(text);
  return r.ok() ? "ok" : r.error().message;
}

TEST(JsonRecord, ReadsObjectWithDefaultsAndWritesEveryKeyInOrder) {
  // The keys come in an order unlike the table's, and the unknown one holds a nested value that
  // has to be skipped whole before the closing brace is reached.
  auto r = parse_text<Sample>(R"({"color":"blue","count":7,"name":"a","unknown":{"x":[1,{"y":null}]}})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->name, "a");
  EXPECT_EQ(r->count, 7u);
  EXPECT_TRUE(r->enabled);
  EXPECT_EQ(r->color, Color::blue);
  // Fields that were absent are written too: the empty optional as null, the price as 0.0 and the
  // containers as empty ones.
  EXPECT_EQ(to_text(*r),
            R"({"flag":null,"name":"a","count":7,"price":0.0,"enabled":true,"color":"blue","items":[],"tags":{}})");
}

TEST(JsonRecord, RoundTrips) {
  // Values at the awkward ends: a name that needs several kinds of escape, a count of
  // 18446744073709551615, which a double cannot hold exactly, and the largest 16-bit port.
  Sample s;
  s.flag = false;
  s.name = "x\"\\\n\x01";
  s.count = std::numeric_limits<std::uint64_t>::max();
  s.price = 0.3;
  s.enabled = false;
  s.color = Color::green;
  s.items = {Inner{"i", 65535}};
  s.tags = {{"k", true}};
  std::string text = to_text(s);
  auto back = parse_text<Sample>(text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  // Sample has no equality operator, so the second writing is compared with the first.
  EXPECT_EQ(to_text(*back), text);
}

TEST(JsonRecord, ErrorTexts) {
  struct Case {
    const char* label;
    const char* text;
    const char* error;
  };
  // Columns count bytes from 1 and restart on each line, and mostly name the last byte read: in
  // {"count":-1} the number fills columns 10 and 11, so the error says 11. A missing field is
  // noticed only at the closing brace, column 15 of {"color":"red"}, and name is reported before
  // count because it comes first in the table. The duplicate case ends at the colon in column 19,
  // which shows that the key is refused before a value is read.
  const Case cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"cut short", R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
      {"missing first required", R"({"color":"red"})", "missing field `name` at line 1 column 15"},
      {"missing later required", R"({"name":"a","color":"red"})", "missing field `count` at line 1 column 26"},
      {"duplicate before value", R"({"name":"a","name":)", "duplicate field `name` at line 1 column 19"},
      {"null for required text", R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {"null for defaulted bool", R"({"enabled":null})", "invalid type: null, expected a boolean at line 1 column 15"},
      {"string for integer", R"({"count":"7"})", "invalid type: string \"7\", expected u64 at line 1 column 12"},
      {"fraction for integer", R"({"count":7.0})",
       "invalid type: floating point `7.0`, expected u64 at line 1 column 12"},
      {"exponent for integer", R"({"count":2e5})",
       "invalid type: floating point `200000.0`, expected u64 at line 1 column 12"},
      {"negative for unsigned", R"({"count":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {"u16 overflow", R"({"items":[{"label":"a","port":65536}]})",
       "invalid value: integer `65536`, expected u16 at line 1 column 35"},
      {"enum case", R"({"color":"Red"})",
       "unknown variant `Red`, expected one of `red`, `green`, `blue` at line 1 column 14"},
      {"enum type", R"({"color":1})", "invalid type: integer `1`, expected enum Color at line 1 column 10"},
      {"not a record", "5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {"list not array", R"({"items":{}})", "invalid type: map, expected a sequence at line 1 column 9"},
      {"trailing value", R"({"name":"a","count":1,"color":"red"} {})", "trailing characters at line 1 column 38"},
      {"trailing comma", R"({"name":"a",})", "trailing comma at line 1 column 13"},
      {"array too short", R"([null,"a"])",
       "invalid length 2, expected struct Sample with 8 elements at line 1 column 10"},
      {"array too long", R"([null,"a",1,0,true,"red",[],{},5])", "trailing characters at line 1 column 31"},
      {"control char in string", "{\"name\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"bad escape", R"({"name":"\q"})", "invalid escape at line 1 column 11"},
      {"leading zero", R"({"count":01})", "invalid number at line 1 column 11"},
      {"bad literal", R"({"flag":tru})", "expected ident at line 1 column 12"},
      {"invalid utf8", "{\"name\":\"\xff\"}", "invalid unicode code point at line 1 column 10"},
      {"second line", "{\n\"count\":true}", "invalid type: boolean `true`, expected u64 at line 2 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.label;
}

TEST(JsonRecord, ArrayFormStopsAtRequiredFields) {
  // Ends after color, the last required field. The price is given as the integer 1, which a double
  // field accepts as 1.0.
  auto r = parse_text<Sample>(R"([true,"a",3,1,false,"green"])");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->flag, std::optional<bool>(true));
  EXPECT_EQ(r->price, 1.0);
  EXPECT_FALSE(r->enabled);
  EXPECT_TRUE(r->items.empty());
}

// A trailing optional that keeps its place in the array form, and a record
// of one field (whose length error is singular).
struct Policy {
  std::string mode;
  std::string model;
  // Its positional kind makes the two forms differ: an object may leave it out, but an array must
  // hold an element for it, even if only null.
  std::optional<std::string> baseline;
};

// Since the last entry is positional, an array must have all three elements: ["a"] fails with
// length 1 although model, the next field, is defaulted.
const std::vector<Field<Policy>>& policy_fields() {
  static const std::vector<Field<Policy>> f = {
      VELMORA_JSON_FIELD(Policy, mode, kRequired),
      VELMORA_JSON_FIELD(Policy, model, kDefaulted),
      VELMORA_JSON_FIELD(Policy, baseline, kPositional),
  };
  return f;
}
Status read_json(Source& s, Policy& v) {
  return read_record(s, v, "Policy", policy_fields());
}

struct Single {
  std::vector<std::string> only;
};

const std::vector<Field<Single>>& single_fields() {
  static const std::vector<Field<Single>> f = {VELMORA_JSON_FIELD(Single, only, kRequired)};
  return f;
}
Status read_json(Source& s, Single& v) {
  return read_record(s, v, "Single", single_fields());
}

// Counts the position of the first field the array lacks, not the elements read.
struct Positioned {
  bool flag = false;
  std::string id;
};

// The defaulted field comes before the required one so that the two ways of counting differ. For
// [] the first lacking field that matters is id, at position 1, so the error says length 1
// although no element was read; [true] gives the same 1.
const std::vector<Field<Positioned>>& positioned_fields() {
  static const std::vector<Field<Positioned>> f = {
      VELMORA_JSON_FIELD(Positioned, flag, kDefaulted),
      VELMORA_JSON_FIELD(Positioned, id, kRequired),
  };
  return f;
}
Status read_json(Source& s, Positioned& v) {
  return read_record(s, v, "Positioned", positioned_fields(), LengthCount::field_position);
}

// Does for a chosen record type what error_of does for Sample.
template <class T>
std::string error_in(std::string_view text) {
  auto r = parse_text<T>(text);
  return r.ok() ? "ok" : r.error().message;
}

TEST(JsonRecord, FieldPresenceKinds) {
  // The parses run while this table is being built, before the loop compares anything, so a crash
  // in one of them shows no label.
  const struct {
    const char* label;
    std::string error;
    const char* expected;
  } cases[] = {
      {"positional absent from object", error_in<Policy>(R"({"mode":"a"})"), "ok"},
      {"positional null in array", error_in<Policy>(R"(["a","m",null])"), "ok"},
      {"positional left off the array", error_in<Policy>(R"(["a","m"])"),
       "invalid length 2, expected struct Policy with 3 elements at line 1 column 9"},
      {"defaulted before positional", error_in<Policy>(R"(["a"])"),
       "invalid length 1, expected struct Policy with 3 elements at line 1 column 5"},
      {"one field, empty array", error_in<Single>("[]"),
       "invalid length 0, expected struct Single with 1 element at line 1 column 2"},
      {"one field, object without it", error_in<Single>("{}"), "missing field `only` at line 1 column 2"},
      {"one field, two elements", error_in<Single>(R"([[],[]])"), "trailing characters at line 1 column 4"},
      {"count by position", error_in<Positioned>("[]"),
       "invalid length 1, expected struct Positioned with 2 elements at line 1 column 2"},
      {"count by position, flag given", error_in<Positioned>("[true]"),
       "invalid length 1, expected struct Positioned with 2 elements at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error, c.expected) << c.label;

  auto object = parse_text<Policy>(R"({"mode":"a"})");
  ASSERT_TRUE(object.ok());
  // Reading the absent field succeeds and leaves the optional empty, the same state that a null
  // would give.
  EXPECT_EQ(object->baseline, std::nullopt);
  auto array = parse_text<Policy>(R"(["a","m","b"])");
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(array->baseline, std::optional<std::string>("b"));
  // A parsed value has no text position, so the message stops before the line and column that
  // parse_text adds.
  EXPECT_EQ(from_value<Single>(nlohmann::json::array()).error().message,
            "invalid length 0, expected struct Single with 1 element");
}

// Map keys are data, so a repeated one overwrites the earlier entry, whereas a repeated record
// field is an error.
TEST(JsonRecord, MapKeepsLastDuplicate) {
  auto r = parse_text<Sample>(R"({"name":"a","count":1,"color":"red","tags":{"x":true,"x":false}})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->tags.size(), 1u);
  EXPECT_FALSE(r->tags.at("x"));
}

TEST(JsonRecord, DeepNestingRefusedWithoutCrash) {
  // The brackets are never closed, so the refusal has to come from the depth count before the end
  // of the text is reached. They sit under an unknown key, which shows that skipped values are
  // counted as well.
  std::string deep = R"({"name":"a","count":1,"color":"red","junk":)" + std::string(100000, '[');
  // A search from position 0 that returns 0 means "starts with", which leaves the reported
  // position open.
  EXPECT_EQ(error_of(deep).rfind("recursion limit exceeded", 0), 0u);
  // One hundred arrays inside the record's own object must still pass, so the limit cannot be
  // lowered to 100 levels or fewer in total.
  std::string ok_depth =
      R"({"name":"a","count":1,"color":"red","junk":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_EQ(error_of(ok_depth), "ok");
  // This text is complete and well-formed, so depth is the only ground for refusing it. It covers
  // the reader that builds a generic value, apart from the one that skips.
  auto any = parse_text<nlohmann::json>(std::string(5000, '[') + std::string(5000, ']'));
  ASSERT_FALSE(any.ok());
  EXPECT_EQ(any.error().message.rfind("recursion limit exceeded", 0), 0u);
}

TEST(JsonRecord, AnyValueKeepsContent) {
  auto v = parse_text<nlohmann::json>(R"( {"b":[1,-2,3.5,"\u00e9\ud83d\ude00",null,true],"a":{}} )");
  ASSERT_TRUE(v.ok()) << v.error().message;
  // The library keeps object keys sorted, so a comes out before b. The escapes were decoded while
  // reading and are dumped as raw UTF-8.
  EXPECT_EQ(v->dump(), "{\"a\":{},\"b\":[1,-2,3.5,\"\xC3\xA9\xF0\x9F\x98\x80\",null,true]}");
}

TEST(JsonRecord, FromValueReadsCommandArguments) {
  // The price is an integer in the parsed value and still fills a double field, as it does when
  // read from text.
  auto ok = from_value<Sample>(nlohmann::json{{"name", "n"}, {"count", 2}, {"color", "red"}, {"price", 3}});
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(ok->price, 3.0);
  auto missing = from_value<Sample>(nlohmann::json{{"name", "n"}});
  EXPECT_EQ(missing.error().message, "missing field `count`");
  auto wrong = from_value<Sample>(nlohmann::json("x"));
  EXPECT_EQ(wrong.error().message, "invalid type: string \"x\", expected struct Sample");
  // A parsed array knows its full length, so the error can say 3. The text reader stops at the
  // surplus comma instead and reports trailing characters.
  auto too_long = from_value<Inner>(nlohmann::json::parse(R"(["a",1,2])"));
  EXPECT_EQ(too_long.error().message, "invalid length 3, expected fewer elements in array");
  auto negative = from_value<Inner>(nlohmann::json::parse(R"({"label":"a","port":-3})"));
  EXPECT_EQ(negative.error().message, "invalid value: integer `-3`, expected u16");
}

TEST(JsonWriter, FloatsInShortestForm) {
  struct Case {
    double v;
    const char* text;
  };
  // The cases sit on both sides of each switch to an exponent: 1e15 is written out in full and
  // 1e16 is not, 0.00001 is plain and 1e-6 is not. Whole numbers keep a ".0", so they still read
  // as floating point.
  const Case cases[] = {{3.0, "3.0"},
                        {0.3, "0.3"},
                        {15.0, "15.0"},
                        {-0.0, "-0.0"},
                        {1e16, "1e16"},
                        {1e15, "1000000000000000.0"},
                        {1.5e-7, "1.5e-7"},
                        {0.0001, "0.0001"},
                        {123.456, "123.456"},
                        {1.7976931348623157e308, "1.7976931348623157e308"},
                        {-2.5, "-2.5"},
                        {0.00001, "0.00001"},
                        {1e-6, "1e-6"},
                        {-1.5e-7, "-1.5e-7"},
                        {5e-324, "5e-324"},
                        {0.30000000000000004, "0.30000000000000004"},
                        {-1e300, "-1e300"},
                        {1.2345678901234568e17, "1.2345678901234568e17"},
                        {1e21, "1e21"},
                        {1234567890123456.8, "1234567890123456.8"},
                        {-123456.0, "-123456.0"},
                        {2.2250738585072014e-308, "2.2250738585072014e-308"},
                        {9007199254740992.0, "9007199254740992.0"}};
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.v), c.text) << c.text;
  std::string out;
  Writer w(out);
  w.begin_array();
  // JSON has no text for NaN or infinity; f64 writes 0.0 for them, unlike write_dumped_f64, which
  // writes null.
  w.f64(std::nan(""));
  w.f64(std::numeric_limits<double>::infinity());
  w.end_array();
  EXPECT_EQ(out, "[0.0,0.0]");
}

// Every finite double's text reads back to it and fits the room the
// in-place form is given.
TEST(JsonWriter, FloatTextsReadBackWithinTheirRoom) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    // Random bit patterns spread the values over all exponents, subnormals included, where random
    // numbers from a range would cluster. About 1 in 2048 has the exponent of infinity or NaN and
    // is skipped below.
    const std::uint64_t bits = rng();
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    char buf[kMaxF64Chars];
    const char* end = format_f64_into(buf, v);
    // The length comes from the returned end pointer; nothing here relies on a terminating NUL in
    // the buffer.
    const std::string_view text(buf, static_cast<std::size_t>(end - buf));
    // A sign, 17 digits with their point and a three-digit negative exponent make 1 + 18 + 5 = 24
    // characters, as in -2.2250738585072014e-308.
    ASSERT_LE(text.size(), 24u) << text;
    double back = 0;
    const auto read = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(read.ptr, text.data() + text.size()) << text;
    // Compares bits and not values, because == would accept 0.0 for -0.0 and so miss a lost sign.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
  }
}

// The dumped form differs from f64 at the extremes; views that had it keep it.
TEST(JsonWriter, DumpedNumbersKeepNlohmannsForm) {
  struct Case {
    std::optional<double> v;
    const char* text;
  };
  // The two forms part at the extremes: 1e15 is 1e+15 here but 1000000000000000.0 from f64, and
  // 1e-5 is 1e-05 here but 0.00001 there. An empty optional and the non-finite values share null.
  const Case cases[] = {
      {50.0, "50.0"},         {0.1, "0.1"},           {1.0 / 3.0, "0.3333333333333333"},
      {1e15, "1e+15"},        {1.5e16, "1.5e+16"},    {1e-5, "1e-05"},
      {1.5e-7, "1.5e-07"},    {1e300, "1e+300"},      {-0.0, "-0.0"},
      {std::nullopt, "null"}, {std::nan(""), "null"}, {-std::numeric_limits<double>::infinity(), "null"}};
  for (const auto& c : cases) {
    std::string out;
    Writer w(out);
    write_dumped_f64(w, c.v);
    EXPECT_EQ(out, c.text) << c.text;
    if (c.v && std::isfinite(*c.v)) {
      // Checks the finite values against the library's own dump as well as the fixed text, so a
      // change in its number format would show up here.
      EXPECT_EQ(out, nlohmann::json(*c.v).dump()) << c.text;
    }
  }
}

struct View {
  std::string name;
  double load = 0;
};

TEST(JsonRecord, WrittenFieldsWriteButRefuseToBeRead) {
  // The load entry has only a function that writes, so the table can describe output that has no
  // matching reader, such as a number in the dumped form.
  const std::vector<Field<View>> fields = {
      VELMORA_JSON_FIELD(View, name, kDefaulted),
      written_field<View>("load", [](Writer& w, const View& v) { write_dumped_f64(w, v.load); }),
  };
  std::string out;
  Writer w(out);
  write_record(w, View{"v", 1e-5}, fields);
  EXPECT_EQ(out, R"({"name":"v","load":1e-05})");

  TextSource src(out);
  View back;
  // Name is an ordinary field and is read first; the refusal comes when load is reached, so back
  // may already be partly filled.
  const Status read = read_record(src, back, "View", fields);
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error().message.find("a view is written, never read"), std::string::npos) << read.error().message;
}

// Commas go between the values of each container, whatever was nested in the
// one before, and never between values written at the top level.
TEST(JsonWriter, SeparatesValuesAtEveryDepth) {
  // Ends with two values after the outer object has closed, which must follow it with no comma:
  // }7[].
  std::string out;
  Writer w(out);
  w.begin_object();
  w.key("a");
  w.begin_array();
  // An empty container closing inside another is the telling case: it held nothing, yet the value
  // after it needs a comma, so the writer has to remember this for the outer array and not just
  // for the one that closed.
  w.begin_array();
  w.end_array();
  w.begin_object();
  w.end_object();
  w.u64(1);
  w.begin_array();
  w.null();
  w.begin_object();
  w.key("x");
  w.boolean(true);
  // The second key takes a comma before it, while the value that follows a key takes none.
  w.key("y");
  w.begin_array();
  w.end_array();
  w.end_object();
  w.end_array();
  w.string("s");
  w.end_array();
  w.key("b");
  w.begin_object();
  w.end_object();
  w.key("c");
  w.i64(-2);
  w.end_object();
  w.u64(7);
  w.begin_array();
  w.end_array();
  EXPECT_EQ(out, R"({"a":[[],{},1,[null,{"x":true,"y":[]}],"s"],"b":{},"c":-2}7[])");
}

TEST(JsonWriter, EscapesStrings) {
  std::string out;
  // The length 15 keeps the NUL and what follows it in the string. Only control bytes below 0x20,
  // the quote and the backslash are escaped; DEL, the two-byte letter and the slash pass
  // unchanged.
  EXPECT_TRUE(append_quoted(out, std::string("a\0b\"\\\b\f\n\r\t\x1f\x7f\xC3\xA9/", 15)));
  EXPECT_EQ(out, "\"a\\u0000b\\\"\\\\\\b\\f\\n\\r\\t\\u001f\x7f\xC3\xA9/\"");
  // append_quoted adds to the string it is given, so the first result has to be cleared away.
  out.clear();
  // False reports that something was replaced, not that writing failed: the stray byte and the
  // cut-off lead byte each become one U+FFFD, and the closing quote is still written.
  EXPECT_FALSE(append_quoted(out, "bad\xff\xC3"));
  EXPECT_EQ(out, "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(JsonWriter, NotesInvalidUtf8InStringsAndKeys) {
  struct Case {
    const char* label;
    std::string key;
    std::string value;
    bool replaced;
  };
  const Case cases[] = {
      {"valid", "k\xC3\xA9", "v\xF0\x9F\x98\x80", false},
      {"bad value", "k", "v\xC3", true},
      {"bad key", "\xED\xA0\x80", "v", true},
  };
  for (const Case& c : cases) {
    std::string out;
    // The mark belongs to the writer, so each case gets a new one and an earlier replacement
    // cannot show up in a later case. It covers keys as well as values, and is read after the
    // object is closed.
    Writer w(out);
    w.begin_object();
    w.key(c.key);
    w.string(c.value);
    w.end_object();
    EXPECT_EQ(w.replaced_invalid_utf8(), c.replaced) << c.label;
  }
}

}  // namespace
}  // namespace velmora::json
