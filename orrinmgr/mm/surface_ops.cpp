// Surface and block operations of the memory manager: the eight operations of a context's set in both
// revisions (208-byte descriptions, or 144-byte ones with 32-bit addresses) and the plain calls.
#include <cstring>

#include "orrin/core.h"
#include "orrin/parts.h"
#include "services.h"

namespace {

constexpr ULONG kOpFreeSurface = 4;
constexpr ULONG kOpEvictTableBuffer = 0x0C;
constexpr ULONG kOpPlaceMemoryBlock = 0x0E;
constexpr ULONG kOpAllocIds = 0x10;
constexpr ULONG kOpFreeIds = 0x11;
constexpr ULONG kOpLockSurface = 0x13;
constexpr ULONG kOpUnlockSurface = 0x14;

// The functions below tell the revisions apart by comparing the address of this object with
// kSecond or kFirst, not by its contents. They must therefore be handed one of those two
// constants: a copy of kSecond would send its operation numbers with the first revision's request
// layout.
struct Revision {
  ULONG allocBuffer, querySurface, relocate, update, setLayout, clearLayout, memoryBlock;
  // UpdateSurface checks the caller's reply size against this, so it has to agree with
  // Description::size() for the same revision.
  ULONG descriptionBytes;
};
constexpr Revision kSecond{0x1A, 0x1B, 0x1D, 0x1E, 0x1F, 0x25, 0x20, 208};
constexpr Revision kFirst{0x12, 5, 0x16, 6, 8, 9, 0x0D, 144};

// One description reply, read the same way for both revisions.
struct Description {
  bool second;
  // Both layouts start at the same address, so one buffer serves either reply. The flag above
  // decides which member the accessors read, and size() tells the manager how much it may write.
  union {
    CmmqsSurfaceDescription wide;
    CmmqsSurfaceDescription1 narrow;
  };
  // The wide layout is the larger one, so clearing it clears the narrow one too, and fields that a
  // reply leaves unwritten read as 0.
  Description(bool s) : second(s) { std::memset(&wide, 0, sizeof wide); }
  void* bytes() { return &wide; }
  ULONG size() const { return second ? sizeof wide : sizeof narrow; }
  const CmmqsDescriptionHead& head() const { return second ? wide.head : narrow.head; }
  ULONGLONG gpu() const { return second ? wide.gpuAddress : narrow.gpuAddress; }
  ULONGLONG placed() const { return second ? wide.placedSize : narrow.placedSize; }
  ULONG placement() const { return second ? wide.placementFlags : narrow.placementFlags; }
  ULONGLONG poolValue() const { return second ? wide.poolValue : narrow.poolValue; }
  ULONGLONG poolBase() const { return second ? wide.poolBase : narrow.poolBase; }
};

// Per-GPU addresses: only as many as the root keeps, never past the description's four.
void CopyGpuAddresses(const OrrinCallScope* scope, OrrinAllocation* a, const Description& d) {
  // The narrow description has no per-GPU addresses. The allocation's array then keeps what it
  // held.
  if (!d.second || !a->gpuAddresses) return;
  ULONG count = scope->root->gpuCount;
  if (count > kOrrinMaxGpus) count = kOrrinMaxGpus;
  std::memcpy(a->gpuAddresses, d.wide.gpuAddresses, count * sizeof(ULONGLONG));
}

// The mapped address is dropped here because a new placement has no mapping yet. A caller that has
// one, such as RelocateSurface, must store it after this call.
void FillPlacement(OrrinPlacement* p, const Description& d) {
  p->cpuAddress = reinterpret_cast<void*>(d.head().cpuAddress);
  p->mappedAddress = nullptr;
  p->gpuAddress = d.gpu();
  p->mmObject = d.head().handle;
  p->size = d.placed();
  p->poolValue = d.poolValue();
  p->poolBase = d.poolBase();
}

// Leaves poolValue and poolBase as they were. A zero mmObject is the mark of a missing placement
// that ulOrrinRequerySurface tests.
void ClearPlacement(OrrinPlacement* p) {
  p->cpuAddress = nullptr;
  p->mappedAddress = nullptr;
  p->gpuAddress = 0;
  p->mmObject = 0;
  p->size = 0;
}

// Sets or clears the flag on each call, since a relocation can move a surface from one pool to
// another. Pool type 1 with placement flags 4 is exempt, while pool type 1 with flags 1, or
// another pool type, is not.
void MarkSaveExempt(OrrinAllocation* a, ULONG poolType, ULONG placementFlags) {
  if (poolType == 1 && !(placementFlags & 3)) {
    a->stateFlags |= kAllocSaveExempt;
  } else {
    a->stateFlags &= ~kAllocSaveExempt;
  }
}

// Builds the request in the layout of the revision, sends it and stores the reply in the block.
// The block is cleared when the manager refuses, but the early returns before the request leave it
// untouched. The allocation is optional: table buffers and recorded memory pass null and get only
// the placement.
ULONG AllocBuffer(OrrinCallScope* scope, ULONG poolType, ULONG selector, ULONG callerFlags, ULONG alignment,
                  ULONG offset, ULONG sizeLow, ULONG sizeHigh, OrrinPlacement* block, OrrinAllocation* a,
                  const Revision& rev) {
  // In a valid link only the first adapter may allocate from pool types 7 and 8; the others are
  // turned away before a request is sent.
  if ((poolType == 7 || poolType == 8) && scope && scope->root && ulOrrinLinkValid(scope->root) &&
      !bOrrinIsFirstAdapter(scope->root)) {
    return kOrrinBadAllocation;
  }
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  if (!binding || !block) return kOrrinFailure;
  const bool second = &rev == &kSecond;
  ULONG kind = ulOrrinKindFlags(poolType, callerFlags);
  ULONG word12 = 0;
  if (second && a) {
    const OrrinAdapterInfo* info = scope->root->info;
    if (info && (info->featureWord & 0x40000) && ((a->creationFlags >> 27) & 3) == 2) {
      // Clearing both bits first matters because the next step puts only 0x200 back: 0x600 becomes
      // 0x3200. A lone 0x400 is not cleared and ends as 0x3600.
      if ((kind & 0x600) == 0x600) kind &= ~0x600u;
      kind |= 0x3200;
    }
    word12 = (a->secondFlags & 0x400) ? 1 : 0;
  }
  // The size word is 40 in both revisions, though neither layout fills all ten words; the rest
  // stay 0.
  ULONG request[10] = {40, kind | 0x10000000u, ulOrrinScopeClient(scope)};
  if (second) {
    request[3] = word12;
    request[4] = sizeLow;
    request[5] = sizeHigh;
    request[6] = alignment;
    request[7] = selector;
    request[8] = offset;
  } else {
    // This layout has neither the extra word at +12 nor a high size word, so the low size follows
    // the client directly and alignment, selector and offset move up by two words.
    request[3] = sizeLow;
    request[4] = alignment;
    request[5] = selector;
    request[6] = offset;
  }
  Description d(second);
  const ULONG status =
      ulOrrinMapStatus(ulOrrinMmRequest(binding, rev.allocBuffer, sizeof request, request, d.size(), d.bytes()));
  if (status != kOrrinOk) {
    ClearPlacement(block);
    return status;
  }
  FillPlacement(block, d);
  if (a) {
    MarkSaveExempt(a, poolType, d.placement());
    // MarkSaveExempt has to run first, as this test reads its result. It grants the exemption to
    // pool type 1 only, so a successful allocation of type 7 or 8 is marked resident here.
    if (!(a->stateFlags & kAllocSaveExempt) && (poolType == 7 || poolType == 8)) a->stateFlags |= kAllocResident;
    CopyGpuAddresses(scope, a, d);
  }
  return kOrrinOk;
}

// Heap A is the primary surface (handle 0); heap B the display surface the display driver reports.
bool QueriedHandle(OrrinCallScope* scope, const OrrinAllocation* a, ULONG* handle) {
  if (a->stateFlags & kAllocHeapA) {
    *handle = 0;
    return true;
  }
  // A reported handle of 0 counts as a failure, because sending it would query the primary surface
  // instead.
  if (a->stateFlags & kAllocHeapB) return ulOrrinDisplayValue(scope, handle) && *handle != 0;
  *handle = a->current.mmObject;
  return true;
}

// The heap record keeps a view's fields of its surface: words 5-12, and word 42 on families 8 and up.
void FillHeapView(const OrrinCallScope* scope, OrrinAllocation* a, const Description& d, ULONG rotation) {
  // The record is addressed as plain words. It must reach at least word 12, and word 42 as well
  // where the second revision runs on family 8 or later.
  auto* record = static_cast<ULONG*>(a->heapRecord);
  std::memset(record + 5, 0, 8 * sizeof(ULONG));
  record[5] = ulOrrinCheckLayoutMode(d.head().layoutMode);
  record[6] = 2;
  record[7] = ulOrrinCheckFormatBack(d.head().formatCode);
  record[8] = rotation;
  for (int i = 0; i < 4; ++i) record[9 + i] = d.head().layoutWords[i];
  const OrrinAdapterInfo* info = scope->root->info;
  if (d.second && info && info->family >= 8) record[42] = d.wide.extraLayoutWord;
}

// Refreshes the allocation from what the manager reports. It is changed only after both the
// request and the rotation have succeeded, so a failure leaves the old placement and state intact.
ULONG QuerySurface(OrrinCallScope* scope, OrrinAllocation* a, const Revision& rev) {
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  if (!binding || !a) return kOrrinFailure;
  ULONG handle = 0;
  if (!QueriedHandle(scope, a, &handle)) return kOrrinFailure;
  ULONG request[12] = {48, 0, ulOrrinScopeClient(scope), handle};
  Description d(&rev == &kSecond);
  const ULONG status =
      ulOrrinMapStatus(ulOrrinMmRequest(binding, rev.querySurface, sizeof request, request, d.size(), d.bytes()));
  if (status != kOrrinOk) return status;
  // Without the rotation the description cannot be completed: a failure, not a silent success.
  ULONG rotation = 0;
  if (!ulOrrinRotation(scope, &rotation)) return kOrrinFailure;
  OrrinPlacement& p = a->current;
  void* mapped = nullptr;
  // The device's own client keeps the mapping it already has. Another client gets one only while
  // kAllocMapping is set, taken from the reply or, if that is null, from the old placement;
  // otherwise the mapped address becomes null.
  if (ulOrrinScopeClient(scope) == binding->deviceClient) {
    mapped = p.mappedAddress;
  } else if (a->stateFlags & kAllocMapping) {
    mapped = d.head().mappedAddress ? reinterpret_cast<void*>(d.head().mappedAddress) : p.mappedAddress;
  }
  if ((a->stateFlags & kAllocHeap) && a->heapRecord) FillHeapView(scope, a, d, rotation);
  p.cpuAddress = reinterpret_cast<void*>(d.head().cpuAddress);
  p.gpuAddress = d.gpu();
  p.mappedAddress = mapped;
  // The handle comes from the reply, not from the request. A heap A surface is queried with 0 and
  // so ends up with the handle that the reply names.
  p.mmObject = d.head().handle;
  a->size = d.placed();
  a->state = 1;
  a->stateFlags |= kAllocPlaced;
  a->pool = ulOrrinPoolType(d.head().state & 0xF);
  CopyGpuAddresses(scope, a, d);
  return kOrrinOk;
}

// Placement request of a relocation: bits 2-3 of the lock request's word +12.
ULONG RelocationMode(const void* lockRequest, ULONG extraFlag) {
  ULONG word = 0;
  if (lockRequest) std::memcpy(&word, static_cast<const BYTE*>(lockRequest) + 12, sizeof word);
  // Indexed by the two bits: word 0 gives mode 2, 4 gives 1, 8 gives 3 and 0x0C gives 0. A missing
  // lock request reads as word 0 and so as mode 2. The extra flag adds 4, which turns mode 2 into
  // 6.
  static constexpr ULONG kMode[4] = {2, 1, 3, 0};
  return kMode[(word >> 2) & 3] | (extraFlag ? 4 : 0);
}

// Asks the manager to move the surface and takes the new placement from the reply. On failure the
// allocation still describes the old one.
ULONG RelocateSurface(OrrinCallScope* scope, const void* lockRequest, OrrinAllocation* a, ULONG extraFlag,
                      const Revision& rev) {
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  if (!binding || !a) return kOrrinFailure;
  // The 64 bytes hold four words, then the eight bytes of lock words at +16 and the pool codes,
  // one byte each, from +24. The rest stays 0.
  BYTE request[64] = {};
  const ULONG words[4] = {64, ulOrrinScopeClient(scope), a->current.mmObject, RelocationMode(lockRequest, extraFlag)};
  std::memcpy(request, words, sizeof words);
  std::memcpy(request + 16, a->current.lockWords, 8);
  const BYTE* kinds = ulOrrinResidencyKinds(a);
  const ULONG count = a->residencyWord & 7;
  ULONG packed = 0;
  // Zero kinds are skipped without leaving a gap, so kinds 3, 0, 1 give two codes at +24 and +25.
  // At most seven are written, which keeps the byte at +31 zero. Without a kinds array the list
  // stays empty.
  for (ULONG i = 0; kinds && i < count && packed < 7; ++i) {
    if (kinds[i]) request[24 + packed++] = static_cast<BYTE>(ulOrrinPoolCode(kinds[i], 0));
  }
  Description d(&rev == &kSecond);
  const ULONG status =
      ulOrrinMapStatus(ulOrrinMmRequest(binding, rev.relocate, sizeof request, request, d.size(), d.bytes()));
  if (status != kOrrinOk) return status;
  FillPlacement(&a->current, d);
  // Must follow FillPlacement, which resets the mapped address to null.
  a->current.mappedAddress = reinterpret_cast<void*>(d.head().mappedAddress);
  a->pool = ulOrrinPoolType(d.head().state & 0xF);
  CopyGpuAddresses(scope, a, d);
  // Reads the pool that was just taken from the reply, so it has to come after that assignment.
  MarkSaveExempt(a, a->pool, d.placement());
  return kOrrinOk;
}

// Passes a caller-built request through after checking its sizes. The result is the manager's raw
// status, or 1 for bad arguments, so callers have to map it themselves as CreateTableBuffer does.
ULONG UpdateSurface(OrrinKernelBinding* binding, ULONG requestSize, void* request, ULONG replySize, void* reply,
                    const Revision& rev) {
  if (!binding || !request || !reply || requestSize != 48 || replySize != rev.descriptionBytes) return 1;
  return ulOrrinMmRequest(binding, rev.update, requestSize, request, replySize, reply);
}

// The view's fields the layout request reads.
struct ViewLayout {
  // ReadView fills these by position. The words share one type, so a field moved here and not
  // there would still compile and send wrong values.
  ULONG tilingKind, width, pitch, rows, format, slices, bytesPerSlice, afterSlice, tileSplit, tilingIndex;
  ULONGLONG offset;
};
ViewLayout ReadView(const OrrinView* v) {
  return {v->tilingKind, v->width, v->pitch, v->rows, v->format, v->slices, v->bytesPerSlice, v->zero,
          v->tileSplit, v->tilingIndex, v->offset};
}

// Sends a view's layout once and remembers that in kViewLayoutSet. While the flag is set further
// calls succeed without a request, so changed view fields reach the manager only after
// ClearSurfaceLayout.
ULONG SetSurfaceLayout(OrrinCallScope* scope, OrrinAllocation* a, void* viewPointer, const Revision& rev) {
  auto* view = static_cast<OrrinView*>(viewPointer);
  if (!a || !view) return kOrrinFailure;
  if (view->viewFlags & kViewLayoutSet) return kOrrinOk;
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  if (!binding) return kOrrinFailure;
  const ViewLayout v = ReadView(view);
  const ULONG family = scope->root->info ? scope->root->info->family : 0;
  ULONG width = v.width;
  ULONG format = ulOrrinFormatCode(v.format);
  ULONG rows = v.rows;
  ULONG slices = 0, sliceBytes = 0;
  if (family >= 6) {
    const ULONG perElement = ulOrrinViewBytesPerElement(scope, v.format);
    // From family 6 on the width is the pitch in elements: a pitch of 4096 bytes at 4 bytes per
    // element gives 1024. An element size of 0 falls back to the view's own width and avoids a
    // division by zero.
    width = perElement ? v.pitch / perElement : v.width;
    if (v.format == 171) format = 26;
    if (v.format == 172) format = 35;
    // The rows are sent per slice, so 2048 rows in 2 slices give 1024. A view with a single slice
    // sends its full rows, with slice count and slice bytes 0.
    if (v.slices > 1) {
      slices = v.slices;
      rows = v.rows / v.slices;
      sliceBytes = v.bytesPerSlice;
    }
  }
  const ULONGLONG gpu = a->current.gpuAddress + v.offset;
  ULONG r[20] = {80, 1, a->current.mmObject, ulOrrinCheckLayoutMode(v.tilingKind), v.pitch, rows};
  if (&rev == &kSecond) {
    r[6] = static_cast<ULONG>(gpu);
    r[7] = static_cast<ULONG>(gpu >> 32);
    r[8] = width;
    r[9] = format;
    r[10] = v.afterSlice;
    r[11] = slices;
    r[12] = sliceBytes;
    r[13] = v.tileSplit >> 8;
    if (family >= 8) r[14] = v.tilingIndex;
  } else {
    // Only the low address word is sent here, so the words after it sit one place earlier than in
    // the second revision, and there is no tiling index.
    r[6] = static_cast<ULONG>(gpu);
    r[7] = width;
    r[8] = format;
    r[9] = v.afterSlice;
    r[10] = slices;
    r[11] = sliceBytes;
    r[12] = v.tileSplit >> 8;
  }
  ULONG answer = ulOrrinMmRequest(binding, rev.setLayout, sizeof r, r, 0, nullptr);
  // An answer of 104 makes the first revision try again with the short form. Its 48 bytes end
  // after word 11, so the tile split in word 12 is no longer sent.
  if (&rev == &kFirst && answer == 104) {
    r[0] = 48;
    answer = ulOrrinMmRequest(binding, rev.setLayout, 48, r, 0, nullptr);
  }
  const ULONG status = ulOrrinMapStatus(answer);
  if (status == kOrrinOk) {
    view->viewFlags |= kViewLayoutSet;
  } else {
    view->viewFlags &= ~kViewLayoutSet;
  }
  return status;
}

// Undoes SetSurfaceLayout. A view without the flag needs no request, and a failed request keeps
// the flag, so the call can be repeated.
ULONG ClearSurfaceLayout(OrrinCallScope* scope, OrrinAllocation* a, void* viewPointer, const Revision& rev) {
  auto* view = static_cast<OrrinView*>(viewPointer);
  if (!a || !view) return kOrrinFailure;
  if (!(view->viewFlags & kViewLayoutSet)) return kOrrinOk;
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  if (!binding) return kOrrinFailure;
  const ULONG size = &rev == &kSecond ? 80 : 48;
  ULONG r[20] = {size, 1, a->current.mmObject};
  const ULONG status = ulOrrinMapStatus(ulOrrinMmRequest(binding, rev.clearLayout, size, r, 0, nullptr));
  if (status == kOrrinOk) view->viewFlags &= ~kViewLayoutSet;
  return status;
}

ULONG AllocMemoryBlock(OrrinCallScope* scope, ULONG offset, ULONG sizeLow, ULONG sizeHigh, ULONG alignment,
                       ULONG blockFlags, ULONG* outHandle, ULONGLONG* outAddress, const Revision& rev) {
  // The outputs are zeroed before the checks, so a failure leaves 0 in whichever of them was
  // given.
  if (outHandle) *outHandle = 0;
  if (outAddress) *outAddress = 0;
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  if (!binding || !outHandle || !outAddress) return kOrrinFailure;
  const ULONG family = scope->root->info ? scope->root->info->family : 0;
  // The bits must be removed before the test for 0 below: on family 2, flags 0x20 become 0 and
  // then the default 4. Without adapter information the family is 0 and the bits stay.
  if (family >= 1 && family <= 3) blockFlags &= ~0x38u;
  if (blockFlags == 0) blockFlags = 4;
  ULONG status;
  if (&rev == &kSecond) {
    ULONG r[18] = {72, blockFlags, ulOrrinScopeClient(scope), offset, 0, 0, sizeLow, sizeHigh, alignment};
    BYTE reply[64];
    status = ulOrrinMapStatus(ulOrrinMmRequest(binding, rev.memoryBlock, sizeof r, r, sizeof reply, reply));
    // The reply buffer is not initialised, so its words may be read only after success.
    if (status == kOrrinOk) {
      *outHandle = OrrinReplyWord(reply, 8);
      *outAddress = OrrinReplyWide(reply, 16);
    }
  } else {
    // The high size word is absent in this layout, and the reply carries a 32-bit address at +12
    // instead of a 64-bit one at +16.
    ULONG r[8] = {32, blockFlags, ulOrrinScopeClient(scope), offset, 0, sizeLow, alignment, 0};
    BYTE reply[32];
    status = ulOrrinMapStatus(ulOrrinMmRequest(binding, rev.memoryBlock, sizeof r, r, sizeof reply, reply));
    if (status == kOrrinOk) {
      *outHandle = OrrinReplyWord(reply, 8);
      *outAddress = OrrinReplyWord(reply, 12);
    }
  }
  return status;
}

// A fresh scope of the device pair with the default context.
bool DefaultScope(const OrrinCallScope* scope, OrrinCallScope* out) {
  // Despite its prefix, the lookup returns a status that is compared with kOrrinOk. A device found
  // without a context is also refused.
  return bOrrinLookupDevice(scope->pair[0], scope->pair[1], 0, out) == kOrrinOk && out->context;
}

// Allocates a small buffer, has the manager set it up through an update request, and copies words
// of the returned description into the object. It does not write the object's flags and owner;
// ulOrrinEvictTableBuffer reads both, so they must be set before that call.
ULONG CreateTableBuffer(OrrinCallScope* scope, const void* requestPointer, OrrinTableObject* object,
                        const Revision& rev) {
  if (!scope || !scope->root || !requestPointer || !object) return kOrrinFailure;
  const auto* request = static_cast<const BYTE*>(requestPointer);
  OrrinCallScope own{};
  OrrinCallScope* work = scope;
  if (OrrinReplyWord(request, 40) & 1) {
    if (!DefaultScope(scope, &own)) return kOrrinFailure;
    work = &own;
  }
  const ULONG alignment = scope->root->info ? scope->root->info->allocationAlignment : 0;
  // Pairs of pool type and caller flags, tried in this order until one succeeds. If none does, the
  // status of the last try is returned.
  static constexpr ULONG kTries[3][2] = {{0, 0x605}, {3, 0x600}, {1, 0x600}};
  OrrinPlacement buffer{};
  ULONG status = kOrrinFailure;
  for (const auto& t : kTries) {
    status = ulOrrinAllocBuffer(work, t[0], 0, t[1], alignment, 0, 1, 0, &buffer, nullptr);
    if (status == kOrrinOk) break;
  }
  if (status != kOrrinOk) return status;
  const ULONG kind = OrrinReplyWord(request, 12);
  const ULONG kindFlags = kind == 1 ? 0x100000 : kind == 2 ? 0x80000 : kind == 3 ? 0x200000 : 0;
  // The shift binds tighter than the or, so bit 0 of the word at +8 lands in bit 18. Kind 2 with
  // that bit set gives 0x400C0000.
  ULONG update[12] = {48, kindFlags | (OrrinReplyWord(request, 8) & 1) << 18 | 0x40000000u,
                      ulOrrinScopeClient(work), buffer.mmObject, 8, OrrinReplyWord(request, 16),
                      OrrinReplyWord(request, 20)};
  Description d(&rev == &kSecond);
  OrrinKernelBinding* binding = pOrrinKernelBinding(work);
  // The update goes through the context's installed table. If there is no context or no entry,
  // this counts as a failure and the buffer is released below.
  auto op = work->context ? work->context->operations.pfnUpdateSurface : nullptr;
  status = op ? ulOrrinMapStatus(op(binding, sizeof update, update, d.size(), d.bytes())) : kOrrinFailure;
  if (status != kOrrinOk) {
    ulOrrinFreeSurface(work, buffer.mmObject, 0, 0, 0);
    return status;
  }
  // Byte offsets into the description, one row per kind: kind 1 fills mmWords 3, 4 and 5 from +64,
  // +72 and +68. Other kinds get zeros and do not index the table.
  static constexpr ULONG kReplyWords[3][3] = {{64, 72, 68}, {88, 96, 92}, {76, 84, 80}};
  object->type = kind;
  object->mmWords[0] = 0;
  object->mmWords[1] = OrrinReplyWord(request, 16);
  object->mmWords[2] = OrrinReplyWord(request, 20);
  for (int i = 0; i < 3; ++i) {
    object->mmWords[3 + i] = kind >= 1 && kind <= 3 ? OrrinReplyWord(static_cast<const BYTE*>(d.bytes()),
                                                                     kReplyWords[kind - 1][i])
                                                    : 0;
  }
  // ulOrrinEvictTableBuffer needs this handle to evict and free the buffer.
  object->mmWords[6] = buffer.mmObject;
  return kOrrinOk;
}

// Binds a revision into functions whose signatures fit the operation table, which has no revision
// argument. The parameter is a reference, so the address comparisons in the shared functions still
// hold.
template <const Revision& R>
struct Ops {
  static ULONG Alloc(OrrinCallScope* s, ULONG t, ULONG sel, ULONG f, ULONG al, ULONG off, ULONG lo, ULONG hi,
                     OrrinPlacement* b, OrrinAllocation* a) {
    return AllocBuffer(s, t, sel, f, al, off, lo, hi, b, a, R);
  }
  static ULONG Query(OrrinCallScope* s, OrrinAllocation* a) { return QuerySurface(s, a, R); }
  static ULONG Relocate(OrrinCallScope* s, const void* l, OrrinAllocation* a, ULONG x) {
    return RelocateSurface(s, l, a, x, R);
  }
  static ULONG Table(OrrinCallScope* s, const void* r, OrrinTableObject* o) { return CreateTableBuffer(s, r, o, R); }
  static ULONG Update(OrrinKernelBinding* b, ULONG qs, void* q, ULONG rs, void* r) {
    return UpdateSurface(b, qs, q, rs, r, R);
  }
  static ULONG SetLayout(OrrinCallScope* s, OrrinAllocation* a, void* v) { return SetSurfaceLayout(s, a, v, R); }
  static ULONG ClearLayout(OrrinCallScope* s, OrrinAllocation* a, void* v) { return ClearSurfaceLayout(s, a, v, R); }
  static ULONG Block(OrrinCallScope* s, ULONG off, ULONG lo, ULONG hi, ULONG al, ULONG f, ULONG* h, ULONGLONG* ad) {
    return AllocMemoryBlock(s, off, lo, hi, al, f, h, ad, R);
  }
  static void Install(OrrinMemoryOperations* ops) {
    ops->pfnAllocBuffer = Alloc;
    ops->pfnQuerySurface = Query;
    ops->pfnRelocateSurface = Relocate;
    ops->pfnCreateTableBuffer = Table;
    ops->pfnUpdateSurface = Update;
    ops->pfnSetSurfaceLayout = SetLayout;
    ops->pfnClearSurfaceLayout = ClearLayout;
    ops->pfnAllocMemoryBlock = Block;
  }
};

// The owner of a recorded block: the default context's handle for the default scope.
ULONG RecordOwner(const OrrinCallScope* scope) {
  // A block recorded without a context has owner 0, so a scope whose context has a nonzero handle
  // cannot release it.
  if (!scope->context) return 0;
  return scope->context->kind == kContextDefault ? scope->root->defaultContextHandle : scope->context->handle;
}

}  // namespace

