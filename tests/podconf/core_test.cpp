// The configuration program's document and rules, without a display: the
// command line, the period entry, the module list rows, copy and paste,
// the advanced settings' commit, load and save on real files, the serial
// port list from the registry file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <filesystem>

#include "recording_prompter.h"
#include "advanced_settings.h"
#include "dm/config.h"
#include "dm/registry.h"
#include "imp/conversion_law.h"
#include "imp/module_type.h"
#include "imp_doc.h"
#include "module_list.h"
#include "period.h"
#include "serial_ports.h"
#include "startup.h"
#include "status_poller.h"
#include "process.h"
#include "test_env.h"

// The C library keeps the list of a LOCPATH's folders for the life of the
// process (the law list test makes its own locale).
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }

namespace {

using namespace podconf;

// Answers questions with a fixed answer and records what was shown.
using podconf_test::RecordingPrompter;

// Builds a capability record with a single channel range of the given count under a prefix of at
// most two letters. The count is cast to uint16_t, so anything above 65535 would wrap; these tests
// use up to 1200.
ksp::DevCapRecord devcap(int channels, const char* prefix = "XX") {
  ksp::DevCapRecord d{};
  strcpy(d.device_name, "imp");
  d.device_number = 1;
  strcpy(d.print_name, "PLANT IMP");
  strcpy(d.folder_name, "IMP_1");
  // strnlen caps the copy at two bytes and writes no terminator: "XX" fills both bytes, and a
  // one-letter prefix leaves the second byte zero from the value-initialised record.
  memcpy(d.ranges[0].prefix, prefix, strnlen(prefix, 2));
  d.ranges[0].count = static_cast<uint16_t>(channels);
  return d;
}

// Builds a document in memory without touching any files. The channel count is capped at
// kMaxDocumentChannels. There are eight more records than channels, the same as a load gives (40
// channels load as 48 records), so a test can look at records past the last channel.
CImpDoc document(int channels) {
  DocumentContext c;
  c.devcap = devcap(channels);
  CImpDoc doc(c);
  doc.channel_count = std::min(channels, kMaxDocumentChannels);
  doc.channel_prefix = "XX";
  doc.records.assign(static_cast<size_t>(doc.channel_count) + 8, ChanRecord{});
  // 2.0 is the factor a load gives to channels that gauge_factor.bin does not cover.
  doc.gauge_factors.assign(static_cast<size_t>(doc.channel_count), 2.0f);
  // These are the rates the module rows print, as "FAST (1000 ms)" and "SLOW (5000 ms)".
  doc.settings.FastScanRate = 1000;
  doc.settings.SlowScanRate = 5000;
  return doc;
}

// Takes a 1-based address, so address 1 writes ModuleWord[0]. It replaces the whole word, which
// clears any TC-check or other bits already there.
void set_module(CImpDoc& doc, int address, int code, bool fast = false) {
  doc.settings.ModuleWord[address - 1] =
      (static_cast<uint32_t>(code) << IMP_MODULE_CODE_SHIFT) | (fast ? IMP_MODULE_FAST : 0u);
}

// The cases expect device 2 when no number is given or the number is 0. Only the leading digits
// are read ("12abc" gives 12), and at most seven of them ("12345678" gives 1234567). /S and /s
// take the next argument as the server, and /T or /t does not change the number.
TEST(CommandLine, DeviceNumberAndServer) {
  struct Case {
    std::vector<std::string> args;
    std::string server;
    int number;
  } cases[] = {
      {{}, "", 2},
      {{"12abc"}, "", 12},
      {{"12345678"}, "", 1234567},
      {{"0"}, "", 2},
      {{"/S", "plant host", "3"}, "plant host", 3},
      {{"/t", "/s", "tcp://h:1", "7"}, "tcp://h:1", 7},
      {{"/T"}, "", 2},
  };
  for (const auto& c : cases) {
    CommandLine cl = parse_command_line(c.args);
    EXPECT_EQ(cl.server, c.server);
    // The last argument is printed so a failing case can be told apart.
    EXPECT_EQ(cl.device_number, c.number) << (c.args.empty() ? "" : c.args.back());
  }
}

// The cases expect the folder and a "_cf" suffix to be removed in any letter case, and the result
// in lower case. A name without the suffix, or with more than eight letters before it, gives an
// empty name.
TEST(CommandLine, DeviceNameFromProgramFile) {
  EXPECT_EQ(device_name_from_program("/opt/bin/abc_cf"), "abc");
  EXPECT_EQ(device_name_from_program("ABC_CF.EXE"), "abc");
  EXPECT_EQ(device_name_from_program("imp_cf"), "imp");
  EXPECT_EQ(device_name_from_program("abc"), "");
  EXPECT_EQ(device_name_from_program("abcdefghi_cf"), "");
  EXPECT_EQ(device_name_from_program("abcdefgh_cf"), "abcdefgh");
}

// Code 3 puts its argument into the not-found text, and code 7 gives the actual name. An
// unrecognised code such as 8 still gives an error icon and a text containing "unknown".
TEST(StartupMessages, CodesAndArguments) {
  StartupFailure f;
  f.code = 3;
  f.argument = "PROVIDER=x";
  EXPECT_EQ(startup_message(f).text,
            "Error - Device Not Found On Server : PROVIDER=x.\nError : 0.\nExiting Application.");
  f.code = 7;
  f.argument = "imp";
  EXPECT_NE(startup_message(f).text.find("Actual Name was imp."), std::string::npos);
  f.code = 8;
  EXPECT_EQ(startup_message(f).icon, MessageIcon::error);
  EXPECT_NE(startup_message(f).text.find("unknown"), std::string::npos);
}

// Shown: 75000 ms is 1 min 15 s 0 ms. Entered: seconds are not limited to 59, so 0:75:0 gives
// 75000. Minutes above 99 count as 99. Seconds never carry into the minutes at the cap: 99:75:5
// gives 5940000 + 75000 + 5.
TEST(PeriodEntry, ShownAndEntered) {
  PeriodEntry e = period_shown(75000);
  EXPECT_EQ(e.minutes, 1);
  EXPECT_EQ(e.seconds, 15);
  EXPECT_EQ(e.milliseconds, 0);
  EXPECT_EQ(period_entered({0, 75, 0}), 75000);
  EXPECT_EQ(period_entered({150, 0, 0}), 99 * 60000);
  EXPECT_EQ(period_entered({99, 75, 5}), 99 * 60000 + 75000 + 5);  // no carry at 99
  EXPECT_EQ(period_shown(200LL * 60000).minutes, 99);
}

// Cases are given as fast, slow, loop, followed by the expected values. Slow is rounded down to a
// multiple of fast (2500 becomes 2000) and loop to a multiple of slow (4500 becomes 4000). A slow
// below fast is raised to fast. A fast of 0 takes slow's value, and with fast and slow both 0 slow
// takes loop's value.
TEST(PeriodEntry, ScanPeriodCorrections) {
  struct Case {
    int32_t f, s, l, F, S, L;
  } cases[] = {
      {1000, 2500, 4500, 1000, 2000, 4000},
      {5000, 2000, 3000, 5000, 5000, 5000},
      {0, 3000, 3000, 3000, 3000, 3000},
      {1000, 1000, 1000, 1000, 1000, 1000},
      {0, 0, 7000, 0, 7000, 7000},
  };
  for (auto c : cases) {
    correct_scan_periods(&c.f, &c.s, &c.l);
    // The unary plus passes a temporary copy, so EXPECT_EQ's reference parameters never bind to
    // the field itself.
    EXPECT_EQ(+c.f, c.F);
    EXPECT_EQ(+c.s, c.S);
    EXPECT_EQ(+c.l, c.L);
  }
}

// Each address spans 20 channels, so 40 channels means two rows. A 35951B at address 1 fills only
// XX1 to 10, and the empty second address shows as an inactive row with no rate.
TEST(ModuleRows, RangesNamesAndRates) {
  CImpDoc doc = document(40);
  set_module(doc, 1, IMP_CODE_35951B, true);
  auto rows = build_module_rows(doc);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].range, "XX1 - 10");
  EXPECT_EQ(rows[0].name, "35951B");
  EXPECT_EQ(rows[0].type, "ANALOG INPUT");
  EXPECT_EQ(rows[0].address, "01");
  EXPECT_EQ(rows[0].rate, "FAST (1000 ms)");
  EXPECT_EQ(rows[1].range, "XX21 - 40");
  EXPECT_EQ(rows[1].name, "INACTIVE");
  EXPECT_EQ(rows[1].type, "INACTIVE");
  EXPECT_EQ(rows[1].rate, "");

  // A non-fast module reads SLOW even though an interval is stored. It only shows USER DEFINED,
  // with ContinuousInterval of its address, once ContinuousScanning is set.
  set_module(doc, 2, IMP_CODE_35951A);
  doc.settings.ContinuousInterval[1] = 250;
  EXPECT_EQ(build_module_rows(doc)[1].rate, "SLOW (5000 ms)");
  doc.settings.ContinuousScanning = 1;
  EXPECT_EQ(build_module_rows(doc)[1].rate, "USER DEFINED (250 ms)");
}

