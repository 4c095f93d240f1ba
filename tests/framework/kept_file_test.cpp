// Whole-file replacement of kept files: writers on several threads of one
// process and writers killed at any moment leave a whole file, never a torn
// one, and no temporary file stays behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dm/kept_file.h"
#include "killed_writer.h"
#include "process.h"
#include "test_env.h"

namespace {

class KeptFile : public ksptest::Sandbox {
 protected:
  // Files of the folder other than `path` whose name starts with its name.
  std::vector<std::string> leftovers(const std::string& path) {
    std::vector<std::string> out;
    const std::string name = std::filesystem::path(path).filename();
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      const std::string n = e.path().filename();
      if (n != name && n.rfind(name, 0) == 0) out.push_back(n);
    }
    return out;
  }
};

// Two threads replacing one file: each write succeeds and lands whole; a
// thread never removes or renames the other's temporary file.
TEST_F(KeptFile, ThreadsWritingOneFileEachWriteWhole) {
  const std::string path = this->path("shared.bin");
  const std::string contents[2] = {std::string(256 * 1024, 'a'), std::string(128 * 1024, 'b')};
  std::atomic<int> failures{0};
  std::atomic<int> first_errno{0};
  auto writer = [&](int which) {
    for (int i = 0; i < 200; ++i)
      if (dm_KeepFile(path.c_str(), contents[which].data(), contents[which].size()) != 0) {
        int none = 0;
        first_errno.compare_exchange_strong(none, errno);
        ++failures;
      }
  };
  std::thread a(writer, 0), b(writer, 1);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0) << strerror(first_errno.load());
  const std::string now = ksptest::read_file(path);
  EXPECT_TRUE(now == contents[0] || now == contents[1]) << now.size();
  EXPECT_EQ(leftovers(path), std::vector<std::string>{});
}

// A writer killed with SIGKILL at any point of its writes leaves the old
// file or the new one; its temporary file is removed by the next writer.
TEST_F(KeptFile, AWriterKilledAnywhereLeavesAWholeFile) {
  const std::string path = this->path("kept.bin");
  const std::string contents[2] = {std::string(512 * 1024, 'x'), std::string(300 * 1024, 'y')};
  ASSERT_EQ(dm_KeepFile(path.c_str(), contents[0].data(), contents[0].size()), 0);
  ksptest::kill_while_writing(
      20,
      [&](int i) {
        const std::string& c = contents[i % 2];
        if (dm_KeepFile(path.c_str(), c.data(), c.size()) != 0) _exit(1);
      },
      [&]() -> std::string {
        const std::string now = ksptest::read_file(path);
        return now == contents[0] || now == contents[1] ? "" : std::to_string(now.size()) + " bytes";
      });
  ASSERT_EQ(dm_KeepFile(path.c_str(), contents[0].data(), contents[0].size()), 0);
  EXPECT_EQ(leftovers(path), std::vector<std::string>{});
}

}  // namespace
