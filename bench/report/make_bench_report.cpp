// make_bench_report: the benchmark report. `--keep` keeps a full
// `./run bench` run (its Google Benchmark JSON files and load samples) as
// one compact JSON file in docs/bench-runs; `--write` makes
// docs/benchmarks.md from the kept runs of the newest run's source, and
// the marked blocks of the README and docs that quote its figures;
// `--check` says whether those files are what `--write` would make. Given
// a folder of results and a file, it writes one run's report there (a
// partial run, not kept). Each row sets a figure beside a reference
// measured in the same run (another benchmark's time, a counter, or a
// constant) with their ratio.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using nlohmann::json;

namespace {

// Google Benchmark writes a figure that is not a number (the spread of a
// counter that is 0 in every repetition) as a bare word, NaN or inf, which
// JSON has not: outside strings any bare word but true, false and null,
// with its sign, becomes null, so that one such figure does not cost the
// whole program's results.
std::string without_non_numbers(const std::string& text) {
  // Copies the text in one pass. Only bare words outside JSON strings are rewritten; strings,
  // numbers and punctuation pass through unchanged, so reserving the input's size covers nearly
  // all of the output.
  std::string out;
  out.reserve(text.size());
  // True from an opening quote to its closing quote. Inside, escapes are copied as pairs, so an
  // escaped quote (\") never ends the string early.
  bool in_string = false;
  // False past the end of the text, so a '-' that is the last character is copied as itself.
  const auto letter = [&](size_t at) { return at < text.size() && std::isalpha(static_cast<unsigned char>(text[at])); };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    // An opening quote switches to string mode. The quote itself is not a letter, so the test
    // below copies it.
    in_string = c == '"';
    // After a minus sign the word is looked for one character on. "-inf" is then replaced whole,
    // sign included, while "-5" is copied untouched.
    const size_t word = c == '-' ? i + 1 : i;
    // A letter preceded by a letter or digit sits inside a word already handled or in a number's
    // exponent. In 1e-05 the 'e' follows '1', so it is copied and the number survives.
    if (!letter(word) || (word > 0 && std::isalnum(static_cast<unsigned char>(text[word - 1])))) {
      out += c;
      continue;
    }
    // Scans the whole run of letters and digits, so "NaN" or "infinity" becomes one null, not one
    // null per letter.
    size_t after = word;
    while (after < text.size() && std::isalnum(static_cast<unsigned char>(text[after]))) ++after;
    const std::string w = text.substr(word, after - word);
    // The replacement spans from i, so "-NaN" loses its sign along with the word. true, false and
    // null are copied back exactly, with any minus before them.
    out += (w == "true" || w == "false" || w == "null") ? text.substr(i, after - i) : "null";
    // Resumes after the word; the loop's ++i lands on the first character past it.
    i = after - 1;
  }
  return out;
}

// A value of the run: the wall time of `bench` (in the row's unit), one of
// its counters, or, without a benchmark, a constant.
struct Value {
  // Null for a constant: value_of returns `constant` at once, without looking into the run.
  const char* bench = nullptr;
  // With bench set, a null counter picks the benchmark's time (wall or CPU). A name picks that
  // numeric field of the benchmark's JSON instead.
  const char* counter = nullptr;
  double constant = 0;
};
// time_of leaves counter null, so value_of converts the benchmark's time into the row's unit;
// counter_of and constant fill the other two roles.
Value time_of(const char* bench) { return {bench, nullptr, 0}; }
Value counter_of(const char* bench, const char* counter) { return {bench, counter, 0}; }
Value constant(double v) { return {nullptr, nullptr, v}; }

// `what` and `against` may name counters of the figure's benchmark as
// {counter}; they are replaced by the counter's value.
struct Row {
  // Shown in the first column after expand() fills {counter} from the figure's benchmark. "VmRSS
  // {passes} passes later" with passes at 30 reads "VmRSS 30 passes later", or "VmRSS ? passes
  // later" when the counter is missing.
  const char* what;
  Value figure;
  // Also expanded with the figure's benchmark, not the reference's, so a {counter} here must be
  // one the figure's benchmark writes.
  const char* against;
  Value reference;
  // Decides the conversion and the CPU columns. With a time unit, value_of converts times into it.
  // With any other unit, a time Value fails with "a time in a row of …" and the CPU cells show a
  // dash.
  const char* unit;  // ns, µs, ms, s for times; anything else for counters
  const char* note;  // what the reference is and why it is the same work
};

struct Section {
  const char* title;
  std::vector<Row> rows;
};

// The rows of the footprint benchmark `b` on the example plant.
std::vector<Row> example_plant_rows(const char* b) {
  // Five rows, all counters of the one benchmark b. The card and USB sections are built from this
  // list and differ only in the benchmark named.
  return {
      {"VmRSS {passes} passes later", counter_of(b, "rss_after_kb"), "its VmRSS after the first pass",
       counter_of(b, "rss_first_kb"), "kB", "the same process earlier: growth would show a leak"},
      {"VmHWM (peak)", counter_of(b, "hwm_kb"), "VmRSS of a plain `sleep`", counter_of(b, "sleep_rss_kb"), "kB",
       "the smallest process of this machine's C library, for scale"},
      {"CPU while idle between passes (over {idle_wall_s} s)", counter_of(b, "idle_cpu_ms_per_s"), "nothing to do",
       constant(0), "ms CPU/s", "an idle scanner should cost nothing"},
      {"CPU per scan period (a pass of {scan_ms} ms wall, then idle)", counter_of(b, "cpu_ms_per_period"),
       "the period", counter_of(b, "period_ms"), "ms", "the share of one CPU the scanner takes"},
      {"kspd meanwhile (scheduling, journal)", counter_of(b, "kspd_cpu_ms_per_s"), "nothing to do", constant(0),
       "ms CPU/s", "the server host's own cost"},
  };
}

