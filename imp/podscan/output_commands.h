// The output writers that the scan pass calls under the value table's lock:
// changed analogue and digital outputs of the "AI" kind sent to the IMPs.
#pragma once

struct Scanner;

// `first` = 1 rewrites every output (the pass after programming). 0 / -1
// with errno from the link layer.
int write_analogue_outputs(Scanner& s, int first);
int write_digital_outputs(Scanner& s, int first);