void vOrrinInstallSurfaceOps(OrrinMemoryOperations* ops, bool second) {
  if (second) {
    Ops<kSecond>::Install(ops);
  } else {
    Ops<kFirst>::Install(ops);
  }
}

// Builds the kind word from the pool code and those caller fields that hold accepted values; other
// values are dropped silently. For example, 0x605 keeps 0x600 from bits 8-14, while its low byte 5
// is below 0x10 and reaches only the pool code lookup.
ULONG ulOrrinKindFlags(ULONG poolType, ULONG f) {
  ULONG kind = ulOrrinPoolCode(poolType, f) & 0xF;
  const ULONG bits8 = (f >> 8) & 0x7F;
  // Values 1 to 16 pass, so 0x1000 is kept and 0x1100, which is 17, is dropped.
  if (bits8 >= 1 && bits8 <= 16) kind |= bits8 << 8;
  const ULONG low = f & 0xFF;
  const ULONG bits4 = (f >> 4) & 0xF;
  // A low byte of 0x20 passes its upper digit on, while 0x45 does not because that digit is 4.
  if (low >= 0x10 && low < 0x90 && bits4 != 0 && bits4 != 4) kind |= bits4 << 4;
  const ULONG bits16 = (f >> 16) & 3;
  if (bits16 == 1 || bits16 == 2) kind |= bits16 << 16;
  // Bit 15, bits 18-23 and bits 25-31 are copied unchanged; bit 24 is not.
  kind |= f & (0x8000u | 0xFC0000u | 0xFE000000u);
  return kind;
}

