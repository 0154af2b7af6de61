// The copy module's interface: context creation, cloning and destruction, the chip capability record,
// the interface record's slots, the surface size query and the checks of the two-dimensional slots.
#include <cstring>

#include "bc_private.h"

namespace {

// Both ends belong to the range.
struct ChipRange {
  ULONG first, last;
};
// Codes in the gaps, such as 30 to 43 or 64, are refused by creation and by each check that goes
// through CheckContext.
constexpr ChipRange kSupportedChips[] = {{26, 29}, {44, 46}, {52, 63}, {65, 65}};

bool In(ULONG c, ULONG first, ULONG last) { return c >= first && c <= last; }

// Fills the record's unsupported slots, so a call through them gets a status instead of jumping
// through null.
ULONG ulBcAlwaysUnsupported(void*, BcSubmission*, BYTE**, ULONG*) { return kBcUnsupported; }

BOOL bBcTileCopySlot(const BcTileRequest* request, ULONG toTiled, BYTE* linear, BYTE* tiledBase) {
  return bBcCpuTileCopy(request, toTiled, linear, tiledBase);
}

// The three pointers refer to storage inside the same block. A clone must therefore set its own;
// copied pointers would make it work on its parent's caps, cache and writer.
void PointAtEmbedded(BcContext* c) {
  c->caps = &c->embeddedCaps;
  c->programCache = &c->embeddedCache;
  c->writer = &c->embeddedWriter;
}

// The cache buffers go first, since the only pointers to them used here lie inside the block being
// freed.
void FreeContext(BcContext* c) {
  for (void*& buffer : c->embeddedCache.buffers) {
    vBcFree(buffer);
    buffer = nullptr;
  }
  c->tag = 0;
  vBcFree(c);
}

// Pointers, tag, chip: in that order, as every entry checks them.
ULONG CheckContext(void* context) {
  BcContext* c = pBcTagged(context);
  if (!c) return kBcBadArgument;
  return bBcChipSupported(c->chipCode) ? kBcOk : kBcUnsupported;
}

// The submission's context is tested for null before CheckContext looks at its tag and chip code.
ULONG CheckTwoDArguments(void* request, BcSubmission* s, BYTE** cmdPtrRef, ULONG* cmdBytesRef) {
  if (!request || !s || !cmdPtrRef || !*cmdPtrRef || !cmdBytesRef || !s->context) return kBcBadArgument;
  return CheckContext(s->context);
}

// With relocations the surfaces are told apart by handle, and a zero handle never matches;
// otherwise equal offsets mean the same surface.
bool SameSurface(const BcCopyRequest* q, const BcSubmission* s) {
  if (s->submitFlags & kBcSubmitRelocations) return q->source.handle != 0 && q->source.handle == q->destination.handle;
  return q->source.offset == q->destination.offset;
}

}  // namespace

BOOL bBcChipSupported(ULONG chipCode) {
  for (const ChipRange& r : kSupportedChips) {
    if (In(chipCode, r.first, r.last)) return TRUE;
  }
  return FALSE;
}

// The tag is read through the pointer, so a non-null argument must point to readable memory.
BcContext* pBcTagged(void* context) {
  auto* c = static_cast<BcContext*>(context);
  return c && c->tag == kBcContextTag ? c : nullptr;
}