const std::vector<Section>& sections() {
  // Built once on the first call and kept for the program's life. Rows hold const char* into
  // string literals, so the pointers stay valid. write_report and listed_values both walk this
  // list, so a row added here is both shown and kept.
  static const std::vector<Section> s = {
      {"Framework: table lock and signals",
       {
           {"Table lock + unlock", time_of("BM_TableLockUnlock"), "private pthread mutex pair",
            time_of("BM_Reference_PrivateMutexPair"), "ns",
            "a lock and unlock of a process-private mutex: the table lock is a robust shared mutex, so the ratio is "
            "what robustness and sharing cost"},
           {"Signal round trip, two processes (mailslots, reader threads)", time_of("BM_SignalRoundTrip"),
            "plain datagram round trip, socketpair", time_of("BM_Reference_DatagramRoundTrip"), "µs",
            "the same 4-byte message there and back between two processes over a socketpair, without the "
            "mailslots' names, credentials and reader threads"},
       }},
      {"Scan pass, 1000 analogue inputs (scan_device)",
       {
           {"Quiet: nothing changed", time_of("BM_ScanPass_Quiet"), "aligned memcpy of the 8 kB of status and values",
            time_of("BM_Reference_AlignedMemcpyStatusAndValues"), "µs",
            "the tightest loop for the bytes every pass publishes: one memcpy of the 4-byte status words and 4-byte "
            "values of 1000 channels between two 64-byte aligned buffers in the cache; path descriptors are copied "
            "only when a read changed them, and the read double of this benchmark changes none (in the quiet pass it "
            "writes nothing: its own copy of the readings is not counted)"},
           {"Quiet: nothing changed, against its comparisons", time_of("BM_ScanPass_Quiet"),
            "two memcmp of the 4 kB of status words and of values", time_of("BM_Reference_TwoMemcmpStatusAndValues"),
            "µs",
            "the like-for-like floor of a quiet pass: it publishes nothing and compares the status words and the "
            "values of 1000 channels with the published ones, two memcmp of 4000 bytes between 64-byte aligned "
            "buffers of equal contents"},
           {"Every value changed", time_of("BM_ScanPass_EveryValueChanged"),
            "a lower bound: the limit tests as a plain loop", time_of("BM_Reference_ChangedPassLoop"), "µs",
            "a lower bound, not the same work: per channel the significant change and the limit tests on plain "
            "64-byte aligned arrays, the memcpy of the status words and values as published and the logger's one "
            "signal as a send() on a connected socket (most of its time); it leaves out what the pass must also "
            "do: the validity tests, the carried status bits, the counts, the table lock and the alarm batch. "
            "The goal is at most 10 ns per changed channel (1000 channels: 10 µs)"},
           {"One IMP's 20 changing channels among 980 never configured", time_of("BM_ScanPass_OneImpAmong1000Channels"),
            "the same 20 channels alone", time_of("BM_Reference_OneImpAlone"), "µs",
            "the same pass over a table of the 20 channels only: what the channels that are not enabled add to a "
            "pass of a plant of one IMP (they are settled and judged as blocks that did not change)"},
           {"Every alarm and warning raised or cleared (2000 messages)", time_of("BM_ScanPass_AlarmsToggling"),
            "its 2000 messages as plain datagram sends", time_of("BM_Reference_2000AlarmSends"), "µs",
            "2000 send() calls of a 296-byte datagram on a connected socket to the same draining \"xalarms\" "
            "receiver: the sends the pass makes, so the ratio is what the judging, the batch and the publication "
            "add to them; the row below prices one message"},
           {"One alarm message (queued batch, sendmmsg of 64)", time_of("BM_AlarmMessage"),
            "plain send of the same 296 bytes", time_of("BM_Reference_DatagramSend"), "µs",
            "send() of a 296-byte datagram on a connected socket to the same draining \"xalarms\" receiver"},
       }},
      {"Driver status table, 51 rows (510 channels)",
       {
           {"One traffic count, published at once", time_of("BM_CountStatus_Published"),
            "the same count on a table of 2 rows", time_of("BM_Reference_CountStatusTwoRowTable"), "ns",
            "the same count_status on a driver status table of two rows (the device and one IMP): a count "
            "touches its row and the device row, whatever the size of the table; the processor table is present, "
            "as on a server"},
           {"Publication with nothing changed (every row compared)", time_of("BM_Publish_NothingChanged"),
            "one count on the same table", time_of("BM_CountStatus_Published"), "ns",
            "publish_status_channels compares all 51 rows; a count publishes only the rows it changed"},
           {"One count on a debug counter channel", time_of("BM_DebugCounterChannel"), "one status count",
            time_of("BM_CountStatus_Published"), "ns",
            "both are one traffic count published to a shared table; the debug counter reads, adds and writes "
            "back one channel by its registry reference"},
       }},
      {"Value writers, 1000 analogue outputs (dm_WriteAnalogs)",
       {
           {"Quiet", time_of("BM_WriteAnalogs_Quiet"), "aligned memcpy of the 8 kB of status and values",
            time_of("BM_Reference_MemcpyStatusAndValues"), "µs",
            "the tightest loop for the status words and values the writer compares and stores: one memcpy of "
            "their 8000 bytes between two 64-byte aligned buffers in the cache"},
           {"Every value changed", time_of("BM_WriteAnalogs_EveryValueChanged"), "same memcpy",
            time_of("BM_Reference_MemcpyStatusAndValues"), "µs", "the same memcpy"},
           {"Every alarm raised or cleared (1000 messages)", time_of("BM_WriteAnalogs_AlarmsToggling"),
            "its 1000 messages as plain datagram sends", time_of("BM_Reference_1000AlarmSends"), "µs",
            "1000 send() calls of a 296-byte datagram on a connected socket to the same draining \"xalarms\" "
            "receiver: the writer sends its messages one by one, so the ratio is what it adds to those sends"},
       }},
      {"IMP link against impsim",
       {
           {"USB results read, 20 channels, impsim paced at 230 400 baud 8E1", time_of("BM_UsbResultsBlockAtLineRate"),
            "wire time of its {wire_bytes} bytes, computed: 11 bits a byte, 20 945 bytes/s",
            counter_of("BM_UsbResultsBlockAtLineRate", "wire_ms"), "ms",
            "computed from the bytes impsim counted both ways; impsim paces them with absolute deadlines, so the "
            "figure is the wire time plus the driver's own cost"},
           {"Ethernet results exchange (trigger, one results block)", time_of("BM_EthernetResultsExchange"),
            "loopback TCP round trip of {bytes_out} + {bytes_in} bytes, tightest loop",
            time_of("BM_Reference_LoopbackRoundTrip"), "µs",
            "the tightest loop for the same bytes on this machine: a forked peer that only reads the 14-byte request "
            "and writes the 93-byte reply, TCP_NODELAY on both ends, one recv(MSG_WAITALL) on each side; the "
            "exchange also goes through impsim, which parses the trigger and builds the results frame. Both are "
            "pinned alike: the floor's two ends, and the exchange's process, its receiver thread and impsim, run "
            "on one CPU"},
           {"Plain client of impsim: the same exchange without the driver", time_of("BM_Reference_RawEthernetExchange"),
            "the same loopback round trip", time_of("BM_Reference_LoopbackRoundTrip"), "µs",
            "for scale: what the simulator adds to the floor; a client that programs the module as the driver "
            "does, writes the same trigger frame and reads the reply frame, header then body; on one CPU with "
            "impsim, as the floor"},
           {"imp_scan under kspd, 50 IMPs over USB at {passes_per_s} passes/s: CPU",
            counter_of("BM_UsbPlantOf50ImpsAt10Hz", "cpu_ms_per_s"),
            "{requests_per_pass} request lines a pass and their replies over a pty, tightest loop",
            counter_of("BM_Reference_PtyPassBytes", "cpu_ms_per_s"), "ms CPU/s",
            "the tightest loop for the same bytes on this machine: one process writes as many requests of the "
            "pass's mean length to a raw pty and takes replies of the pass's mean length with blocking reads, a "
            "forked peer only reads each request and writes its reply; its CPU per pass times the scanner's "
            "passes per second; beyond it the scanner decodes, judges and publishes each pass"},
       }},
      {"Scanner: periodic pass over Ethernet",
       {
           {"Pass of 50 IMPs as imp_scan runs it", time_of("BM_PeriodicPassOf50ImpsOverEthernet"),
            "its {bytes_out} + {bytes_in} bytes over plain TCP with TCP_NODELAY, loopback",
            time_of("BM_Reference_PlainTcpPassBytes"), "ms",
            "the trigger out and 50 result frames back between two plain sockets; the pass itself runs "
            "scan_device with the shared tables, the driver status table and the link sink: reading cycle, "
            "decoding, traffic counts, judging and publication"},
           {"Open Ethernet path between passes: CPU",
            counter_of("BM_PeriodicPassOf50ImpsOverEthernet", "idle_cpu_ms_per_s"), "nothing to do", constant(0),
            "ms CPU/s", "the process's CPU over one idle second with the path open (receiver thread included)"},
       }},
      {"Scanner on the example plant: imp_scan under kspd, card interface, 1 s scan period",
       example_plant_rows("BM_ScannerOnTheExamplePlant")},
      {"Scanner on the example plant: imp_scan under kspd, USB interface, 1 s scan period",
       example_plant_rows("BM_ScannerOnTheExamplePlantUsb")},
      {"Recovery: the return of the modules or of the interface's peer to the first good pass, 4 IMPs, 100 ms "
       "scan period (wall time)",
       {
           {"Card: all modules back after NO IMP ANSWERS", counter_of("BM_Recovery_card_modules", "recovery_ms"),
            "the fixed waits of one initialisation", constant(3000), "ms",
            "2 s after the modules are disabled and reset, 1 s after the scan lists are made; beyond them the "
            "rest of the failing attempt (an attempt with no module answering ends 2 s after its question, then "
            "waits 1 s) and the first pass"},
           {"Card: simulator killed and started again", counter_of("BM_Recovery_card_peer", "recovery_ms"),
            "the same fixed waits", constant(3000), "ms", "as above; the failing attempts end at once"},
           {"USB: all modules back after NO IMP ANSWERS", counter_of("BM_Recovery_usb_modules", "recovery_ms"),
            "the same fixed waits", constant(3000), "ms",
            "as above; on USB each module is asked in turn within 1 s per configured module, so an attempt with "
            "none answering lasts 4 s"},
           {"USB: simulator killed and started again", counter_of("BM_Recovery_usb_peer", "recovery_ms"),
            "the same fixed waits", constant(3000), "ms", "as above"},
           {"Ethernet: all modules back after NO IMP ANSWERS",
            counter_of("BM_Recovery_ethernet_modules", "recovery_ms"), "the fixed waits with the power-up",
            constant(6000), "ms", "3 s for the interface to power the S-Net up at each opening, then as above"},
           {"Ethernet: simulator killed and started again", counter_of("BM_Recovery_ethernet_peer", "recovery_ms"),
            "the fixed waits with the power-up", constant(6000), "ms", "as above"},
       }},
      {"Bridge: tables to a Mosquitto broker on loopback, 1000 enabled channels (ksp_bridge)",
       {
           {"Pass of 1000 changed channels, notification to the last message at a client",
            time_of("BM_Bridge_PassOf1000Changes"), "1000 messages a client publishes straight to the broker",
            time_of("BM_Reference_Broker1000Messages"), "ms",
            "one client publishing 1000 messages of about 200 bytes, each on a topic of its own, to the same broker "
            "and another client receiving them: the broker's own cost, without the tables, the comparison or the "
            "payloads' making"},
           {"One changed channel, table to its message at a client", time_of("BM_Bridge_ChangeToMessage"),
            "one message's round trip through the broker", time_of("BM_Reference_BrokerRoundTrip"), "µs",
            "one 200-byte message published by one client and received by another through the same broker"},
       }},
      {"Bridge as a Sparkplug B edge node: 1000 changed analogue channels in one DDATA (ksp_bridge --sparkplug "
       "--no-json)",
       {
           {"Pass of 1000 changed channels, notification to the DDATA at a client",
            time_of("BM_Sparkplug_PassOf1000Changes"),
            "the broker alone carrying one message of the DDATA's size ({ddata_bytes} bytes)",
            time_of("BM_Reference_BrokerOneDdataSizedMessage"), "ms",
            "one client publishing one message of the DDATA's size to the same broker and "
            "another client receiving it: the broker's own cost for the same bytes; the JSON dialect's reference "
            "above (1000 messages) is the broker's cost for the same changes as JSON"},
           {"Encoding one DDATA of 1000 changed channels", time_of("BM_Sparkplug_EncodeDdataOf1000Changes"),
            "the JSON topics and payloads of the same changes", time_of("BM_Json_EncodeOf1000Changes"), "µs",
            "channel_payload and the topic of each of the 1000 changes, as the JSON dialect makes them"},
           {"Bytes per changed analogue value",
            counter_of("BM_Sparkplug_EncodeDdataOf1000Changes", "bytes_per_channel"),
            "JSON: the topic and payload of its message",
            counter_of("BM_Sparkplug_EncodeDdataOf1000Changes", "json_bytes_per_channel"), "bytes",
            "the DDATA's size over its 1000 metrics (alias, datatype, 32-bit float), against one JSON message's "
            "topic and payload"},
       }},
      {"Request service: kspd's memory over requests and connections (release)",
       {
           {"VmRSS after 100 000 SOAP https requests on one kept-alive connection",
            counter_of("BM_ServerMemory_SoapHttps", "rss_after_requests_kB"), "its VmRSS before them",
            counter_of("BM_ServerMemory_SoapHttps", "rss_before_kB"), "kB",
            "the same process before the requests: memory kept per request would show as growth"},
           {"VmRSS after 5000 more https connections of one request each, all closed",
            counter_of("BM_ServerMemory_SoapHttps", "rss_after_close_kB"), "its VmRSS before the requests",
            counter_of("BM_ServerMemory_SoapHttps", "rss_before_kB"), "kB",
            "the same process before: memory kept per connection (TLS sessions, threads' heaps) would show"},
           {"The same requests and connections over the local socket: VmRSS after",
            counter_of("BM_Reference_ServerMemory_LocalSocket", "rss_after_close_kB"), "its VmRSS before",
            counter_of("BM_Reference_ServerMemory_LocalSocket", "rss_before_kB"), "kB",
            "a kspd of its own serving the same work without TLS or SOAP: what the request service itself keeps"},
       }},
      {"Request service: a certified client's attempts served while another account storms the port (release)",
       {
           {"80 silent connections from the client's own address (TLS), {served} of {attempts} served",
            counter_of("BM_Storm_SilentFromTheClientsAddress", "served_pct"), "no storm",
            counter_of("BM_Reference_StormNone", "served_pct"), "%",
            "the same client, each attempt a new connection, handshake and request, against a kspd nobody else "
            "uses; the storm's connections are opened again as soon as kspd closes them"},
           {"16 half-open handshakes (a ClientHello, then nothing) from the client's own address, {served} of "
            "{attempts} served",
            counter_of("BM_Storm_HalfOpenFromTheClientsAddress", "served_pct"), "no storm",
            counter_of("BM_Reference_StormNone", "served_pct"), "%", "as above"},
           {"16 half-open handshakes from 16 other addresses, {served} of {attempts} served",
            counter_of("BM_Storm_HalfOpen16Addresses", "served_pct"), "no storm",
            counter_of("BM_Reference_StormNone", "served_pct"), "%", "as above"},
           {"128 half-open handshakes from 128 addresses, {served} of {attempts} served, {ms_per_attempt} ms an "
            "attempt",
            counter_of("BM_Storm_HalfOpen128Addresses", "served_pct"), "no storm",
            counter_of("BM_Reference_StormNone", "served_pct"), "%",
            "as above; the client waits its turn behind the storm's handshakes, 16 of which give way every 300 ms"},
           {"https: 16 half-open handshakes from 16 addresses, {served} of {attempts} served",
            counter_of("BM_Storm_HalfOpen16AddressesHttps", "served_pct"), "no storm (TLS port)",
            counter_of("BM_Reference_StormNone", "served_pct"), "%", "as above, on the SOAP https port"},
           {"https: 128 half-open handshakes from 128 addresses, {served} of {attempts} served, {ms_per_attempt} ms "
            "an attempt",
            counter_of("BM_Storm_HalfOpen128AddressesHttps", "served_pct"), "no storm (TLS port)",
            counter_of("BM_Reference_StormNone", "served_pct"), "%", "as above, on the SOAP https port"},
           {"Another certificate's 64 busy connections from 4 addresses, {served} of {attempts} served",
            counter_of("BM_Storm_CertifiedBusy4Addresses", "served_pct"), "no storm",
            counter_of("BM_Reference_StormNone", "served_pct"), "%",
            "as above; the other account's connections finish their handshake and send no request, and count "
            "towards its certificate's 16"},
       }},
      {"Configuration, 1000 channel records",
       {
           {"Load, binary", time_of("BM_ReadChannelsBinary"), "open + read + close of the same file",
            time_of("BM_Reference_ReadChannelFile"), "ms", "the bytes of the binary file into memory, nothing else"},
           {"Load, XML (through imp_ex.so)", time_of("BM_ReadChannelsXml"), "bare libxml2 parse of the same file",
            time_of("BM_Reference_ParseChannelsXml"), "ms",
            "xmlReadFile and xmlFreeDoc of the same XML file: the load also checks it and turns it into records"},
           {"Save, XML", time_of("BM_WriteChannelsXml"), "binary save", time_of("BM_WriteChannelsBinary"), "ms",
            "the same records saved in the binary form"},
       }},
      {"Plant page (ksp_web), 50 browsers streaming",
       {
           {"CPU of the page server: {events_per_s} channel events/s to {streams} streams",
            counter_of("BM_PlantPage_50Streams", "cpu_percent_of_core"), "the goal", constant(10), "% of a core",
            "the 50-IMP plant's rate (50 IMPs of 20 channels, every value changing at every 1 s pass) to 50 open "
            "event streams read by another process; the server's share of one core, the readers not counted"},
           {"VmRSS after 5 s of it ({streams_dropped} streams dropped)",
            counter_of("BM_PlantPage_50Streams", "rss_after_kb"), "its VmRSS once the streams were open",
            counter_of("BM_PlantPage_50Streams", "rss_before_kb"), "kB",
            "the same process before the load: the per-stream queues are bounded, so only the channel histories "
            "(bounded by --history) grow"},
       }},
  };
  // A reference to the static list; callers iterate it without copying.
  return s;
}

