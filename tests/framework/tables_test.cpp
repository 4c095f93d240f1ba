/*
 * Exercises the shared-table layer in a sandbox: tables are built with the ksp builders, then
 * opened, searched, locked and signalled through the dm_ calls. Before each case the Tables
 * fixture creates a device table with two entries, a processor table of three, and the AI and DI
 * channel tables. The cases check per-process caching of mappings, refusal of truncated or
 * undersized objects, device and processor search, index numbering, nested and cross-process
 * locking, and read ranges. Notify installs a handler whose received codes are compared after
 * dm_NotifyTable, and Subscription checks which entries unsubscribing frees.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "dm/platform.h"
#include "dm/signals.h"
#include "dm/table_subscription.h"
#include "dm/tables.h"
#include "ksp/table_builder.h"
#include "test_env.h"

namespace {

// Every case starts from the same tables; an ASSERT in SetUp stops the case if any of them cannot
// be created.
class Tables : public ksptest::Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    ksp::DeviceSpec imp2{"IMP", "Boiler pods", 2, "IMP_2", {"AI", "DI", "", "", ""}, "S2"};
    ksp::DeviceSpec imp3{"imp", "Turbine pods", 3, "IMP_3", {"BI", "", "", "", ""}, "S3"};
    // imp3 is passed first, so it becomes device 0 and imp2 device 1; the index and status-prefix
    // checks below rely on this order.
    ASSERT_NE(ksp::create_device_table({imp3, imp2}), nullptr);
    // These three processors take table indexes 0 to 2, ahead of every device.
    ASSERT_NE(ksp::create_processor_table({{"ALARM", "Alarms", "AL", 0, 1, 0, 0},
                                           {"DERIVED", "Derived", "DV", 1, 1, 0, 0},
                                           {"MODBUS1", "Modbus", "MB", 3, 1, 0, 0}}),
              nullptr);
    // AI gets 40 channels, the upper bound that ReadValuesChecksTheRange probes.
    ASSERT_EQ(ksp::create_channel_tables({"AI", 40, 8}), 0);
    ASSERT_EQ(ksp::create_channel_tables({"DI", 16, 4}), 0);
  }
};

TEST_F(Tables, OpenFindsCreatedTablesOncePerProcess) {
  void* a = dm_OpenSharedTable("dm_AI");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(dm_OpenSharedTable("dm_AI"), a);
  // The lowercase prefix resolves to the same mapping as the full name "dm_AI".
  EXPECT_EQ(dm_ValueTable("ai"), a);
  EXPECT_NE(dm_ConfTable("AI"), nullptr);
  EXPECT_NE(dm_EventTable("AI"), nullptr);
  EXPECT_EQ(dm_OpenSharedTable("dm_ZZ"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(dm_ValueTable("ZZ"), nullptr);
  // A 32-character name is refused with ENAMETOOLONG instead of being looked up.
  EXPECT_EQ(dm_OpenSharedTable(std::string(32, 'x').c_str()), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(Tables, TableMadeAfreshReplacesTheOldMapping) {
  // A server that first looked at an earlier server's table, then makes
  // its own under the same name, must use its own from then on.
  void* old_table = dm_OpenSharedTable("dm_device");
  ASSERT_NE(old_table, nullptr);
  ASSERT_EQ(dm_DeviceCount(), 2);
  ksp::DeviceSpec imp4{"IMP", "Mill pods", 4, "IMP_4", {"AI", "", "", "", ""}, "S4"};
  // Creating again under the same name gives a different object, and the cache must switch to it,
  // as the next lookup checks.
  void* fresh = ksp::create_device_table({imp4});
  ASSERT_NE(fresh, nullptr);
  ASSERT_NE(fresh, old_table);
  EXPECT_EQ(dm_OpenSharedTable("dm_device"), fresh);
  // The count now comes from the fresh table, which holds only imp4.
  EXPECT_EQ(dm_DeviceCount(), 1);
  ASSERT_NE(dm_FindDevice("IMP", 4), nullptr);
  // Its lock is the new object's mutex, the one other processes open.
  ASSERT_EQ(dm_LockTable(fresh), 0);
  pthread_mutex_t* shared = dm_MutexOpen("dm_device");
  ASSERT_NE(shared, nullptr);
  int other = 0;
  // The trylock runs on another thread: EBUSY shows that dm_LockTable holds the very mutex that
  // dm_MutexOpen returns.
  std::thread([&] { other = pthread_mutex_trylock(shared); }).join();
  EXPECT_EQ(other, EBUSY);
  EXPECT_EQ(dm_UnlockTable(fresh), 0);
  // Pointers to the old mapping keep working with the old mutex.
  EXPECT_EQ(dm_LockTable(old_table), 0);
  EXPECT_EQ(dm_UnlockTable(old_table), 0);
}

TEST_F(Tables, TruncatedObjectIsRefused) {
  // An object whose header claims more than the object holds.
  void* t = dm_ShmCreate("dm_trunc", 256);
  ASSERT_NE(t, nullptr);
  auto* h = static_cast<TableHeader*>(t);
  h->magic = DM_TABLE_MAGIC;
  // A size of 4096 claims more than the 256-byte object, so the open fails with EINVAL.
  h->size = 4096;
  EXPECT_EQ(dm_OpenSharedTable("dm_trunc"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  // Size is brought back within the object, so the second refusal comes from data_size alone.
  h->size = 256 - 108;
  h->data_size = 1000;  // data beyond the object
  EXPECT_EQ(dm_OpenSharedTable("dm_trunc"), nullptr);
  dm_ShmRemove("dm_trunc");
}

TEST_F(Tables, SmallValueTableIsNotUsed) {
  void* t = ksp::create_table("dm_SV", sizeof(ValueTableData) + 10 * 12);
  ASSERT_NE(t, nullptr);
  auto* v = reinterpret_cast<ValueTableData*>(dm_TableData(t));
  v->BytesPerChannel = 8;
  v->Channels = 10;  // needs 10 x (8 + 264) bytes
  // The data is far smaller than Channels times the per-channel need, so dm_ValueTable returns
  // nullptr with EINVAL.
  EXPECT_EQ(dm_ValueTable("SV"), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(Tables, FindDeviceByTypeAndNumber) {
  // Type matching ignores case: "imp" finds the device registered as "IMP" with number 2.
  DeviceRecord* d = dm_FindDevice("imp", 2);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->DeviceName, "IMP_2");
  d = dm_FindDevice("IMPX", 3);  // first five characters differ ("impx" vs "imp")
  EXPECT_EQ(d, nullptr);
  d = dm_FindDevice("Imp", 3);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->DeviceName, "IMP_3");
  // No device has number 4, so the search returns nullptr even though the type matches.
  EXPECT_EQ(dm_FindDevice("imp", 4), nullptr);
  EXPECT_EQ(dm_DeviceCount(), 2);
  // The status prefix is looked up by device index, and index 1 is imp2 with "S2".
  EXPECT_STREQ(dm_DeviceStatusPrefix(1), "S2");
}

TEST_F(Tables, FindProcessorExactThenByFiveCharacters) {
  // Exact matching ignores case, so "alarm" finds ALARM.
  ProcessorRecord* p = dm_FindProcessor("alarm");
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->Name, "ALARM");
  // No processor is named exactly "DERIVEDX"; the fallback compares the first five characters,
  // "DERIV", and finds DERIVED.
  p = dm_FindProcessor("DERIVEDX");
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->Name, "DERIVED");
  EXPECT_EQ(dm_FindProcessor("SYSER"), nullptr);
}

TEST_F(Tables, TableIndexAndAlarmProcessing) {
  // Processors 0..2, then device 0 (imp 3) at 3..8 and device 1 (imp 2) at 9..14.
  struct {
    const char* prefix;
    int index;
    bool alarms;
  } cases[] = {
      {"AL", 0, true},  {"DV", 1, false}, {"MB", 2, true},  {"BI", 3, false},
      {"S3", 8, true},  {"AI", 9, false}, {"DI", 10, false}, {"S2", 14, true}, {"QQ", -1, true},
  };
  // Each device takes six indexes: its five channel prefixes in order, empty ones included, then
  // its status prefix. So BI is 3, S3 is 3 + 5 = 8, and for imp2 AI is 9, DI 10 and S2 14. Alarm
  // processing is expected for AL, MB, the status prefixes and the unknown QQ, but not for DV or
  // the channel prefixes.
  for (const auto& c : cases) {
    EXPECT_EQ(dm_TableIndex(c.prefix), c.index) << c.prefix;
    EXPECT_EQ(dm_TableHasAlarmProcessing(c.prefix), c.alarms) << c.prefix;
  }
  // The owner pid comes from the device whose channel list holds the prefix; AI belongs to imp2.
  dm_FindDevice("imp", 2)->ProcessId = 4242;
  EXPECT_EQ(dm_TableOwnerPid("AI"), 4242);
}

TEST_F(Tables, LockNestsWithOwnerAndCount) {
  void* t = dm_ValueTable("AI");
  auto* h = static_cast<TableHeader*>(t);
  ASSERT_EQ(dm_LockTable(t), 0);
  // A second lock by the same process nests instead of deadlocking; the owner holds the low 16
  // bits of the pid.
  ASSERT_EQ(dm_LockTable(t), 0);
  EXPECT_EQ(h->lock_owner, static_cast<uint16_t>(getpid() & 0xFFFF));
  EXPECT_EQ(h->lock_count, 2u);
  ASSERT_EQ(dm_UnlockTable(t), 0);
  EXPECT_EQ(h->lock_count, 1u);
  ASSERT_EQ(dm_UnlockTable(t), 0);
  EXPECT_EQ(h->lock_owner, 0);
  EXPECT_EQ(h->lock_count, 0u);
  // Touching the table leaves pending_changes at 1 on this fresh table.
  ASSERT_EQ(dm_TouchTable(t), 0);
  EXPECT_EQ(h->pending_changes, 1);
}

TEST_F(Tables, WrongMagicIsRejectedWithErrnoZero) {
  void* t = dm_ValueTable("DI");
  static_cast<TableHeader*>(t)->magic = 0x1234;
  // errno is preset to a nonzero value so that the check proves a bad magic sets it to 0.
  errno = EINVAL;
  EXPECT_EQ(dm_LockTable(t), -1);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(dm_UnlockTable(t), -1);
}

TEST_F(Tables, LockExcludesAnotherProcess) {
  void* t = dm_ValueTable("AI");
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  // The parent locks before the fork, so the child's first dm_LockTable has to wait.
  ASSERT_EQ(dm_LockTable(t), 0);
  pid_t pid = fork();
  if (pid == 0) {
    char c = 'r';
    write(to_parent[1], &c, 1);          // ready, about to lock
    if (dm_LockTable(t) != 0) _exit(2);  // blocks until the parent unlocks
    auto* h = static_cast<TableHeader*>(t);
    // The child must see itself as the only holder, with none of the parent's owner or count left
    // over.
    int ok = h->lock_owner == static_cast<uint16_t>(getpid() & 0xFFFF) && h->lock_count == 1;
    write(to_parent[1], "L", 1);
    dm_UnlockTable(t);
    _exit(ok ? 0 : 3);
  }
  char c;
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  // The child cannot have the lock while the parent holds it.
  pollfd p{to_parent[0], POLLIN, 0};
  // No "L" within 200 ms shows that the child is still waiting for the lock.
  EXPECT_EQ(poll(&p, 1, 200), 0);
  ASSERT_EQ(dm_UnlockTable(t), 0);
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  EXPECT_EQ(c, 'L');
  int status;
  waitpid(pid, &status, 0);
  // Exit 2 means the child's lock failed, 3 that it found a wrong owner or count.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Tables, HolderKilledDoesNotBlockTheNextLocker) {
  void* t = dm_ValueTable("AI");
  // Five rounds check that recovery works each time, not just once.
  for (int round = 0; round < 5; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
      // Two locks leave the count at 2, so recovery must reset the count as well as the owner.
      dm_LockTable(t);
      dm_LockTable(t);
      write(ready[1], "x", 1);
      pause();
      _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    // SIGKILL gives the child no chance to unlock, so the mutex stays held by a dead process.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    // The parent must get the lock and find the owner and count reset to a single hold of its own.
    ASSERT_EQ(dm_LockTable(t), 0);
    auto* h = static_cast<TableHeader*>(t);
    EXPECT_EQ(h->lock_owner, static_cast<uint16_t>(getpid() & 0xFFFF));
    EXPECT_EQ(h->lock_count, 1u);
    ASSERT_EQ(dm_UnlockTable(t), 0);
  }
}

TEST_F(Tables, ReadValuesChecksTheRange) {
  void* t = dm_ValueTable("AI");
  // The floats start after the ValueTableData header and a further 4 x 40 bytes.
  auto* values = reinterpret_cast<float*>(dm_TableData(t) + sizeof(ValueTableData) + 4 * 40);
  for (int i = 0; i < 40; ++i) values[i] = static_cast<float>(i) * 1.5f;
  float out[40];
  // Channels count from 1: channel 3 is values[2] = 2 x 1.5 = 3.0, and channel 5 is values[4] =
  // 6.0.
  ASSERT_EQ(dm_ReadValues("AI", 3, 5, out), 0);
  EXPECT_FLOAT_EQ(out[0], 3.0f);
  EXPECT_FLOAT_EQ(out[2], 6.0f);
  // The first channel must be at least 1 and not above the last, and the last at most 40; a single
  // channel at 40 is accepted.
  EXPECT_EQ(dm_ReadValues("AI", 0, 5, out), -1);
  EXPECT_EQ(dm_ReadValues("AI", 5, 4, out), -1);
  EXPECT_EQ(dm_ReadValues("AI", 39, 41, out), -1);
  EXPECT_EQ(dm_ReadValues("AI", 40, 40, out), 0);
}

// Notification: subscribers and pending signals, in both entry layouts.
class Notify : public ksptest::Sandbox {
 protected:
  // The vector is static because the handler is a plain function with no object to reach.
  static inline std::vector<int32_t> received;
  static void handler(int32_t code) { received.push_back(code); }
  void SetUp() override {
    Sandbox::SetUp();
    received.clear();
    // A null return from dm_SignalInit counts as success here.
    ASSERT_EQ(dm_SignalInit(handler), nullptr);
  }
  void TearDown() override {
    dm_SignalClose();
    Sandbox::TearDown();
  }
};

TEST_F(Notify, SmallLayoutServesTenSubscribersAndDrainsPending) {
  ksp::AreaShape small{0, 0};
  void* t = ksp::create_table("dm_small", 100, small);
  ASSERT_NE(t, nullptr);
  int e = -1, q = -1;
  ASSERT_EQ(dm_TableAreas(t, &e, &q), 0);
  EXPECT_EQ(e, 0);
  EXPECT_EQ(q, 0);
  auto* h = static_cast<TableHeader*>(t);
  auto* subs = reinterpret_cast<SubscriberSmall*>(static_cast<uint8_t*>(t) + h->subscriber_offset);
  auto* pend = reinterpret_cast<PendingSmall*>(static_cast<uint8_t*>(t) + h->pending_offset);
  // Signals to the own process are delivered at once: ids must fit 16 bits.
  if (getpid() > 0xFFFF) GTEST_SKIP() << "process id does not fit the 16-bit entries";
  uint16_t me = static_cast<uint16_t>(getpid());
  // Entry 0 and entry 9 both name this process: entry 0 yields the single 32 code, while entry 9,
  // with a 0 in its middle field, only has its missed count raised from 4 to 5.
  subs[0] = {me, 1, 0};
  subs[9] = {me, 0, 4};
  // Pending entry 31 holds code 304; notifying delivers it, frees the entry by zeroing its pid and
  // lowers pending_changes from 2 to 1.
  pend[31] = {me, 304};
  h->pending_changes = 2;
  ASSERT_EQ(dm_NotifyTable(t, 0), 0);
  EXPECT_EQ(received, (std::vector<int32_t>{32, 304}));
  EXPECT_EQ(int{subs[9].missed}, 5);
  EXPECT_EQ(int{pend[31].pid}, 0);
  EXPECT_EQ(int{h->pending_changes}, 1);
}

TEST_F(Notify, LargeLayoutUsesOnlyEightByteEntries) {
  void* t = ksp::create_table("dm_large", 101, ksp::AreaShape{3, 5});
  ASSERT_NE(t, nullptr);
  int e = -1, q = -1;
  ASSERT_EQ(dm_TableAreas(t, &e, &q), 0);
  EXPECT_EQ(e, 3);
  EXPECT_EQ(q, 5);
  auto* base = static_cast<uint8_t*>(t);
  auto* h = static_cast<TableHeader*>(t);
  auto* small = reinterpret_cast<SubscriberSmall*>(base + h->subscriber_offset);
  // The large subscriber entries start 60 bytes past the subscriber offset, and the large pending
  // entries 128 bytes past the pending offset.
  auto* subs = reinterpret_cast<SubscriberLarge*>(base + h->subscriber_offset + 60);
  auto* pend = reinterpret_cast<PendingLarge*>(base + h->pending_offset + 128);
  small[0] = {1, 1, 0};  // ignored: the large entries are in use
  subs[0] = {getpid(), 0, 0};
  subs[2] = {getpid(), 1, 0};
  pend[4] = {getpid(), 303, 0};
  // A nonzero slot picks one large entry counting from 1: slot 3 is subs[2], which gets code 32.
  ASSERT_EQ(dm_NotifyTable(t, 3), 0);  // one slot
  EXPECT_EQ(received, (std::vector<int32_t>{32}));
  // Slot 1 is subs[0]; with a 0 in its middle field it gets no signal, and its missed count rises
  // to 1.
  ASSERT_EQ(dm_NotifyTable(t, 1), 0);
  EXPECT_EQ(int{subs[0].missed}, 1);
  // Slot 4 lies beyond the three large entries, so the call succeeds but signals nothing.
  ASSERT_EQ(dm_NotifyTable(t, 4), 0);  // above E: no entry
  // Slot 0 covers every entry: subs[2] gets another 32, subs[0] misses a second time, and pending
  // entry 4 delivers 303 and is freed.
  ASSERT_EQ(dm_NotifyTable(t, 0), 0);
  EXPECT_EQ(received, (std::vector<int32_t>{32, 32, 303}));
  EXPECT_EQ(int{subs[0].missed}, 2);
  EXPECT_EQ(int{pend[4].pid}, 0);
  EXPECT_EQ(int{small[0].missed}, 0);
}

TEST_F(Notify, SlotAboveTenFailsAndTouchesNothing) {
  void* t = ksp::create_table("dm_slot", 10);
  auto* h = static_cast<TableHeader*>(t);
  h->pending_changes = 3;
  // Slots above 10 are refused before the table is locked, so pending_changes and lock_owner keep
  // their values.
  EXPECT_EQ(dm_NotifyTable(t, 11), -1);
  EXPECT_EQ(errno, 67);
  EXPECT_EQ(h->pending_changes, 3);
  EXPECT_EQ(h->lock_owner, 0);
}

TEST_F(Notify, CorruptAreaOffsetsAreRefused) {
  void* t = ksp::create_table("dm_bad", 64);
  static_cast<TableHeader*>(t)->pending_offset = 1u << 30;
  // An offset far beyond the 64-byte table is refused, and the lock count stays 0, so the failure
  // leaves no lock held.
  EXPECT_EQ(dm_NotifyTable(t, 0), -1);
  EXPECT_EQ(static_cast<TableHeader*>(t)->lock_count, 0u);
}

}  // namespace

namespace {

// Leaving a table's subscriber area frees only the caller's own entries:
// in a table with only 16-bit entries a pid above 65535 (never entered
// there) must not free the entry of the process whose pid it ends with,
// and in a table with large entries the 16-bit area is left alone.
class Subscription : public ksptest::Sandbox {};

TEST_F(Subscription, UnsubscribingFreesOnlyTheCallersOwnEntry) {
  const struct {
    const char* what;
    ksp::AreaShape shape;
  } tables[] = {{"16-bit entries only", {0, 0}}, {"large entries", {4, 4}}};
  for (const auto& t : tables) {
    SCOPED_TRACE(t.what);
    // Each shape gets its own table name, and remove_created_tables at the end of each round
    // clears it before the next one.
    void* table = ksp::create_table(std::string("dm_SUB") + (t.shape.large_subscribers ? "L" : "S"), 64, t.shape);
    ASSERT_NE(table, nullptr);
    const int small_pid = 700;
    ASSERT_EQ(dm_SubscribeTable(table, small_pid), 1);
    // 700 + 0x10000 ends in the same 16 bits as 700; the call still returns 0 but must leave the
    // entry for 700 in place.
    EXPECT_EQ(dm_UnsubscribeTable(table, small_pid + 0x10000), 0);
    // Still there: subscribing again finds its own entry, not a new one.
    auto* base = static_cast<uint8_t*>(table) + static_cast<TableHeader*>(table)->subscriber_offset;
    if (t.shape.large_subscribers == 0) {
      EXPECT_EQ(reinterpret_cast<SubscriberSmall*>(base)[0].pid, small_pid);
    } else {
      // In the large layout the entry taken is the large one, found after the small area.
      EXPECT_EQ(reinterpret_cast<SubscriberLarge*>(base + DM_SMALL_SUBSCRIBER_BYTES)[0].pid, small_pid);
    }
    EXPECT_EQ(dm_UnsubscribeTable(table, small_pid), 0);
    EXPECT_EQ(dm_SubscribeTable(table, 900), 1);  // the freed entry is the first free one again
    ksp::remove_created_tables();
  }
}

}  // namespace
