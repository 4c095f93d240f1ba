// make_bench_report <json folder> <output.md>: writes the benchmark report
// from the Google Benchmark JSON files of one `./run bench` run. Each row
// sets a figure beside a reference measured in the same run (another
// benchmark's time, a counter, or a constant) with their ratio.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

// A value of the run: the wall time of `bench` (in the row's unit), one of
// its counters, or, without a benchmark, a constant.
struct Value {
  const char* bench = nullptr;
  const char* counter = nullptr;
  double constant = 0;
};
Value time_of(const char* bench) { return {bench, nullptr, 0}; }
Value counter_of(const char* bench, const char* counter) { return {bench, counter, 0}; }
Value constant(double v) { return {nullptr, nullptr, v}; }

// `what` and `against` may name counters of the figure's benchmark as
// {counter}; they are replaced by the counter's value.
struct Row {
  const char* what;
  Value figure;
  const char* against;
  Value reference;
  const char* unit;  // ns, µs, ms, s for times; anything else for counters
};

struct Section {
  const char* title;
  std::vector<Row> rows;
};

const std::vector<Section>& sections() {
  static const std::vector<Section> s = {
      {"Framework: table lock and signals",
       {
           {"Table lock + unlock", time_of("BM_TableLockUnlock"), "private pthread mutex pair",
            time_of("BM_Reference_PrivateMutexPair"), "ns"},
           {"Signal round trip, two processes (mailslots, reader threads)", time_of("BM_SignalRoundTrip"),
            "plain datagram round trip, socketpair", time_of("BM_Reference_DatagramRoundTrip"), "µs"},
       }},
      {"Scan pass, 1000 analogue inputs (scan_device)",
       {
           {"Quiet: nothing changed", time_of("BM_ScanPass_Quiet"), "memcpy of the 272 kB a pass publishes",
            time_of("BM_Reference_CopyPublishedBytes"), "µs"},
           {"Every value changed", time_of("BM_ScanPass_EveryValueChanged"), "same memcpy",
            time_of("BM_Reference_CopyPublishedBytes"), "µs"},
           {"Every alarm and warning raised or cleared (2000 messages)", time_of("BM_ScanPass_AlarmsToggling"),
            "same memcpy", time_of("BM_Reference_CopyPublishedBytes"), "µs"},
       }},
      {"Value writers, 1000 analogue outputs (dm_WriteAnalogs)",
       {
           {"Quiet", time_of("BM_WriteAnalogs_Quiet"), "memcpy of the 8 kB of status and values",
            time_of("BM_Reference_MemcpyStatusAndValues"), "µs"},
           {"Every value changed", time_of("BM_WriteAnalogs_EveryValueChanged"), "same memcpy",
            time_of("BM_Reference_MemcpyStatusAndValues"), "µs"},
           {"Every alarm raised or cleared (1000 messages)", time_of("BM_WriteAnalogs_AlarmsToggling"), "same memcpy",
            time_of("BM_Reference_MemcpyStatusAndValues"), "µs"},
       }},
      {"IMP link against impsim",
       {
           {"USB results read, 20 channels, impsim paced at 230 400 baud 8E1", time_of("BM_UsbResultsBlockAtLineRate"),
            "wire time of its {wire_bytes} bytes, computed: 11 bits a byte, 20 945 bytes/s",
            counter_of("BM_UsbResultsBlockAtLineRate", "wire_ms"), "ms"},
           {"Ethernet results exchange (trigger, one results block)", time_of("BM_EthernetResultsExchange"),
            "plain TCP round trip of the same {bytes_out} + {bytes_in} bytes, loopback",
            time_of("BM_PlainTcpRoundTrip"), "ms"},
       }},
      {"Scanner: periodic pass over Ethernet",
       {
           {"Pass of 50 IMPs (trigger, 50 results blocks, decoding)", time_of("BM_PeriodicPassOf50ImpsOverEthernet"),
            "its {bytes_out} + {bytes_in} bytes over plain TCP with TCP_NODELAY, loopback",
            time_of("BM_Reference_PlainTcpPassBytes"), "ms"},
           {"Open Ethernet path between passes: CPU",
            counter_of("BM_PeriodicPassOf50ImpsOverEthernet", "idle_cpu_ms_per_s"), "nothing to do", constant(0),
            "ms CPU/s"},
       }},
      {"Scanner on the example plant: imp_scan under kspd, card interface, 1 s scan period",
       {
           {"VmRSS {passes} passes later", counter_of("BM_ScannerOnTheExamplePlant", "rss_after_kb"),
            "its VmRSS after the first pass", counter_of("BM_ScannerOnTheExamplePlant", "rss_first_kb"), "kB"},
           {"VmHWM (peak)", counter_of("BM_ScannerOnTheExamplePlant", "hwm_kb"), "VmRSS of a plain `sleep`",
            counter_of("BM_ScannerOnTheExamplePlant", "sleep_rss_kb"), "kB"},
           {"CPU while idle between passes (over {idle_wall_s} s)",
            counter_of("BM_ScannerOnTheExamplePlant", "idle_cpu_ms_per_s"), "nothing to do", constant(0), "ms CPU/s"},
           {"CPU per scan period (a pass of {scan_ms} ms wall, then idle)",
            counter_of("BM_ScannerOnTheExamplePlant", "cpu_ms_per_period"), "the period",
            counter_of("BM_ScannerOnTheExamplePlant", "period_ms"), "ms"},
           {"kspd meanwhile (scheduling, journal)", counter_of("BM_ScannerOnTheExamplePlant", "kspd_cpu_ms_per_s"),
            "nothing to do", constant(0), "ms CPU/s"},
       }},
      {"Bridge: tables to a Mosquitto broker on loopback, 1000 enabled channels (ksp_bridge)",
       {
           {"Pass of 1000 changed channels, notification to the last message at a client",
            time_of("BM_Bridge_PassOf1000Changes"), "1000 messages a client publishes straight to the broker",
            time_of("BM_Reference_Broker1000Messages"), "ms"},
           {"One changed channel, table to its message at a client", time_of("BM_Bridge_ChangeToMessage"),
            "one message's round trip through the broker", time_of("BM_Reference_BrokerRoundTrip"), "µs"},
       }},
      {"Configuration, 1000 channel records",
       {
           {"Load, binary", time_of("BM_ReadChannelsBinary"), "open + read + close of the same file",
            time_of("BM_Reference_ReadChannelFile"), "ms"},
           {"Load, XML (through imp_ex.so)", time_of("BM_ReadChannelsXml"), "binary load",
            time_of("BM_ReadChannelsBinary"), "ms"},
           {"Save, XML", time_of("BM_WriteChannelsXml"), "binary save", time_of("BM_WriteChannelsBinary"), "ms"},
       }},
  };
  return s;
}