// The plain form sends 4 in the second word and no value. The extended form sends 1 there and adds
// the two value words.
ULONG ulOrrinFreeSurface(OrrinCallScope* scope, ULONG surface, ULONG extended, ULONG valueLow, ULONG valueHigh) {
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  if (!binding) return kOrrinFailure;
  ULONG request[12] = {48, 4, ulOrrinScopeClient(scope), surface};
  if (extended) {
    request[1] = 1;
    request[4] = valueLow;
    request[5] = valueHigh;
  }
  return ulOrrinMapStatus(ulOrrinMmRequest(binding, kOpFreeSurface, sizeof request, request, 0, nullptr));
}

ULONG ulOrrinLockSurface(OrrinCallScope* scope, ULONG kind, ULONG gpu, ULONG surface, void** outAddress) {
  if (outAddress) *outAddress = nullptr;
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  if (!binding) return kOrrinFailure;
  ULONG mode = 1;
  // For kind 2 the GPU index sits above bit 0, so GPU 3 gives mode 6. An index outside the root's
  // count gives 0, the same as GPU 0.
  if (kind == 2) mode = gpu < scope->root->gpuCount ? (gpu & 3) << 1 : 0;
  ULONG request[4] = {16, ulOrrinScopeClient(scope), surface, mode};
  BYTE reply[16];
  const ULONG status =
      ulOrrinMapStatus(ulOrrinMmRequest(binding, kOpLockSurface, sizeof request, request, sizeof reply, reply));
  // The address is at +4 of the reply for kind 2 and at +8 for the other kinds.
  if (status == kOrrinOk && outAddress) *outAddress = reinterpret_cast<void*>(OrrinReplyWord(reply, kind == 2 ? 4 : 8));
  return status;
}

