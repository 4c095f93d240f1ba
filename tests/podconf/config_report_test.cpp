// The printed report's lines: the range of channels, the whole
// configuration's sections, the 200-column and 110-line page limits.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "config_report.h"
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

}  // namespace
