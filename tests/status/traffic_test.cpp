// The status rows and the debug counter channels follow real traffic: the
// link layer with the simulated card library against impsim.
#include <gtest/gtest.h>

#include <cstring>

#include "debug_output.h"
#include "dm/tables.h"
#include "imp/link.h"
#include "ksp/table_builder.h"
#include "sim_fixture.h"
#include "status_channels.h"

namespace {

// Each test gets device IMP_1 with an AI table and an ST status table, debug counters in AI12 to
// AI16, and a debug log file.
class Traffic : public linktest::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    // IMP_1 names AI as its channel prefix and ST as its status prefix; if no table comes back,
    // setup fails.
    ASSERT_NE(ksp::create_device_table({{"IMP", "BOILER", 1, "IMP_1", {"AI", "", "", "", ""}, "ST"}}), nullptr);
    ASSERT_EQ(ksp::create_channel_tables({"AI", 20, 8}), 0);
    ASSERT_EQ(ksp::create_channel_tables({"ST", 100, 8}), 0);
    // Channels AI12 to AI16 become enabled outputs so the debug counters named below can write
    // into them; records start at index 0, hence ch - 1.
    auto* records = reinterpret_cast<ChanRecord*>(dm_TableData(dm_ConfTable("AI")));
    for (int ch = 12; ch <= 16; ++ch) {
      records[ch - 1].a.Type = DM_CHAN_AO;
      records[ch - 1].a.Flags = DM_AF_ENABLE;
    }
    // Logging goes to debug.log, and each counter key names the AI channel that receives its
    // count: received bytes AI12, sent bytes AI13, good packets received AI14, good packets sent
    // AI15, comm errors AI16.
    write_registry(
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmarquist\\Kestrelpoint]\n"
        "\"IMP_1_Debug\"=\"ON\"\n\"IMP_1_DebugType\"=\"FILE\"\n\"IMP_1_DebugFile\"=\"" +
        path("debug.log") +
        "\"\n\"IMP_1_DebugRxCount\"=\"AI12\"\n\"IMP_1_DebugTxCount\"=\"AI13\"\n"
        "\"IMP_1_DebugRxGoodPacketCount\"=\"AI14\"\n\"IMP_1_DebugTxGoodPacketCount\"=\"AI15\"\n"
        "\"IMP_1_DebugRxCommErrorCount\"=\"AI16\"\n");
    DeviceRecord* d = dm_FindDevice("imp", 1);
    ASSERT_NE(d, nullptr);
    d->Running = 1;
    // Reads the IMP_1_ keys, so it must come after write_registry.
    debug_open("IMP_1");
    setup_status_channels(*d, "ST");
    ASSERT_TRUE(status_channels_active());
    imp_set_link_sink(&scanner_link_sink());
  }
  void TearDown() override {
    shutdown_status_channels();
    SimTest::TearDown();
  }
  // v starts at -1, so a read that leaves it untouched shows up as -1 and not as a believable zero
  // count.
  static float value(const char* prefix, int ch) {
    float v = -1;
    dm_ReadValues(prefix, ch, ch, &v);
    return v;
  }
  // Row r, field k is channel r*10+k+1; for example, row 7 field 0 is ST71.
  static float row(int r, int k) { return value("ST", r * 10 + k + 1); }
  static bool enabled(int r) {
    uint32_t s;
    // The status word of row r's first channel lies after the ValueTableData header, 4 bytes per
    // channel, with bit 0 as the enabled flag; for row 7 it sits at header + 280.
    memcpy(&s, dm_TableData(dm_ValueTable("ST")) + sizeof(ValueTableData) + 4 * (r * 10), 4);
    return s & 1u;
  }
};

