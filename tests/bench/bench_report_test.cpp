// The benchmark report maker over small result folders: every row it knows,
// rows whose benchmark failed or did not run, and files that are not results.
#include <sys/wait.h>

#include <cstdio>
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
                             const json& counters) {
  std::vector<json> out;
  for (const char* kind : {"mean", "median", "stddev"}) {
    json b = {{"name", name + "/real_time_" + kind},
              {"run_name", name + "/real_time"},
              {"run_type", "aggregate"},
              {"aggregate_name", kind},
              {"repetitions", 3},
              {"real_time", std::string(kind) == "median" ? real_time : 999999.0},
              {"cpu_time", real_time},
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

class BenchReport : public ksptest::Sandbox {
 protected:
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
    for (json& b : aggregates(bench, t, "ns", c)) (i % 2 ? first : second).push_back(b);
    ++i;
  }
  write_results("bench_a.json", results_file(first).dump());
  write_results("bench_b.json", results_file(second).dump());

  std::string report, said;
  ASSERT_EQ(make(&report, &said), 0) << said;
  EXPECT_EQ(said.find("make_bench_report: wrote"), said.rfind("make_bench_report:")) << "no problem reported: " << said;
  EXPECT_NE(report.find("| Table lock + unlock | 30.0 | 10.0 (private pthread mutex pair) | 3.00× | ns |"),
            std::string::npos)
      << report;
  EXPECT_EQ(report.find("not run"), std::string::npos);
  EXPECT_EQ(report.find("no counter"), std::string::npos);
  EXPECT_EQ(report.find("(no note)"), std::string::npos) << "every row says what its reference is";
  EXPECT_EQ(report.find("999999"), std::string::npos) << "the median stands for a benchmark, not the mean";
  EXPECT_EQ(report.find('?'), std::string::npos) << "every {counter} in a row's text is filled in";
  EXPECT_NE(report.find("load average at the start 0.50 0.25 0.12"), std::string::npos);
  EXPECT_NE(report.find("the median of 3 repetitions"), std::string::npos);
  // Each table row has its note line.
  size_t rows = 0, notes = 0;
  std::istringstream lines(report);
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind("| ", 0) == 0 && l.rfind("| What", 0) != 0) ++rows;
    if (l.rfind("- ", 0) == 0 && l.find(": reference = ") != std::string::npos) ++notes;
  }
  EXPECT_EQ(rows, notes);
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
  const std::vector<Case> cases = {
      {"failed.json", results_file({failed}).dump(), "| Table lock + unlock | error: no shared memory | not run (",
       "Table lock + unlock: error: no shared memory"},
      {"bridge.json", results_file({bridge}).dump(), "| One changed channel, table to its message at a client | 120 |",
       "One changed channel, table to its message at a client (reference): not run"},
      {"usb.json", results_file({no_counter}).dump(), "no counter wire_ms", "(reference): no counter wire_ms"},
      {"broken.json", "{ this is not json", "# Benchmarks", "broken.json: not a benchmark result"},
  };
  for (const Case& c : cases) write_results(c.file, c.text);
  std::string report, said;
  ASSERT_EQ(make(&report, &said), 0) << said;
  for (const Case& c : cases) {
    EXPECT_NE(report.find(c.in_report), std::string::npos) << c.file << "\n" << report;
    EXPECT_NE(said.find(c.said), std::string::npos) << c.file << "\n" << said;
  }
  EXPECT_NE(report.find("| Load, binary | not run | not run ("), std::string::npos) << report;
  EXPECT_EQ(report.find("log line"), std::string::npos) << "an error's log stays out of the table";
}

TEST_F(BenchReport, NoResultsWritesNoReport) {
  mkdir(path("results").c_str(), 0755);
  std::string report, said;
  EXPECT_EQ(make(&report, &said), 1);
  EXPECT_TRUE(report.empty());
  EXPECT_NE(said.find("no JSON results"), std::string::npos) << said;
}

}  // namespace
