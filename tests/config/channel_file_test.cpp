// The channel files: binary and XML round trips of 1000 records, partial
// reads, required fields, failure messages, schema validation and history.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config_fixture.h"
#include "dm/channels.h"
#include "dm/config.h"
#include "dm/lasterror.h"
#include "dm/timestamp.h"
#include "imp/chan_hw.h"

namespace {

using ksptest::read_file;
using ksptest::sample_record;
using ksptest::write_file;

// Builds count records numbered from 1; each channel whose number leaves 7 when divided by 50 (7,
// 57, 107, ...) is replaced by a zeroed record holding only a tag, so plant(1000) holds 20 such
// channels among the sample records.
std::vector<ChanRecord> plant(int count) {
  std::vector<ChanRecord> v;
  for (int n = 1; n <= count; ++n) {
    ChanRecord r = sample_record(n, n % 20 >= 18);  // channels 19, 20 of each address digital
    if (n % 50 == 7) {                              // some disabled channels with only a tag
      r = ChanRecord{};
      dm_SetChanTag(&r, "SPARE");
    }
    v.push_back(r);
  }
  return v;
}

// Each test works on the fixture's device folder through dm_WriteChannels and dm_ReadChannels,
// with the AI type unless it names another.
class Channels : public ksptest::ConfigSandbox {
 protected:
  // Writes v.size() records from the zero-based record index first, under the given user name,
  // which the history lines show; the tests expect 0 on success.
  int write(const std::vector<ChanRecord>& v, int first = 0, int type = DM_CHAN_AI, const char* user = "tester") {
    return dm_WriteChannels(user, device_.c_str(), type, v.data(), first, static_cast<int>(v.size()), nullptr, 0,
                            nullptr);
  }
  // The vector's size is the number of records asked for, so it must be sized before the call; the
  // result is 0 on success and -1 on failure.
  int read(std::vector<ChanRecord>& v, int first = 0, int type = DM_CHAN_AI) {
    return dm_ReadChannels(device_.c_str(), type, v.data(), first, static_cast<int>(v.size()), nullptr, 0, nullptr);
  }
  // An ai.xml with the given Channel elements.
  void write_xml(const std::string& channels) {
    // Bypasses dm_WriteChannels, so a read parses exactly the hand-made XML, including elements
    // the writer would never produce.
    write_file(device_file("ai.xml"),
               "<?xml version='1.0'?>\n<Channels xmlns='http://velmarquist.example/IMP_ai'>" + channels + "</Channels>");
  }
  // Compares whole records byte for byte, so every byte of both sides must be set, including text
  // after a terminator.
  static bool same(const std::vector<ChanRecord>& a, const std::vector<ChanRecord>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(ChanRecord)) == 0;
  }
};

// The binary file is an 8-byte time stamp followed by 216 bytes per record: 8 + 216 × 1000 =
// 216008 bytes.
TEST_F(Channels, BinaryRoundTripOf1000Records) {
  std::vector<ChanRecord> v = plant(1000), back(1000);
  TimeStamp before = dm_Now();
  ASSERT_EQ(write(v), 0);
  std::string file = read_file(device_file("ai"));
  ASSERT_EQ(file.size(), 8u + 216u * 1000u);
  TimeStamp stamp;
  std::memcpy(&stamp, file.data(), 8);
  // The stamp taken while writing is not earlier than the time read just before the write.
  EXPECT_GE(dm_StampDiffMs(stamp, before), 0);
  EXPECT_EQ(stamp.reserved, 0);
  EXPECT_EQ(std::memcmp(file.data() + 8, v.data(), 216 * 1000), 0);
  ASSERT_EQ(read(back), 0);
  EXPECT_TRUE(same(v, back));
  // Under the default settings only the binary form is written, so ai.xml reads as empty.
  EXPECT_TRUE(read_file(device_file("ai.xml")).empty());
}