// Derives the capability record from chip code, revision and the register value. It is built in a
// local and copied at the end, so a refused chip leaves the caller's record untouched.
ULONG ulBcFillChipCaps(BcChipCaps* caps, ULONG c, ULONG r, ULONG v) {
  if (!caps) return kBcBadArgument;
  if (!bBcChipSupported(c)) return kBcUnsupported;
  const bool secondGen = In(c, 60, 63);
  const bool late = c == 62 || c == 63;
  BcChipCaps k{};
  // Clears bit 5 and sets bit 4 of the register value: 0x21 becomes 0x11.
  k.vapControlBase = (v & ~0x20u) | 0x10;
  k.noVertexProgram = In(c, 26, 29) || c == 65;
  k.extendedOutput = c == 29 || In(c, 56, 63) || c == 65;
  k.secondShaderGen = secondGen;
  k.scissorTail = !(In(c, 44, 46) || c == 54 || c == 55);
  k.colorPitchWorkaround = c == 44 && r == 1;
  k.texSizeExtension = secondGen;
  // Chips 56 to 59 get 6, and 60 and 61 get 8. Chips 62 and 63 depend on revision: 10 or 71 gives
  // 5, 11 to 70 gives 2. The others get 4.
  k.vapCntlNibbleA = In(c, 56, 59) ? 6 : (c == 60 || c == 61) ? 8 : late ? (r < 11 || r >= 71 ? 5 : 2) : 4;
  k.vapCntlNibbleB = In(c, 26, 28) ? 5 : 12;
  k.vertexProgramSlots = secondGen ? 1024 : 256;
  k.alignedProgramUpload = 0;
  // This value selects the shader encoder, the constant format and the loader in the fragment
  // program code. Chips 60 to 63 are generation 3; 29, 56 to 59 and 65 are 2; the rest are 1.
  k.fpGeneration = secondGen ? 3 : (c == 29 || In(c, 56, 59) || c == 65) ? 2 : 1;
  k.studioRangeYuv = 0;
  k.alphaTail = late && r < 11 ? 2 : 0;
  k.repeatDepthWrite = late && r < 11;
  k.vapModeBase = 1;
  *caps = k;
  return kBcOk;
}

// Checks the record's size and version before writing to it, then builds the context and fills the
// slots last, so a failure never leaves new slots behind.
ULONG ulBcCreate(const BcCreateInfo* info, BcInterface* record) {
  if (!info || !record || record->size < kBcInterfaceBytes || record->version != kBcInterfaceVersion ||
      !info->registerBlock) {
    return kBcBadArgument;
  }
  // From here on a failing call leaves a null context in the record.
  record->context = nullptr;
  if (!bBcChipSupported(info->chipCode)) return kBcUnsupported;
  if (info->adapterWord == 0) return kBcNoMemory;
  auto* c = static_cast<BcContext*>(pBcAlloc(sizeof(BcContext)));
  if (!c) return kBcNoMemory;
  c->tag = kBcContextTag;
  c->chipCode = info->chipCode;
  c->chipRevision = info->chipRevision;
  c->registerBlock = info->registerBlock;
  c->adapterWord = info->adapterWord;
  c->parent = nullptr;
  // Must come before ulBcFillChipCaps, which writes through c->caps.
  PointAtEmbedded(c);
  // The register block is indexed in ULONG units; volatile makes this a real read of the mapped
  // register.
  const ULONG vapControl = static_cast<const volatile ULONG*>(info->registerBlock)[kBcVapControlRegister];
  if (ulBcFillChipCaps(c->caps, c->chipCode, c->chipRevision, vapControl) != kBcOk) {
    FreeContext(c);
    return kBcNoMemory;
  }
  // Keeps the first 8 bytes and nulls the rest, so slots not assigned below read as null. It has
  // to run before the context is stored.
  std::memset(reinterpret_cast<BYTE*>(record) + 8, 0, kBcInterfaceBytes - 8);
  record->context = c;
  record->pfnBcTileCopy = bBcTileCopySlot;
  record->pfnBcSurfaceSize = bBcSurfaceSize;
  record->pfnBcFill3D = ulBcFill3D;
  record->pfnBcBlit3D = ulBcBlit3D;
  record->pfnBcPackedYuvBlit = ulBcPackedYuvBlit;
  record->pfnBcPlanarYuvBlit = ulBcPlanarYuvBlit;
  record->unsupported[0] = record->unsupported[1] = ulBcAlwaysUnsupported;
  record->pfnBcFill2D = ulBcFill2D;
  record->pfnBcCopy2D = ulBcCopy2D;
  record->pfnBcHostData = ulBcHostData;
  record->pfnBcCloneContext = ulBcCloneContext;
  record->pfnBcDestroyContext = vBcDestroyContext;
  return kBcOk;
}