ULONG ulOrrinUnlockSurface(OrrinCallScope* scope, ULONG kind, ULONG gpu, ULONG surface) {
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  if (!binding) return kOrrinFailure;
  ULONG mode = 0;
  // The index is encoded differently from the lock: it is not shifted and is combined with 4, so
  // GPU 3 gives 7. The kind must match that of the lock.
  if (kind == 2) mode = gpu < scope->root->gpuCount ? 4 | (gpu & 3) : 4;
  ULONG request[4] = {16, ulOrrinScopeClient(scope), surface, mode};
  return ulOrrinMapStatus(ulOrrinMmRequest(binding, kOpUnlockSurface, sizeof request, request, 0, nullptr));
}

// Mode 4 releases the block; modes 1 and 2 place it at the address, which follows at +16.
ULONG ulOrrinPlaceMemoryBlock(OrrinCallScope* scope, ULONG mode, ULONG block, ULONG addressLow, ULONG addressHigh) {
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  if (!binding) return kOrrinFailure;
  // Mode 0 is treated as a release too, and the address arguments are then ignored.
  if (mode == 0) mode = 4;
  ULONG request[8] = {32, mode, ulOrrinScopeClient(scope), block};
  if (mode != 4) {
    request[4] = addressLow;
    request[5] = addressHigh;
  }
  return ulOrrinMapStatus(ulOrrinMmRequest(binding, kOpPlaceMemoryBlock, sizeof request, request, 0, nullptr));
}

