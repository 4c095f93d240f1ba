#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "debug_output.h"
#include "dm/registry.h"
#include "process.h"
#include "test_env.h"

namespace {

using ksptest::read_file;

class DebugOutputTest : public ksptest::Sandbox {
 protected:
  void options(const std::string& on, const std::string& type) {
    write_registry("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmarquist\\Kestrelpoint]\n\"IMP_1_Debug\"=\"" + on +
                   "\"\n\"IMP_1_DebugType\"=\"" + type + "\"\n\"IMP_1_DebugFile\"=\"" + path("debug.log") +
                   "\"\n\"IMP_1_DebugRxCount\"=\"ai12\"\n\"IMP_1_DebugTxCount\"=\"ABC1\"\n"
                   "\"IMP_1_DebugRxTimeoutCount\"=\"AI12345\"\n");
  }
};

TEST_F(DebugOutputTest, FileOutputFollowsTheRegistry) {
  options("on", "CON,FILE");
  debug_open("IMP_1");
  debug_print("opened path\r\n");
  debug_print("value %d", 42);
  debug_write(" done\n");
  EXPECT_EQ(read_file(path("debug.log")), "opened path\r\nvalue 42 done\n");
  EXPECT_EQ(debug_counter_channel(DEBUG_RX_COUNT).number, 12);
  EXPECT_STREQ(debug_counter_channel(DEBUG_RX_COUNT).prefix, "AI");
  EXPECT_EQ(debug_counter_channel(DEBUG_TX_COUNT).number, 0);    // three letters
  EXPECT_EQ(debug_counter_channel(DEBUG_RX_TIMEOUT).number, 0);  // more than 7 characters

  // Off and on again: the file is created anew. The change is seen through
  // the registry notification before the next write.
  options("OFF", "FILE");
  ASSERT_TRUE(ksptest::eventually([] { return !debug_on(); }));
  debug_print("not written\n");
  options("ON", "FILE");
  ASSERT_TRUE(ksptest::eventually([] { return debug_on(); }));
  debug_print("again\n");
  EXPECT_EQ(read_file(path("debug.log")), "again\n");
}

// Another file named while the output is on (kspctl trace on <file>): the
// lines go to the new file from then on.
TEST_F(DebugOutputTest, AnotherFileNamedWhileOnTakesTheLines) {
  options("ON", "FILE");
  debug_open("IMP_1");
  debug_print("first\n");
  const std::string other = path("other.log");
  write_registry("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmarquist\\Kestrelpoint]\n\"IMP_1_Debug\"=\"ON\"\n"
                 "\"IMP_1_DebugType\"=\"FILE\"\n\"IMP_1_DebugFile\"=\"" + other + "\"\n");
  EXPECT_TRUE(ksptest::eventually([&] {
    debug_print("next\n");
    return read_file(other).find("next\n") != std::string::npos;
  }));
  EXPECT_EQ(read_file(path("debug.log")).rfind("first\n", 0), 0u);
}

TEST_F(DebugOutputTest, OffOrAbsentWritesNothing) {
  options("maybe", "FILE");
  debug_open("IMP_1");
  EXPECT_FALSE(debug_on());
  debug_print("x\n");
  EXPECT_EQ(read_file(path("debug.log")), "");
}

TEST_F(DebugOutputTest, OnOverTheFirstTwoCharactersInAnyCase) {
  struct {
    const char* value;
    bool on;
  } cases[] = {{"ON", true},    {"on", true},  {"oN", true},   {"ONLY", true}, {"On, please", true},
               {"OFF", false},  {"off", false}, {"O", false},  {"", false},    {" ON", false}};
  for (const auto& c : cases) {
    options(c.value, "FILE");
    debug_open("IMP_1");
    EXPECT_EQ(debug_on(), c.on) << '"' << c.value << '"';
  }
}

TEST(DebugChannels, Parse) {
  struct {
    const char* text;
    bool ok;
    const char* prefix;
    int number;
  } cases[] = {{"ai12", true, "AI", 12}, {"D7", true, "D", 7},     {"ABC1", false, "", 0},
               {"AI0", false, "", 0},    {"AI10001", false, "", 0}, {"AI12X", false, "", 0},
               {"1AI", false, "", 0},    {"AI", false, "", 0},      {"AI10000", true, "AI", 10000}};
  for (const auto& c : cases) {
    DebugChannel ch;
    EXPECT_EQ(parse_debug_channel(c.text, &ch), c.ok) << c.text;
    if (c.ok) {
      EXPECT_STREQ(ch.prefix, c.prefix) << c.text;
      EXPECT_EQ(ch.number, c.number) << c.text;
    }
  }
}

// The descriptors of this process open now: links in /proc/self/fd that
// name an inotify instance, or a file.
int open_descriptors(const std::string& what) {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (const dirent* e = readdir(d)) {
    char target[256];
    const ssize_t len = readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
    if (len <= 0) continue;
    target[len] = 0;
    n += std::string(target).find(what) != std::string::npos;
  }
  closedir(d);
  return n;
}

// A scanner opened again and again in one process (each case of a test
// binary) holds one registry watch and one debug file, not one per opening:
// the user's inotify instances are few (128 by default).
TEST_F(DebugOutputTest, OpeningAgainGivesBackTheWatchAndTheFile) {
  options("ON", "FILE");
  debug_open("IMP_1");
  debug_print("first\n");
  const int watches = open_descriptors("inotify"), files = open_descriptors("debug.log");
  ASSERT_GE(watches, 1);
  ASSERT_EQ(files, 1);
  for (int i = 0; i < 20; ++i) {
    debug_open("IMP_1");
    debug_print("again\n");
  }
  EXPECT_EQ(open_descriptors("inotify"), watches);
  EXPECT_EQ(open_descriptors("debug.log"), files);
}

}  // namespace
