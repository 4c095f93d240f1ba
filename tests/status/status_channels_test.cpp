// The driver status table: rows, tags and texts, counting, the reset
// switch, publication and shutdown; the debug counter channels; kspctl's
// write of a requested value.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>

#include "debug_output.h"
#include "dm/alarm_message.h"
#include "dm/signals.h"
#include "dm/tables.h"
#include "imp/device_settings.h"
#include "imp/link_sink.h"
#include "ksp/table_builder.h"
#include "process.h"
#include "scanner.h"
#include "status_channels.h"
#include "table_view.h"
#include "test_env.h"

namespace {

class StatusTable : public ksptest::Sandbox {
 protected:
  // A device "IMP" number 1 with the status table ST of `channels`
  // channels and an AI table for the debug counters.
  void make_tables(int channels, int bytes_per_channel = 8) {
    ASSERT_NE(ksp::create_device_table({{"IMP", "BOILER", 1, "IMP_1", {"AI", "", "", "", ""}, "ST"}}), nullptr);
    ASSERT_EQ(ksp::create_channel_tables({"AI", 20, 8}), 0);
    ASSERT_EQ(ksp::create_channel_tables({"ST", channels, bytes_per_channel}), 0);
    device_ = dm_FindDevice("imp", 1);
    ASSERT_NE(device_, nullptr);
    ImpDeviceSettings settings{};
    settings.InterfaceType = 0;
    memcpy(settings.PortName, "COM3", 4);
    memcpy(device_->Settings, &settings, sizeof settings);
    device_->Running = 1;
    setenv("KSP_BIN", KSP_BIN_DIR, 1);  // imp_ex.so
    *watcher() = SubscriberLarge{1, 0, 0};
  }
  void SetUp() override {
    Sandbox::SetUp();
    make_tables(25);
  }
  void TearDown() override {
    shutdown_status_channels();
    Sandbox::TearDown();
  }

  static uint8_t* data(const char* prefix) { return dm_TableData(dm_ValueTable(prefix)); }
  static int channels(const char* prefix) {
    return reinterpret_cast<ValueTableData*>(data(prefix))->Channels;
  }
  // Channel ch (1-based) of the table.
  static uint32_t status(int ch, const char* prefix = "ST") {
    uint32_t s;
    memcpy(&s, data(prefix) + sizeof(ValueTableData) + 4 * (ch - 1), 4);
    return s;
  }
  static void set_status(int ch, uint32_t s, const char* prefix = "ST") {
    memcpy(data(prefix) + sizeof(ValueTableData) + 4 * (ch - 1), &s, 4);
  }
  static float value(int ch, const char* prefix = "ST") {
    float v;
    memcpy(&v, data(prefix) + sizeof(ValueTableData) + 4 * channels(prefix) + 4 * (ch - 1), 4);
    return v;
  }
  static void set_value(int ch, float v, const char* prefix = "ST") {
    memcpy(data(prefix) + sizeof(ValueTableData) + 4 * channels(prefix) + 4 * (ch - 1), &v, 4);
  }
  static ChanRecord& record(int ch, const char* prefix = "ST") {
    return reinterpret_cast<ChanRecord*>(dm_TableData(dm_ConfTable(prefix)))[ch - 1];
  }
  static std::string text(const char* field, size_t n) { return std::string(field, strnlen(field, n)); }
  // Row r's counter k as the table shows it.
  static float counter(int row, int k) { return value(row * 10 + k + 1); }
  static bool enabled(int row) { return status(row * 10 + 1) & 1u; }
  // Publications so far: a subscriber that takes no signal counts every
  // notification of the status table as missed.
  static SubscriberLarge* watcher() {
    auto* t = static_cast<uint8_t*>(dm_ValueTable("ST"));
    return reinterpret_cast<SubscriberLarge*>(t + reinterpret_cast<TableHeader*>(t)->subscriber_offset + 60);
  }
  static uint32_t changes() { return watcher()->missed; }

