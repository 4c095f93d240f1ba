// Module calibration: the ranges a module type offers, the "CA%d" exchange
// with the IMP and the result character in words.
#pragma once
#include <string>
#include <vector>

#include "imp/device_settings.h"
#include "string_table.h"

namespace podconf {

// The range texts of a model ("35951A" ...); empty for other models.
std::vector<std::string> calibration_ranges(const std::string& model);
// The text for the result character of a calibration reply.
std::string calibration_result_text(char result);

// Calibrates range `item` (1-based) of the IMP at `address`. True with the
// text to show (the module's result or "Calibration incomplete ..."); false
// when the path could not be opened, with message 106 (the dialog closes).
bool calibrate_module(const ImpDeviceSettings& settings, int address, int item, std::string* text,
                      Message* failure);

}  // namespace podconf