// Sends one command to address 1 and reads its reply, then reads from address 7 and times out. The
// rows, device row 0, the counter channels and the log must all match exactly those exchanges.
TEST_F(Traffic, CountersFollowTheExchanges) {
  start_sim(linktest::plant_with(R"([{"address":1,"type":"35951A"}])"));
  imp_set_imp_count(10);
  int p = imp_open_path(IMP_INTERFACE_CARD, "", "", 0);
  ASSERT_GE(p, 0);
  // What opening the path sent is in the totals already; measure from here.
  const float tb0 = row(0, STATUS_TB), tp0 = row(0, STATUS_TP), rp0 = row(0, STATUS_RP), rb0 = row(0, STATUS_RB);
  const float tx_bytes = value("AI", 13), tx_packets = value("AI", 15);

  ASSERT_EQ(imp_send_command(1, "ST"), 0);
  int code = 0;
  // The second argument is the address minus 1, as in the batch test.
  ASSERT_EQ(imp_read_status(p, 0, &code, 2000), 0) << errno;
  // Address 7 has no module: the reply read times out.
  unsigned char reply[12];
  EXPECT_EQ(imp_read_reply(p, 7, 50, 3, reply, 12), -1);

  // Address 1 sent one packet and received the 12-byte reply.
  EXPECT_EQ(row(1, STATUS_TP), 1.0f);
  EXPECT_EQ(row(1, STATUS_TB), 0.0f);  // the IMP row's scan interval channel
  EXPECT_EQ(row(1, STATUS_RP), 1.0f);
  EXPECT_EQ(row(1, STATUS_RB), 12.0f);
  // The timeout counts as one comm error on address 7's row.
  EXPECT_EQ(row(7, STATUS_RE), 1.0f);
  // Row 0 adds up every row: the 2 bytes of "ST", one packet each way, 12 bytes received and one
  // error.
  EXPECT_EQ(row(0, STATUS_TB), tb0 + 2);
  EXPECT_EQ(row(0, STATUS_TP), tp0 + 1);
  EXPECT_EQ(row(0, STATUS_RP), rp0 + 1);
  EXPECT_EQ(row(0, STATUS_RB), rb0 + 12);
  EXPECT_EQ(row(0, STATUS_RE), 1.0f);
  // A row with any traffic, even just a failed read, is enabled; address 5 saw nothing and stays
  // off.
  EXPECT_TRUE(enabled(1));
  EXPECT_TRUE(enabled(7));
  EXPECT_FALSE(enabled(5));

  EXPECT_EQ(value("AI", 13), tx_bytes + 2);
  EXPECT_EQ(value("AI", 15), tx_packets + 1);
  // The receive counters start at row 0's totals, so they stay equal to them.
  EXPECT_EQ(value("AI", 14), rp0 + 1);
  EXPECT_EQ(value("AI", 12), rb0 + 12);
  EXPECT_EQ(value("AI", 16), 1.0f);
  std::string log = ksptest::read_file(path("debug.log"));
  // The log holds the command as sent, with its address, and the 50 ms timeout of the failed read.
  EXPECT_NE(log.find("01 ST\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\nTimeout: 50\n"), std::string::npos) << log;
}

// A pass's counts are published together at its end: each exchange of the
// batch counted once on its row and on the device row, for every row the
// batch touched, and nothing of it shown before the end.
TEST_F(Traffic, ABatchOfExchangesIsPublishedOnceWithEachCountedOnce) {
  start_sim(linktest::plant_with(R"([{"address":1,"type":"35951A"},{"address":2,"type":"35951A"}])"));
  imp_set_imp_count(10);
  int p = imp_open_path(IMP_INTERFACE_CARD, "", "", 0);
  ASSERT_GE(p, 0);
  const float tp0 = row(0, STATUS_TP), rp0 = row(0, STATUS_RP), rb0 = row(0, STATUS_RB);
  constexpr int kPasses = 5;
  for (int pass = 1; pass <= kPasses; ++pass) {
    SCOPED_TRACE(pass);
    status_batch_begin();
    for (int address : {1, 2}) {
      ASSERT_EQ(imp_send_command(address, "ST"), 0);
      int code = 0;
      ASSERT_EQ(imp_read_status(p, address - 1, &code, 2000), 0) << errno;
    }
    // Mid-batch, row 0 shows only earlier passes; for example, pass 3 still reads tp0 + 4.
    EXPECT_EQ(row(0, STATUS_TP), tp0 + 2 * (pass - 1));
    EXPECT_EQ(row(2, STATUS_RP), pass - 1);
    status_batch_end();
    for (int address : {1, 2}) {
      EXPECT_EQ(row(address, STATUS_TP), pass);
      EXPECT_EQ(row(address, STATUS_RP), pass);
      // Each pass adds one 12-byte reply per address, so pass 3 gives 36.
      EXPECT_EQ(row(address, STATUS_RB), 12 * pass);
      EXPECT_TRUE(enabled(address));
    }
    EXPECT_EQ(row(0, STATUS_TP), tp0 + 2 * pass);
    EXPECT_EQ(row(0, STATUS_RP), rp0 + 2 * pass);
    // Each pass adds both addresses' replies: 24 bytes.
    EXPECT_EQ(row(0, STATUS_RB), rb0 + 24 * pass);
  }
}

}  // namespace
