// The channel export file: the 43 columns of analogue and digital lines,
// widths and the locale's decimal separator, the round trip of a full
// document, and what the importer skips or stops at.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "channel_exchange.h"
#include "string_table.h"
#include "small_disk.h"
#include "test_env.h"

namespace {

using namespace podconf;
using ksptest::read_file;
using ksptest::write_file;

// Test fixture whose helper builds import and export options that point at a file named
// channels.txt inside the sandbox, so every test in this file reads and writes that one path
// unless it sets another.
class Exchange : public ksptest::Sandbox {
 protected:
  // Defaults are a comma separator, CR LF line ends, width 10 and 3 decimals, with the header line
  // on. The tests pass other separators, line ends and widths to reach the cases they check.
  ImportExportOptions options(const char* sep = ",", const char* end = "\r\n", int width = 10, int decimals = 3) {
    ImportExportOptions o;
    o.width = width;
    o.decimals = decimals;
    strcpy(o.separator, sep);
    strcpy(o.line_end, end);
    snprintf(o.file, sizeof o.file, "%s", path("channels.txt").c_str());
    o.header = 1;
    return o;
  }
};

// Cuts at every occurrence of sep, so a trailing separator gives a trailing empty piece:
// split("a,,b,", ",") gives "a", "", "b", "". Counting fields this way catches a line with one
// column too many or too few.
std::vector<std::string> split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t n; (n = s.find(sep, at)) != std::string::npos; at = n + sep.size()) out.push_back(s.substr(at, n - at));
  out.push_back(s.substr(at));
  return out;
}

// An enabled analogue input with scaling on, tag TT101 and units degC, and every other field zero.
// Tests start from it and change only what they need.
ChanRecord analog(float gain) {
  ChanRecord r{};
  r.a.Type = DM_CHAN_AI;
  r.a.Flags = DM_AF_ENABLE | DM_AF_SCALING_ENABLE;
  r.a.Gain = gain;
  dm_SetChanTag(&r, "TT101");
  dm_SetChanUnits(&r, "degC");
  return r;
}

// The header must match byte for byte, CR LF included. Fields have fixed widths: the 5-character
// tag is padded to 15, the empty description to 32 and degC to 8. Reals are right-aligned in width
// 10 with 3 decimals.
TEST_F(Exchange, HeaderAndRealsInWidthWithTheLocaleSeparator) {
  std::vector<ChanRecord> records = {analog(1.5f)};
  ImportExportOptions o = options();
  ASSERT_EQ(export_channels(o, ExportMode::replace, "XX", 1, 1, records.data()), 0);
  std::string text = read_file(o.file);
  std::string header =
      "CHANNEL,TYPE,ENABLE,TAG,DESC,MAX,MIN,UNITS,SCALE,SLOPE,OFFSET,EVENT,EV_HIGH,EV_LOW,SIGCHG,SIGVAL,REF,"
      "ALM_LO,AL_VAL,AL_PRIOR,AL_WARN,AL_WLIM,AL_HYST,AL_HYVAL,AL_DCOM,AL_MSG,AL_DELAY,ALM_HI,AH_VAL,AH_PRIOR,"
      "AH_WARN,AH_WLIM,AH_HYST,AH_HYVAL,AH_DCOM,AH_MSG,AH_DELAY,LO_DESC,HI_DESC,AL_ERR,AE_DCOM,AE_PRIOR,AE_DELAY\r\n";
  ASSERT_EQ(text.substr(0, header.size()), header);
  std::string line = text.substr(header.size());
  ASSERT_EQ(line.substr(line.size() - 2), "\r\n");
  // The trailing CR LF is cut off first, so the last of the 43 fields holds no line end.
  std::vector<std::string> f = split(line.substr(0, line.size() - 2), ",");
  ASSERT_EQ(f.size(), 43u);
  EXPECT_EQ(f[0], "XX1");
  EXPECT_EQ(f[3], "TT101          ");
  EXPECT_EQ(f[4], std::string(32, ' '));
  EXPECT_EQ(f[7], "degC    ");
  // SCALE shows as 1 because analog() sets DM_AF_SCALING_ENABLE.
  EXPECT_EQ(f[8], "1");
  EXPECT_EQ(f[9], "     1.500");
  // OFFSET was never set, yet it is still written at full width and precision.
  EXPECT_EQ(f[10], "     0.000");

  // A comma locale: "1,500", read back as 1.5.
  o = options(";");
  // The trailing ',' is the decimal separator. A ';' field separator is used with it, because a
  // comma separator would clash with the decimal comma.
  ASSERT_EQ(export_channels(o, ExportMode::replace, "XX", 1, 1, records.data(), ','), 0);
  // Element [0] is the header, so [1] is the first channel line.
  f = split(split(read_file(o.file), "\r\n")[1], ";");
  EXPECT_EQ(f[9], "     1,500");
  std::vector<ChanRecord> back(1);
  // The importer is given the same decimal separator, so "1,500" parses back to exactly 1.5.
  ASSERT_EQ(import_channels(o, "XX", 1, 1, back.data(), ','), 0);
  EXPECT_EQ(back[0].a.Gain, 1.5f);
}

