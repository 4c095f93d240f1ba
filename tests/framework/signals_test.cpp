#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "dm/platform.h"
#include "dm/signals.h"
#include "test_env.h"

namespace {

std::mutex g_lock;
std::condition_variable g_cv;
std::vector<int32_t> g_codes;

void record(int32_t code) {
  std::lock_guard<std::mutex> l(g_lock);
  g_codes.push_back(code);
  g_cv.notify_all();
}

bool wait_for_codes(size_t n, int ms = 5000) {
  std::unique_lock<std::mutex> l(g_lock);
  return g_cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return g_codes.size() >= n; });
}

// The thread each code was handed over on.
std::vector<std::thread::id> g_threads;
void record_thread(int32_t code) {
  {
    std::lock_guard<std::mutex> l(g_lock);
    g_threads.push_back(std::this_thread::get_id());
  }
  record(code);
}

std::vector<int32_t> codes() {
  std::lock_guard<std::mutex> l(g_lock);
  return g_codes;
}

class Signals : public ksptest::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    g_codes.clear();
    g_threads.clear();
  }
  void TearDown() override {
    dm_SignalClose();
    Sandbox::TearDown();
  }
  // Runs fn in a child process and returns its exit status.
  template <typename F>
  int in_child(F fn) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
  }
};

TEST_F(Signals, CrossProcessesThroughTheMailslot) {
  ASSERT_EQ(dm_SignalInit(record), nullptr);
  EXPECT_EQ(errno, 0);
  pid_t me = getpid();
  EXPECT_EQ(in_child([&] { return dm_SendSignal(me, 300) == 0 && dm_SendSignal(me, 302) == 0 ? 0 : 1; }), 0);
  ASSERT_TRUE(wait_for_codes(2));
  EXPECT_EQ(codes(), (std::vector<int32_t>{300, 302}));
}

// The run folder is removed under the reader (and made again, where a new
// server's processes bind their mailslots): closing the channel still ends
// its reader at once. Run in a child that a hang would leave to its alarm.
TEST_F(Signals, CloseEndsTheReaderWhenTheMailslotFolderWasRemoved) {
  const std::string run = root_ + "/RUN";
  setenv("KSP_RUN", run.c_str(), 1);
  for (const bool made_again : {false, true}) {
    SCOPED_TRACE(made_again);
    EXPECT_EQ(in_child([&] {
                alarm(20);
                if (dm_SignalInit(record) != nullptr || errno != 0) return 1;
                std::filesystem::remove_all(run);
                if (made_again) std::filesystem::create_directories(run + "/mailslot");
                dm_SignalClose();
                return 0;
              }),
              0);
  }
}

TEST_F(Signals, OnlyMessagesOfExactlyFourBytesAreSignals) {
  // Longer messages would be cut to their first 4 bytes, which read as a
  // scan here; they and shorter ones are dropped and counted.
  ASSERT_EQ(dm_SignalInit(record), nullptr);
  const std::string slot = "dm_" + std::to_string(getpid()) + ".slt";
  const int32_t longer[2] = {300, 302};
  const int32_t stop = 31;
  EXPECT_EQ(dm_MailslotWrite(slot.c_str(), longer, sizeof longer), static_cast<long>(sizeof longer));
  EXPECT_EQ(dm_MailslotWrite(slot.c_str(), &stop, 2), 2);
  EXPECT_EQ(dm_MailslotWrite(slot.c_str(), &stop, 0), 0);
  EXPECT_EQ(dm_MailslotWrite(slot.c_str(), &stop, sizeof stop), static_cast<long>(sizeof stop));
  ASSERT_TRUE(wait_for_codes(1));
  EXPECT_FALSE(wait_for_codes(2, 200));
  EXPECT_EQ(codes(), (std::vector<int32_t>{31}));
  EXPECT_EQ(dm_SignalsDropped(), 3u);
}

TEST_F(Signals, GateHoldsDeliveriesUntilWait) {
  ASSERT_EQ(dm_SignalInit(record), nullptr);
  ASSERT_EQ(dm_SignalHold(1), 0);
  pid_t me = getpid();
  EXPECT_EQ(in_child([&] { return dm_SendSignal(me, 31) == 0 ? 0 : 1; }), 0);
  EXPECT_FALSE(wait_for_codes(1, 200));  // held behind the gate
  dm_SignalWait(5000);                   // opens the gate; returns on delivery
  EXPECT_EQ(codes(), (std::vector<int32_t>{31}));
}

