// The pool kinds: where each kind's heaps and sizes come from, how it obtains and gives back
// backing memory, which idle heaps it may destroy and how it reports its sizes.
#pragma once
#include <cstring>

#include "cmmqs_pool.h"

// The 848-byte adapter memory description (the miniport's memory report).
namespace CmmqsMemDesc {
constexpr ULONG kSize = 848;
constexpr ULONG kReservedSize = 0x08;       // 64
constexpr ULONG kAgpSize = 0x10;            // 32
constexpr ULONG kPciGartSize = 0x14;        // 32, also the limit
constexpr ULONG kGartUswcSize = 0x18;       // 64
constexpr ULONG kGartUswcLimit = 0x20;      // 64
constexpr ULONG kGartCacheableSize = 0x28;  // 64, also the limit
constexpr ULONG kSharedGartCacheableSize = 0x30;  // 64, also the limit
constexpr ULONG kSharedGartUswcSize = 0x38;       // 32, also the limit
constexpr ULONG kValue40 = 0x40;
constexpr ULONG kValue48 = 0x48;  // 64
constexpr ULONG kValue78 = 0x78;
constexpr ULONG kRowBase = 0x40;
constexpr ULONG kRowStride = 0x40;
// Within a row of pool id n (at kRowBase + kRowStride * n).
constexpr ULONG kRowSecondAddress = 0x18;  // 64
constexpr ULONG kRowCpuAddress = 0x20;
constexpr ULONG kRowFurtherValue = 0x24;
constexpr ULONG kRowGpuAddress = 0x28;  // 64
constexpr ULONG kRowSize = 0x30;        // 64
constexpr ULONG kRowBackingHandle = 0x38;
constexpr ULONG kRows = 11;

template <typename T>
T read(const BYTE* description, ULONG offset) {
  T value{};
  if (description && offset + sizeof value <= kSize) std::memcpy(&value, description + offset, sizeof value);
  return value;
}
template <typename T>
T row(const BYTE* description, ULONG poolId, ULONG field) {
  return poolId < kRows ? read<T>(description, kRowBase + kRowStride * poolId + field) : T{};
}
}  // namespace CmmqsMemDesc

constexpr ULONG CMMQS_APERTURE_GRANULE = 0x40000;
constexpr ULONG CMMQS_NON_PAGED_GRANULE = 0x2000;
constexpr ULONG CMMQS_ENGINE_COPY_STEP = 0x100000;

// Memory-type (kind) code of a pool id for system pages and mapping requests.
ULONG ulCmmqsPoolKindCode(ULONG poolId);

// Visible local memory: one heap from row 1 for the device's life, minus a reserved part.
struct CmmqsFrameBufferPool : CmmqsPool {
  ULONG Init(CmmqsMemoryManager* manager, const BYTE* description) override;
  bool ReleaseIdleHeaps(bool) override { return false; }
  ULONGLONG TotalSize() override { return reportedTotal; }
  ULONGLONG FreeSize() override;

  BYTE reservedPart = 0;
  ULONGLONG boundaryStart = 0;
  ULONGLONG boundaryEnd = 0;
  ULONGLONG reportedStart = 0;
  ULONGLONG reportedEnd = 0;
  ULONGLONG reservedSize = 0;
  ULONGLONG reportedTotal = 0;
};

// Invisible local memory: one heap from row 2, none when the row has no size.
struct CmmqsInvisibleFrameBufferPool : CmmqsPool {
  ULONG Init(CmmqsMemoryManager* manager, const BYTE* description) override;
  bool ReleaseIdleHeaps(bool) override { return false; }
};

// AGP: heaps of AGP memory that the miniport supplies.
struct CmmqsAgpPool : CmmqsPool {
  ULONG Init(CmmqsMemoryManager* manager, const BYTE* description) override;
  CmmqsHeap* CreateBackedHeap(ULONGLONG size) override;
  bool ReleaseIdleHeaps(bool aggressive) override;
  bool DestroyHeap(CmmqsHeap* heap) override;

