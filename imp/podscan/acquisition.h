// The scanner's working set: the device settings, the attached channel
// kind with its tables and private arrays, the output saving schedule, and
// the per-kind configure and read routines. Everything per channel is
// allocated once, at load.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "dm/chanrecord.h"
#include "dm/timestamp.h"
#include "imp/device_settings.h"
#include "scan_pass.h"

struct Scanner;

enum ChannelKind { KIND_AI = 0, KIND_DI, KIND_AO, KIND_DO, KIND_CI, KIND_COUNT };
constexpr size_t PATH_DESCRIPTOR_SIZE = 264;
constexpr uint16_t PATH_DESCRIPTOR_UNSET = 13;
constexpr uint32_t LAST_REPORTED_NONE = 0x7FFFFFFF;

// What judging a new reading of an enabled analogue channel needs from its
// record, made at load (make_input_limits). Between the two band limits no
// warning, alarm or event of the normal mode can start: a changed reading
// strictly inside them, of a channel in none of those states, is judged
// without the record.
enum InputLimit {
  LIMIT_SIG_CHANGE,  // |SigChangeValue|; NaN without significant change
  LIMIT_BAND_LOW,    // the highest enabled low warning, alarm or event limit; -inf
  LIMIT_BAND_HIGH,   // the lowest enabled high warning, alarm or event limit; +inf
  LIMIT_COUNT
};
// One channel's limits and its type's bit (1 << DM_CHAN_AI, AO or CI) for
// an enabled analogue channel; INPUT_OFF for one a pass that is not a first
// one only marks not valid (disabled, or of an unknown type); INPUT_DIGITAL
// for an enabled digital input; 0 for the rest (digital outputs).
constexpr uint32_t INPUT_TYPE_BITS = 0x1Fu;
constexpr uint32_t INPUT_OFF = 1u << 30;
constexpr uint32_t INPUT_DIGITAL = 1u << 29;
struct InputLimits {
  float limit[LIMIT_COUNT];
  uint32_t type_bit;
};

// A run of channels that are all off (INPUT_OFF), at least kOffRunMin long,
// starting on a multiple of 8 and ending on one or at the channel count.
// skipped: the pass in progress left it as it was (neither judged nor
// published), its rows being what the pass would have published.
struct OffRun {
  int begin = 0, end = 0;
  bool skipped = false;
};
constexpr int kOffRunMin = 64;

struct KindState {
  int count = 0;          // channel count (AI starts at 1000, the others at 0)
  bool attached = false;  // value and configuration tables found
  char prefix[3] = {0, 0, 0};
  void* value_table = nullptr;
  void* conf_table = nullptr;
  ChanRecord* records = nullptr;  // inside the configuration table
  // Published arrays inside the value table.
  uint32_t* published_status = nullptr;
  float* published_values = nullptr;  // analogue tables only
  uint8_t* published_paths = nullptr;
  // Private arrays of the pass (in the one block of all kinds).
  uint32_t* status = nullptr;
  float* values = nullptr;
  uint32_t* last_reported = nullptr;  // kinds 0, 2, 4
  float* references = nullptr;        // kinds 0, 4
  // Alarm working values HA, LA, HW, LW (analogue types).
  std::unique_ptr<float[]> alarm_work[4];
  // The quiet pass's own arrays, per channel. quiet_limit, from the record
  // at load: the significant change |SC| an unchanged valid reading of an
  // enabled analogue input is judged against (infinite without significant
  // change, NaN for any other channel). unsettled: 0 when judging the
  // channel's last reading again with the same status would change nothing
  // (set by each judging; every channel is unsettled after a load):
  // a valid input within |SC| of L, an input whose reading stays failed, a
  // digital input, each without a counted alarm, or a channel the pass only
  // marks not valid; unsettled_count: how many are.
  // A pass whose readings and status words equal the published ones then
  // compares only those, with every channel settled.
  std::unique_ptr<float[]> quiet_limit;
  std::unique_ptr<uint32_t[]> unsettled;
  int unsettled_count = 0;
  // Per channel, from the record at load (the records change only with a
  // load): what judging a reading needs while it stays inside the band, so
  // that such a channel's record is not read. One array per limit
  // (input_limit[LIMIT_...][i]): a block of channels is judged as vector code.
  std::unique_ptr<float[]> input_limit[LIMIT_COUNT];
  std::unique_ptr<uint32_t[]> input_type_bit;
  // The runs of channels that are off, made with the limits (at most
  // count / kOffRunMin + 1). A pass that is not a first one compares such a
  // run's readings and status words with the published ones in two memcmp
  // and leaves it alone when they are equal and off_settled holds: what
  // channels that are off cost. off_settled: every channel of the runs is
  // settled (false after a load, a reset of the states or a channel judged
  // alone; true after a pass that judged every channel not left alone).
  std::unique_ptr<OffRun[]> off_runs;
  int off_run_count = 0;
  bool off_settled = false;
  // The significant changes that judging found in a pass, one bit per
  // channel in the event table's order, counted in one call at its end.
  std::unique_ptr<uint8_t[]> sig_marks;
  std::unique_ptr<uint8_t[]> paths;  // private path descriptors
  // Per channel: the private descriptor changed since the pass published it
  // (the pass copies only those); all_paths_changed: copy every one.
  std::unique_ptr<uint8_t[]> path_changed;
  bool all_paths_changed = true;
};

