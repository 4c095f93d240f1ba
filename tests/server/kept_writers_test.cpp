// Every writer of a kept file replaces it whole: the server's AutoEnable
// (both forms of the configuration), its active alarm list and the
// conversion laws, each written over and over by a process that is killed
// with SIGKILL at a different point each time, leave a whole file behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "alarm_journal.h"
#include "config_file_write.h"
#include "dm/alarm_message.h"
#include "dm/config.h"
#include "dm/file_io.h"
#include "dm/paths.h"
#include "imp/conversion_law.h"
#include "killed_writer.h"
#include "supervisor.h"
#include "test_env.h"

namespace {

using ksptest::read_file;
using ksptest::write_file;

// Builds a priority-1 high-side message for `channel`, a clear when `clear` is set and a raise
// otherwise, carrying DM_ALARM_NO_VALUE in place of a measured value.
AlarmMessage alarm_of(int channel, bool clear) {
  AlarmMessage m{};
  memcpy(m.prefix, "AI", 2);
  m.channel = static_cast<uint16_t>(channel);
  m.flags = DM_MSG_HIGH | (1u << DM_MSG_PRIORITY_SHIFT) | (clear ? DM_MSG_CLEAR : 0u);
  m.value = DM_ALARM_NO_VALUE;
  return m;
}

// The checkers count lines in active.log and laws in CALIB.TXT and compare them with these sizes,
// so a file cut short shows up as a wrong count.
constexpr int kActiveAlarms = 1500;
constexpr int kLaws = 1500;

class KilledWriter : public ksptest::Sandbox {
 protected:
  // The environment is set here, before any writer starts, so every writer finds the sandbox's
  // configuration folder and the binaries.
  void SetUp() override {
    Sandbox::SetUp();
    config_ = root_ + "/CURRENT_CONFIG";
    setenv("KSP_CURRENT_CONFIG", config_.c_str(), 1);
    setenv("KSP_BIN", KSP_IMP_EX_DIR, 1);
  }
  // Byte 0 of the device record in the binary and in the XML form; -1 where
  // a form cannot be read.
  std::pair<int, int> record_bytes(const std::string& folder, std::string* torn) {
    const std::string binary = read_file(folder + "/config");
    // A whole binary config is 705 bytes: the AutoEnable byte, then the 704-byte record, so record
    // byte 0 sits at index 1. A file cut to 300 bytes gives -1 and appends "config torn (300
    // bytes)".
    const int in_binary = binary.size() == 705 ? static_cast<uint8_t>(binary[1]) : -1;
    if (in_binary < 0) *torn += "config torn (" + std::to_string(binary.size()) + " bytes); ";
    // ReadXML ON makes dm_ReadConfig read config.xml instead of the binary file.
    write_registry("\"ReadXML\"=\"ON\"\n\"WriteXML\"=\"BOTH\"\n");
    uint8_t record[704] = {};
    int in_xml = -1;
    if (dm_ReadConfig(folder.c_str(), record, sizeof record, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                      nullptr) == 0)
      in_xml = record[0];
    else
      *torn += std::string("config.xml torn: ") + dm_GetXmlErrorText();
    write_registry("\"ReadXML\"=\"OFF\"\n\"WriteXML\"=\"BOTH\"\n");
    return {in_binary, in_xml};
  }
  std::string config_;
};

TEST_F(KilledWriter, AutoEnableKeepsBothFormsWhole) {
  write_registry("\"ReadXML\"=\"OFF\"\n\"WriteXML\"=\"BOTH\"\n");
  const std::string folder = config_ + "/IMP_1";
  // Only byte 0 is 7; every checker uses that 7 to see that the settings survived a write of
  // AutoEnable alone.
  uint8_t settings[704] = {7};
  std::string error;
  ASSERT_TRUE(ksptest::make_device_folder(folder, settings, 4, true, &error)) << error;
  // Even rounds store AutoEnable on and odd rounds store it off. A store that fails ends the
  // writer with exit code 2 instead of letting it carry on.
  ksptest::kill_while_writing(12, [&](int i) { if (kspd::store_auto_enable(config_, "IMP_1", i % 2 == 0) != 0) _exit(2); },
                     [&]() -> std::string {
                       std::string out;
                       const std::string binary = read_file(folder + "/config");
                       // Byte 0 must be a valid AutoEnable (0 or 1) and byte 1 must still hold the
                       // 7 the folder was made with.
                       if (binary.size() != 705 || (binary[0] != 0 && binary[0] != 1) || binary[1] != 7)
                         out += "config torn (" + std::to_string(binary.size()) + " bytes); ";
                       write_registry("\"ReadXML\"=\"ON\"\n\"WriteXML\"=\"BOTH\"\n");
                       // 9 is a value no whole file holds, so a read that never sets `ae` fails
                       // the `ae > 1` check.
                       uint8_t ae = 9;
                       uint8_t record[704] = {};
                       if (dm_ReadConfig(folder.c_str(), record, sizeof record, nullptr, 0, nullptr, &ae, nullptr,
                                         nullptr, nullptr) != 0 ||
                           ae > 1 || record[0] != 7)
                         out += std::string("config.xml torn: ") + dm_GetXmlErrorText();
                       write_registry("\"ReadXML\"=\"OFF\"\n\"WriteXML\"=\"BOTH\"\n");
                       return out;
                     });
}

// The device settings block as the configuration program saves it through
// the server ("WF" at offset 1 of the device folder's config, open always).
long save_settings_through_the_server(const std::string& config, uint8_t first_byte, int* error) {
  // Only byte 0 of the record differs from zero, so each form's record byte 0 tells which save it
  // holds.
  uint8_t settings[704] = {};
  settings[0] = first_byte;
  kspd::FileWrite w;
  w.path = "KSP_CURRENT_CONFIG\\IMP_1\\config";
  w.length = sizeof settings;
  // Offset 1 writes past the AutoEnable byte, which is why the test below finds that byte
  // unchanged.
  w.offset = 1;
  w.access = 0x40000000;  // write access
  w.disposition = 4;      // open always
  w.data = reinterpret_cast<const char*>(settings);
  return kspd::write_config_file(config, w, error);
}

// A save through the server changes both forms the folder keeps.
TEST_F(KilledWriter, ASaveThroughTheServerWritesBothForms) {
  write_registry("\"ReadXML\"=\"OFF\"\n\"WriteXML\"=\"BOTH\"\n");
  const std::string folder = config_ + "/IMP_1";
  uint8_t settings[704] = {7};
  std::string error;
  ASSERT_TRUE(ksptest::make_device_folder(folder, settings, 4, true, &error)) << error;
  int reply_error = 0;
  // The reply is the byte count written; a short or failed write returns something other than 704
  // and shows the error code.
  ASSERT_EQ(save_settings_through_the_server(config_, 42, &reply_error), 704) << reply_error;
  std::string torn;
  EXPECT_EQ(record_bytes(folder, &torn), std::make_pair(42, 42)) << torn;
  // AutoEnable (byte 0) is left as it was.
  EXPECT_EQ(read_file(folder + "/config")[0], '\1');
  // The folder was made enabled, so the XML form must still report AutoEnable 1 after the save.
  uint8_t auto_enable = 0;
  write_registry("\"ReadXML\"=\"ON\"\n\"WriteXML\"=\"BOTH\"\n");
  ASSERT_EQ(dm_ReadConfig(folder.c_str(), nullptr, 0, nullptr, 0, nullptr, &auto_enable, nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(auto_enable, 1);
}

// A server killed while saving the settings leaves each form whole, the
// old settings or the new.
TEST_F(KilledWriter, ASaveThroughTheServerKeepsBothFormsWhole) {
  write_registry("\"ReadXML\"=\"OFF\"\n\"WriteXML\"=\"BOTH\"\n");
  const std::string folder = config_ + "/IMP_1";
  uint8_t settings[704] = {7};
  std::string error;
  ASSERT_TRUE(ksptest::make_device_folder(folder, settings, 4, true, &error)) << error;
  // The saves alternate 7, the value already on disk, and 8, so each whole form holds one of those
  // two values.
  ksptest::kill_while_writing(
      12,
      [&](int i) {
        int e = 0;
        if (save_settings_through_the_server(config_, i % 2 == 0 ? 7 : 8, &e) != 704) _exit(2);
      },
      [&]() -> std::string {
        std::string torn;
        const auto [in_binary, in_xml] = record_bytes(folder, &torn);
        // A form that cannot be read was already reported as -1 by record_bytes. Only a form that
        // reads whole but holds another value is added here.
        if (in_binary >= 0 && in_binary != 7 && in_binary != 8) torn += "config holds " + std::to_string(in_binary);
        if (in_xml >= 0 && in_xml != 7 && in_xml != 8) torn += "config.xml holds " + std::to_string(in_xml);
        return torn;
      });
}

TEST_F(KilledWriter, TheActiveAlarmListIsWhole) {
  const std::string folder = root_ + "/ALARMS";
  ASSERT_EQ(dm_MakeFolders(folder.c_str()), 0);
  // kActiveAlarms or one fewer active, by turns.
  auto write = [&](int i) {
    // The static pointer keeps one journal across calls in the same process. The 1500 raises are
    // therefore made only on the first call, and each later call toggles channel 1 alone.
    static kspd::AlarmJournal* journal = nullptr;
    if (!journal) {
      journal = new kspd::AlarmJournal(folder);
      for (int c = 1; c <= kActiveAlarms; ++c) journal->handle_alarm(alarm_of(c, false));
    }
    // Odd rounds clear channel 1, leaving 1499 active, and even rounds raise it again, giving
    // 1500. retry writes the list out.
    journal->handle_alarm(alarm_of(1, i % 2 == 1));
    journal->retry();
  };
  {
    // active.log is written whole with all 1500 raises before any writer runs, so the checker
    // never sees a file that no writer had finished.
    kspd::AlarmJournal first(folder);
    for (int c = 1; c <= kActiveAlarms; ++c) first.handle_alarm(alarm_of(c, false));
    first.retry();
  }
  ksptest::kill_while_writing(12, write, [&]() -> std::string {
    const std::string active = read_file(folder + "/active.log");
    const auto lines = std::count(active.begin(), active.end(), '\n');
    // A file killed mid-line fails the trailing newline check even when its line count happens to
    // match.
    if ((lines != kActiveAlarms && lines != kActiveAlarms - 1) || active.empty() || active.back() != '\n')
      return "active.log torn: " + std::to_string(lines) + " lines, " + std::to_string(active.size()) + " bytes";
    return "";
  });
}

TEST_F(KilledWriter, TheConversionLawsAreWhole) {
  std::string text;
  // The lines run "L0 0 1 0 0 0 0" through "L1499 …", 1500 laws in all.
  for (int i = 0; i < kLaws; ++i) text += "L" + std::to_string(i) + " 0 1 0 0 0 0\n";
  write_file(dir_ + "/CALIB.TXT", text);
  // Answering yes to every overwrite question lets each save replace L0 in place, so the law count
  // stays at kLaws.
  const OverwriteQuestion yes = [](const std::string&) { return true; };
  ksptest::kill_while_writing(12, 
      [&](int i) {
        ConversionLaw law{};
        law.e = i % 2 ? 2.0 : 3.0;
        if (save_conversion_law(dir_, "L0", law, nullptr, yes, nullptr, nullptr) != 0) _exit(2);
      },
      [&]() -> std::string {
        std::vector<ConversionLaw> laws;
        // The laws are listed after the writer was killed; a failure reports errno.
        if (list_conversion_laws(dir_, &laws) != 0) return std::string("CALIB.TXT: ") + strerror(errno);
        if (laws.size() != kLaws) return "CALIB.TXT holds " + std::to_string(laws.size()) + " laws";
        return "";
      });
}

// The active list's temporary file is the writer's own: a link planted at
// a name it might use is neither followed nor written through.
TEST_F(KilledWriter, ALinkPlantedAtATemporaryNameIsNotFollowed) {
  const std::string folder = root_ + "/ALARMS";
  ASSERT_EQ(dm_MakeFolders(folder.c_str()), 0);
  const std::string victim = path("victim");
  write_file(victim, "keep me\n");
  // A link to `victim` is planted at each of both names, so a writer that opened either one and
  // followed the link would change `victim`.
  for (const char* name : {"active.tmp", "active.log.tmp"}) ASSERT_EQ(symlink(victim.c_str(), (folder + "/" + name).c_str()), 0);
  kspd::AlarmJournal journal(folder);
  journal.handle_alarm(alarm_of(5, false));
  journal.retry();
  EXPECT_EQ(read_file(victim), "keep me\n");
  const std::string active = read_file(folder + "/active.log");
  // Exactly one active alarm, channel 5, shows the list was written in full.
  EXPECT_EQ(std::count(active.begin(), active.end(), '\n'), 1) << active;
  struct stat st;
  // lstat does not follow links, so a link left at active.log would not pass S_ISREG.
  ASSERT_EQ(lstat((folder + "/active.log").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

}  // namespace
