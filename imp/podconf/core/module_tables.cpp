/*
 * Holds the fixed lists the module and channel dialogs choose from, and the lookups that pick a
 * list by module code. Each mode item pairs a label with a mode code and the channel type it
 * gives, where kModuleClass stands for the module's own class; several module codes share one
 * list. range_list picks range items from the module code and mode code. period_row and
 * minimum_periods map a mode and the thermocouple-check flag onto a row of a family's minimum scan
 * period table. The tables are namespace-scope constants, so the references and pointers handed
 * out stay valid.
 */
#include "module_tables.h"

#include <map>

#include "imp/module_type.h"

namespace podconf {

namespace {

// Items shared by several families.
#define TC_ITEMS                                                                                           \
  {"Thermocouple type E", 310, kModuleClass}, {"Thermocouple type J", 320, kModuleClass},                  \
      {"Thermocouple type K", 330, kModuleClass}, {"Thermocouple type R", 340, kModuleClass},              \
      {"Thermocouple type S", 350, kModuleClass}, {"Thermocouple type T", 360, kModuleClass},              \
      {"Thermocouple type B", 370, kModuleClass}, {                                                        \
    "Thermocouple type N", 380, kModuleClass                                                               \
  }

// In this list the thermocouple items sit between Volts and Current, so an item's position differs
// between families; look a mode up by its code with mode_item_index, not by its index.
const std::vector<ModeItem> kModesACE = {
    {"OFF", 0, kModuleClass}, {"Volts", 100, kModuleClass}, TC_ITEMS, {"Current", 500, kModuleClass}};

const std::vector<ModeItem> kModesQ = {{"OFF", 0, kModuleClass},
                                       {"Volts", 100, kModuleClass},
                                       TC_ITEMS,
                                       {"Current", 500, kModuleClass},
                                       {"Resistance, 4-Term, 0.8mA drive", 200, kModuleClass},
                                       {"Resistance, 3-Term, 0.8mA drive", 210, kModuleClass},
                                       {"RTD/PRT, 100 ohm, 4-Term", 400, kModuleClass},
                                       {"RTD/PRT, 100 ohm, 3-Term", 410, kModuleClass}};

// This list puts resistance before the thermocouples and adds two user thermocouple types;
// channel_mode_items replaces it with the digital list at positions 18 and 19.
const std::vector<ModeItem> kModesHJ = {{"OFF", 0, kModuleClass},
                                        {"Volts", 100, kModuleClass},
                                        {"Resistance, 4-Term, 800/80uA drive", 200, kModuleClass},
                                        {"Resistance, 3-Term, 800/80uA drive", 210, kModuleClass},
                                        {"Resistance, 2-Term, 800/80uA drive", 220, kModuleClass},
                                        TC_ITEMS,
                                        {"Thermocouple User 1", 390, kModuleClass},
                                        {"Thermocouple User 2", 395, kModuleClass},
                                        {"RTD/PRT, 100 ohm, 4-Term", 400, kModuleClass},
                                        {"RTD/PRT, 100 ohm, 3-Term", 410, kModuleClass},
                                        {"Current", 500, kModuleClass}};

// The 35951B list has no thermocouple items; its 6xx codes are the bridge modes that period_row
// maps to kRowBridge.
const std::vector<ModeItem> kModesB = {{"OFF", 0, kModuleClass},
                                       {"Volts", 100, kModuleClass},
                                       {"Resistance, 4-Term, 0.8mA drive", 200, kModuleClass},
                                       {"Resistance, 3-Term, 0.8mA drive", 210, kModuleClass},
                                       {"RTD/PRT, 100 ohm, 4-Term", 400, kModuleClass},
                                       {"RTD/PRT, 100 ohm, 3-Term", 410, kModuleClass},
                                       {"1/2-bridge, 4mA dual current", 600, kModuleClass},
                                       {"1/2-bridge, 0.8mA dual current", 610, kModuleClass},
                                       {"1/4-bridge, 4mA dual current", 620, kModuleClass},
                                       {"1/4-bridge, 0.8mA dual current", 630, kModuleClass},
                                       {"Full-bridge, 8mA drive", 640, kModuleClass},
                                       {"Full-bridge, 1.6mA drive", 650, kModuleClass},
                                       {"Three-wire, 4mA drive", 660, kModuleClass},
                                       {"Three-wire, 0.8mA drive", 670, kModuleClass}};

// These items carry explicit channel types rather than kModuleClass: 1 for Digital Input, 3 for
// Digital Output and 4 for the counting and timing modes.
const std::vector<ModeItem> kModes52A = {
    {"OFF", 0, kModuleClass},          {"Digital Input", 700, 1}, {"Event count totalise", 740, 4},
    {"Event count increment", 750, 4}, {"Event capture", 760, 4}, {"Digital Output", 800, 3},
    {"Frequency", 900, 4},             {"Period", 910, 4},        {"One-shot", 920, 4}};

// Digital Output is missing here; channel_mode_items adds it only for positions 28 to 31.
const std::vector<ModeItem> kModes52B = {
    {"OFF", 0, kModuleClass}, {"Digital Input", 700, 1}, {"Event capture", 760, 4}};

const std::vector<ModeItem> kModesD = {{"OFF", 0, kModuleClass},
                                       {"Voltage -10 to +10 V", 1, kModuleClass},
                                       {"Current 4 to 20 mA", 2, kModuleClass},
                                       {"", 3, kModuleClass}};

// The digital 19th and 20th channels of a 35951H/1J; the 20th adds the
// watchdogs. OFF makes the channel type 0.
const std::vector<ModeItem> kModesHJDigital = {
    {"OFF", 0, 0},           {"Digital Input", 700, 1}, {"Event count totalise", 740, 4},
    {"Event count increment", 750, 4}, {"Digital Output", 800, 3}, {"Frequency", 900, 4},
    {"Period", 910, 4},      {"Alarm Output High", 810, 1}, {"Alarm Output Low", 820, 1}};
const std::vector<ModeItem> kWatchdogs = {{"Hardware Watchdog", 830, 1},
                                          {"Software Watchdog", 840, 1},
                                          {"Hardware and Software Watchdog", 850, 1}};

// module_mode_items returns this by reference for unknown codes, so the namespace-scope lifetime
// matters.
const std::vector<ModeItem> kNoModes;

#undef TC_ITEMS

const std::vector<std::string> kResistance = {"0.8mA drive, AUTORANGE", "0.8mA drive, 25 Ohms", "0.8mA drive, 250 Ohms",
                                              "0.8mA drive, 2k5  Ohms"};
// range_list drops the last entry for the 35951B.
const std::vector<std::string> kVolts = {"AUTORANGE", "20mV", "200mV", "2V", "10V"};

// Minimum scan periods, [row][integration index].
using PeriodTable = std::map<PeriodRow, std::vector<int>>;
// Each row holds six periods, one per integration index; a row of zeros means no minimum for that
// mode class in this family.
const PeriodTable kPeriodsA = {{kRowOther, {641, 531, 189, 159, 81, 71}},
                               {kRowThermocouple, {641, 531, 300, 292, 270, 269}},
                               {kRowThermocoupleCheck, {641, 531, 403, 385, 338, 335}},
                               {kRowBridge, {0, 0, 0, 0, 0, 0}},
                               {kRowResistance, {0, 0, 0, 0, 0, 0}},
                               {kRowRtd, {0, 0, 0, 0, 0, 0}}};
const PeriodTable kPeriodsB = {{kRowOther, {500, 420, 176, 155, 95, 84}},
                               {kRowThermocouple, {0, 0, 0, 0, 0, 0}},
                               {kRowThermocoupleCheck, {0, 0, 0, 0, 0, 0}},
                               {kRowBridge, {500, 420, 360, 328, 238, 221}},
                               {kRowResistance, {500, 420, 284, 254, 168, 151}},
                               {kRowRtd, {500, 420, 355, 322, 234, 221}}};
const PeriodTable kPeriodsCE = {{kRowOther, {675, 561, 225, 196, 112, 111}},
                                {kRowThermocouple, {675, 561, 337, 328, 311, 309}},
                                {kRowThermocoupleCheck, {675, 561, 474, 454, 408, 408}},
                                {kRowBridge, {0, 0, 0, 0, 0, 0}},
                                {kRowResistance, {0, 0, 0, 0, 0, 0}},
                                {kRowRtd, {0, 0, 0, 0, 0, 0}}};

}  // namespace

// Several codes share one list, so the returned reference is not specific to one module; inactive
// and unknown codes get the empty kNoModes.
const std::vector<ModeItem>& module_mode_items(int code) {
  switch (code) {
    case IMP_CODE_35951A:
    case IMP_CODE_35951C:
    case IMP_CODE_35951E:
      return kModesACE;
    case IMP_CODE_35951Q:
      return kModesQ;
    case IMP_CODE_35951HJ:
      return kModesHJ;
    case IMP_CODE_35951B:
      return kModesB;
    case IMP_CODE_35952A:
      return kModes52A;
    case IMP_CODE_35952B:
      return kModes52B;
    case IMP_CODE_35951D:
      return kModesD;
    default:
      return kNoModes;
  }
}

std::vector<ModeItem> channel_mode_items(int code, int position) {
  // Positions 18 and 19 (channels 19 and 20) of an H/1J get the digital list, and only position 19
  // has the three watchdog items appended, giving 12 items against 9.
  if (code == IMP_CODE_35951HJ && position >= 18) {
    std::vector<ModeItem> items = kModesHJDigital;
    if (position == 19) items.insert(items.end(), kWatchdogs.begin(), kWatchdogs.end());
    return items;
  }
  // A copy is returned because the 35952B case appends to it; the shared table stays unchanged.
  std::vector<ModeItem> items = module_mode_items(code);
  // For a 35952B, position 28 gives OFF, Digital Input, Event capture and Digital Output, while
  // position 27 lacks the last item.
  if (code == IMP_CODE_35952B && position >= 28 && position <= 31) items.push_back({"Digital Output", 800, 3});
  return items;
}

// A linear search by mode code; the first match wins.
int mode_item_index(const std::vector<ModeItem>& items, int code) {
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i].code == code) return static_cast<int>(i);
  return -1;
}

