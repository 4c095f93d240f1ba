// The benchmark report maker over small result folders: every row it knows,
// rows whose benchmark failed or did not run, and files that are not results;
// full runs kept as compact files, the report and the docs' quoted figures
// made from the kept runs of one source, and the check that finds a figure
// that is not what the kept runs give.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"
#include "test_env.h"

using nlohmann::json;

namespace {

const std::string kReportMaker = std::string(KSP_BIN_DIR) + "/make_bench_report";

// What the report reads: "<benchmark>" or "<benchmark> <counter>" lines.
std::vector<std::string> listed_values() {
  std::vector<std::string> lines;
  FILE* p = popen((kReportMaker + " --list").c_str(), "r");
  if (!p) return lines;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) {
    std::string l = buf;
    if (!l.empty() && l.back() == '\n') l.pop_back();
    lines.push_back(l);
  }
  pclose(p);
  return lines;
}

// A result as Google Benchmark writes it with repetitions: the median and
// mean aggregates (the mean set far off, so reading it would show).
std::vector<json> aggregates(const std::string& name, double real_time, const std::string& unit,
                             const json& counters, double cpu_time = -1) {
  std::vector<json> out;
  for (const char* kind : {"mean", "median", "stddev"}) {
    json b = {{"name", name + "/real_time_" + kind},
              {"run_name", name + "/real_time"},
              {"run_type", "aggregate"},
              {"aggregate_name", kind},
              {"repetitions", 3},
              {"real_time", std::string(kind) == "median" ? real_time : 999999.0},
              {"cpu_time", cpu_time < 0 ? real_time : cpu_time},
              {"time_unit", unit}};
    for (auto& [k, v] : counters.items()) b[k] = std::string(kind) == "median" ? v.get<double>() : 999999.0;
    out.push_back(b);
  }
  return out;
}

json results_file(const std::vector<json>& benchmarks) {
  return {{"context", {{"date", "2026-01-01T00:00:00"}, {"mhz_per_cpu", 2000}, {"load_avg", {0.5, 0.25, 0.125}}}},
          {"benchmarks", benchmarks}};
}

// A doc that names the block marker inside a line: text, not a block.
constexpr const char* kPlain = "Nothing quoted; a block begins with `<!-- bench:summary -->` on a line.\n";

