// The software tiled/linear copy that the transfer engine installs for families 6 to 8: a retile
// where the linear buffer has the engine's own linear layout, else an element walk over its pitches.
#include "orrin/surface.h"

namespace {

bool Layout(const OrrinTilingConfig* c, ULONG format, ULONG width, ULONG height, ULONG slices, ULONG tileMode,
            OrrinTileLayout* l) {
  const OrrinTileSurfaceRequest r{32, kFormatWide, format, width, height, slices, tileMode, 0};
  return ulOrrinTileLayoutForRequest(&r, c, l) != 0;
}

bool LinearSideMatches(const OrrinTileCopyDescriptor* d, ULONG format) {
  OrrinTileLayout l;
  if (!Layout(d->config, format, d->width, d->rowsPerSlice, d->slices, 1, &l)) return false;
  const ULONGLONG rowBytes = static_cast<ULONGLONG>(l.dims[kAxisX]) * static_cast<ULONGLONG>(l.bits) / 8;
  if (l.bits % 8 || rowBytes != d->linearRowPitch) return false;
  if (d->slices > 1 && static_cast<ULONG>(l.bytesPerSlice) != d->linearSlicePitch) return false;
  return l.totalSize <= static_cast<ULONGLONG>(d->linearSlicePitch) * d->slices;
}

}  // namespace

ULONG ulOrrinSoftwareTiledCopy(const OrrinTileCopyDescriptor* d, ULONG direction, BYTE* linear, BYTE* tiled) {
  if (!d || d->mode != 1 || !d->config || !linear || !tiled) return 0;
  ULONG format = 0, bits = 0, tileMode = 0;
  if (!ulOrrinFormatFromD3dEngine(d->queryFormat, &format, &bits)) return 0;
  if (!bOrrinTileModeOfKind(6, d->tilingKind, &tileMode)) return 0;
  const bool intoTiled = direction == 1;
  const ULONG step = (bits + 7) / 8;
  // The element walk must stay inside the linear side's rows and slices.
  if (!d->width || !d->rowsPerSlice || !d->slices ||
      static_cast<ULONGLONG>(d->width) * step > d->linearRowPitch ||
      static_cast<ULONGLONG>(d->linearRowPitch) * d->rowsPerSlice > d->linearSlicePitch) {
    return 0;
  }
  // The retile lays the linear side out as tile mode 1, whose rows are padded to the engine's pitch
  // alignment: it may stand in for the element walk only where that layout is the buffer's own.
  if (!d->perElement && LinearSideMatches(d, format)) {
    OrrinTileRetileRequest r{};
    r.size = 60;
    r.formatFlags = kFormatWide;
    r.format = format;
    r.width = d->width;
    r.height = d->rowsPerSlice;
    r.sourceSlices = r.destinationSlices = d->slices;
    r.lastSlice = static_cast<LONG>(d->slices) - 1;
    r.sourceTileMode = intoTiled ? 1 : tileMode;
    r.destinationTileMode = intoTiled ? tileMode : 1;
    r.sourceData = intoTiled ? linear : tiled;
    r.destinationData = intoTiled ? tiled : linear;
    r.sourceSwizzle = intoTiled ? 0 : d->swizzle;
    r.destinationSwizzle = intoTiled ? d->swizzle : 0;
    return ulOrrinLayoutRetile(d->config, &r);
  }
  OrrinTileLayout l;
  if (!Layout(d->config, format, d->width, d->rowsPerSlice, d->slices, tileMode, &l)) return 0;
  vOrrinTileSetData(tiled, &l);
  vOrrinTileStartSlice(static_cast<LONG>(d->swizzle), 0, &l);
  for (ULONG z = 0; z < d->slices; ++z) {
    BYTE* slice = linear + static_cast<size_t>(z) * d->linearSlicePitch;
    for (ULONG y = 0; y < d->rowsPerSlice; ++y) {
      BYTE* p = slice + static_cast<size_t>(y) * d->linearRowPitch;
      for (ULONG x = 0; x < d->width; ++x, p += step) {
        const LONG sx = static_cast<LONG>(x), sy = static_cast<LONG>(y), sz = static_cast<LONG>(z);
        if (intoTiled) {
          ulOrrinTileWriteElement(sx, sy, sz, 0, &l, 0, p, nullptr);
        } else {
          ulOrrinTileReadElement(sx, sy, sz, 0, &l, 0, nullptr, p);
        }
      }
    }
  }
  return 1;
}
