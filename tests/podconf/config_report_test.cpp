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
  EXPECT_EQ(text_characters(wide), text_characters(plain)) << wide << "\n" << plain;
  EXPECT_LE(text_characters(wide), static_cast<size_t>(kReportColumns));
  EXPECT_EQ(cut_to_characters(wide, kReportColumns), wide);
  // The alarm texts' line below: the 16 letters whole, in the column the
  // plain channel's texts start in.
  auto texts_below = [&](const std::string& start) {
    for (size_t i = 0; i + 1 < lines.size(); ++i)
      if (lines[i].rfind(start, 0) == 0) return lines[i + 1];
    return std::string();
  };
  EXPECT_NE(texts_below("AI1 ").find(alarm), std::string::npos) << texts_below("AI1 ");
  EXPECT_EQ(column_of(texts_below("AI1 "), "éé"), column_of(texts_below("AI2 "), "xx"));
}

// The reals print with the user's decimal separator; the columns stay.
TEST(ConfigReport, RealsTakeTheUsersSeparator) {
  Plant p;
  p.records[0].a.MinimumUnits = -100.5f;
  p.records[0].a.Gain = 2.5f;
  p.records[0].a.Flags |= DM_AF_HIGH_ALARM_ENABLE;
  p.records[0].a.HighAlarmLimit = 80.25f;
  ReportDevice d = p.device();
  auto line_of_ai1 = [](const std::vector<std::string>& lines) {
    for (const std::string& l : lines)
      if (l.rfind("AI1 ", 0) == 0) return l;
    return std::string();
  };
  const std::string pointed = line_of_ai1(channel_report(d, 1, 1));
  d.decimal = ',';
  const std::string comma = line_of_ai1(channel_report(d, 1, 1));
  ASSERT_EQ(comma.rfind("AI1 ", 0), 0u) << comma;
  for (const char* number : {"-100,500", "2,5", "80,250"}) EXPECT_NE(comma.find(number), std::string::npos) << comma;
  EXPECT_EQ(comma.find('.'), std::string::npos) << comma;
  std::string back = comma;
  for (char& c : back)
    if (c == ',') c = '.';
  EXPECT_EQ(back, pointed);
}

// Every text of a channel prints whole, analog (low and high alarm texts)
// and digital (both state texts and the alarm text), each up to the 32
// bytes its field holds, and no line passes the page's 200 characters.
TEST(ConfigReport, EveryTextPrintsWhole) {
  Plant p;
  auto set = [](char (&field)[32], const std::string& text) {
    memset(field, 0, sizeof field);
    memcpy(field, text.data(), std::min(text.size(), sizeof field));
  };
  const std::string low = "Niveau zu niedrig ÄÖÜ °C", high = "SUPPLY high";
  const std::string full32(32, 'H');  // no terminating zero in the record
  ChanRecord& a = p.records[0];
  set(a.a.LowAlarmText, low);
  set(a.a.HighAlarmText, high);
  ChanRecord& b = p.records[1];
  set(b.a.LowAlarmText, full32);
  set(b.a.HighAlarmText, std::string(32, 'L'));
  ChanRecord& d = p.records[21];  // digital
  set(d.d.LowStateText, "Pumpe AUS");
  set(d.d.HighStateText, "Pumpe EIN läuft");
  set(d.d.AlarmText, "Pumpe läuft trocken: Störung 7");
  ChanRecord& blank = p.records[2];
  set(blank.a.LowAlarmText, "");

  std::vector<std::string> lines = channel_report(p.device(), 1, 22);
  std::string all;
  for (const std::string& l : lines) {
    EXPECT_LE(text_characters(l), static_cast<size_t>(kReportColumns)) << l;
    all += l + "\n";
  }
  for (const std::string& text : {low, high, full32, std::string(32, 'L'), std::string("Pumpe AUS"),
                                  std::string("Pumpe EIN läuft"), std::string("Pumpe läuft trocken: Störung 7")})
    EXPECT_NE(all.find(text), std::string::npos) << text << "\n" << all;
  // A channel with no texts has no texts' line: the next channel follows.
  for (size_t i = 0; i + 1 < lines.size(); ++i)
    if (lines[i].rfind("AI3 ", 0) == 0) {
      EXPECT_EQ(lines[i + 1].rfind("AI4 ", 0), 0u) << lines[i + 1];
    }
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
