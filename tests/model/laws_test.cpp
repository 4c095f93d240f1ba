/*
 * Tests the conversion-law store, a CALIB.TXT text file in each sandbox folder, through its save,
 * find, list and delete calls and through the loader that ties channel records to laws. Each test
 * builds the file either with earlier saves or with a direct write, then checks the file's bytes,
 * the returned codes and the out-counts. A save takes an optional old name for a rename, an
 * optional overwrite question, and optional pointers that receive how many lines were replaced and
 * written.
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "dm/chanrecord.h"
#include "imp/chan_hw.h"
#include "imp/conversion_law.h"
#include "test_env.h"

namespace {

using ksptest::read_file;
using ksptest::write_file;

// Builds a law from six coefficients. The brace-initialisation zeroes the rest, the name included.
// In the file the fields run f, e, d, c, b, a, so a is the r^5 coefficient.
ConversionLaw law(double a, double b, double c, double d, double e, double f) {
  ConversionLaw l{};
  l.a = a, l.b = b, l.c = c, l.d = d, l.e = e, l.f = f;
  return l;
}

class Laws : public ksptest::Sandbox {
 protected:
  std::string calib() { return read_file(dir_ + "/CALIB.TXT"); }
  int questions = 0;
  // The callback counts each time it is asked and always gives the same answer, so a test can
  // check both whether a save asked and what a refusal leaves behind.
  OverwriteQuestion answer(bool yes) {
    return [this, yes](const std::string&) {
      ++questions;
      return yes;
    };
  }
};

TEST_F(Laws, AddingToAnEmptyFolderWritesTheLine) {
  // Starting at -1 shows the save really set both counts.
  int replaced = -1, written = -1;
  // With no earlier line of that name there is nothing to ask, so the question is never put. Each
  // coefficient is written in exponent form with eleven decimals.
  ASSERT_EQ(save_conversion_law(dir_, "PT1", law(0, 0, 0, 0.5, 2, 1), nullptr, answer(true), &replaced, &written), 0);
  EXPECT_EQ(calib(),
            "PT1 1.00000000000e+00 2.00000000000e+00 5.00000000000e-01 0.00000000000e+00 0.00000000000e+00 "
            "0.00000000000e+00\n");
  EXPECT_EQ(replaced, 0);
  EXPECT_EQ(written, 1);
  EXPECT_EQ(questions, 0);
  // A finished save leaves no temporary file beside CALIB.TXT.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/CALIB.TMP"));
}

TEST_F(Laws, OverwriteAsksAndKeepsThePlace) {
  save_conversion_law(dir_, "PT1", law(0, 0, 0, 0, 1, 0), nullptr, nullptr, nullptr, nullptr);
  save_conversion_law(dir_, "K2", law(0, 0, 0, 0, 2, 0), nullptr, nullptr, nullptr, nullptr);
  int replaced = 0, written = 0;
  // Names match case-blind, so "pt1" finds "PT1" and asks once. Answering no writes nothing.
  ASSERT_EQ(save_conversion_law(dir_, "pt1", law(0, 0, 0, 0, 3, 0), nullptr, answer(false), &replaced, &written), 0);
  EXPECT_EQ(questions, 1);
  EXPECT_EQ(written, 0);
  ConversionLaw found;
  ASSERT_EQ(find_conversion_law(dir_, "Pt1", &found), 0);
  EXPECT_EQ(found.e, 1.0);  // No keeps the old coefficients
  ASSERT_EQ(save_conversion_law(dir_, "pt1", law(0, 0, 0, 0, 3, 0), nullptr, answer(true), &replaced, &written), 0);
  EXPECT_EQ(replaced, 1);
  EXPECT_EQ(written, 1);
  // The replaced line stays first, ahead of K2, but takes the caller's spelling.
  EXPECT_EQ(calib().rfind("pt1 ", 0), 0u);  // in place, under the new spelling
  ASSERT_EQ(find_conversion_law(dir_, "PT1", &found), 0);
  EXPECT_EQ(found.e, 3.0);
}

TEST_F(Laws, RenamedLawDropsItsOldLineAndGoesToTheEnd) {
  save_conversion_law(dir_, "A1", law(0, 0, 0, 0, 1, 0), nullptr, nullptr, nullptr, nullptr);
  save_conversion_law(dir_, "B1", law(0, 0, 0, 0, 2, 0), nullptr, nullptr, nullptr, nullptr);
  int replaced = 0, written = 0;
  // Passing old name "a1" drops A1 (matched case-blind) and appends C1 at the end. No question is
  // asked because C1 is a new name, and replaced counts the dropped line.
  ASSERT_EQ(save_conversion_law(dir_, "C1", law(0, 0, 0, 0, 9, 0), "a1", nullptr, &replaced, &written), 0);
  std::vector<ConversionLaw> all;
  ASSERT_EQ(list_conversion_laws(dir_, &all), 0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_STREQ(all[0].name, "B1");
  EXPECT_STREQ(all[1].name, "C1");
  EXPECT_EQ(replaced, 1);
}

TEST_F(Laws, DeleteAndMissingNames) {
  save_conversion_law(dir_, "A1", law(0, 0, 0, 0, 1, 0), nullptr, nullptr, nullptr, nullptr);
  std::string before = calib();
  // An absent name gives -1 and leaves the file untouched.
  EXPECT_EQ(delete_conversion_law(dir_, "ZZ"), -1);  // removed meanwhile: file unchanged
  EXPECT_EQ(calib(), before);
  EXPECT_EQ(delete_conversion_law(dir_, "a1"), 0);
  // Deleting the last law leaves an empty file, not a missing one.
  EXPECT_EQ(calib(), "");
  ConversionLaw found;
  EXPECT_EQ(find_conversion_law(dir_ + "/nowhere", "A1", &found), -1);
}

TEST_F(Laws, ReadersStopAtABadLineAndAcceptLongNames) {
  write_file(dir_ + "/CALIB.TXT",
             "pt1xtralongname   1e0 2e0 3e0 4e0 5e0 6.000000000000e+000\n\nK 1 2 3 4 5 6\nbroken 1 2\nAFTER 1 2 3 4 5 6\n");
  std::vector<ConversionLaw> all;
  ASSERT_EQ(list_conversion_laws(dir_, &all), 0);
  ASSERT_EQ(all.size(), 2u);
  // A stored name keeps only its first four characters.
  EXPECT_STREQ(all[0].name, "pt1x");
  EXPECT_EQ(all[0].a, 6.0);  // the last field is the r^5 coefficient
  EXPECT_EQ(all[0].f, 1.0);
  // With coefficients f=1 through a=6 and r=2, the result is 192+80+32+12+4+1 = 321.
  EXPECT_DOUBLE_EQ(conversion_law_apply(all[1], 2.0), 6 * 32 + 5 * 16 + 4 * 8 + 3 * 4 + 2 * 2 + 1);
  ConversionLaw found;
  EXPECT_EQ(find_conversion_law(dir_, "AFTER", &found), -1);
  // The file holds "pt1xtralongname", and find compares the whole of it against "pt1x".
  EXPECT_EQ(find_conversion_law(dir_, "pt1x", &found), -1);  // find compares whole names
}

// An update never drops what it cannot read: a line that does not parse
// (which every reader stops at) refuses the update and leaves the file as
// it was, instead of losing it and every law after it.
TEST_F(Laws, UpdatesRefuseAFileWithALineThatDoesNotParse) {
  const std::string text = "A1 0 1 0 0 0 0\nbroken 1 2\nB1 0 2 0 0 0 0\n";
  const struct {
    const char* what;
    std::function<int()> update;
  } updates[] = {
      {"add", [&] { return save_conversion_law(dir_, "C1", law(0, 0, 0, 0, 3, 0), nullptr, nullptr, nullptr, nullptr); }},
      {"replace", [&] { return save_conversion_law(dir_, "A1", law(0, 0, 0, 0, 3, 0), nullptr, answer(true), nullptr, nullptr); }},
      {"rename", [&] { return save_conversion_law(dir_, "C1", law(0, 0, 0, 0, 3, 0), "A1", nullptr, nullptr, nullptr); }},
      {"delete", [&] { return delete_conversion_law(dir_, "A1"); }},
  };
  for (const auto& u : updates) {
    SCOPED_TRACE(u.what);
    write_file(dir_ + "/CALIB.TXT", text);
    // errno is cleared first so that EBADMSG can only have come from the update.
    errno = 0;
    EXPECT_EQ(u.update(), -1);
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_EQ(calib(), text);
  }
}

// Every update replaces CALIB.TXT in one rename: the name never stands
// without a file (a reader or a crash in between would find no laws), and
// no temporary file stays behind.
TEST_F(Laws, CalibTxtIsNeverMissingDuringAnUpdate) {
  save_conversion_law(dir_, "A1", law(0, 0, 0, 0, 1, 0), nullptr, nullptr, nullptr, nullptr);
  // Non-blocking, so the read loop ends once the queued events are drained.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir_.c_str(), IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO), 0);
  // The three updates are an add, a replace and a delete. The first save happened before the watch
  // and is not counted.
  ASSERT_EQ(save_conversion_law(dir_, "B1", law(0, 0, 0, 0, 2, 0), nullptr, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(save_conversion_law(dir_, "a1", law(0, 0, 0, 0, 3, 0), nullptr, answer(true), nullptr, nullptr), 0);
  ASSERT_EQ(delete_conversion_law(dir_, "B1"), 0);
  std::vector<std::string> gone, arrived;
  // Aligned so that each event header can be read in place.
  alignas(inotify_event) char buf[8192];
  ssize_t n;
  while ((n = read(watch, buf, sizeof buf)) > 0)
    for (char* p = buf; p < buf + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      const std::string name = e->len ? e->name : "";
      if (e->mask & (IN_DELETE | IN_MOVED_FROM)) gone.push_back(name);
      if (e->mask & IN_MOVED_TO) arrived.push_back(name);
      // Each event is a header followed by len bytes of name.
      p += sizeof(inotify_event) + e->len;
    }
  close(watch);
  EXPECT_EQ(std::count(gone.begin(), gone.end(), "CALIB.TXT"), 0);
  // Each of the three updates puts the file in place with one rename.
  EXPECT_EQ(std::count(arrived.begin(), arrived.end(), "CALIB.TXT"), 3);
  // No other file whose name starts with CALIB remains.
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    EXPECT_TRUE(e.path().filename() == "CALIB.TXT" || e.path().filename().string().rfind("CALIB", 0) != 0)
        << e.path();
  std::vector<ConversionLaw> all;
  ASSERT_EQ(list_conversion_laws(dir_, &all), 0);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].e, 3.0);
}

TEST_F(Laws, ScannerMatchesFourCharactersCaseBlind) {
  write_file(dir_ + "/CALIB.TXT", "pt1x 0 1 0 0 0 0\nK2 0 2 0 0 0 0\n");
  std::vector<ChanRecord> records(4);
  // Zeroing pads each LawName, so a name shorter than four characters ends in zeros.
  memset(records.data(), 0, sizeof(ChanRecord) * records.size());
  imp_analogue_hw(&records[0])->Mode = IMP_MODE_LAW;
  // All four bytes are used and there is no terminator.
  memcpy(imp_analogue_hw(&records[0])->LawName, "PT1X", 4);
  imp_analogue_hw(&records[1])->Mode = 0;  // no law bit: not matched
  memcpy(imp_analogue_hw(&records[1])->LawName, "K2", 2);
  imp_analogue_hw(&records[2])->Mode = IMP_MODE_LAW;
  memcpy(imp_analogue_hw(&records[2])->LawName, "k2", 2);
  imp_analogue_hw(&records[3])->Mode = IMP_MODE_LAW;
  memcpy(imp_analogue_hw(&records[3])->LawName, "PT1", 3);  // a shorter name: not pt1x
  ConversionLawTable table;
  int index[4];
  // index[i] gets the table position of record i's law, or -1.
  ASSERT_EQ(load_channel_laws(table, dir_, 4, records.data(), index), 0);
  EXPECT_EQ(index[0], 0);
  EXPECT_EQ(index[1], -1);
  EXPECT_EQ(index[2], 1);
  EXPECT_EQ(index[3], -1);
  std::filesystem::remove(dir_ + "/CALIB.TXT");
  // With the file gone, the call still succeeds, but it empties the table and resets every index.
  ASSERT_EQ(load_channel_laws(table, dir_, 4, records.data(), index), 0);  // no file: no laws
  EXPECT_TRUE(table.laws.empty());
  EXPECT_EQ(index[0], -1);
}

}  // namespace