  DeviceRecord* device_ = nullptr;
};

TEST_F(StatusTable, RowsTextsAndTypes) {
  // Channels 21..25 lie beyond the last whole row and are never written.
  for (int ch = 21; ch <= 25; ++ch) {
    set_value(ch, 77.0f);
    set_status(ch, 0x1234);
  }
  setup_status_channels(*device_, "ST");
  ASSERT_TRUE(status_channels_active());
  EXPECT_EQ(status_channel_rows(), 2);
  for (int ch = 21; ch <= 25; ++ch) {
    EXPECT_EQ(value(ch), 77.0f) << ch;
    EXPECT_EQ(status(ch), 0x1234u) << ch;
    EXPECT_EQ(record(ch).a.Type, 0) << ch;
  }
  struct {
    int channel;
    const char* tag;
    const char* description;
    uint8_t type;
    const char* units;  // digital: high / low state texts below
    const char* high;
    const char* low;
  } cases[] = {
      {1, "IMP_1_ST", "IMP_1_STATUS", DM_CHAN_DO, "", "ENABLED COM3", "DISABLED COM3"},
      {2, "IMP_1_RS", "IMP_1_RESET COUNTS", DM_CHAN_DO, "", "RESET", "NORESET"},
      {3, "IMP_1_RB", "IMP_1_RECEIVE BYTES", DM_CHAN_AO, "BYTES", "", ""},
      {4, "IMP_1_RP", "IMP_1_RECEIVE PACKETS", DM_CHAN_AO, "PACKETS", "", ""},
      {5, "IMP_1_RT", "IMP_1_RECEIVE TIMEOUTS", DM_CHAN_AO, "TIMEOUTS", "", ""},
      {6, "IMP_1_RE", "IMP_1_RECEIVE COMM ERRORS", DM_CHAN_AO, "ERRORS", "", ""},
      {7, "IMP_1_RC", "IMP_1_RECEIVE CRC ERRORS", DM_CHAN_AO, "ERRORS", "", ""},
      {8, "IMP_1_TB", "IMP_1_TRANSMIT BYTES", DM_CHAN_AO, "BYTES", "", ""},
      {9, "IMP_1_TP", "IMP_1_TRANSMIT PACKETS", DM_CHAN_AO, "PACKETS", "", ""},
      {10, "IMP_1_TE", "IMP_1_TRANSMIT ERRORS", DM_CHAN_AO, "ERRORS", "", ""},
      {11, "IMP_1_001_ST", "IMP_1_001_STATUS", DM_CHAN_DO, "", "ENABLED COM3", "DISABLED COM3"},
      {12, "IMP_1_001_RS", "IMP_1_001_RESET COUNTS", DM_CHAN_DO, "", "RESET", "NORESET"},
      // The IMP row's channel 7 is the scan interval; the tag keeps the 15
      // characters a record holds.
      {18, "IMP_1_001_SCANR", "IMP_1_001_SCAN INTERVAL", DM_CHAN_AO, "MS", "", ""},
      {20, "IMP_1_001_TE", "IMP_1_001_TRANSMIT ERRORS", DM_CHAN_AO, "ERRORS", "", ""},
  };
  for (const auto& c : cases) {
    const ChanRecord& r = record(c.channel);
    EXPECT_STREQ(dm_GetChanTag(&r), c.tag) << c.channel;
    EXPECT_STREQ(dm_GetChanDescription(&r), c.description) << c.channel;
    EXPECT_EQ(r.a.Type, c.type) << c.channel;
    EXPECT_TRUE(dm_ChanIsEnabled(r)) << c.channel;
    if (c.type == DM_CHAN_DO) {
      EXPECT_EQ(text(r.d.HighStateText, 32), c.high) << c.channel;
      EXPECT_EQ(text(r.d.LowStateText, 32), c.low) << c.channel;
    } else {
      EXPECT_STREQ(dm_GetChanUnits(&r), c.units) << c.channel;
    }
  }
  // The device row shows the scanner running; the IMP row waits for traffic.
  EXPECT_TRUE(enabled(0));
  EXPECT_FALSE(enabled(1));
  EXPECT_NE(reinterpret_cast<ValueTableData*>(data("ST"))->ConfigTime.seconds, 0);
}

TEST_F(StatusTable, TagFormatsByDeviceNumberAndRow) {
  struct {
    const char* driver;
    int number;
    int channel;
    const char* tag;
    const char* description;
  } cases[] = {
      {"imp", 1, 1, "IMP_1_ST", "IMP_1_STATUS"},
      {"imp", 1, 13, "IMP_1_001_RB", "IMP_1_001_RECEIVE BYTES"},
      {"imp", 0, 1, "IMP_ST", "IMP_STATUS"},
      {"imp", 0, 13, "IMP_001_RB", "IMP_001_RECEIVE BYTES"},
      {"imp", 0, 18, "IMP_001_SCANRAT", "IMP_001_SCAN INTERVAL"},
      // Nine characters of driver name: cut to 9, 5, 8 and 12 by case.
      {"longdrive", 3, 1, "LONGDRIVE_3_ST", "LONGDRIVE_3_STATUS"},
      {"longdrive", 3, 13, "LONGD_3_001_RB", "LONGD_3_001_RECEIVE BYTES"},
      {"longdrive", 0, 13, "LONGDRIV_001_RB", "LONGDRIV_001_RECEIVE BYTES"},
      {"longdrive", 0, 1, "LONGDRIVE_ST", "LONGDRIVE_STATUS"},
      // Not an IMP device: channel 7 of its rows stays "TB".
      {"longdrive", 3, 18, "LONGD_3_001_TB", "LONGD_3_001_TRANSMIT BYTES"},
  };
  for (const auto& c : cases) {
    DeviceRecord d = *device_;
    memset(d.DriverName, 0, sizeof d.DriverName);
    memcpy(d.DriverName, c.driver, strlen(c.driver));
    d.DeviceNumber = static_cast<int16_t>(c.number);
    setup_status_channels(d, "ST");
    const ChanRecord& r = record(c.channel);
    EXPECT_STREQ(dm_GetChanTag(&r), c.tag) << c.driver << " " << c.number << " " << c.channel;
    EXPECT_STREQ(dm_GetChanDescription(&r), c.description) << c.driver << " " << c.number << " " << c.channel;
  }
  // Without an extension library the ST states have no port text.
  EXPECT_EQ(text(record(1).d.HighStateText, 32), "ENABLED");
  EXPECT_EQ(text(record(1).d.LowStateText, 32), "DISABLED");
}

TEST_F(StatusTable, PortTextOfEachInterface) {
  struct {
    int32_t interface;
    const char* port;
    const char* host;
    const char* high;
  } cases[] = {{0, "COM12", "", "ENABLED COM12"}, {1, "", "", "ENABLED CARD"}, {2, "", "10.0.0.7", "ENABLED 10.0.0.7"}};
  for (const auto& c : cases) {
    ImpDeviceSettings s{};
    s.InterfaceType = c.interface;
    memcpy(s.PortName, c.port, strlen(c.port));
    memcpy(s.HostName, c.host, strlen(c.host));
    memcpy(device_->Settings, &s, sizeof s);
    setup_status_channels(*device_, "ST");
    EXPECT_EQ(text(record(1).d.HighStateText, 32), c.high);
    EXPECT_EQ(text(record(11).d.HighStateText, 32), c.high);
    EXPECT_EQ(text(record(2).d.HighStateText, 32), "RESET");  // only the ST channels
  }
}

TEST_F(StatusTable, CountsGoToTheRowAndTheDeviceRow) {
  setup_status_channels(*device_, "ST");
  count_status(1, STATUS_RB, 10);
  count_status(1, STATUS_RP, 1);
  count_status(1, STATUS_TB, 5);  // the IMP row shows the scan interval there
  set_scan_interval(1, 250);
  count_status(0, STATUS_TP, 1);  // address 0: twice into the device row
  count_status(1, STATUS_RT, 2);
  EXPECT_TRUE(enabled(1));
  EXPECT_EQ(counter(1, STATUS_RB), 10.0f);
  EXPECT_EQ(counter(0, STATUS_RB), 10.0f);
  EXPECT_EQ(counter(1, STATUS_RP), 1.0f);
  EXPECT_EQ(counter(1, STATUS_TB), 250.0f);
  EXPECT_EQ(counter(0, STATUS_TB), 5.0f);
  EXPECT_EQ(counter(0, STATUS_TP), 2.0f);
  EXPECT_EQ(counter(1, STATUS_TP), 0.0f);
  EXPECT_EQ(counter(1, STATUS_RT), 2.0f);
  // An IMP beyond the table's two rows counts into the device row only.
  count_status(2, STATUS_RB, 1);
  count_status(50, STATUS_TB, 3);
  EXPECT_EQ(counter(0, STATUS_RB), 11.0f);
  EXPECT_EQ(counter(0, STATUS_TB), 8.0f);
  EXPECT_EQ(counter(1, STATUS_RB), 10.0f);
  // Outside the counters or with a bad amount or address: nothing changes.
  uint32_t before = changes();
  count_status(-1, STATUS_RB, 1);
  count_status(1, STATUS_RS, 1);
  count_status(1, 10, 1);
  count_status(1, STATUS_RB, -5);
  set_scan_interval(2, 100);
  set_scan_interval(1, -1);
  set_scan_interval(0, 100);
  EXPECT_EQ(changes(), before);
  EXPECT_EQ(counter(0, STATUS_RB), 11.0f);
  EXPECT_EQ(counter(0, STATUS_TB), 8.0f);
  EXPECT_EQ(counter(1, STATUS_TB), 250.0f);
  for (int ch = 21; ch <= 25; ++ch) EXPECT_EQ(value(ch), 0.0f);
}

// A module that did not answer its status question shows its row not
// running while the question is put to it again (sends are counted, the
// row stays off); its first reply shows it running again.
TEST_F(StatusTable, SilentModuleRowStaysOffUntilItReplies) {
  setup_status_channels(*device_, "ST");
  count_status(1, STATUS_RP, 1);
  ASSERT_TRUE(enabled(1));
  count_silent_module(1);
  EXPECT_FALSE(enabled(1));
  EXPECT_EQ(counter(1, STATUS_RT), 1.0f);
  EXPECT_EQ(counter(0, STATUS_RT), 1.0f);
  count_status(1, STATUS_TB, 9);
  count_status(1, STATUS_TP, 1);
  EXPECT_FALSE(enabled(1));
  EXPECT_EQ(counter(0, STATUS_TP), 1.0f);
  EXPECT_TRUE(enabled(0));
  count_status(1, STATUS_RP, 1);
  EXPECT_TRUE(enabled(1));
  count_status(1, STATUS_TP, 1);
  EXPECT_TRUE(enabled(1));
}

TEST_F(StatusTable, FirstPublicationForcedThenOnlyChanges) {
  // A forced write evaluates every counter channel, so even an unchanged
  // zero gets the output bit; a write of changes would leave it alone.
  setup_status_channels(*device_, "ST");
  EXPECT_TRUE(status(3) & DM_ST_OUTPUT);
  EXPECT_TRUE(status(13) & DM_ST_OUTPUT);
  uint32_t after_setup = changes();
  publish_status_channels();
  publish_status_channels();
  EXPECT_EQ(changes(), after_setup);
  count_status(1, STATUS_TP, 1);
  uint32_t after_count = changes();
  EXPECT_GT(after_count, after_setup);
  publish_status_channels();
  EXPECT_EQ(changes(), after_count);
  // A reconfiguration sets up again: forced again, counters from 0.
  set_status(3, 0);
  setup_status_channels(*device_, "ST");
  EXPECT_TRUE(status(3) & DM_ST_OUTPUT);
  EXPECT_EQ(counter(0, STATUS_TP), 0.0f);
}

TEST_F(StatusTable, ResetSwitchZeroesTheRowUntilTheNextTraffic) {
  static std::atomic<int> last_signal{0};
  dm_SignalInit([](int32_t code) { last_signal = code; });
  device_->ProcessId = getpid();
  setup_status_channels(*device_, "ST");
  count_status(1, STATUS_RB, 40);
  count_status(1, STATUS_TP, 3);
  ASSERT_TRUE(enabled(1));

  // The operator switches row 1's RS to RESET, as a SCADA client would.
  std::string message;
  ASSERT_EQ(kspctl::write_channel("st12", "1", &message), 0) << message;
  EXPECT_TRUE(status(12) & 1u);
  EXPECT_TRUE(ksptest::eventually([] { return last_signal.load() == DM_SIGNAL_VALUES_WRITTEN; }));

  publish_status_channels();
  EXPECT_FALSE(status(12) & 1u);  // back to NORESET
  EXPECT_FALSE(enabled(1));
  EXPECT_EQ(counter(1, STATUS_RB), 0.0f);
  EXPECT_EQ(counter(1, STATUS_TP), 0.0f);
  // The device row keeps its totals.
  EXPECT_EQ(counter(0, STATUS_RB), 40.0f);
  EXPECT_TRUE(enabled(0));

  count_status(1, STATUS_RP, 1);
  EXPECT_TRUE(enabled(1));
  EXPECT_EQ(counter(1, STATUS_RP), 1.0f);
  EXPECT_EQ(counter(1, STATUS_RB), 0.0f);

  // The device row: zeroed and disabled, running again with its next count.
  ASSERT_EQ(kspctl::write_channel("ST2", "high", &message), 0) << message;
  publish_status_channels();
  EXPECT_FALSE(enabled(0));
  EXPECT_EQ(counter(0, STATUS_RB), 0.0f);
  count_status(1, STATUS_RP, 1);
  EXPECT_TRUE(enabled(0));
  EXPECT_EQ(counter(0, STATUS_RP), 1.0f);
  dm_SignalClose();
}

TEST_F(StatusTable, ShutdownShowsEveryRowDisabled) {
  setup_status_channels(*device_, "ST");
  count_status(1, STATUS_RB, 1);
  ASSERT_TRUE(enabled(0) && enabled(1));
  shutdown_status_channels();
  EXPECT_FALSE(status_channels_active());
  EXPECT_FALSE(enabled(0));
  EXPECT_FALSE(enabled(1));
  EXPECT_EQ(counter(1, STATUS_RB), 1.0f);  // the totals stay visible
  uint32_t before = changes();
  count_status(1, STATUS_RB, 1);
  publish_status_channels();
  EXPECT_EQ(changes(), before);
  EXPECT_EQ(counter(1, STATUS_RB), 1.0f);
}

TEST_F(StatusTable, UnsuitableTablesSetUpNothing) {
  ASSERT_EQ(ksp::create_channel_tables({"S1", 9, 8}), 0);
  ASSERT_EQ(ksp::create_channel_tables({"S2", 30, 4}), 0);
  for (const char* prefix : {"S1", "S2", "XX", ""}) {
    setup_status_channels(*device_, prefix);
    EXPECT_FALSE(status_channels_active()) << prefix;
    count_status(1, STATUS_RB, 1);  // ignored
  }
  EXPECT_EQ(record(1, "S1").a.Type, 0);
  EXPECT_EQ(record(1, "S2").a.Type, 0);
}

// The registry-named counter channels and the link layer's sink.
class DebugCounters : public StatusTable {
 protected:
  void SetUp() override {
    StatusTable::SetUp();
    write_registry(
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmarquist\\Kestrelpoint]\n"
        "\"IMP_1_Debug\"=\"ON\"\n\"IMP_1_DebugType\"=\"FILE\"\n\"IMP_1_DebugFile\"=\"" +
        path("debug.log") +
        "\"\n"
        "\"IMP_1_DebugRxCount\"=\"ai12\"\n\"IMP_1_DebugTxCount\"=\"AI13\"\n"
        "\"IMP_1_DebugRxGoodPacketCount\"=\"AI14\"\n\"IMP_1_DebugTxGoodPacketCount\"=\"AI15\"\n"
        "\"IMP_1_DebugRxCommErrorCount\"=\"AI16\"\n\"IMP_1_DebugRxTimeoutCount\"=\"AI17\"\n"
        "\"IMP_1_DebugTxCRCErrorCount\"=\"AI18\"\n\"IMP_1_DebugTxCommErrorCount\"=\"AI19\"\n");
    // Counter channels are analogue outputs of the table they live in.
    for (int ch = 12; ch <= 20; ++ch) {
      record(ch, "AI").a.Type = DM_CHAN_AO;
      record(ch, "AI").a.Flags = DM_AF_ENABLE;
    }
    record(11, "AI").a.Type = DM_CHAN_AI;
    debug_open("IMP_1");
  }
};

