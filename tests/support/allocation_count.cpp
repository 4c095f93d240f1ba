// Replaces the global operator new of the executable it is linked into, so
// that a test can count the allocations around the code it watches.
#include <cstdlib>
#include <new>

#include "allocation_count.h"

namespace ksptest {
std::atomic<long> g_allocations{0};
}  // namespace ksptest

void* operator new(std::size_t size) {
  ++ksptest::g_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align) {
  ++ksptest::g_allocations;
  std::size_t a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
