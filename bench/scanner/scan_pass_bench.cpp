// scan_device over 1000 analogue input channels of a loaded scanner, with a
// double of the read routine: a quiet plant (nothing changed), every value
// changed (judged, no alarm, a significant change counted for the logger),
// and every channel's warning and alarm raised or cleared on each pass
// (2000 messages to a draining "xalarms" receiver). References: one memcpy
// of what every pass publishes (status words and values) between aligned
// buffers, and the two memcmp a quiet pass makes of them against the
// published ones; for the changed pass, the same tests in a plain loop with
// that memcpy and the logger's one signal; for the alarm pass, its 2000
// messages as plain datagram sends. One alarm message as the pass sends it,
// against a plain datagram send of its bytes.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "acquisition.h"
#include "bench_support.h"
#include "dm/alarm_message.h"
#include "dm/alarms.h"
#include "dm/channels.h"
#include "dm/chanrecord.h"
#include "dm/config.h"
#include "dm/platform.h"
#include "dm/tables.h"
#include "imp/device_settings.h"
#include "ksp/table_builder.h"
#include "scan_pass.h"
#include "scanner.h"

namespace {

constexpr int kChannels = 1000;
constexpr int kLoggerPid = 4200001;

// What the read double writes into the private values: nothing (quiet) or
// one of the prepared arrays.
const float* g_source = nullptr;

int configure_double(Scanner&, int) { return 0; }
int read_double(Scanner& s, int kind) {
  if (g_source) memcpy(acquisition(s).kinds[kind].values, g_source, sizeof(float) * kChannels);
  return 1;
}
const KindRoutines kDoubles[KIND_COUNT] = {
    {configure_double, read_double}, {configure_double, nullptr}, {configure_double, nullptr},
    {configure_double, nullptr},     {configure_double, nullptr},
};

// A drained receiver: the pass never waits for room.
struct Drain {
  explicit Drain(const std::string& n) : name(n), fd(dm_MailslotCreate(n.c_str())) {
    thread = std::thread([this] {
      AlarmMessage m;
      while (!stop) dm_MailslotRead(fd, &m, sizeof m, 100);
    });
  }
  ~Drain() {
    stop = true;
    thread.join();
    dm_MailslotClose(fd, name.c_str());
  }
  std::string name;
  int fd;
  std::atomic<bool> stop{false};
  std::thread thread;
};

struct World {
  World() {
    char tmpl[] = "/tmp/kspbench.XXXXXX";
    dir = mkdtemp(tmpl);
    const std::string root = dir + "/root";
    std::filesystem::create_directories(root);
    std::ofstream(dir + "/registry.reg") << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmarquist\\Kestrelpoint]\n"
                                            "\"Root:\"=\""
                                         << root << "\"\n";
    setenv("KSP_REGISTRY", (dir + "/registry.reg").c_str(), 1);
    setenv("KSP_USER_REGISTRY", (dir + "/user.reg").c_str(), 1);
    setenv("KSP_RUN", (dir + "/run").c_str(), 1);
    setenv("KSP_INSTANCE", ("bench" + std::to_string(getpid())).c_str(), 1);
    ksp::create_device_table({{"IMP", "BOILER", 1, "IMP_1", {"AI", "", "", "", ""}, ""}});
    ksp::create_processor_table({{"ALARM", "Alarms", "", 0, 1, 0, 0}});
    ksp::create_channel_tables({"AI", kChannels, 8, 2});
    auto* logger = reinterpret_cast<LoggerRecord*>(dm_TableData(ksp::create_logger_table(1)) + 4);
    logger->Active = 1;
    logger->ProcessId = kLoggerPid;
    memset(dm_TableData(dm_EventTable("AI")) + kChannels / 8, 0xFF, kChannels / 8);  // the logger records all

