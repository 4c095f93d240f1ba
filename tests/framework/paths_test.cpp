/*
 * Checks how the framework finds its folders, environment values, product name and platform inside
 * a sandbox whose registry.reg and environment each test writes. The root folder, product name and
 * platform are cached per process, so a test that changes the registry or KSP_EMBEDDED_SDK sees
 * the new answer only after dm_ForgetProcessCaches. Folder values come from KSP_ variables or
 * their DM2_ aliases, may point into the registry through %...% text, and have length limits that
 * fail with errno. On the embedded platform a registry write first runs the filter tool named in
 * KSP_EWFMGR, here a script that appends its arguments to ewf.log.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "dm/paths.h"
#include "dm/platform.h"
#include "dm/process_caches.h"
#include "dm/registry.h"
#include "test_env.h"

namespace {

using ksptest::read_file;
using ksptest::write_file;

class Paths : public ksptest::Sandbox {};

TEST_F(Paths, DefaultsUnderTheRootFolder) {
  EXPECT_STREQ(dm_GetProductName(), "Kestrelpoint");
  EXPECT_EQ(std::string(dm_GetRootFolder()), root_);
  EXPECT_EQ(std::string(dm_GetEnv("KSP_CURRENT_CONFIG")), root_ + "/CURRENT_CONFIG");
  EXPECT_EQ(std::string(dm_GetEnv("DM2_bin")), root_ + "/BIN");  // alias, upper-cased name
  EXPECT_EQ(std::string(dm_GetEnv("LOGGED_IMP_EVENTS")), root_ + "/LOGGED_IMP_EVENTS");
  EXPECT_EQ(std::string(dm_GetEnv("KSP_RUN")), root_ + "/RUN");  // a root of its own: its own run folder
  // A value set under the KSP_ name is what the DM2_ alias returns.
  setenv("KSP_SAVED_VALUES", "/srv/saved", 1);
  EXPECT_STREQ(dm_GetEnv("DM2_SAVED_VALUES"), "/srv/saved");
  EXPECT_EQ(dm_GetPlatformId(), 2);
  EXPECT_FALSE(dm_IsEmbeddedPlatform());
}

// Looked up once per process, and again after dm_ForgetProcessCaches (a
// test process makes a new sandbox for each test).
TEST_F(Paths, ForgottenCachesAreLookedUpAgain) {
  EXPECT_EQ(std::string(dm_GetRootFolder()), root_);
  EXPECT_STREQ(dm_GetProductName(), "Kestrelpoint");
  EXPECT_EQ(dm_MailslotPath("xalarms"), root_ + "/RUN/mailslot/xalarms");
  EXPECT_FALSE(dm_IsEmbeddedPlatform());
  const std::string other = path("other");
  write_file(path("registry.reg"), "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmarquist]\n"
                                   "\"ProductName\"=\"Harbour\"\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmarquist\\Harbour]\n"
                                   "\"Root:\"=\"" + other + "\"\n");
  // The registry now names another product and root, but the cached root stays until the caches
  // are forgotten.
  EXPECT_EQ(std::string(dm_GetRootFolder()), root_) << "not cached";
  dm_ForgetProcessCaches();
  EXPECT_STREQ(dm_GetProductName(), "Harbour");
  EXPECT_EQ(std::string(dm_GetRootFolder()), other);
  EXPECT_EQ(dm_MailslotPath("xalarms"), other + "/RUN/mailslot/xalarms");
  // Whether the platform is embedded is cached as well, so the marker counts only after the next
  // forget.
  setenv("KSP_EMBEDDED_SDK", KSP_TEST_MARKER, 1);
  EXPECT_FALSE(dm_IsEmbeddedPlatform()) << "not cached";
  dm_ForgetProcessCaches();
  EXPECT_TRUE(dm_IsEmbeddedPlatform());
}

TEST_F(Paths, RootFromRegistryElseVarLib) {
  write_file(path("registry.reg"), "REGEDIT4\n");
  // A registry file without a Root: value falls back to the installed layout.
  EXPECT_STREQ(dm_GetRootFolder(), "/var/lib/kestrelpoint");
  // The installed layout keeps its sockets and lock in /run, where the
  // service's unit puts them, so that every tool of it finds them.
  EXPECT_STREQ(dm_GetEnv("KSP_RUN"), "/run/kestrelpoint");
  EXPECT_STREQ(dm_GetEnv("KSP_SAVED_VALUES"), "/var/lib/kestrelpoint/SAVED_VALUES");
  // An explicit KSP_RUN takes precedence over that default.
  setenv("KSP_RUN", "/srv/run", 1);
  EXPECT_STREQ(dm_GetEnv("KSP_RUN"), "/srv/run");
}

TEST_F(Paths, ProductNameFromEitherKey) {
  // The product name is also read from the product's own key, not only from its parent key.
  write_registry("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmarquist\\Kestrelpoint]\n\"ProductName\"=\"Harbour\"\n");
  EXPECT_STREQ(dm_GetProductName(), "Harbour");
}

TEST_F(Paths, OverlongProductNameIsCut) {
  write_registry(
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmarquist]\n\"ProductName\"=\"" + std::string(40, 'N') + "\"\n");
  // A 40-character name comes back as its first 31 characters.
  EXPECT_EQ(std::string(dm_GetProductName()), std::string(31, 'N'));
}

TEST_F(Paths, RegistryIndirection) {
  write_registry("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Plant]\n\"Config\"=\"/srv/config\"\n");
  struct {
    const char* value;
    std::string expected;
  } cases[] = {
      {"%\\LocalMachine\\SOFTWARE\\Velmarquist\\Kestrelpoint\\Root:%", root_},
      {"%\\localmachine\\SOFTWARE\\Plant\\Config%", "/srv/config"},
      {"%\\Machine\\x\\y%", "%\\Machine\\x\\y%"},              // root name not in the list
      {"%\\LocalMachine\\SOFTWARE\\Plant\\Missing%", "%\\LocalMachine\\SOFTWARE\\Plant\\Missing%"},
      {"%\\LocalMachine%", "%\\LocalMachine%"},               // no key path
      {"%", "%"},                                              // a single percent sign
      {"/plain/folder", "/plain/folder"},
  };
  // A %...% value resolves only when the root name is known and the key and value exist; otherwise
  // the text is returned unchanged.
  for (const auto& c : cases) {
    setenv("KSP_CURRENT_CONFIG", c.value, 1);
    const char* r = dm_GetEnv("KSP_CURRENT_CONFIG");
    ASSERT_NE(r, nullptr) << c.value;
    EXPECT_EQ(std::string(r), c.expected) << c.value;
  }
}

TEST_F(Paths, OverlongNamesAndValues) {
  // A 250-character name fails with EINVAL, while the 249-character name below still resolves.
  EXPECT_EQ(dm_GetEnv(std::string(250, 'A').c_str()), nullptr);
  EXPECT_EQ(errno, EINVAL);
  setenv(std::string(249, 'A').c_str(), "/x", 1);
  EXPECT_STREQ(dm_GetEnv(std::string(249, 'A').c_str()), "/x");
  // A 5000-character value fails with ENAMETOOLONG, and dm_GetFolder returns null for it as well.
  setenv("KSP_BIN", std::string(5000, 'x').c_str(), 1);
  EXPECT_EQ(dm_GetEnv("KSP_BIN"), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(dm_GetFolder("KSP_BIN"), nullptr);
}

TEST_F(Paths, WritableFolderRule) {
  // Created when missing.
  const char* replay = dm_GetFolder("KSP_REPLAY_OPTIONS");
  ASSERT_NE(replay, nullptr);
  EXPECT_EQ(std::string(replay), root_ + "/REPLAY_OPTIONS");
  EXPECT_TRUE(std::filesystem::is_directory(replay));
  // Other folders are only named, not created.
  EXPECT_EQ(std::string(dm_GetFolder("KSP_BIN")), root_ + "/BIN");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/BIN"));
  // The fallback is checked only for other users, because root may write the named folder; the
  // name without its KSP_ prefix resolves the same way.
  if (geteuid() == 0) GTEST_SKIP() << "root may write every folder";
  setenv("KSP_EXPORTED_DATA", "/proc/no-write", 1);
  EXPECT_EQ(std::string(dm_GetFolder("EXPORTED_DATA")), path("home") + "/.local/share/Velmarquist/Kestrelpoint/EXPORTED_DATA");
}

TEST_F(Paths, UnwritableFolderFallsBackToUserData) {
  setenv("KSP_EXPORTED_IMAGES", "/proc/1/no-such-place", 1);  // cannot be created, even by root
  const char* r = dm_GetFolder("KSP_EXPORTED_IMAGES");
  ASSERT_NE(r, nullptr);
  // The fallback folder lies under the sandbox home and is created.
  EXPECT_EQ(std::string(r), path("home") + "/.local/share/Velmarquist/Kestrelpoint/EXPORTED_IMAGES");
  EXPECT_TRUE(std::filesystem::is_directory(r));
}

TEST_F(Paths, OpenSecurityIsGroupNotWorld) {
  const dm_security* sa = dm_GetOpenSecurity();
  ASSERT_NE(sa, nullptr);
  // No permission bits for others, while owner and group may read and write.
  EXPECT_EQ(sa->file_mode & 0007, 0u);
  EXPECT_EQ(sa->file_mode & 0660, 0660u);
  // The computer name is at most 15 characters long.
  EXPECT_EQ(strlen(dm_GetComputerName()) <= 15, true);
  EXPECT_GT(strlen(dm_GetUserName()), 0u);
}

class EmbeddedPaths : public ksptest::Sandbox {
 protected:
  // The sandbox must exist first, since the filter script and its log path live inside it.
  void SetUp() override {
    Sandbox::SetUp();
    setenv("KSP_EMBEDDED_SDK", KSP_TEST_MARKER, 1);
    write_file(path("ewfmgr"), "#!/bin/sh\necho \"$*\" >> " + path("ewf.log") + "\n");
    chmod(path("ewfmgr").c_str(), 0755);
    setenv("KSP_EWFMGR", path("ewfmgr").c_str(), 1);
  }
};

TEST_F(EmbeddedPaths, WriteFilterCommitsOncePerStartAndReenables) {
  write_file(path("registry.reg"), "REGEDIT4\n");
  EXPECT_TRUE(dm_IsEmbeddedPlatform());
  // The default product name and its writes go through the filter wrapper.
  EXPECT_STREQ(dm_GetProductName(), "Quorvel");
  ASSERT_EQ(dm_RegPutText(DM_HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmarquist\\Kestrelpoint", "X", "on"),
            0);
  // The first write of a start commits and disables the filter, then enables it again: two runs of
  // the tool.
  EXPECT_EQ(read_file(path("ewf.log")), "c: -commitanddisable -live\nc: -enable\n");
  EXPECT_NE(read_file(path("registry.reg")).find("Velmarquist\\Quorvel]"), std::string::npos);
  // This marker records that this start has committed already.
  EXPECT_TRUE(std::filesystem::exists(path("volatile/EWF")));
}

TEST_F(EmbeddedPaths, MarkerFromAnEarlierProcessSkipsTheCommit) {
  std::filesystem::create_directories(path("volatile"));
  write_file(path("volatile/EWF"), "");
  // With the marker present the tool is never run, so ewf.log stays empty.
  ASSERT_EQ(dm_RegPutText(DM_HKEY_LOCAL_MACHINE, "SOFTWARE\\Plant", "X", "on"), 0);
  EXPECT_EQ(read_file(path("ewf.log")), "");
}

TEST_F(EmbeddedPaths, MissingFilterToolFailsTheWrite) {
  setenv("KSP_EWFMGR", path("no-such-tool").c_str(), 1);
  // When the filter tool cannot be run, the registry write itself fails.
  EXPECT_NE(dm_RegPutText(DM_HKEY_LOCAL_MACHINE, "SOFTWARE\\Plant", "X", "on"), 0);
}

}  // namespace