// A digital record writes 0 in every analogue-only number column and blanks in its analogue-only
// text columns. Its flags and alarm fields go to the columns named in the checks.
TEST_F(Exchange, DigitalLineHasNoAnalogueValues) {
  ChanRecord r{};
  r.d.Type = DM_CHAN_DI;
  r.d.Flags = DM_DF_ENABLE | DM_DF_EVENT_ENABLE | DM_DF_EVENT_STATE | DM_DF_ALARM_STATE;
  r.d.AlarmPriority = 7;
  r.d.AlarmDelay = 12;
  strcpy(r.d.LowStateText, "CLOSED");
  // Only the first 32 bytes of the literal are copied. This fills HighStateText with no
  // terminator, and f[38] shows the export stops at exactly 32 characters.
  memcpy(r.d.HighStateText, "0123456789012345678901234567890123", 32);  // full: no terminator
  // Filling the hardware area with a pattern makes any leak of those bytes into the text show up
  // as a wrong field.
  memset(r.d.Digital, 0x5A, sizeof r.d.Digital);
  ImportExportOptions o = options();
  std::vector<std::string> f = split(export_line(o, "X", 12, r), ",");
  ASSERT_EQ(f.size(), 43u);
  EXPECT_EQ(f[0], "X12");
  EXPECT_EQ(f[1], "1");
  // The list holds 1-based column numbers, from 6 (MAX) to 37 (AH_DELAY). The column name is
  // streamed so a failure says which column it was.
  for (int c : {6, 7, 9, 10, 11, 14, 15, 16, 17, 21, 22, 23, 24, 28, 29, 30, 31, 32, 33, 34, 35, 37})
    EXPECT_EQ(f[static_cast<size_t>(c - 1)], "0") << kExportColumnNames[c - 1];
  // UNITS (f[7]) and AH_MSG (f[35]) have no digital meaning, so they come out as blanks of their
  // widths, 8 and 32.
  EXPECT_EQ(f[7], std::string(8, ' '));
  EXPECT_EQ(f[35], std::string(32, ' '));
  EXPECT_EQ(f[12], "1");  // EV_HIGH: the event state
  EXPECT_EQ(f[18], "1");  // AL_VAL: the alarm state
  EXPECT_EQ(f[19], "7");
  EXPECT_EQ(f[26], "12");
  // LO_DESC is padded with 26 spaces after the 6 letters of CLOSED, to a width of 32.
  EXPECT_EQ(f[37], "CLOSED" + std::string(26, ' '));
  EXPECT_EQ(f[38], "01234567890123456789012345678901");
}

// Records of every type with every exported field set, and hardware areas
// that the import must keep.
std::vector<ChanRecord> full_document(int count) {
  // A fixed seed makes the document the same on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // pick(80000) - 40000 runs from -40000 to 39999, so the value runs from -10000.00 to 9999.75 in
  // quarter steps. Quarters are exact in float and in 2 decimals, so the round trip can be
  // compared byte for byte. The widest value, -10000.00, is 9 characters and fits the width of 12.
  auto quarter = [&] { return static_cast<float>(pick(80000) - 40000) / 4.0f; };
  std::vector<ChanRecord> records(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    ChanRecord& r = records[static_cast<size_t>(i)];
    // i % 5 cycles through types 0 to 4. That covers every type the importer accepts, since the
    // import test shows a type above 4 being refused.
    r.a.Type = static_cast<uint8_t>(i % 5);
    // "T" plus up to 999 plus at most 11 x's is at most 15 characters, which fits the TAG width.
    // One more character would be refused, as the 16-character TAG case shows.
    std::string tag = "T" + std::to_string(i) + std::string(static_cast<size_t>(pick(12)), 'x');
    dm_SetChanTag(&r, tag.c_str());
    dm_SetChanDescription(&r, (std::string(static_cast<size_t>(pick(20)), 'd') + "escription " + std::to_string(i)).c_str());
    if (dm_ChanIsDigital(r)) {
      // Flags are random so that every enable bit is exported and read back in some record.
      r.d.Flags = static_cast<uint32_t>(pick(256));
      r.d.AlarmPriority = static_cast<uint8_t>(pick(256));
      r.d.ErrorAlarmPriority = static_cast<uint8_t>(pick(256));
      r.d.ErrorAlarmDelay = static_cast<uint16_t>(pick(65536));
      r.d.AlarmDelay = static_cast<uint16_t>(pick(65536));
      snprintf(r.d.AlarmText, sizeof r.d.AlarmText, "alarm %d", i);
      snprintf(r.d.LowStateText, sizeof r.d.LowStateText, "low %d", i);
      snprintf(r.d.HighStateText, sizeof r.d.HighStateText, "high %d", i);
    } else {
      dm_SetChanUnits(&r, i % 2 ? "bar" : "mA");
      // Random analogue flags may turn on any alarm, warning or event check. That is why the
      // limits below are put in order, so that the import switches nothing off.
      r.a.Flags = static_cast<uint32_t>(pick(1 << 15));
      for (float* v : {&r.a.Gain, &r.a.Offset, &r.a.HighEventLimit, &r.a.LowEventLimit, &r.a.HighAlarmLimit,
                       &r.a.HighAlarmDeadband, &r.a.LowAlarmLimit, &r.a.LowAlarmDeadband, &r.a.SigChangeValue,
                       &r.a.MaximumUnits, &r.a.MinimumUnits, &r.a.HighWarningLimit, &r.a.LowWarningLimit})
        *v = quarter();
      // Limits in the order the channel dialog keeps them.
      float limits[4] = {r.a.LowAlarmLimit, r.a.LowWarningLimit, r.a.HighWarningLimit, r.a.HighAlarmLimit};
      std::sort(limits, limits + 4);
      // Each limit is forced at least 0.25 above the one before, so equal values cannot collide.
      // Example: {3, 1, 5, 3} sorts to {1, 3, 3, 5} and becomes {1, 3, 3.25, 5}.
      for (int k = 1; k < 4; ++k) limits[k] = std::max(limits[k], limits[k - 1] + 0.25f);
      r.a.LowAlarmLimit = limits[0];
      r.a.LowWarningLimit = limits[1];
      r.a.HighWarningLimit = limits[2];
      r.a.HighAlarmLimit = limits[3];
      // Keeps the high event limit above the low one. Otherwise the import would switch
      // DM_AF_EVENT_ENABLE off and the round trip would differ.
      r.a.HighEventLimit = std::max(r.a.HighEventLimit, r.a.LowEventLimit + 0.25f);
      r.a.HighAlarmPriority = static_cast<uint8_t>(pick(256));
      r.a.LowAlarmPriority = static_cast<uint8_t>(pick(256));
      r.a.ErrorAlarmPriority = static_cast<uint8_t>(pick(256));
      r.a.ErrorAlarmDelay = static_cast<uint16_t>(pick(65536));
      r.a.HighAlarmDelay = static_cast<uint16_t>(pick(65536));
      r.a.LowAlarmDelay = static_cast<uint16_t>(pick(65536));
      snprintf(r.a.HighAlarmText, sizeof r.a.HighAlarmText, "high alarm %d", i);
      // A full-width text with no terminator checks that the import restores all its bytes.
      memset(r.a.LowAlarmText, 'L', sizeof r.a.LowAlarmText);
    }
  }
  return records;
}

