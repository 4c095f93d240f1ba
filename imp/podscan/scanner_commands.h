/*
 * Accessor for the scanner's table of device commands.
 */
#pragma once
#include "scanner.h"

const DeviceCommands& scanner_commands();
