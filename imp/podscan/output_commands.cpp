// Placeholder: the real output writers join later with the output commands.
#include "output_commands.h"

int write_analogue_outputs(Scanner&, int) { return 0; }
int write_digital_outputs(Scanner&, int) { return 0; }