// The real processes on plants of several sizes (bench_growth): one row per
// configuration, each process's CPU and memory in columns of their own,
// and a first row of references.
struct GrowthColumn {
  const char* header;
  const char* counter;   // of each configuration's benchmark
  const char* counter2;  // shown after " / " when set
  const char* reference;  // the reference row's cell: {counter} of the reference benchmark, or a text
  const char* note;       // what the reference is
};

struct GrowthConfiguration {
  std::string bench, interface, values;
  int imps;
};

constexpr const char* kGrowthReference = "BM_Growth_Reference_Sleep";
constexpr int kGrowthPeriodMs = 100;

// Each column names one counter of every growth configuration's benchmark, or two shown as "a /
// b". It also carries a reference cell expanded with counters of kGrowthReference.
const std::vector<GrowthColumn>& growth_columns() {
  static const std::vector<GrowthColumn> c = {
      {"Passes/s", "passes_per_s", nullptr, "10 (one per period)",
       "one pass per 100 ms scan period; the passes are the triggers of the IMP at address 1 in impsim's command log"},
      {"Longest pass, ms", "pass_ms", nullptr, "100 (the period)",
       "the scan period: a pass that takes longer cannot keep it (marked \"over the period\"); the pass includes the "
       "plant's 50 ms measurement time"},
      {"imp_scan CPU, ms/s", "scan_cpu_ms_per_s", nullptr, "0 (nothing to do)",
       "every thread of the process, from /proc/<pid>/task/*/schedstat, per wall second"},
      {"imp_scan VmRSS / VmHWM, kB", "scan_rss_kb", "scan_hwm_kb", "{sleep_rss_kb} / {sleep_hwm_kb} (a plain `sleep`)",
       "VmRSS and VmHWM of /bin/sleep measured in the same run: the smallest process of this machine's C library"},
      {"kspd CPU, ms/s", "kspd_cpu_ms_per_s", nullptr, "0 (nothing to do)", "the same for the server host"},
      {"kspd VmRSS / VmHWM, kB", "kspd_rss_kb", "kspd_hwm_kb", "{sleep_rss_kb} / {sleep_hwm_kb} (a plain `sleep`)",
       "the same plain `sleep`"},
      {"impsim CPU, ms/s", "sim_cpu_ms_per_s", nullptr, "0 (nothing to do)",
       "the same for the simulator, which also appends every command to its log file as plant.sh starts it"},
      {"impsim VmRSS / VmHWM, kB", "sim_rss_kb", "sim_hwm_kb", "{sleep_rss_kb} / {sleep_hwm_kb} (a plain `sleep`)",
       "the same plain `sleep`"},
  };
  return c;
}

const std::vector<GrowthConfiguration>& growth_configurations() {
  // A lambda run once builds 3 interfaces × 3 sizes × 2 value kinds = 18 benchmarks, in this
  // nesting order, which is the growth table's row order. ("usb", 10, "quiet") gives
  // BM_Growth_usb_10_quiet, shown as "USB at 230 400 baud", 10, "steady".
  static const std::vector<GrowthConfiguration> c = [] {
    std::vector<GrowthConfiguration> out;
    const std::pair<const char*, const char*> interfaces[] = {
        {"card", "card"}, {"usb", "USB at 230 400 baud"}, {"ethernet", "Ethernet"}};
    for (const auto& [key, shown] : interfaces)
      for (int imps : {1, 10, 50})
        for (const char* values : {"quiet", "changing"})
          out.push_back({std::string("BM_Growth_") + key + "_" + std::to_string(imps) + "_" + values, shown,
                         std::string(values) == "quiet" ? "steady" : "all changing", imps});
    return out;
  }();
  return c;
}

// One run of the benchmarks: where and how it ran and, per benchmark, its
// median (or its one iteration, or its error). A kept run is this as JSON
// (keep_run), with only the values the report reads.
struct Run {
  // Set by pool_kept from the file's stem, and by main to "this run" for a partial run. kept_form
  // leaves it out of the kept file, since the file's name already carries it.
  std::string name;  // the kept file's stem (its UTC date and time)
  // date, machine and load_start come from load(), out of Google Benchmark's context and
  // /proc/cpuinfo; build comes from this program's compile-time macros. commit and source are
  // passed to --keep on the command line. pool_kept compares source to decide which runs pool
  // together.
  std::string date, machine, load_start, build, commit, source;
  // The largest repetition count among the aggregates read. Above 1, the report says each figure
  // is a median.
  int repetitions = 1;
  // Per program: the 1-minute load average while it ran, lowest, highest
  // and the number of samples (one a second).
  std::map<std::string, std::array<double, 3>> load;
  // The key drops everything from the first '/', so "BM_Foo/8/real_time" and its aggregates all
  // land on "BM_Foo". load() decides which entry stays.
  std::map<std::string, json> benchmarks;  // by name up to the first '/'
};

// The runs a report is made from, newest first, all of the same source;
// what went wrong on the way is told after the report is written.
struct Pool {
  // Newest first, because pool_kept sorts the file names downward before pooling.
  std::vector<Run> runs;
  // Counted only so the report can say how many kept runs were left out.
  size_t other_source = 0;  // kept runs of other source, not pooled
  bool partial = false;     // one run from its result files, not kept
  // Collected while the report is made (benchmarks not run, missing counters, errors). They are
  // printed after the files are written, not inside the report.
  std::vector<std::string> problems;
  // Precondition: runs is not empty. write_report and block_text return early on an empty pool
  // before any call reaches this.
  const Run& newest() const { return runs.front(); }
};

// With no '/', find gives npos and substr keeps the whole name.
std::string base_name(const std::string& name) { return name.substr(0, name.find('/')); }

// Counts each "processor" line as one logical CPU and takes the first "model name" value, skipping
// the blanks after its colon. When the file yields neither, *cpus is 0 and the model is "unknown
// CPU".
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

// Declared ahead because load() formats the CPU's MHz with it.
std::string number(double v);

// The run in a folder of Google Benchmark JSON files and <program>.load
// files (/proc/loadavg lines sampled while it ran), on this machine with
// this program's build; false when there is no JSON file.
bool load(const std::filesystem::path& folder, Run& run, std::vector<std::string>& problems) {
  // With ec, a missing or unreadable folder yields no entries instead of throwing. The function
  // then returns false.
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  // .json files are only collected here and parsed after sorting. .load files are summarised at
  // once.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    if (e.path().extension() == ".json") files.push_back(e.path());
    if (e.path().extension() != ".load") continue;
    std::ifstream in(e.path());
    std::vector<double> samples;
    for (std::string line; std::getline(in, line);) {
      char* end = nullptr;
      // strtod reads the first number of the line, which in a /proc/loadavg line is the 1-minute
      // average. Lines that do not start with a number are skipped.
      const double l = std::strtod(line.c_str(), &end);
      if (end != line.c_str()) samples.push_back(l);
    }
    // A program with no readable samples gets no entry, so load_during and block_text leave it
    // out.
    if (samples.empty()) continue;
    const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
    run.load[e.path().stem().string()] = {*low, *high, static_cast<double>(samples.size())};
  }
  // Sorted so that two things do not depend on directory order: the context taken (the first
  // file's) and which entry a later file overwrites.
  std::sort(files.begin(), files.end());
  std::vector<json> contexts;
  for (const auto& f : files) {
    std::ifstream in(f);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Non-numbers are replaced first, then the text is parsed without exceptions. A malformed file
    // becomes a discarded value and is reported alone; the other files still count.
    json j = json::parse(without_non_numbers(text), nullptr, false);
    if (j.is_discarded() || !j.contains("benchmarks")) {
      problems.push_back(f.filename().string() + ": not a benchmark result");
      continue;
    }
    if (j.contains("context")) contexts.push_back(j["context"]);
    for (const json& b : j["benchmarks"]) {
      // run_name is preferred because an aggregate's name carries a suffix such as _median and its
      // run_name does not. Both then share one key.
      std::string name = base_name(b.value("run_name", b.value("name", "")));
      // With repetitions, the median stands for the benchmark.
      if (b.value("run_type", "iteration") == "aggregate" && b.value("aggregate_name", "") != "median") continue;
      // An iteration never replaces a median already stored, so the outcome does not depend on
      // whether iterations come before or after the aggregates in the file.
      if (b.value("run_type", "iteration") == "iteration" && run.benchmarks.count(name) &&
          run.benchmarks[name].value("run_type", "") == "aggregate")
        continue;
      // Keeps the largest count when benchmarks ran with different numbers of repetitions.
      if (b.value("run_type", "") == "aggregate")
        run.repetitions = std::max(run.repetitions, b.value("repetitions", 1));
      // Otherwise the later entry wins. With several iterations and no aggregate, the last one
      // read stands.
      run.benchmarks[name] = b;
    }
  }
  int cpus = 0;
  const std::string model = cpu_model(&cpus);
  std::string mhz = "?";
  // Both stay "?" when no file had a context.
  run.date = run.load_start = "?";
  if (!contexts.empty()) {
    const json& c = contexts.front();
    run.date = c.value("date", "?");
    // Formatted with number(): 2400.0 shows as "2400", 2.9 as "2.90".
    if (c.contains("mhz_per_cpu") && c["mhz_per_cpu"].is_number()) mhz = number(c["mhz_per_cpu"].get<double>());
    if (c.contains("load_avg") && c["load_avg"].is_array()) {
      run.load_start.clear();
      for (const json& l : c["load_avg"]) {
        char buf[16];
        // Each average at two decimals, separated by spaces: [0.5, 0.62, 0.7] becomes "0.50 0.62
        // 0.70". buf holds one such number with its leading space.
        std::snprintf(buf, sizeof buf, "%s%.2f", run.load_start.empty() ? "" : " ", l.get<double>());
        run.load_start += buf;
      }
    }
  }
  run.machine = model + ", " + std::to_string(cpus) + " logical CPUs at " + mhz + " MHz";
  run.build = std::string(KSP_BUILD_TYPE) + " (" + KSP_BUILD_FLAGS + "), " + KSP_COMPILER;
  // True when any .json file was present, even if none parsed. A folder of only unparsable files
  // still yields a run with no benchmarks, its problems listed.
  return !files.empty();
}