// The 35952B at address 3 covers addresses 3 and 4 (channels 41 to 72) in a single row. That
// leaves five rows for 120 channels, and the next row is address 5 with channels 81 to 100.
TEST(ModuleRows, TwoAddressModuleTakesOneRow) {
  CImpDoc doc = document(120);
  set_module(doc, 3, IMP_CODE_35952B);
  auto rows = build_module_rows(doc);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[2].range, "XX41 - 72");
  EXPECT_EQ(rows[2].type, "DIGITAL INPUT");
  EXPECT_EQ(rows[3].address, "05");
  EXPECT_EQ(rows[3].range, "XX81 - 100");
  // Its second address belongs to its row; going to channel 65 lands there.
  EXPECT_EQ(row_of_address(rows, 3), 2);
  // Channel 65 lies in 61 to 80, the module's second address, so it maps to that module's row.
  // Channel 121 is past the last channel and gives -1.
  EXPECT_EQ(row_of_channel(rows, doc, 65), 2);
  EXPECT_EQ(row_of_channel(rows, doc, 121), -1);
}

// Channel 25 falls in 21 to 40, which is address 02. Channels start at 1, so channel 0 gives -1.
TEST(ModuleRows, GoToChannelFindsTheOwningModule) {
  CImpDoc doc = document(100);
  set_module(doc, 1, IMP_CODE_35951A);
  auto rows = build_module_rows(doc);
  EXPECT_EQ(rows[static_cast<size_t>(row_of_channel(rows, doc, 25))].address, "02");
  EXPECT_EQ(row_of_channel(rows, doc, 0), -1);
}