TEST_F(Signals, HoldReleasedByHoldZero) {
  ASSERT_EQ(dm_SignalInit(record), nullptr);
  ASSERT_EQ(dm_SignalHold(1), 0);
  pid_t me = getpid();
  EXPECT_EQ(in_child([&] { return dm_SendSignal(me, 303) == 0 ? 0 : 1; }), 0);
  EXPECT_FALSE(wait_for_codes(1, 200));
  ASSERT_EQ(dm_SignalHold(0), 0);
  ASSERT_TRUE(wait_for_codes(1));
  EXPECT_EQ(codes(), (std::vector<int32_t>{303}));
}

TEST_F(Signals, OwnProcessIsDeliveredAtOnce) {
  ASSERT_EQ(dm_SignalInit(record), nullptr);
  ASSERT_EQ(dm_SendSignal(getpid(), 304), 0);
  EXPECT_EQ(codes(), (std::vector<int32_t>{304}));
}

TEST_F(Signals, WaitTimesOutWithoutSignal) {
  ASSERT_EQ(dm_SignalInit(record), nullptr);
  EXPECT_EQ(dm_SignalWaitTicks(2), 0);
  EXPECT_TRUE(codes().empty());
}

TEST_F(Signals, ReplacingTheHandlerReturnsThePrevious) {
  ASSERT_EQ(dm_SignalInit(record), nullptr);
  auto other = [](int32_t) {};
  EXPECT_EQ(dm_SignalInit(other), record);
  EXPECT_EQ(dm_SignalInit(record), other);
}

TEST_F(Signals, WithoutChannel) {
  EXPECT_EQ(dm_SignalHold(1), -1);
  EXPECT_EQ(dm_SignalWait(1), 0);
  // No mailslot for this process id: the send fails.
  EXPECT_EQ(dm_SendSignal(getpid(), 300), -1);
}

TEST_F(Signals, SignalFromAnotherUserIsDropped) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to send as another user";
  ASSERT_EQ(dm_SignalInit(record), nullptr);
  // The mailslot folder must be reachable by the other user for the test.
  chmod(dir_.c_str(), 0755);
  chmod(root_.c_str(), 0755);
  chmod((root_ + "/RUN").c_str(), 0755);
  chmod((root_ + "/RUN/mailslot").c_str(), 0755);
  chmod(dm_MailslotPath(("dm_" + std::to_string(getpid()) + ".slt").c_str()).c_str(), 0666);
  pid_t me = getpid();
  EXPECT_EQ(in_child([&] {
              if (setgid(65534) != 0 || setuid(65534) != 0) return 2;
              return dm_SendSignal(me, 300) == 0 ? 0 : 1;
            }),
            0);
  EXPECT_EQ(in_child([&] { return dm_SendSignal(me, 302) == 0 ? 0 : 1; }), 0);
  ASSERT_TRUE(wait_for_codes(1));
  EXPECT_FALSE(wait_for_codes(2, 200));
  EXPECT_EQ(codes(), (std::vector<int32_t>{302}));
}

TEST_F(Signals, StuckReceiverBoundsTheSender) {
  // A receiver that never reads: its queue fills and the sender gives up
  // after about a second instead of blocking forever.
  int fd = dm_MailslotCreate("stuck");
  ASSERT_GE(fd, 0);
  int32_t code = 1;
  int failures = 0;
  for (int i = 0; i < 2000 && failures == 0; ++i)
    if (dm_MailslotWrite("stuck", &code, sizeof code) < 0) ++failures;
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(errno, ETIMEDOUT);
  dm_MailslotClose(fd, "stuck");
}