    std::vector<ChanRecord> records(kChannels);
    memset(records.data(), 0, sizeof(ChanRecord) * kChannels);
    for (ChanRecord& r : records) {
      r.a.Type = DM_CHAN_AI;
      r.a.Flags = DM_AF_ENABLE | DM_AF_HIGH_ALARM_ENABLE | DM_AF_HIGH_WARNING_ENABLE | DM_AF_LOW_ALARM_ENABLE |
                  DM_AF_EVENT_ENABLE | DM_AF_SIG_CHANGE_ENABLE;
      r.a.HighAlarmLimit = 100;
      r.a.HighWarningLimit = 90;
      r.a.LowAlarmLimit = -100;
      r.a.HighEventLimit = 1e9f;
      r.a.LowEventLimit = -1e9f;
      r.a.SigChangeValue = 0.5f;
    }
    const std::string folder = root + "/CURRENT_CONFIG/IMP_1";
    std::filesystem::create_directories(folder);
    ImpDeviceSettings settings{};
    settings.FastScanRate = 1000;
    uint8_t enabled = 1;
    dm_WriteConfig(nullptr, folder.c_str(), &settings, sizeof settings, nullptr, 0, nullptr, &enabled, nullptr,
                   nullptr, nullptr);
    dm_WriteChannels(nullptr, folder.c_str(), DM_CHAN_AI, records.data(), 0, kChannels, nullptr, 0, nullptr);
    if (chdir(folder.c_str()) != 0) abort();
    alarms = std::make_unique<Drain>("xalarms");
    loggers = std::make_unique<Drain>("dm_" + std::to_string(kLoggerPid) + ".slt");
    s = &the_scanner();
    s->device = dm_FindDevice("imp", 1);
    if (!s->device || load_configuration(*s) != 0) abort();
    acquisition(*s).routines = kDoubles;
    g_source = nullptr;
    scan_device(*s, 1);
  }
  ~World() {
    alarms.reset();
    loggers.reset();
    ksp::remove_created_tables();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  Scanner* s = nullptr;
  std::unique_ptr<Drain> alarms, loggers;
};

World& world() {
  static World w;
  return w;
}

// Passes alternating between two sets of readings. With the same set
// (quiet) the read double writes nothing in the timed passes: the private
// values hold the readings already, and copying them again would be this
// benchmark's own work, not the pass's.
void run_passes(benchmark::State& state, float a, float b) {
  World& w = world();
  std::vector<float> first(kChannels, a), second(kChannels, b);
  g_source = first.data();
  scan_device(*w.s, 0);
  const bool quiet = a == b;
  bool flip = false;
  for (auto _ : state) {
    g_source = quiet ? nullptr : (flip ? first : second).data();
    flip = !flip;
    scan_device(*w.s, 0);
  }
  g_source = first.data();
  scan_device(*w.s, 0);
  g_source = nullptr;
  state.SetItemsProcessed(state.iterations() * kChannels);
}

void BM_ScanPass_Quiet(benchmark::State& state) { run_passes(state, 1.0f, 1.0f); }
BENCHMARK(BM_ScanPass_Quiet);

// Every channel's reading changes by more than its significant change on
// every pass; no warning, alarm or event state changes. per_changed_channel:
// the pass's time divided by its 1000 changed channels (the goal is at most
// 10 ns; BM_Reference_ChangedPassLoop is its floor).
void BM_ScanPass_EveryValueChanged(benchmark::State& state) {
  run_passes(state, 1.0f, 2.0f);
  state.counters["per_changed_channel"] =
      benchmark::Counter(kChannels, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ScanPass_EveryValueChanged)->UseRealTime();

void BM_ScanPass_AlarmsToggling(benchmark::State& state) { run_passes(state, 1.0f, 150.0f); }
BENCHMARK(BM_ScanPass_AlarmsToggling)->UseRealTime();

// A table as a plant of one IMP leaves it: its 20 channels configured and
// every reading of them changing at every pass, the other 980 never
// configured (disabled) and never read. With `alone` the same pass over
// the 20 channels only: what the 980 cost is the difference. A fixed
// number of passes, so that an instruction count (callgrind) divides.
void one_imp_passes(benchmark::State& state, bool alone) {
  World& w = world();
  KindState& k = acquisition(*w.s).kinds[KIND_AI];
  std::vector<ChanRecord> saved(k.records, k.records + kChannels);
  constexpr int kConfigured = 20;
  for (int i = kConfigured; i < kChannels; ++i) k.records[i].a.Flags = 0;
  const int count = k.count;
  if (alone) k.count = kConfigured;
  load_alarm_work(k);  // as the load of these records
  // Only the IMP's channels are read; the others keep their value.
  std::vector<float> first(kChannels, 1.0f), second(kChannels, 1.0f);
  std::fill(second.begin(), second.begin() + kConfigured, 2.0f);
  g_source = first.data();
  scan_device(*w.s, 1);
  bool flip = false;
  for (auto _ : state) {
    g_source = (flip ? first : second).data();
    flip = !flip;
    scan_device(*w.s, 0);
  }
  std::copy(saved.begin(), saved.end(), k.records);
  k.count = count;
  load_alarm_work(k);
  g_source = first.data();
  scan_device(*w.s, 1);
  g_source = nullptr;
}
void BM_ScanPass_OneImpAmong1000Channels(benchmark::State& state) { one_imp_passes(state, false); }
BENCHMARK(BM_ScanPass_OneImpAmong1000Channels)->Iterations(20000);
void BM_Reference_OneImpAlone(benchmark::State& state) { one_imp_passes(state, true); }
BENCHMARK(BM_Reference_OneImpAlone)->Iterations(20000);

// The floor of a pass: the bytes every pass publishes (4 bytes of status
// and 4 of value per channel; the path descriptors are copied only when a
// read changed them, and the read double changes none) as the tightest loop
// for the same work: one memcpy of the 8000 bytes between two 64-byte
// aligned buffers, which stay in the cache as the pass's arrays do.
void BM_Reference_AlignedMemcpyStatusAndValues(benchmark::State& state) {
  kspbench::copy_between_aligned_buffers(state, 8 * kChannels);
  state.SetItemsProcessed(state.iterations() * kChannels);
  state.SetBytesProcessed(state.iterations() * 8 * kChannels);
}
BENCHMARK(BM_Reference_AlignedMemcpyStatusAndValues);

// The like-for-like floor of the quiet pass: it publishes nothing, it
// compares the status words and the values with the published ones, two
// arrays of 4 bytes per channel: two memcmp of 4000 bytes that find them
// equal.
void BM_Reference_TwoMemcmpStatusAndValues(benchmark::State& state) {
  kspbench::compare_two_aligned_arrays(state, 4 * kChannels);
  state.SetItemsProcessed(state.iterations() * kChannels);
}
BENCHMARK(BM_Reference_TwoMemcmpStatusAndValues);

// The sends of the alarm pass: its 2000 alarm messages as plain datagram
// sends of their 296 bytes on a connected socket to the same draining
// receiver, so the ratio is what the pass adds to the sends it makes.
void BM_Reference_2000AlarmSends(benchmark::State& state) {
  world();
  kspbench::send_datagrams(state, "xalarms", sizeof(AlarmMessage), 2 * kChannels);
}
BENCHMARK(BM_Reference_2000AlarmSends)->UseRealTime();

// The floor of the changed pass above, as the tightest loop for the same
// work: per channel the same tests on plain 64-byte aligned arrays (the
// reading against the last reported value and the significant change, then
// the high warning, the two alarm limits and the two event limits, setting
// the status bits; the last reported value moved on), then the memcpy of
// the status words and values as published, and the logger's one 4-byte
// signal as a send() on a connected socket to the same draining receiver.
// No table lock, no batch, no checks for messages: what is left of the
// pass's work when everything that could be hoisted or batched is.
void BM_Reference_ChangedPassLoop(benchmark::State& state) {
  world();
  const int fd = dm_MailslotOpen(("dm_" + std::to_string(kLoggerPid) + ".slt").c_str());
  if (fd < 0) {
    state.SkipWithError("no logger receiver");
    return;
  }
  constexpr size_t kBytes = 4 * kChannels;
  auto floats = [] {
    auto* p = static_cast<float*>(std::aligned_alloc(64, kBytes));
    std::fill(p, p + kChannels, 0.0f);
    return p;
  };
  float *first = floats(), *second = floats(), *published = floats(), *last = floats();
  float *sig = floats(), *high_warning = floats(), *high_alarm = floats(), *low_alarm = floats();
  float *high_event = floats(), *low_event = floats();
  auto* status = static_cast<uint32_t*>(std::aligned_alloc(64, kBytes));
  auto* published_status = static_cast<uint32_t*>(std::aligned_alloc(64, kBytes));
  for (int i = 0; i < kChannels; ++i) {
    first[i] = 1.0f;
    second[i] = 2.0f;
    sig[i] = 0.5f;
    high_warning[i] = 90;
    high_alarm[i] = 100;
    low_alarm[i] = -100;
    high_event[i] = 1e9f;
    low_event[i] = -1e9f;
    status[i] = DM_ST_OUTPUT;
  }
  const int32_t code = static_cast<int32_t>(DM_SIGNAL_LOGGER_BASE + DM_SIGNAL_LOGGER_SIGCHANGE);
  bool flip = false;
  for (auto _ : state) {
    const float* v = flip ? first : second;
    flip = !flip;
    uint32_t changes = 0;
    // Branch-free, so that the compiler makes it vector code.
    for (int i = 0; i < kChannels; ++i) {
      const float x = v[i];
      const uint32_t significant = std::fabs(last[i] - x) >= sig[i];
      last[i] = significant ? x : last[i];
      changes += significant;
      const uint32_t warning = x >= high_warning[i], high = x >= high_alarm[i];
      const uint32_t low = (x <= low_alarm[i]) & !high;
      const uint32_t event_high = x >= high_event[i], event_low = (x <= low_event[i]) & !event_high;
      status[i] = (status[i] & ~(DM_ST_SIGCHANGE | DM_ST_WARNING | DM_ST_WARNING_HIGH | DM_ST_ALARM |
                                 DM_ST_ALARM_HIGH | DM_ST_EVENT | DM_ST_EVENT_HIGH)) |
                  significant | (warning * (DM_ST_WARNING | DM_ST_WARNING_HIGH)) | ((high | low) * DM_ST_ALARM) |
                  (high * DM_ST_ALARM_HIGH) | ((event_high | event_low) * DM_ST_EVENT) |
                  (event_high * DM_ST_EVENT_HIGH);
    }
    memcpy(published_status, status, kBytes);
    memcpy(published, v, kBytes);
    benchmark::ClobberMemory();
    if (changes != 0 && send(fd, &code, sizeof code, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof code)) {
      state.SkipWithError("send failed");
      break;
    }
  }
  close(fd);
  for (void* p : {static_cast<void*>(first), static_cast<void*>(second), static_cast<void*>(published),
                  static_cast<void*>(last), static_cast<void*>(sig), static_cast<void*>(high_warning),
                  static_cast<void*>(high_alarm), static_cast<void*>(low_alarm), static_cast<void*>(high_event),
                  static_cast<void*>(low_event), static_cast<void*>(status), static_cast<void*>(published_status)})
    std::free(p);
  state.SetItemsProcessed(state.iterations() * kChannels);
  state.counters["per_changed_channel"] =
      benchmark::Counter(kChannels, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Reference_ChangedPassLoop)->UseRealTime();

// One alarm message as the pass posts it: inside a queued batch, to the
// drained "xalarms" receiver (the batch sends 64 at a time).
void BM_AlarmMessage(benchmark::State& state) {
  World& w = world();
  KindState& k = acquisition(*w.s).kinds[KIND_AI];
  auto* head = reinterpret_cast<ValueTableData*>(dm_TableData(k.value_table));
  const float v = 150;
  if (dm_BeginAlarmBatchQueued(head) != 0) {
    state.SkipWithError("no batch");
    return;
  }
  int channel = 0;
  for (auto _ : state) {
    dm_PostAlarm(channel, DM_ST_ALARM | DM_ST_ALARM_HIGH, 0, 1, 0, "HOST", "operator", &v);
    channel = (channel + 1) % kChannels;
  }
  dm_EndAlarmBatch();
}
BENCHMARK(BM_AlarmMessage)->UseRealTime();

// The same 296 bytes as a plain datagram send to the same receiver.
void BM_Reference_DatagramSend(benchmark::State& state) {
  world();
  const int fd = dm_MailslotOpen("xalarms");
  if (fd < 0) {
    state.SkipWithError("no receiver");
    return;
  }
  AlarmMessage m{};
  for (auto _ : state)
    if (send(fd, &m, sizeof m, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof m)) {
      state.SkipWithError("send failed");
      break;
    }
  close(fd);
}
BENCHMARK(BM_Reference_DatagramSend)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