// The source, address index 0, is a fast 35951C with TC check and a tag on record 3. The target
// word holds only bit 8 and no module code, so no question is asked. The tag lands on record 23
// (20 + 3), and bit 8 is kept alongside the copied type, rate and check bits.
TEST(ModulePaste, AsksOnlyOverAConfiguredModule) {
  CImpDoc doc = document(60);
  set_module(doc, 1, IMP_CODE_35951C, true);
  doc.settings.ModuleWord[0] |= IMP_MODULE_TC_CHECK;
  strcpy(doc.records[3].a.Tag1, "TAG4");
  doc.settings.ModuleWord[1] = 1u << 8;  // a bit outside type, rate and check stays
  ModuleClipboard clip;
  copy_module(doc, 0, &clip);

  // Gives the fixed answer to every question it is asked and records each one.
  RecordingPrompter yes(Prompter::yes);
  ASSERT_TRUE(paste_module(doc, 1, clip, yes));
  EXPECT_TRUE(yes.asked.empty());
  EXPECT_TRUE(doc.modified);
  EXPECT_STREQ(doc.records[23].a.Tag1, "TAG4");
  EXPECT_EQ(+doc.settings.ModuleWord[1], (1u << 8) | (IMP_CODE_35951C << 1) | IMP_MODULE_FAST | IMP_MODULE_TC_CHECK);

  // Over a configured module it asks; the refused paste is covered below.
  set_module(doc, 3, IMP_CODE_35951A);
  // Address index 2 now holds a module code, so pasting there asks once before overwriting.
  EXPECT_TRUE(paste_asks(doc, 2));
  EXPECT_TRUE(paste_module(doc, 2, clip, yes));
  EXPECT_EQ(yes.asked.size(), 1u);
}

// The refused paste returns false, changes no record and leaves modified clear. The question's
// caption names the clipboard's module type.
TEST(ModulePaste, RefusedPasteChangesNothingAndInactiveClipboardClears) {
  CImpDoc doc = document(60);
  set_module(doc, 1, IMP_CODE_35951A);
  set_module(doc, 2, IMP_CODE_35951Q);
  strcpy(doc.records[20].a.Tag1, "KEEP");
  ModuleClipboard clip;
  copy_module(doc, 0, &clip);

  RecordingPrompter no(Prompter::no);
  EXPECT_FALSE(paste_module(doc, 1, clip, no));
  ASSERT_EQ(no.asked.size(), 1u);
  EXPECT_EQ(no.asked[0].caption, "Paste 35951A IMP Module");
  EXPECT_EQ(no.asked[0].text, "Current Module Configuration Will Be Lost.\nAre You Sure ?");
  EXPECT_STREQ(doc.records[20].a.Tag1, "KEEP");
  EXPECT_FALSE(doc.modified);

  ModuleClipboard empty;
  // A clipboard copied from an empty address pastes as INACTIVE. It clears the target's code bits
  // and blanks record 20, the first channel of address index 1.
  copy_module(doc, 2, &empty);  // address 3 holds nothing
  EXPECT_EQ(paste_caption(empty), "Paste INACTIVE IMP Module");
  RecordingPrompter yes(Prompter::yes);
  EXPECT_TRUE(paste_module(doc, 1, empty, yes));
  EXPECT_EQ(+doc.settings.ModuleWord[1] & IMP_MODULE_CODE_MASK, 0u);
  EXPECT_EQ(+doc.records[20].a.Tag1[0], '\0');
}

