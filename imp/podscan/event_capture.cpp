// Placeholder: the event capture joins later.
#include "event_capture.h"

int drain_event_buffer(Scanner&, const ImpDeviceSettings&, int) { return 0; }
void close_event_log() {}
