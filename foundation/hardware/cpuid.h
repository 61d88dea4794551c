// The processor's CPUID instruction behind a replaceable reader, so that the feature decoding
// can be checked against chosen register values.
#pragma once

#include <cstdint>

namespace zuvu::hw {

struct CpuidRegisters {
  uint32_t eax = 0;
  uint32_t ebx = 0;
  uint32_t ecx = 0;
  uint32_t edx = 0;
};

// Reads one CPUID leaf and sub-leaf as is (no check against the highest leaf). False where
// the processor has no CPUID instruction.
using CpuidReader = bool (*)(uint32_t leaf, uint32_t subleaf, CpuidRegisters& out);

// Reads through the installed reader (the processor's own unless a test installed one).
bool readCpuid(uint32_t leaf, uint32_t subleaf, CpuidRegisters& out);
// Installs a reader; null restores the processor's own.
void setCpuidReader(CpuidReader reader);

}  // namespace zuvu::hw