// take_module's index is 0-based, so 1 is the address set to 2 just above. Fast plus continuous
// scanning with an interval is read as rate selection 2. put_module returns false while only
// channel data changes: modified is set but the result stays false.
TEST(ModuleDialogData, RoundTripTakesBackOnlyChanges) {
  CImpDoc doc = document(60);
  set_module(doc, 2, IMP_CODE_35951A, true);
  doc.settings.ContinuousScanning = 1;
  doc.settings.ContinuousInterval[1] = 300;
  ModuleEdit e = take_module(doc, 1);
  EXPECT_EQ(e.code, IMP_CODE_35951A);
  EXPECT_EQ(e.rate_selection, 2);
  EXPECT_EQ(e.address_count, 3);
  EXPECT_FALSE(put_module(doc, e));
  EXPECT_FALSE(doc.modified);

  // The edit's arrays start at channel 21, the module's first. Record 5 maps to document record
  // 25, and factor 39 maps to channel 21 + 39 = 60.
  e.records[5].a.Gain = 3.0f;
  e.gauge_factors[39] = 2.5f;  // channel 60, the last one
  EXPECT_FALSE(put_module(doc, e));
  EXPECT_TRUE(doc.modified);
  EXPECT_EQ(+doc.records[25].a.Gain, 3.0f);
  EXPECT_EQ(doc.gauge_factors[59], 2.5f);

  // Leaving the user-defined rate drops it; selection 0 clears the fast bit.
  e.rate_selection = 0;
  // Changing the rate is what makes put_module return true.
  EXPECT_TRUE(put_module(doc, e));
  EXPECT_EQ(+doc.settings.ContinuousInterval[1], 0u);
  EXPECT_EQ(+doc.settings.ModuleWord[1] & IMP_MODULE_FAST, 0u);

  // The last address: its second half lies beyond the channels and is
  // neither read nor written.
  ModuleEdit last = take_module(doc, 2);
  // Writing to the edit's second half at the last address must leave document record 60, the first
  // beyond the 60 channels, at zero.
  last.records[30].a.Gain = 9.0f;
  put_module(doc, last);
  EXPECT_EQ(+doc.records[60].a.Gain, 0.0f);
}

// Starts from the document's own controls and sets each scan period to 0 min 0 s plus the given
// milliseconds text.
AdvancedControls controls_with(CImpDoc& doc, const char* fast, const char* slow, const char* loop) {
  AdvancedControls c = fill_controls(doc);
  c.period[kFast][0] = "0";
  c.period[kFast][1] = "0";
  c.period[kFast][2] = fast;
  c.period[kSlow][0] = "0";
  c.period[kSlow][1] = "0";
  c.period[kSlow][2] = slow;
  c.period[kLoop][0] = "0";
  c.period[kLoop][1] = "0";
  c.period[kLoop][2] = loop;
  return c;
}

// These are the same corrections as the correct_scan_periods cases, this time entered as text
// through the controls.
TEST(AdvancedSettings, CommitCorrectsScanPeriods) {
  struct Case {
    const char *f, *s, *l;
    int F, S, L;
  } cases[] = {
      {"1000", "2500", "4500", 1000, 2000, 4000},
      {"5000", "2000", "3000", 5000, 5000, 5000},
      {"0", "3000", "3000", 3000, 3000, 3000},
  };
  for (const auto& k : cases) {
    CImpDoc doc = document(40);
    AdvancedControls c = controls_with(doc, k.f, k.s, k.l);
    Message m;
    int id = 0;
    ASSERT_TRUE(commit_controls(c, doc, &m, &id)) << m.text;
    EXPECT_EQ(+doc.settings.FastScanRate, k.F);
    EXPECT_EQ(+doc.settings.SlowScanRate, k.S);
    EXPECT_EQ(+doc.settings.LoopResistanceScanRate, k.L);
    EXPECT_FALSE(doc.modified);  // the notifications mark it, not the commit
  }
}