// Per-kind behaviour: configure after the path opens; read during a pass
// (-1 failure, 2 nothing new, else new readings).
struct KindRoutines {
  int (*configure)(Scanner&, int kind);
  int (*read)(Scanner&, int kind);
};

struct Acquisition {
  ImpDeviceSettings settings{};
  KindState kinds[KIND_COUNT];
  std::unique_ptr<uint8_t[]> private_block;
  const KindRoutines* routines = nullptr;  // indexed by kind

  // Output saving.
  uint8_t save_enabled = 0;
  uint8_t save_by_tag = 0;
  uint32_t save_period = 0;
  TimeStamp next_save{};
  // Change marks per channel Type 0..4, set by the pass, read by save_outputs.
  uint8_t changed[KIND_COUNT] = {0, 0, 0, 0, 0};
  int ao_count = 0;  // table index + 1 of the last enabled analogue output
  int do_count = 0;
  // Counters of the last scan pass.
  PassCounters last_pass;

  // The scan status text (at most 30 characters are shown): the message left
  // by opening the S-Net path, the missed-scan and error rotation texts; and
  // when it was last reported (whole seconds).
  char scan_status_text[128] = {0};
  int64_t message_reported_at = -1;
};

Acquisition& acquisition(Scanner& s);
// The routines of the five kinds (AI carries the IMP channels).
extern const KindRoutines kKindRoutines[KIND_COUNT];

// Commands of the scanner's configuration (see scanner.h for the table).
int load_configuration(Scanner& s);
// Reads SaveOutputs, SaveByTag and SaveRate (at start and at every
// reconfigure): saving switched on or given a new period starts its
// schedule afresh.
void load_save_settings(Scanner& s);
// Whether every configured module's channels have rows in the attached
// value table; -1 with ERANGE, after reporting "CAN'T LOAD PATH DESCS", when
// a module lies past the table (DEVCAP.TXT sizes it too small).
int modules_fit_table(Scanner& s);
int read_channel_file(Scanner& s, int kind);
int initialise_device(Scanner& s, int code);
int reconfigure_device(Scanner& s);
int initialise_values(Scanner& s);
int reset_counters(Scanner& s);
void reset_channel_states(Scanner& s, int code);
bool output_save_due(Scanner& s);
int save_outputs(Scanner& s);
void report_init_message(Scanner& s);
void release_working_arrays(Scanner& s);
// Reference values of a kind recomputed from the current values.
int recompute_references(Scanner& s, int kind);
// Loads the four alarm working values from the records (types 0, 2, 4)
// and the quiet pass's and changed readings' limits (quiet_limit,
// input_limits).
void load_alarm_work(KindState& k);
// The runs of channels that are off (off_runs), from input_type_bit; part
// of load_alarm_work.
void make_off_runs(KindState& k);
// The limits of one record as judging a changed reading uses them.
InputLimits make_input_limits(const ChanRecord& r);