// The bytes of the record's hardware area for its type.
std::pair<size_t, size_t> hardware_area(const ChanRecord& r) {
  // The digital and analogue views keep their hardware areas at different offsets, so the type
  // decides which range the round trip must leave alone.
  if (dm_ChanIsDigital(r)) return {offsetof(ChanRecordDigital, Digital), sizeof r.d.Digital};
  return {offsetof(ChanRecordAnalog, Analogue), sizeof r.a.Analogue};
}

// Each target gets its source's type and a fill pattern in the hardware area, then the exported
// file is imported over it. Bytes before and after that area must equal the source, and the area
// itself must be as it was before the import.
TEST_F(Exchange, ThousandChannelsRoundTripAndKeepTheHardwareAreas) {
  std::vector<ChanRecord> source = full_document(1000);
  // Width 12 with 2 decimals holds every value full_document makes.
  ImportExportOptions o = options(",", "\r\n", 12, 2);
  ASSERT_EQ(export_channels(o, ExportMode::replace, "AB", 1, 1000, source.data()), 0);
  std::vector<ChanRecord> target(1000);
  for (size_t i = 0; i < target.size(); ++i) {
    target[i].a.Type = source[i].a.Type;
    auto [at, size] = hardware_area(source[i]);
    // Fill byte 0x30 + i % 7 differs between neighbouring channels: channel index 0 gets 0x30 and
    // index 8 gets 0x31. A record filled from the wrong line would therefore show.
    memset(target[i].bytes + at, static_cast<int>(0x30 + i % 7), size);
  }
  // The snapshot taken before the import is what the hardware areas are checked against
  // afterwards.
  std::vector<ChanRecord> hardware = target;
  ASSERT_EQ(import_channels(o, "AB", 1, 1000, target.data()), 0);
  for (size_t i = 0; i < target.size(); ++i) {
    auto [at, size] = hardware_area(source[i]);
    ASSERT_EQ(memcmp(target[i].bytes, source[i].bytes, at), 0) << "channel " << i + 1;
    ASSERT_EQ(memcmp(target[i].bytes + at, hardware[i].bytes + at, size), 0) << "channel " << i + 1;
    // Compares the part after the hardware area up to byte 216.
    ASSERT_EQ(memcmp(target[i].bytes + at + size, source[i].bytes + at + size, 216 - at - size), 0);
  }
}

// One file mixes lines the import must take, skip or stop at. Only X12 and X3 are taken, and the
// last line, which has no line end, makes the call return -1.
TEST_F(Exchange, ImportTakesOnlyItsOwnLinesUntilALineWithoutEnd) {
  ImportExportOptions o = options(",", "\n");
  std::vector<ChanRecord> records(20);
  // Record 12 starts as analogue with a patterned digital area. After the import it must be
  // digital, with the pattern kept.
  records[11].d.Type = DM_CHAN_AI;
  memset(records[11].d.Digital, 0x77, sizeof records[11].d.Digital);
  ChanRecord digital{};
  digital.d.Type = DM_CHAN_DI;
  digital.d.Flags = DM_DF_ENABLE;
  dm_SetChanTag(&digital, "SW12");
  ChanRecord counter = analog(2.25f);
  // A counter channel goes through the analogue columns, so its gain and units come back.
  counter.a.Type = DM_CHAN_CI;
  std::string text = "channel,type,whatever\n" +                 // lower-case header: skipped
                     export_line(o, "X", 12, digital) + "\n" +  // read as digital
                     export_line(o, "Y", 13, analog(9)) + "\n" +  // another prefix
                     export_line(o, "XX", 14, analog(9)) + "\n" + // a longer prefix
                     export_line(o, "X", 21, analog(9)) + "\n" +  // above the last channel
                     "X15,9,1,bad type\n" +                         // type above 4
                     export_line(o, "X", 3, counter) + "\n" +     // counter: analogue line
                     export_line(o, "X", 4, analog(3));           // no line end: not taken
  // The expected results by channel are: 12 taken; 13 and 14 skipped for their prefixes; 21 out of
  // range; 15 a bad type; 3 taken; 4 not taken because its line has no end.
  write_file(o.file, text);
  std::vector<ChanRecord> before = records;
  EXPECT_EQ(import_channels(o, "X", 1, 20, records.data()), -1);
  EXPECT_EQ(records[11].d.Type, DM_CHAN_DI);
  EXPECT_STREQ(dm_GetChanTag(&records[11]), "SW12");
  EXPECT_EQ(records[11].d.Flags, DM_DF_ENABLE);
  // The hardware area survives even though the line changed the record's type.
  for (uint8_t b : records[11].d.Digital) ASSERT_EQ(b, 0x77);
  EXPECT_EQ(records[2].a.Type, DM_CHAN_CI);
  EXPECT_EQ(records[2].a.Gain, 2.25f);
  EXPECT_STREQ(dm_GetChanUnits(&records[2]), "degC");
  // Channels 1, 4, 13, 14, 15 and 20 had no accepted line, so they must stay byte for byte as
  // before.
  for (int i : {0, 3, 12, 13, 14, 19})
    EXPECT_EQ(memcmp(&records[static_cast<size_t>(i)], &before[static_cast<size_t>(i)], sizeof(ChanRecord)), 0)
        << "channel " << i + 1;
}