struct Run {
  std::map<std::string, json> benchmarks;  // by name up to the first '/'
  std::vector<json> contexts;
  std::vector<std::string> problems;
};

std::string base_name(const std::string& name) { return name.substr(0, name.find('/')); }

bool load(const std::filesystem::path& folder, Run& run) {
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    if (e.path().extension() == ".json") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f);
    json j = json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.contains("benchmarks")) {
      run.problems.push_back(f.filename().string() + ": not a benchmark result");
      continue;
    }
    if (j.contains("context")) run.contexts.push_back(j["context"]);
    for (const json& b : j["benchmarks"]) {
      std::string name = base_name(b.value("run_name", b.value("name", "")));
      // With repetitions, the median stands for the benchmark.
      if (b.value("run_type", "iteration") == "aggregate" && b.value("aggregate_name", "") != "median") continue;
      if (b.value("run_type", "iteration") == "iteration" && run.benchmarks.count(name) &&
          run.benchmarks[name].value("run_type", "") == "aggregate")
        continue;
      run.benchmarks[name] = b;
    }
  }
  return !files.empty();
}

double time_in(double value, const std::string& from, const std::string& to) {
  auto ns = [](const std::string& u) -> double {
    if (u == "ns") return 1.0;
    if (u == "us" || u == "µs") return 1e3;
    if (u == "ms") return 1e6;
    if (u == "s") return 1e9;
    return NAN;
  };
  return value * ns(from) / ns(to);
}

