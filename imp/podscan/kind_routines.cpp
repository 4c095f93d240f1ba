// The per-kind configure and read routines: only the AI kind carries IMP
// channels; the other kinds do nothing.
#include "acquisition.h"
#include "imp_device.h"

namespace {
int nothing(Scanner&, int) { return 0; }
}  // namespace

const KindRoutines kKindRoutines[KIND_COUNT] = {
    {configure_imp, read_imp_cycle},  // AI
    {nothing, nothing},               // DI
    {nothing, nullptr},               // AO
    {nothing, nullptr},               // DO
    {nothing, nothing},               // CI
};