// The writer keeps a socket connected to each mailslot it wrote to: a
// receiver that goes away makes the next write fail, and one made again at
// the same name gets the writes after it.
TEST_F(Signals, AReceiverMadeAgainGetsTheWritesAfterIt) {
  int fd = dm_MailslotCreate("again");
  ASSERT_GE(fd, 0);
  int32_t code = 7, got = 0;
  ASSERT_EQ(dm_MailslotWrite("again", &code, sizeof code), static_cast<long>(sizeof code));
  ASSERT_EQ(dm_MailslotRead(fd, &got, sizeof got, 1000), static_cast<long>(sizeof got));
  dm_MailslotClose(fd, "again");
  EXPECT_EQ(dm_MailslotWrite("again", &code, sizeof code), -1) << "nobody receives";
  EXPECT_EQ(dm_MailslotPost("again", &code, sizeof code), -1);
  for (int round = 0; round < 2; ++round) {  // the old receiver is gone, then a replaced one
    SCOPED_TRACE(round);
    fd = dm_MailslotCreate("again");
    ASSERT_GE(fd, 0);
    code = 8 + round;
    EXPECT_EQ(dm_MailslotWrite("again", &code, sizeof code), static_cast<long>(sizeof code));
    got = 0;
    EXPECT_EQ(dm_MailslotRead(fd, &got, sizeof got, 1000), static_cast<long>(sizeof got));
    EXPECT_EQ(got, code);
    dm_MailslotClose(fd, "again");
  }
}

TEST_F(Signals, ChangeNoticesToAStuckReceiverAreDroppedNotAwaited) {
  // A subscriber that stopped reading (a stopped process): once its queue is
  // full a posted notice fails at once with EAGAIN; a sent signal would
  // wait for room and end in ETIMEDOUT.
  constexpr int kStuckPid = 4000001;
  const std::string name = "dm_" + std::to_string(kStuckPid) + ".slt";
  int fd = dm_MailslotCreate(name.c_str());
  ASSERT_GE(fd, 0);
  int posted = 0;
  while (posted < 2000 && dm_PostSignal(kStuckPid, 32) == 0) ++posted;
  EXPECT_GT(posted, 0);
  EXPECT_LT(posted, 2000);
  EXPECT_EQ(errno, EAGAIN);
  int32_t code = 0;
  EXPECT_EQ(dm_MailslotRead(fd, &code, sizeof code, 0), static_cast<long>(sizeof code));
  EXPECT_EQ(code, 32);
  dm_MailslotClose(fd, name.c_str());
}

// One code to many processes in one go (more than one batch of them):
// every receiver that lives gets it exactly once, wherever the ones that
// fail stand; each failure is its own, with its own error: a mailslot that
// is gone, a socket file nobody is bound to any more, a stuck receiver
// whose queue is full (waited for, then given up), no process at all. The
// own process gets its code at once.
TEST_F(Signals, SentToEachReachesEveryReceiverPastTheOnesThatFail) {
  ASSERT_EQ(dm_SignalInit(record), nullptr);
  enum Kind { kLives, kGone, kUnbound, kStuck, kSelf, kNone };
  constexpr int kCount = 70;
  std::vector<Kind> kinds(kCount, kLives);
  kinds[0] = kGone;
  kinds[5] = kUnbound;
  kinds[62] = kSelf;
  kinds[63] = kStuck;
  kinds[64] = kGone;
  kinds[65] = kNone;
  kinds[69] = kUnbound;
  const std::string folder = dm_MailslotPath("");
  std::vector<int> pids(kCount), fds(kCount, -1);
  for (int i = 0; i < kCount; ++i) {
    pids[i] = kinds[i] == kSelf ? getpid() : kinds[i] == kNone ? 0 : 4000200 + i;
    const std::string name = "dm_" + std::to_string(pids[i]) + ".slt";
    if (kinds[i] == kLives || kinds[i] == kStuck) {
      fds[i] = dm_MailslotCreate(name.c_str());
      ASSERT_GE(fds[i], 0) << i;
    }
    if (kinds[i] == kStuck)
      while (dm_PostSignal(pids[i], 1) == 0) {
      }
  }
  for (int i = 0; i < kCount; ++i)
    if (kinds[i] == kUnbound) {  // as a killed receiver leaves it, made after the last mailslot
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      snprintf(a.sun_path, sizeof a.sun_path, "%s/dm_%d.slt", folder.c_str(), pids[i]);
      const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      close(fd);
    }
  std::vector<int> errors(kCount, -2);
  const int got = dm_SendSignalEach(pids.data(), kCount, 300, errors.data());
  int lives = 0;
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    switch (kinds[i]) {
      case kLives: {
        ++lives;
        EXPECT_EQ(errors[i], 0);
        int32_t code = 0;
        EXPECT_EQ(dm_MailslotRead(fds[i], &code, sizeof code, 0), static_cast<long>(sizeof code));
        EXPECT_EQ(code, 300);
        EXPECT_EQ(dm_MailslotRead(fds[i], &code, sizeof code, 0), 0) << "sent twice";
        break;
      }
      case kGone:
        EXPECT_EQ(errors[i], ENOENT);
        break;
      case kUnbound:
        EXPECT_EQ(errors[i], ECONNREFUSED);
        break;
      case kStuck:
        EXPECT_EQ(errors[i], ETIMEDOUT);
        break;
      case kSelf:
        EXPECT_EQ(errors[i], 0);
        break;
      case kNone:
        EXPECT_EQ(errors[i], EINVAL);
        break;
    }
  }
  EXPECT_EQ(got, lives + 1);
  ASSERT_TRUE(wait_for_codes(1));
  EXPECT_EQ(codes(), (std::vector<int32_t>{300}));
  for (int i = 0; i < kCount; ++i)
    if (fds[i] >= 0) dm_MailslotClose(fds[i], ("dm_" + std::to_string(pids[i]) + ".slt").c_str());
}