TEST_F(DebugCounters, EachOperationAddsToItsChannel) {
  set_value(12, 5.0f, "AI");
  set_value(17, -3.0f, "AI");  // not a count: starts again from 0
  set_value(18, NAN, "AI");
  count_bytes_received(7);
  count_bytes_sent(30);
  count_bytes_sent(12);
  count_packet_received();
  count_packet_sent();
  count_packet_sent();
  count_receive_error();
  count_receive_timeout(4);
  count_send_error();
  struct {
    int channel;
    float total;
  } cases[] = {{12, 12.0f}, {13, 42.0f}, {14, 1.0f}, {15, 2.0f}, {16, 1.0f}, {17, 4.0f}, {18, 1.0f}, {19, 0.0f}};
  for (const auto& c : cases) EXPECT_EQ(value(c.channel, "AI"), c.total) << "AI" << c.channel;
}

TEST_F(DebugCounters, LinkSinkFeedsCountersRowsAndDebugOutput) {
  setup_status_channels(*device_, "ST");
  imp_set_link_sink(&scanner_link_sink());
  imp_debug("%02d %s\r\n", 1, "TR");
  imp_count(ImpCounter::DebugTxCount, 1, 5);
  imp_count(ImpCounter::RowTB, 1, 5);
  imp_count(ImpCounter::DebugTxGoodPacketCount, 1, 1);
  imp_count(ImpCounter::RowTP, 1, 1);
  imp_count(ImpCounter::DebugTxCRCErrorCount, 1, 1);
  imp_count(ImpCounter::RowTE, 1, 1);
  imp_count(ImpCounter::DebugRxCommErrorCount, 1, 1);
  imp_count(ImpCounter::RowRE, 1, 1);
  imp_count(ImpCounter::DebugRxGoodPacketCount, 1, 1);
  imp_count(ImpCounter::RowRP, 1, 1);
  imp_count(ImpCounter::DebugRxCount, 1, 80);
  imp_count(ImpCounter::RowRB, 1, 80);
  imp_set_link_sink(nullptr);
  EXPECT_EQ(ksptest::read_file(path("debug.log")), "01 TR\r\n");
  struct {
    const char* prefix;
    int channel;
    float total;
  } cases[] = {{"AI", 13, 5.0f},  {"AI", 15, 1.0f},  {"AI", 18, 1.0f},  {"AI", 16, 1.0f},
               {"AI", 14, 1.0f},  {"AI", 12, 80.0f}, {"ST", 8, 5.0f},   {"ST", 18, 0.0f},
               {"ST", 19, 1.0f},  {"ST", 20, 1.0f},  {"ST", 16, 1.0f},  {"ST", 14, 1.0f},
               {"ST", 13, 80.0f}, {"ST", 3, 80.0f},  {"ST", 9, 1.0f},   {"ST", 10, 1.0f}};
  for (const auto& c : cases) EXPECT_EQ(value(c.channel, c.prefix), c.total) << c.prefix << c.channel;
  EXPECT_TRUE(enabled(1));
}