// The file has 15 records: records 10 to 14 can be read, but 10 records from index 10 would need
// records up to 19.
TEST_F(Channels, BinaryPartialReadAndShortFile) {
  std::vector<ChanRecord> v = plant(15);
  ASSERT_EQ(write(v), 0);
  std::vector<ChanRecord> part(5);
  ASSERT_EQ(read(part, 10), 0);
  EXPECT_EQ(std::memcmp(part.data(), v.data() + 10, 5 * 216), 0);
  std::vector<ChanRecord> ten(10), copy = ten;
  // The 0x5A pattern shows whether the failed read stored anything: the buffer must still match
  // its copy.
  std::memset(ten.data(), 0x5A, 10 * 216);
  copy = ten;
  EXPECT_EQ(read(ten, 10), -1);
  EXPECT_TRUE(same(ten, copy)) << "a short read stored records";
  std::vector<ChanRecord> any(1);
  // No DO file was ever written, so the read fails with ENOENT.
  EXPECT_EQ(read(any, 0, DM_CHAN_DO), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(Channels, WritingAPartOnlyChangesThoseRecords) {
  std::vector<ChanRecord> v = plant(40);
  ASSERT_EQ(write(v), 0);
  // Records 40 to 49 of plant(60) differ from every record of the first write, so the three
  // comparisons below can tell changed records from unchanged ones.
  std::vector<ChanRecord> more = plant(60);
  std::vector<ChanRecord> part(more.begin() + 40, more.begin() + 50);
  ASSERT_EQ(write(part, 20), 0);
  std::vector<ChanRecord> back(40);
  ASSERT_EQ(read(back), 0);
  EXPECT_EQ(std::memcmp(back.data(), v.data(), 20 * 216), 0);
  EXPECT_EQ(std::memcmp(back.data() + 20, part.data(), 10 * 216), 0);
  EXPECT_EQ(std::memcmp(back.data() + 30, v.data() + 30, 10 * 216), 0);
}

TEST_F(Channels, XmlRoundTripOf1000RecordsWithImpLibraryAndSchema) {
  // With XML as the form, only ai.xml is written and the binary ai stays empty.
  use_imp_ex("ON", "XML");
  std::vector<ChanRecord> v = plant(1000), back(1000);
  ASSERT_EQ(write(v), 0) << dm_GetXmlErrorText();
  EXPECT_TRUE(read_file(device_file("ai")).empty());
  std::string xml = read_file(device_file("ai.xml"));
  EXPECT_NE(xml.find("<Channels xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                     "xmlns=\"http://velmarquist.example/IMP_ai\" "
                     "xsi:schemaLocation=\"http://velmarquist.example/IMP_ai ../SCHEMA/IMP_ai.xsd\">"),
            std::string::npos);
  EXPECT_NE(xml.find("\t<Channel id=\"1\">\n\t\t<Enable>On</Enable>\n\t\t<Tag>T1xxxxxxxxxx</Tag>"), std::string::npos);
  // The float 0.1 is written as its exact double value to 16 significant digits; the memcmp loop
  // below shows that it reads back to the same bits.
  EXPECT_NE(xml.find("<Gain>0.1000000014901161</Gain>"), std::string::npos);
  EXPECT_NE(xml.find("<Mode>"), std::string::npos) << "the IMP hardware fields are elements of their own";
  EXPECT_NE(xml.find("<LawName>K1</LawName>"), std::string::npos);
  EXPECT_NE(xml.find("<DigitalMode>"), std::string::npos);
  EXPECT_EQ(xml.find("<Analogue>"), std::string::npos);
  ASSERT_EQ(read(back), 0) << dm_GetXmlErrorText();
  for (int i = 0; i < 1000; ++i)
    ASSERT_EQ(std::memcmp(&back[i], &v[i], 216), 0) << "channel " << i + 1;
  std::string out;
  // The file must also validate against the schema in the configuration's SCHEMA folder.
  EXPECT_EQ(xmllint(config_ + "/SCHEMA/IMP_ai.xsd", device_file("ai.xml"), &out), 0) << out;

  // Rewriting a part replaces those channels in the loaded document.
  std::vector<ChanRecord> part(v.begin() + 10, v.begin() + 20);
  for (ChanRecord& r : part) {
    // The bytes after a piece's NUL are not part of the text: clear them so
    // that the records compare whole.
    std::memset(r.a.Description2, 0, sizeof r.a.Description2);
    dm_SetChanDescription(&r, "rewritten");
  }
  // Writing 10 records at index 10 changes channels 11 to 20 and must leave all 980 records after
  // them unchanged.
  ASSERT_EQ(write(part, 10), 0) << dm_GetXmlErrorText();
  ASSERT_EQ(read(back), 0) << dm_GetXmlErrorText();
  EXPECT_EQ(std::memcmp(&back[10], part.data(), 10 * 216), 0);
  EXPECT_EQ(std::memcmp(&back[20], &v[20], 980 * 216), 0);
  EXPECT_EQ(xmllint(config_ + "/SCHEMA/IMP_ai.xsd", device_file("ai.xml"), &out), 0) << out;
}

TEST_F(Channels, XmlWithoutHardwareTypeKeepsTheAreaAsFixedData) {
  // Only an IMP folder gets the XML form; ABC_1 gets the binary file alone: 8 + 3 × 216 = 656
  // bytes.
  use_imp_ex("ON", "BOTH");
  // Not an IMP folder: no library, so the forms stay binary.
  std::string other = config_ + "/ABC_1";
  std::filesystem::create_directories(other);
  std::vector<ChanRecord> v = plant(3);
  ASSERT_EQ(dm_WriteChannels("u", other.c_str(), DM_CHAN_AI, v.data(), 0, 3, nullptr, 0, nullptr), 0);
  EXPECT_TRUE(read_file(other + "/ai.xml").empty());
  EXPECT_EQ(read_file(other + "/ai").size(), 8u + 3 * 216u);
}

TEST_F(Channels, BothFormsHoldTheSameRecords) {
  // The records are written once and read under both first settings; each read must return the
  // written records, so the two forms stored agree.
  use_imp_ex("OFF", "BOTH");
  std::vector<ChanRecord> v = plant(30), from_binary(30), from_xml(30);
  ASSERT_EQ(write(v), 0);
  ASSERT_EQ(read(from_binary), 0);
  use_imp_ex("ON", "BOTH");
  ASSERT_EQ(read(from_xml), 0) << dm_GetXmlErrorText();
  EXPECT_TRUE(same(from_binary, v));
  EXPECT_TRUE(same(from_xml, v));
}

TEST_F(Channels, ChannelIdComparedAsNumberAndLaterMissingChannelsZeroed) {
  use_imp_ex("ON", "BOTH");
  // id='03' must match channel 3 as a number; channel 4 is absent and channel 5 is disabled.
  write_xml("<Channel id='03'><Enable>On</Enable><Tag>THREE</Tag><Description>d</Description><Type>AO</Type>"
            "<ErrorAlarmEnable>Off</ErrorAlarmEnable><EventEnable>Off</EventEnable><Units>V</Units>"
            "<MaximumUnits>10</MaximumUnits><MinimumUnits>0</MinimumUnits><ReferenceEnable>Off</ReferenceEnable>"
            "<SigChangeEnable>Off</SigChangeEnable><ScalingEnable>Off</ScalingEnable>"
            "<LowAlarmEnable>Off</LowAlarmEnable><HighAlarmEnable>Off</HighAlarmEnable></Channel>"
            "<Channel id='5'><Enable>Off</Enable></Channel>");
  std::vector<ChanRecord> v(3);
  std::memset(v.data(), 0x77, 3 * 216);
  // Reads channels 3 to 5 over a 0x77 fill: channel 3 comes from the XML, and channels 4 and 5
  // must come back zeroed, not left as the fill.
  ASSERT_EQ(read(v, 2), 0) << dm_GetXmlErrorText();
  EXPECT_STREQ(dm_GetChanTag(&v[0]), "THREE");
  // Type AO inside ai.xml is kept as written.
  EXPECT_EQ(v[0].a.Type, DM_CHAN_AO);
  EXPECT_EQ(v[0].a.MaximumUnits, 10.0f);
  for (int k = 1; k < 3; ++k) {
    EXPECT_EQ(v[k].a.Flags, 0u);
    EXPECT_EQ(v[k].a.Tag1[0], 0);
  }
}

TEST_F(Channels, DigitalChannelInAnAiFileUsesTheDigitalLayout) {
  use_imp_ex("ON", "BOTH");
  // Channel 3 is of Type DI inside ai.xml, so it must be read with the digital record layout.
  write_xml("<Channel id='1'><Enable>Off</Enable></Channel><Channel id='2'><Enable>Off</Enable></Channel>"
            "<Channel id='3'><Enable>On</Enable><Tag>D3</Tag><Description>valve</Description><Type>DI</Type>"
            "<ErrorAlarmEnable>On</ErrorAlarmEnable><EventEnable>On</EventEnable><EventState>High</EventState>"
            "<LowStateText>SHUT</LowStateText><HighStateText>OPEN</HighStateText><AlarmEnable>Off</AlarmEnable>"
            "<DigitalMode>1400</DigitalMode></Channel>");
  std::vector<ChanRecord> v(3);
  ASSERT_EQ(read(v), 0) << dm_GetXmlErrorText();
  EXPECT_EQ(v[2].d.Type, DM_CHAN_DI);
  EXPECT_EQ(v[2].d.Flags, DM_DF_ENABLE | DM_DF_EVENT_ENABLE | DM_DF_EVENT_STATE | DM_DF_ERROR_ALARM_ENABLE);
  EXPECT_STREQ(v[2].d.HighStateText, "OPEN");
  // DigitalMode is stored in the record's hardware area and reached through imp_digital_hw.
  EXPECT_EQ(imp_digital_hw(&v[2])->DigitalMode, 1400u);
}

// Each failure case gives the Channel elements of ai.xml and the exact error text expected for
// them.
struct ChannelFailure {
  std::string channels;  // Channel elements of ai.xml, read as channels 1..2
  std::string message;
};
// gtest prints the parameter through this overload, so a failing case is shown by its message, not
// its bytes.
void PrintTo(const ChannelFailure& c, std::ostream* os) { *os << ksptest::case_name(c.message); }

class ChannelXmlFailures : public Channels, public ::testing::WithParamInterface<ChannelFailure> {};

// Every case must fail with 1465 both in errno and in dm::last_error, give the expected text
// exactly, and leave the 0x33 buffer untouched.
TEST_P(ChannelXmlFailures, GiveTheCompleteTextAnd1465) {
  use_imp_ex("ON", "BOTH");
  write_xml(GetParam().channels);
  std::vector<ChanRecord> v(2);
  std::memset(v.data(), 0x33, 2 * 216);
  std::vector<ChanRecord> copy = v;
  EXPECT_EQ(read(v), -1);
  EXPECT_EQ(errno, 1465);
  EXPECT_EQ(dm::last_error(), 1465);
  EXPECT_EQ(std::string(dm_GetXmlErrorText()), GetParam().message);
  EXPECT_TRUE(same(v, copy)) << "a failed read stored records";
}

// The fields an enabled analogue channel needs before its alarm fields; with kAlarmsOff appended
// the channel is complete, so each case can break exactly one rule.
const std::string kAnalogBase =
    "<Enable>On</Enable><Tag>A</Tag><Description>d</Description><Type>AI</Type>"
    "<ErrorAlarmEnable>Off</ErrorAlarmEnable><EventEnable>Off</EventEnable><Units>V</Units>"
    "<MaximumUnits>1</MaximumUnits><MinimumUnits>0</MinimumUnits><ReferenceEnable>Off</ReferenceEnable>"
    "<SigChangeEnable>Off</SigChangeEnable><ScalingEnable>Off</ScalingEnable>";
const std::string kAlarmsOff = "<LowAlarmEnable>Off</LowAlarmEnable><HighAlarmEnable>Off</HighAlarmEnable>";
// A disabled channel 2 completes the two channels read, so only channel 1 is at fault unless a
// case says otherwise.
const std::string kSecond = "<Channel id='2'><Enable>Off</Enable></Channel>";

// Replaces the first occurrence of from; from must be present, because a position of npos makes
// std::string::replace throw std::out_of_range.
std::string with(std::string text, const std::string& from, const std::string& to) {
  return text.replace(text.find(from), from.size(), to);
}

std::string channel1(const std::string& body) { return "<Channel id='1'>" + body + "</Channel>" + kSecond; }

// Messages are compared exactly, spacing included; the second case shows that an id that is not a
// number ('x1') counts as missing.
INSTANTIATE_TEST_SUITE_P(
    Messages, ChannelXmlFailures,
    ::testing::Values(
        ChannelFailure{"", "IMP_1 - Channel id=1 Not Found"},
        ChannelFailure{"<Channel id='x1'><Enable>On</Enable></Channel>", "IMP_1 - Channel id=1 Not Found"},
        ChannelFailure{channel1("<Enable>on</Enable>"), "IMP_1ai Channel #1 -  <Enable> invalid value \"on\""},
        ChannelFailure{channel1("<Tag>A</Tag>"), "IMP_1ai Channel #1 - <Enable> Required"},
        ChannelFailure{channel1("<Enable>On</Enable><Tag>A</Tag><Description>d</Description><Type>AI</Type>"
                                "<ErrorAlarmEnable>Off</ErrorAlarmEnable><EventEnable>Off</EventEnable>"),
                       "IMP_1ai Channel #1 - <Units> Required"},
        ChannelFailure{channel1(kAnalogBase + "<Gain>abc</Gain>"),
                       "IMP_1ai Channel #1 -  <Gain> invalid floating point value"},
        ChannelFailure{channel1(kAnalogBase + "<HighAlarmPriority>300</HighAlarmPriority>"),
                       "IMP_1ai Channel #1 -  <HighAlarmPriority> integer value is out of range"},
        ChannelFailure{channel1(kAnalogBase + "<Mode>12x</Mode>"),
                       "IMP_1ai Channel #1 -  <Mode> invalid integer value"},
        ChannelFailure{channel1("<Enable>On</Enable><Type>XX</Type>"),
                       "IMP_1do Channel #1 -  <Type> invalid value \"XX\""},
        ChannelFailure{channel1(kAnalogBase + "<LowAlarmEnable>On</LowAlarmEnable>"
                                              "<LowAlarmDriveCommon>Off</LowAlarmDriveCommon>"
                                              "<LowAlarmLimit>1</LowAlarmLimit><LowWarningEnable>On</LowWarningEnable>"),
                       "IMP_1ai Channel #1 - <LowWarningLimit> Required"},
        ChannelFailure{channel1(with(kAnalogBase + kAlarmsOff, "<EventEnable>Off", "<EventEnable>On") +
                                "<LowEventLimit>2</LowEventLimit><HighEventLimit>1</HighEventLimit>"),
                       "IMP_1ai Channel #1 - LowEventLimiit > HighEventLimit"},
        ChannelFailure{channel1(with(kAnalogBase + kAlarmsOff, "<ErrorAlarmEnable>Off", "<ErrorAlarmEnable>On")),
                       "IMP_1ai Channel #1 - <ErrorAlarmDriveCommon> Required"},
        ChannelFailure{"<Channel id='1'><Enable>On</Enable><Tag>D</Tag><Description>d</Description><Type>DI</Type>"
                       "<ErrorAlarmEnable>Off</ErrorAlarmEnable><EventEnable>On</EventEnable></Channel>" + kSecond,
                       "IMP_1di Channel #1 - <EventState> Required"},
        ChannelFailure{"<Channel id='1'><Enable>On</Enable><Tag>D</Tag><Description>d</Description><Type>DI</Type>"
                       "<ErrorAlarmEnable>Off</ErrorAlarmEnable><EventEnable>Off</EventEnable>"
                       "<LowStateText>L</LowStateText><HighStateText>H</HighStateText><AlarmEnable>On</AlarmEnable>"
                       "<AlarmDriveCommon>Off</AlarmDriveCommon><AlarmState>High</AlarmState>"
                       "<AlarmPriority>1</AlarmPriority><AlarmDelay>1</AlarmDelay></Channel>" + kSecond,
                       "IMP_1di Channel #1 - <AlarmText> Required"},
        ChannelFailure{"<Channel id='1'>" + kAnalogBase + kAlarmsOff + "</Channel><Channel id='2'><Enable>Yes</Enable></Channel>",
                       "IMP_1ai Channel #2 -  <Enable> invalid value \"Yes\""}));

// Each case writes channel 1 and reads both channels over a 0x33 fill, so channel 2 reading with
// Flags 0 shows that a disabled channel is cleared.
TEST_F(Channels, AcceptedEdgeCases) {
  use_imp_ex("ON", "BOTH");
  struct Case {
    std::string body;
    std::function<void(const ChanRecord&)> check;  // channel 1 as read
  } cases[] = {
      // Equal event limits are accepted.
      {with(kAnalogBase + kAlarmsOff, "<EventEnable>Off", "<EventEnable>On") +
           "<LowEventLimit>2</LowEventLimit><HighEventLimit>2</HighEventLimit>",
       [](const ChanRecord& r) {
         EXPECT_EQ(r.a.Type, DM_CHAN_AI);
         EXPECT_EQ(r.a.Flags, DM_AF_ENABLE | DM_AF_EVENT_ENABLE);
         EXPECT_EQ(r.a.LowEventLimit, 2.0f);
         EXPECT_EQ(r.a.HighEventLimit, 2.0f);
         EXPECT_STREQ(dm_GetChanTag(&r), "A");
         EXPECT_STREQ(dm_GetChanUnits(&r), "V");
         EXPECT_EQ(r.a.MaximumUnits, 1.0f);
       }},
      // A digital channel with ErrorAlarmEnable On needs no error alarm priority.
      {"<Enable>On</Enable><Tag>D</Tag><Description>d</Description><Type>DI</Type>"
       "<ErrorAlarmEnable>On</ErrorAlarmEnable><EventEnable>Off</EventEnable>"
       "<LowStateText>L</LowStateText><HighStateText>H</HighStateText><AlarmEnable>Off</AlarmEnable>",
       [](const ChanRecord& r) {
         EXPECT_EQ(r.d.Type, DM_CHAN_DI);
         EXPECT_EQ(r.d.Flags, DM_DF_ENABLE | DM_DF_ERROR_ALARM_ENABLE);
         EXPECT_EQ(r.d.ErrorAlarmPriority, 0);
         EXPECT_STREQ(r.d.LowStateText, "L");
         EXPECT_STREQ(r.d.HighStateText, "H");
         EXPECT_STREQ(dm_GetChanTag(&r), "D");
       }},
      // A disabled channel needs only Enable: nothing else is set.
      {"<Enable>Off</Enable>",
       [](const ChanRecord& r) {
         EXPECT_EQ(r.a.Flags, 0u);
         EXPECT_STREQ(dm_GetChanTag(&r), "");
         EXPECT_EQ(r.a.HighAlarmLimit, 0.0f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    write_xml(channel1(c.body));
    std::vector<ChanRecord> v(2);
    std::memset(v.data(), 0x33, 2 * sizeof(ChanRecord));
    ASSERT_EQ(read(v), 0) << dm_GetXmlErrorText();
    c.check(v[0]);
    EXPECT_EQ(v[1].a.Flags, 0u) << "channel 2 is disabled";
  }
}

// Both cases must fail with 1465 and a text that begins with the load-failure prefix; the second
// must also name the refused DTD.
TEST_F(Channels, MalformedXmlFailsWith1465) {
  use_imp_ex("ON", "BOTH");
  const struct {
    std::string text, reason;
  } cases[] = {
      {"<Channels><Channel id='1'>", ""},
      {"<!DOCTYPE Channels [<!ENTITY e '" + std::string(1000, '1') + "'>]><Channels><Channel id='&e;&e;'/></Channels>",
       "Document type declarations (DTD) and entities are not allowed"},
  };
  for (const auto& c : cases) {
    write_file(device_file("ai.xml"), c.text);
    std::vector<ChanRecord> v(1);
    EXPECT_EQ(read(v), -1);
    EXPECT_EQ(errno, 1465);
    const std::string text = dm_GetXmlErrorText();
    // rfind with position 0 can only match at the start, so this checks a prefix.
    EXPECT_EQ(text.rfind("IMP_1 - Xml Load Failed (", 0), 0u) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
  }
}

TEST_F(Channels, BadArgumentsAreRefused) {
  std::vector<ChanRecord> v(1);
  // Type 9 is refused with EINVAL; so are the negative first index and the null records that
  // follow.
  EXPECT_EQ(dm_ReadChannels(device_.c_str(), 9, v.data(), 0, 1, nullptr, 0, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(dm_ReadChannels(device_.c_str(), 0, v.data(), -1, 1, nullptr, 0, nullptr), -1);
  EXPECT_EQ(dm_WriteChannels("u", device_.c_str(), 0, nullptr, 0, 1, nullptr, 0, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

// The first write creates the file and logs nothing; the second logs one line per changed field,
// with channel numbers counted from 1 (v[1] is Channels.2).
TEST_F(Channels, HistoryListsChangedFieldsWithTheChannelNumber) {
  history_on();
  std::vector<ChanRecord> v = plant(5);
  ASSERT_EQ(write(v, 0, DM_CHAN_AI, "bob"), 0);
  EXPECT_TRUE(read_file(config_ + "/recent_history.txt").empty());
  v[1].a.Gain = 2.5f;
  dm_SetChanTag(&v[3], "RENAMED");
  ASSERT_EQ(write(v, 0, DM_CHAN_AI, "bob"), 0);
  std::string h = read_file(config_ + "/recent_history.txt");
  // The old Gain 0.2f is written as its exact double value to 16 significant digits.
  EXPECT_NE(h.find("\tbob\tIMP_1.Channels.2.Gain 0.2000000029802322 -> 2.5\r\n"), std::string::npos) << h;
  EXPECT_NE(h.find("\tbob\tIMP_1.Channels.4.Tag T4xxxxxx -> RENAMED\r\n"), std::string::npos) << h;
  // Only the two changed fields are logged: exactly two lines.
  EXPECT_EQ(std::count(h.begin(), h.end(), '\n'), 2);
  // With a file of another type in the folder the label names the type.
  write_file(device_file("di"), std::string(8, '\0'));
  v[0].a.Offset = 1;
  ASSERT_EQ(write(v, 0, DM_CHAN_AI, "bob"), 0);
  h = read_file(config_ + "/recent_history.txt");
  EXPECT_NE(h.find("\tbob\tIMP_1.AI.Channels.1.Offset "), std::string::npos) << h;
}

TEST_F(Channels, HistoryOfAKindChangeListsEveryFieldOfTheNewKind) {
  history_on();
  std::vector<ChanRecord> v = plant(1);
  ASSERT_EQ(write(v), 0);
  // Channel 1 changes from an analogue record to a digital one.
  v[0] = sample_record(1, true);
  ASSERT_EQ(write(v), 0);
  std::string h = read_file(config_ + "/recent_history.txt");
  // The old record takes the new type first, so the type itself is no line.
  EXPECT_EQ(h.find(".Type "), std::string::npos) << h;
  // The old value is empty, so the arrow follows two spaces.
  EXPECT_NE(h.find("IMP_1.Channels.1.HighStateText  -> OPEN 1\r\n"), std::string::npos) << h;
  // Enable is set in both the old and the new record, so it gets no history line.
  EXPECT_EQ(h.find(".Enable "), std::string::npos) << "Enable was kept: " << h;
}

}  // namespace
