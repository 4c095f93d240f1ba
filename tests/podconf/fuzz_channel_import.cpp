// Fuzz entry point: a channel file (delimited text) imported into the
// channel records. The first byte picks the separator, the line end and the
// decimal separator the import expects; the rest is the file. Checks that
// an import that took no line leaves every record as it was, that each line
// read is taken, a header or skipped with its reason, and that a record's
// exported line, once imported again, exports to the same line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "channel_exchange.h"
#include "dm/chanrecord.h"
#include "fuzz_folder.h"

using podconf::ImportExportOptions;

namespace {

std::vector<ChanRecord> starting_records() {
  std::vector<ChanRecord> records(16);
  for (size_t i = 0; i < records.size(); ++i) {
    ChanRecord& r = records[i];
    r = ChanRecord{};
    r.a.Type = i % 4 == 3 ? DM_CHAN_DI : DM_CHAN_AI;
    r.a.Flags = DM_AF_ENABLE;
    if (r.a.Type == DM_CHAN_AI) {
      r.a.Gain = 1.5f;
      r.a.MaximumUnits = 100.0f;
      dm_SetChanUnits(&r, "degC");
    }
    dm_SetChanTag(&r, ("TT10" + std::to_string(i)).c_str());
  }
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ksptest::FuzzFolder folder("channel_import");
  const std::string file = folder.path() + "/channels.txt";
  const uint8_t pick = size ? data[0] : 0;
  static const char* const separators[] = {",", ";", "\t", "|"};
  static const char* const line_ends[] = {"\r\n", "\n", "\r"};
  ImportExportOptions o;
  o.width = 10;
  o.decimals = 12;
  std::strcpy(o.separator, separators[pick & 3]);
  std::strcpy(o.line_end, line_ends[((pick >> 2) & 3) % 3]);
  std::snprintf(o.file, sizeof o.file, "%s", file.c_str());
  const char decimal_point = pick & 0x40 ? ',' : '.';

  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) std::abort();
  if (size > 1) std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);

  const std::vector<ChanRecord> before = starting_records();
  std::vector<ChanRecord> records = before;
  podconf::ImportReport report;
  const int rc = podconf::import_channels(o, "AI", 1, static_cast<int>(records.size()), records.data(),
                                          decimal_point, &report);
  if (rc == -1 && report.stopped.empty()) std::abort();  // a stop says why
  if (report.taken == 0 && std::memcmp(records.data(), before.data(), records.size() * sizeof(ChanRecord)) != 0)
    std::abort();  // nothing taken, nothing changed
  if (report.taken + report.headers + static_cast<int>(report.skipped.size()) != report.lines && rc == 0)
    std::abort();  // every line read is accounted for

  for (size_t i = 0; i < records.size(); ++i) {
    const std::string line = podconf::export_line(o, "AI", static_cast<int>(i + 1), records[i], decimal_point);
    ChanRecord again = records[i];
    if (!podconf::import_line(line, o.separator, &again, decimal_point).empty()) continue;
    if (podconf::export_line(o, "AI", static_cast<int>(i + 1), again, decimal_point) != line) std::abort();
  }
  import_report_text(report, file);
  return 0;
}
