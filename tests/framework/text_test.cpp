/*
 * Checks the text helpers: splitting a channel reference into a prefix and a channel number, and
 * case changes limited to a leading count of characters.
 */
#include <gtest/gtest.h>

#include <string>

#include "dm/text.h"

namespace {

TEST(ChannelRef, ParsesAndRejects) {
  struct {
    const char* text;
    int result;
    const char* prefix;
    int channel;
  } cases[] = {
      {"AI12", 0, "AI", 12},  {"ai1k", 0, "ai", 1000}, {"DO 7", 0, "DO", 7},  {"X3", 0, "X", 3},
      {"AI99999", 0, "AI", 99999}, {"A", -1, "", 0},   {"12", -1, "", 0},     {"ABC1", -1, "", 0},
      {"AI123456", -1, "", 0}, {"AI2K", -1, "", 0},    {"", -1, "", 0},       {"AI", -1, "", 0},
  };
  for (const auto& c : cases) {
    // The prefix and channel start out as junk, so passing checks show that the parser wrote both
    // and terminated the prefix.
    char prefix[3] = {'?', '?', '?'};
    int channel = -7;
    EXPECT_EQ(dm_ParseChannelRef(c.text, prefix, &channel), c.result) << c.text;
    if (c.result == 0) {
      EXPECT_STREQ(prefix, c.prefix) << c.text;
      EXPECT_EQ(channel, c.channel) << c.text;
    }
  }
}

TEST(StrCase, ChangesOnlyTheFirstCharacters) {
  char text[] = "abcDEF";
  EXPECT_STREQ(dm_StrUpper(text, 4), "ABCDEF");
  EXPECT_STREQ(dm_StrLower(text, 2), "abCDEF");
  char shorter[] = "ab";
  EXPECT_STREQ(dm_StrUpper(shorter, 10), "AB");  // stops at the terminator
}

}  // namespace