// The stored slow rate of 0 is shown as 1:15:0, the fast value. Filling the controls also writes
// the fast value into the empty loop rate, yet leaves modified clear.
TEST(AdvancedSettings, FillShowsPeriodsAndFixesEmptyOnes) {
  CImpDoc doc = document(40);
  doc.settings.FastScanRate = 75000;
  doc.settings.SlowScanRate = 0;
  doc.settings.LoopResistanceScanRate = 0;
  AdvancedControls c = fill_controls(doc);
  EXPECT_EQ(c.period[kSlow][0], "1");
  EXPECT_EQ(c.period[kSlow][1], "15");
  EXPECT_EQ(c.period[kSlow][2], "0");
  EXPECT_EQ(+doc.settings.LoopResistanceScanRate, 75000);
  EXPECT_FALSE(doc.modified);

  // 0 min 75 s is stored as 75000 ms; minutes of 150 count as 99.
  c.period[kFast][0] = "0";
  c.period[kFast][1] = "75";
  c.period[kFast][2] = "0";
  c.period[kLoop][0] = "150";
  c.snet = 2;  // the third item, "3"
  c.host = "a-very-long-host-name";
  Message m;
  int id = 0;
  ASSERT_TRUE(commit_controls(c, doc, &m, &id));
  EXPECT_EQ(+doc.settings.FastScanRate, 75000);
  // The loop period is 99 min (150 capped) plus the 15 s kept from fill, which is 5955000. Rounded
  // down to a multiple of the 75000 slow rate that gives 5925000.
  EXPECT_EQ(+doc.settings.LoopResistanceScanRate, 99 * 60000 + 15000 - (99 * 60000 + 15000) % 75000);
  EXPECT_EQ(+doc.settings.SnetNumber, 2);
  // The host name is cut to its first 15 characters.
  EXPECT_STREQ(doc.settings.HostName, "a-very-long-hos");
}

// Each case spoils one field of the period or save-rate controls. The commit must fail, name that
// control's id and give the range message. Because auto_enable set on the controls does not reach
// the document, this shows nothing at all was committed.
TEST(AdvancedSettings, ChecksRefuseAndChangeNothing) {
  struct Case {
    int field, part;
    const char* text;
    int id;
    const char* message;
  } cases[] = {
      {kSaveRate, 1, "60", IDC_SAVE_SEC, "Please enter an integer between 0 and 59."},
      {kSaveRate, 0, "35001", IDC_SAVE_MIN, "Please enter an integer between 0 and 35000."},
      {kFast, 2, "12x", IDC_FAST_MS, "Please enter an integer."},
      {kSlow, 1, "256", IDC_SLOW_SEC, "Please enter an integer between 0 and 255."},
      {kLoop, 0, "", IDC_LOOP_MIN, "Please enter an integer."},
  };
  for (const auto& k : cases) {
    CImpDoc doc = document(40);
    AdvancedControls c = fill_controls(doc);
    c.period[k.field][k.part] = k.text;
    c.auto_enable = true;
    Message m;
    int id = 0;
    EXPECT_FALSE(commit_controls(c, doc, &m, &id));
    EXPECT_EQ(id, k.id);
    EXPECT_EQ(m.text, k.message);
    EXPECT_EQ(doc.auto_enable, 0);
  }
}

// Per the expected text, the name is cut to four letters, padded to eight columns and followed by
// two tabs. 0.00385 prints as is, 123456 prints as 1.23E+05, and -1.5 prints as -1.50000.
TEST(LawList, LineFormat) {
  ConversionLaw law{};
  strcpy(law.name, "PT100X");
  law.a = 0.00385;
  law.b = 123456.0;
  law.f = -1.5;
  std::string line = law_line(law, NumberFormat{});
  EXPECT_EQ(line.substr(0, 10), "PT10    \t\t");
  EXPECT_NE(line.find("\t0.00385 "), std::string::npos);
  EXPECT_NE(line.find("\t1.23E+05"), std::string::npos);
  EXPECT_NE(line.find("\t-1.50000"), std::string::npos);
}

// Each test gets a fresh sandbox holding a 40-channel device folder and a written default
// configuration. The working directory is changed to that folder because the tests use bare names
// such as "gauge_factor.bin".
class DocumentFiles : public ksptest::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    folder_ = root_ + "/CURRENT_CONFIG/IMP_1";
    ImpDeviceSettings s{};
    s.FastScanRate = 1000;
    std::string error;
    ASSERT_TRUE(ksptest::make_device_folder(folder_, &s, 40, true, &error)) << error;
    uint8_t save_outputs = 0, save_by_tag = 0;
    uint32_t save_rate = 10000;
    ASSERT_EQ(dm_WriteConfig(nullptr, folder_.c_str(), nullptr, 0, nullptr, 0, nullptr, nullptr, &save_outputs,
                             &save_by_tag, &save_rate),
              0);
    ASSERT_EQ(chdir(folder_.c_str()), 0);
  }
  void TearDown() override {
    (void)!chdir("/");
    // The working directory is moved out of the folder before the sandbox removes it.
    Sandbox::TearDown();
  }
  // Load must return 0; otherwise its message is printed.
  CImpDoc load(int channels) {
    DocumentContext c;
    c.devcap = devcap(channels);
    CImpDoc doc(c);
    Message m;
    EXPECT_EQ(doc.Load(&m), 0) << m.text;
    return doc;
  }
  std::string folder_;
};

