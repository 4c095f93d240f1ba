// The driver configuration file: binary form byte for byte, XML form with
// imp_ex.so, the choice of forms, failure messages, schema and history.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config_fixture.h"
#include "dm/channels.h"
#include "dm/config.h"
#include "dm/extension.h"
#include "dm/lasterror.h"
#include "imp/device_settings.h"

namespace {

using ksptest::read_file;
using ksptest::write_file;

ImpDeviceSettings sample_settings() {
  ImpDeviceSettings s{};
  s.FastScanRate = 1000;
  s.SlowScanRate = 60000;
  for (int a = 0; a < IMP_ADDRESSES; ++a) {
    s.ModuleWord[a] = static_cast<uint32_t>(((a % 10) << 1) | (a % 2));
    s.ContinuousInterval[a] = static_cast<uint32_t>(a * 100);
    s.AddressIntegrationTime[a] = static_cast<uint8_t>(a % 7);
    s.DialogByte[a] = static_cast<uint8_t>(a);
  }
  s.TemperatureUnits = 1;
  s.IntegrationTime = 3;
  std::memcpy(s.PortName, "COM10", 5);
  s.SerialSpeed = 9600;
  s.SerialParameters[1] = 1;
  s.SerialParameters[3] = 8;
  s.InterfaceType = 2;
  s.LoopResistanceScanRate = 3600000;
  std::memcpy(s.HostName, "pod-gateway-0001", 16);  // full, no terminator
  s.SnetNumber = 3;
  std::memcpy(s.InterfaceId, "ID1234567", 9);
  s.CheckInterfaceId = 1;
  s.ContinuousScanning = 1;
  return s;
}

class ConfigFile : public ksptest::ConfigSandbox {
 protected:
  int write_all(const ImpDeviceSettings& s, uint8_t ae, uint8_t so, uint8_t sbt, uint32_t rate,
                const char* user = "tester") {
    return dm_WriteConfig(user, device_.c_str(), &s, sizeof s, nullptr, 0, nullptr, &ae, &so, &sbt, &rate);
  }
  int read_all(ImpDeviceSettings& s, uint8_t& ae, uint8_t& so, uint8_t& sbt, uint32_t& rate) {
    return dm_ReadConfig(device_.c_str(), &s, sizeof s, nullptr, 0, nullptr, &ae, &so, &sbt, &rate);
  }
};

// Round trip through the binary form with no library: the config file holds 705 bytes, one leading
// byte then the raw record image, and saveconfig holds SaveOutputs, SaveByTag and the rate in
// little-endian order, so so=1, sbt=0 and rate 0x01020304 give the bytes 1, 0, 4, 3, 2, 1.
TEST_F(ConfigFile, BinaryFormByteForByte) {
  ImpDeviceSettings s = sample_settings();
  ASSERT_EQ(write_all(s, 1, 1, 0, 0x01020304), 0);
  std::string config = read_file(device_file("config"));
  ASSERT_EQ(config.size(), 705u);
  // The leading byte is the AutoEnable value: writing only ae=1 to a folder yields a config of
  // exactly one byte 1, as the configuration folder test shows.
  EXPECT_EQ(config[0], 1);
  EXPECT_EQ(std::memcmp(config.data() + 1, &s, sizeof s), 0);
  EXPECT_EQ(read_file(device_file("saveconfig")), std::string("\1\0\4\3\2\1", 6));
  EXPECT_FALSE(ksptest::read_file(device_file("config.xml")).size());

  ImpDeviceSettings back{};
  // The outputs start at 9 so the checks below prove the read overwrote them rather than leaving
  // them as they were.
  uint8_t ae = 9, so = 9, sbt = 9;
  uint32_t rate = 0;
  ASSERT_EQ(read_all(back, ae, so, sbt, rate), 0);
  EXPECT_EQ(std::memcmp(&back, &s, sizeof s), 0);
  EXPECT_EQ(ae, 1);
  EXPECT_EQ(so, 1);
  EXPECT_EQ(sbt, 0);
  EXPECT_EQ(rate, 0x01020304u);
}

// The registry asks for XML on both read and write, but KSP_BIN still points at the empty nobin
// folder from the fixture, so no library is found and the write falls back to the 705-byte binary
// file.
TEST_F(ConfigFile, WithoutALibraryOnlyTheBinaryFormIsUsed) {
  write_registry("\"ReadXML\"=\"ON\"\n\"WriteXML\"=\"XML\"\n");
  ImpDeviceSettings s = sample_settings();
  ASSERT_EQ(write_all(s, 1, 0, 0, 5), 0);
  EXPECT_TRUE(ksptest::read_file(device_file("config.xml")).empty());
  EXPECT_EQ(read_file(device_file("config")).size(), 705u);
  EXPECT_FALSE(dm_HasXmlSupport(device_.c_str()));
}

// The Here calls take no folder and act on the working directory, so chdir into the device folder
// must come first.
TEST_F(ConfigFile, HereVariantsWorkOnTheCurrentDirectory) {
  ASSERT_EQ(chdir(device_.c_str()), 0);
  ImpDeviceSettings s = sample_settings(), back{};
  uint8_t ae = 1, so = 1, sbt = 1;
  uint32_t rate = 2500;
  ASSERT_EQ(dm_WriteConfigHere(&s, sizeof s), 0);
  // The settings, the save values and AutoEnable are written by three separate calls, and each
  // must leave what the others wrote in place for the reads below to match.
  ASSERT_EQ(dm_WriteConfigHere(&so, &sbt, &rate), 0);
  ASSERT_EQ(dm_WriteConfigHere(&ae), 0);
  ASSERT_EQ(dm_ReadConfigHere(&back, sizeof back), 0);
  EXPECT_EQ(std::memcmp(&back, &s, sizeof s), 0);
  uint8_t so2 = 0, sbt2 = 0;
  uint32_t rate2 = 0;
  ASSERT_EQ(dm_ReadSaveSettings(&so2, &sbt2, &rate2), 0);
  EXPECT_EQ(so2, 1);
  EXPECT_EQ(sbt2, 1);
  EXPECT_EQ(rate2, 2500u);
}

// Reads fail with -1 when the binary file is absent (errno ENOENT) and when it is shorter than the
// record it must hold; here 100 bytes is checked against 705.
TEST_F(ConfigFile, MissingOrShortBinaryFilesFailWithoutTouchingTheCaller) {
  ImpDeviceSettings s = sample_settings();
  ImpDeviceSettings copy = s;
  EXPECT_EQ(dm_ReadConfig(device_.c_str(), &s, sizeof s, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
  write_file(device_file("config"), std::string(100, '\1'));
  EXPECT_EQ(dm_ReadConfig(device_.c_str(), &s, sizeof s, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  // The caller's record still matches its copy, so a short file does not partly overwrite the
  // output.
  EXPECT_EQ(std::memcmp(&s, &copy, sizeof s), 0);
  uint8_t so;
  // Asking only for SaveOutputs reads saveconfig, which was never written, so this read fails too.
  EXPECT_EQ(dm_ReadConfig(device_.c_str(), nullptr, 0, nullptr, 0, nullptr, nullptr, &so, nullptr, nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(ConfigFile, ExtraFileMissingGivesZerosAndSuccess) {
  // A config of one byte is enough here because no record is requested.
  write_file(device_file("config"), std::string(1, '\0'));
  char extra[32];
  std::memset(extra, 'x', sizeof extra);
  // The extra file extra.bin does not exist yet, so the read still succeeds and fills the whole
  // 32-byte buffer with zeros over the 'x' bytes.
  ASSERT_EQ(dm_ReadConfig(device_.c_str(), nullptr, 0, extra, sizeof extra, "extra.bin", nullptr, nullptr, nullptr,
                          nullptr),
            0);
  EXPECT_EQ(extra[0], 0);
  EXPECT_EQ(extra[31], 0);
  char data[32];
  std::memset(data, 'e', sizeof data);
  // With a null record and null small values, only the extra file is written; reading it back must
  // return the same 32 'e' bytes.
  ASSERT_EQ(dm_WriteConfig("u", device_.c_str(), nullptr, 0, data, sizeof data, "extra.bin", nullptr, nullptr, nullptr,
                           nullptr),
            0);
  ASSERT_EQ(dm_ReadConfig(device_.c_str(), nullptr, 0, extra, sizeof extra, "extra.bin", nullptr, nullptr, nullptr,
                          nullptr),
            0);
  EXPECT_EQ(std::memcmp(extra, data, sizeof data), 0);
}

TEST_F(ConfigFile, XmlRoundTripWithTheImpLibraryAndBothForms) {
  // With the library and BOTH, one write produces config.xml alongside the binary config, and the
  // XML elements are tab-indented in a fixed order starting with AutoEnable, SaveOutputs,
  // SaveByTag, SaveRate.
  use_imp_ex("ON", "BOTH");
  ASSERT_TRUE(dm_HasXmlSupport(device_.c_str()));
  ImpDeviceSettings s = sample_settings();
  ASSERT_EQ(write_all(s, 1, 1, 1, 90000), 0);
  std::string xml = read_file(device_file("config.xml"));
  EXPECT_NE(xml.find("<!--Created Automatically by Lumenfold.-->"), std::string::npos);
  EXPECT_NE(xml.find("<Configs xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                     "xmlns=\"http://velmarquist.example/IMP\" "
                     "xsi:schemaLocation=\"http://velmarquist.example/IMP ../SCHEMA/IMP.xsd\">"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("\t<Config>\n\t\t<AutoEnable>On</AutoEnable>\n\t\t<SaveOutputs>On</SaveOutputs>\n\t\t<SaveByTag>On"
                     "</SaveByTag>\n\t\t<SaveRate>90000</SaveRate>\n\t\t<FastScanRate>1000</FastScanRate>"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<HostName>pod-gateway-0001</HostName>"), std::string::npos);
  // Per-address fields become numbered elements, so ModuleWord50 shows that the array is written
  // out element by element.
  EXPECT_NE(xml.find("<ModuleWord50>"), std::string::npos);
  // Both forms hold the same values.
  std::string config = read_file(device_file("config"));
  ASSERT_EQ(config.size(), 705u);
  EXPECT_EQ(std::memcmp(config.data() + 1, &s, sizeof s), 0);

  // Read back from XML only.
  unlink(device_file("config").c_str());
  unlink(device_file("saveconfig").c_str());
  ImpDeviceSettings back{};
  uint8_t ae = 0, so = 0, sbt = 0;
  uint32_t rate = 0;
  ASSERT_EQ(read_all(back, ae, so, sbt, rate), 0) << dm_GetXmlErrorText();
  EXPECT_EQ(std::memcmp(&back, &s, sizeof s), 0);
  // Each of the three flags was written as 1 and comes back as 1, so their sum is 3.
  EXPECT_EQ(ae + so + sbt, 3);
  EXPECT_EQ(rate, 90000u);

  // The schema sits at SCHEMA/IMP.xsd under the configuration folder, which is the
  // ../SCHEMA/IMP.xsd named in schemaLocation when seen from the device folder.
  EXPECT_EQ(xmllint(config_ + "/SCHEMA/IMP.xsd", device_file("config.xml")), 0);
}

// Both forms are replaced together through temporary files: none is left
// behind. A reader that finds them apart (a writer killed between the
// renames) says so and uses the XML form; forms that agree say nothing.
TEST_F(ConfigFile, BothFormsThatDisagreeAreReported) {
  use_imp_ex("ON", "BOTH");
  ImpDeviceSettings s = sample_settings();
  ASSERT_EQ(write_all(s, 1, 1, 1, 90000), 0);
  // Any name containing .tmp left in the device folder would mean a temporary file survived the
  // write.
  for (const auto& e : std::filesystem::directory_iterator(device_))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();

  auto read_with_log = [&](ImpDeviceSettings& back, std::string& log) {
    uint8_t ae = 0, so = 0, sbt = 0;
    uint32_t rate = 0;
    // Disagreement is reported on stderr, so it is captured around the read.
    testing::internal::CaptureStderr();
    const int rc = read_all(back, ae, so, sbt, rate);
    log = testing::internal::GetCapturedStderr();
    return rc;
  };
  ImpDeviceSettings back{};
  std::string log;
  ASSERT_EQ(read_with_log(back, log), 0);
  EXPECT_EQ(log.find("disagree"), std::string::npos) << log;

  // The binary form of an older write: InterfaceType differs.
  std::string config = read_file(device_file("config"));
  ImpDeviceSettings old = s;
  // Flipping InterfaceType between 0 and another value, here 2 to 0, guarantees the binary record
  // differs from the XML.
  old.InterfaceType = s.InterfaceType == 0 ? 1 : 0;
  // Only the bytes after the leading AutoEnable byte are replaced, so the file keeps its 705
  // bytes.
  config.replace(1, sizeof old, reinterpret_cast<const char*>(&old), sizeof old);
  write_file(device_file("config"), config);
  ASSERT_EQ(read_with_log(back, log), 0);
  EXPECT_NE(log.find("config.xml and " + device_ + "/config disagree"), std::string::npos) << log;
  EXPECT_EQ(back.InterfaceType, s.InterfaceType) << "the XML form is used";
}

// With XML only, neither config nor saveconfig is created, and the lone XML file must still pass
// the schema.
TEST_F(ConfigFile, XmlOnlyWritesTheXmlFormAndItsSchema) {
  use_imp_ex("ON", "XML");
  ImpDeviceSettings s = sample_settings();
  ASSERT_EQ(write_all(s, 0, 0, 0, 1), 0);
  EXPECT_TRUE(read_file(device_file("config")).empty());
  EXPECT_TRUE(read_file(device_file("saveconfig")).empty());
  EXPECT_FALSE(read_file(device_file("config.xml")).empty());
  std::string out;
  EXPECT_EQ(xmllint(config_ + "/SCHEMA/IMP.xsd", device_file("config.xml"), &out), 0) << out;
}

TEST_F(ConfigFile, RewritingKeepsElementsTheWriterDoesNotTouch) {
  use_imp_ex("ON", "XML");
  ImpDeviceSettings s = sample_settings();
  ASSERT_EQ(write_all(s, 1, 0, 1, 1000), 0);
  uint32_t rate = 2000;
  // Only the rate is passed; every other pointer is null, so the rewrite must replace SaveRate and
  // keep AutoEnable and the rest from the first write.
  ASSERT_EQ(dm_WriteConfig("u", device_.c_str(), nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr, &rate), 0);
  std::string xml = read_file(device_file("config.xml"));
  EXPECT_NE(xml.find("<SaveRate>2000</SaveRate>"), std::string::npos);
  EXPECT_NE(xml.find("<AutoEnable>On</AutoEnable>"), std::string::npos);
  EXPECT_EQ(xml.find("<SaveRate>1000</SaveRate>"), std::string::npos);
  std::string out;
  EXPECT_EQ(xmllint(config_ + "/SCHEMA/IMP.xsd", device_file("config.xml"), &out), 0) << out;
}

// Writing to the configuration folder itself ignores the XML choice and produces a one-byte binary
// config.
TEST_F(ConfigFile, ConfigurationFolderItselfIsAlwaysBinary) {
  use_imp_ex("ON", "XML");
  uint8_t ae = 1;
  std::string folder = config_;
  ASSERT_EQ(dm_WriteConfig("u", folder.c_str(), nullptr, 0, nullptr, 0, nullptr, &ae, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(read_file(config_ + "/config.xml").empty());
  EXPECT_EQ(read_file(config_ + "/config"), "\1");
}

// One table case: the text put into config.xml and the exact error text expected for it.
struct XmlFailure {
  std::string body;  // the content of config.xml
  std::string message;
};
// gtest names each case from its message through case_name, which keeps letters and digits up to
// 48 characters.
void PrintTo(const XmlFailure& c, std::ostream* os) { *os << ksptest::case_name(c.message); }

class ConfigXmlFailures : public ConfigFile, public ::testing::WithParamInterface<XmlFailure> {};

// Every failing document must make the read return -1 with 1465 in both errno and dm::last_error,
// give the exact message, and leave every output at its starting value: three flags of 7 sum to
// 21.
TEST_P(ConfigXmlFailures, GiveTheCompleteTextAnd1465) {
  use_imp_ex("ON", "BOTH");
  write_file(device_file("config.xml"), GetParam().body);
  ImpDeviceSettings s = sample_settings(), copy = s;
  uint8_t ae = 7, so = 7, sbt = 7;
  uint32_t rate = 7;
  EXPECT_EQ(read_all(s, ae, so, sbt, rate), -1);
  EXPECT_EQ(errno, 1465);
  EXPECT_EQ(dm::last_error(), 1465);
  EXPECT_EQ(std::string(dm_GetXmlErrorText()), GetParam().message);
  EXPECT_EQ(std::memcmp(&s, &copy, sizeof s), 0) << "a failed read stored a partial record";
  EXPECT_EQ(ae + so + sbt, 21);
  EXPECT_EQ(rate, 7u);
}

// A shared prefix whose namespace matches the one the writer produces.
const char kHead[] = "<?xml version='1.0'?><Configs xmlns='http://velmarquist.example/IMP'><Config>";
// The three Boolean elements that must come first, so that later cases get past them to the
// element they break.
const char kGood[] = "<AutoEnable>On</AutoEnable><SaveOutputs>Off</SaveOutputs><SaveByTag>Off</SaveByTag>";

// 4294967296 is one past the largest uint32_t and is out of range, while -1 is rejected as an
// invalid integer rather than out of range.
INSTANTIATE_TEST_SUITE_P(
    Messages, ConfigXmlFailures,
    ::testing::Values(
        XmlFailure{"<?xml version='1.0'?><Other/>", "IMP_1Dev/Proc Config - <Config> tag not found"},
        XmlFailure{"<?xml version='1.0'?><Configs><Config><SaveOutputs>On</SaveOutputs><SaveByTag>On</SaveByTag>"
                   "<SaveRate>1</SaveRate></Config></Configs>",
                   "IMP_1Dev/Proc Config - <AutoEnable> tag not found"},
        XmlFailure{(std::string(kHead) + kGood + "<SaveRate>abc</SaveRate></Config></Configs>"),
                   "IMP_1Dev/Proc Config - <SaveRate> invalid integer value"},
        XmlFailure{(std::string(kHead) + kGood + "<SaveRate>4294967296</SaveRate></Config></Configs>"),
                   "IMP_1Dev/Proc Config - <SaveRate> integer value is out of range"},
        XmlFailure{(std::string(kHead) + "<AutoEnable>perhaps</AutoEnable></Config></Configs>"),
                   "IMP_1Dev/Proc Config - <AutoEnable> invalid Boolean value"},
        XmlFailure{(std::string(kHead) + kGood + "<SaveRate>1</SaveRate><Unused572>00</Unused572></Config></Configs>"),
                   "IMP_1Dev/Proc Config - <Unused572> hex string is too short"},
        XmlFailure{(std::string(kHead) + kGood + "<SaveRate>1</SaveRate><HostName>x</HostName><SnetNumber>-1"
                                                  "</SnetNumber></Config></Configs>"),
                   "IMP_1Dev/Proc Config - <SnetNumber> invalid integer value"}));

TEST_F(ConfigFile, NotWellFormedAndEmptyFilesFailWith1465) {
  use_imp_ex("ON", "BOTH");
  // An unclosed document, an empty file and plain text all fail at load time rather than at a
  // missing tag.
  for (const char* body : {"<Configs><Config>", "", "just text"}) {
    write_file(device_file("config.xml"), body);
    uint8_t ae;
    EXPECT_EQ(dm_ReadConfig(device_.c_str(), nullptr, 0, nullptr, 0, nullptr, &ae, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(errno, 1465);
    std::string text = dm_GetXmlErrorText();
    // rfind with position 0 only matches at the start, so this checks that the message begins with
    // the prefix and the file path.
    EXPECT_EQ(text.rfind("IMP_1Dev/Proc Config - Xml Load Failed (" + device_file("config.xml") + ")", 0), 0u) << text;
  }
}

TEST_F(ConfigFile, HistoryGetsOneLinePerChangedField) {
  use_imp_ex("ON", "BOTH");
  // history_on sets byte 1 of the configuration folder's config to 1, which switches the history
  // on.
  history_on();
  ImpDeviceSettings s = sample_settings();
  ASSERT_EQ(write_all(s, 1, 1, 0, 1000, "alice"), 0);
  // Deleting the history after the first write leaves only the lines from the second one.
  unlink((config_ + "/recent_history.txt").c_str());
  s.SnetNumber = 1;
  // AutoEnable goes from 1 to 0, the rate from 1000 to 2000 and SnetNumber from 3 to 1, while
  // SaveOutputs and SaveByTag stay the same, so exactly three lines are expected, in this order.
  ASSERT_EQ(write_all(s, 0, 1, 0, 2000, "alice"), 0);
  std::string history = read_file(config_ + "/recent_history.txt");
  std::vector<std::string> lines;
  // Lines end in CRLF, so the text is split on the two-character "\r\n".
  for (size_t p = 0, e; (e = history.find("\r\n", p)) != std::string::npos; p = e + 2)
    lines.push_back(history.substr(p, e - p));
  ASSERT_EQ(lines.size(), 3u) << history;
  // "YYYY/MM/DD\tHH:MM:SS\tuser\tlabel.field old -> new"
  EXPECT_EQ(lines[0].size() > 20 ? lines[0].substr(4, 1) + lines[0].substr(10, 1) : "", "/\t");
  EXPECT_EQ(lines[0].substr(20), "alice\tIMP_1.AutoEnable ON -> OFF");
  EXPECT_EQ(lines[1].substr(20), "alice\tIMP_1.SaveRate 1000 -> 2000");
  EXPECT_EQ(lines[2].substr(20), "alice\tIMP_1.SnetNumber 3 -> 1");
}

TEST_F(ConfigFile, HistoryIsOffWhenTheConfigurationFlagIsZero) {
  // A zero at byte 1 of the configuration folder's config leaves the history off, so two differing
  // writes add nothing.
  write_file(config_ + "/config", std::string(2, '\0'));
  ImpDeviceSettings s = sample_settings();
  ASSERT_EQ(write_all(s, 1, 1, 0, 1000), 0);
  ASSERT_EQ(write_all(s, 0, 1, 0, 2000), 0);
  EXPECT_TRUE(read_file(config_ + "/recent_history.txt").empty());
}

TEST_F(ConfigFile, WriteTouchesTheConfigurationFoldersConfig) {
  write_file(config_ + "/config", std::string("\0\0\7", 3));
  // The mtime is set to 1000 seconds after the epoch, so any touch by the write makes it larger.
  struct timespec old_times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (config_ + "/config").c_str(), old_times, 0), 0);
  uint8_t ae = 1;
  ASSERT_EQ(dm_WriteConfig("u", device_.c_str(), nullptr, 0, nullptr, 0, nullptr, &ae, nullptr, nullptr, nullptr), 0);
  struct stat st;
  ASSERT_EQ(stat((config_ + "/config").c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, 1000);
  // The write touches the file but keeps its three bytes unchanged.
  EXPECT_EQ(read_file(config_ + "/config"), std::string("\0\0\7", 3));
}

// A program that watches ../config reloads the device at its change: the
// touch comes once, after every new file of the write is in place, for the
// driver configuration and the channel files alike, in each form.
TEST_F(ConfigFile, TheConfigurationFoldersConfigIsTouchedAfterTheNewFiles) {
  // Byte 1 is zero, so history stays off and writing no history lines causes no extra events in
  // the configuration folder.
  write_file(config_ + "/config", std::string("\0\0", 2));
  const ImpDeviceSettings settings = sample_settings();
  std::vector<ChanRecord> records(4);
  for (int i = 0; i < 4; ++i) records[static_cast<size_t>(i)] = ksptest::sample_record(i, false);
  const uint8_t extra[16] = {1, 2, 3};
  const struct {
    const char* what;
    std::function<int()> write;
  } writers[] = {
      {"configuration", [&] { return write_all(settings, 1, 0, 1, 500); }},
      {"AutoEnable", [&] {
         const uint8_t ae = 0;
         return dm_WriteConfig(nullptr, device_.c_str(), nullptr, 0, nullptr, 0, nullptr, &ae, nullptr, nullptr, nullptr);
       }},
      {"channels", [&] { return dm_WriteChannels(nullptr, device_.c_str(), DM_CHAN_AI, records.data(), 0, 4, nullptr, 0, nullptr); }},
      {"channels and extra file", [&] {
         return dm_WriteChannels(nullptr, device_.c_str(), DM_CHAN_AI, records.data(), 0, 4, extra, sizeof extra, "ai_extra");
       }},
  };
  for (const char* form : {"BIN", "BOTH"}) {
    // ReadXML OFF matters only for reading; each writer runs once with binary only and once with
    // both forms.
    use_imp_ex("OFF", form);
    for (const auto& w : writers) {
      SCOPED_TRACE(std::string(form) + " " + w.what);
      // One queue for both folders: events come in the order they happened.
      const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      ASSERT_GE(watch, 0);
      // The configuration folder is watched for content, attribute and close events; the device
      // folder only for files renamed into place.
      const int in_config = inotify_add_watch(watch, config_.c_str(), IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE);
      const int in_device = inotify_add_watch(watch, device_.c_str(), IN_MOVED_TO);
      ASSERT_GE(in_config, 0);
      ASSERT_GE(in_device, 0);
      ASSERT_EQ(w.write(), 0) << dm_GetXmlErrorText();
      std::vector<std::string> order;  // "touch" or the name of a file put in place
      // The buffer is aligned so that it can be read as inotify_event records.
      alignas(inotify_event) char buf[16384];
      ssize_t n;
      // The descriptor is non-blocking, so read returns -1 once the queue is drained, and the loop
      // ends.
      while ((n = read(watch, buf, sizeof buf)) > 0)
        for (char* p = buf; p < buf + n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(p);
          const std::string name = e->len ? e->name : "";
          // Consecutive events on config count as a single touch, so a write-and-close or an
          // attribute change plus a modify is not counted twice.
          if (e->wd == in_config && name == "config" && (order.empty() || order.back() != "touch"))
            order.push_back("touch");
          if (e->wd == in_device && (e->mask & IN_MOVED_TO)) order.push_back(name);
          // Each record is followed by its name bytes, e->len long, so the step is the header size
          // plus that length.
          p += sizeof(inotify_event) + e->len;
        }
      close(watch);
      // At least one file put in place and then the touch are expected, and the touch must come
      // last and only once.
      ASSERT_GE(order.size(), 2u);
      EXPECT_EQ(std::count(order.begin(), order.end(), "touch"), 1);
      EXPECT_EQ(order.back(), "touch");
    }
  }
}

TEST_F(ConfigFile, FormChoicesFromTheRegistry) {
  struct Case {
    const char* read;
    const char* write;
    bool read_xml;
    int write_choice;
  } cases[] = {{"ON", "BIN", true, 0}, {"off", "XML", false, 2}, {"x", "BOTH", false, 1}, {nullptr, "junk", false, 0},
               {nullptr, nullptr, false, 0}};
  for (const Case& c : cases) {
    std::string body;
    if (c.read) body += std::string("\"ReadXML\"=\"") + c.read + "\"\n";
    if (c.write) body += std::string("\"WriteXML\"=\"") + c.write + "\"\n";
    write_registry(body);
    EXPECT_EQ(dm_UseXmlForRead(device_.c_str()), c.read_xml) << body;
    EXPECT_EQ(dm_UseXmlForWrite(device_.c_str()), c.write_choice) << body;
  }
  // A folder on another machine keeps the default: its registry is out of reach.
  write_registry("\"ReadXML\"=\"ON\"\n\"WriteXML\"=\"XML\"\n");
  // A folder under another host keeps the defaults even though the registry asks for XML, while a
  // folder under localhost follows the registry.
  EXPECT_FALSE(dm_UseXmlForRead("//faraway/share/IMP_1"));
  EXPECT_EQ(dm_UseXmlForWrite("//faraway/share/IMP_1"), 0);
  EXPECT_TRUE(dm_UseXmlForRead("//localhost/share/IMP_1"));
}

TEST_F(ConfigFile, TolvaneDefaultsToXml) {
  // The registry has a ProductName value but no ReadXML or WriteXML, so the defaults come from the
  // product name alone: XML reads and write choice 2.
  write_file(path("registry.reg"), "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmarquist]\n\"ProductName\"=\"Tolvane\"\n");
  EXPECT_TRUE(dm_UseXmlForRead(device_.c_str()));
  EXPECT_EQ(dm_UseXmlForWrite(device_.c_str()), 2);
}

}  // namespace