void vBcDestroyContext(void* context) {
  if (CheckContext(context) != kBcOk) return;
  FreeContext(static_cast<BcContext*>(context));
}

// The record forgets the context, so a second destroy through it does not read the freed block.
void vBcDestroyByInterface(BcInterface* record) {
  if (!record || CheckContext(record->context) != kBcOk) return;
  FreeContext(static_cast<BcContext*>(record->context));
  record->context = nullptr;
}

// The clone shares chip identity and register block with its parent but has its own writer and
// program cache, so it builds its programs itself.
ULONG ulBcCloneContext(void* context, void** clone) {
  if (!clone) return kBcBadArgument;
  *clone = nullptr;
  if (ULONG st = CheckContext(context)) return st;
  const BcContext* from = static_cast<BcContext*>(context);
  auto* c = static_cast<BcContext*>(pBcAlloc(sizeof(BcContext)));
  if (!c) return kBcNoMemory;
  c->tag = from->tag;
  c->chipCode = from->chipCode;
  c->chipRevision = from->chipRevision;
  c->registerBlock = from->registerBlock;
  c->adapterWord = from->adapterWord;
  c->parent = const_cast<BcContext*>(from);
  PointAtEmbedded(c);
  // Copied from the parent, so the register is not read again.
  c->embeddedCaps = *from->caps;
  *clone = c;
  return kBcOk;
}

BOOL bBcSurfaceSize(void* context, const BcSizeQuery* query, BcSizeReply* reply) {
  if (CheckContext(context) != kBcOk || !query || !reply || query->version != 1 || reply->version != 1) return FALSE;
  const ULONG bytes = ulBcFormatBytes(query->format);
  // Zero bytes marks a format without a known size.
  if (!bytes) return FALSE;
  return bBcTiledSurfaceSize(query->width, query->height, query->placementFlags, 8 * bytes, query->tiling,
                             &reply->surface);
}

ULONG ulBcCopy2D(void* request, BcSubmission* s, BYTE** cmdPtrRef, ULONG* cmdBytesRef) {
  if (ULONG st = CheckTwoDArguments(request, s, cmdPtrRef, cmdBytesRef)) return st;
  auto* q = static_cast<BcCopyRequest*>(request);
  // The direction flags are always recomputed; whatever the caller left in them is dropped.
  q->copyFlags &= ~(kBcCopyOverlap | kBcCopyLeftToRight | kBcCopyTopToBottom);
  if (SameSurface(q, s) && bBcRectsIntersect(&q->sourceRect, &q->destinationRect)) {
    q->copyFlags |= kBcCopyOverlap;
    // Overlapping pixels must be read before they are overwritten. Moving from left 10 to left 4
    // can run left to right; moving from 10 to 20 leaves the flag clear for the opposite
    // direction. The vertical test works alike.
    if (q->destinationRect.left <= q->sourceRect.left) q->copyFlags |= kBcCopyLeftToRight;
    if (q->destinationRect.top <= q->sourceRect.top) q->copyFlags |= kBcCopyTopToBottom;
  } else {
    q->copyFlags |= kBcCopyLeftToRight | kBcCopyTopToBottom;
  }
  return ulBcTwoDCopy(q, s, cmdPtrRef, cmdBytesRef);
}

ULONG ulBcFill2D(void* request, BcSubmission* s, BYTE** cmdPtrRef, ULONG* cmdBytesRef) {
  if (ULONG st = CheckTwoDArguments(request, s, cmdPtrRef, cmdBytesRef)) return st;
  return ulBcTwoDFill(static_cast<BcFillRequest*>(request), s, cmdPtrRef, cmdBytesRef);
}