// The law list shows its numbers with the user's separator, a comma under
// a German locale.
TEST_F(DocumentFiles, LawListShowsTheUsersSeparator) {
  // A single saved law with f = 2.5 gives exactly one line, to be read under a German locale.
  ConversionLaw law{};
  law.f = 2.5;
  int replaced = 0, written = 0;
  ASSERT_EQ(save_conversion_law(folder_, "PT1", law, nullptr, {}, &replaced, &written), 0);
  // A German locale made for this test alone (LOCPATH): the machine need
  // have none installed.
  const std::string locales = path("locales");
  std::filesystem::create_directories(locales);
  // The locales package is one of the test machine's (./run): a locale that
  // cannot be made is a failure, never a silent skip.
  ASSERT_EQ(system(("localedef -i de_DE -c -f UTF-8 " + locales + "/de_DE.UTF-8 >" + path("localedef.log") + " 2>&1")
                       .c_str()),
            0)
      << "localedef cannot make de_DE.UTF-8: " << ksptest::read_file(path("localedef.log"));
  setenv("LOCPATH", locales.c_str(), 1);
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  const NumberFormat format = user_number_format();
  std::vector<std::string> lines = law_lines(folder_, format);
  // The environment is restored before the assertions, so a failing assertion cannot leave the
  // German locale set for later tests.
  unsetenv("LC_ALL");
  unsetenv("LOCPATH");
  ASSERT_EQ(format.decimal, ',');
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\t2,50000"), std::string::npos) << lines[0];
}

// The question before a modified document is left names the device as the
// window and the printout do; Cancel keeps it, No leaves it unsaved.
TEST(Document, SavePromptNamesTheDevice) {
  // The question uses the print name, device name and number from the capability record. Cancel
  // returns false. No returns true yet leaves modified set.
  CImpDoc doc = document(40);
  doc.modified = true;
  RecordingPrompter cancel(Prompter::cancel);
  EXPECT_FALSE(doc.SaveModified(cancel));
  ASSERT_EQ(cancel.asked.size(), 1u);
  EXPECT_EQ(cancel.asked[0].text, "Save changes to the configuration of PLANT IMP (imp, device 1)?");
  RecordingPrompter no(Prompter::no);
  EXPECT_TRUE(doc.SaveModified(no));
  EXPECT_TRUE(doc.modified);
}

TEST_F(DocumentFiles, LoadSetsSerialDefaultsAndGaugeFactors) {
  std::vector<float> ten(10, 3.5f);
  // 40 bytes hold ten 4-byte floats, so channels 1 to 10 take 3.5 and channels 11 to 40 keep the
  // default 2.0.
  ksptest::write_file("gauge_factor.bin", std::string(reinterpret_cast<char*>(ten.data()), 40));
  CImpDoc doc = load(40);
  EXPECT_EQ(doc.auto_enable, 1);
  EXPECT_STREQ(doc.settings.PortName, "COM1");
  EXPECT_EQ(+doc.settings.SerialSpeed, 9600);
  EXPECT_EQ(+doc.settings.InterfaceType, 1);
  EXPECT_EQ(+doc.settings.SerialParameters[1], 1);
  EXPECT_EQ(+doc.settings.SerialParameters[3], 8);
  ASSERT_EQ(doc.gauge_factors.size(), 40u);
  EXPECT_EQ(doc.gauge_factors[9], 3.5f);
  EXPECT_EQ(doc.gauge_factors[10], 2.0f);
  EXPECT_EQ(+doc.records.size(), 48u);
  EXPECT_FALSE(doc.modified);
  EXPECT_NE(doc.config_time(), 0);
}