// Converts through nanoseconds. 1500 ns to µs is 1500 × 1 / 1000 = 1.5; 2 ms to µs is 2 × 1e6 /
// 1e3 = 2000. Google Benchmark writes "us" and rows write "µs"; both map to 1e3. An unknown unit
// gives NaN, which flows through to the cell.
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

// Only the spellings rows use: "us" is not listed, so a row's unit must be written µs to count as
// a time.
bool is_time_unit(const std::string& u) { return u == "ns" || u == "µs" || u == "ms" || u == "s"; }

// The value, or nothing with the reason in *why; a time is the wall time,
// or with `cpu` the CPU time of the benchmark's thread.
std::optional<double> value_of(const Run& run, const Value& v, const std::string& unit, std::string* why,
                               bool cpu = false) {
  // Constants bypass the run, so they never fail and are equal in every pooled run. With several
  // runs, ranged shows them as a range of equal ends, e.g. "3000 (3000–3000)".
  if (!v.bench) return v.constant;
  auto it = run.benchmarks.find(v.bench);
  if (it == run.benchmarks.end()) {
    *why = "not run";
    return std::nullopt;
  }
  const json& b = it->second;
  // An errored benchmark yields no value, even for a counter it happens to have written.
  if (b.value("error_occurred", false)) {
    // A table cell is one line without '|': the first line of the message
    // (a benchmark may append a log), its bars made slashes.
    std::string message = b.value("error_message", std::string("?"));
    message = message.substr(0, message.find('\n'));
    std::replace(message.begin(), message.end(), '|', '/');
    *why = "error: " + message;
    return std::nullopt;
  }
  // A counter is returned as stored, whatever the row's unit. `cpu` has no effect on counters.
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
  // A missing time field gives NaN, not a failure. A missing time_unit is taken as ns.
  return time_in(b.value(cpu ? "cpu_time" : "real_time", NAN), b.value("time_unit", "ns"), unit);
}

// Three significant digits below 100, whole numbers from there up.
std::string number(double v) {
  char buf[32];
  if (std::fabs(v) < 100) {  // rounded first: 9.998 is shown as 10.0
    std::snprintf(buf, sizeof buf, "%.3g", v);
    v = std::strtod(buf, nullptr);
  }
  // The width is chosen on the rounded value. 56.789 gives "56.8", 3.14159 gives "3.14", 0.0012345
  // gives "0.00123", and 1234.4 gives "1234".
  const double a = std::fabs(v);
  // Zero, negative zero included, prints as "0", not "0.000". NaN fails every comparison, reaches
  // the last branch and prints as printf writes it.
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
  // A zero reference gives a dash instead of an infinite ratio. Every row against constant(0)
  // ("nothing to do") shows it.
  if (reference == 0) return "—";
  const double r = figure / reference;
  char buf[32];
  // Precision falls with size: 125 gives "125×", 12.34 gives "12.3×", 1.234 gives "1.23×", 0.0512
  // gives "0.051×". Negative ratios take the last format.
  std::snprintf(buf, sizeof buf, r >= 100 ? "%.0f×" : r >= 10 ? "%.1f×" : r >= 0.1 ? "%.2f×" : "%.2g×", r);
  return buf;
}

// Counts (bytes, passes) without a fraction.
std::string whole_or_number(double v) {
  // Rounds to a whole number only at or above 1 and within 0.05 of it: 1023.97 gives "1024". 2.5
  // goes to number() as "2.50", and 0.98 stays "0.98".
  return std::fabs(v) >= 1 && std::fabs(v - std::round(v)) < 0.05 ? std::to_string(std::lround(v)) : number(v);
}

// Replaces {counter} with the counter of `bench`.
std::string expand(const std::string& text, const Run& run, const char* bench) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    // close is searched only after an open brace. When either brace is missing, the rest is copied
    // as it stands, so a lone '{' stays literal.
    size_t open = text.find('{', i), close = open == std::string::npos ? open : text.find('}', open);
    if (close == std::string::npos) {
      out += text.substr(i);
      break;
    }
    out += text.substr(i, open - i);
    const std::string key = text.substr(open + 1, close - open - 1);
    // Without a benchmark (a constant figure), every key reads "?". Missing and non-numeric
    // counters read "?" as well.
    auto it = bench ? run.benchmarks.find(bench) : run.benchmarks.end();
    out += it != run.benchmarks.end() && it->second.contains(key) && it->second[key].is_number()
               ? whole_or_number(it->second[key].get<double>())
               : "?";
    // Resumes after the closing brace; text between placeholders is copied verbatim on the next
    // round.
    i = close + 1;
  }
  return out;
}

// A counter of a benchmark, or nothing with the reason in *why.
std::optional<double> counter_in(const Run& run, const std::string& bench, const char* counter, std::string* why) {
  // The unit is left empty: the counter path of value_of never looks at it.
  return value_of(run, counter_of(bench.c_str(), counter), "", why);
}

// The newest run's value as `shown` writes it and, when more than one run
// is pooled, the lowest–highest over the pooled runs that have it (with
// their number when some lack it); nothing, with *why, when the newest
// run lacks it.
using Get = std::function<std::optional<double>(const Run&, std::string*)>;
std::optional<std::string> ranged(const Pool& pool, const Get& get, std::string (*shown)(double), std::string* why) {
  // The newest run decides whether there is a cell at all; the other runs only widen the bracket.
  auto v = get(pool.newest(), why);
  if (!v) return std::nullopt;
  std::string cell = shown(*v);
  // One run, or a NaN that would poison min and max, gives the bare value with no bracket.
  if (pool.runs.size() < 2 || std::isnan(*v)) return cell;
  double low = *v, high = *v;
  size_t n = 0;
  std::string unused;
  // The newest run is in pool.runs too, so it is counted in n and always lies inside the range.
  // Reasons from the other runs are discarded.
  for (const Run& r : pool.runs)
    if (auto x = get(r, &unused); x && !std::isnan(*x)) {
      low = std::min(low, *x);
      high = std::max(high, *x);
      ++n;
    }
  // With the newest at 12.3, another run at 11.8 and a third lacking the value: "12.3 (11.8–12.3,
  // 2 runs)". With every run present, the count is left out.
  cell +=
      " (" + shown(low) + "–" + shown(high) + (n < pool.runs.size() ? ", " + std::to_string(n) + " runs" : "") + ")";
  return cell;
}

Get counter_getter(const std::string& bench, const char* counter) {
  // bench is copied into the lambda because callers pass temporaries such as scale_bench(...).
  // counter points at static literals.
  return [bench, counter](const Run& r, std::string* why) { return counter_in(r, bench, counter, why); };
}

void write_growth(std::ostream& out, Pool& pool) {
  // write_report calls this only after checking that the pool has runs.
  const Run& run = pool.newest();
  out << "\n### Real processes on plants of 1, 10 and 50 IMPs (examples/plant.sh, every IMP read every "
      << kGrowthPeriodMs << " ms pass)\n\n| Interface | IMPs | Values |";
  // The rule row sets alignment: interface and values columns left, the IMP count and every figure
  // right.
  std::string rule = "|---|--:|---|";
  for (const GrowthColumn& c : growth_columns()) {
    out << " " << c.header << " |";
    rule += "--:|";
  }
  out << "\n" << rule << "\n| Reference | | |";
  // The reference row's cells, such as "{sleep_rss_kb} / {sleep_hwm_kb} (a plain `sleep`)", take
  // their numbers from the reference benchmark of the newest run.
  for (const GrowthColumn& c : growth_columns()) out << " " << expand(c.reference, run, kGrowthReference) << " |";
  out << "\n";
  std::string why;
  // The reference row already shows "?" for a missing counter. expand reports nothing, so the gap
  // is added to the problems here.
  for (const char* counter : {"sleep_rss_kb", "sleep_hwm_kb"})
    if (!counter_in(run, kGrowthReference, counter, &why)) pool.problems.push_back("Growth reference: " + why);
  for (const GrowthConfiguration& g : growth_configurations()) {
    out << "| " << g.interface << " | " << g.imps << " | " << g.values << " |";
    std::string failed;
    for (const GrowthColumn& c : growth_columns()) {
      // After a row's first failing column, the rest of the row is dashes. A missing benchmark is
      // reported once, not once per column.
      if (!failed.empty()) {
        out << " — |";
        continue;
      }
      auto v = counter_in(run, g.bench, c.counter, &why);
      // Paired memory columns show whole kB through whole_or_number; single figures use number's
      // three significant digits.
      auto shown = ranged(pool, counter_getter(g.bench, c.counter), c.counter2 ? whole_or_number : number, &why);
      auto shown2 = c.counter2 ? ranged(pool, counter_getter(g.bench, c.counter2), whole_or_number, &why)
                               : std::optional<std::string>("");
      if (!v || !shown || !shown2) {
        failed = why;
        pool.problems.push_back(g.bench + ": " + why);
        out << " " << why << " |";
        continue;
      }
      std::string cell = c.counter2 ? *shown + " / " + *shown2 : *shown;
      // Compares the newest run's values only. pass_ms of 130 against period_ms of 100 appends
      // "(over the period)" whatever the bracket says.
      auto period = counter_in(run, g.bench, "period_ms", &why);
      if (std::string(c.counter) == "pass_ms" && period && *v > *period) cell += " (over the period)";
      out << " " << cell << " |";
    }
    out << "\n";
  }
  out << "\n";
  for (const GrowthColumn& c : growth_columns())
    out << "- " << c.header << ": reference = " << expand(c.reference, run, kGrowthReference) << ": " << c.note
        << ".\n";
  out << "- Values: steady signals give quiet passes (nothing changes); all changing: every value read changes at "
         "every pass (analogue values step, digital inputs toggle, counters count). Each configuration is read from "
         "/proc over 3 s while it runs, from 2 s after its first pass on.\n";
}

// One box, many devices (bench_device_scale): a row per interface and
// device count, the goals checked against the figures of the same run.
// The device counts of each interface: the card's most is 25, the distinct
// addresses a scanner's card search reaches.
struct ScaleInterface {
  const char* key;
  const char* shown;
  int devices[3];
  // The last of the three counts, the largest in each list. The goal checks read it.
  int most() const { return devices[2]; }
};
// USB has no scale rows. Each interface listed gives 3 rows, 6 in all per table.
const ScaleInterface kScaleInterfaces[] = {{"ethernet", "Ethernet", {1, 8, 32}}, {"card", "card", {1, 8, 25}}};

// ("card", 25) gives "BM_DeviceScale_card_25". listed_values uses the same names, so exactly these
// benchmarks are kept for the device tables.
std::string scale_bench(const char* interface, int devices) {
  return std::string("BM_DeviceScale_") + interface + "_" + std::to_string(devices);
}

// A column of the device tables: one to three counters of the row's
// benchmark, shown as "a / b / c".
struct ScaleColumn {
  const char* header;
  std::vector<const char*> counters;
  const char* note;
};