bool is_time_unit(const std::string& u) { return u == "ns" || u == "µs" || u == "ms" || u == "s"; }

// The value, or nothing with the reason in *why.
std::optional<double> value_of(const Run& run, const Value& v, const std::string& unit, std::string* why) {
  if (!v.bench) return v.constant;
  auto it = run.benchmarks.find(v.bench);
  if (it == run.benchmarks.end()) {
    *why = "not run";
    return std::nullopt;
  }
  const json& b = it->second;
  if (b.value("error_occurred", false)) {
    *why = "error: " + b.value("error_message", std::string("?"));
    return std::nullopt;
  }
  if (v.counter) {
    if (!b.contains(v.counter) || !b[v.counter].is_number()) {
      *why = std::string("no counter ") + v.counter;
      return std::nullopt;
    }
    return b[v.counter].get<double>();
  }
  if (!is_time_unit(unit)) {
    *why = "a time in a row of " + unit;
    return std::nullopt;
  }
  return time_in(b.value("real_time", NAN), b.value("time_unit", "ns"), unit);
}

// Three significant digits below 100, whole numbers from there up.
std::string number(double v) {
  char buf[32];
  if (std::fabs(v) < 100) {  // rounded first: 9.998 is shown as 10.0
    std::snprintf(buf, sizeof buf, "%.3g", v);
    v = std::strtod(buf, nullptr);
  }
  const double a = std::fabs(v);
  if (v == 0)
    return "0";
  else if (a >= 100)
    std::snprintf(buf, sizeof buf, "%.0f", v);
  else if (a >= 10)
    std::snprintf(buf, sizeof buf, "%.1f", v);
  else if (a >= 1)
    std::snprintf(buf, sizeof buf, "%.2f", v);
  else
    std::snprintf(buf, sizeof buf, "%.3g", v);
  return buf;
}

std::string ratio(double figure, double reference) {
  if (reference == 0) return "—";
  const double r = figure / reference;
  char buf[32];
  std::snprintf(buf, sizeof buf, r >= 100 ? "%.0f×" : r >= 10 ? "%.1f×" : r >= 0.1 ? "%.2f×" : "%.2g×", r);
  return buf;
}

// Counts (bytes, passes) without a fraction.
std::string whole_or_number(double v) {
  return std::fabs(v) >= 1 && std::fabs(v - std::round(v)) < 0.05 ? std::to_string(std::lround(v)) : number(v);
}

// Replaces {counter} with the counter of `bench`.
std::string expand(const std::string& text, const Run& run, const char* bench) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t open = text.find('{', i), close = open == std::string::npos ? open : text.find('}', open);
    if (close == std::string::npos) {
      out += text.substr(i);
      break;
    }
    out += text.substr(i, open - i);
    const std::string key = text.substr(open + 1, close - open - 1);
    auto it = bench ? run.benchmarks.find(bench) : run.benchmarks.end();
    out += it != run.benchmarks.end() && it->second.contains(key) && it->second[key].is_number()
               ? whole_or_number(it->second[key].get<double>())
               : "?";
    i = close + 1;
  }
  return out;
}

std::string cpu_model(int* cpus) {
  std::ifstream in("/proc/cpuinfo");
  std::string line, model;
  *cpus = 0;
  while (std::getline(in, line)) {
    auto value = [&] {
      size_t colon = line.find(':');
      return colon == std::string::npos ? std::string() : line.substr(line.find_first_not_of(" \t", colon + 1));
    };
    if (line.rfind("processor", 0) == 0) ++*cpus;
    if (model.empty() && line.rfind("model name", 0) == 0) model = value();
  }
  return model.empty() ? "unknown CPU" : model;
}

