// Saved channel values: file layout, by position, by tag, short files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config_fixture.h"
#include "dm/saved_values.h"

namespace {

using ksptest::read_file;

class SavedValues : public ksptest::ConfigSandbox {
 protected:
  void SetUp() override {
    ConfigSandbox::SetUp();
    folder_ = path("saved");
    std::filesystem::create_directories(folder_);
    setenv("KSP_SAVED_VALUES", folder_.c_str(), 1);
  }
  static ChanRecord channel(const char* tag, bool digital = false, bool enabled = true) {
    ChanRecord r{};
    r.a.Type = digital ? DM_CHAN_DO : DM_CHAN_AO;
    r.a.Flags = enabled ? uint32_t{DM_AF_ENABLE} : 0u;
    dm_SetChanTag(&r, tag);
    return r;
  }
  static uint32_t bits(float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    return v;
  }
  std::string folder_;
};

TEST_F(SavedValues, FileLayout) {
  std::vector<ChanRecord> r = {channel("PUMP1"), channel("ABCDEFGHIJKLMNO"), channel("OFF", false, false)};
  uint32_t values[] = {bits(1.5f), 0x11223344, 7};
  ASSERT_EQ(dm_WriteSavedValues("IMP_1", 2, values, r.data(), 3), 0);
  std::string bin = read_file(folder_ + "/IMP_1_ao.bin"), tag = read_file(folder_ + "/IMP_1_ao.tag");
  ASSERT_EQ(bin.size(), 48u);
  ASSERT_EQ(tag.size(), 45u);
  EXPECT_STREQ(bin.data(), "PUMP1");
  EXPECT_EQ(bin.substr(16, 12), "ABCDEFGHIJKL");
  EXPECT_EQ(bin.substr(28, 4), "\x44\x33\x22\x11");
  EXPECT_EQ(bin[32], 0) << "a disabled channel is saved with an empty text";
  EXPECT_EQ(tag.substr(15, 15), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(tag[30], 0);
}

TEST_F(SavedValues, RenamedChannelListFollowsByTagAndStaysByPosition) {
  std::vector<ChanRecord> r;
  for (int k = 1; k <= 8; ++k) r.push_back(channel(("CH" + std::to_string(k)).c_str()));
  r[2] = channel("PUMP1");
  r[5] = channel("VALVE", true);
  std::vector<uint32_t> values(8);
  for (int k = 0; k < 8; ++k) values[k] = bits(static_cast<float>(k) + 0.5f);
  values[5] = 0xFFFFFFFF;
  values[1] = bits(1.5f) | 1;
  ASSERT_EQ(dm_WriteSavedValues("DEV", 2, values.data(), r.data(), 8), 0);

  // PUMP1 moves to channel 7, VALVE to channel 2, a disabled channel named CH1 sits at 1.
  std::vector<ChanRecord> now = r;
  std::swap(now[2], now[6]);
  std::swap(now[5], now[1]);
  now[0].a.Flags = 0;
  std::vector<uint32_t> out(8, 0xDEAD);
  ASSERT_EQ(dm_ReadSavedValues("DEV", 2, true, out.data(), now.data(), 8), 0);
  EXPECT_EQ(out[6], bits(2.5f)) << "PUMP1 follows its tag";
  EXPECT_EQ(out[2], bits(6.5f)) << "CH7 follows its tag";
  EXPECT_EQ(out[1], 1u) << "a digital channel gets bit 0 only";
  EXPECT_EQ(out[0], 0u) << "a disabled channel is never matched";
  EXPECT_EQ(out[5], bits(1.5f) | 1) << "CH2 follows its tag";

  ASSERT_EQ(dm_ReadSavedValues("DEV", 2, false, out.data(), now.data(), 8), 0);
  EXPECT_EQ(out[2], bits(2.5f)) << "by position the value stays at channel 3";
  EXPECT_EQ(out[1], 1u) << "channel 2 is digital now: only bit 0 of the analog value";
  EXPECT_EQ(out[5], 0xFFFFFFFFu);
}

TEST_F(SavedValues, TagMatchIgnoresCaseAndUsesTheWholeTagFromTheTagFile) {
  std::vector<ChanRecord> r = {channel("LONGTAGNAME12A"), channel("LONGTAGNAME12B")};
  uint32_t values[] = {1, 2};
  ASSERT_EQ(dm_WriteSavedValues("D", 0, values, r.data(), 2), 0);
  std::vector<ChanRecord> now = {channel("longtagname12b"), channel("LongTagName12A")};
  uint32_t out[2];
  ASSERT_EQ(dm_ReadSavedValues("D", 0, true, out, now.data(), 2), 0);
  EXPECT_EQ(out[0], 2u);
  EXPECT_EQ(out[1], 1u);
}

TEST_F(SavedValues, ShortFileFailsByPositionAndMissingFileFails) {
  std::vector<ChanRecord> r = {channel("A"), channel("B")};
  uint32_t values[] = {5, 6};
  ASSERT_EQ(dm_WriteSavedValues("D", 0, values, r.data(), 2), 0);
  std::vector<ChanRecord> more = {channel("A"), channel("B"), channel("C")};
  uint32_t out[3];
  EXPECT_EQ(dm_ReadSavedValues("D", 0, false, out, more.data(), 3), -1);
  EXPECT_EQ(dm_ReadSavedValues("D", 0, true, out, more.data(), 3), 0) << "by tag reads what there is";
  EXPECT_EQ(out[2], 0u);
  EXPECT_EQ(dm_ReadSavedValues("NONE", 0, false, out, more.data(), 3), -1);
  EXPECT_EQ(errno, ENOENT);
  // A values file cut inside a record fails by tag too.
  ksptest::write_file(folder_ + "/D_ai.bin", read_file(folder_ + "/D_ai.bin").substr(0, 20));
  EXPECT_EQ(dm_ReadSavedValues("D", 0, true, out, more.data(), 3), -1);
}

TEST_F(SavedValues, ShortTagFileFailsByTag) {
  // The tag file ends before the values file: at the end of a record or
  // inside one, the read by tag fails; without a tag file it goes on.
  std::vector<ChanRecord> r = {channel("A"), channel("B"), channel("C")};
  uint32_t values[] = {5, 6, 7};
  for (size_t keep : {size_t{15}, size_t{20}, size_t{0}}) {
    ASSERT_EQ(dm_WriteSavedValues("D", 0, values, r.data(), 3), 0);
    const std::string tag = folder_ + "/D_ai.tag";
    ksptest::write_file(tag, read_file(tag).substr(0, keep));
    uint32_t out[3] = {};
    errno = 0;
    EXPECT_EQ(dm_ReadSavedValues("D", 0, true, out, r.data(), 3), -1) << keep;
    EXPECT_EQ(errno, EIO) << keep;
  }
  std::filesystem::remove(folder_ + "/D_ai.tag");
  uint32_t out[3] = {};
  EXPECT_EQ(dm_ReadSavedValues("D", 0, true, out, r.data(), 3), 0);
  EXPECT_EQ(out[2], 7u);
}

// Which values were saved under their channel's own tag: by position the
// record's 12 characters must be the channel's tag, by tag a record must
// have matched it. A tag file shorter than the values file is reported and
// left out when the caller asks what the read found, and the values file is
// read with its own 12 characters.
TEST_F(SavedValues, FoundMarksValuesSavedUnderTheChannelsTag) {
  const std::vector<ChanRecord> saved = {channel("PUMP1"), channel("VALVE2"), channel("FAN3")};
  uint32_t values[] = {1, 2, 3};
  ASSERT_EQ(dm_WriteSavedValues("D", 2, values, saved.data(), 3), 0);
  // Now: PUMP1 where it was, FAN3 renamed, VALVE2 moved to the end.
  const std::vector<ChanRecord> now = {channel("pump1"), channel("FAN4"), channel("VALVE2")};
  struct Case {
    bool by_tag;
    bool short_tag_file;
    std::vector<uint32_t> values;
    std::vector<uint8_t> found;
  };
  const Case cases[] = {
      {false, false, {1, 2, 3}, {1, 0, 0}},
      {true, false, {1, 0, 2}, {1, 0, 1}},
      {true, true, {1, 0, 2}, {1, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.by_tag ? "by tag" : "by position") + (c.short_tag_file ? ", short tag file" : ""));
    if (c.short_tag_file) {
      const std::string tag = folder_ + "/D_ao.tag";
      ksptest::write_file(tag, read_file(tag).substr(0, 30));
    }
    std::vector<uint32_t> out(3);
    std::vector<uint8_t> found(3, 9);
    DmSavedValuesRead read;
    read.found = found.data();
    ASSERT_EQ(dm_ReadSavedValues("D", 2, c.by_tag, out.data(), now.data(), 3, &read), 0);
    EXPECT_EQ(out, c.values);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(read.tag_error, c.short_tag_file ? EIO : 0);
  }
}

TEST_F(SavedValues, DeviceNamesThatLeaveTheFolderAreRefused) {
  std::vector<ChanRecord> r = {channel("A")};
  uint32_t v = 1;
  EXPECT_EQ(dm_WriteSavedValues("../x", 0, &v, r.data(), 1), -1);
  EXPECT_EQ(errno, EINVAL);
}

// Whatever sits under a saved-values name that is not a plain file of
// sensible size is refused at once: nothing blocks, no link is followed.
TEST_F(SavedValues, UnusableFilesAreRefusedWithoutBlocking) {
  std::vector<ChanRecord> r = {channel("A"), channel("B")};
  const std::string bin = folder_ + "/D_ai.bin";
  const std::string secret = path("secret");
  ksptest::write_file(secret, std::string(32, 'x'));
  struct Case {
    const char* name;
    std::function<void()> plant;
    int error;
  };
  const Case cases[] = {
      {"FIFO", [&] { ASSERT_EQ(mkfifo(bin.c_str(), 0660), 0); }, EINVAL},
      {"folder", [&] { std::filesystem::create_directory(bin); }, EINVAL},
      {"dangling link", [&] { std::filesystem::create_symlink(path("nothing"), bin); }, ELOOP},
      {"link to a file", [&] { std::filesystem::create_symlink(secret, bin); }, ELOOP},
      {"2 GB sparse file",
       [&] {
         ksptest::write_file(bin, "");
         ASSERT_EQ(truncate(bin.c_str(), 2L << 30), 0);
       },
       EFBIG},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(bin);
    c.plant();
    for (bool by_tag : {false, true}) {
      uint32_t out[2] = {7, 7};
      errno = 0;
      EXPECT_EQ(dm_ReadSavedValues("D", 0, by_tag, out, r.data(), 2), -1) << c.name;
      EXPECT_EQ(errno, c.error) << c.name;
    }
  }
  std::filesystem::remove_all(bin);
}

// A write replaces the files whole through a temporary file: a link under
// the name is replaced, never followed (its target, present or not, is left
// alone), records beyond the count written stay, and no temporary remains.
TEST_F(SavedValues, WritesReplaceTheFilesAndNeverFollowLinks) {
  std::vector<ChanRecord> r = {channel("A"), channel("B"), channel("C")};
  uint32_t three[] = {1, 2, 3};
  ASSERT_EQ(dm_WriteSavedValues("D", 0, three, r.data(), 3), 0);
  const std::string bin = folder_ + "/D_ai.bin", tag = folder_ + "/D_ai.tag";
  const std::string secret = path("secret"), missing = path("missing");
  ksptest::write_file(secret, "keep");
  std::filesystem::remove(bin);
  std::filesystem::create_symlink(secret, bin);
  std::filesystem::remove(tag);
  std::filesystem::create_symlink(missing, tag);

  uint32_t two[] = {8, 9};
  ASSERT_EQ(dm_WriteSavedValues("D", 0, two, r.data(), 2), 0);
  EXPECT_EQ(read_file(secret), "keep");
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_FALSE(std::filesystem::is_symlink(bin));
  struct stat st;
  ASSERT_EQ(stat(bin.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  uint32_t out[2] = {};
  ASSERT_EQ(dm_ReadSavedValues("D", 0, true, out, r.data(), 2), 0);
  EXPECT_EQ(out[0], 8u);
  EXPECT_EQ(out[1], 9u);

  // Rewritten over a sound file of three records: the third stays.
  ASSERT_EQ(dm_WriteSavedValues("D", 0, three, r.data(), 3), 0);
  ASSERT_EQ(dm_WriteSavedValues("D", 0, two, r.data(), 2), 0);
  uint32_t all[3] = {};
  ASSERT_EQ(dm_ReadSavedValues("D", 0, false, all, r.data(), 3), 0);
  EXPECT_EQ(all[0], 8u);
  EXPECT_EQ(all[2], 3u);
  for (const auto& e : std::filesystem::directory_iterator(folder_))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// The folder is made when it is missing.
TEST_F(SavedValues, MissingFolderIsMade) {
  std::filesystem::remove_all(folder_);
  std::vector<ChanRecord> r = {channel("A")};
  uint32_t v = 5;
  ASSERT_EQ(dm_WriteSavedValues("D", 2, &v, r.data(), 1), 0);
  EXPECT_TRUE(std::filesystem::exists(folder_ + "/D_ao.bin"));
}

// A writer killed before its rename leaves its temporary file: the next
// write of the same file removes those of processes that are gone, and
// leaves a running writer's alone.
TEST_F(SavedValues, TemporariesOfKilledWritersAreRemoved) {
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  waitpid(dead, nullptr, 0);
  const std::string left = folder_ + "/D_ai.bin.tmp." + std::to_string(dead);
  const std::string running = folder_ + "/D_ai.bin.tmp." + std::to_string(getppid());
  ksptest::write_file(left, "torn");
  ksptest::write_file(running, "being written");
  std::vector<ChanRecord> r = {channel("A")};
  uint32_t v = 1;
  ASSERT_EQ(dm_WriteSavedValues("D", 0, &v, r.data(), 1), 0);
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(running));
}

}  // namespace
