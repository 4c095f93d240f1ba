/*
 * Turns the document's per-address module words and channel records into the module list's rows,
 * and moves one address's module between the document and either the clipboard or the module
 * dialog's ModuleEdit. Each address's word packs the module code together with separate fast and
 * thermocouple-check bits. build_module_rows walks the addresses in order and lets a 35952B use up
 * two of them. take_module fills a ModuleEdit with two addresses' worth of records plus the
 * device-wide values, and put_module writes back only what differs, setting doc.modified for each
 * change.
 */
#include "module_list.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "imp/module_type.h"

namespace podconf {

namespace {

std::string upper(std::string s) {
  // The cast to unsigned char keeps toupper defined for bytes above 127 held in a signed char.
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

int module_code(uint32_t word) { return static_cast<int>((word & IMP_MODULE_CODE_MASK) >> IMP_MODULE_CODE_SHIFT); }

}  // namespace

std::string module_class_text(int code) {
  const ImpModuleType& t = imp_module_type(code);
  static const int ids[] = {IDS_ANALOG_INPUT, IDS_DIGITAL_INPUT, IDS_ANALOG_OUTPUT,
                            IDS_DIGITAL_OUTPUT, IDS_COUNTER_INPUT, IDS_INACTIVE};
  // Class numbers above 5 fall back to the last entry, the inactive text, so the six-entry table
  // is never indexed past its end.
  return imp_string(ids[t.module_class <= 5 ? t.module_class : 5]);
}

std::vector<ModuleRow> build_module_rows(const CImpDoc& doc) {
  std::vector<ModuleRow> rows;
  // The integer division drops a trailing partial address, and the count is capped at
  // IMP_ADDRESSES.
  int addresses = std::min(doc.channel_count / IMP_CHANNELS_PER_ADDRESS, IMP_ADDRESSES);
  int first = 1;
  int offset = 0;
  // Only the first two characters of the prefix appear in the range text.
  std::string prefix = doc.channel_prefix.substr(0, 2);
  for (int i = 0; i < addresses; ++i) {
    uint32_t word = doc.settings.ModuleWord[i];
    int code = module_code(word);
    const ImpModuleType& t = imp_module_type(code);
    // last is clipped to the document's channel count: with offset 180, a 40-channel module and
    // 200 channels, last is 200, not 220.
    int last = std::min(offset + static_cast<int>(t.channels), doc.channel_count);
    ModuleRow row;
    row.address_index = i;
    // first is 1-based and last is inclusive: the third address of 20-channel modules with prefix
    // "ch" reads "CH41 - 60".
    row.range = upper(prefix + std::to_string(first) + " - " + std::to_string(last));
    // A type with an empty model string counts as no module, so its row gets the inactive name and
    // no rate text.
    bool active = t.model[0] != '\0';
    row.name = active ? upper(t.model) : imp_string(IDS_INACTIVE);
    row.type = module_class_text(code);
    char address[16];
    snprintf(address, sizeof address, "%02d", i + 1);
    row.address = address;
    if (active) {
      char rate[64];
      // A nonzero per-address interval takes precedence only while continuous scanning is on;
      // otherwise the fast bit chooses between the device's fast and slow rates.
      if (doc.settings.ContinuousScanning && doc.settings.ContinuousInterval[i] != 0)
        snprintf(rate, sizeof rate, "USER DEFINED (%u ms)", doc.settings.ContinuousInterval[i]);
      else if (word & IMP_MODULE_FAST)
        snprintf(rate, sizeof rate, "FAST (%d ms)", doc.settings.FastScanRate);
      else
        snprintf(rate, sizeof rate, "SLOW (%d ms)", doc.settings.SlowScanRate);
      row.rate = rate;
    }
    rows.push_back(row);
    // A 35952B spans two addresses: the counters advance by 40 and the extra ++i skips its second
    // address, so that address gets no row of its own.
    if (code == IMP_CODE_35952B) {
      first += 40;
      offset += 40;
      ++i;
    } else {
      first += 20;
      offset += 20;
    }
  }
  return rows;
}

int row_of_address(const std::vector<ModuleRow>& rows, int address_index) {
  // Rows are in ascending address order, so the last row whose address does not exceed the target
  // is the one showing it; this maps the second address of a 35952B to its first. The result is -1
  // only when rows is empty or every row starts after the target.
  int found = -1;
  for (size_t r = 0; r < rows.size(); ++r)
    if (rows[r].address_index <= address_index) found = static_cast<int>(r);
  return found;
}

int row_of_channel(const std::vector<ModuleRow>& rows, const CImpDoc& doc, int channel) {
  if (channel < 1 || channel > doc.channel_count) return -1;
  // Channel 1 maps to address 0; with 20 channels per address, channel 45 gives 44 / 20 = 2.
  return row_of_address(rows, (channel - 1) / IMP_CHANNELS_PER_ADDRESS);
}

void copy_module(const CImpDoc& doc, int address_index, ModuleClipboard* clip) {
  uint32_t word = doc.settings.ModuleWord[address_index];
  clip->code = module_code(word);
  clip->fast = (word & IMP_MODULE_FAST) != 0;
  clip->tc_check = (word & IMP_MODULE_TC_CHECK) != 0;
  // Only one address's records are copied, even for a 35952B, and slots past the document's
  // records are filled with empty records.
  for (int k = 0; k < IMP_CHANNELS_PER_ADDRESS; ++k) {
    size_t n = static_cast<size_t>(address_index * IMP_CHANNELS_PER_ADDRESS + k);
    clip->records[static_cast<size_t>(k)] = n < doc.records.size() ? doc.records[n] : ChanRecord{};
  }
  clip->filled = true;
}

std::string paste_caption(const ModuleClipboard& clip) {
  const ImpModuleType& t = imp_module_type(clip.code);
  return fill_message(imp_string(IDS_PASTE_CAPTION), {t.model[0] ? std::string(t.model) : imp_string(IDS_INACTIVE)});
}

bool paste_asks(const CImpDoc& doc, int address_index) {
  return imp_module_type(module_code(doc.settings.ModuleWord[address_index])).model[0] != '\0';
}

bool paste_module(CImpDoc& doc, int address_index, const ModuleClipboard& clip, Prompter& prompter) {
  // An empty clipboard or an out-of-range address returns false before any prompt, so nothing
  // changes.
  if (!clip.filled || address_index < 0 || address_index >= IMP_ADDRESSES) return false;
  // Only an address whose type has a model name asks first; an inactive address is overwritten
  // without a prompt. Any answer other than yes leaves the document untouched.
  if (paste_asks(doc, address_index)) {
    Message q;
    q.text = imp_string(IDS_PASTE_QUESTION);
    q.caption = paste_caption(clip);
    q.icon = MessageIcon::question;
    if (prompter.ask(q, false) != Prompter::yes) return false;
  }
  // The settings block is packed: its words are copied, never referenced.
  uint32_t word = doc.settings.ModuleWord[address_index];
  // Only the code, fast and check bits are replaced; the word's other bits keep their stored
  // values.
  word &= ~(IMP_MODULE_CODE_MASK | IMP_MODULE_FAST | IMP_MODULE_TC_CHECK);
  // The shifted code is masked, so a code too large for the field cannot set bits outside it.
  word |= (static_cast<uint32_t>(clip.code) << IMP_MODULE_CODE_SHIFT) & IMP_MODULE_CODE_MASK;
  if (clip.fast) word |= IMP_MODULE_FAST;
  if (clip.tc_check) word |= IMP_MODULE_TC_CHECK;
  doc.settings.ModuleWord[address_index] = word;
  for (int k = 0; k < IMP_CHANNELS_PER_ADDRESS; ++k) {
    size_t n = static_cast<size_t>(address_index * IMP_CHANNELS_PER_ADDRESS + k);
    // Records past the end of doc.records are dropped, and the document is marked modified even
    // when the pasted data matches what was already there.
    if (n < doc.records.size()) doc.records[n] = clip.records[static_cast<size_t>(k)];
  }
  doc.modified = true;
  return true;
}

ModuleEdit take_module(const CImpDoc& doc, int i) {
  ModuleEdit e;
  e.address_index = i;
  e.address_count = doc.channel_count / IMP_CHANNELS_PER_ADDRESS;
  // Records beyond the document's channels (the second address of the last
  // one) are given as empty records and not taken back.
  for (size_t k = 0; k < e.records.size(); ++k) {
    size_t n = static_cast<size_t>(i * IMP_CHANNELS_PER_ADDRESS) + k;
    e.records[k] = n < static_cast<size_t>(doc.channel_count) ? doc.records[n] : ChanRecord{};
    // Gauge factors past the end of the document's list are given as 2.0.
    e.gauge_factors[k] = n < doc.gauge_factors.size() ? doc.gauge_factors[n] : 2.0f;
  }
  uint32_t word = doc.settings.ModuleWord[i];
  e.code = module_code(word);
  e.continuous = doc.settings.ContinuousScanning != 0;
  e.user_rate = doc.settings.ContinuousInterval[i];
  // Selection 2 (user defined) is chosen only when continuous scanning is on and the address has a
  // nonzero interval; otherwise the fast bit picks 1 or 0, the same choice build_module_rows makes
  // for the rate text.
  e.rate_selection = (e.continuous && e.user_rate != 0) ? 2 : ((word & IMP_MODULE_FAST) ? 1 : 0);
  e.tc_check = (word & IMP_MODULE_TC_CHECK) != 0;
  e.integration_time = doc.settings.AddressIntegrationTime[i];
  e.auto_integration = doc.settings.DialogByte[i];
  e.channel_prefix = doc.channel_prefix;
  e.default_integration = doc.settings.IntegrationTime;
  e.fast_rate = doc.settings.FastScanRate;
  e.slow_rate = doc.settings.SlowScanRate;
  e.temperature_units = doc.settings.TemperatureUnits;
  return e;
}

bool put_module(CImpDoc& doc, const ModuleEdit& e) {
  int i = e.address_index;
  size_t base = static_cast<size_t>(i * IMP_CHANNELS_PER_ADDRESS);
  size_t count = static_cast<size_t>(std::max(doc.channel_count, 0));
  // n is how many of the edit's records fall inside the document: with 20 channels per address,
  // base 80 and a channel count of 100 give n = min(40, 20) = 20.
  size_t n = base < count ? std::min(e.records.size(), count - base) : 0;
  // Records and gauge factors are compared before copying, so a dialog closed without changes does
  // not set modified.
  if (n > 0 && memcmp(&doc.records[base], e.records.data(), n * sizeof(ChanRecord)) != 0) {
    std::copy_n(e.records.begin(), n, doc.records.begin() + static_cast<std::ptrdiff_t>(base));
    doc.modified = true;
  }
  if (n > 0 && !std::equal(e.gauge_factors.begin(), e.gauge_factors.begin() + static_cast<std::ptrdiff_t>(n),
                           doc.gauge_factors.begin() + static_cast<std::ptrdiff_t>(base))) {
    std::copy_n(e.gauge_factors.begin(), n, doc.gauge_factors.begin() + static_cast<std::ptrdiff_t>(base));
    doc.modified = true;
  }
  // The interval is kept only for a user-defined selection under continuous scanning; any other
  // choice stores 0, which makes take_module read the selection back as slow or fast.
  uint32_t user_rate = (e.continuous && e.rate_selection == 2) ? e.user_rate : 0;
  // Compared as the dialog was given them (the selection, not the word's
  // bit: a user-defined selection keeps whatever fast bit was stored).
  ModuleEdit was = take_module(doc, i);
  bool changed = e.code != was.code || e.rate_selection != was.rate_selection || user_rate != was.user_rate ||
                 e.tc_check != was.tc_check || e.integration_time != was.integration_time ||
                 e.auto_integration != was.auto_integration;
  uint32_t word = doc.settings.ModuleWord[i];
  // The fast bit is set only for selection 1, but the word is written only when one of the
  // compared fields differs, so an unchanged dialog leaves the stored word as it was.
  uint32_t new_word = (word & ~(IMP_MODULE_CODE_MASK | IMP_MODULE_FAST | IMP_MODULE_TC_CHECK)) |
                      ((static_cast<uint32_t>(e.code) << IMP_MODULE_CODE_SHIFT) & IMP_MODULE_CODE_MASK) |
                      (e.rate_selection == 1 ? IMP_MODULE_FAST : 0u) | (e.tc_check ? IMP_MODULE_TC_CHECK : 0u);
  if (changed) {
    doc.settings.ModuleWord[i] = new_word;
    doc.settings.ContinuousInterval[i] = user_rate;
    doc.settings.AddressIntegrationTime[i] = e.integration_time;
    doc.settings.DialogByte[i] = e.auto_integration;
    doc.modified = true;
  }
  return changed;
}

}  // namespace podconf