// kspctl's write into a table, as a SCADA client's.
class ClientWrite : public StatusTable {};

TEST_F(ClientWrite, AnalogueValueAndRefusals) {
  record(5, "AI").a.Type = DM_CHAN_AO;
  record(1).a.Type = DM_CHAN_DO;  // a digital channel of an 8-byte table
  std::string message;
  ASSERT_EQ(kspctl::write_channel("ai5", "12.5", &message), 0) << message;
  EXPECT_EQ(value(5, "AI"), 12.5f);
  EXPECT_EQ(message, "AI5 = 12.5");
  struct {
    const char* reference;
    const char* value;
  } refused[] = {{"A5", "1"},   {"AI0", "1"},  {"AI21", "1"}, {"AI5x", "1"}, {"5AI", "1"},
                 {"QQ1", "1"}, {"AI5", "abc"}, {"AI5", ""},   {"AI5", "inf"}, {"ST1", "2"}};
  for (const auto& c : refused) {
    EXPECT_EQ(kspctl::write_channel(c.reference, c.value, &message), -1) << c.reference << " " << c.value;
    EXPECT_FALSE(message.empty());
  }
  EXPECT_EQ(value(5, "AI"), 12.5f);
  EXPECT_EQ(status(1), 0u);
  EXPECT_EQ(value(1), 0.0f);
}