// Evicts the table's buffer and then frees it. When the eviction fails, the buffer is kept and the
// object still refers to it.
ULONG ulOrrinEvictTableBuffer(OrrinCallScope* scope, const OrrinTableObject* object) {
  if (!scope || !scope->root || !object) return kOrrinFailure;
  OrrinCallScope work{};
  if (object->flags & 1) {
    if (!DefaultScope(scope, &work)) return kOrrinFailure;
  } else {
    OrrinContext* owner = pOrrinFindContext(scope->pair, object->owner);
    if (!owner) return kOrrinFailure;
    // The requests run in the scope of the context that owns the table, which may differ from the
    // caller's.
    work = *scope;
    work.context = owner;
  }
  OrrinKernelBinding* binding = pOrrinKernelBinding(&work);
  if (!binding) return kOrrinFailure;
  ULONG request[12] = {48, 0, ulOrrinScopeClient(&work), object->mmWords[6]};
  const ULONG status =
      ulOrrinMapStatus(ulOrrinMmRequest(binding, kOpEvictTableBuffer, sizeof request, request, 0, nullptr));
  if (status != kOrrinOk) return status;
  ulOrrinFreeSurface(&work, object->mmWords[6], 0, 0, 0);
  return kOrrinOk;
}

// The identifier array holds one identifier even for a count of 0: memqueue writes one then.
ULONG ulOrrinAllocResourceIds(OrrinCallScope* scope, ULONG requestSize, void* request, ULONG replySize, void* reply) {
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  if (!binding || !request || !reply || requestSize != 32) return 1;
  const ULONG count = OrrinReplyWord(static_cast<const BYTE*>(request), 12);
  // The upper limit keeps the multiplication within 32 bits, since 0x40000000 times 4 would wrap
  // to 0. A count of 3 needs a reply of exactly 12 bytes and a count of 0 needs 4.
  if (count > 0x3FFFFFFF || replySize != 4 * (count ? count : 1)) return 1;
  auto call = OrrinServiceSlot<OrrinMmSlot>(binding, kSlotMemoryManager);
  return call ? call(binding->hDevice, kOpAllocIds, requestSize, request, replySize, reply) : 1;
}

