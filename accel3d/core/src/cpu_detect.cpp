// CPU identification through CPUID, the clock estimate and the block copy it chooses.
#include <cstring>

#include "core/cpu.h"
#include "eng/eng.h"

namespace {

constexpr ULONG kVendorAuthentic = 1;
constexpr ULONG kVendorGenuineIntel = 2;
constexpr ULONG kVendorGenuineTmx86 = 3;

bool bit(ULONG word, unsigned n) { return (word >> n) & 1; }

// CPUID leaf 0 returns the vendor text in the order EBX, EDX, ECX, not in register order. The
// first vendor is matched on nine characters only, the others on all twelve. An unknown vendor
// gives 0, which ends identification.
ULONG ulVendor(const CpuidWords& leaf0) {
  char id[13];
  std::memcpy(id, &leaf0.ebx, 4);
  std::memcpy(id + 4, &leaf0.edx, 4);
  std::memcpy(id + 8, &leaf0.ecx, 4);
  id[12] = '\0';
  if (std::strncmp(id, "Authentic", 9) == 0) return kVendorAuthentic;
  if (std::strcmp(id, "GenuineIntel") == 0) return kVendorGenuineIntel;
  if (std::strcmp(id, "GenuineTMx86") == 0) return kVendorGenuineTmx86;
  return 0;
}

// Splits the leaf 1 signature; the extended model bits are not used. For 0x00100F42 the family is
// 15, the model 4 and the extended family 1, which ulKindAuthentic turns into kind 9.
struct Signature {
  ULONG family, model, extFamily;
  explicit Signature(ULONG eax) : family((eax >> 8) & 0xF), model((eax >> 4) & 0xF), extFamily((eax >> 20) & 0xFF) {}
};

ULONG ulKindAuthentic(const Signature& s) {
  switch (s.family) {
    case 5:
      if (s.model <= 3) return 1;
      if (s.model <= 7) return 2;
      return s.model == 8 ? 3 : 4;
    case 6:
      return 6;
    case 15:
      return s.extFamily == 0 ? 8 : (s.extFamily == 1 ? 9 : 0);
    default:
      return 0;
  }
}

ULONG ulKindGenuine(const Signature& s, ULONG stdEdx) {
  // Models 3, 5 and 6 are told apart further by these two bits: model 5 with both is kind 13, and
  // with either missing it is kind 12.
  const bool cmovMmx = bit(stdEdx, 15) && bit(stdEdx, 23);
  if (s.family == 5) return 10;
  if (s.family == 15) return s.extFamily == 0 ? 22 : 0;
  if (s.family != 6) return 0;
  switch (s.model) {
    case 1: return 11;
    case 3:
    case 5: return cmovMmx ? 13 : 12;
    case 6: return cmovMmx ? 14 : 12;
    case 7:
    case 8:
    case 11: return 15;
    case 9: return 18;
    case 13: return 21;
    case 14: return 23;
    case 15: return 24;
    default: return 0;
  }
}

// Kinds the extended words refine.
ULONG ulRefineAuthentic(ULONG kind, ULONG stdEdx, ULONG extEdx) {
  if (kind == 3 || kind == 4) {
    if (!bit(extEdx, 31)) return 0;
    if (!bit(extEdx, 23)) return 2;
    return kind;
  }
  if (kind == 6) {
    const bool all = bit(extEdx, 15) && bit(extEdx, 22) && bit(extEdx, 23) && bit(extEdx, 30) && bit(extEdx, 31);
    if (!all) return 5;
    return bit(stdEdx, 25) ? 7 : 6;
  }
  return kind;
}

ULONG ulFeaturesAuthentic(ULONG stdEdx, ULONG stdEcx, ULONG extEdx, ULONG extEcx) {
  ULONG f = 0;
  // For this vendor CMOV and MMX are read from the extended word, so a processor whose extended
  // leaf was not queried reports neither, and vCpuChooseFastCopy leaves the copy routine as it is.
  if (bit(extEdx, 15)) f |= CPU_CMOV;
  if (bit(extEdx, 23)) f |= CPU_MMX;
  if (bit(stdEdx, 25)) f |= CPU_SSE;
  if (bit(stdEdx, 26)) f |= CPU_SSE2;
  if (bit(stdEcx, 0)) f |= CPU_SSE3;
  if (bit(extEcx, 6)) f |= CPU_EXT_ECX6;
  if (bit(extEcx, 11)) f |= CPU_EXT_ECX11;
  if (bit(extEdx, 31)) f |= CPU_EXT_EDX31;
  if (bit(extEdx, 22)) f |= CPU_EXT_EDX22;
  if (bit(extEdx, 30)) f |= CPU_EXT_EDX30;
  return f;
}

ULONG ulFeaturesGenuine(ULONG stdEdx, ULONG stdEcx) {
  ULONG f = 0;
  if (bit(stdEdx, 15)) f |= CPU_CMOV;
  if (bit(stdEdx, 23)) f |= CPU_MMX;
  if (bit(stdEdx, 25)) f |= CPU_SSE;
  if (bit(stdEdx, 26)) f |= CPU_SSE2;
  if (bit(stdEcx, 0)) f |= CPU_SSE3;
  if (bit(stdEcx, 9)) f |= CPU_SSSE3;
  if (bit(stdEcx, 19)) f |= CPU_SSE41;
  if (bit(stdEcx, 20)) f |= CPU_SSE42;
  if (bit(stdEcx, 23)) f |= CPU_STD_ECX23;
  return f;
}

// ---- the processor itself ----

BOOL hostHasCpuid(void*) {
  ULONG before = 0, after = 0;
  __asm__ volatile(
      "pushfl\n\t"
      "popl %0\n\t"
      "movl %0, %1\n\t"
      "xorl $0x200000, %1\n\t"
      "pushl %1\n\t"
      "popfl\n\t"
      "pushfl\n\t"
      "popl %1\n\t"
      "pushl %0\n\t"
      "popfl"
      : "=&r"(before), "=&r"(after)
      :
      : "cc");
  return ((before ^ after) & 0x200000) ? TRUE : FALSE;
}

void hostCpuid(void*, ULONG leaf, CpuidWords* out) {
  ULONG a, b, c, d;
  // ECX is cleared as well because some leaves take a subleaf number from it.
  __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(leaf), "c"(0));
  *out = {a, b, c, d};
}

