#include <gtest/gtest.h>

#include "util/semver.hpp"

namespace talvo {
namespace {

TEST(SemVer, ParsesAndPrintsBack) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    std::size_t pre, build;
  };
  for (const Case& c : {Case{"0.7.1", 0, 7, 1, 0, 0}, Case{"1.2.3-alpha.1", 1, 2, 3, 2, 0},
                        Case{"10.20.30+build.5", 10, 20, 30, 0, 2}, Case{"1.0.0-rc.1+sha.abc", 1, 0, 0, 2, 2},
                        Case{"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, 0, 0}}) {
    auto v = parse_semver(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error();
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre.size(), c.pre) << c.text;
    EXPECT_EQ(v->build.size(), c.build) << c.text;
    EXPECT_EQ(v->to_string(), c.text);
  }
}

TEST(SemVer, RefusesMalformedText) {
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "v1.2.3", "1.2.3-", "1.2.3+",
                           "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b", " 1.2.3", "1.2.3 ", "1.2.-3",
                           "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_semver(text).has_value()) << '"' << text << '"';
  }
}

TEST(SemVer, OrdersByPrecedenceThenBuild) {
  // Each version is strictly smaller than the next.
  const char* ordered[] = {"0.7.1-alpha",   "0.7.1-alpha.1", "0.7.1-alpha.beta", "0.7.1-beta",
                           "0.7.1-beta.2",  "0.7.1-beta.11", "0.7.1-rc.1",       "0.7.1",
                           "0.7.1+build.1", "0.7.2",         "0.10.0",           "1.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = parse_semver(ordered[i]), b = parse_semver(ordered[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(*a, *b) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(*b, *a) << ordered[i + 1] << " > " << ordered[i];
  }
  EXPECT_EQ(*parse_semver("0.7.1"), *parse_semver("0.7.1"));
}

}  // namespace
}  // namespace talvo
