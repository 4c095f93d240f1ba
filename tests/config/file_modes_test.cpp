// Files and folders that the framework creates are group-writable (0660,
// folders 0770) whatever the umask, so that a second account of the group
// can write them.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "config_fixture.h"
#include "dm/channels.h"
#include "dm/config.h"
#include "dm/file_io.h"
#include "dm/paths.h"
#include "dm/registry.h"
#include "dm/saved_values.h"
#include "imp/conversion_law.h"

namespace {

// Runs each test under umask 022 and checks the permission bits each framework writer leaves
// behind. The writers are folder creation, driver configuration, channels with their history,
// saved values, the registry and its lock, and conversion laws. Each writer must return 0, after
// which its files must be exactly 0660 and its folders 0770. A file that already exists keeps its
// own mode.
class FileModes : public ksptest::ConfigSandbox {
 protected:
  void SetUp() override {
    ConfigSandbox::SetUp();
    // Umask 022 strips group write from a plain create, so 0660 can only come from the framework
    // setting the mode itself. The old mask is kept for TearDown.
    old_umask_ = umask(022);
  }
  void TearDown() override {
    // The mask is restored before the sandbox's own teardown, so later tests run under the
    // process's original mask.
    umask(old_umask_);
    ConfigSandbox::TearDown();
  }
  static mode_t mode_of(const std::string& p) {
    struct stat st;
    // The mask keeps the setuid, setgid and sticky bits, so any of them fails the comparison. A
    // failed stat gives 0, which matches no expected mode, so a missing file fails as well.
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  mode_t old_umask_ = 0;
};

TEST_F(FileModes, CreatedFilesAndFoldersAreGroupWritableUnderUmask022) {
  history_on();  // the framework asks once per process
  const std::string saved = path("saved");
  setenv("KSP_SAVED_VALUES", saved.c_str(), 1);
  std::vector<ChanRecord> records(2);
  for (auto& r : records) {
    dm_SetChanTag(&r, "A");
    r.a.Flags = DM_AF_ENABLE;
  }
  struct {
    const char* what;
    std::function<int()> make;
    std::vector<std::string> files, folders;
  } cases[] = {
      {"folders", [&] { return dm_MakeFolders(path("made/a/b").c_str()); }, {},
       {path("made"), path("made/a"), path("made/a/b")}},
      {"driver configuration",
       [&] {
         uint8_t settings[704] = {}, on = 1;
         return dm_WriteConfig("u", device_.c_str(), settings, sizeof settings, nullptr, 0, nullptr, &on, &on, &on,
                               nullptr);
       },
       {device_file("config"), device_file("saveconfig")}, {}},
      {"channel file and its change history",
       [&] {
         // There are two writes with Gain changed in between, so the second write has a change to
         // record in recent_history.txt.
         if (dm_WriteChannels("u", device_.c_str(), DM_CHAN_AI, records.data(), 0, 2, nullptr, 0, nullptr) != 0)
           return -1;
         records[1].a.Gain = 2.0f;
         return dm_WriteChannels("u", device_.c_str(), DM_CHAN_AI, records.data(), 0, 2, nullptr, 0, nullptr);
       },
       {device_file("ai"), config_ + "/recent_history.txt"}, {}},
      {"saved values",
       [&] {
         uint32_t values[2] = {1, 2};
         // The folder is made first so that its own 0770 mode is checked too.
         return dm_MakeFolders(saved.c_str()) == 0 ? dm_WriteSavedValues("IMP_1", DM_CHAN_AO, values, records.data(), 2)
                                                   : -1;
       },
       {saved + "/IMP_1_ao.bin", saved + "/IMP_1_ao.tag"}, {saved}},
      {"registry file",
       [&] {
         // Made by the writer (the sandbox's own file would keep its mode).
         std::filesystem::remove(path("registry.reg"));
         return dm_RegPutText(DM_HKEY_LOCAL_MACHINE, "SOFTWARE\\Velmarquist\\Tests", "v", "text");
       },
       {path("registry.reg"), path("registry.reg.lock")}, {}},
      {"conversion laws",
       [&] {
         int replaced = 0, written = 0;
         return save_conversion_law(device_, "PT1", ConversionLaw{}, nullptr, [](const std::string&) { return true; },
                                    &replaced, &written);
       },
       {device_file("CALIB.TXT")}, {}},
  };
  for (const auto& c : cases) {
    // The first writer that fails stops the test, and its report carries errno's text.
    ASSERT_EQ(c.make(), 0) << c.what << ": " << strerror(errno);
    for (const auto& f : c.files) EXPECT_EQ(mode_of(f), 0660u) << c.what << ": " << f;
    for (const auto& d : c.folders) EXPECT_EQ(mode_of(d), 0770u) << c.what << ": " << d;
  }
}

TEST_F(FileModes, AnExistingFileKeepsItsMode) {
  const std::string f = path("kept.bin");
  ksptest::write_file(f, "x");
  // The file starts at 0600. A one-byte write at offset 0 must keep that mode and replace the
  // byte.
  ASSERT_EQ(chmod(f.c_str(), 0600), 0);
  ASSERT_EQ(dm_WriteAt(f, 0, "y", 1), 0);
  EXPECT_EQ(mode_of(f), 0600u);
  EXPECT_EQ(ksptest::read_file(f), "y");
}

}  // namespace
