// The count of operator new calls in an executable that links
// allocation_count.cpp (which replaces the global operator new).
#pragma once
#include <atomic>

namespace ksptest {
extern std::atomic<long> g_allocations;
}  // namespace ksptest
