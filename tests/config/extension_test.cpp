// Finding the extension library: prefixes, the library search and the
// DATPROC.TXT rule.
#include <gtest/gtest.h>

#include <string>

#include "config_fixture.h"
#include "dm/extension.h"
#include "imp/device_settings.h"

namespace {

// Checks how the framework finds and uses a device's extension library: the device prefix taken
// from a folder name, the DATPROC.TXT line that picks a user library, loading the IMP library from
// KSP_BIN and looking up its entry points, and the per-folder answer of dm_HasXmlSupport. The
// expected prefixes show the rules: take the last path part (a trailing slash is allowed) up to
// its last underscore, drop trailing digits, and keep at most five characters, so "calcium_1"
// gives "calci".
TEST(DevicePrefix, Rules) {
  struct Case {
    const char* folder;
    const char* prefix;
  } cases[] = {{"/x/CURRENT_CONFIG/IMP_1", "IMP"}, {"IMP_1/", "IMP"}, {"/a/calc12_3", "calc"},
               {"/a/opddx7_1", "opddx"}, {"/a/calcium_1", "calci"}, {"/a/LONGNAME_2", "LONGN"},
               {"/a/A_B_C", "A_B"}, {"/a/plain", "plain"}};
  for (const Case& c : cases) EXPECT_EQ(dm_DevicePrefix(c.folder), c.prefix) << c.folder;
}

struct DatprocCase {
  const char* text;
  const char* prefix;
  int library;
};
// Google Test prints a parameter through PrintTo in its failure output, so each case is shown by
// ksptest::case_name of its text rather than as raw struct bytes.
void PrintTo(const DatprocCase& c, std::ostream* os) { *os << ksptest::case_name(c.text); }

class Datproc : public ::testing::TestWithParam<DatprocCase> {};

TEST_P(Datproc, ChoosesTheUserLibrary) {
  const DatprocCase& c = GetParam();
  EXPECT_EQ(dm_DatprocLibrary(c.text, std::string(c.text).size(), c.prefix), c.library) << c.text;
}

// A line gives a nonzero result when all of these hold. Its name is the prefix in any case,
// optionally followed by digits. Spaces after commas are allowed. The number after the colon lies
// within 1..62500. A last field of "run", in any case, gives 0. The starred line is not taken, so
// "run" decides that case. A wrong letter, separator or code, missing fields, a longer name, a
// 25-character second field, or another name each give 0.
INSTANTIATE_TEST_SUITE_P(
    Lines, Datproc,
    ::testing::Values(DatprocCase{"CALCX,Calculator,A-CA:100,stop\n", "CALCX", 'A'},
                      DatprocCase{"calcx1, Calc, D-CD, no\n", "CALCX", 'D'},
                      DatprocCase{"USERA,User,D-UA,stop\n", "USERA", 'A'},
                      DatprocCase{"* CALCX,x,A-CA,stop\n\n  \nCALCX,x,A-CA,run\n", "CALCX", 0},
                      DatprocCase{"CALCX,x,A-CA,RUN\n", "CALCX", 0},
                      DatprocCase{"CALCX,x,A-CA:0,stop\n", "CALCX", 0},
                      DatprocCase{"CALCX,x,A-CA:62501,stop\n", "CALCX", 0},
                      DatprocCase{"CALCX,x,A-CA:62500,stop\n", "CALCX", 'A'},
                      DatprocCase{"CALCX,x,B-CA,stop\n", "CALCX", 0}, DatprocCase{"CALCX,x,A_CA,stop\n", "CALCX", 0},
                      DatprocCase{"CALCX,x,A-C1,stop\n", "CALCX", 0}, DatprocCase{"CALCX,x\n", "CALCX", 0},
                      DatprocCase{"CALCXLONGER,x,A-CA,stop\n", "CALCX", 0},
                      DatprocCase{"CALCX,0123456789012345678901234,A-CA,stop\n", "CALCX", 0},
                      DatprocCase{"OTHER,x,A-CA,stop\n", "CALCX", 0},
                      DatprocCase{"CALCX,x,A-CA:12,stop\r\n", "CALCX", 'A'}));

class Extensions : public ksptest::ConfigSandbox {};

// An absent hook such as Ex_Validate_Chan reads as nullptr. Ex_Get_Config_Type must cover every
// byte of ImpDeviceSettings exactly once and return nullptr for a size of 100.
TEST_F(Extensions, ImpLibraryFoundInTheBinFolderAndDescribesTheSettingsBlock) {
  std::string folder = device_;
  EXPECT_EQ(dm_LoadExtension(folder.c_str()), nullptr);
  setenv("KSP_BIN", KSP_IMP_EX_DIR, 1);
  void* h = dm_LoadExtension(folder.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_NE(dm_ExtensionSymbol(h, "Ex_DoXml"), nullptr);
  EXPECT_EQ(dm_ExtensionSymbol(h, "Ex_Validate_Chan"), nullptr);
  auto get_type = reinterpret_cast<Ex_Get_Config_Type_fn>(dm_ExtensionSymbol(h, "Ex_Get_Config_Type"));
  ASSERT_NE(get_type, nullptr);
  ImpDeviceSettings s{};
  const dm_StructType* t = get_type(&s, sizeof s);
  ASSERT_NE(t, nullptr);
  std::string why;
  EXPECT_TRUE(dm_CheckStructType(*t, sizeof s, why)) << why;
  // Every byte of the block is covered exactly once.
  std::vector<int> cover(sizeof s, 0);
  for (int i = 0; i < t->field_count; ++i)
    for (int b = 0; b < t->fields[i].size; ++b) cover[t->fields[i].offset + b]++;
  for (size_t b = 0; b < sizeof s; ++b) EXPECT_EQ(cover[b], 1) << "byte " << b;
  EXPECT_STREQ(t->fields[0].name, "FastScanRate");
  EXPECT_EQ(get_type(&s, 100), nullptr);

  auto port = reinterpret_cast<Ex_Get_Config_Port_fn>(dm_ExtensionSymbol(h, "Ex_Get_Config_Port"));
  ASSERT_NE(port, nullptr);
  char text[20];
  std::memcpy(s.PortName, "COM3", 4);
  std::memcpy(s.HostName, "gateway-with-a-lon", 16);
  // The port text follows InterfaceType: 0 gives PortName, 2 gives HostName and 1 gives "CARD".
  // Only 16 host bytes were copied into the zeroed block, so "gateway-with-a-l" is expected.
  s.InterfaceType = 0;
  port(&s, 20, text);
  EXPECT_STREQ(text, "COM3");
  s.InterfaceType = 2;
  port(&s, 20, text);
  EXPECT_STREQ(text, "gateway-with-a-l");
  s.InterfaceType = 1;
  port(&s, 20, text);
  EXPECT_STREQ(text, "CARD");
  dm_UnloadExtension(h);
}

// This is the same port text reached by driver name: -1 until KSP_BIN holds the library, then 0
// for IMP and -1 for a driver with no library.
TEST_F(Extensions, ConfigPortByDriverName) {
  ImpDeviceSettings s{};
  std::memcpy(s.PortName, "COM7", 4);
  char text[20];
  EXPECT_EQ(dm_GetConfigPort("IMP", &s, text), -1) << "no library in KSP_BIN yet";
  setenv("KSP_BIN", KSP_IMP_EX_DIR, 1);
  ASSERT_EQ(dm_GetConfigPort("IMP", &s, text), 0);
  EXPECT_STREQ(text, "COM7");
  EXPECT_EQ(dm_GetConfigPort("XYZ", &s, text), -1);
}

TEST_F(Extensions, DatprocInTheFolderAboveNamesTheUserLibrary) {
  // A user library: the IMP library copied under the user name.
  std::string bin = path("bin");
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(std::string(KSP_IMP_EX_DIR) + "/imp_ex.so", bin + "/usera_ex.so");
  setenv("KSP_BIN", bin.c_str(), 1);
  std::string folder = config_ + "/CALC1_1";
  // The DATPROC.TXT in the folder above CALC1_1 decides: its starred line is skipped, and the
  // CALC1 line ending in "stop" gives XML support.
  ksptest::write_file(config_ + "/DATPROC.TXT", "* processors\nCALC1,Calculator,A-CA:10,stop\n");
  EXPECT_TRUE(dm_HasXmlSupport(folder.c_str()));
  ksptest::write_file(config_ + "/DATPROC.TXT", "CALC1,Calculator,A-CA:10,run\n");
  EXPECT_TRUE(dm_HasXmlSupport(folder.c_str())) << "the answer for the same folder is remembered";
  std::string other = config_ + "/CALC1_2";
  // A folder not asked about before reads the file as it now stands, and its "run" line gives no
  // support.
  EXPECT_FALSE(dm_HasXmlSupport(other.c_str()));
}

}  // namespace
