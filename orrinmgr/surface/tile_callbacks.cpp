// The tiling engine as the central memory manager reaches it: four callbacks over size-prefixed records.
#include <cstring>

#include "orrin/surface.h"

namespace {

// Copies the leading four bytes out with memcpy, so the size can be checked before the record is
// cast to any particular type.
ULONG SizeWord(const void* record) {
  ULONG size = 0;
  std::memcpy(&size, record, sizeof size);
  return size;
}

// Fills the last request field, the swizzle, with 0; callers that have a swizzle apply it
// afterwards through vOrrinTileStartSlice.
bool Layout(const OrrinTilingConfig* c, ULONG flags, ULONG format, ULONG width, ULONG height, ULONG slices,
            ULONG tileMode, OrrinTileLayout* l) {
  const OrrinTileSurfaceRequest r{32, flags, format, width, height, slices, tileMode, 0};
  return ulOrrinTileLayoutForRequest(&r, c, l) != 0;
}

}  // namespace

// Accepts only a 32-byte request, and a reply that says 24 or at least 32. Every rejection returns
// 0 before the reply is written, so a caller's record is unchanged on failure.
extern "C" ULONG APIENTRY ulOrrinLayoutSurfaceInfo(const OrrinTilingConfig* c, const void* requestPointer,
                                                   void* replyPointer) {
  if (!c || !requestPointer || !replyPointer || SizeWord(requestPointer) != 32) return 0;
  const auto* r = static_cast<const OrrinTileSurfaceRequest*>(requestPointer);
  const ULONG replySize = SizeWord(replyPointer);
  // A reply shorter than the 32-byte form gets the 24-byte form only when it says 24.
  if (replySize != 24 && replySize < 32) return 0;
  OrrinTileLayout l;
  if (!ulOrrinTileLayoutForRequest(r, c, &l)) return 0;
  if (r->size > 28) vOrrinTileStartSlice(static_cast<LONG>(r->swizzle), 0, &l);
  const ULONG rows = static_cast<ULONG>(l.dims[kAxisY]);
  // Integer division, so a remainder is dropped; a layout with zero rows gives 0 here instead of
  // dividing by zero.
  const ULONGLONG perRow = rows ? l.totalSize / rows : 0;
  auto* out = static_cast<ULONG*>(replyPointer);
  // The short form is filled as plain words from index 1, since word 0 holds the caller's size.
  // Its total is narrowed to 32 bits, while the longer form takes totalSize uncast.
  if (replySize == 24) {
    out[1] = static_cast<ULONG>(l.dims[kAxisX]);
    out[2] = static_cast<ULONG>(perRow);
    out[3] = rows;
    out[4] = static_cast<ULONG>(l.baseAlignment);
    out[5] = static_cast<ULONG>(l.totalSize);
    return 1;
  }
  auto* reply = static_cast<OrrinTileSurfaceReply*>(replyPointer);
  reply->pitch = static_cast<ULONG>(l.dims[kAxisX]);
  reply->sizePerRow = static_cast<ULONG>(perRow);
  reply->rows = rows;
  reply->baseAlignment = static_cast<ULONG>(l.baseAlignment);
  reply->totalSize = l.totalSize;
  return 1;
}

extern "C" ULONG APIENTRY ulOrrinLayoutTileInfo(const OrrinTilingConfig* c, const void* requestPointer,
                                                void* replyPointer) {
  if (!c || !requestPointer || !replyPointer || SizeWord(requestPointer) != 32 || SizeWord(replyPointer) != 8) return 0;
  OrrinTileLayout l;
  if (!ulOrrinTileLayoutForRequest(static_cast<const OrrinTileSurfaceRequest*>(requestPointer), c, &l)) return 0;
  const ULONG pitch = static_cast<ULONG>(l.dims[kAxisX]);
  const ULONG rows = static_cast<ULONG>(l.dims[kAxisY]);
  auto* out = static_cast<ULONG*>(replyPointer);
  // Bits 0-9 take pitch / 8 - 1, bits 10-29 take pitch * rows / 64 - 1, and the caller's top two
  // bits are kept. For pitch 256 and 64 rows the fields are 31 and 255, so the low 30 bits become
  // 0x3FC1F.
  out[1] = (out[1] & 0xC0000000u) | ((pitch / 8 - 1) & 0x3FF) | (((pitch * rows / 64 - 1) & 0xFFFFF) << 10);
  return 1;
}