void write_report(std::ostream& out, Run& run) {
  int cpus = 0;
  const std::string model = cpu_model(&cpus);
  std::string date = "?", mhz = "?", load = "?";
  int repetitions = 1;
  for (const auto& [name, b] : run.benchmarks)
    if (b.value("run_type", "") == "aggregate") repetitions = std::max(repetitions, b.value("repetitions", 1));
  if (!run.contexts.empty()) {
    const json& c = run.contexts.front();
    date = c.value("date", "?");
    if (c.contains("mhz_per_cpu")) mhz = number(c["mhz_per_cpu"].get<double>());
    if (c.contains("load_avg") && c["load_avg"].is_array()) {
      load.clear();
      for (const json& l : c["load_avg"]) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%s%.2f", load.empty() ? "" : " ", l.get<double>());
        load += buf;
      }
    }
  }
  out << "# Benchmarks\n\n"
      << "Written by `./run bench` (bench/report) from one run of every `bench_*` program; do not edit by hand.\n\n"
      << "- Date: " << date << "\n"
      << "- Machine: " << model << ", " << cpus << " logical CPUs at " << mhz << " MHz; load average at the start "
      << load << "\n"
      << "- Build: " << KSP_BUILD_TYPE << " (" << KSP_BUILD_FLAGS << "), " << KSP_COMPILER << "\n\n"
      << "Each figure and its reference come from the same run; times are wall-clock per operation as Google "
         "Benchmark measured them"
      << (repetitions > 1 ? ", the median of " + std::to_string(repetitions) + " repetitions" : std::string())
      << "; ratio = figure ÷ reference.\n";
  for (const Section& s : sections()) {
    out << "\n### " << s.title << "\n\n| What | Figure | Reference | Ratio | Unit |\n|---|--:|---|--:|---|\n";
    for (const Row& r : s.rows) {
      std::string why_f, why_r;
      auto f = value_of(run, r.figure, r.unit, &why_f);
      auto ref = value_of(run, r.reference, r.unit, &why_r);
      const std::string what = expand(r.what, run, r.figure.bench);
      if (!f) run.problems.push_back(what + ": " + why_f);
      if (!ref) run.problems.push_back(what + " (reference): " + why_r);
      out << "| " << what << " | " << (f ? number(*f) : why_f) << " | " << (ref ? number(*ref) : why_r) << " ("
          << expand(r.against, run, r.figure.bench) << ") | " << (f && ref ? ratio(*f, *ref) : "—") << " | " << r.unit
          << " |\n";
    }
  }
  out << "\nNotes: the USB wire time is computed from the bytes impsim counted, not measured. The link tests a "
         "reply block, then waits one 10 ms delay tick before testing again, so every exchange that is not "
         "answered at once costs at least a tick.";
  // Beyond a few ticks, the 50-IMP pass is waiting on TCP itself.
  std::string why;
  auto pass = value_of(run, time_of("BM_PeriodicPassOf50ImpsOverEthernet"), "ms", &why);
  if (pass && *pass > 30)
    out << " The 50-IMP pass also waits on TCP: impsim writes its 50 small result frames with Nagle's algorithm on, "
           "and the scanner's end acknowledges late (delayed ACK, about 40 ms); in a trial with TCP_NODELAY on "
           "impsim's socket the pass took one tick (10.3 ms).";
  out << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <folder of benchmark JSON files> <output.md>\n", argv[0]);
    return 2;
  }
  Run run;
  if (!load(argv[1], run)) {
    std::fprintf(stderr, "make_bench_report: no JSON results in %s\n", argv[1]);
    return 1;
  }
  const std::string target = argv[2], temporary = target + ".tmp";
  {
    std::ofstream out(temporary);
    write_report(out, run);
    if (!out.flush()) {
      std::fprintf(stderr, "make_bench_report: cannot write %s\n", temporary.c_str());
      return 1;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, target, ec);
  if (ec) {
    std::fprintf(stderr, "make_bench_report: cannot write %s: %s\n", target.c_str(), ec.message().c_str());
    return 1;
  }
  for (const std::string& p : run.problems) std::fprintf(stderr, "make_bench_report: %s\n", p.c_str());
  std::printf("make_bench_report: wrote %s\n", target.c_str());
  return 0;
}