// Like the allocation of identifiers, this returns the raw status, with 1 for bad arguments.
ULONG ulOrrinFreeResourceIds(OrrinCallScope* scope, ULONG requestSize, void* request) {
  OrrinKernelBinding* binding = pOrrinKernelBinding(scope);
  if (!binding || !request || requestSize != 32) return 1;
  return ulOrrinMmRequest(binding, kOpFreeIds, requestSize, request, 0, nullptr);
}

ULONG ulOrrinAllocRecordedMemory(OrrinCallScope* scope, ULONG sizeLow, ULONG sizeHigh, ULONG alignment,
                                 OrrinPlacement* block, ULONG callerFlags) {
  if (!scope || !scope->root || !block || (sizeLow == 0 && sizeHigh == 0)) return kOrrinFailure;
  const ULONG status = ulOrrinAllocBuffer(scope, 0, 0, callerFlags, alignment, 0, sizeLow, sizeHigh, block, nullptr);
  if (status != kOrrinOk) return status;
  // The record is keyed by the low address word alone; the high word travels in the request.
  const ULONG request[16] = {64, RecordOwner(scope), 0, static_cast<ULONG>(block->gpuAddress >> 32)};
  void* key = reinterpret_cast<void*>(static_cast<ULONG>(block->gpuAddress));
  // Without a record the two release functions below could not find the block, so it is freed at
  // once and the caller sees an empty placement.
  if (!pOrrinNewMemoryBlockRecord(scope, request, key, block->mmObject)) {
    ulOrrinFreeSurface(scope, block->mmObject, 0, 0, 0);
    ClearPlacement(block);
    return kOrrinFailure;
  }
  return kOrrinOk;
}