TEST_F(ClientWrite, KspctlSetDrivesAnOutputAndSignalsTheOwner) {
  static std::atomic<int> signals{0};
  signals = 0;  // counted afresh when the test runs again in this process
  dm_SignalInit([](int32_t code) {
    if (code == DM_SIGNAL_VALUES_WRITTEN) ++signals;
  });
  device_->ProcessId = getpid();  // the owner of the AI table
  record(5, "AI").a.Type = DM_CHAN_AO;
  record(5, "AI").a.Flags |= DM_AF_ENABLE;  // kspctl writes configured channels only
  setup_status_channels(*device_, "ST");
  auto kspctl = [&](const std::string& args) {
    std::string cmd = std::string(KSP_BIN_DIR) + "/kspctl " + args + " > " + path("out") + " 2>&1";
    int status = system(cmd.c_str());
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, ksptest::read_file(path("out")));
  };
  auto r = kspctl("set AI5 3.25");
  EXPECT_EQ(r.first, 0) << r.second;
  EXPECT_EQ(value(5, "AI"), 3.25f);
  EXPECT_TRUE(ksptest::eventually([] { return signals.load() == 1; }));
  r = kspctl("set ST2 on");
  EXPECT_EQ(r.first, 0) << r.second;
  EXPECT_TRUE(status(2) & 1u);
  r = kspctl("set AI5 x");
  EXPECT_EQ(r.first, 1);
  EXPECT_NE(r.second.find("not a value: x"), std::string::npos) << r.second;
  EXPECT_EQ(value(5, "AI"), 3.25f);
  // The status table shows its states as states.
  r = kspctl("table ST --last 2");
  EXPECT_NE(r.second.find("IMP_1_ST"), std::string::npos) << r.second;
  EXPECT_NE(r.second.find("1 (high)"), std::string::npos) << r.second;
  EXPECT_TRUE(ksptest::eventually([] { return signals.load() == 2; }));
  dm_SignalClose();
}