RangeList range_list(int module, int mode) {
  const bool hj = module == IMP_CODE_35951HJ;
  const ImpModuleType& t = imp_module_type(module);
  // Every 35952 module, and H/1J modes from 700 up, take these lists, whose label names what the
  // items set. Modes with no entry here, such as Digital Input 700 or Digital Output 800, get an
  // empty list.
  if (t.module_class == IMP_CLASS_35952 || (hj && mode >= 700)) {
    switch (mode) {
      case 740:
      case 750:
      case 760:
        return {"Edge:", {"- ve going edge", "+ ve going edge", "+ ve going edge or - ve going edge"}};
      case 900:
        return {"Gate Time:", {"10 ms", "100 ms", "1 secs", "10 secs"}};
      case 910:
        return {"Period:", {"1 Period", "10 Periods", "100 Periods", "1000 Periods"}};
      case 920:
        return {"Pulse:", {"- ve going start", "+ ve going start", "- ve going stop", "+ ve going stop"}};
      default:
        return {"Range:", {}};
    }
  }
  // Non-analog modules and OFF have no range.
  if (t.module_class != IMP_CLASS_ANALOGUE || mode == 0) return {"Range:", {}};
  std::vector<std::string> items;
  // The !hj test sends resistance modes 200 and 210 of every other module to the plain list, so
  // the two branches below apply only to the H/1J.
  if ((mode == 200 || mode == 210) && !hj) {
    items = kResistance;
  } else if (mode == 200) {
    items = kResistance;
    items.push_back("80uA Drive 25 KOhms");
  } else if (mode == 210) {
    items = {"0.8mA drive, AUTORANGE", "0.8mA drive, 1k5 Ohms", "80uA Drive 25 KOhms"};
  } else if (mode == 220) {
    items = {"0.8mA drive, AUTORANGE", "0.8mA drive, 500 Ohms", "80uA Drive 25 KOhms"};
  } else if (mode == 400 && hj) {
    items = {"800uA drive, AUTORANGE", "800 uA Drive -200C to +180C", "800 uA Drive -200C to +400C",
             "800 uA Drive -200C to +600C"};
  } else if (mode == 410 && hj) {
    items = {"800uA drive, AUTORANGE", "800 uA Drive -200C to +150C", "800 uA Drive -200C to +600C"};
  } else if (mode == 500) {
    items = {"AUTORANGE", "200 uAmps", "2 mAmps", "20 m Amps", "100 mAmps"};
  } else {
    items = kVolts;
    // A 35951B in Volts gets AUTORANGE, 20mV, 200mV and 2V, with 10V dropped.
    if (module == IMP_CODE_35951B) items.pop_back();
  }
  return {"Range:", items};
}