const std::vector<ScaleColumn>& scale_columns() {
  static const std::vector<ScaleColumn> c = {
      {"Passes made / due", {"passes_made", "passes_due"},
       "over all devices in the window; a pass is due at each point of its device's 100 ms grid (from local "
       "midnight, as kspd schedules), made when its scanner began it"},
      {"Grid points skipped / doubled", {"points_skipped", "points_doubled"},
       "each pass is recorded with the grid point it was due at (the next scan its scanner published): points "
       "of a device that got no pass, and extra passes on one point"},
      {"Lateness p50 / p99 / max, ms", {"late_p50_ms", "late_p99_ms", "late_max_ms"},
       "each pass's start (its scan signal taken, before the read) after the grid point it was due at, over all "
       "devices; goal at the most devices (32, the card 25) on 2 cores: p99 ≤ 5 ms"},
      {"imp_scan CPU mean / max, ms/s", {"scan_cpu_ms_per_s", "scan_cpu_max_ms_per_s"},
       "every thread of each scanner from /proc/<pid>/task/*/schedstat per wall second, the mean and the largest "
       "over the scanners"},
      {"Driver CPU per device, ms/s", {"driver_cpu_per_device_ms_per_s"},
       "a scanner's mean plus kspd's share (its CPU over the devices); goal: at the most devices ≤ 1.2× at 1 device"},
      {"kspd CPU, ms/s", {"kspd_cpu_ms_per_s"}, "the server host: the schedule of every device, the journal"},
      {"impsim CPU all / each, ms/s", {"sim_cpu_ms_per_s", "sim_cpu_each_ms_per_s"},
       "the simulators together and their mean: the plant, not the driver"},
      {"imp_scan VmRSS / VmHWM, kB", {"scan_rss_kb", "scan_hwm_kb"}, "the largest over the scanners"},
      {"kspd VmRSS / VmHWM, kB", {"kspd_rss_kb", "kspd_hwm_kb"}, "the server host"},
      {"impsim VmRSS / VmHWM, kB", {"sim_rss_kb", "sim_hwm_kb"}, "the largest over the simulators"},
  };
  return c;
}

const std::vector<ScaleColumn>& bridge_scale_columns() {
  static const std::vector<ScaleColumn> c = {
      {"Messages/s at a client", {"bridge_received_per_s"},
       "what a client subscribed to the bridge's topics received through the broker per second"},
      {"Broker alone, messages/s", {"broker_alone_per_s"},
       "20 000 messages of 200 bytes on 1000 topics from one plain client to another through the same broker, "
       "in the same run on the same busy plant: what the broker carries without the bridge"},
      {"Published / replaced, per s", {"bridge_published_per_s", "bridge_replaced_per_s"},
       "the bridge's own counters: messages handed to the broker connection, and values replaced by a newer one "
       "of the same topic while the connection was full (values it did not keep up with)"},
      {"Value queue / limit", {"bridge_value_queue", "bridge_value_queue_limit"},
       "messages waiting in the broker connection at the window's end, and the most it holds"},
      {"Table signals/s", {"bridge_notifications_per_s"}, "the change signals the bridge received"},
      {"ksp_bridge CPU, ms/s", {"bridge_cpu_ms_per_s"}, "every thread of the bridge per wall second"},
      {"Broker CPU, ms/s", {"broker_cpu_ms_per_s"}, "Mosquitto meanwhile (the reference's clients have ended)"},
      {"ksp_bridge VmRSS / VmHWM, kB", {"bridge_rss_kb", "bridge_hwm_kb"}, "the bridge at the window's end"},
      {"ksp_bridge anonymous / private / shared, kB", {"bridge_anon_kb", "bridge_private_kb", "bridge_shared_kb"},
       "its resident memory from smaps_rollup: anonymous (its heap and stacks, its own), private and shared as "
       "the kernel counts them (the server's table pages that only the bridge maps at that moment count as "
       "private; they are the tables', present without the bridge)"},
      {"Lateness meanwhile p50 / p99, ms", {"bridge_late_p50_ms", "bridge_late_p99_ms"},
       "the passes' lateness while the bridge and the broker work beside the plant"},
      {"Passes made / due meanwhile", {"bridge_passes_made", "bridge_passes_due"}, "as in the table above"},
  };
  return c;
}

// The same bridge as a Sparkplug B edge node without the JSON topics
// (--sparkplug --no-json), its counters named with "sparkplug_" before them.
const std::vector<ScaleColumn>& sparkplug_scale_columns() {
  static const std::vector<ScaleColumn> c = {
      {"Messages/s at a client", {"sparkplug_bridge_received_per_s"},
       "what a client subscribed to the node's topics (spBv1.0/#) received through the broker per second: "
       "births, deaths and DDATA, a device's changes of a scan period in one DDATA"},
      {"Published, per s", {"sparkplug_bridge_published_per_s"},
       "the bridge's own counter of messages handed to the broker connection"},
      {"Table signals/s", {"sparkplug_bridge_notifications_per_s"}, "the change signals the bridge received"},
      {"ksp_bridge CPU, ms/s", {"sparkplug_bridge_cpu_ms_per_s"}, "every thread of the bridge per wall second"},
      {"Broker CPU, ms/s", {"sparkplug_broker_cpu_ms_per_s"},
       "Mosquitto meanwhile: it carries the few large DDATA, so the bridge's look at the tables weighs most here"},
      {"ksp_bridge VmRSS / VmHWM, kB", {"sparkplug_bridge_rss_kb", "sparkplug_bridge_hwm_kb"},
       "the bridge at the window's end"},
      {"Lateness meanwhile p50 / p99, ms", {"sparkplug_bridge_late_p50_ms", "sparkplug_bridge_late_p99_ms"},
       "the passes' lateness while the bridge and the broker work beside the plant"},
  };
  return c;
}

// The cell of a column; empty with *why set when a counter is missing.
std::string scale_cell(const Pool& pool, const std::string& bench, const ScaleColumn& c, std::string* why) {
  // Every column lists at least one counter, so an empty result can only mean a missing value.
  std::string cell;
  for (const char* counter : c.counters) {
    // Counts and kB round to whole numbers when close to one; other figures are shown as number()
    // writes them.
    auto v = ranged(pool, counter_getter(bench, counter), whole_or_number, why);
    // One missing counter empties the whole cell, so "a / b" never shows half its parts.
    if (!v) return "";
    cell += (cell.empty() ? "" : " / ") + *v;
  }
  return cell;
}

void write_scale_table(std::ostream& out, Pool& pool, const std::vector<ScaleColumn>& columns) {
  out << "| Link | Devices |";
  std::string rule = "|---|--:|";
  for (const ScaleColumn& c : columns) {
    out << " " << c.header << " |";
    rule += "--:|";
  }
  out << "\n" << rule << "\n";
  // Rows follow kScaleInterfaces and then their device counts: Ethernet 1, 8, 32, then card 1, 8,
  // 25.
  for (const ScaleInterface& i : kScaleInterfaces)
    for (int devices : i.devices) {
      const std::string bench = scale_bench(i.key, devices);
      out << "| " << i.shown << " | " << devices << " |";
      std::string failed, why;
      for (const ScaleColumn& c : columns) {
        if (!failed.empty()) {
          out << " — |";
          continue;
        }
        const std::string cell = scale_cell(pool, bench, c, &why);
        // Only a row's first failing column is reported. Its cell shows the reason, and the
        // columns after it show dashes.
        if (cell.empty()) {
          failed = why;
          pool.problems.push_back(bench + ": " + why);
        }
        out << " " << (cell.empty() ? why : cell) << " |";
      }
      out << "\n";
    }
  out << "\n";
  for (const ScaleColumn& c : columns) out << "- " << c.header << ": " << c.note << ".\n";
}

// A goal against the figures: "met" or "missed", with the figures.
void write_scale_goals(std::ostream& out, const Run& run) {
  // why holds the reason of the last lookup that failed. The goals read the newest run only,
  // without brackets.
  std::string why;
  out << "\nGoals, from the newest run's figures above:\n";
  for (const ScaleInterface& i : kScaleInterfaces) {
    const std::string most = std::to_string(i.most());
    const auto one = counter_in(run, scale_bench(i.key, 1), "driver_cpu_per_device_ms_per_s", &why);
    const auto many = counter_in(run, scale_bench(i.key, i.most()), "driver_cpu_per_device_ms_per_s", &why);
    out << "- " << i.shown << ", driver CPU per device at " << most << " devices ≤ 1.2× at 1 device: ";
    // one > 0 keeps the ratio and the 1.2× test meaningful. With one at 2.0 and many at 2.3, this
    // prints "2.30 against 2.00 ms/s, 1.15×: met", since 2.3 ≤ 2.4.
    if (one && many && *one > 0)
      out << number(*many) << " against " << number(*one) << " ms/s, " << ratio(*many, *one) << ": "
          << (*many <= 1.2 * *one ? "met" : "missed") << ".\n";
    else
      out << "not measured (" << why << ").\n";
    const auto p99 = counter_in(run, scale_bench(i.key, i.most()), "late_p99_ms", &why);
    out << "- " << i.shown << ", p99 lateness at " << most << " devices ≤ 5 ms: ";
    // A negative p99 is taken as no pass recorded. A p99 of 6.2 prints "6.20 ms: missed by 1.20
    // ms".
    if (p99 && *p99 >= 0)
      out << number(*p99) << " ms: " << (*p99 <= 5 ? "met" : "missed by " + number(*p99 - 5) + " ms") << ".\n";
    else
      out << "not measured (" << (p99 ? "no pass recorded" : why) << ").\n";
  }
}

void write_device_scale(std::ostream& out, Pool& pool) {
  // The three tables share one row set, the six scale benchmarks. The goals after them use the
  // newest run's figures.
  out << "\n### One box, many devices: 1, 8 and 32 devices (the card: 1, 8 and 25, the most cards its search "
         "reaches) of 50 IMPs each (examples/plant.sh --devices N), 100 ms scan, every value changing\n\n";
  write_scale_table(out, pool, scale_columns());
  out << "\n#### ksp_bridge on the same plants, against a Mosquitto broker on loopback\n\n";
  write_scale_table(out, pool, bridge_scale_columns());
  out << "\n#### ksp_bridge as a Sparkplug B edge node only (--sparkplug --no-json), on the same plants\n\n";
  write_scale_table(out, pool, sparkplug_scale_columns());
  write_scale_goals(out, pool.newest());
  out << "\nEach device has an S-Net and an impsim of its own (Ethernet: this program's loopback address, ports "
         "1234 onwards). Each configuration is read from /proc over 5 s, from 3 s after plant.sh saw every "
         "device's first pass; then the bridge starts on the same plant and is read over 5 s, 3 s after its first "
         "message. The scanners record their passes when KSP_PASS_TIMES names a folder at their start "
         "(`<folder>/<device>.<pid>.passes`, 24 bytes a pass: start and the grid point it was due at in ns of "
         "CLOCK_REALTIME, lateness in µs, period in ms; `examples/pass_times.py` reads them; written in batches, a second apart at most, and at the scanner's end). A configuration "
         "plant.sh refuses shows plant.sh's message. One device runs on the example's device list, whose driver "
         "status table has 11 rows (ST:110); with several devices each has 51 (:510), so each device of the larger "
         "plants publishes (and bridges) more status channels than the one of the 1-device row. CPU figures are CPU time per wall second of "
         "each process; the load during the run is in the header.\n";
}