extern "C" ULONG APIENTRY ulOrrinLayoutElementAddress(const OrrinTilingConfig* c, const void* requestPointer,
                                                      void* replyPointer) {
  if (!c || !requestPointer || !replyPointer || SizeWord(requestPointer) != 44 || SizeWord(replyPointer) != 16) return 0;
  const auto* r = static_cast<const OrrinTileElementRequest*>(requestPointer);
  OrrinTileLayout l;
  if (!Layout(c, r->formatFlags, r->format, r->width, r->height, r->slices, r->tileMode, &l)) return 0;
  // Layout was built with swizzle 0, so the request's own swizzle has to be applied before the
  // address is computed from l.
  if (r->size > 40) vOrrinTileStartSlice(static_cast<LONG>(r->swizzle), static_cast<LONG>(r->slice), &l);
  const ULONGLONG encoded =
      ullOrrinTileElementAddress(static_cast<LONG>(r->x), static_cast<LONG>(r->y), static_cast<LONG>(r->slice), 0, 0, 0, &l);
  // All ones is the failure value and must be tested before the shift, which would turn it into an
  // ordinary-looking number.
  if (encoded == ~0ull) return 0;
  const ULONGLONG byte = encoded >> 12;
  // The result fills the last 8 bytes of the 16-byte reply; the first 8 stay as the caller set
  // them.
  std::memcpy(static_cast<BYTE*>(replyPointer) + 8, &byte, sizeof byte);
  return 1;
}

extern "C" ULONG APIENTRY ulOrrinLayoutRetile(const OrrinTilingConfig* c, const void* requestPointer) {
  if (!c || !requestPointer || SizeWord(requestPointer) != 60) return 0;
  const auto* r = static_cast<const OrrinTileRetileRequest*>(requestPointer);
  OrrinTileLayout source, destination;
  // Both sides share format, width and height; only slice count and tile mode differ. Everything
  // is checked before either data pointer is attached.
  if (!Layout(c, r->formatFlags, r->format, r->width, r->height, r->sourceSlices, r->sourceTileMode, &source) ||
      !Layout(c, r->formatFlags, r->format, r->width, r->height, r->destinationSlices, r->destinationTileMode,
              &destination) ||
      !r->sourceData || !r->destinationData) {
    return 0;
  }
  vOrrinTileSetData(r->sourceData, &source);
  vOrrinTileSetData(r->destinationData, &destination);
  const LONG first = static_cast<LONG>(r->firstSlice);
  if (r->size > 52) vOrrinTileStartSlice(static_cast<LONG>(r->sourceSwizzle), first, &source);
  // The destination starts at slice 0 whatever the first source slice is.
  if (r->size > 56) vOrrinTileStartSlice(static_cast<LONG>(r->destinationSwizzle), 0, &destination);
  // The range comes from the caller: slices outside the source would be read past its data.
  const LONG sourceSlices = static_cast<LONG>(r->sourceSlices ? r->sourceSlices : 1);
  if (first < 0 || first >= sourceSlices) return 0;
  // A last slice of -1 means through the end, so first 0 with last -1 needs no range. Otherwise
  // the range is inclusive: first 2, last -1 and 6 slices give last 5 and a count of 4.
  if (first != 0 || r->lastSlice != -1) {
    const LONG last = r->lastSlice == -1 ? sourceSlices - 1 : r->lastSlice;
    if (last < first || last >= sourceSlices) return 0;
    vOrrinTileSliceRange(first, last - first + 1, &source);
  }
  ulOrrinTileCopy(&destination, &source);
  return 1;
}