  ULONG bytesInUse = 0;
};

// GART and PCI GART apertures: heaps of system pages mapped into ranges of the aperture. The
// shared apertures release idle heaps by rule B (the first heap too), the others by rule A.
struct CmmqsAperturePool : CmmqsPool {
  explicit CmmqsAperturePool(bool shared) : shared(shared) {}
  ULONG Init(CmmqsMemoryManager* manager, const BYTE* description) override;
  void ReleaseAll() override;
  CmmqsHeap* CreateHeap(ULONGLONG size, ULONGLONG* largest, const CmmqsAddressRange* window) override;
  CmmqsHeap* CreateBackedHeap(ULONGLONG) override { return nullptr; }
  bool ReleaseIdleHeaps(bool aggressive) override;
  bool DestroyHeap(CmmqsHeap* heap) override;
  ULONGLONG TotalSize() override { return limit; }
  ULONGLONG FreeSize() override;
  virtual void ConfigureAperture(CmmqsMemoryManager* manager, ULONGLONG size, ULONGLONG limit, ULONGLONG gpuAddress);

  CmmqsHeap* apertureHeap = nullptr;
  ULONGLONG limit = 0;
  bool shared;
};

// Both idle rules: A (never the first heap) and B (the first heap too).
bool bCmmqsReleaseIdleHeapsByRule(CmmqsPool* pool, bool aggressive, bool firstHeapToo);
CmmqsHeapBlock* pCmmqsApertureTakeRange(CmmqsAperturePool* pool, ULONGLONG size, const CmmqsAddressRange* window,
                                        CmmqsMemHandle* range);

// System memory: Non-Pageable (non-paged allocations), Pageable (paged allocations, the driver's
// own objects) and Shared Pageable (no heaps of its own).
struct CmmqsSystemPool : CmmqsPool {
  ULONG Init(CmmqsMemoryManager* manager, const BYTE* description) override;
};
struct CmmqsNonPageablePool : CmmqsSystemPool {
  CmmqsHeap* CreateBackedHeap(ULONGLONG size) override;
  bool DestroyHeap(CmmqsHeap* heap) override;
};
struct CmmqsPageablePool : CmmqsSystemPool {
  ULONG Init(CmmqsMemoryManager* manager, const BYTE* description) override;
  CmmqsHeap* CreateBackedHeap(ULONGLONG size) override;
  bool DestroyHeap(CmmqsHeap* heap) override;
};
struct CmmqsSharedPageablePool : CmmqsSystemPool {
  bool DestroyHeap(CmmqsHeap*) override { return false; }
};

// Tag space ("Zmask, HiZ, Cmask"): heaps of offsets only, made as sub-heaps.
struct CmmqsTagSpacePool : CmmqsPool {
  ULONG Init(CmmqsMemoryManager* manager, const BYTE* description) override;
  bool ReleaseIdleHeaps(bool) override { return false; }
  bool DestroyHeap(CmmqsHeap* heap) override;
  CmmqsHeap* CreateSubHeap(ULONGLONG size, CmmqsAlignment alignment, const CmmqsAddressRange* window) override;
  void DestroySubHeap(CmmqsHeap* heap) override { DestroyHeap(heap); }
};

// The engines' copies in system pages (System USWC 13, System CACHEABLE 14).
struct CmmqsEngineCopyPool : CmmqsPool {
  ULONG Init(CmmqsMemoryManager* manager, const BYTE* description) override;
  CmmqsHeap* CreateBackedHeap(ULONGLONG size) override;
  bool DestroyHeap(CmmqsHeap* heap) override;
};

// A block for an engine's copy from pool 13 or 14; null without one.
void* pCmmqsAllocEngineCopy(CmmqsMemoryManager* manager, ULONG poolId, ULONGLONG size, CmmqsAlignment alignment,
                            CmmqsMemHandle* handle);
