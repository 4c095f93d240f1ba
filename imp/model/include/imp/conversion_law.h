// Conversion laws (calibration polynomials) kept by name in CALIB.TXT of a
// device's configuration folder: value = a r^5 + b r^4 + c r^3 + d r^2 + e r + f.
// Each line is "name f e d c b a" written with "%.11e"; an update replaces
// CALIB.TXT whole (a temporary file, synced and renamed over it), never
// leaving the name without a file.
#pragma once
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct ConversionLaw {
  char name[16];  // up to 4 characters are ever written
  double a, b, c, d, e, f;
};

// The law's value at r in double precision, as the scanner converts a
// reading: powers by the library's pow, terms added from the highest power
// down.
inline double conversion_law_apply(const ConversionLaw& law, double r) {
  return law.a * std::pow(r, 5) + law.b * std::pow(r, 4) + law.c * std::pow(r, 3) + law.d * std::pow(r, 2) +
         law.e * r + law.f;
}

// Asked before an existing law is overwritten: true = overwrite. The
// configuration program answers with its message box ("Conversion Law
// already exists\nDo you wish to overwite it?", caption "Error").
using OverwriteQuestion = std::function<bool(const std::string& name)>;

// `folder` is the device's configuration folder ("." for the current one).
int find_conversion_law(const std::string& folder, const std::string& name, ConversionLaw* law);
int save_conversion_law(const std::string& folder, const std::string& name, const ConversionLaw& law,
                        const char* old_name, const OverwriteQuestion& ask, int* replaced, int* written);
int delete_conversion_law(const std::string& folder, const std::string& name);
// Every law in file order, names as written (callers show 4 characters).
int list_conversion_laws(const std::string& folder, std::vector<ConversionLaw>* laws);

// One line of CALIB.TXT: its name (any length) and the law; false when
// the line does not parse (reading stops there).
bool parse_conversion_law(const std::string& line, std::string* name, ConversionLaw* law);

// The scanner's law table, loaded at every programming of the device.
struct ConversionLawTable {
  std::vector<ConversionLaw> laws;
};

// Loads CALIB.TXT (a missing file gives no laws) and gives every channel
// whose mode word has the conversion-law bit the index of the first law
// whose name matches its 4-character law name, case ignored (-1: none).
// 0 or -1/errno.
struct ChanRecord;
int load_channel_laws(ConversionLawTable& table, const std::string& folder, int channels, const ChanRecord* records,
                      int* law_index);