// Codes sent in one go wait in their receivers' queues until read, and
// count against the sending socket's buffer meanwhile: receivers slow to
// read fill it, and the codes after that must still go out.
TEST_F(Signals, SentToEachGoesOnWhenUnreadCodesFillTheSendersBuffer) {
  constexpr int kReceivers = 100, kRounds = 10;  // within a receiver's queue
  std::vector<int> pids(kReceivers), fds(kReceivers);
  for (int i = 0; i < kReceivers; ++i) {
    pids[i] = 4000400 + i;
    fds[i] = dm_MailslotCreate(("dm_" + std::to_string(pids[i]) + ".slt").c_str());
    ASSERT_GE(fds[i], 0);
  }
  std::vector<int> errors(kReceivers);
  for (int round = 0; round < kRounds; ++round) {
    EXPECT_EQ(dm_SendSignalEach(pids.data(), kReceivers, 300 + round, errors.data()), kReceivers) << round;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), 0), kReceivers) << round;
  }
  for (int i = 0; i < kReceivers; ++i) {
    for (int round = 0; round < kRounds; ++round) {
      int32_t code = 0;
      EXPECT_EQ(dm_MailslotRead(fds[i], &code, sizeof code, 0), static_cast<long>(sizeof code));
      EXPECT_EQ(code, 300 + round) << i;
    }
    dm_MailslotClose(fds[i], ("dm_" + std::to_string(pids[i]) + ".slt").c_str());
  }
}

// A killed process leaves its signal mailslot behind: the next mailslot
// made in the folder removes the sockets of processes that are gone, and
// only those.
TEST_F(Signals, StaleMailslotsOfDeadProcessesAreRemoved) {
  const pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  waitpid(dead, nullptr, 0);
  const std::string folder = dm_MailslotPath("");
  std::filesystem::create_directories(folder);
  auto bound = [&](const std::string& name) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s/%s", folder.c_str(), name.c_str());
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << name;
    close(fd);  // the file stays, as after a kill
  };
  const std::string stale = "dm_" + std::to_string(dead) + ".slt";
  const std::string living = "dm_" + std::to_string(getppid()) + ".slt";
  const std::string other = "dm_" + std::to_string(dead) + ".slt.keep";
  bound(stale);
  bound(living);
  bound(other);
  const int fd = dm_MailslotCreate("xalarms");
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(std::filesystem::exists(folder + "/" + stale));
  EXPECT_TRUE(std::filesystem::exists(folder + "/" + living));
  EXPECT_TRUE(std::filesystem::exists(folder + "/" + other));
  dm_MailslotClose(fd, "xalarms");
}

}  // namespace

