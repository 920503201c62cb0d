#include <gtest/gtest.h>

#include "util/json.hpp"

namespace talvo {
namespace {

TEST(JsonStrict, AcceptsAndRefuses) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"a":1,"b":[1,2,{"c":null}]})", true},
      {" \n{\"a\":1}\t\r\n", true},                        // white space around the value
      {"\xEF\xBB\xBF{\"a\":1}", false},                    // byte-order mark
      {R"({"a":1,"a":2})", false},                         // duplicate key
      {R"({"x":{"a":1,"a":1}})", false},                   // duplicate key in a nested object
      {R"([{"a":1},{"a":2}])", true},                      // same key in sibling objects
      {R"({"a":{"b":1},"b":2})", true},                    // a nested key reused outside
      {R"({"a":1} x)", false},                             // trailing bytes
      {R"({"a":1}{"b":2})", false},                        // two values
      {"{\"a\":\"\xC3\x28\"}", false},                     // invalid UTF-8 in a string
      {"", false},
      {R"({"a":1,})", false},                              // trailing comma
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_strict(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text << (parsed ? "" : " -> " + parsed.error());
  }
}

TEST(JsonStrict, TellsIntegersFromFloats) {
  auto v = parse_json_strict(R"({"i":1,"f":1.0,"e":1e0,"big":4294967296,"neg":-1,"huge":18446744073709551615})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json_as_u32((*v)["i"]), 1u);
  EXPECT_FALSE(json_as_u32((*v)["f"]));
  EXPECT_FALSE(json_as_u64((*v)["e"]));
  EXPECT_FALSE(json_as_u32((*v)["big"]));
  EXPECT_EQ(json_as_u64((*v)["big"]), 4294967296ull);
  EXPECT_FALSE(json_as_u64((*v)["neg"]));
  EXPECT_EQ(json_as_i64((*v)["neg"]), -1);
  EXPECT_EQ(json_as_u64((*v)["huge"]), 18446744073709551615ull);
  EXPECT_FALSE(json_as_i64((*v)["huge"]));
  EXPECT_FALSE(json_as_string((*v)["i"]));
  EXPECT_FALSE(json_as_bool((*v)["i"]));
}

TEST(JsonWriter, CompactByteOrderedAndSafeOnBadUtf8) {
  Json v = Json::object();
  v["zeta"] = 1;
  v["Alpha"] = "é";
  v["alpha"] = Json::array({true, nullptr});
  EXPECT_EQ(to_json_text(v), R"({"Alpha":"é","alpha":[true,null],"zeta":1})");
  Json bad = std::string("a\xFF" "b");
  EXPECT_EQ(to_json_text(bad), "\"a\xEF\xBF\xBD" "b\"");
  OrderedJson ordered = OrderedJson::object();
  ordered["zeta"] = 1;
  ordered["alpha"] = 2;
  EXPECT_EQ(to_json_text(ordered), R"({"zeta":1,"alpha":2})");
}

// Nesting `depth` levels of arrays, or of objects under the key "k", around `core`.
std::string nested(std::size_t depth, bool objects, const std::string& core = "1") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += objects ? "{\"k\":" : "[";
  text += core;
  for (std::size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
  return text;
}

TEST(JsonNesting, BothReadersRefuseWhatNestsDeeperThanTheBound) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const std::string half(kMaxJsonDepth / 2, '[');
  const Case cases[] = {
      {"arrays at the bound", nested(kMaxJsonDepth, false), true},
      {"arrays one level deeper", nested(kMaxJsonDepth + 1, false), false},
      {"objects at the bound", nested(kMaxJsonDepth, true), true},
      {"objects one level deeper", nested(kMaxJsonDepth + 1, true), false},
      {"the depth of the deepest branch, not the count of brackets",
       "[" + nested(kMaxJsonDepth - 1, false) + "," + nested(kMaxJsonDepth - 1, true) + "]", true},
      {"brackets inside strings do not count", nested(kMaxJsonDepth, false, "\"[[[{{\\\"[[\""), true},
      {"an escaped quote does not end a string early", nested(kMaxJsonDepth, false, "\"\\\"" + half + "\""), true},
      {"an escaped backslash ends before the quote", nested(kMaxJsonDepth, false, "\"\\\\\",\"" + half + "\""),
       true},
      {"a message as deep as a status reply can be made", nested(200000, true), false},
  };
  for (const Case& c : cases) {
    auto lenient = parse_json(c.text);
    auto strict = parse_json_strict(c.text);
    EXPECT_EQ(lenient.has_value(), c.ok) << c.name;
    EXPECT_EQ(strict.has_value(), c.ok) << c.name;
    if (!c.ok && !lenient) {
      EXPECT_EQ(lenient.error(), "nesting deeper than 512 levels") << c.name;
    }
    if (c.ok && lenient && strict) {
      EXPECT_EQ(to_json_text(*lenient), to_json_text(*strict)) << c.name;
    }
  }
}

TEST(JsonMember, AnswersNullForMissingOrNonObject) {
  Json v = {{"a", 1}};
  EXPECT_NE(json_member(v, "a"), nullptr);
  EXPECT_EQ(json_member(v, "b"), nullptr);
  EXPECT_EQ(json_member(Json::array({1}), "a"), nullptr);
  EXPECT_FALSE(parse_json("not json"));
  EXPECT_TRUE(parse_json(" [1] "));
}

}  // namespace
}  // namespace talvo