// A FIFO in place of gauge_factor.bin holds nothing up: the document loads
// with the default factors.
TEST_F(DocumentFiles, AFifoInPlaceOfTheGaugeFactorsGivesTheDefaults) {
  // Opening a FIFO for reading would normally wait for a writer. This test expects the load to
  // come back with the default factors instead.
  ASSERT_EQ(mkfifo("gauge_factor.bin", 0600), 0);
  CImpDoc doc = load(40);
  ASSERT_EQ(doc.gauge_factors.size(), 40u);
  EXPECT_EQ(doc.gauge_factors[0], 2.0f);
  EXPECT_EQ(doc.gauge_factors[39], 2.0f);
}

// A document without channels has no gauge factors: writing none leaves
// the file as it was (and copies nothing from an empty vector's null data).
TEST_F(DocumentFiles, WritingNoGaugeFactorsLeavesTheFile) {
  // Writing an empty list must return 0 and leave the three factors already in the file.
  const std::vector<float> three = {2.5f, 2.0f, 3.0f};
  ASSERT_EQ(write_gauge_factors("gauge_factor.bin", three), 0);
  EXPECT_EQ(write_gauge_factors("gauge_factor.bin", {}), 0);
  EXPECT_EQ(read_gauge_factors("gauge_factor.bin", 3), three);
}

// The device folder has 1200 channels, but the document holds at most 1000.
TEST_F(DocumentFiles, ChannelCountCapsAtOneThousand) {
  std::string error;
  ImpDeviceSettings s{};
  ASSERT_TRUE(ksptest::make_device_folder(folder_, &s, 1200, false, &error)) << error;
  CImpDoc doc = load(1200);
  EXPECT_EQ(doc.channel_count, 1000);
  EXPECT_EQ(doc.gauge_factors.size(), 1000u);
}

