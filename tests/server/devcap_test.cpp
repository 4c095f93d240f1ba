/*
 * Checks how parse_devcap turns DEVCAP.TXT text into device entries and how it refuses bad text.
 * It returns 0 and fills the vector, or returns -2 with a report naming the file and line, the
 * reason, and the line with the offending field between > and <. read_devcap returns -1 when the
 * file cannot be read. The output vector may be null when only the verdict and report matter.
 */
#include <gtest/gtest.h>

#include "ksp/devcap.h"

namespace {

TEST(DevCap, ReadsDevicesAndRanges) {
  std::vector<ksp::DevCapEntry> d;
  std::string error;
  // The comment line "* plant", the empty line and the blank line make no entries. The field " 1"
  // still reads as device number 1.
  ASSERT_EQ(ksp::parse_devcap("* plant\n\n  \nimp, 1, Boiler pods, AI:40, di:20,,,, ST:20\nIMP,12,turbine,BI:1\n",
                              "DEVCAP.TXT", &d, &error),
            0)
      << error;
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].device_name, "imp");
  // The print name is upper-cased, while device_name keeps the case it was written in.
  EXPECT_EQ(d[0].print_name, "BOILER PODS");
  EXPECT_EQ(d[0].folder_name(), "IMP_1");
  // The empty fields between "di:20" and "ST:20" keep their slots, giving six ranges: AI, DI,
  // three empty ones, then ST.
  ASSERT_EQ(d[0].ranges.size(), 6u);
  EXPECT_EQ(d[0].ranges[1].prefix, "DI");
  EXPECT_EQ(d[0].ranges[1].channels, 20);
  EXPECT_TRUE(d[0].ranges[2].prefix.empty());
  EXPECT_EQ(d[0].ranges[5].prefix, "ST");
  EXPECT_EQ(d[1].folder_name(), "IMP_12");
}

TEST(DevCap, ReportsTheLineTheFieldAndTheReason) {
  struct {
    const char* line;
    const char* message;
    // When the field is absent altogether, as in "IMP" or "IMP,1,P", the quoted line carries no
    // markers.
    const char* marked;
  } cases[] = {
      {",1,P,AI:1", "no device name specified", "><,1,P,AI:1"},
      {"TOOLONGNAME,1,P,AI:1", "device name too long", ">TOOLONGNAME<,1,P,AI:1"},
      {"../x,1,P,AI:1", "invalid device name", ">../x<,1,P,AI:1"},
      {"IM P,1,P,AI:1", "invalid device name", ">IM P<,1,P,AI:1"},
      {"IMP", "no device number specified", "IMP"},
      {"IMP,100,P,AI:1", "invalid device number", "IMP,>100<,P,AI:1"},
      {"IMP,x1,P,AI:1", "invalid device number", "IMP,>x1<,P,AI:1"},
      {"IMP,1,,AI:1", "no print name specified", "IMP,1,><,AI:1"},
      {"IMP,1,ABCDEFGHIJKLMNOPQRSTUVWXY,AI:1", "print name too long", "IMP,1,>ABCDEFGHIJKLMNOPQRSTUVWXY<,AI:1"},
      {"IMP,1,P", "no channel range(s) defined", "IMP,1,P"},
      {"IMP,1,P,A1:5", "invalid channel prefix", "IMP,1,P,>A1:5<"},
      {"IMP,1,P,AI5", "invalid channel prefix", "IMP,1,P,>AI5<"},
      {"IMP,1,P,AI:0", "invalid number of channels", "IMP,1,P,>AI:0<"},
      {"IMP,1,P,AI:62501", "invalid number of channels", "IMP,1,P,>AI:62501<"},
  };
  for (const auto& c : cases) {
    std::string error;
    std::vector<ksp::DevCapEntry> d;
    std::string text = std::string("* header\n") + c.line + "\n";
    EXPECT_EQ(ksp::parse_devcap(text, "/cfg/DEVCAP.TXT", &d, &error), -2) << c.line;
    EXPECT_EQ(error, std::string("Can't Parse /cfg/DEVCAP.TXT\nLine 2 : **** ") + c.message + " ****\n" + c.marked +
                         "\nError : 1\n")
        << c.line;
  }
}

// Lines far longer than any legal one are refused before they are split,
// and no message quotes more than a few hundred characters of a line.
TEST(DevCap, HugeLinesAreRefusedAndQuotedShort) {
  const struct {
    const char* what;
    std::string text;
    const char* message;
  } cases[] = {
      {"20 MB of commas", "IMP,1,A,AI:1\n" + std::string(20 << 20, ','), "Line 2 : **** line too long ****"},
      {"20 MB in one field", "IMP,1," + std::string(20 << 20, 'x') + ",AI:1\n", "Line 1 : **** line too long ****"},
      {"a long print name", "IMP,1," + std::string(900, 'p') + ",AI:1\n", "Line 1 : **** print name too long ****"},
  };
  // Neither the 20 MB line nor the 900-byte print name may be quoted in full, so each report stays
  // under 400 bytes.
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(ksp::parse_devcap(c.text, "DEVCAP.TXT", nullptr, &error), -2) << c.what;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error.substr(0, 300);
    EXPECT_LT(error.size(), 400u) << c.what;
  }
  // A long comment is no entry and no error.
  std::vector<ksp::DevCapEntry> d;
  std::string error;
  // Comment lines are not held to the line limit: 5000 characters after "*" still parse.
  EXPECT_EQ(ksp::parse_devcap("* " + std::string(5000, 'c') + "\nIMP,1,A,AI:1\n", "DEVCAP.TXT", &d, &error), 0) << error;
  EXPECT_EQ(d.size(), 1u);
}

TEST(DevCap, Duplicates) {
  std::string error;
  // Names are compared regardless of case: "IMP,1" and "imp,1" collide, as do the print names "A"
  // and "a".
  EXPECT_EQ(ksp::parse_devcap("IMP,1,A,AI:1\nimp,1,B,BI:1\n", "F", nullptr, &error), -2);
  EXPECT_NE(error.find("duplicate device name and number"), std::string::npos);
  EXPECT_EQ(ksp::parse_devcap("IMP,1,A,AI:1\nIMP,2,a,BI:1\n", "F", nullptr, &error), -2);
  EXPECT_NE(error.find("duplicate print name"), std::string::npos);
  // One prefix names one table, across devices and within one.
  EXPECT_EQ(ksp::parse_devcap("IMP,1,A,AI:1\nIMP,2,B,ai:5\n", "F", nullptr, &error), -2);
  EXPECT_NE(error.find("duplicate channel prefix"), std::string::npos);
  // The marker quotes the second use of the prefix as it was written, in lower case.
  EXPECT_NE(error.find(">ai:5<"), std::string::npos) << error;
  // The same prefix twice within one entry is refused as well.
  EXPECT_EQ(ksp::parse_devcap("IMP,1,A,AI:1,AI:2\n", "F", nullptr, &error), -2);
  EXPECT_EQ(ksp::read_devcap("/nonexistent/DEVCAP.TXT", nullptr, &error), -1);
}

}  // namespace
