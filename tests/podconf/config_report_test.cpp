// The printed report's lines: the range of channels, the whole
// configuration's sections, the 200-column and 110-line page limits.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "config_report.h"
#include "text_columns.h"
#include "imp/module_type.h"

namespace {

using namespace podconf;

struct Plant {
  ksp::DevCapRecord devcap{};
  ImpDeviceSettings settings{};
  std::vector<ChanRecord> records = std::vector<ChanRecord>(300);
  Plant() {
    strcpy(devcap.print_name, "NORTH PLANT");
    memcpy(devcap.ranges[0].prefix, "AI", 2);
    devcap.ranges[0].count = 300;
    settings.ModuleWord[1] = static_cast<uint32_t>(IMP_CODE_35951B) << 1;
    for (ChanRecord& r : records) {
      dm_SetChanTag(&r, "TAG-WITH-15-CHR");
      dm_SetChanDescription(&r, "a description of thirty-two char");
      memset(r.a.LowAlarmText, 'x', sizeof r.a.LowAlarmText);
      r.a.Gain = -1.0e30f;
    }
    records[21].d.Type = DM_CHAN_DI;
  }
  ReportDevice device() {
    ReportDevice d;
    d.devcap = devcap;
    d.settings = &settings;
    d.records = records.data();
    return d;
  }
};

bool has_line_starting(const std::vector<std::string>& lines, const std::string& start) {
  for (const std::string& l : lines)
    if (l.rfind(start, 0) == 0) return true;
  return false;
}

TEST(ConfigReport, ChannelRangeAndWholeConfiguration) {
  Plant p;
  std::vector<std::string> part = channel_report(p.device(), 5, 8);
  EXPECT_NE(part[0].find("NORTH PLANT"), std::string::npos);
  EXPECT_TRUE(has_line_starting(part, "CHANNELS 5 TO 8"));
  EXPECT_TRUE(has_line_starting(part, "AI5 "));
  EXPECT_TRUE(has_line_starting(part, "AI8 "));
  EXPECT_FALSE(has_line_starting(part, "AI9 "));
  EXPECT_FALSE(has_line_starting(part, "AI4 "));
  EXPECT_TRUE(has_line_starting(channel_report(p.device(), -1, -1), "CHANNELS 1 TO 300"));
  EXPECT_TRUE(has_line_starting(channel_report(p.device(), 250, 900), "CHANNELS 250 TO 300"));

  std::vector<std::string> all = full_report(p.device());
  EXPECT_TRUE(has_line_starting(all, "DEVICE SETTINGS"));
  // Stored 0 to 3, named 1 to 4 as in the advanced form.
  EXPECT_TRUE(has_line_starting(all, "S-Net                : 1"));
  p.settings.SnetNumber = 3;
  EXPECT_TRUE(has_line_starting(full_report(p.device()), "S-Net                : 4"));
  EXPECT_TRUE(has_line_starting(all, "02       35951B"));
  EXPECT_TRUE(has_line_starting(all, "AI22    DI"));
  EXPECT_TRUE(has_line_starting(all, "AI300 "));
  for (const std::string& l : all) ASSERT_LE(l.size(), static_cast<size_t>(kReportColumns)) << l;

  auto pages = paginate_report(all, all[0]);
  ASSERT_GE(pages.size(), 3u);
  size_t body = 0;
  for (size_t i = 0; i < pages.size(); ++i) {
    ASSERT_LE(pages[i].size(), static_cast<size_t>(kReportLinesPerPage));
    ASSERT_FALSE(pages[i].empty()) << "page " << i + 1;
    EXPECT_NE(pages[i].back().find("Page " + std::to_string(i + 1) + " of " + std::to_string(pages.size())),
              std::string::npos);
    body += pages[i].size() - 2 - (i ? 2 : 0);
  }
  EXPECT_EQ(body, all.size());
}

// Texts outside ASCII take two bytes a letter: the columns still line up
// in characters, nothing is cut inside a letter, and a line is at most 200
// characters.
TEST(ConfigReport, TextsOutsideAsciiKeepTheirColumnsAndLetters) {
  Plant p;
  const std::string tag = "Ä-7";  // 3 characters, 4 bytes
  ChanRecord& r = p.records[0];
  dm_SetChanTag(&r, tag.c_str());
  dm_SetChanDescription(&r, "Ölkühlerzulauf äußere Wärme");  // 27 characters, 32 bytes
  dm_SetChanUnits(&r, "°C");
  memset(r.a.LowAlarmText, 0, sizeof r.a.LowAlarmText);
  std::string alarm;
  for (int i = 0; i < 16; ++i) alarm += "é";  // 32 bytes
  memcpy(r.a.LowAlarmText, alarm.data(), alarm.size());
  std::vector<std::string> lines = channel_report(p.device(), 1, 2);
  std::string wide, plain;
  for (const std::string& l : lines) {
    if (l.rfind("AI1 ", 0) == 0) wide = l;
    if (l.rfind("AI2 ", 0) == 0) plain = l;
  }
  ASSERT_FALSE(wide.empty());
  ASSERT_FALSE(plain.empty());
  auto column_of = [](const std::string& line, const std::string& text) {
    size_t at = line.find(text);
    return at == std::string::npos ? std::string::npos : text_characters(line.substr(0, at));
  };
  EXPECT_EQ(column_of(wide, "Ölkühlerzulauf äußere Wärme"), column_of(plain, "a description"));
  EXPECT_EQ(column_of(wide, "°C"), column_of(plain, "a description") + 33);
  // The last column (the alarm text, cut at the page's edge) starts where
  // the plain line's does.
  EXPECT_EQ(column_of(wide, "éé"), column_of(plain, "xx"));
  EXPECT_EQ(text_characters(wide), text_characters(plain)) << wide << "\n" << plain;
  EXPECT_LE(text_characters(wide), static_cast<size_t>(kReportColumns));
  EXPECT_EQ(cut_to_characters(wide, kReportColumns), wide);
}

TEST(TextColumns, CutAndFitCountCharacters) {
  struct Case {
    std::string text;
    size_t width;
    std::string cut, fit;
  } cases[] = {
      {"ÄÄÄ", 2, "ÄÄ", "ÄÄ"},
      {"ÄÄÄ", 5, "ÄÄÄ", "ÄÄÄ  "},
      {"abc", 2, "ab", "ab"},
      {"\xC4\xC4\xC4", 2, "\xC4\xC4", "\xC4\xC4"},  // not UTF-8: a byte a character
      {"", 3, "", "   "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cut_to_characters(c.text, c.width), c.cut) << c.text;
    EXPECT_EQ(fit_column(c.text, c.width), c.fit) << c.text;
  }
}

}  // namespace