// The real scanner: set up at start, again once the configuration is
// loaded (the port text of its settings, the device row running), and every
// row "DISABLED" when it ends.
TEST_F(StatusTable, ScannerRunFromStartToStop) {
  ASSERT_NE(ksp::create_error_table(2), nullptr);
  device_->Running = 0;
  memset(device_->Settings, 0, sizeof device_->Settings);
  ImpDeviceSettings settings{};
  settings.FastScanRate = 1000;
  settings.SlowScanRate = 5000;
  memcpy(settings.PortName, "COM5", 4);
  std::string error;
  ASSERT_TRUE(ksptest::make_device_folder(root_ + "/CURRENT_CONFIG/IMP_1", &settings, 20, true, &error)) << error;
  pid_t pid = ksptest::spawn(std::string(KSP_BIN_DIR) + "/imp_scan", {"1"}, path("scan.log"));
  ASSERT_TRUE(ksptest::eventually([&] {
    return device_->Loaded == 1 && text(record(11).d.HighStateText, 32) == "ENABLED COM5";
  })) << ksptest::read_file(path("scan.log"));
  EXPECT_EQ(text(record(1).d.LowStateText, 32), "DISABLED COM5");
  EXPECT_TRUE(enabled(0));
  ASSERT_TRUE(ksptest::eventually([&] { return dm_SendSignal(pid, SIGNAL_STOP) == 0; }));
  int status = ksptest::wait_exit(pid, 10000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(enabled(0));
  EXPECT_FALSE(enabled(1));
}

}  // namespace
