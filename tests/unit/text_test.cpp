#include <gtest/gtest.h>

#include "util/base64.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace talvo {
namespace {

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xE2\x82", R},                        // truncated three-byte sequence: one replacement
      {"\xE2\x82" "A", R + "A"},
      {"\xC0\xAF", R + R},                    // overlong: every byte is invalid
      {"\xED\xA0\x80", R + R + R},            // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},    // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98", R},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80 é"));
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));
}

TEST(Utf8, CountsAndCutsOnCodePoints) {
  EXPECT_EQ(utf8_length("é\xF0\x9F\x98\x80" "a"), 3u);
  EXPECT_EQ(utf8_prefix("éèê", 2), "éè");
  EXPECT_EQ(utf8_prefix("ab", 5), "ab");
  EXPECT_EQ(utf8_truncate_bytes("aé", 2), "a");  // never splits "é"
  EXPECT_EQ(utf8_truncate_bytes("aé", 3), "aé");
  auto decoded = utf8_decode("a\xF0\x9F\x98\x80");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, U"a\U0001F600");
  EXPECT_EQ(utf8_encode(*decoded), "a\xF0\x9F\x98\x80");
  EXPECT_FALSE(utf8_decode("\xFF"));
}

TEST(Text, FullUnicodeLowerCase) {
  EXPECT_EQ(to_lower("ÉCOLE Été"), "école été");
  EXPECT_EQ(to_lower("İ"), "i\xCC\x87");   // full mapping, not the Turkish one
  EXPECT_EQ(to_lower("ΟΔΟΣ"), "οδος");      // final sigma
  EXPECT_EQ(to_lower("ẞ"), "ß");
  EXPECT_EQ(ascii_lower("ÉA"), "Éa");
  EXPECT_TRUE(equals_ignore_ascii_case("Admin@Example.COM", "admin@example.com"));
  EXPECT_FALSE(equals_ignore_ascii_case("é", "É"));
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  a b \t\n", "a b"},
      {"\xC2\xA0" "x" "\xE3\x80\x80", "x"},          // no-break space, ideographic space
      {"\xE2\x80\xA8" "x" "\xC2\x85", "x"},          // line separator, next line
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},      // zero-width space is not white space
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
  EXPECT_TRUE(is_blank(" \t\r\n\xC2\xA0"));
  EXPECT_FALSE(is_blank(" x "));
  EXPECT_EQ(trim_start("  a  "), "a  ");
  EXPECT_EQ(trim_end("  a  "), "  a");
}

TEST(Base64, StandardAndUrlSafe) {
  struct Case {
    std::string plain, standard, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xFB\xFF\xBF", "+/+/", "-_-_"},
      {"user-42\xFE", "dXNlci00Mv4=", "dXNlci00Mv4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.standard);
    EXPECT_EQ(base64url_encode(c.plain), c.url);
    EXPECT_EQ(base64_decode(c.standard), c.plain);
    EXPECT_EQ(base64url_decode(c.url), c.plain);
  }
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v!", "-_-_"}) EXPECT_FALSE(base64_decode(bad)) << bad;
  for (const char* bad : {"Zg==", "+/+/", "Z", "Zh"}) EXPECT_FALSE(base64url_decode(bad)) << bad;
}

TEST(Uuid, VersionFourFromTheSystemRandomSource) {
  const std::string a = new_uuid_v4(), b = new_uuid_v4();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[i], '-');
  EXPECT_EQ(parse_uuid(a), a);
  EXPECT_EQ(parse_uuid("{67E55044-10B1-426F-9247-BB680E5FE0C8}"), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(parse_uuid("67e5504410b1426f9247bb680e5fe0c8"), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_FALSE(parse_uuid("67e55044-10b1-426f-9247-bb680e5fe0c"));
  EXPECT_FALSE(parse_uuid("g7e55044-10b1-426f-9247-bb680e5fe0c8"));
}

}  // namespace
}  // namespace talvo
