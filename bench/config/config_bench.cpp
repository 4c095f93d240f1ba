// Reading and writing 1000 channel records in binary and in XML form (the
// XML form through imp_ex.so, with the IMP hardware fields as elements).
// References: a plain read of the binary channel file into memory for the
// binary load, a bare libxml2 parse of the same XML file for the XML load.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/parser.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dm/channels.h"
#include "dm/saved_values.h"

namespace {

// Builds one scratch tree for every benchmark in this file: a fresh directory from mkdtemp, a
// device directory and a SAVED directory under it, and environment variables that point the
// library's registry, current configuration, saved values and binary directory there. The binary
// directory comes from the KSP_IMP_EX_DIR macro. If the directories cannot be made, the process
// aborts rather than timing against the wrong paths.
struct Env {
  std::string dir, device;
  Env() {
    char tmpl[] = "/tmp/kspbench.XXXXXX";
    dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    device = dir + "/CURRENT_CONFIG/IMP_1";
    std::string cmd = "mkdir -p '" + device + "' '" + dir + "/SAVED'";
    if (std::system(cmd.c_str()) != 0) std::abort();
    setenv("KSP_REGISTRY", (dir + "/registry.reg").c_str(), 1);
    setenv("KSP_USER_REGISTRY", (dir + "/user.reg").c_str(), 1);
    setenv("KSP_CURRENT_CONFIG", (dir + "/CURRENT_CONFIG").c_str(), 1);
    setenv("KSP_SAVED_VALUES", (dir + "/SAVED").c_str(), 1);
    setenv("KSP_BIN", KSP_IMP_EX_DIR, 1);
    // Starts with binary writes and XML reads off, so that a run needing a registry finds one
    // before any benchmark sets its own modes.
    registry("BIN", "OFF");
  }
  ~Env() {
    std::string cmd = "rm -rf '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  // Truncates and rewrites the whole registry file on each call, with Root set to the scratch
  // directory. Each benchmark therefore calls it with its own WriteXML and ReadXML values before
  // its first write, and never inherits the modes of the one before it.
  void registry(const char* write, const char* read) const {
    FILE* f = std::fopen((dir + "/registry.reg").c_str(), "w");
    std::fprintf(f,
                 "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velmarquist\\Kestrelpoint]\n\"Root:\"=\"%s\"\n"
                 "\"WriteXML\"=\"%s\"\n\"ReadXML\"=\"%s\"\n",
                 dir.c_str(), write, read);
    std::fclose(f);
  }
};

Env& env() {
  static Env e;
  return e;
}

// Builds 1000 records numbered from 1. Numbers whose remainder by 20 is 18 or 19 become DI, so 18,
// 19, 38, 39 and so on give 100 DI and 900 AI. Every tag has the form "TAG5ABCDEFGH". Only records
// whose Type has its low bit clear get units, a gain of 0.1 times n (n=5 gives 0.5) and a high
// alarm limit.
std::vector<ChanRecord> plant() {
  std::vector<ChanRecord> v(1000);
  for (int n = 1; n <= 1000; ++n) {
    ChanRecord& r = v[n - 1];
    r.a.Type = n % 20 >= 18 ? DM_CHAN_DI : DM_CHAN_AI;
    r.a.Flags = DM_AF_ENABLE | DM_AF_HIGH_ALARM_ENABLE;
    dm_SetChanTag(&r, ("TAG" + std::to_string(n) + "ABCDEFGH").c_str());
    dm_SetChanDescription(&r, "A channel of the plant");
    if (!(r.a.Type & 1)) {
      dm_SetChanUnits(&r, "degC");
      r.a.Gain = 0.1f * static_cast<float>(n);
      r.a.HighAlarmLimit = 100;
    }
  }
  return v;
}

// Each iteration writes all 1000 records in the form that `write` selects, and a negative result
// marks the run as an error.
void run_write(benchmark::State& state, const char* write) {
  Env& e = env();
  e.registry(write, "OFF");
  std::vector<ChanRecord> v = plant();
  for (auto _ : state)
    if (dm_WriteChannels("bench", e.device.c_str(), DM_CHAN_AI, v.data(), 0, 1000, nullptr, 0, nullptr) < 0)
      state.SkipWithError("write failed");
  state.SetItemsProcessed(state.iterations() * 1000);
}

// Writes the records once, untimed, and then times only the reads. After the loop, the last read
// is compared byte for byte with the records written, so a load that loses fields is reported as
// an error instead of a timing.
void run_read(benchmark::State& state, const char* write, const char* read) {
  Env& e = env();
  e.registry(write, read);
  std::vector<ChanRecord> v = plant(), back(1000);
  if (dm_WriteChannels("bench", e.device.c_str(), DM_CHAN_AI, v.data(), 0, 1000, nullptr, 0, nullptr) < 0)
    state.SkipWithError("write failed");
  for (auto _ : state) {
    if (dm_ReadChannels(e.device.c_str(), DM_CHAN_AI, back.data(), 0, 1000, nullptr, 0, nullptr) < 0)
      state.SkipWithError("read failed");
    benchmark::DoNotOptimize(back.data());
  }
  if (std::memcmp(back.data(), v.data(), 1000 * sizeof(ChanRecord)) != 0) state.SkipWithError("records differ");
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_WriteChannelsBinary(benchmark::State& s) { run_write(s, "BIN"); }
void BM_WriteChannelsXml(benchmark::State& s) { run_write(s, "XML"); }
void BM_ReadChannelsBinary(benchmark::State& s) { run_read(s, "BIN", "OFF"); }
// The XML read also writes XML, so that the .xml file it reads exists.
void BM_ReadChannelsXml(benchmark::State& s) { run_read(s, "XML", "ON"); }

// open, read and close of the file the binary load reads.
void BM_Reference_ReadChannelFile(benchmark::State& state) {
  Env& e = env();
  e.registry("BIN", "OFF");
  std::vector<ChanRecord> v = plant();
  if (dm_WriteChannels("bench", e.device.c_str(), DM_CHAN_AI, v.data(), 0, 1000, nullptr, 0, nullptr) < 0) {
    state.SkipWithError("write failed");
    return;
  }
  // The binary file is named after the type with no extension; the XML reference below adds ".xml"
  // to the same name.
  const std::string file = e.device + "/" + dm_ChanTypeName(DM_CHAN_AI);
  struct stat st{};
  if (stat(file.c_str(), &st) != 0) {
    state.SkipWithError("no binary channel file");
    return;
  }
  // Sized once from stat, so each timed read must return exactly the file's length.
  std::vector<char> buffer(static_cast<size_t>(st.st_size));
  for (auto _ : state) {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = fd < 0 ? -1 : read(fd, buffer.data(), buffer.size());
    if (fd >= 0) close(fd);
    if (n != static_cast<ssize_t>(buffer.size())) {
      state.SkipWithError("read failed");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buffer.size()));
}

// A bare libxml2 parse (and free) of the file the XML load reads.
void BM_Reference_ParseChannelsXml(benchmark::State& state) {
  Env& e = env();
  e.registry("XML", "ON");
  std::vector<ChanRecord> v = plant();
  if (dm_WriteChannels("bench", e.device.c_str(), DM_CHAN_AI, v.data(), 0, 1000, nullptr, 0, nullptr) < 0) {
    state.SkipWithError("write failed");
    return;
  }
  const std::string file = e.device + "/" + dm_ChanTypeName(DM_CHAN_AI) + ".xml";
  for (auto _ : state) {
    // XML_PARSE_NONET stops libxml2 from fetching anything over the network, so only the parse is
    // timed.
    xmlDocPtr doc = xmlReadFile(file.c_str(), nullptr, XML_PARSE_NONET);
    if (!doc) {
      state.SkipWithError("no XML channel file");
      break;
    }
    xmlFreeDoc(doc);
  }
}

void BM_SavedValuesByTag(benchmark::State& state) {
  env();
  std::vector<ChanRecord> v = plant();
  std::vector<uint32_t> values(1000, 1), out(1000);
  // Every channel's saved value is written once as 1; each iteration then reads all 1000 back into
  // `out`.
  dm_WriteSavedValues("BENCH", DM_CHAN_AI, values.data(), v.data(), 1000);
  for (auto _ : state) dm_ReadSavedValues("BENCH", DM_CHAN_AI, true, out.data(), v.data(), 1000);
  state.SetItemsProcessed(state.iterations() * 1000);
}

BENCHMARK(BM_WriteChannelsBinary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadChannelsBinary)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reference_ReadChannelFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteChannelsXml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadChannelsXml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reference_ParseChannelsXml)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SavedValuesByTag)->Unit(benchmark::kMillisecond);

}  // namespace
