/*
 * Declares spine_commands, which returns a DeviceCommands set by const reference.
 */
#pragma once
#include "scanner.h"

/* scanner_main takes such a set and calls its hooks during start-up and termination. */
const DeviceCommands& spine_commands();
