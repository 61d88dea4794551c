/*
 * Sends each CPUID read to a reader a test installed, or to the processor's instruction when none
 * is set; the reader is held in an atomic, so installing it and reading it from different threads
 * do not race.
 */
#include "foundation/hardware/cpuid.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace zuvu::hw {
namespace {

bool processorCpuid(uint32_t leaf, uint32_t subleaf, CpuidRegisters& out) {
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid_count(leaf, subleaf, a, b, c, d);
  out = {a, b, c, d};
  return true;
#else
  (void)leaf;
  (void)subleaf;
  // Zeroed registers give callers no feature bits and a highest leaf of 0.
  out = {};
  return false;
#endif
}

std::atomic<CpuidReader> gReader{nullptr};

}  // namespace

bool readCpuid(uint32_t leaf, uint32_t subleaf, CpuidRegisters& out) {
  CpuidReader reader = gReader.load();
  return reader ? reader(leaf, subleaf, out) : processorCpuid(leaf, subleaf, out);
}

void setCpuidReader(CpuidReader reader) { gReader.store(reader); }

}  // namespace zuvu::hw