ULONG ulOrrinFreeRecordedMemory(OrrinCallScope* scope, ULONG addressLow, ULONG addressHigh) {
  // The entry reports the block by its low word, so the record is found by that alone.
  if (!scope || !scope->root || (addressLow == 0 && addressHigh == 0)) return kOrrinFailure;
  // Blocks are recorded by their GPU address; only the owner's record is released.
  const auto* record = static_cast<const OrrinMemoryBlockRecord*>(
      pOrrinListFindObject(pOrrinList(scope->root, kMemoryBlockList), addressLow, 0));
  if (!record || record->owner != RecordOwner(scope)) return kOrrinFailure;
  ULONG surface = 0;
  // The handle to free comes from the released record, so the release has to come before the free.
  if (ulOrrinReleaseMemoryBlockRecord(scope, reinterpret_cast<void*>(addressLow), &surface) != kOrrinOk) {
    return kOrrinFailure;
  }
  return ulOrrinFreeSurface(scope, surface, 0, 0, 0);
}

// Frees a recorded block by its surface handle instead of its address. The records are keyed by
// address, so the list is searched one node at a time.
ULONG ulOrrinFreeRecordedSurface(OrrinCallScope* scope, ULONG surface) {
  if (!scope || !scope->root || surface == 0) return kOrrinFailure;
  const OrrinListHead* list = pOrrinList(scope->root, kMemoryBlockList);
  for (const OrrinListNode* n = list ? list->first : nullptr; n; n = n->next) {
    const auto* record = static_cast<const OrrinMemoryBlockRecord*>(n->object);
    if (record->mmIdentity != surface || record->owner != RecordOwner(scope)) continue;
    ULONG identity = 0;
    // The loop ends after a release whether or not it succeeded, so the next pointer of a node
    // that may be gone is not read.
    if (ulOrrinReleaseMemoryBlockRecord(scope, reinterpret_cast<void*>(n->key1), &identity) != kOrrinOk) break;
    return ulOrrinFreeSurface(scope, identity, 0, 0, 0);
  }
  return kOrrinFailure;
}