// The second line is far longer than the read window, so reading stops there. Channel 1, before
// it, is kept and channel 3, after it, is never reached.
TEST_F(Exchange, LineLongerThanTheReadWindowStops) {
  ImportExportOptions o = options();
  write_file(o.file, export_line(o, "X", 1, analog(5)) + "\r\n" + "X2,0," + std::string(3100, 'a') + "\r\n" +
                         export_line(o, "X", 3, analog(5)) + "\r\n");
  std::vector<ChanRecord> records(3);
  EXPECT_EQ(import_channels(o, "X", 1, 3, records.data()), -1);
  EXPECT_EQ(records[0].a.Gain, 5.0f);
  EXPECT_EQ(records[2].a.Gain, 0.0f);
}

// Each case breaks one rule: an empty separator, a separator equal to the line end, an empty line
// end, a first channel of 0, or a first channel above the last. Each must fail with EINVAL before
// any record is written.
TEST_F(Exchange, BadOptionsAreRefusedAndChangeNothing) {
  write_file(path("channels.txt"), "X1,0,1\n");
  struct Case {
    const char* sep;
    const char* end;
    int first, last;
  } cases[] = {{"", "\n", 1, 2}, {"\n", "\n", 1, 2}, {",", "", 1, 2}, {",", "\n", 0, 2}, {",", "\n", 3, 2}};
  for (const Case& c : cases) {
    ImportExportOptions o = options(c.sep, c.end);
    std::vector<ChanRecord> records(2);
    errno = 0;
    EXPECT_EQ(import_channels(o, "X", c.first, c.last, records.data()), -1);
    EXPECT_EQ(errno, EINVAL);
    // Flags still 0 shows the existing file's X1 line was not applied.
    EXPECT_EQ(records[0].a.Flags, 0u);
  }
  ImportExportOptions o = options();
  // A path whose directory does not exist makes both directions fail.
  snprintf(o.file, sizeof o.file, "%s", path("missing/x.txt").c_str());
  std::vector<ChanRecord> records(2);
  EXPECT_EQ(export_channels(o, ExportMode::replace, "X", 1, 2, records.data()), -1);
  EXPECT_EQ(import_channels(o, "X", 1, 2, records.data()), -1);
}

// Append adds channel 2 behind the earlier export without writing the header again.
TEST_F(Exchange, AppendModeAddsLinesWithoutHeader) {
  std::vector<ChanRecord> records = {analog(1), analog(2)};
  ImportExportOptions o = options();
  ASSERT_EQ(export_channels(o, ExportMode::replace, "X", 1, 1, records.data()), 0);
  ASSERT_EQ(export_channels(o, ExportMode::append, "X", 2, 2, records.data()), 0);
  std::vector<std::string> lines = split(read_file(o.file), "\r\n");
  // Header, X1, X2 and the empty piece after the final CR LF make 4.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].substr(0, 3), "X1,");
  EXPECT_EQ(lines[2].substr(0, 3), "X2,");
}

// Options that a file could not be read back with are refused before a
// byte is written or read: a space (texts are padded with spaces), the
// decimal separator of the numbers, a digit or sign, the line end.
TEST_F(Exchange, SeparatorsThatOccurInsideTheFieldsAreRefused) {
  struct Case {
    const char* sep;
    const char* end;
    char decimal_point;
    bool refused;
  } cases[] = {{" ", "\r\n", '.', true}, {",", "\r\n", ',', true}, {";", "\r\n", ';', true},
               {"-", "\n", '.', true},  {"1", "\n", '.', true},    {"\r", "\r\n", '.', true},
               {",", "\r\n", '.', false}, {";", "\r\n", ',', false}, {"\t", "\r", ',', false},
               {",", "\n", '.', false}};
  std::vector<ChanRecord> records = {analog(1.5f)};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("separator '") + c.sep + "' decimal '" + c.decimal_point + "'");
    ImportExportOptions o = options(c.sep, c.end);
    // Removing the file first lets the access check show that a refused export created nothing.
    unlink(o.file);
    std::string why;
    errno = 0;
    int rc = export_channels(o, ExportMode::replace, "X", 1, 1, records.data(), c.decimal_point, &why);
    // separator_refusal must agree with the export's outcome, with an empty text meaning accepted.
    EXPECT_EQ(separator_refusal(o, c.decimal_point).empty(), !c.refused);
    if (c.refused) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, EINVAL);
      EXPECT_FALSE(why.empty());
      EXPECT_NE(access(o.file, F_OK), 0) << "a refused export wrote its file";
      // The file is written with a comma separator, so it can be read. Any refusal of the import
      // therefore comes from the options alone.
      write_file(o.file, export_line(options(",", c.end), "X", 1, records[0], c.decimal_point) + c.end);
      std::vector<ChanRecord> back(1);
      ImportReport report;
      EXPECT_EQ(import_channels(o, "X", 1, 1, back.data(), c.decimal_point, &report), -1);
      EXPECT_EQ(errno, EINVAL);
      EXPECT_FALSE(report.stopped.empty());
      EXPECT_EQ(back[0].a.Gain, 0.0f);
    } else {
      ASSERT_EQ(rc, 0) << why;
      std::vector<ChanRecord> back(1);
      ImportReport report;
      ASSERT_EQ(import_channels(o, "X", 1, 1, back.data(), c.decimal_point, &report), 0) << report.stopped;
      EXPECT_EQ(report.taken, 1);
      // Even the tab separator with CR line ends and a decimal comma must give the record back
      // unchanged.
      EXPECT_EQ(memcmp(&back[0], &records[0], sizeof(ChanRecord)), 0);
    }
  }
}