const std::vector<std::string>& module_integration_items() {
  static const std::vector<std::string> items = {"Default", "20.00 ms for 50 Hz", "16.67 ms for 50 Hz ",
                                                 "5.00 ms for 400 Hz", "4.17 ms", "1.25 ms", "1.04 ms"};
  return items;
}

PeriodRow period_row(int mode, bool tc_check) {
  // The hundreds digit of the mode code picks the row: 2xx resistance, 3xx thermocouple (split by
  // the check flag), 4xx RTD and 6xx bridge. For example, 330 with the check on gives
  // kRowThermocoupleCheck, while 100 or 500 give kRowOther.
  switch (mode / 100) {
    case 2:
      return kRowResistance;
    case 3:
      return tc_check ? kRowThermocoupleCheck : kRowThermocouple;
    case 4:
      return kRowRtd;
    case 6:
      return kRowBridge;
    default:
      return kRowOther;
  }
}

// Only the 35951A, B, C and E have tables; any other code returns nullptr before a lookup.
const int* minimum_periods(int module, PeriodRow row) {
  const PeriodTable* table = nullptr;
  switch (module) {
    case IMP_CODE_35951A:
      table = &kPeriodsA;
      break;
    case IMP_CODE_35951B:
      table = &kPeriodsB;
      break;
    case IMP_CODE_35951C:
    case IMP_CODE_35951E:
      table = &kPeriodsCE;
      break;
    default:
      return nullptr;
  }
  // at() is safe here because each of the three tables lists all six rows that period_row can
  // return; the pointer refers to a namespace-scope vector.
  return table->at(row).data();
}

}  // namespace podconf