ULONG ulOrrinRequerySurface(OrrinCallScope* scope, OrrinAllocation* allocation) {
  if (!scope || !allocation) return kOrrinFailure;
  // An allocation without a placement must not reach the query, where a handle of 0 stands for the
  // primary surface.
  return allocation->current.mmObject ? ulOrrinQuerySurface(scope, allocation) : kOrrinPlacementFailed;
}

// GPU 0 uses the CPU address directly, takes no lock and leaves both result words alone. For other
// GPUs a lock writes 1 to success and a refused one writes 0 to failure; the other word is not
// touched, so callers must preset both.
void* pOrrinMapForGpu(OrrinCallScope* scope, ULONG gpu, OrrinAllocation* allocation, ULONG* success, ULONG* failure) {
  if (!allocation) return nullptr;
  if (gpu == 0) return allocation->current.cpuAddress;
  void* address = nullptr;
  if (ulOrrinLockSurface(scope, 2, gpu, allocation->current.mmObject, &address) == kOrrinOk) {
    if (success) *success = 1;
    return address;
  }
  if (failure) *failure = 0;
  return nullptr;
}

void vOrrinUnmapForGpu(OrrinCallScope* scope, ULONG gpu, OrrinAllocation* allocation) {
  // GPU 0 was mapped without a lock, so there is nothing to undo for it.
  if (allocation && gpu != 0) ulOrrinUnlockSurface(scope, 2, gpu, allocation->current.mmObject);
}

ULONG ulOrrinReleaseMapping(OrrinCallScope* scope, OrrinAllocation* allocation) {
  if (!scope || !allocation) return kOrrinFailure;
  if (!(allocation->stateFlags & kAllocMapping)) return kOrrinOk;
  const ULONG status = ulOrrinUnlockSurface(scope, 0, 0, allocation->current.mmObject);
  // Flag and address are kept when the unlock fails, so the allocation still counts as mapped and
  // the release can be tried again.
  if (status != kOrrinOk) return status;
  allocation->stateFlags &= ~kAllocMapping;
  allocation->current.mappedAddress = nullptr;
  return kOrrinOk;
}