// gauge_factor.bin is made writable by the group (0660) whatever the
// umask, as the configuration's other files are.
TEST_F(DocumentFiles, GaugeFactorFileIsMadeForTheGroupWhateverTheUmask) {
  // Removing the file makes the save create it. A umask of 027 alone would leave a new file at
  // 0640, so 0660 shows the mode is set explicitly; the umask is restored before any assertion.
  unlink("gauge_factor.bin");
  CImpDoc doc = load(40);
  doc.gauge_factors[0] = 2.5f;
  doc.modified = true;
  mode_t old = umask(027);
  Message m;
  int rc = doc.SaveCommand(&m);
  umask(old);
  ASSERT_EQ(rc, 0) << m.text;
  struct stat st {};
  ASSERT_EQ(stat("gauge_factor.bin", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

// 40 factors of 4 bytes overwrite only the first 160 bytes. The file keeps its 400-byte size, and
// byte 160 still holds 0x7f.
TEST_F(DocumentFiles, SaveWritesEverythingAndKeepsTheTimeItWrote) {
  // A longer file from before keeps its tail: the factors are written over
  // its start.
  ksptest::write_file("gauge_factor.bin", std::string(400, '\x7f'));
  CImpDoc doc = load(40);
  doc.auto_enable = 0;
  doc.settings.SlowScanRate = 4000;
  strcpy(doc.records[7].a.Tag1, "SAVED");
  doc.gauge_factors[0] = 2.1f;
  doc.modified = true;
  int hints = 0;
  // Counts the commit hints sent to the views; a save must send exactly one.
  doc.update_views = [&](int hint) {
    hints += hint == kHintCommit;
    return true;
  };
  Message m;
  ASSERT_EQ(doc.SaveCommand(&m), 0) << m.text;
  EXPECT_EQ(hints, 1);
  EXPECT_FALSE(doc.modified);
  EXPECT_FALSE(doc.busy);
  EXPECT_EQ(doc.config_time(), doc.CurrentConfigTime());

  std::string g = ksptest::read_file("gauge_factor.bin");
  ASSERT_EQ(g.size(), 400u);
  float first;
  memcpy(&first, g.data(), 4);
  EXPECT_EQ(first, 2.1f);
  EXPECT_EQ(g[160], '\x7f');

  CImpDoc again = load(40);
  EXPECT_EQ(again.auto_enable, 0);
  EXPECT_EQ(+again.settings.SlowScanRate, 4000);
  EXPECT_STREQ(again.records[7].a.Tag1, "SAVED");
}

// A folder named "ai" where the channel file should be makes the save fail. It returns -1, keeps
// modified, clears busy and warns.
TEST_F(DocumentFiles, SaveFailureKeepsModifiedAndReports86) {
  CImpDoc doc = load(40);
  doc.modified = true;
  // The channel file cannot be written: a folder stands in its place.
  std::filesystem::remove(folder_ + "/ai");
  std::filesystem::create_directory(folder_ + "/ai");
  Message m;
  EXPECT_EQ(doc.Save(&m), -1);
  EXPECT_TRUE(doc.modified);
  EXPECT_FALSE(doc.busy);
  EXPECT_EQ(m.text.rfind("Error - Could Not Save IMP Configuration.\nError : ", 0), 0u) << m.text;
  EXPECT_EQ(m.icon, MessageIcon::warning);
}

// Another writer rewrites the folder, and CurrentConfigTime must differ from the time kept at
// load.
TEST_F(DocumentFiles, ChangeByAnotherWriterIsSeen) {
  CImpDoc doc = load(40);
  int64_t before = doc.config_time();
  ImpDeviceSettings s{};
  std::string error;
  ASSERT_TRUE(ksptest::make_device_folder(folder_, &s, 40, false, &error));
  EXPECT_NE(doc.CurrentConfigTime(), before);
}

// The section name is matched regardless of letter case, and spaces around the key and value are
// ignored. An unknown section falls back to 1000 and 15000.
TEST(PollRates, ServerSectionOfKspnetsIni) {
  char tmpl[] = "/tmp/kspnets.XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  ksptest::write_file(tmpl, "[OTHER]\nUpdateRate=50\n[Plant1]\n UpdateRate = 250\nRecoveryRate=x\n");
  PollRates r = read_poll_rates(tmpl, "PLANT1");
  EXPECT_EQ(r.update_ms, 250);
  EXPECT_EQ(r.recovery_ms, 0);  // not a number reads as 0, as the profile reader does
  r = read_poll_rates(tmpl, "none");
  EXPECT_EQ(r.update_ms, 1000);
  EXPECT_EQ(r.recovery_ms, 15000);
  unlink(tmpl);
}

// With KSP_BIN and PATH pointing at an empty folder, neither viewer can be found, and each reports
// error 0002.
TEST_F(DocumentFiles, ViewersThatCannotBeStartedAreReported) {
  CImpDoc doc = load(40);
  // PATH is the process's: given back at the end, or the cases after this
  // one in the same process find no program (localedef, sh's commands).
  struct KeepPath {
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    // The destructor puts PATH back even when a failed assertion leaves the test early.
    ~KeepPath() { setenv("PATH", path.c_str(), 1); }
  } keep_path;
  setenv("KSP_BIN", path("empty").c_str(), 1);
  setenv("PATH", path("empty").c_str(), 1);
  RecordingPrompter p(Prompter::ok);
  doc.Debug(p);
  doc.ChannelMonitor(p);
  ASSERT_EQ(p.shown.size(), 2u);
  EXPECT_EQ(p.shown[0].text, "Error - Can Not Debug Device.\nError : 0002.");
  EXPECT_EQ(p.shown[1].text, "Error - Can Not Run Channel Monitor.\nError : 0002.");
}

class SerialPorts : public ksptest::Sandbox {};

// The cases expect only VCP values to be listed, with COM1 from Serial0 and COM12345 left out. The
// configured port is placed first and selected at index 0 even when it is not registered. "com7"
// is listed beside COM7, so the match is case-sensitive.
TEST_F(SerialPorts, ListTakesVcpValuesAndKeepsTheConfiguredPort) {
  write_registry(
      "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\n"
      "\"\\\\Device\\\\VCP0\"=\"COM7\"\n"
      "\"\\\\Device\\\\Serial0\"=\"COM1\"\n"
      "\"\\\\Device\\\\VCP1\"=\"COM12345\"\n");
  SerialPortWatch watch;
  ASSERT_TRUE(watch.open("", true));
  int sel = -2;
  auto list = watch.ports("COM3", &sel);
  EXPECT_EQ(list, (std::vector<std::string>{"COM3", "COM7"}));
  EXPECT_EQ(sel, 0);
  list = watch.ports("com7", &sel);
  EXPECT_EQ(list, (std::vector<std::string>{"COM7", "com7"}));
  EXPECT_EQ(sel, 0);
}

TEST_F(SerialPorts, ARegisteredPortIsNoticed) {
  SerialPortWatch watch;
  ASSERT_TRUE(watch.open("", true));  // creates the key
  int sel;
  EXPECT_EQ(watch.ports("COM1", &sel), std::vector<std::string>{"COM1"});
  EXPECT_FALSE(watch.changed());
  ASSERT_EQ(dm_RegPutText(DM_HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", "\\Device\\VCP4", "COM4"), 0);
  // Polls for up to 5000 ms until the watch reports the value written after it was opened.
  ASSERT_TRUE(ksptest::eventually([&] { return watch.changed(); }, 5000));
  EXPECT_EQ(watch.ports("COM1", &sel), (std::vector<std::string>{"COM1", "COM4"}));
}

}  // namespace
