#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dm/driver_error.h"
#include "dm/log.h"
#include "dm/tables.h"
#include "ksp/table_builder.h"
#include "test_env.h"

namespace {

class DriverError : public ksptest::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    ASSERT_NE(ksp::create_error_table(4), nullptr);
  }
  // A SYSER processor with a table of digital outputs whose channel 2
  // describes `name`.
  void make_syser(const std::string& name) {
    ASSERT_NE(ksp::create_processor_table({{"SYSER", "System errors", "SY", 1, 1, 0, 0}}), nullptr);
    ASSERT_EQ(ksp::create_channel_tables({"SY", 3, 4}), 0);
    uint8_t* records = dm_TableData(dm_ConfTable("SY"));
    for (int i = 0; i < 3; ++i) records[DM_CHAN_RECORD_SIZE * i + 24] = DM_CHAN_DO;
    uint8_t* r = records + DM_CHAN_RECORD_SIZE;
    memcpy(r + 8, name.data(), std::min<size_t>(16, name.size()));
    if (name.size() > 16) memcpy(r + 142, name.data() + 16, name.size() - 16);
  }
  uint32_t syser_status(int channel) {
    uint32_t s;
    memcpy(&s, dm_TableData(dm_ValueTable("SY")) + sizeof(ValueTableData) + 4 * (channel - 1), 4);
    return s;
  }
  std::string syser_text(size_t offset) {
    const char* r = reinterpret_cast<const char*>(dm_TableData(dm_ConfTable("SY")) + DM_CHAN_RECORD_SIZE + offset);
    return std::string(r, strnlen(r, 32));
  }
  // The error table's notifications: a subscriber that counts them.
  SubscriberLarge* counter() {
    void* t = dm_OpenSharedTable("dm_errors");
    auto* h = static_cast<TableHeader*>(t);
    auto* s = reinterpret_cast<SubscriberLarge*>(static_cast<uint8_t*>(t) + h->subscriber_offset + 60);
    s->pid = 1;  // never signalled: wants_signal is 0
    return s;
  }
};

TEST_F(DriverError, ReportsOnceAndClears) {
  make_syser("TURBINE PODS AND MORE");
  dm_RegisterDriver(2, "turbine pods and more");
  SubscriberLarge* sub = counter();
  errno = 42;
  dm_ReportDriverError("CAN'T SCAN DEVICE -%04d", 5);
  EXPECT_EQ(errno, 42);
  EXPECT_STREQ(dm_CurrentDriverError(), "CAN'T SCAN DEVICE -0005");
  EXPECT_EQ(int{sub->missed}, 1);
  EXPECT_EQ(syser_status(2) & 1, 1u);
  EXPECT_EQ(syser_status(1) & 1, 0u);
  EXPECT_EQ(syser_text(32), "CAN'T SCAN DEVICE -0005");  // HighStateText
  EXPECT_EQ(syser_text(97), "CAN'T SCAN DEVICE -0005");  // AlarmText
  dm_ReportDriverError("can't scan device -%04d", 5);    // the same text, other case
  EXPECT_EQ(int{sub->missed}, 1);
  dm_ReportDriverError("");
  EXPECT_STREQ(dm_CurrentDriverError(), "");
  EXPECT_EQ(int{sub->missed}, 2);
  EXPECT_EQ(syser_status(2) & 1, 0u);
  dm_ClearDriverError();  // nothing to clear: no notification
  EXPECT_EQ(int{sub->missed}, 2);
}

TEST_F(DriverError, LongTextsKeepTheirFirstEightyBytes) {
  dm_RegisterDriver(2, "IMP");
  std::string long_text(150, 'x');
  dm_ReportDriverError(long_text.c_str());
  EXPECT_EQ(std::string(dm_CurrentDriverError()), std::string(80, 'x'));
}

TEST_F(DriverError, WithoutSyserTheEntryIsStillUpdated) {
  dm_RegisterDriver(2, "IMP");
  dm_ReportDriverError("CAN'T GET CONFIG DIR -%04d", 2);
  EXPECT_STREQ(dm_CurrentDriverError(), "CAN'T GET CONFIG DIR -0002");
  // A second driver claims a second entry; the first keeps its text.
  dm_RegisterDriver(2, "OTHER");
  EXPECT_STREQ(dm_CurrentDriverError(), "");
  dm_RegisterDriver(2, "imp");
  EXPECT_STREQ(dm_CurrentDriverError(), "");  // registering clears the message
}

TEST_F(DriverError, RegisteringTakesTheStateTextOfASetChannel) {
  make_syser("IMP");
  uint8_t* status = dm_TableData(dm_ValueTable("SY")) + sizeof(ValueTableData) + 4;
  status[0] = 1;
  memcpy(dm_TableData(dm_ConfTable("SY")) + DM_CHAN_RECORD_SIZE + 32, "OLD ERROR", 9);
  dm_RegisterDriver(2, "IMP");
  EXPECT_STREQ(dm_CurrentDriverError(), "OLD ERROR");
}

// A driver that registers again (a restarted scanner) carries over its
// last error as the whole text, not the 32 characters the channel's state
// text keeps of it; an entry that holds something else takes the state text.
TEST_F(DriverError, RegisteringAgainKeepsTheWholeLastText) {
  make_syser("IMP");
  dm_RegisterDriver(2, "IMP");
  const std::string whole = "IMP_1 Config - Element <FastScanRate> has a value out of its range";
  dm_ReportDriverText(whole.c_str());
  ASSERT_EQ(syser_text(32), whole.substr(0, 32));
  dm_RegisterDriver(2, "IMP");
  EXPECT_EQ(std::string(dm_CurrentDriverError()), whole);

  dm_ReportDriverText("CAN'T SCAN DEVICE -0110");
  memcpy(dm_TableData(dm_ConfTable("SY")) + DM_CHAN_RECORD_SIZE + 32, "OTHER ERROR\0", 12);
  dm_RegisterDriver(2, "IMP");
  EXPECT_STREQ(dm_CurrentDriverError(), "OTHER ERROR");
}

TEST_F(DriverError, NothingHappensWithoutAnEntry) {
  dm_ReportDriverError("CAN'T SCAN DEVICE -%04d", 1);
  EXPECT_STREQ(dm_CurrentDriverError(), "");
}

}  // namespace

namespace {

// Each error and each clear reaches the operator's log once, at the change,
// with the journal's priority when standard error is the journal.
TEST_F(DriverError, ChangesAreLoggedOnceWithTheirPriority) {
  std::string log = path("stderr.log");
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  int saved = dup(2);
  dup2(fd, 2);
  struct stat st;
  fstat(2, &st);
  setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(), 1);
  dm_RegisterDriver(2, "IMP_1");
  dm_ReportDriverError("CAN'T SCAN DEVICE -%04d", 5);
  dm_ReportDriverError("CAN'T SCAN DEVICE -%04d", 5);
  dm_ReportDriverText("CAN'T INITIALISE DEVICE -0022");
  dm_ClearDriverError();
  dm_ClearDriverError();
  dm_Log(DM_LOG_INFO, program_invocation_short_name, "a line of the program itself");
  dup2(saved, 2);
  close(saved);
  close(fd);
  EXPECT_EQ(ksptest::read_file(log),
            "<3>driver IMP_1: CAN'T SCAN DEVICE -0005\n"
            "<3>driver IMP_1: CAN'T INITIALISE DEVICE -0022\n"
            "<5>driver IMP_1: error cleared (was: CAN'T INITIALISE DEVICE -0022)\n"
            "<6>a line of the program itself\n");
}

}  // namespace
