/*
 * Checks the registry emulation, which keeps keys in REGEDIT4 text files. It covers parsing and
 * lookup of values, how writes rewrite the file, product-name key substitution, remote
 * connections, change notices and the separate user file. Each test runs in a Sandbox, whose
 * write_registry and path helpers prepare and locate the files. The text helper reads a value back
 * through dm_RegAccess and turns any error into its strerror text, so a failure compares as a
 * string.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <cstring>

#include "dm/registry.h"
#include "test_env.h"

namespace {

using ksptest::read_file;
using ksptest::write_file;

class Registry : public ksptest::Sandbox {
 protected:
  // Reads into a 300-byte buffer and cuts the result at the first NUL within the returned size, so
  // a stored terminator never lands in the string. An error comes back as "<message>"; for
  // example, ENOENT gives "<No such file or directory>".
  std::string text(const char* path, const char* name) {
    char buf[300];
    uint32_t size = sizeof buf, type = 0;
    int e = dm_RegAccess(DM_HKEY_LOCAL_MACHINE, path, DM_KEY_QUERY_VALUE, name, &type, buf, &size);
    if (e) return "<" + std::string(strerror(e)) + ">";
    return std::string(buf, strnlen(buf, size));
  }
};

TEST_F(Registry, ReadsTextDwordAndBinaryIgnoringCaseAndBadLines) {
  // Key and value names match in any case. A dword is hex, so 0000000a reads as 10. A hex value
  // continues on the next line after a trailing backslash, which gives the three bytes 01, ff and
  // 20. Lines that fail to parse are skipped, and the section goes on after them.
  write_registry(
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmarquist\\Plant]\n"
      "\"Name\"=\"Main \\\"hall\\\"\"\n"
      "this line is not a value\n"
      "\"Broken\"=dword:xyz\n"
      "\"Count\"=dword:0000000a\n"
      "\"Blob\"=hex:01,ff,\\\n  20\n"
      "\"Unterminated\"=\"abc\n"
      "[HKEY_CURRENT_USER\\Elsewhere]\n\"Other\"=\"x\"\n");
  EXPECT_EQ(text("software\\VELMARQUIST\\plant", "name"), "Main \"hall\"");
  dm_hkey key;
  ASSERT_EQ(dm_RegOpenKey(DM_HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmarquist\\Plant", DM_KEY_QUERY_VALUE, &key), 0);
  uint32_t type = 0, value = 0, size = 4;
  EXPECT_EQ(dm_RegQueryValue(key, "COUNT", &type, &value, &size), 0);
  EXPECT_EQ(type, DM_REG_DWORD);
  EXPECT_EQ(value, 10u);
  unsigned char blob[8];
  size = sizeof blob;
  EXPECT_EQ(dm_RegQueryValue(key, "Blob", &type, blob, &size), 0);
  EXPECT_EQ(type, DM_REG_BINARY);
  ASSERT_EQ(size, 3u);
  EXPECT_EQ(blob[1], 0xff);
  EXPECT_EQ(blob[2], 0x20);
  // The broken dword and the string with no closing quote were skipped while parsing, so asking
  // for them finds nothing.
  EXPECT_EQ(dm_RegQueryValue(key, "Broken", &type, blob, &size), ENOENT);
  EXPECT_EQ(dm_RegQueryValue(key, "Unterminated", &type, blob, &size), ENOENT);
  EXPECT_EQ(dm_RegQueryValue(key, "Other", &type, blob, &size), ENOENT);  // another root's section
  char small[4];
  size = sizeof small;
  // A buffer that is too small fails with ERANGE and reports the size needed: the 11 characters of
  // Main "hall" plus a NUL make 12.
  EXPECT_EQ(dm_RegQueryValue(key, "Name", &type, small, &size), ERANGE);
  EXPECT_EQ(size, strlen("Main \"hall\"") + 1);
  dm_RegCloseKey(key);
  EXPECT_EQ(dm_RegOpenKey(DM_HKEY_LOCAL_MACHINE, "SOFTWARE\\Nothing", DM_KEY_QUERY_VALUE, &key), ENOENT);
}

TEST_F(Registry, WritesReplaceTheFileAndKeepOtherValues) {
  write_registry("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Keep]\n\"A\"=\"1\"\n");
  ASSERT_EQ(dm_RegPutText(DM_HKEY_LOCAL_MACHINE, "SOFTWARE\\New\\Key", "Path", "a\\b\"c"),
            0);
  EXPECT_EQ(text("SOFTWARE\\New\\Key", "Path"), "a\\b\"c");
  EXPECT_EQ(text("SOFTWARE\\Keep", "A"), "1");
  // The written text is stored escaped, with the backslash doubled and the quote preceded by a
  // backslash. The rfind at position 0 checks that the file starts with the REGEDIT4 header.
  std::string file = read_file(path("registry.reg"));
  EXPECT_EQ(file.rfind("REGEDIT4", 0), 0u);
  EXPECT_NE(file.find("\"Path\"=\"a\\\\b\\\"c\""), std::string::npos);
  // No temporary file is left behind.
  EXPECT_EQ(read_file(path("registry.reg.tmp." + std::to_string(getpid()))), "");
}

// A write changes only the lines of what it changes: comments, blank lines,
// other roots' sections, the order and the spelling of untouched lines stay.
TEST_F(Registry, WritesKeepCommentsBlankLinesAndOtherLines) {
  const std::string head =
      "REGEDIT4\n"
      "; plant gateway 7: edit with care\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Plant]\n"
      "; the hall name shown on panels\n"
      "\"Name\"  =  \"Hall\"\n"
      "\"Blob\"=hex:01,\\\n  02\n"
      "\n"
      "[HKEY_CURRENT_USER\\Other]\n"
      "\"X\"=\"y\"\n";
  // Writing the unchanged Hall under the lower-case name leaves the file byte for byte as it was,
  // the spaced "  =  " included. A changed value rewrites only its own line, in the compact form.
  struct Case {
    const char* what;
    const char* key;
    const char* name;
    const char* value;  // nullptr deletes
    std::string expected;
  } cases[] = {
      {"unchanged value keeps its spelling", "SOFTWARE\\Plant", "name", "Hall", head},
      {"changed value rewritten in place", "SOFTWARE\\Plant", "Name", "Yard",
       "REGEDIT4\n; plant gateway 7: edit with care\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Plant]\n"
       "; the hall name shown on panels\n\"Name\"=\"Yard\"\n\"Blob\"=hex:01,\\\n  02\n\n"
       "[HKEY_CURRENT_USER\\Other]\n\"X\"=\"y\"\n"},
      {"new value ends its section", "SOFTWARE\\Plant", "Rate", "5",
       "REGEDIT4\n; plant gateway 7: edit with care\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Plant]\n"
       "; the hall name shown on panels\n\"Name\"  =  \"Hall\"\n\"Blob\"=hex:01,\\\n  02\n\"Rate\"=\"5\"\n\n"
       "[HKEY_CURRENT_USER\\Other]\n\"X\"=\"y\"\n"},
      {"deleted value leaves its comment", "SOFTWARE\\Plant", "Name", nullptr,
       "REGEDIT4\n; plant gateway 7: edit with care\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Plant]\n"
       "; the hall name shown on panels\n\"Blob\"=hex:01,\\\n  02\n\n"
       "[HKEY_CURRENT_USER\\Other]\n\"X\"=\"y\"\n"},
      {"new key goes to the end", "SOFTWARE\\New", "A", "1",
       head + "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\New]\n\"A\"=\"1\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts again from head, so no case sees what an earlier one wrote.
    write_file(path("registry.reg"), head);
    if (c.value) {
      ASSERT_EQ(dm_RegPutText(DM_HKEY_LOCAL_MACHINE, c.key, c.name, c.value), 0);
    } else {
      // A null value takes the delete path: the key is opened for setting values and the value is
      // removed by name.
      dm_hkey key;
      ASSERT_EQ(dm_RegOpenKey(DM_HKEY_LOCAL_MACHINE, c.key, DM_KEY_SET_VALUE, &key), 0);
      ASSERT_EQ(dm_RegDeleteValue(key, c.name), 0);
      dm_RegCloseKey(key);
    }
    EXPECT_EQ(read_file(path("registry.reg")), c.expected);
  }
}

// A NUL inside a quoted text ends the value: it reads the same before and
// after a write rewrites the file.
TEST_F(Registry, TextWithANulEndsThereAndSurvivesARewrite) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL in the string, so the file really holds ab, NUL, cd
  // between the quotes.
  write_registry("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Plant]\n\"Name\"=\"ab\0cd\"\n"s);
  EXPECT_EQ(text("SOFTWARE\\Plant", "Name"), "ab");
  // Writing another value rewrites the whole file, and the Name line must still read as ab
  // afterwards.
  ASSERT_EQ(dm_RegPutText(DM_HKEY_LOCAL_MACHINE, "SOFTWARE\\Plant", "Other", "x"), 0);
  EXPECT_EQ(text("SOFTWARE\\Plant", "Name"), "ab");
  dm_hkey key;
  ASSERT_EQ(dm_RegOpenKey(DM_HKEY_LOCAL_MACHINE, "SOFTWARE\\Plant", DM_KEY_QUERY_VALUE, &key), 0);
  uint32_t type = 0, size = 16;
  char buf[16];
  EXPECT_EQ(dm_RegQueryValue(key, "Name", &type, buf, &size), 0);
  EXPECT_EQ(size, 3u);  // "ab" and its NUL
  dm_RegCloseKey(key);
}

TEST_F(Registry, MissingFileIsAnEmptyRegistry) {
  // Points the registry at a file inside a folder that does not exist, so a lookup fails with
  // ENOENT.
  setenv("KSP_REGISTRY", path("none/registry.reg").c_str(), 1);
  EXPECT_EQ(text("SOFTWARE\\Velmarquist", "ProductName"), "<No such file or directory>");
}

// The key Kestrelpoint, matched in any case, is replaced by the ProductName stored under
// SOFTWARE\Velmarquist, here Quorvel. A read finds no ReadXML under the substituted key and
// retries the literal one. A write goes to the substituted key and creates its section.
TEST_F(Registry, ServerKeyIsSubstitutedWithLiteralRetry) {
  // Product name Quorvel; the value exists only under the literal key.
  write_registry(
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmarquist]\n\"ProductName\"=\"Quorvel\"\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmarquist\\Kestrelpoint]\n\"ReadXML\"=\"ON\"\n");
  EXPECT_EQ(text("SOFTWARE\\Velmarquist\\Kestrelpoint", "ReadXML"), "ON");
  ASSERT_EQ(dm_RegPutText(DM_HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmarquist\\kestrelPOINT", "WriteXML", "XML"),
            0);
  std::string file = read_file(path("registry.reg"));
  EXPECT_NE(file.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmarquist\\Quorvel]\n\"WriteXML\"=\"XML\""),
            std::string::npos)
      << file;
  // The substituted key now wins over the literal one.
  ASSERT_EQ(dm_RegPutText(DM_HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmarquist\\Kestrelpoint", "ReadXML", "NO"),
            0);
  // The substituted key now holds ReadXML, so the read no longer falls back and sees NO instead of
  // ON.
  EXPECT_EQ(text("SOFTWARE\\Velmarquist\\Kestrelpoint", "ReadXML"), "NO");
}

TEST_F(Registry, RemoteMachineIsUnreachable) {
  dm_hkey key;
  // A named machine cannot be reached. An empty name means the local machine and hands back the
  // root key unchanged.
  EXPECT_EQ(dm_RegConnectRegistry("\\\\plant-server", DM_HKEY_LOCAL_MACHINE, &key), EHOSTUNREACH);
  EXPECT_EQ(dm_RegConnectRegistry("", DM_HKEY_LOCAL_MACHINE, &key), 0);
  EXPECT_EQ(key, DM_HKEY_LOCAL_MACHINE);
}

TEST_F(Registry, ChangeNotificationFiresOnWrite) {
  // dm_RegNotifyConsume returns 0 while no change is pending and 1 after the write. The poll gives
  // the write up to five seconds to make the descriptor readable.
  int fd = dm_RegNotifyOpen(DM_HKEY_LOCAL_MACHINE);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(dm_RegNotifyConsume(fd), 0);
  ASSERT_EQ(dm_RegPutText(DM_HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmarquist\\Plant", "X", "1"),
            0);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_EQ(dm_RegNotifyConsume(fd), 1);
  close(fd);
}

// Values under DM_HKEY_CURRENT_USER are stored in user.reg, not registry.reg. The dword 7 is
// written through dm_RegAccess with DM_KEY_SET_VALUE, which also creates the Window key.
TEST_F(Registry, UserRegistryIsASecondFile) {
  uint32_t type = DM_REG_DWORD, value = 7, size = 4;
  ASSERT_EQ(dm_RegAccess(DM_HKEY_CURRENT_USER, "Software\\Velmarquist\\Window", DM_KEY_SET_VALUE, "Left", &type,
                         &value, &size),
            0);
  EXPECT_NE(read_file(path("user.reg")).find("[HKEY_CURRENT_USER\\Software\\Velmarquist\\Window]"),
            std::string::npos);
  EXPECT_EQ(read_file(path("registry.reg")).find("Window"), std::string::npos);
}

}  // namespace