// A text that holds the separator would shift every column after it.
TEST_F(Exchange, TextHoldingTheSeparatorRefusesTheExport) {
  // The ';' inside channel 2's description makes a ';' export fail with a reason naming the
  // channel and column. A ',' export of the same records succeeds.
  std::vector<ChanRecord> records = {analog(1), analog(2)};
  dm_SetChanDescription(&records[1], "Flow; main line");
  ImportExportOptions o = options(";");
  std::string why;
  EXPECT_EQ(export_channels(o, ExportMode::replace, "X", 1, 2, records.data(), '.', &why), -1);
  EXPECT_NE(why.find("Channel 2"), std::string::npos) << why;
  EXPECT_NE(why.find("DESC"), std::string::npos) << why;
  o = options(",");
  EXPECT_EQ(export_channels(o, ExportMode::replace, "X", 1, 2, records.data(), '.', &why), 0);
}

// An imported value is held to the channel dialog's rules: a refused line
// leaves its record as it was and is reported with the column and why.
TEST_F(Exchange, ImportedValuesAreHeldToTheDialogsRules) {
  ImportExportOptions o = options(",", "\n");
  ChanRecord good = analog(2.5f);
  good.a.LowAlarmPriority = 9;
  good.a.LowAlarmDelay = 30;
  const std::string line = export_line(o, "X", 1, good);
  // Returns the exported line with one 1-based column replaced, so each case breaks exactly one
  // field.
  auto with = [&](int column, const std::string& value) {
    std::vector<std::string> f = split(line, ",");
    f[static_cast<size_t>(column - 1)] = value;
    std::string out;
    for (size_t i = 0; i < f.size(); ++i) out += (i ? "," : "") + f[i];
    return out;
  };
  struct Case {
    std::string line;
    // Each case holds a value outside what the column allows. Priorities must fit 0 to 255 and
    // delays 0 to 65535. Reals must parse whole and be finite within float range. ENABLE must be 0
    // or 1, TAG at most 15 characters, TYPE at most 4, and a line must have 43 fields.
    const char* reason;  // part of the reported reason
  } cases[] = {
      {with(20, "300"), "AL_PRIOR"},       {with(20, "-1"), "AL_PRIOR"},
      {with(27, "70000"), "AL_DELAY"},     {with(10, "abc"), "SLOPE"},
      {with(6, "1e39"), "MAX"},            {with(6, "nan"), "MAX"},
      {with(22, "inf"), "AL_WLIM"},        {with(10, "1.5x"), "SLOPE"},
      {with(3, "2"), "ENABLE"},            {with(42, "256"), "AE_PRIOR"},
      {with(4, std::string(16, 'T')), "TAG"}, {with(2, "7"), "TYPE"},
      {line + ",extra", "44 fields"},      {line.substr(0, line.rfind(',')), "42 fields"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    write_file(o.file, c.line + "\n");
    // The record starts from analog(7), not zero, so any partial write from a refused line would
    // show in the comparison.
    std::vector<ChanRecord> records = {analog(7)};
    ChanRecord before = records[0];
    ImportReport report;
    // A skipped line is not a failure: the call returns 0, with the line counted and one reason
    // given.
    EXPECT_EQ(import_channels(o, "X", 1, 1, records.data(), '.', &report), 0);
    EXPECT_EQ(memcmp(&records[0], &before, sizeof(ChanRecord)), 0);
    EXPECT_EQ(report.lines, 1);
    EXPECT_EQ(report.taken, 0);
    ASSERT_EQ(report.skipped.size(), 1u);
    EXPECT_NE(report.skipped[0].find(c.reason), std::string::npos) << report.skipped[0];
    // The reason starts with the line number and the channel name.
    EXPECT_EQ(report.skipped[0].rfind("line 1: X1", 0), 0u) << report.skipped[0];
  }
  // The line as exported is taken.
  write_file(o.file, line + "\n");
  std::vector<ChanRecord> records(1);
  ImportReport report;
  ASSERT_EQ(import_channels(o, "X", 1, 1, records.data(), '.', &report), 0);
  EXPECT_EQ(report.taken, 1);
  // The unchanged line fills a zeroed record to equal good byte for byte.
  EXPECT_EQ(memcmp(&records[0], &good, sizeof(ChanRecord)), 0);
}

// The report counts every line: read, taken, skipped with why, and why the
// reading stopped. A byte order mark does not cost the first channel.
TEST_F(Exchange, ReportSaysWhatWasReadTakenAndSkipped) {
  ImportExportOptions o = options(",", "\r\n");
  ChanRecord first = analog(1.25f);
  std::string text = "\xEF\xBB\xBF" + export_line(o, "X", 1, first) + "\r\n" +
                     "CHANNEL,TYPE\r\n" + export_line(o, "Y", 2, first) + "\r\n" +
                     export_line(o, "X", 9, first) + "\r\n" + export_line(o, "X", 2, first) + "\r\n" +
                     "X3,0," + std::string(3100, 'a') + "\r\n" + export_line(o, "X", 4, first) + "\r\n";
  write_file(o.file, text);
  std::vector<ChanRecord> records(4);
  ImportReport report;
  EXPECT_EQ(import_channels(o, "X", 1, 4, records.data(), '.', &report), -1);
  // A stop at an over-long line reports ENODATA.
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(report.lines, 5);
  EXPECT_EQ(report.headers, 1);
  EXPECT_EQ(report.taken, 2);
  ASSERT_EQ(report.skipped.size(), 2u);
  EXPECT_NE(report.skipped[0].find("line 3: \"Y2\" is not a channel of this device"), std::string::npos)
      << report.skipped[0];
  EXPECT_NE(report.skipped[1].find("line 4: channel \"X9\" is not between 1 and 4"), std::string::npos)
      << report.skipped[1];
  EXPECT_NE(report.stopped.find("line 6 is longer than"), std::string::npos) << report.stopped;
  EXPECT_EQ(records[0].a.Gain, 1.25f);  // behind the byte order mark
  EXPECT_EQ(records[1].a.Gain, 1.25f);
  // X4 comes after the stop and is never read.
  EXPECT_EQ(records[3].a.Gain, 0.0f);   // after the stop
  std::string shown = import_report_text(report, "plant.csv");
  EXPECT_NE(shown.find("5 lines read: 1 of column names, 2 taken, 2 skipped."), std::string::npos) << shown;
  EXPECT_NE(shown.find("The import stopped: line 6"), std::string::npos) << shown;

  // One line without any line end: nothing taken, said.
  o = options(",", "\n");
  write_file(o.file, export_line(o, "X", 1, first));
  // The report is reset so that counts from the first file do not add to the second.
  report = ImportReport{};
  EXPECT_EQ(import_channels(o, "X", 1, 4, records.data(), '.', &report), -1);
  EXPECT_EQ(report.taken, 0);
  EXPECT_NE(report.stopped.find("has no line end"), std::string::npos) << report.stopped;
  EXPECT_NE(import_report_text(report, "f").find("Nothing was taken"), std::string::npos);
}

// A long import tells its progress as it goes, ending at the file's size.
TEST_F(Exchange, LongImportReportsItsProgress) {
  // The exported file is doubled twice into four copies. Every channel line repeats four times and
  // all 4000 lines are taken, since repeats are taken too.
  std::vector<ChanRecord> records(1000, analog(1));
  ImportExportOptions o = options();
  ASSERT_EQ(export_channels(o, ExportMode::replace, "X", 1, 1000, records.data()), 0);
  std::string text = read_file(o.file);
  for (int i = 0; i < 2; ++i) text += text;  // 4000 lines of channels
  write_file(o.file, text);
  std::vector<std::pair<long long, long long>> seen;
  ImportReport report;
  // Returning true lets the import go on; the cancel test returns false instead.
  report.progress = [&](long long done, long long total) {
    seen.emplace_back(done, total);
    return true;
  };
  ASSERT_EQ(import_channels(o, "X", 1, 1000, records.data(), '.', &report), 0);
  EXPECT_EQ(report.taken, 4000);
  ASSERT_GE(seen.size(), 4u);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].first, seen[i - 1].first);
  // The last progress call reports the whole file, in bytes, as both done and total.
  EXPECT_EQ(seen.back().first, static_cast<long long>(text.size()));
  EXPECT_EQ(seen.back().second, static_cast<long long>(text.size()));
}