// The host's system saves the SSE state for every process, so the instructions run wherever the bits are set.
BOOL hostSseRuns(void*) {
  // A processor without SSE would fault on this instruction, so vCpuIdentify tests the feature bit
  // before calling.
  __asm__ volatile("xorps %%xmm0, %%xmm0" ::: "xmm0");
  return TRUE;
}

BOOL hostSse2Runs(void*) {
  __asm__ volatile("pxor %%xmm0, %%xmm0" ::: "xmm0");
  return TRUE;
}

const CpuidSource kHostSource = {&hostHasCpuid, &hostCpuid, &hostSseRuns, &hostSse2Runs, nullptr};

void vStandardCopy(void* destination, const void* source, size_t bytes) { std::memcpy(destination, source, bytes); }

}  // namespace

// Shared by all devices. It starts as memcpy, so it works before detection has run, and callers
// must keep to memcpy's rule that the two ranges don't overlap.
PFN_FAST_COPY pfnFastCopy = &vStandardCopy;

const CpuidSource* pHostCpuidSource() { return &kHostSource; }

void vCpuIdentify(const CpuidSource* source, CpuInfo* info) {
  // Defaults go in first so that each early return leaves kind 0, no features and counts of 1.
  info->ulKind = 0;
  info->ulFeatures = 0;
  info->ulProcessorCount[0] = info->ulProcessorCount[1] = info->ulProcessorCount[2] = 1;
  if (!source || !source->pfnHasCpuid(source->pvContext)) return;
  CpuidWords leaf0{}, leaf1{}, ext0{}, ext1{};
  source->pfnCpuid(source->pvContext, 0, &leaf0);
  const ULONG vendor = ulVendor(leaf0);
  if (vendor == 0) return;
  // Leaf 0 returns the highest standard leaf in EAX. When it is 0, leaf 1 stays zeroed, so no kind
  // or standard feature bit is derived from it.
  if (leaf0.eax != 0) source->pfnCpuid(source->pvContext, 1, &leaf1);
  const Signature sig(leaf1.eax);
  ULONG kind = 0;
  if (vendor == kVendorAuthentic && leaf0.eax != 0) {
    kind = ulKindAuthentic(sig);
    // Kinds 0 and 1 skip the extended leaves, so their extended feature bits stay clear.
    if (kind > 1) {
      source->pfnCpuid(source->pvContext, 0x80000000, &ext0);
      if (ext0.eax != 0) source->pfnCpuid(source->pvContext, 0x80000001, &ext1);
      kind = ulRefineAuthentic(kind, leaf1.edx, ext1.edx);
    }
  } else if (vendor != kVendorAuthentic && leaf0.eax != 0) {
    kind = ulKindGenuine(sig, leaf1.edx);
  }
  ULONG features = vendor == kVendorAuthentic ? ulFeaturesAuthentic(leaf1.edx, leaf1.ecx, ext1.edx, ext1.ecx)
                                              : ulFeaturesGenuine(leaf1.edx, leaf1.ecx);
  // The order of the test matters: the probe executes the instruction and may run only once the
  // bit is known to be set.
  if (bit(leaf1.edx, 25) && source->pfnSseRuns(source->pvContext)) features |= CPU_SSE_USABLE;
  if (bit(leaf1.edx, 26) && source->pfnSse2Runs(source->pvContext)) features |= CPU_SSE2_USABLE;
  info->ulKind = kind;
  info->ulFeatures = features;
}