// The load while each program of the run ran: the range of its samples.
std::string load_during(const Run& run) {
  std::string during;
  // std::map iterates by program name, so the order is alphabetical and the same between runs.
  for (const auto& [program, l] : run.load) {
    char buf[64];
    std::snprintf(buf, sizeof buf, " %.2f–%.2f", l[0], l[1]);
    // Gives e.g. "bench_link 0.52–1.10 (42 samples)"; the count is stored as a double and rounded
    // back here.
    during += (during.empty() ? "" : "; ") + program + buf + " (" + std::to_string(std::lround(l[2])) + " samples)";
  }
  return during.empty() ? std::string("not sampled") : during;
}

Get value_getter(const Value& v, const std::string& unit, bool cpu) {
  // v is copied. Its pointers lead to static literals or to growth()'s map, both of which outlive
  // the lambda.
  return [v, unit, cpu](const Run& r, std::string* why) { return value_of(r, v, unit, why, cpu); };
}

void write_report(std::ostream& out, Pool& pool) {
  out << "# Benchmarks\n\n"
      << "Written by `./run bench` (bench/report) from the full runs kept in [bench-runs](bench-runs/); do not "
         "edit by hand.\n";
  // An empty pool gets a note and nothing else. Everything below relies on newest().
  if (pool.runs.empty()) {
    out << "\nNo full run of `./run bench` is kept yet: every figure of the docs comes from this report, so they "
           "appear with the first run.\n";
    return;
  }
  const Run& run = pool.newest();
  // A partial run has no commit or source, since only --keep sets them.
  if (pool.partial)
    out << "\nA partial run (`./run bench <filter>`), not kept; its source was not recorded:\n\n";
  else
    out << "\n"
        << pool.runs.size() << (pool.runs.size() == 1 ? " run" : " runs")
        << " pooled: the kept runs whose source (every tracked file but docs/ and README.md) is that of the "
           "newest, "
        << run.source << "; " << pool.other_source << " kept " << (pool.other_source == 1 ? "run" : "runs")
        << " of other source left out. Newest first:\n\n";
  for (const Run& r : pool.runs)
    out << "- " << r.name << ": " << r.date << ", source "
        << (r.commit.empty() ? std::string("not recorded") : r.commit) << "; " << r.machine
        << "; load average at the start " << r.load_start << "; build " << r.build << "\n";
  out << "- Load average (1 minute) during each program's run, lowest–highest of a sample a second: "
      << load_during(run) << "\n\n"
      << "Each figure and its reference come from the same run; times are per operation as Google Benchmark "
         "measured them, wall-clock and the CPU time of the benchmark's thread beside it (on a loaded machine "
         "the wall time grows, the CPU time of CPU-bound work hardly)"
      << (run.repetitions > 1 ? ", the median of " + std::to_string(run.repetitions) + " repetitions" : std::string())
      << "; ratio = figure ÷ reference, of the wall times and of the CPU times. Each figure is the newest run's"
      << (pool.runs.size() > 1 ? ", with the lowest–highest over the pooled runs in brackets; ratios and goals are "
                                 "the newest run's"
                               : "")
      << ".\n";
  // Per section: the table, then the notes of its rows beneath it.
  for (const Section& s : sections()) {
    out << "\n### " << s.title
        << "\n\n| What | Figure | CPU | Reference | CPU | Ratio | CPU ratio | Unit |\n"
        << "|---|--:|--:|---|--:|--:|--:|---|\n";
    std::string notes;
    for (const Row& r : s.rows) {
      std::string why_f, why_r, unused;
      // Figures and references come from the newest run only, so a ratio never mixes runs.
      auto f = value_of(run, r.figure, r.unit, &why_f);
      auto ref = value_of(run, r.reference, r.unit, &why_r);
      // Counters have no CPU time (NaN: shown as "—").
      const bool times = is_time_unit(r.unit);
      // CPU values are read with their reasons discarded. A missing one is already reported
      // through the wall-time lookups above.
      const double f_cpu = times ? value_of(run, r.figure, r.unit, &unused, true).value_or(NAN) : NAN;
      const double ref_cpu = times ? value_of(run, r.reference, r.unit, &unused, true).value_or(NAN) : NAN;
      // `what` and `against` are both filled from the figure's benchmark, even when the reference
      // is another benchmark.
      const std::string what = expand(r.what, run, r.figure.bench);
      if (!f) pool.problems.push_back(what + ": " + why_f);
      if (!ref) pool.problems.push_back(what + " (reference): " + why_r);
      // A CPU cell is a dash for counter rows and when the newest run's CPU time is NaN. Otherwise
      // it holds the ranged value, or, if that is missing, the reason in its place.
      auto cell = [&](const Value& v, bool cpu, std::string* why) {
        if (cpu && (!times || std::isnan(value_of(run, v, r.unit, &unused, true).value_or(NAN))))
          return std::string("—");
        return ranged(pool, value_getter(v, r.unit, cpu), number, why).value_or(*why);
      };
      out << "| " << what << " | " << cell(r.figure, false, &why_f) << " | " << cell(r.figure, true, &unused) << " | "
          << cell(r.reference, false, &why_r) << " (" << expand(r.against, run, r.figure.bench) << ") | "
          << cell(r.reference, true, &unused) << " | " << (f && ref ? ratio(*f, *ref) : "—") << " | "
          << (std::isnan(f_cpu) || std::isnan(ref_cpu) ? "—" : ratio(f_cpu, ref_cpu)) << " | " << r.unit << " |\n";
      // A row without a note still gets its line, so a missing note shows in the report.
      notes += "- " + what + ": reference = " + (r.note ? r.note : "(no note)") + ".\n";
    }
    out << "\n" << notes;
  }
  // The growth and device-scale tables follow the sections and add their own problems to the pool.
  write_growth(out, pool);
  write_device_scale(out, pool);
  out << "\nNotes: the USB wire time is computed from the bytes impsim counted, not measured. A reply is awaited "
         "by event: over Ethernet the waiting thread reads the socket itself while it waits, in delays of up to "
         "100 ms that end when the reply is stored, so a stop request ends the wait within 100 ms. Benchmarks "
         "share the machine with whatever else runs on it: "
         "the load average above says how busy it was.";
  out << "\n";
}

// One line per value the report reads: the benchmark and, for a counter,
// the counter's name after a space.
std::vector<std::string> listed_values() {
  std::vector<std::string> lines;
  // Constants add nothing, since they read no benchmark.
  auto add = [&](const Value& v) {
    if (v.bench) lines.push_back(std::string(v.bench) + (v.counter ? std::string(" ") + v.counter : std::string()));
  };
  // The counters that `what` and `against` name as {counter}.
  auto add_named = [&](const char* text, const char* bench) {
    const std::string t = text;
    // A null bench (a constant figure) ends the loop at once; a brace never closed ends it too.
    for (size_t open = t.find('{'); bench && open != std::string::npos; open = t.find('{', open + 1)) {
      const size_t close = t.find('}', open);
      if (close == std::string::npos) break;
      lines.push_back(std::string(bench) + " " + t.substr(open + 1, close - open - 1));
    }
  };
  for (const Section& s : sections())
    for (const Row& r : s.rows) {
      add(r.figure);
      add(r.reference);
      add_named(r.what, r.figure.bench);
      add_named(r.against, r.figure.bench);
    }
  for (const GrowthConfiguration& g : growth_configurations()) {
    // write_growth reads period_ms for its "over the period" test, though no column shows it.
    lines.push_back(g.bench + " period_ms");
    for (const GrowthColumn& c : growth_columns()) {
      lines.push_back(g.bench + " " + c.counter);
      if (c.counter2) lines.push_back(g.bench + " " + c.counter2);
    }
  }
  // The {sleep_rss_kb} and {sleep_hwm_kb} of the growth reference row, read from kGrowthReference.
  for (const GrowthColumn& c : growth_columns()) add_named(c.reference, kGrowthReference);
  for (const ScaleInterface& i : kScaleInterfaces)
    for (int devices : i.devices)
      for (const auto* columns : {&scale_columns(), &bridge_scale_columns(), &sparkplug_scale_columns()})
        for (const ScaleColumn& c : *columns)
          for (const char* counter : c.counters) lines.push_back(scale_bench(i.key, devices) + " " + counter);
  // Several rows read the same values, hence the sort and deduplication. --list prints this list,
  // and kept_form keeps exactly what it names.
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  return lines;
}

// ---- Kept runs ----

// The run as kept: where and how it ran and, of each benchmark the report
// reads, the median's times, the counters the report reads and its error.
json kept_form(const Run& run) {
  // A bench-only line (a time row) still creates an entry with no counters, so that benchmark's
  // times are kept.
  std::map<std::string, std::vector<std::string>> read;  // counters by benchmark
  for (const std::string& l : listed_values()) {
    const size_t space = l.find(' ');
    auto& counters = read[l.substr(0, space)];
    if (space != std::string::npos) counters.push_back(l.substr(space + 1));
  }
  json benchmarks = json::object();
  for (const auto& [name, b] : run.benchmarks) {
    auto it = read.find(name);
    // Benchmarks that no row, column or quote reads are dropped from the kept file.
    if (it == read.end()) continue;
    json k = json::object();
    // Times, unit and error are kept for every kept benchmark, counter rows included, so value_of
    // can still report an error from a kept run.
    for (const char* field : {"real_time", "cpu_time", "time_unit", "error_occurred", "error_message"})
      if (b.contains(field)) k[field] = b[field];
    for (const std::string& c : it->second)
      if (b.contains(c)) k[c] = b[c];
    benchmarks[name] = k;
  }
  json load = json::object();
  for (const auto& [program, l] : run.load) load[program] = {l[0], l[1], l[2]};
  // nlohmann::json objects keep their keys sorted, so this object's key order is alphabetical
  // whatever the order written here. keep() lays out the file's text itself.
  return {{"date", run.date},
          {"machine", run.machine},
          {"load_start", run.load_start},
          {"load", load},
          {"build", run.build},
          {"commit", run.commit},
          {"source", run.source},
          {"repetitions", run.repetitions},
          {"benchmarks", benchmarks}};
}

bool from_kept_form(const json& j, Run& run) {
  // source must be a string because pooling compares it. A file without one is not a kept run.
  if (!j.is_object() || !j.contains("benchmarks") || !j["benchmarks"].is_object() || !j.contains("source") ||
      !j["source"].is_string())
    return false;
  // Missing fields fall back to "?"; a missing commit becomes empty, which the report shows as
  // "not recorded".
  run.date = j.value("date", "?");
  run.machine = j.value("machine", "?");
  run.load_start = j.value("load_start", "?");
  run.build = j.value("build", "?");
  run.commit = j.value("commit", "");
  run.source = j["source"].get<std::string>();
  run.repetitions = j.value("repetitions", 1);
  // Only load entries of exactly three values are taken; others are skipped.
  if (j.contains("load") && j["load"].is_object())
    for (const auto& [program, l] : j["load"].items())
      if (l.is_array() && l.size() == 3)
        run.load[program] = {l[0].get<double>(), l[1].get<double>(), l[2].get<double>()};
  // Benchmarks are copied as kept, so value_of reads them as it reads a fresh run's.
  for (const auto& [name, b] : j["benchmarks"].items()) run.benchmarks[name] = b;
  return true;
}