// Lines that repeat a channel are all taken, the last standing, and the
// report says how many channels that was and which lines replaced which.
TEST_F(Exchange, RepeatedChannelLinesAreSaid) {
  ImportExportOptions o = options(",", "\n");
  ChanRecord one = analog(1), two = analog(2);
  one.a.Gain = 1;
  two.a.Gain = 2;
  std::string text = "CHANNEL\n";
  for (int i = 0; i < 20; ++i) text += export_line(o, "X", 1, one) + "\n";
  ChanRecord last = one;
  last.a.Gain = 9;
  text += export_line(o, "X", 1, last) + "\n" + export_line(o, "X", 2, two) + "\n";
  write_file(o.file, text);
  std::vector<ChanRecord> records(2);
  ImportReport report;
  ASSERT_EQ(import_channels(o, "X", 1, 2, records.data(), '.', &report), 0) << report.stopped;
  EXPECT_EQ(report.taken, 22);
  // The last X1 line wins, so channel 1 ends with gain 9.
  EXPECT_EQ(records[0].a.Gain, 9.0f);
  EXPECT_EQ(records[1].a.Gain, 2.0f);
  ASSERT_EQ(report.repeated.size(), 20u);
  EXPECT_EQ(report.repeated[0], "line 3: X1 again, replacing line 2");
  EXPECT_EQ(report.repeated[19], "line 22: X1 again, replacing line 21");
  const std::string shown = import_report_text(report, "f.csv");
  EXPECT_NE(shown.find("22 taken (2 channels, 20 repeated), 0 skipped."), std::string::npos) << shown;
  EXPECT_NE(shown.find("20 lines repeat a channel read before; each replaced the earlier line:"), std::string::npos)
      << shown;
  // The listing of repeats is cut short and ends by saying how many more there are.
  EXPECT_NE(shown.find("... and 5 more."), std::string::npos) << shown;
}