class BenchReport : public ksptest::Sandbox {
 protected:
  // Runs the report maker with `args`; its exit status, what it said in *said.
  int maker(const std::vector<std::string>& args, std::string* said) {
    const std::string log = path("maker.log");
    std::filesystem::remove(log);
    pid_t pid = ksptest::spawn(kReportMaker, args, log);
    int status = ksptest::wait_exit(pid, 20000);
    *said = ksptest::read_file(log);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // A source tree of its own: a README and a doc that quote figures in
  // marked blocks, and a doc without any.
  std::string tree() {
    const std::string t = path("tree");
    std::filesystem::create_directories(t + "/docs");
    ksptest::write_file(t + "/README.md",
                        "# Title\n\nText before.\n\n<!-- bench:summary -->\nA hand-written 0.1 µs.\n"
                        "<!-- /bench -->\n\nText after.\n");
    ksptest::write_file(t + "/docs/bridge.md", "Bridge.\n<!-- bench:bridge -->\n<!-- /bench -->\nDevices.\n"
                                              "<!-- bench:bridge-devices -->\n<!-- /bench -->\nEnd.\n");
    ksptest::write_file(t + "/docs/plain.md", kPlain);
    return t;
  }
  // A kept run as the maker keeps it: the quiet pass's CPU time and its
  // two-memcmp reference, in ns.
  void kept(const std::string& t, const std::string& name, const std::string& source, double quiet_cpu,
            bool with_reference = true) {
    json benchmarks = {{"BM_ScanPass_Quiet", {{"real_time", quiet_cpu}, {"cpu_time", quiet_cpu}, {"time_unit", "ns"}}}};
    if (with_reference)
      benchmarks["BM_Reference_TwoMemcmpStatusAndValues"] = {{"real_time", 80}, {"cpu_time", 80}, {"time_unit", "ns"}};
    json run = {{"date", name},
                {"machine", "a test machine"},
                {"load_start", "0.10 0.20 0.30"},
                {"load", json::object()},
                {"build", "Release"},
                {"commit", "c-" + name},
                {"source", source},
                {"repetitions", 3},
                {"benchmarks", benchmarks}};
    std::filesystem::create_directories(t + "/docs/bench-runs");
    ksptest::write_file(t + "/docs/bench-runs/" + name + ".json", run.dump(1));
  }
  // Runs the report maker on results/; its exit status, the report (empty
  // when none was written) and what it said.
  int make(std::string* report, std::string* said) {
    const std::string log = path("maker.log"), out = path("report.md");
    pid_t pid = ksptest::spawn(kReportMaker, {path("results"), out}, log);
    int status = ksptest::wait_exit(pid, 20000);
    *report = access(out.c_str(), F_OK) == 0 ? ksptest::read_file(out) : "";
    *said = ksptest::read_file(log);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void write_results(const std::string& name, const std::string& text) {
    mkdir(path("results").c_str(), 0755);
    ksptest::write_file(path("results/" + name), text);
  }
};

TEST_F(BenchReport, WritesEveryRowOfAFullRunWithItsReferenceAndNote) {
  const std::vector<std::string> listed = listed_values();
  ASSERT_GT(listed.size(), 20u) << "the report maker lists what it reads";
  // Every benchmark with its counters; times chosen so that one ratio is known.
  std::map<std::string, json> counters;
  for (const std::string& l : listed) {
    const size_t space = l.find(' ');
    json& c = counters[l.substr(0, space)];
    if (!c.is_object()) c = json::object();
    if (space != std::string::npos) c[l.substr(space + 1)] = 7.0;
  }
  std::vector<json> first, second;
  int i = 0;
  for (const auto& [bench, c] : counters) {
    const double t = bench == "BM_TableLockUnlock" ? 30.0 : bench == "BM_Reference_PrivateMutexPair" ? 10.0 : 4.0;
    // The lock's wall time on a busy machine, its CPU time half of it.
    const double cpu = bench == "BM_TableLockUnlock" ? 15.0 : t;
    for (json& b : aggregates(bench, t, "ns", c, cpu)) (i % 2 ? first : second).push_back(b);
    ++i;
  }
  write_results("bench_a.json", results_file(first).dump());
  write_results("bench_b.json", results_file(second).dump());
  // The load sampled while bench_a ran; bench_b was not sampled.
  write_results("bench_a.load", "0.50 0.40 0.30 2/300 1234\n1.75 0.60 0.35 3/301 1240\n0.90 0.61 0.35 1/301 1241\n");

  std::string report, said;
  ASSERT_EQ(make(&report, &said), 0) << said;
  EXPECT_EQ(said.find("make_bench_report: wrote"), said.rfind("make_bench_report:")) << "no problem reported: " << said;
  EXPECT_NE(report.find("| Table lock + unlock | 30.0 | 15.0 | 10.0 (private pthread mutex pair) | 10.0 | 3.00× | "
                        "1.50× | ns |"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("during each program's run, lowest–highest of a sample a second: "
                        "bench_a 0.50–1.75 (3 samples)\n"),
            std::string::npos)
      << report;
  EXPECT_EQ(report.find("not run"), std::string::npos);
  EXPECT_EQ(report.find("no counter"), std::string::npos);
  EXPECT_EQ(report.find("(no note)"), std::string::npos) << "every row says what its reference is";
  EXPECT_EQ(report.find("999999"), std::string::npos) << "the median stands for a benchmark, not the mean";
  EXPECT_EQ(report.find('?'), std::string::npos) << "every {counter} in a row's text is filled in";
  EXPECT_NE(report.find("load average at the start 0.50 0.25 0.12"), std::string::npos);
  EXPECT_NE(report.find("the median of 3 repetitions"), std::string::npos);
  EXPECT_NE(report.find("A partial run (`./run bench <filter>`), not kept"), std::string::npos) << report;
  // Each row of a figure-against-reference table has its note line; the
  // growth table has one per column.
  size_t rows = 0, notes = 0, growth_columns = 0, growth_notes = 0;
  bool in_what_table = false, in_growth = false;
  std::istringstream lines(report);
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind("### ", 0) == 0) in_growth = l.find("Real processes") != std::string::npos;
    if (l.rfind("| What", 0) == 0) in_what_table = true;
    if (l.rfind("| Interface", 0) == 0) growth_columns = static_cast<size_t>(std::count(l.begin(), l.end(), '|')) - 4;
    if (l.empty() || l[0] != '|') in_what_table = false;
    if (in_what_table && l.rfind("| ", 0) == 0 && l.rfind("| What", 0) != 0) ++rows;
    if (l.rfind("- ", 0) == 0 && l.find(": reference = ") != std::string::npos) ++(in_growth ? growth_notes : notes);
  }
  EXPECT_EQ(rows, notes);
  EXPECT_EQ(growth_columns, 8u);
  EXPECT_EQ(growth_notes, growth_columns);

  // Kept, the run still holds every figure the docs quote.
  const std::string t = tree();
  ASSERT_EQ(maker({"--keep", path("results"), t + "/docs/bench-runs", "c", "s"}, &said), 0) << said;
  ASSERT_EQ(maker({"--write", t}, &said), 0) << said;
  for (const char* doc : {"/README.md", "/docs/bridge.md"}) {
    const std::string text = ksptest::read_file(t + doc);
    EXPECT_EQ(text.find("not measured"), std::string::npos) << text;
    EXPECT_NE(text.find("From [the report]"), std::string::npos) << text;
  }
}

// The real-process table: one row per configuration with its counters, a
// reference row from the plain `sleep` of the same run, a pass longer than
// the period marked, and a configuration that failed shown with its reason.
TEST_F(BenchReport, RealProcessTableShowsEachConfigurationBesideItsReferences) {
  auto growth = [](const std::string& name, double pass_ms, double scale) {
    return aggregates(name, 3, "s",
                      {{"period_ms", 100},
                       {"passes_per_s", 7.25},
                       {"pass_ms", pass_ms},
                       {"scan_cpu_ms_per_s", 5.5 * scale},
                       {"scan_rss_kb", 6412},
                       {"scan_hwm_kb", 6500},
                       {"kspd_cpu_ms_per_s", 1.25},
                       {"kspd_rss_kb", 7772},
                       {"kspd_hwm_kb", 7800},
                       {"sim_cpu_ms_per_s", 3.75 * scale},
                       {"sim_rss_kb", 4444},
                       {"sim_hwm_kb", 4500}})
        .at(1);
  };
  json sleep = aggregates("BM_Growth_Reference_Sleep", 200, "ms",
                          {{"sleep_rss_kb", 1780}, {"sleep_hwm_kb", 1792}, {"sleep_cpu_ms_per_s", 0}})
                   .at(1);
  json failed = {{"name", "BM_Growth_ethernet_10_quiet"},
                 {"run_name", "BM_Growth_ethernet_10_quiet"},
                 {"run_type", "iteration"},
                 {"error_occurred", true},
                 {"error_message", "plant.sh start failed: the device did not come up\nmore"}};
  write_results("bench_growth.json",
                results_file({sleep, growth("BM_Growth_card_1_quiet", 51, 1), growth("BM_Growth_usb_50_changing", 447, 10),
                              failed})
                    .dump());
  std::string report, said;
  ASSERT_EQ(make(&report, &said), 0) << said;
  const std::vector<std::string> expected = {
      "| Interface | IMPs | Values | Passes/s | Longest pass, ms | imp_scan CPU, ms/s | imp_scan VmRSS / VmHWM, kB |",
      "| Reference | | | 10 (one per period) | 100 (the period) | 0 (nothing to do) | 1780 / 1792 (a plain `sleep`) | "
      "0 (nothing to do) | 1780 / 1792 (a plain `sleep`) | 0 (nothing to do) | 1780 / 1792 (a plain `sleep`) |",
      "| card | 1 | steady | 7.25 | 51.0 | 5.50 | 6412 / 6500 | 1.25 | 7772 / 7800 | 3.75 | 4444 / 4500 |",
      "| USB at 230 400 baud | 50 | all changing | 7.25 | 447 (over the period) | 55.0 | 6412 / 6500 | 1.25 | "
      "7772 / 7800 | 37.5 | 4444 / 4500 |",
      "| Ethernet | 10 | steady | error: plant.sh start failed: the device did not come up | — | — | — | — | — | — | — |",
      "| Ethernet | 50 | all changing | not run | — |",
      "- impsim VmRSS / VmHWM, kB: reference = 1780 / 1792 (a plain `sleep`): ",
  };
  for (const std::string& e : expected) EXPECT_NE(report.find(e), std::string::npos) << e << "\n" << report;
  EXPECT_NE(said.find("BM_Growth_ethernet_10_quiet: error: plant.sh start failed"), std::string::npos) << said;
  EXPECT_EQ(said.find("Growth reference"), std::string::npos) << "the sleep reference was there: " << said;
}

// The many-devices tables: a configuration plant.sh refused shows its
// message, and the goals are judged from the figures of the same run.
TEST_F(BenchReport, DeviceScaleRowsAndTheirGoals) {
  auto scale = [](const std::string& name, double per_device, double p99) {
    json c = json::object();
    for (const char* k : {"passes_made", "passes_due", "late_p50_ms", "late_max_ms", "scan_cpu_ms_per_s",
                          "scan_cpu_max_ms_per_s", "kspd_cpu_ms_per_s", "sim_cpu_ms_per_s", "sim_cpu_each_ms_per_s",
                          "scan_rss_kb", "scan_hwm_kb", "kspd_rss_kb", "kspd_hwm_kb", "sim_rss_kb", "sim_hwm_kb"})
      c[k] = 3.0;
    c["passes_due"] = 3200;
    c["passes_made"] = 3190;
    c["points_skipped"] = 10;
    c["points_doubled"] = 0;
    c["driver_cpu_per_device_ms_per_s"] = per_device;
    c["late_p99_ms"] = p99;
    return aggregates(name, 5, "s", c).at(1);
  };
  json refused = {{"name", "BM_DeviceScale_card_8"},
                  {"run_name", "BM_DeviceScale_card_8"},
                  {"run_type", "iteration"},
                  {"error_occurred", true},
                  {"error_message", "not run: plant.sh: start: several devices need the USB or the Ethernet interface"}};
  write_results("bench_device_scale.json",
                results_file({scale("BM_DeviceScale_ethernet_1", 8.0, 1.5), scale("BM_DeviceScale_ethernet_32", 10.0, 3.25),
                              scale("BM_DeviceScale_card_1", 6.0, 1.0), scale("BM_DeviceScale_card_25", 7.0, 12.0),
                              refused})
                    .dump());
  std::string report, said;
  ASSERT_EQ(make(&report, &said), 0) << said;
  const std::vector<std::string> expected = {
      "| Ethernet | 32 | 3190 / 3200 | 10 / 0 | 3 / 3.25 / 3 | 3 / 3 | 10 |",
      "| card | 8 | error: not run: plant.sh: start: several devices need the USB or the Ethernet interface | — |",
      "- Ethernet, driver CPU per device at 32 devices ≤ 1.2× at 1 device: 10.0 against 8.00 ms/s, 1.25×: missed.",
      "- Ethernet, p99 lateness at 32 devices ≤ 5 ms: 3.25 ms: met.",
      "- card, driver CPU per device at 25 devices ≤ 1.2× at 1 device: 7.00 against 6.00 ms/s, 1.17×: met.",
      "- card, p99 lateness at 25 devices ≤ 5 ms: 12.0 ms: missed by 7.00 ms.",
      "| Ethernet | 8 | not run | — |",
  };
  for (const std::string& e : expected) EXPECT_NE(report.find(e), std::string::npos) << e << "\n" << report;
  EXPECT_NE(said.find("BM_DeviceScale_card_8: error: not run: plant.sh"), std::string::npos) << said;
}

// The bridge rows of both dialects on the device plants: the Sparkplug
// node's own table and its CPU against its broker's in the quoted block;
// a run from before the Sparkplug counters says so in its cells.
TEST_F(BenchReport, BridgeRowsOfBothDialectsEachAgainstItsBroker) {
  auto bridged = [](const std::string& name, bool sparkplug) {
    json c = json::object();
    for (const std::string dialect : {"", "sparkplug_"}) {
      if (!dialect.empty() && !sparkplug) continue;
      for (const char* k : {"bridge_received_per_s", "bridge_published_per_s", "bridge_replaced_per_s",
                            "bridge_notifications_per_s", "bridge_value_queue", "bridge_value_queue_limit",
                            "broker_alone_per_s", "bridge_rss_kb", "bridge_hwm_kb", "bridge_anon_kb",
                            "bridge_private_kb", "bridge_shared_kb", "bridge_late_p50_ms", "bridge_late_p99_ms",
                            "bridge_passes_made", "bridge_passes_due"})
        c[dialect + k] = 7.0;
      c[dialect + "bridge_cpu_ms_per_s"] = dialect.empty() ? 105.0 : 56.0;
      c[dialect + "broker_cpu_ms_per_s"] = dialect.empty() ? 97.0 : 2.8;
    }
    if (sparkplug) c["sparkplug_bridge_received_per_s"] = 64;
    return aggregates(name, 5, "s", c).at(1);
  };
  write_results("bench_device_scale.json",
                results_file({bridged("BM_DeviceScale_ethernet_1", false), bridged("BM_DeviceScale_ethernet_8", true)})
                    .dump());
  std::string report, said;
  ASSERT_EQ(make(&report, &said), 0) << said;
  const size_t sparkplug = report.find("#### ksp_bridge as a Sparkplug B edge node only");
  ASSERT_NE(sparkplug, std::string::npos) << report;
  for (const char* e : {"| Ethernet | 8 | 64 | 7 | 7 | 56 | 2.80 | 7 / 7 | 7 / 7 |",
                        "| Ethernet | 1 | no counter sparkplug_bridge_received_per_s | — |"})
    EXPECT_NE(report.find(e, sparkplug), std::string::npos) << e << "\n" << report;

  const std::string t = tree();
  ASSERT_EQ(maker({"--keep", path("results"), t + "/docs/bench-runs", "c1", "S1"}, &said), 0) << said;
  ASSERT_EQ(maker({"--write", t}, &said), 0) << said;
  const std::string bridge = ksptest::read_file(t + "/docs/bridge.md");
  for (const char* e : {"- with 8 devices: 105 ms CPU/s, 1.08× the broker's (97.0 ms CPU/s)\n",
                        "- ksp_bridge CPU as a Sparkplug B node only, 1 device: not measured (no counter "
                        "sparkplug_bridge_cpu_ms_per_s)\n",
                        "- with 8 devices: 56.0 ms CPU/s, 20.0× the broker's (2.80 ms CPU/s)\n"})
    EXPECT_NE(bridge.find(e), std::string::npos) << e << "\n" << bridge;
}

TEST_F(BenchReport, AFailedMissingOrUnreadableResultStillGivesTheReport) {
  struct Case {
    const char* file;
    std::string text;
    const char* in_report;  // what the report shows for it
    const char* said;       // what the maker says on standard error
  };
  json failed = {{"name", "BM_TableLockUnlock"},
                 {"run_name", "BM_TableLockUnlock"},
                 {"run_type", "iteration"},
                 {"error_occurred", true},
                 {"error_message", "no shared memory\nkspd | log line one\nline two"}};
  json bridge = aggregates("BM_Bridge_ChangeToMessage", 120, "us", json::object()).at(1);
  json no_counter = aggregates("BM_UsbResultsBlockAtLineRate", 25, "ms", json::object()).at(1);
  std::vector<json> round_trip = aggregates("BM_SignalRoundTrip", 66.7, "us", {{"dropped", 0.0}});
  round_trip.at(2)["dropped"] = "@nan@";
  std::string nan_spread = results_file(round_trip).dump();
  nan_spread.replace(nan_spread.find("\"@nan@\""), 7, "NaN");
  const std::vector<Case> cases = {
      {"failed.json", results_file({failed}).dump(), "| Table lock + unlock | error: no shared memory | — | not run (",
       "Table lock + unlock: error: no shared memory"},
      {"bridge.json", results_file({bridge}).dump(), "| One changed channel, table to its message at a client | 120 |",
       "One changed channel, table to its message at a client (reference): not run"},
      {"usb.json", results_file({no_counter}).dump(), "no counter wire_ms", "(reference): no counter wire_ms"},
      {"broken.json", "{ this is not json", "# Benchmarks", "broken.json: not a benchmark result"},
      // A spread Google Benchmark could not compute is written as a bare NaN.
      {"nan.json", nan_spread, "| Signal round trip, two processes (mailslots, reader threads) | 66.7 |", ""},
  };
  for (const Case& c : cases) write_results(c.file, c.text);
  std::string report, said;
  ASSERT_EQ(make(&report, &said), 0) << said;
  for (const Case& c : cases) {
    EXPECT_NE(report.find(c.in_report), std::string::npos) << c.file << "\n" << report;
    EXPECT_NE(said.find(c.said), std::string::npos) << c.file << "\n" << said;
  }
  EXPECT_EQ(said.find("nan.json"), std::string::npos) << said;
  EXPECT_NE(report.find("| Load, binary | not run | — | not run ("), std::string::npos) << report;
  EXPECT_EQ(report.find("log line"), std::string::npos) << "an error's log stays out of the table";
}

// A full run kept from real result files (one program's JSON output,
// trimmed) with its load samples: the kept file is small and says where
// and from what it ran; the report and the marked blocks come from it, and
// a figure edited by hand or left behind by a newer run fails the check.
TEST_F(BenchReport, AKeptRunMakesTheReportAndTheQuotedFiguresWhichTheCheckHoldsTo) {
  const std::string t = tree();
  std::string said;
  // Before any run: the blocks say so, and the check holds once written.
  EXPECT_EQ(maker({"--check", t}, &said), 1) << "the hand-written figure is not what no run gives";
  EXPECT_NE(said.find("README.md differs"), std::string::npos) << said;
  EXPECT_NE(said.find("docs/benchmarks.md differs"), std::string::npos) << said;
  EXPECT_EQ(said.find("plain.md"), std::string::npos) << said;
  ASSERT_EQ(maker({"--write", t}, &said), 0) << said;
  EXPECT_EQ(maker({"--check", t}, &said), 0) << said;
  EXPECT_NE(ksptest::read_file(t + "/README.md")
                .find("<!-- bench:summary -->\nNo full run of `./run bench` is kept "
                      "yet: the figures appear here, from [the report](docs/benchmarks.md)"),
            std::string::npos);

  std::filesystem::create_directories(path("results"));
  for (const char* f : {"bench_scan_pass.json", "bench_alarms.json", "bench_scan_pass.load"})
    std::filesystem::copy_file(std::string(KSP_FIXTURES) + "/" + f, path("results/") + f);
  ASSERT_EQ(maker({"--keep", path("results"), t + "/docs/bench-runs", "v1.2-3-gabcdef-dirty", "S1"}, &said), 0) << said;
  std::vector<std::filesystem::path> runs;
  for (const auto& e : std::filesystem::directory_iterator(t + "/docs/bench-runs")) runs.push_back(e.path());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_LT(std::filesystem::file_size(runs[0]), 8000u) << "only the values the report reads are kept";
  const json k = json::parse(ksptest::read_file(runs[0]));
  EXPECT_EQ(k["commit"], "v1.2-3-gabcdef-dirty");
  EXPECT_EQ(k["source"], "S1");
  EXPECT_EQ(k["load"]["bench_scan_pass"], json::array({2.1, 2.4, 3}));
  EXPECT_EQ(k["benchmarks"]["BM_ScanPass_Quiet"]["cpu_time"].get<double>(), 249.692882011823) << "the median";
  EXPECT_FALSE(k["build"].get<std::string>().empty()) << "the compiler and flags";

  EXPECT_EQ(maker({"--check", t}, &said), 1) << "the docs predate the kept run";
  ASSERT_EQ(maker({"--write", t}, &said), 0) << said;
  EXPECT_EQ(maker({"--check", t}, &said), 0) << said;
  const std::string report = ksptest::read_file(t + "/docs/benchmarks.md");
  const std::string readme = ksptest::read_file(t + "/README.md");
  const std::string bridge = ksptest::read_file(t + "/docs/bridge.md");
  for (const char* e :
       {"1 run pooled", "source v1.2-3-gabcdef-dirty", "load average at the start 2.75 1.65 1.22",
        "during each program's run, lowest–highest of a sample a second: bench_scan_pass 2.10–2.40 "
        "(3 samples)",
        "| Quiet: nothing changed, against its comparisons | 0.319 | 0.25 | 0.088 (two memcmp of the "
        "4 kB of status words and of values) | 0.0793 | 3.62× | 3.15× | µs |",
        "| Every alarm and warning raised or cleared (2000 messages) | 9811 | 3833 | 4218 (its 2000 "
        "messages as plain datagram sends) | 1736 | 2.33× | 2.21× | µs |",
        "| Every alarm raised or cleared (1000 messages) | 2516 | 888 | 2183 (its 1000 messages as plain "
        "datagram sends) | 863 | 1.15× | 1.03× | µs |"})
    EXPECT_NE(report.find(e), std::string::npos) << e << "\n" << report;
  EXPECT_EQ(report.find(" (0."), std::string::npos) << "one run: no range";
  for (const char* e : {"Text before.\n\n<!-- bench:summary -->\nFrom [the report](docs/benchmarks.md) of 1 run",
                        "- A quiet 1000-channel scan pass, CPU: 0.25 µs, 3.15× its two memcmp of the 4 kB of status "
                        "words and of values (0.0793 µs)\n",
                        "- A pass raising or clearing 2000 alarms and warnings, CPU: 3833 µs, 2.21× its 2000 messages "
                        "as plain datagram sends (1736 µs)\n",
                        "- One Ethernet exchange, CPU: not measured (not run)\n", "<!-- /bench -->\n\nText after.\n"})
    EXPECT_NE(readme.find(e), std::string::npos) << e << "\n" << readme;
  EXPECT_EQ(readme.find("hand-written"), std::string::npos) << readme;
  EXPECT_NE(bridge.find("<!-- bench:bridge -->\nFrom [the report](benchmarks.md) of 1 run"), std::string::npos)
      << bridge;
  EXPECT_EQ(ksptest::read_file(t + "/docs/plain.md"), kPlain);

  // A figure edited by hand fails the check, and only its file is named.
  std::string edited = readme;
  edited.replace(edited.find("CPU: 0.25 µs"), 12, "CPU: 0.20 µs");
  ksptest::write_file(t + "/README.md", edited);
  EXPECT_EQ(maker({"--check", t}, &said), 1);
  EXPECT_NE(said.find("README.md differs"), std::string::npos) << said;
  EXPECT_EQ(said.find("bridge.md"), std::string::npos) << said;
  EXPECT_EQ(said.find("benchmarks.md differs"), std::string::npos) << said;
}

// The report pools the kept runs of the newest run's source: each figure
// is the newest run's with the lowest–highest over them, a run of other
// source does not widen it, and a benchmark some runs lack says over how
// many runs its range is.
TEST_F(BenchReport, KeptRunsOfTheNewestSourcePoolAndOthersAreLeftOut) {
  const std::string t = tree();
  kept(t, "2026-01-01T00-00-00Z", "old", 900);
  kept(t, "2026-01-02T00-00-00Z", "new", 200, false);
  kept(t, "2026-01-03T00-00-00Z", "new", 250);
  std::string said;
  // The newest run alone of its source: its figures, no range.
  kept(t, "2026-01-04T00-00-00Z", "newer", 220);
  ASSERT_EQ(maker({"--write", t}, &said), 0) << said;
  std::string report = ksptest::read_file(t + "/docs/benchmarks.md");
  EXPECT_NE(report.find("1 run pooled"), std::string::npos) << report;
  EXPECT_NE(report.find("3 kept runs of other source left out"), std::string::npos) << report;
  EXPECT_NE(report.find("| Quiet: nothing changed, against its comparisons | 0.22 | 0.22 | 0.08 ("), std::string::npos)
      << report;

  std::filesystem::remove(t + "/docs/bench-runs/2026-01-04T00-00-00Z.json");
  kept(t, "2026-01-04T00-00-00Z", "new", 220);
  ASSERT_EQ(maker({"--write", t}, &said), 0) << said;
  report = ksptest::read_file(t + "/docs/benchmarks.md");
  EXPECT_NE(report.find("3 runs pooled"), std::string::npos) << report;
  EXPECT_NE(report.find("1 kept run of other source left out"), std::string::npos) << report;
  EXPECT_LT(report.find("- 2026-01-04T00-00-00Z: "), report.find("- 2026-01-03T00-00-00Z: ")) << "newest first";
  EXPECT_EQ(report.find("2026-01-01T00-00-00Z"), std::string::npos) << "the old source's run is not named";
  EXPECT_NE(report.find("| Quiet: nothing changed, against its comparisons | 0.22 (0.2–0.25) | 0.22 (0.2–0.25) | "
                        "0.08 (0.08–0.08, 2 runs) ("),
            std::string::npos)
      << report;
  const std::string readme = ksptest::read_file(t + "/README.md");
  EXPECT_NE(readme.find("of 3 runs of `./run bench` on the same source"), std::string::npos) << readme;
  EXPECT_NE(readme.find("- A quiet 1000-channel scan pass, CPU: 0.22 (0.2–0.25) µs, 2.75× its two memcmp"),
            std::string::npos)
      << readme;
}

// What the maker cannot use stops it before it writes anything: a block it
// has no figures for, a block not closed, a kept file that is not a run.
TEST_F(BenchReport, ABadBlockOrKeptFileChangesNothing) {
  struct Case {
    const char* doc;   // docs/x.md
    const char* kept;  // a file in docs/bench-runs, or nullptr
    const char* said;
  };
  const std::vector<Case> cases = {
      {"<!-- bench:nosuch -->\n<!-- /bench -->\n", nullptr, "docs/x.md: no bench block named \"nosuch\""},
      {"<!-- bench:bridge -->\nno end\n", nullptr, "docs/x.md: a bench block not closed"},
      {"Nothing.\n", "{\"benchmarks\": {}}", "is not a kept run"},
      {"Nothing.\n", "not json", "is not a kept run"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(path("tree"));
    const std::string t = tree();
    ksptest::write_file(t + "/docs/x.md", c.doc);
    if (c.kept) {
      std::filesystem::create_directories(t + "/docs/bench-runs");
      ksptest::write_file(t + "/docs/bench-runs/2026-01-01T00-00-00Z.json", c.kept);
    }
    const std::string readme = ksptest::read_file(t + "/README.md");
    std::string said;
    EXPECT_EQ(maker({"--write", t}, &said), 1) << c.said;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_EQ(ksptest::read_file(t + "/README.md"), readme) << c.said;
    EXPECT_FALSE(std::filesystem::exists(t + "/docs/benchmarks.md")) << c.said;
    EXPECT_EQ(maker({"--check", t}, &said), 1) << c.said;
  }
}

TEST_F(BenchReport, NoResultsWritesNoReport) {
  mkdir(path("results").c_str(), 0755);
  std::string report, said;
  EXPECT_EQ(make(&report, &said), 1);
  EXPECT_TRUE(report.empty());
  EXPECT_NE(said.find("no JSON results"), std::string::npos) << said;
}

}  // namespace