// Writes `text` to `target` through a temporary file renamed over it.
bool write_whole(const std::filesystem::path& target, const std::string& text) {
  // The temporary sits beside the target, so the rename stays within one filesystem. A reader sees
  // either the old file or the whole new one.
  const std::filesystem::path temporary = target.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary);
    out << text;
    // A failed flush catches write errors, such as a full disk, before the target is touched.
    if (!out.flush()) {
      std::fprintf(stderr, "make_bench_report: cannot write %s\n", temporary.c_str());
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, target, ec);
  if (ec) {
    std::fprintf(stderr, "make_bench_report: cannot write %s: %s\n", target.c_str(), ec.message().c_str());
    // On a failed rename the temporary is removed and the target is left as it was.
    std::filesystem::remove(temporary, ec);
    return false;
  }
  return true;
}

std::optional<std::string> read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  // An unopenable or missing file gives nullopt. In --check, that compares unequal to any made
  // text.
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The kept runs of a folder pooled: the newest (by name, a UTC date and
// time) and those of its source. A file that is not a kept run is an
// error: false with its name said.
bool pool_kept(const std::filesystem::path& folder, Pool& pool) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    if (e.path().extension() == ".json") files.push_back(e.path());
  // A missing runs folder is not an error: the pool stays empty and the report says no run is kept
  // yet.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    std::fprintf(stderr, "make_bench_report: cannot read %s: %s\n", folder.c_str(), ec.message().c_str());
    return false;
  }
  // Names are UTC times written largest unit first at fixed widths, so sorting them downward as
  // text puts the newest first.
  std::sort(files.rbegin(), files.rend());
  std::vector<Run> runs;
  for (const auto& f : files) {
    std::ifstream in(f);
    Run run;
    // Parsing without exceptions turns bad JSON into a discarded value, which from_kept_form
    // rejects as not an object. One bad file fails the whole pool rather than being skipped.
    if (!from_kept_form(json::parse(in, nullptr, false), run)) {
      std::fprintf(stderr, "make_bench_report: %s is not a kept run\n", f.c_str());
      return false;
    }
    run.name = f.stem().string();
    runs.push_back(std::move(run));
  }
  // Only runs with the newest's source are pooled. With no files, newest is empty and nothing is
  // pooled.
  const std::string newest = runs.empty() ? std::string() : runs.front().source;
  for (Run& r : runs)
    if (r.source == newest)
      pool.runs.push_back(std::move(r));
    else
      ++pool.other_source;
  return true;
}

// ---- Figures quoted by the docs ----

// A figure quoted in a doc: a value of the runs and, when `against` is set,
// a reference with the ratio of the newest run.
struct Quote {
  const char* what;
  Value figure;
  const char* unit;
  // Applies to both the figure and the reference when the newest run's ratio is taken.
  bool cpu;  // a time's CPU time rather than its wall time
  // Null means the quote shows the figure alone, with no ratio.
  const char* against = nullptr;
  Value reference = {};
};

// The named blocks docs quote: `<!-- bench:NAME -->` up to `<!-- /bench -->`.
struct Block {
  const char* name;
  std::vector<Quote> quotes;
};

Value growth(const char* interface, const char* counter) {
  // Value keeps a const char*, so the name needs storage that outlives it. std::map nodes never
  // move and each interface's string is written once, so its c_str() stays valid. growth("usb",
  // "passes_per_s") names BM_Growth_usb_50_changing.
  static std::map<std::string, std::string> names;
  std::string& n = names[interface];  // a map's strings stay where they are
  if (n.empty()) n = std::string("BM_Growth_") + interface + "_50_changing";
  return counter_of(n.c_str(), counter);
}

const std::vector<Block>& blocks() {
  // Block names are what docs write after "bench:"; with_blocks rejects any other. Built once,
  // like the sections.
  static const std::vector<Block> b = {
      {"summary",
       {
           {"A quiet 1000-channel scan pass, CPU", time_of("BM_ScanPass_Quiet"), "µs", true,
            "its two memcmp of the 4 kB of status words and of values",
            time_of("BM_Reference_TwoMemcmpStatusAndValues")},
           {"The same quiet pass, CPU", time_of("BM_ScanPass_Quiet"), "µs", true,
            "an aligned memcpy of the 8 kB it would publish", time_of("BM_Reference_AlignedMemcpyStatusAndValues")},
           {"A pass where every value changed, CPU", time_of("BM_ScanPass_EveryValueChanged"), "µs", true,
            "a lower bound that leaves out validity, counts, lock and alarm batch",
            time_of("BM_Reference_ChangedPassLoop")},
           {"A pass raising or clearing 2000 alarms and warnings, CPU", time_of("BM_ScanPass_AlarmsToggling"), "µs",
            true, "its 2000 messages as plain datagram sends", time_of("BM_Reference_2000AlarmSends")},
           {"One alarm message, CPU", time_of("BM_AlarmMessage"), "µs", true, "a plain datagram send of its bytes",
            time_of("BM_Reference_DatagramSend")},
           {"One Ethernet exchange, CPU", time_of("BM_EthernetResultsExchange"), "µs", true,
            "the tightest loopback round trip of its bytes, pinned alike", time_of("BM_Reference_LoopbackRoundTrip")},
           {"A 50-IMP Ethernet pass, CPU", time_of("BM_PeriodicPassOf50ImpsOverEthernet"), "ms", true,
            "its bytes over plain TCP", time_of("BM_Reference_PlainTcpPassBytes")},
           {"A USB read of 20 channels at 230 400 baud", time_of("BM_UsbResultsBlockAtLineRate"), "ms", false,
            "its wire time", counter_of("BM_UsbResultsBlockAtLineRate", "wire_ms")},
           {"imp_scan on 50 IMPs at a 100 ms period, every value changing, Ethernet",
            growth("ethernet", "scan_cpu_ms_per_s"), "ms CPU/s", false},
           {"the same on the simulated card", growth("card", "scan_cpu_ms_per_s"), "ms CPU/s", false},
           {"the same on USB (a pass of 50 IMPs cannot keep the period at the simulated baud rate)",
            growth("usb", "scan_cpu_ms_per_s"), "ms CPU/s", false},
           {"Passes a second on USB", growth("usb", "passes_per_s"), "passes/s", false},
           {"imp_scan resident on 50 IMPs, Ethernet", growth("ethernet", "scan_rss_kb"), "kB", false, "a plain `sleep`",
            counter_of(kGrowthReference, "sleep_rss_kb")},
           {"kspd resident meanwhile", growth("ethernet", "kspd_rss_kb"), "kB", false, "a plain `sleep`",
            counter_of(kGrowthReference, "sleep_rss_kb")},
           {"impsim resident meanwhile", growth("ethernet", "sim_rss_kb"), "kB", false, "a plain `sleep`",
            counter_of(kGrowthReference, "sleep_rss_kb")},
           {"32 Ethernet devices of 50 IMPs on one box: lateness p50",
            counter_of("BM_DeviceScale_ethernet_32", "late_p50_ms"), "ms", false},
           {"lateness p99 (goal 5 ms)", counter_of("BM_DeviceScale_ethernet_32", "late_p99_ms"), "ms", false},
           {"driver CPU per device (goal 1.2× one device alone)",
            counter_of("BM_DeviceScale_ethernet_32", "driver_cpu_per_device_ms_per_s"), "ms CPU/s", false,
            "one device alone", counter_of("BM_DeviceScale_ethernet_1", "driver_cpu_per_device_ms_per_s")},
           {"value messages/s the bridge carries from them",
            counter_of("BM_DeviceScale_ethernet_32", "bridge_received_per_s"), "messages/s", false, "the broker alone",
            counter_of("BM_DeviceScale_ethernet_32", "broker_alone_per_s")},
           {"A module back after NO IMP ANSWERS, read again (Ethernet)",
            counter_of("BM_Recovery_ethernet_modules", "recovery_ms"), "ms", false, "the fixed waits with the power-up",
            constant(6000)},
           {"the same on USB", counter_of("BM_Recovery_usb_modules", "recovery_ms"), "ms", false,
            "the fixed programming waits", constant(3000)},
       }},
      {"bridge",
       {
           {"Pass of 1000 changed channels, notification to the last JSON message at a client",
            time_of("BM_Bridge_PassOf1000Changes"), "ms", false,
            "1000 messages one client publishes straight to the broker and another receives",
            time_of("BM_Reference_Broker1000Messages")},
           {"One changed channel, table to its message at a client", time_of("BM_Bridge_ChangeToMessage"), "µs", false,
            "one message's round trip through the broker", time_of("BM_Reference_BrokerRoundTrip")},
           {"Sparkplug B: pass of 1000 changed channels, notification to the DDATA at a client",
            time_of("BM_Sparkplug_PassOf1000Changes"), "ms", false,
            "the broker alone carrying one message of the DDATA's size",
            time_of("BM_Reference_BrokerOneDdataSizedMessage")},
           {"Encoding that DDATA", time_of("BM_Sparkplug_EncodeDdataOf1000Changes"), "µs", false,
            "the JSON topics and payloads of the same changes", time_of("BM_Json_EncodeOf1000Changes")},
           {"Bytes per changed analogue value in the DDATA",
            counter_of("BM_Sparkplug_EncodeDdataOf1000Changes", "bytes_per_channel"), "bytes", false,
            "a JSON message's topic and payload",
            counter_of("BM_Sparkplug_EncodeDdataOf1000Changes", "json_bytes_per_channel")},
       }},
      {"bridge-devices",
       {
           {"ksp_bridge resident, 1 Ethernet device of 50 IMPs",
            counter_of("BM_DeviceScale_ethernet_1", "bridge_rss_kb"), "kB", false},
           {"with 8 devices", counter_of("BM_DeviceScale_ethernet_8", "bridge_rss_kb"), "kB", false},
           {"with 32 devices", counter_of("BM_DeviceScale_ethernet_32", "bridge_rss_kb"), "kB", false},
           {"ksp_bridge CPU, 1 device", counter_of("BM_DeviceScale_ethernet_1", "bridge_cpu_ms_per_s"), "ms CPU/s",
            false, "the broker's", counter_of("BM_DeviceScale_ethernet_1", "broker_cpu_ms_per_s")},
           {"with 8 devices", counter_of("BM_DeviceScale_ethernet_8", "bridge_cpu_ms_per_s"), "ms CPU/s", false,
            "the broker's", counter_of("BM_DeviceScale_ethernet_8", "broker_cpu_ms_per_s")},
           {"with 32 devices", counter_of("BM_DeviceScale_ethernet_32", "bridge_cpu_ms_per_s"), "ms CPU/s", false,
            "the broker's", counter_of("BM_DeviceScale_ethernet_32", "broker_cpu_ms_per_s")},
           {"ksp_bridge CPU as a Sparkplug B node only, 1 device",
            counter_of("BM_DeviceScale_ethernet_1", "sparkplug_bridge_cpu_ms_per_s"), "ms CPU/s", false,
            "the broker's", counter_of("BM_DeviceScale_ethernet_1", "sparkplug_broker_cpu_ms_per_s")},
           {"with 8 devices", counter_of("BM_DeviceScale_ethernet_8", "sparkplug_bridge_cpu_ms_per_s"), "ms CPU/s",
            false, "the broker's", counter_of("BM_DeviceScale_ethernet_8", "sparkplug_broker_cpu_ms_per_s")},
           {"with 32 devices", counter_of("BM_DeviceScale_ethernet_32", "sparkplug_bridge_cpu_ms_per_s"), "ms CPU/s",
            false, "the broker's", counter_of("BM_DeviceScale_ethernet_32", "sparkplug_broker_cpu_ms_per_s")},
       }},
  };
  return b;
}

