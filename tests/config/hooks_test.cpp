// The extension hooks with a library that uses all of them: decorated forms
// and their ownership, extra blocks, validation messages and the list of the
// names read.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config_fixture.h"
#include "dm/channels.h"
#include "dm/config.h"

namespace {

using ksptest::read_file;
using ksptest::write_file;

#pragma pack(push, 1)
// Runs the framework against the test library in KSP_TST_EX_DIR, with XML reading on and both
// forms written. Each test writes into TST_1 and usually reads back from XML alone after deleting
// the binary files. Tests compare bytes, XML text and xmllint schema checks. A library validation
// message fails a read with -1. TstRecord is the packed 16-byte device record the library expects.
struct TstRecord {
  uint32_t Count;
  char Name[8];
  float Level;
};
#pragma pack(pop)

class Hooks : public ksptest::ConfigSandbox {
 protected:
  void SetUp() override {
    ConfigSandbox::SetUp();
    setenv("KSP_BIN", KSP_TST_EX_DIR, 1);
    write_registry("\"ReadXML\"=\"ON\"\n\"WriteXML\"=\"BOTH\"\n");
    folder_ = config_ + "/TST_1";
    std::filesystem::create_directories(folder_);
  }
  // The extra block is always 8 bytes, kept in extra.bin, and the four trailing null pointers pass
  // no AutoEnable or saving values.
  int write_config(const TstRecord& r, const uint8_t* extra) {
    return dm_WriteConfig("u", folder_.c_str(), &r, sizeof r, extra, 8, "extra.bin", nullptr, nullptr, nullptr,
                          nullptr);
  }
  int read_config(TstRecord& r, uint8_t* extra) {
    return dm_ReadConfig(folder_.c_str(), &r, sizeof r, extra, 8, "extra.bin", nullptr, nullptr, nullptr, nullptr);
  }
  std::string folder_;
};

TEST_F(Hooks, DeviceRecordAndExtraBlockThroughTheDecoratedForms) {
  TstRecord r{7, "seven", 2.5f};
  uint8_t extra[8] = {0x34, 0x12, 1, 2, 3, 4, 5, 6};
  ASSERT_EQ(write_config(r, extra), 0) << dm_GetXmlErrorText();
  std::string xml = read_file(folder_ + "/config.xml");
  EXPECT_NE(xml.find("<Count>7</Count>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<Doubled>14</Doubled>"), std::string::npos) << "the decorated form is written";
  // Extra1 is the first two extra bytes read little-endian, 0x34 + 0x12 * 256 = 4660. Extra2 is
  // the remaining six bytes written as hex.
  EXPECT_NE(xml.find("<Extra1>4660</Extra1>"), std::string::npos);
  EXPECT_NE(xml.find("<Extra2>010203040506</Extra2>"), std::string::npos);
  std::string bin = read_file(folder_ + "/extra.bin");
  ASSERT_EQ(bin.size(), 12u) << "the extra block sits at the library's offset 4";
  EXPECT_EQ(std::memcmp(bin.data() + 4, extra, 8), 0);
  std::string out;
  EXPECT_EQ(xmllint(config_ + "/SCHEMA/TST.xsd", folder_ + "/config.xml", &out), 0) << out;

  TstRecord back{};
  uint8_t extra_back[8] = {};
  // With the binary config gone, the record and the extra block must be rebuilt from config.xml
  // alone.
  unlink((folder_ + "/config").c_str());
  ASSERT_EQ(read_config(back, extra_back), 0) << dm_GetXmlErrorText();
  EXPECT_EQ(std::memcmp(&back, &r, sizeof r), 0);
  EXPECT_EQ(std::memcmp(extra_back, extra, 8), 0);

  void* h = dlopen((std::string(KSP_TST_EX_DIR) + "/tst_ex.so").c_str(), RTLD_NOW);
  ASSERT_NE(h, nullptr);
  // tst_last_list is a library export listing the names its last read asked for; Doubled appears
  // in it, but neither Extra element does.
  auto last = reinterpret_cast<const char* (*)()>(dlsym(h, "tst_last_list"));
  EXPECT_STREQ(last(), ",Count,Name,Level,Doubled,");
  dlclose(h);
}

TEST_F(Hooks, ValidationMessagesFailTheRead) {
  TstRecord r{7, "x", 0};
  uint8_t extra[8] = {};
  ASSERT_EQ(write_config(r, extra), 0);
  std::string xml = read_file(folder_ + "/config.xml");
  struct Case {
    std::string from, to, message;
  } cases[] = {{"<Count>7</Count>", "<Count>200</Count>", "TST_1Dev/Proc Config - Count 200 is more than 100"},
               {"<Extra1>0</Extra1>", "<Extra1>999</Extra1>", "TST_1Dev/Proc Config - Extra1 999 refused"},
               {"<Extra2>000000000000</Extra2>", "<Extra2>0000</Extra2>",
                "TST_1Dev/Proc Config - <Extra2> hex string is too short"}};
  // Each case edits one element of a fresh copy of the written XML. The read must then fail with
  // -1 and errno 1465, and its message is prefixed by the folder name and "Dev/Proc Config".
  for (const Case& c : cases) {
    std::string changed = xml;
    ASSERT_NE(changed.find(c.from), std::string::npos) << c.from;
    changed.replace(changed.find(c.from), c.from.size(), c.to);
    write_file(folder_ + "/config.xml", changed);
    TstRecord back{};
    EXPECT_EQ(read_config(back, extra), -1);
    EXPECT_EQ(errno, 1465);
    EXPECT_EQ(std::string(dm_GetXmlErrorText()), c.message);
  }
}

TEST_F(Hooks, ChannelHardwareAndExtraDataRoundTrip) {
  std::vector<ChanRecord> v(3);
  for (int i = 0; i < 3; ++i) {
    v[i] = ksptest::sample_record(i + 1, i == 1);
    // Channels 1 and 3 get hardware values 5 and 7, which the XML shows as 1005 and 1007. Channel
    // 2, made with true, keeps its own data and is labelled di in messages.
    uint32_t hw = static_cast<uint32_t>(5 + i);
    if (i != 1) std::memcpy(v[i].a.Analogue, &hw, 4);
  }
  uint32_t weights[3] = {10, 20, 30};
  ASSERT_EQ(dm_WriteChannels("u", folder_.c_str(), DM_CHAN_AI, v.data(), 0, 3, weights, sizeof weights, "w.bin"), 0)
      << dm_GetXmlErrorText();
  std::string xml = read_file(folder_ + "/ai.xml");
  EXPECT_NE(xml.find("<HwA>1005</HwA>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<Digital>"), std::string::npos) << "a digital channel keeps its fixed data";
  EXPECT_NE(xml.find("<Weight>30</Weight>"), std::string::npos);
  // Three uint32_t weights make a 12-byte w.bin.
  EXPECT_EQ(read_file(folder_ + "/w.bin").size(), 12u);
  std::string out;
  EXPECT_EQ(xmllint(config_ + "/SCHEMA/TST_ai.xsd", folder_ + "/ai.xml", &out), 0) << out;

  std::vector<ChanRecord> back(3);
  uint32_t weights_back[3] = {};
  unlink((folder_ + "/ai").c_str());
  unlink((folder_ + "/w.bin").c_str());
  ASSERT_EQ(dm_ReadChannels(folder_.c_str(), DM_CHAN_AI, back.data(), 0, 3, weights_back, sizeof weights_back,
                            "w.bin"),
            0)
      << dm_GetXmlErrorText();
  // Only the first 216 bytes of each record are compared.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(std::memcmp(&back[i], &v[i], 216), 0) << i;
  EXPECT_EQ(std::memcmp(weights_back, weights, sizeof weights), 0);

  struct Case {
    std::string from, to, message;
  } cases[] = {{"<Weight>10</Weight>", "<Weight>13</Weight>", "TST_1ai Channel #1 - unlucky weight"},
               {"<Weight>20</Weight>", "<Weight>x</Weight>", "TST_1di Channel #2 - <Weight>  invalid integer value"},
               {"<HwA>1007</HwA>", "<HwA>-1</HwA>", "TST_1ai Channel #3 -  <HwA> invalid integer value"}};
  // Messages are compared whole, spacing included.
  for (const Case& c : cases) {
    std::string changed = xml;
    ASSERT_NE(changed.find(c.from), std::string::npos) << c.from;
    changed.replace(changed.find(c.from), c.from.size(), c.to);
    write_file(folder_ + "/ai.xml", changed);
    EXPECT_EQ(dm_ReadChannels(folder_.c_str(), DM_CHAN_AI, back.data(), 0, 3, weights_back, sizeof weights_back,
                              "w.bin"),
              -1);
    EXPECT_EQ(std::string(dm_GetXmlErrorText()), c.message);
  }
}

TEST_F(Hooks, HistoryListsChangedExtraDataFields) {
  history_on();
  std::vector<ChanRecord> v = {ksptest::sample_record(1, false), ksptest::sample_record(2, false)};
  uint32_t weights[2] = {10, 20};
  ASSERT_EQ(dm_WriteChannels("eve", folder_.c_str(), DM_CHAN_AI, v.data(), 0, 2, weights, sizeof weights, "w.bin"), 0);
  weights[1] = 25;
  ASSERT_EQ(dm_WriteChannels("eve", folder_.c_str(), DM_CHAN_AI, v.data(), 0, 2, weights, sizeof weights, "w.bin"), 0);
  std::string h = read_file(config_ + "/recent_history.txt");
  // The line holds a tab, the user, then device, Channels, the 1-based channel number and the
  // field. The first write adds no line, so exactly one newline is expected.
  EXPECT_NE(h.find("\teve\tTST_1.Channels.2.Weight 20 -> 25\r\n"), std::string::npos) << h;
  EXPECT_EQ(std::count(h.begin(), h.end(), '\n'), 1) << h;
}

TEST_F(Hooks, ChannelValidationRefusesWithTheLibrarysMessage) {
  std::vector<ChanRecord> v = {ksptest::sample_record(1, false), ksptest::sample_record(2, false)};
  dm_SetChanTag(&v[1], "BADTAG");
  // The write accepts BADTAG; the library's refusal comes when the channels are read back.
  ASSERT_EQ(dm_WriteChannels("u", folder_.c_str(), DM_CHAN_AI, v.data(), 0, 2, nullptr, 0, nullptr), 0);
  std::vector<ChanRecord> back(2);
  EXPECT_EQ(dm_ReadChannels(folder_.c_str(), DM_CHAN_AI, back.data(), 0, 2, nullptr, 0, nullptr), -1);
  EXPECT_EQ(std::string(dm_GetXmlErrorText()), "TST_1ai Channel #2 - tag BADTAG refused");
}

}  // namespace