void vCpuApplyProcessorCounts(CpuInfo* info, LONG status, const ULONG reply[16]) {
  // A failed query or a zero count keeps the defaults from vCpuIdentify.
  if (status != 0 || !reply || reply[9] == 0) return;
  info->ulProcessorCount[0] = reply[9];
  info->ulProcessorCount[1] = reply[10];
  // The third count is the smaller of the two: replies of 1 and 2 give 1, 2, 1 and set
  // CPU_MORE_LOGICAL.
  info->ulProcessorCount[2] = reply[9] < reply[10] ? reply[9] : reply[10];
  if (reply[10] > reply[9]) info->ulFeatures |= CPU_MORE_LOGICAL;
}

ULONG ulCpuClockMhz() {
  LONGLONG f = 0, c0 = 0, c1 = 0;
  EngQueryPerformanceFrequency(&f);
  EngQueryPerformanceCounter(&c0);
  const ULONGLONG t0 = EngReadTimeStampCounter();
  // The empty assembly statement keeps the compiler from removing the loop, whose run time is what
  // gets measured.
  for (ULONG i = 0; i < 1'000'000; ++i) __asm__ volatile("" : "+r"(i));
  const ULONGLONG t1 = EngReadTimeStampCounter();
  EngQueryPerformanceCounter(&c1);
  // The counter did not advance, so there is no interval to divide by; its frequency in MHz is
  // returned instead.
  if (c1 == c0) return static_cast<ULONG>(static_cast<ULONGLONG>(f) / 1'000'000);
  const ULONGLONG cycles = t1 - t0;
  const ULONGLONG ticks = static_cast<ULONGLONG>(c1 - c0) * 1'000'000;
  // Cycles divided by elapsed microseconds. With a 3,000,000 Hz counter, 3000 ticks and 2,000,000
  // cycles, this is 6e12 / 3e9 = 2000 MHz.
  return static_cast<ULONG>(cycles * static_cast<ULONGLONG>(f) / ticks);
}

void vCopyMmx64(void* destination, const void* source, size_t bytes) {
  auto* d = static_cast<BYTE*>(destination);
  const auto* s = static_cast<const BYTE*>(source);
  // 150 bytes go as two 64-byte blocks, five words of 4 bytes and two single bytes. Under 64 bytes
  // no MMX register is touched.
  size_t blocks = bytes / 64;
  if (blocks) {
    __asm__ volatile("emms" ::: "memory");
    for (; blocks; --blocks, d += 64, s += 64) {
      __asm__ volatile(
          "movq   (%1), %%mm0\n\t"
          "movq  8(%1), %%mm1\n\t"
          "movq 16(%1), %%mm2\n\t"
          "movq 24(%1), %%mm3\n\t"
          "movq 32(%1), %%mm4\n\t"
          "movq 40(%1), %%mm5\n\t"
          "movq 48(%1), %%mm6\n\t"
          "movq 56(%1), %%mm7\n\t"
          "movq %%mm0,   (%0)\n\t"
          "movq %%mm1,  8(%0)\n\t"
          "movq %%mm2, 16(%0)\n\t"
          "movq %%mm3, 24(%0)\n\t"
          "movq %%mm4, 32(%0)\n\t"
          "movq %%mm5, 40(%0)\n\t"
          "movq %%mm6, 48(%0)\n\t"
          "movq %%mm7, 56(%0)"
          :
          : "r"(d), "r"(s)
          : "memory", "mm0", "mm1", "mm2", "mm3", "mm4", "mm5", "mm6", "mm7");
    }
    // The x87 unit shares these registers: leave them empty for whoever uses it next.
    __asm__ volatile("emms" ::: "memory");
  }
  size_t rest = bytes % 64;
  for (; rest >= 4; rest -= 4, d += 4, s += 4) std::memcpy(d, s, 4);
  for (; rest; --rest) *d++ = *s++;
}

// Needs the features from vCpuIdentify. Without CPU_MMX the pointer is left as it is, not set back
// to the standard copy.
void vCpuChooseFastCopy(const CpuInfo* info) {
  if (info->ulFeatures & CPU_MMX) pfnFastCopy = &vCopyMmx64;
}
