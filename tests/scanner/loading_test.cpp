/*
 * Tests that the scanner loads one IMP device's settings, channel records and saved references
 * from its configuration folder, and fills the per-kind working arrays. Further tests cover
 * re-reading the channel file, the error text for missing files, resetting channel states,
 * recomputing references, and when outputs are saved. The Loading fixture builds the device, error
 * and channel tables and writes the folder. It then points the scanner at that device and changes
 * into the folder, so every test starts from a loaded-ready state. The last test runs the real
 * scanner program and stops it with a signal.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

#include "acquisition.h"
#include "debug_output.h"
#include "dm/driver_error.h"
#include "dm/saved_values.h"
#include "dm/signals.h"
#include "imp/device_settings.h"
#include "ksp/table_builder.h"
#include "process.h"
#include "scanner.h"
#include "scanner_commands.h"
#include "test_env.h"

namespace {

// Forty analogue-input slots; the channel table, the records and the saved-reference arrays are
// all sized from this.
constexpr int kChannels = 40;

class Loading : public ksptest::Sandbox {
 protected:
  // The tables must exist before write_folder and dm_FindDevice, or the scanner has no device or
  // channel table to load into.
  void SetUp() override {
    Sandbox::SetUp();
    folder_ = root_ + "/CURRENT_CONFIG/IMP_1";
    ASSERT_NE(ksp::create_device_table({{"IMP", "BOILER", 1, "IMP_1", {"AI", "", "", "", ""}, ""}}), nullptr);
    ASSERT_NE(ksp::create_error_table(2), nullptr);
    ASSERT_EQ(ksp::create_channel_tables({"AI", kChannels, 8}), 0);
    settings_.FastScanRate = 1000;
    settings_.SlowScanRate = 5000;
    records_.resize(kChannels);
    memset(records_.data(), 0, sizeof(ChanRecord) * kChannels);
    // Each record gets an alarm limit of 100 + i, so a test can tell channels apart by value:
    // channel 7 gets 107.
    for (int i = 0; i < kChannels; ++i) {
      records_[i].a.Type = DM_CHAN_AI;
      records_[i].a.Flags = DM_AF_ENABLE | DM_AF_REFERENCE_ENABLE;
      records_[i].a.HighAlarmLimit = 100.0f + static_cast<float>(i);
      records_[i].a.LowWarningLimit = -5.0f;
      snprintf(records_[i].a.Tag1, sizeof records_[i].a.Tag1, "T%d", i);
    }
    // Channel 3 keeps Enable without ReferenceEnable, and channel 4 becomes digital. The reference
    // and alarm checks below expect 0 for both.
    records_[3].a.Flags = DM_AF_ENABLE;  // no reference
    records_[4].a.Type = DM_CHAN_DI;
    write_folder();
    s_ = &the_scanner();
    s_->commands = &scanner_commands();
    s_->device = dm_FindDevice("imp", 1);
    dm_RegisterDriver(2, "BOILER");
    // The scanner and utimensat use relative file names such as "ai", so the working directory
    // must be the device folder.
    ASSERT_EQ(chdir(folder_.c_str()), 0);
  }
  // Rewrites the folder from settings_ and records_; tests call it again after changing a record,
  // or to restore a file they removed.
  void write_folder() {
    std::string error;
    ASSERT_TRUE(ksptest::make_device_folder(folder_, &settings_, kChannels, true, &error, records_.data())) << error;
  }
  std::string folder_;
  ImpDeviceSettings settings_{};
  std::vector<ChanRecord> records_;
  Scanner* s_;
};

TEST_F(Loading, LoadsSettingsRecordsAndWorkingArrays) {
  // Saved references by position: 1.5 per channel.
  std::vector<float> refs(kChannels, 1.5f);
  setenv("KSP_SAVED_VALUES", path("saved").c_str(), 1);
  std::filesystem::create_directories(path("saved"));
  // References are saved by position as raw 32-bit words, so the float array is passed through a
  // uint32_t pointer.
  ASSERT_EQ(dm_WriteSavedValues("IMP_1", 0, reinterpret_cast<uint32_t*>(refs.data()), records_.data(), kChannels), 0);
  ASSERT_EQ(s_->commands->load_configuration(*s_), 0) << dm_CurrentDriverError();
  Acquisition& a = acquisition(*s_);
  EXPECT_EQ(memcmp(s_->device->Settings, &settings_, 704), 0);
  KindState& k = a.kinds[KIND_AI];
  ASSERT_TRUE(k.attached);
  EXPECT_EQ(k.count, kChannels);
  // Kind 0 is the analogue kind checked above; every other kind must stay detached when only an AI
  // table exists.
  for (int kind = 1; kind < KIND_COUNT; ++kind) EXPECT_FALSE(a.kinds[kind].attached);
  EXPECT_STREQ(k.records[7].a.Tag1, "T7");
  EXPECT_EQ(k.alarm_work[0][7], 107.0f);
  EXPECT_EQ(k.alarm_work[3][7], -5.0f);
  EXPECT_EQ(k.alarm_work[0][4], 0.0f);  // digital: not loaded
  EXPECT_EQ(k.last_reported[0], LAST_REPORTED_NONE);
  EXPECT_EQ(k.references[0], 1.5f);
  EXPECT_EQ(k.references[3], 0.0f);  // ReferenceEnable off
  EXPECT_EQ(k.references[4], 0.0f);  // not an analogue input
  uint16_t first;
  // Reads the first two bytes of channel 39's path descriptor, which a fresh load leaves at the
  // unset marker.
  memcpy(&first, k.paths.get() + PATH_DESCRIPTOR_SIZE * 39, 2);
  EXPECT_EQ(first, PATH_DESCRIPTOR_UNSET);
  // The channel file is re-read only when its time changes.
  EXPECT_EQ(read_channel_file(*s_, KIND_AI), 0);
  records_[7].a.HighAlarmLimit = 7.0f;
  write_folder();
  // Only the modification time is set, 5 s ahead, so it differs from the time the scanner stored
  // even if the rewrite fell in the same second.
  struct timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 5, 0}};
  utimensat(AT_FDCWD, "ai", later, 0);
  // After the time change the whole file is read again: kChannels * 216 = 8640 is returned, where
  // the unchanged time gave 0.
  EXPECT_EQ(read_channel_file(*s_, KIND_AI), kChannels * 216);
  EXPECT_EQ(k.records[7].a.HighAlarmLimit, 7.0f);
}

TEST_F(Loading, PreparedPathDescriptorsAreTracedAsLinked) {
  // These registry values switch on file debug output for IMP_1, written to debug.log, which
  // debug_open reads before loading.
  write_registry("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmarquist\\Kestrelpoint]\n\"IMP_1_Debug\"=\"ON\"\n"
                 "\"IMP_1_DebugType\"=\"FILE\"\n\"IMP_1_DebugFile\"=\"" + path("debug.log") + "\"\n");
  debug_open("IMP_1");
  ASSERT_EQ(s_->commands->load_configuration(*s_), 0) << dm_CurrentDriverError();
  EXPECT_NE(ksptest::read_file(path("debug.log")).find("linked\r\n"), std::string::npos);
}

TEST_F(Loading, MissingFilesGiveTheReadMessage) {
  struct {
    const char* remove;
    const char* message;
  } cases[] = {{"config", "CAN'T READ CONFIGURATION -0002"}, {"ai", "CAN'T READ CONFIGURATION -0002"}};
  for (const auto& c : cases) {
    write_folder();
    std::filesystem::remove(folder_ + "/" + c.remove);
    // Clears the error text, so the message compared afterwards can only come from this load.
    dm_ReportDriverError("");
    EXPECT_EQ(s_->commands->load_configuration(*s_), -1) << c.remove;
    EXPECT_STREQ(dm_CurrentDriverError(), c.message) << c.remove;
  }
}

TEST_F(Loading, ResetChannelStatesMarksEveryChannelInvalid) {
  ASSERT_EQ(s_->commands->load_configuration(*s_), 0);
  KindState& k = acquisition(*s_).kinds[KIND_AI];
  k.published_status[2] = 0x842 | 0x001 | 0x100;
  s_->device->LastScanDuration = 77;
  // In the trace, 0x842 becomes 0x020 while 0x001 and 0x100 survive. The passed code also lands in
  // errno and in the value table's DriverStatus, and the status is copied to the working array.
  reset_channel_states(*s_, 1234);
  EXPECT_EQ(errno, 1234);
  EXPECT_EQ(k.published_status[2], 0x020u | 0x001u | 0x100u);
  EXPECT_EQ(k.status[2], k.published_status[2]);
  auto* v = reinterpret_cast<ValueTableData*>(dm_TableData(k.value_table));
  EXPECT_EQ(v->DriverStatus, 1234);
  EXPECT_EQ(s_->device->LastScanDuration, 0);
  uint16_t first;
  memcpy(&first, k.published_paths + PATH_DESCRIPTOR_SIZE * 5, 2);
  EXPECT_EQ(first, PATH_DESCRIPTOR_UNSET);
}

TEST_F(Loading, InitialiseValuesAddsCurrentValuesToReferences) {
  setenv("KSP_SAVED_VALUES", path("saved").c_str(), 1);
  std::filesystem::create_directories(path("saved"));
  ASSERT_EQ(s_->commands->load_configuration(*s_), 0);
  KindState& k = acquisition(*s_).kinds[KIND_AI];
  for (int i = 0; i < kChannels; ++i) {
    // Each reference becomes its old value plus the published value: 1.0 + 2.0 = 3.0.
    k.published_status[i] = 0x080;  // valid analogue value
    k.published_values[i] = 2.0f;
    k.references[i] = 1.0f;
  }
  k.published_status[1] |= 0x020;  // invalid: reference goes to 0
  ASSERT_EQ(recompute_references(*s_, KIND_AI), 0);
  EXPECT_EQ(k.references[0], 3.0f);
  EXPECT_EQ(k.references[1], 0.0f);
  EXPECT_EQ(k.references[3], 0.0f);  // ReferenceEnable off
  std::vector<uint32_t> saved(kChannels);
  // The recomputed references are also written to the saved-values file. Slot 0 is read back as
  // raw bits and copied into a float.
  ASSERT_EQ(dm_ReadSavedValues("IMP_1", 0, false, saved.data(), k.records, kChannels), 0);
  float f;
  memcpy(&f, &saved[0], 4);
  EXPECT_EQ(f, 3.0f);
}

TEST_F(Loading, OutputSavingSchedule) {
  ASSERT_EQ(s_->commands->load_configuration(*s_), 0);
  Acquisition& a = acquisition(*s_);
  a.save_enabled = 1;
  a.save_period = 60000;
  TimeStamp now = dm_Now();
  a.next_save = dm_StampAddMs(now, 30000);
  EXPECT_FALSE(output_save_due(*s_));
  a.next_save = dm_StampAddMs(now, -10);
  EXPECT_TRUE(output_save_due(*s_));
  save_outputs(*s_);
  // After a save, next_save lies one period ahead: more than 59000 ms allows for the time the save
  // and this call took.
  int64_t ahead = dm_StampDiffMs(a.next_save, dm_Now());
  EXPECT_GT(ahead, 59000);
  EXPECT_LE(ahead, 60000);
  a.next_save = dm_StampAddMs(now, 200000);  // the clock went back by more than a period
  EXPECT_TRUE(output_save_due(*s_));
}

TEST_F(Loading, StopDuringTheRetryEndsWithExitCodeZero) {
  // The real scanner: the path cannot open yet, so it retries every second;
  // a stop ends it at once with exit code 0.
  pid_t pid = ksptest::spawn(std::string(KSP_BIN_DIR) + "/imp_scan", {"1"}, path("scan.log"));
  // The spawned process first marks the device loaded, then sets CommandInProgress while it
  // retries the path, and only then is the stop sent.
  ASSERT_TRUE(ksptest::eventually([] { return dm_FindDevice("imp", 1)->Loaded == 1; }));
  ASSERT_TRUE(ksptest::eventually([] { return dm_FindDevice("imp", 1)->CommandInProgress == 1; }));
  int scanner = dm_FindDevice("imp", 1)->ProcessId;
  ASSERT_EQ(scanner, pid);
  // dm_SendSignal can fail until the process is ready for signals, so sending is retried.
  ASSERT_TRUE(ksptest::eventually([&] { return dm_SendSignal(scanner, SIGNAL_STOP) == 0; }));
  int status = ksptest::wait_exit(pid, 10000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(dm_FindDevice("imp", 1)->Running, 0);
}

}  // namespace