// An imported line is held to the channel dialog's limit checks: what the
// dialog would switch off is switched off, and the report names the line
// with the dialog's warning.
TEST_F(Exchange, ContradictingLimitsAreSwitchedOffAsTheDialogDoes) {
  // Each case gives an analogue line whose limits the channel dialog would reject, with the flags
  // the import must clear and the dialog string it must quote.
  ImportExportOptions o = options(",", "\n");
  struct Case {
    const char* name;
    void (*set)(ChanRecord&);
    uint32_t switched_off;  // flags the import turns off
    int warning;            // string id, 0 for none
  } cases[] = {
      {"alarms low above high",
       [](ChanRecord& r) {
         r.a.Flags |= DM_AF_LOW_ALARM_ENABLE | DM_AF_HIGH_ALARM_ENABLE | DM_AF_LOW_WARNING_ENABLE;
         r.a.LowAlarmLimit = 10;
         r.a.HighAlarmLimit = 5;
         // With the alarms already contradicting, the low warning is not checked, so its flag
         // stays on even though it is below the low alarm.
         r.a.LowWarningLimit = 1;  // the warning checks are skipped after the alarms'
       },
       DM_AF_LOW_ALARM_ENABLE | DM_AF_HIGH_ALARM_ENABLE, IDS_WARN_ALARM_LIMITS},
      {"events high below low",
       [](ChanRecord& r) {
         r.a.Flags |= DM_AF_EVENT_ENABLE;
         r.a.LowEventLimit = 50;
         r.a.HighEventLimit = 20;
       },
       DM_AF_EVENT_ENABLE, IDS_WARN_EVENT_LIMITS},
      {"low warning below its alarm",
       [](ChanRecord& r) {
         r.a.Flags |= DM_AF_LOW_ALARM_ENABLE | DM_AF_LOW_WARNING_ENABLE;
         r.a.LowAlarmLimit = 10;
         r.a.LowWarningLimit = 5;
       },
       DM_AF_LOW_WARNING_ENABLE, IDS_WARN_LOW_WARNING},
      {"high warning above its alarm",
       [](ChanRecord& r) {
         r.a.Flags |= DM_AF_HIGH_ALARM_ENABLE | DM_AF_HIGH_WARNING_ENABLE;
         r.a.HighAlarmLimit = 10;
         r.a.HighWarningLimit = 12;
       },
       DM_AF_HIGH_WARNING_ENABLE, IDS_WARN_HIGH_WARNING},
      {"sound limits",
       [](ChanRecord& r) {
         r.a.Flags |= DM_AF_LOW_ALARM_ENABLE | DM_AF_HIGH_ALARM_ENABLE | DM_AF_EVENT_ENABLE;
         r.a.LowAlarmLimit = 5;
         r.a.HighAlarmLimit = 10;
         r.a.LowEventLimit = 1;
         r.a.HighEventLimit = 2;
       },
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChanRecord in = analog(1);
    c.set(in);
    write_file(o.file, "CHANNEL\n" + export_line(o, "X", 1, in) + "\n");
    std::vector<ChanRecord> records(1);
    ImportReport report;
    ASSERT_EQ(import_channels(o, "X", 1, 1, records.data(), '.', &report), 0) << report.stopped;
    EXPECT_EQ(report.taken, 1);
    // Only the flags named in the case are cleared; every other bit comes back as exported.
    EXPECT_EQ(records[0].a.Flags, in.a.Flags & ~c.switched_off);
    EXPECT_EQ(records[0].a.LowAlarmLimit, in.a.LowAlarmLimit);  // the values stay as they came
    if (c.warning == 0) {
      // The streamed element is built only if the check fails, and then the list is not empty.
      EXPECT_TRUE(report.adjusted.empty()) << report.adjusted[0];
      continue;
    }
    ASSERT_EQ(report.adjusted.size(), 1u);
    // In the report's own words: no "Warning - " or "Warning: " of the
    // dialog's message, the limits that contradict, what was switched off.
    std::string first_line = imp_string(c.warning).substr(0, imp_string(c.warning).find('\n'));
    first_line = first_line.substr(first_line.find_first_of("-:") + 2);
    while (first_line.back() == '.') first_line.pop_back();
    EXPECT_EQ(report.adjusted[0].rfind("line 2: X1: " + first_line + ": ", 0), 0u) << report.adjusted[0];
    EXPECT_EQ(report.adjusted[0].find(": Warning"), std::string::npos) << report.adjusted[0];
    EXPECT_EQ(report.adjusted[0].back(), '.');
    std::string shown = import_report_text(report, "f.csv");
    EXPECT_NE(shown.find("switched off"), std::string::npos) << shown;
    EXPECT_NE(shown.find(report.adjusted[0]), std::string::npos) << shown;
  }
}

// A file whose lines end otherwise than the options say is refused as a
// whole, naming the line end it has; nothing is read into the records.
TEST_F(Exchange, TheFilesOwnLineEndIsDetected) {
  // Each case writes four lines ending one way and imports with options that say another. The stop
  // message must name the file's real ending. "end with CR," keeps the CR case apart from CR LF.
  struct Case {
    const char* file_end;
    const char* chosen;
    const char* said;
  } cases[] = {{"\r\n", "\n", "end with CR LF"}, {"\n", "\r\n", "end with LF"}, {"\r\n", "\r", "end with CR LF"},
               {"\r", "\n", "end with CR,"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    ImportExportOptions o = options(",", c.chosen);
    std::string text;
    for (int n = 1; n <= 4; ++n) text += export_line(o, "X", n, analog(2)) + c.file_end;
    write_file(o.file, text);
    std::vector<ChanRecord> records(4);
    ImportReport report;
    errno = 0;
    EXPECT_EQ(import_channels(o, "X", 1, 4, records.data(), '.', &report), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(report.stopped.find(c.said), std::string::npos) << report.stopped;
    // No line counts as read, which shows the whole file was refused before reading.
    EXPECT_EQ(report.lines, 0);
    EXPECT_TRUE(report.skipped.empty());
    for (const ChanRecord& r : records) EXPECT_EQ(r.a.Gain, 0.0f);
  }
}

// Numbers written with the other decimal separator are said once for the
// file, not line by line, and nothing is taken.
TEST_F(Exchange, TheOtherDecimalSeparatorIsSaidOnce) {
  struct Case {
    char written;
    char expected;
  } cases[] = {{'.', ','}, {',', '.'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.expected));
    ImportExportOptions o = options(";", "\r\n");
    std::vector<ChanRecord> out(100, analog(2.5f));
    // The first record is digital and has no reals, so it would be taken before any number is
    // seen. The check below shows the import still keeps nothing from it.
    out[0].d.Type = DM_CHAN_DI;  // a digital first line has no reals: taken before the numbers are seen
    ASSERT_EQ(export_channels(o, ExportMode::replace, "X", 1, 100, out.data(), c.written), 0);
    std::vector<ChanRecord> records(100);
    ImportReport report;
    errno = 0;
    EXPECT_EQ(import_channels(o, "X", 1, 100, records.data(), c.expected, &report), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(report.taken, 0);
    // The wrong separator is said once in the stop message, not once per line.
    EXPECT_TRUE(report.skipped.empty()) << report.skipped[0];
    std::string said = std::string("numbers with \"") + c.written + "\" where this computer expects \"" + c.expected;
    EXPECT_NE(report.stopped.find(said), std::string::npos) << report.stopped;
    for (const ChanRecord& r : records) ASSERT_EQ(r.a.Type, 0);  // the digital line was not kept either
    EXPECT_NE(import_report_text(report, "f").find("Nothing was taken"), std::string::npos);
  }
}

// A cancelled import takes nothing; the counts are said in the singular
// for one line.
TEST_F(Exchange, CancelTakesNothingAndOneLineIsOneLine) {
  std::vector<ChanRecord> out(1000, analog(4));
  ImportExportOptions o = options();
  ASSERT_EQ(export_channels(o, ExportMode::replace, "X", 1, 1000, out.data()), 0);
  std::vector<ChanRecord> records(1000);
  ImportReport report;
  // A progress callback that returns false cancels the import. The result is ECANCELED and every
  // record stays zero.
  report.progress = [](long long, long long) { return false; };
  errno = 0;
  EXPECT_EQ(import_channels(o, "X", 1, 1000, records.data(), '.', &report), -1);
  EXPECT_EQ(errno, ECANCELED);
  EXPECT_EQ(report.taken, 0);
  for (const ChanRecord& r : records) ASSERT_EQ(r.a.Gain, 0.0f);

  // Without a header the file has one line, which checks the singular wording in the report text.
  o.header = 0;
  ASSERT_EQ(export_channels(o, ExportMode::replace, "X", 1, 1, out.data()), 0);
  report = ImportReport{};
  ASSERT_EQ(import_channels(o, "X", 1, 1, records.data(), '.', &report), 0);
  EXPECT_NE(import_report_text(report, "f").find("1 line read: 1 taken"), std::string::npos)
      << import_report_text(report, "f");
}

// The longest line the read window holds depends on the line end, and the
// message names the same figure.
TEST_F(Exchange, TheLongestLineIsTheWindowLessTheLineEnd) {
  for (const char* end : {"\r\n", "\n"}) {
    SCOPED_TRACE(end[0] == '\r' ? "CR LF" : "LF");
    ImportExportOptions o = options(",", end);
    // The window is 3073 bytes with the line end, so the longest line is 3071 bytes for CR LF and
    // 3072 for LF.
    size_t longest = longest_import_line(end);
    EXPECT_EQ(longest + strlen(end), 3073u);
    // Builds a line of exactly size bytes: the 5 characters of "X1,0," followed by size - 5
    // letters.
    auto line_of = [](size_t size) { return "X1,0," + std::string(size - 5, 'a'); };
    write_file(o.file, line_of(longest) + end + line_of(longest + 1) + end);
    std::vector<ChanRecord> records(1);
    ImportReport report;
    EXPECT_EQ(import_channels(o, "X", 1, 1, records.data(), '.', &report), -1);
    // The first line fits the window but has too few fields, so it is read and skipped. The second
    // is one byte longer and stops the import, with a message naming the same length.
    EXPECT_EQ(report.lines, 1);  // the first is read (and skipped), the second stops
    EXPECT_NE(report.stopped.find("line 2 is longer than " + std::to_string(longest) + " bytes"), std::string::npos)
        << report.stopped;
  }
}

// A FIFO under the export file's name is refused at once in both modes
// (nothing is written into it, nothing waits for a reader), and stays.
TEST_F(Exchange, ExportRefusesWhatIsNotARegularFile) {
  std::vector<ChanRecord> records = {analog(1), analog(2)};
  ImportExportOptions o = options();
  // The FIFO sits where the export would write. Both modes must return at once and leave it a
  // FIFO.
  ASSERT_EQ(mkfifo(o.file, 0600), 0);
  for (ExportMode mode : {ExportMode::replace, ExportMode::append}) {
    std::string why;
    errno = 0;
    EXPECT_EQ(export_channels(o, mode, "X", 1, 2, records.data(), '.', &why), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(why.find("not a regular file"), std::string::npos) << why;
    struct stat st {};
    ASSERT_EQ(lstat(o.file, &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
}

// An export that cannot be written whole leaves the file it would have
// replaced as it was.
TEST_F(Exchange, AFailedExportLeavesTheOldFileWhole) {
  ksptest::SmallDisk disk;
  std::string why;
  // The test is skipped when the small disk cannot be mounted, and the mount's reason is shown.
  if (!disk.mount(path("disk"), 2 * 1024 * 1024, &why)) GTEST_SKIP() << why;
  ImportExportOptions o = options();
  snprintf(o.file, sizeof o.file, "%s", path("disk/channels.txt").c_str());
  std::vector<ChanRecord> records(1000, analog(3));
  // A 10-channel export made while space is free is the file that the failed export must leave as
  // it was.
  ASSERT_EQ(export_channels(o, ExportMode::replace, "X", 1, 10, records.data()), 0);
  const std::string old = read_file(o.file);
  disk.fill();
  errno = 0;
  // A 1000-channel export cannot fit on the filled disk. It must fail with ENOSPC and leave the
  // 10-channel file readable as before.
  EXPECT_EQ(export_channels(o, ExportMode::replace, "X", 1, 1000, records.data()), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(read_file(o.file), old);
  disk.free_space();
  ASSERT_EQ(export_channels(o, ExportMode::replace, "X", 1, 1000, records.data()), 0);
  // With space freed, the same export succeeds and its file is larger than the old one.
  EXPECT_GT(read_file(o.file).size(), old.size());
}

}  // namespace
