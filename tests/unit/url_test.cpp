#include <gtest/gtest.h>

#include "util/url.hpp"

namespace talvo {
namespace {

TEST(Url, ParsesAndSerialises) {
  struct Case {
    const char* in;
    const char* serialised;
    const char* host;
  };
  const Case cases[] = {
      {"https://Talvo.FR/ide", "https://talvo.fr/ide", "talvo.fr"},
      {"https://talvo.fr", "https://talvo.fr/", "talvo.fr"},
      {"https://talvo.fr:443/a", "https://talvo.fr/a", "talvo.fr"},
      {"https://talvo.fr:8443/a?b=c#d", "https://talvo.fr:8443/a?b=c#d", "talvo.fr"},
      {"HTTPS://talvo.fr/a/./b/../c", "https://talvo.fr/a/c", "talvo.fr"},
      {"https://talvo.fr/a b", "https://talvo.fr/a%20b", "talvo.fr"},
      {"https:\\\\talvo.fr\\x", "https://talvo.fr/x", "talvo.fr"},
      {"  https://talvo.fr/\n ", "https://talvo.fr/", "talvo.fr"},
      {"https://éxample.fr/", "https://xn--xample-9ua.fr/", "xn--xample-9ua.fr"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x", "127.0.0.1"},
      {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1"},
      {"http://[::1]:80/", "http://[::1]/", "[::1]"},
      {"https://[2001:DB8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/", "[2001:db8::1:0:0:1]"},
      {"https://u:p@h.fr/", "https://u:p@h.fr/", "h.fr"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.in);
    ASSERT_TRUE(url.has_value()) << c.in << ": " << url.error();
    EXPECT_EQ(url->serialize(), c.serialised) << c.in;
    EXPECT_EQ(url->host.value_or(""), c.host) << c.in;
  }
}

TEST(Url, OtherSchemes) {
  auto js = parse_url("javascript:alert(1)");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->scheme, "javascript");
  EXPECT_TRUE(js->opaque_path);
  EXPECT_FALSE(js->host);
  for (const char* text : {"about:blank", "data:text/html,hi", "file:///etc/passwd", "mailto:a@b.fr"}) {
    auto url = parse_url(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(url->serialize(), text);
  }
  auto custom = parse_url("talvo://local/x");
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->host, "local");
}

TEST(Url, ErrorTexts) {
  struct Case {
    const char* in;
    const char* error;
  };
  const Case cases[] = {
      {"talvo.fr", "relative URL without a base"},
      {"/ide", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"https://", "empty host"},
      {"https://:443", "empty host"},
      {"https://h.fr:99999/", "invalid port number"},
      {"https://h.fr:8a/", "invalid port number"},
      {"https://exa mple.fr/", "invalid domain character"},
      {"https://a%25b.fr/", "invalid domain character"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://1.2.3.256/", "invalid IPv4 address"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.in);
    ASSERT_FALSE(url.has_value()) << c.in << " -> " << url->serialize();
    EXPECT_EQ(url.error(), c.error) << c.in;
  }
}

TEST(Url, AsciiOrigin) {
  EXPECT_EQ(parse_url("https://Exemple.fr:443/a?b")->origin_ascii(), "https://exemple.fr");
  EXPECT_EQ(parse_url("https://exemple.fr:8443/")->origin_ascii(), "https://exemple.fr:8443");
  EXPECT_EQ(parse_url("https://bücher.de/")->origin_ascii(), "https://xn--bcher-kva.de");
}

}  // namespace
}  // namespace talvo
