// Placeholders: the status channels and the analogue writes join later.
#include "status_channels.h"

void set_scan_interval(int, uint32_t) {}
void count_receive_timeout(uint32_t) {}
void count_status(int, int, uint32_t) {}
int write_analogs(const char*, int, int, const float*) { return 0; }
