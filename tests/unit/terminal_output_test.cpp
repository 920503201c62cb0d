#include <gtest/gtest.h>

#include "operations/terminal/output.hpp"

namespace talvo {
namespace {

TEST(TerminalText, Cleaning) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a\r\nb\rc\x1B[31md\x1B]0;title\x07" "e", "a\nb\nc" "de"},
      {"x\r", "x\n"},
      {"\x1B[1;2", ""},                          // unterminated control sequence
      {"a\x1B", "a"},                            // lone ESC at the end
      {"a\x1B(Bb", "aBb"},                       // ESC and exactly one other character
      {"a\x1B\xC3\xA9" "b", "ab"},               // ESC followed by a two-byte character
      {"\x1B]8;;url\x1B\\link\x1B]8;;\x1B\\", "link"},
      {"\x1B]0;t\x1Bxstill\x07" "after", "after"},  // ESC x inside the command is dropped, the command goes on
      {"\x1B]0;never ends", ""},
      {"\x1B[?25l\x1B[2K\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_terminal_text(c.in), c.out) << c.in;
}

TEST(TerminalOutput, CapAndWindow) {
  OutputBuffer buffer;
  std::string big;
  for (int i = 0; i < 300000; ++i) big += static_cast<char>('a' + i % 26);
  for (std::size_t at = 0; at < big.size(); at += 8192)
    buffer.append(std::string_view(big).substr(at, 8192), kForegroundOutputCap);
  EXPECT_EQ(buffer.bytes.size(), kForegroundOutputCap);
  EXPECT_EQ(buffer.dropped, 300000u - kForegroundOutputCap);
  EXPECT_EQ(buffer.bytes, big.substr(300000 - kForegroundOutputCap));

  OutputSlice all = clean_output_slice(buffer, 0);
  EXPECT_TRUE(all.truncated);
  EXPECT_EQ(all.text, big.substr(300000 - 60000));
  EXPECT_EQ(all.next_offset, 300000u);

  // Reading on from the last offset gives nothing new and nothing truncated.
  OutputSlice rest = clean_output_slice(buffer, all.next_offset);
  EXPECT_EQ(rest.text, "");
  EXPECT_FALSE(rest.truncated);
  // Reading from inside the held bytes, within the window.
  OutputSlice tail = clean_output_slice(buffer, 300000 - 10);
  EXPECT_EQ(tail.text, big.substr(300000 - 10));
  EXPECT_FALSE(tail.truncated);
}

TEST(TerminalOutput, CharacterCutByTheWindowBecomesReplacement) {
  OutputBuffer buffer;
  std::string text = "\xC3\xA9";  // "é"
  for (int i = 0; i < 30000; ++i) buffer.append(text, kBackgroundOutputCap);
  buffer.append("x", kBackgroundOutputCap);  // 60 001 bytes
  OutputSlice slice = clean_output_slice(buffer, 0);
  EXPECT_TRUE(slice.truncated);
  // The window starts on the second byte of an "é": its first character is U+FFFD.
  EXPECT_EQ(slice.text.substr(0, 3), "\xEF\xBF\xBD");
  EXPECT_EQ(slice.text.size(), 3u + 2u * 29999u + 1u);
}

}  // namespace
}  // namespace talvo