namespace {

// Signals the process takes itself: the owning thread's waits hand each
// code over, in order, on that thread; nothing is taken while it does not
// wait (the codes wait in the mailslot, none lost); a code of another size
// is dropped and counted; a code the process sends itself from another
// thread ends the owner's wait; giving the signals back lets the reader
// thread take them again.
TEST_F(Signals, OwnedSignalsAreTakenByTheOwnerInItsWaits) {
  ASSERT_EQ(dm_SignalInit(record_thread), nullptr);
  pollfd fds[2];
  EXPECT_EQ(dm_SignalPollFds(fds), 0);
  ASSERT_EQ(dm_SignalOwn(1), 0);
  EXPECT_EQ(dm_SignalOwned(), 1);
  ASSERT_EQ(dm_SignalPollFds(fds), 2);
  const pid_t me = getpid();
  const std::string slot = "dm_" + std::to_string(me) + ".slt";
  EXPECT_EQ(in_child([&] {
              const char odd[3] = {1, 2, 3};
              return dm_SendSignal(me, 300) == 0 && dm_MailslotWrite(slot.c_str(), odd, 3) == 3 &&
                             dm_SendSignal(me, 302) == 0
                         ? 0
                         : 1;
            }),
            0);
  // Sent, not yet taken: nobody but the owner reads the mailslot.
  EXPECT_TRUE(codes().empty());
  EXPECT_EQ(poll(fds, 2, 0), 1);
  EXPECT_EQ(dm_SignalWait(5000), 0);
  EXPECT_EQ(codes(), (std::vector<int32_t>{300, 302}));
  EXPECT_EQ(dm_SignalsDropped(), 1u);
  {
    std::lock_guard<std::mutex> l(g_lock);
    for (const auto& id : g_threads) EXPECT_EQ(id, std::this_thread::get_id());
  }
  // A sleep takes what arrives and sleeps on.
  EXPECT_EQ(in_child([&] { return dm_SendSignal(me, 303); }), 0);
  EXPECT_EQ(dm_SignalSleep(20), 0);
  EXPECT_EQ(codes().back(), 303);
  // The own process's signal from another thread ends the owner's wait.
  std::thread other([&] {
    poll(nullptr, 0, 50);
    dm_SendSignal(me, 304);
  });
  EXPECT_EQ(dm_SignalWait(0), 0);
  other.join();
  EXPECT_EQ(codes().back(), 304);
  // Given back: the reader thread takes them again.
  ASSERT_EQ(dm_SignalOwn(0), 0);
  EXPECT_EQ(dm_SignalOwned(), 0);
  EXPECT_EQ(in_child([&] { return dm_SendSignal(me, 305); }), 0);
  ASSERT_TRUE(wait_for_codes(5));
  std::lock_guard<std::mutex> l(g_lock);
  EXPECT_EQ(g_codes.back(), 305);
  EXPECT_NE(g_threads.back(), std::this_thread::get_id());
}

// While signals are owned, a wait with a descriptor serves it (ready is
// called on input and when it is due) until a signal ends the wait.
int g_ready_calls = 0;
int g_ready_fd = -1;
int ready_once(int* due_ms) {
  ++g_ready_calls;
  char b[8];
  [[maybe_unused]] ssize_t n = read(g_ready_fd, b, sizeof b);
  *due_ms = -1;
  return g_ready_fd;
}

TEST_F(Signals, OwnedWaitServesADescriptorUntilASignal) {
  ASSERT_EQ(dm_SignalInit(record), nullptr);
  ASSERT_EQ(dm_SignalOwn(1), 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  g_ready_fd = p[0];
  g_ready_calls = 0;
  ASSERT_EQ(write(p[1], "x", 1), 1);
  const pid_t me = getpid();
  std::thread sender([&] {
    poll(nullptr, 0, 50);
    dm_SendSignal(me, 300);
  });
  EXPECT_EQ(dm_SignalWaitWith(0, p[0], 10, ready_once), 0);
  sender.join();
  EXPECT_GE(g_ready_calls, 1);
  EXPECT_EQ(codes(), (std::vector<int32_t>{300}));
  close(p[0]);
  close(p[1]);
}

}  // namespace