// A block's text for a doc whose link to the report is `report`.
std::string block_text(const Block& b, const Pool& pool, const std::string& report) {
  std::string t;
  // An empty pool still gives text, so docs with blocks can be written before any run is kept.
  if (pool.runs.empty())
    return "No full run of `./run bench` is kept yet: the figures appear here, from [the report](" + report +
           "), with the first.\n";
  const Run& run = pool.newest();
  const size_t n = pool.runs.size();
  // The header states the run count, the newest's date and machine, and its load range.
  t = "From [the report](" + report + ") of " + std::to_string(n) + (n == 1 ? " run" : " runs") +
      " of `./run bench` on the same source, newest " + run.date + " on " + run.machine +
      " (load average during its programs: " +
      [&] {
        // The lowest of the lows and the highest of the highs over all programs. With no samples,
        // buf would read inf–-inf, so "not sampled" is used instead.
        double low = INFINITY, high = -INFINITY;
        for (const auto& [program, l] : run.load) low = std::min(low, l[0]), high = std::max(high, l[1]);
        char buf[48];
        std::snprintf(buf, sizeof buf, "%.2f–%.2f", low, high);
        return run.load.empty() ? std::string("not sampled") : std::string(buf);
      }() +
      "): the newest run's median" + (n > 1 ? ", in brackets the lowest–highest over the runs" : std::string()) +
      "; ratios of the newest run.\n\n";
  for (const Quote& q : b.quotes) {
    std::string why;
    // Newest value, then its bracket when several runs pool, then the unit: "1.23 (1.20–1.30) µs".
    auto f = ranged(pool, value_getter(q.figure, q.unit, q.cpu), number, &why);
    t += "- " + std::string(q.what) + ": " + (f ? *f + " " + q.unit : "not measured (" + why + ")");
    if (f && q.against) {
      std::string unused;
      // The ratio uses the newest run's values only, and shows the reference's own value in
      // brackets. A figure of 1.23 against 0.88 adds ", 1.40× a plain datagram send of its bytes
      // (0.88 µs)".
      auto fv = value_of(run, q.figure, q.unit, &unused, q.cpu);
      auto rv = value_of(run, q.reference, q.unit, &unused, q.cpu);
      if (fv && rv) t += ", " + ratio(*fv, *rv) + " " + q.against + " (" + number(*rv) + " " + q.unit + ")";
    }
    t += "\n";
  }
  return t;
}

constexpr const char* kOpen = "<!-- bench:";
constexpr const char* kClose = "<!-- /bench -->";

// The doc's text with each marked block as the runs give it; nothing, with
// the reason said, when a block is not closed or has no known name.
std::optional<std::string> with_blocks(const std::string& doc, const std::string& shown_as, const Pool& pool,
                                       const std::string& report) {
  std::string out;
  size_t at = 0;
  // A block begins a line; the marker quoted inside a line is text.
  auto next_open = [&](size_t from) {
    size_t open = doc.find(kOpen, from);
    while (open != std::string::npos && open > 0 && doc[open - 1] != '\n') open = doc.find(kOpen, open + 1);
    return open;
  };
  for (size_t open; (open = next_open(at)) != std::string::npos;) {
    // The opening marker must end with " -->" and a newline. Without that ending, the block counts
    // as not closed.
    const size_t name_end = doc.find(" -->\n", open);
    // The closing marker is searched for after the opening line and need not begin a line.
    const size_t close = name_end == std::string::npos ? name_end : doc.find(kClose, name_end);
    if (close == std::string::npos) {
      std::fprintf(stderr, "make_bench_report: %s: a bench block not closed by %s\n", shown_as.c_str(), kClose);
      return std::nullopt;
    }
    // The name is the text between "bench:" and " -->": "<!-- bench:summary -->\n" gives
    // "summary".
    const std::string name = doc.substr(open + std::strlen(kOpen), name_end - open - std::strlen(kOpen));
    auto b = std::find_if(blocks().begin(), blocks().end(), [&](const Block& x) { return name == x.name; });
    if (b == blocks().end()) {
      std::fprintf(stderr, "make_bench_report: %s: no bench block named \"%s\"\n", shown_as.c_str(), name.c_str());
      return std::nullopt;
    }
    // Copies up to and including the opening line: name_end plus the five characters of " -->\n".
    // Then comes the new text. The old contents are dropped, and copying resumes at the closing
    // marker. Rewriting its own output gives the same text, which --check depends on.
    out += doc.substr(at, name_end + 5 - at) + block_text(*b, pool, report);
    at = close;
  }
  // The rest of the doc after the last block, unchanged.
  return out + doc.substr(at);
}

// The report and every doc with marked blocks, as the kept runs of the
// source tree `top` give them: written, or with `check` compared, each
// file that differs named. 0 when all is well (or written), 1 otherwise.
int write_or_check(const std::filesystem::path& top, bool check) {
  Pool pool;
  // A runs file that is not a kept run stops everything before any file is made.
  if (!pool_kept(top / "docs/bench-runs", pool)) return 1;
  std::vector<std::pair<std::filesystem::path, std::string>> files;
  {
    // The report is made in memory and compared or written with the docs below.
    std::ostringstream report;
    write_report(report, pool);
    files.emplace_back(top / "docs/benchmarks.md", report.str());
  }
  // README at the top of the tree, plus every .md under docs except the report itself, which is
  // made above.
  std::vector<std::filesystem::path> docs = {top / "README.md"};
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(top / "docs", ec))
    if (e.path().extension() == ".md" && e.path().filename() != "benchmarks.md") docs.push_back(e.path());
  // Sorted so the files are handled, and any difference named, in a fixed order.
  std::sort(docs.begin(), docs.end());
  for (const auto& d : docs) {
    auto text = read_whole(d);
    if (!text) {
      std::fprintf(stderr, "make_bench_report: cannot read %s\n", d.c_str());
      return 1;
    }
    if (text->find(kOpen) == std::string::npos) continue;  // (with_blocks skips one inside a line)
    const std::string shown_as = std::filesystem::relative(d, top).string();
    // The link is relative to the doc. README at the top reaches the report as docs/benchmarks.md;
    // a doc inside docs/ reaches it as benchmarks.md.
    auto made = with_blocks(*text, shown_as, pool, d.parent_path() == top ? "docs/benchmarks.md" : "benchmarks.md");
    // A bad block in any doc returns before anything is written, so this call leaves no set of
    // files half updated.
    if (!made) return 1;
    files.emplace_back(d, *made);
  }
  int status = 0;
  // Every file's text is complete before the first write.
  for (const auto& [file, text] : files) {
    if (check) {
      // A missing file reads as nullopt and so counts as differing.
      if (read_whole(file) != text) {
        std::fprintf(stderr,
                     "make_bench_report: %s differs from what the kept runs give: run make_bench_report --write\n",
                     std::filesystem::relative(file, top).c_str());
        status = 1;
      }
    } else if (!write_whole(file, text)) {
      return 1;
    }
  }
  // Problems are told only on --write. --check only names the files that differ.
  if (!check)
    for (const std::string& p : pool.problems) std::fprintf(stderr, "make_bench_report: %s\n", p.c_str());
  return status;
}

// Keeps the run in `results` as <runs>/<UTC date and time>.json.
int keep(const std::filesystem::path& results, const std::filesystem::path& runs, const std::string& commit,
         const std::string& source) {
  Run run;
  std::vector<std::string> problems;
  // load fails only when the folder has no .json file. Parse problems are printed below but do not
  // stop the keep.
  if (!load(results, run, problems)) {
    std::fprintf(stderr, "make_bench_report: no JSON results in %s\n", results.c_str());
    return 1;
  }
  for (const std::string& p : problems) std::fprintf(stderr, "make_bench_report: %s\n", p.c_str());
  run.commit = commit;
  run.source = source;
  const time_t now = time(nullptr);
  struct tm utc {};
  char name[32];
  // The name has the form YYYY-MM-DDTHH-MM-SSZ, with hyphens in the time. Its fixed widths make
  // text order time order, which pool_kept relies on.
  if (!gmtime_r(&now, &utc) || strftime(name, sizeof name, "%Y-%m-%dT%H-%M-%SZ", &utc) == 0) return 1;
  std::error_code ec;
  // Errors here go unchecked. A folder that cannot be made shows up as write_whole's failure
  // below.
  std::filesystem::create_directories(runs, ec);
  const std::filesystem::path target = runs / (std::string(name) + ".json");
  // Two keeps in the same second would share a name. The second refuses rather than overwrite the
  // first.
  if (std::filesystem::exists(target)) {
    std::fprintf(stderr, "make_bench_report: %s exists already\n", target.c_str());
    return 1;
  }
  // One line per benchmark: small, and a diff shows what changed.
  const json k = kept_form(run);
  std::string text = "{\n";
  // Each top-level field except benchmarks goes on its own line, in the object's sorted key order.
  // Each line ends with a comma, because benchmarks is written last.
  for (const auto& [key, value] : k.items())
    if (key != "benchmarks") text += " " + json(key).dump() + ": " + value.dump() + ",\n";
  text += " \"benchmarks\": {";
  bool first = true;
  for (const auto& [name, b] : k["benchmarks"].items()) {
    // One compact line per benchmark, the first without a leading comma.
    text += std::string(first ? "" : ",") + "\n  " + json(name).dump() + ": " + b.dump();
    first = false;
  }
  text += "\n }\n}\n";
  if (!write_whole(target, text)) return 1;
  std::printf("make_bench_report: kept %s\n", target.c_str());
  return 0;
}

}  // namespace

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s <folder of benchmark JSON files> <output.md>\n"
               "       %s --keep <folder of benchmark JSON files> <runs folder> <source commit> <source hash>\n"
               "       %s --write <source tree> | --check <source tree> | --list\n",
               program, program, program);
  // Bad usage exits with 2, apart from the 1 of a failed run.
  return 2;
}

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Prints the same list of values that kept_form keeps, one per line.
  if (args.size() == 1 && args[0] == "--list") {
    for (const std::string& l : listed_values()) std::printf("%s\n", l.c_str());
    return 0;
  }
  // Argument counts must match exactly; any other count falls through to the usage check below.
  if (args.size() == 5 && args[0] == "--keep") return keep(args[1], args[2], args[3], args[4]);
  if (args.size() == 2 && (args[0] == "--write" || args[0] == "--check"))
    return write_or_check(args[1], args[0] == "--check");
  // Anything else must be two plain arguments, a results folder and an output file. A leading "--"
  // means an option given wrongly.
  if (args.size() != 2 || args[0].rfind("--", 0) == 0) return usage(argv[0]);
  // One run's report, not kept (a partial run).
  Pool pool;
  Run run;
  // load's problems go straight into the pool's, to be printed after the report is written.
  if (!load(args[0], run, pool.problems)) {
    std::fprintf(stderr, "make_bench_report: no JSON results in %s\n", args[0].c_str());
    return 1;
  }
  run.name = "this run";
  // partial makes the report say the run was not kept and its source not recorded. The one run
  // pushed is the newest.
  pool.partial = true;
  pool.runs.push_back(std::move(run));
  std::ostringstream report;
  write_report(report, pool);
  if (!write_whole(args[1], report.str())) return 1;
  for (const std::string& p : pool.problems) std::fprintf(stderr, "make_bench_report: %s\n", p.c_str());
  std::printf("make_bench_report: wrote %s\n", args[1].c_str());
  return 0;
}
