// Copy shapes and format codes: element sizes and copy-module codes of the views' formats, the
// tiling check, linear ranges as rows, the block-format adjustment, the copy module's limits, slices,
// base alignments and the largest mappable row count.
#include "orrin/core.h"
#include "orrin/parts.h"
#include "orrin/transfer.h"

namespace {

// The first character goes into the lowest byte, so 'D', 'X', 'T', '1' gives 0x31545844.
constexpr ULONG FourCc(char a, char b, char c, char d) {
  return static_cast<ULONG>(static_cast<BYTE>(a)) | static_cast<ULONG>(static_cast<BYTE>(b)) << 8 |
         static_cast<ULONG>(static_cast<BYTE>(c)) << 16 | static_cast<ULONG>(static_cast<BYTE>(d)) << 24;
}
constexpr ULONG kDxt1 = FourCc('D', 'X', 'T', '1');
constexpr ULONG kDxt2 = FourCc('D', 'X', 'T', '2');

struct ViewFormat {
  ULONG format;
  ULONG bytes;  // families 6 and up
  // Differs from the column above only for the block formats: 171 has 8 against 2, and 172 has 16
  // against 1.
  ULONG bytesBelow6;
  ULONG queryCode;  // families 1..5, also the layout queries' code
  ULONG code6;      // families 6..8
};
constexpr ViewFormat kViewFormats[] = {
    {2, 1, 1, 200, 41},       {3, 2, 2, 201, 25},      {4, 2, 2, 202, 23},       {6, 4, 4, 203, 21},
    {7, 4, 4, 204, 31},       {8, 1, 1, 205, 41},      {15, 4, 4, 206, 26},      {16, 2, 2, 207, 23},
    {26, 8, 8, 209, 36},      {32, 4, 4, 208, 21},     {35, 16, 16, 210, 212},   {64, 8, 8, 211, 36},
    {128, 16, 16, 212, 212},  {171, 8, 2, kDxt1, kDxt1}, {172, 16, 1, kDxt2, kDxt2},
};

const ViewFormat* Find(ULONG format) {
  for (const ViewFormat& f : kViewFormats) {
    if (f.format == format) return &f;
  }
  return nullptr;
}

// Any missing link gives family 0, which the callers here treat like the families below 6.
ULONG Family(const OrrinCallScope* scope) {
  return scope && scope->root && scope->root->info ? scope->root->info->family : 0;
}

// Tilings 5 and 6 are absent, so bOrrinModuleFits refuses them although bOrrinModuleTiling passes
// them for families 1 to 5.
constexpr ULONG kModuleTilings[] = {1, 2, 3, 4, 7, 8};

}  // namespace

ULONG ulOrrinViewBytesPerElement(const OrrinCallScope* scope, ULONG format) {
  const ViewFormat* f = Find(format);
  if (!f) return 0;
  return Family(scope) >= 6 ? f->bytes : f->bytesBelow6;
}

// An unknown format returns FALSE and also writes 0, so the output never keeps an old value.
BOOL bOrrinViewFormatToQuery(ULONG format, ULONG* queryCode) {
  const ViewFormat* f = Find(format);
  if (queryCode) *queryCode = f ? f->queryCode : 0;
  return f != nullptr;
}

BOOL bOrrinModuleFormat6(ULONG format, ULONG* code) {
  const ViewFormat* f = Find(format);
  if (code) *code = f ? f->code6 : 0;
  return f != nullptr;
}

BOOL bOrrinTileModeSupported(ULONG family, ULONG kind) {
  // 255 stands for no mode. Both the call's result and a changed value are needed for a yes.
  ULONG mode = 255;
  return bOrrinTileModeOfKind(family, kind, &mode) && mode != 255;
}

// On refusal the output is left untouched, unlike in the format lookups above.
BOOL bOrrinModuleTiling(ULONG family, ULONG tiling, ULONG* out) {
  if (family < 1 || family > 8) return FALSE;
  if (family >= 6) {
    if (!bOrrinTileModeSupported(family, tiling)) return FALSE;
  } else if (tiling < 1 || tiling > 8) {
    return FALSE;
  }
  if (out) *out = tiling;
  return TRUE;
}

// A row of blocks takes (width + 3) / 4 blocks: the rounding that writes nothing past the row.
BOOL bOrrinBlockAdjust(const OrrinCallScope* scope, ULONG* format, ULONG* width) {
  if (!format || !width || (*format != 171 && *format != 172)) return TRUE;
  // A width of 10 gives 13 / 4 = 3 blocks, the last one only partly used.
  const ULONG blocks = (*width + 3) / 4;
  if (Family(scope) >= 6) {
    *width = blocks;
    *format = *format == 171 ? 64 : 128;
  } else {
    // Below family 6 the row is counted in elements of 2 bytes under format 171, whichever block
    // format came in. Three blocks of 171 are 24 bytes or 12 elements, and three of 172 are 48
    // bytes or 24.
    const ULONG bytes = (*format == 171 ? 8 : 16) * blocks;
    *width = bytes / 2;
    *format = 171;
  }
  return *width != 0;
}

void vOrrinLinearShapeBlit(const OrrinCallScope* scope, ULONG count, OrrinCopyShape* shape) {
  const OrrinCopyEngine* e = pOrrinCopyEngine(scope);
  // Short ranges become a single row. The check for an element size of 0 also protects the
  // division below, which families 6 to 8 would otherwise reach with 0.
  if (count < 8192 || !e || !e->ulLinearElementBytes) {
    *shape = OrrinCopyShape{8, 0, count, 1, count};
    return;
  }
  *shape = OrrinCopyShape{e->ulLinearFormat, 8192, 8192 / e->ulLinearElementBytes, count / 8192, count % 8192};
}

// Both pitches hold 4-byte elements. A narrow count of 5000 gives 4 rows of 1024 and 904 left
// over, and a count below the pitch gives no rows, only the remainder.
void vOrrinLinearShapeEngine(ULONG count, BOOL wide, OrrinCopyShape* shape) {
  const ULONG pitch = wide ? 0x4000 : 1024;
  *shape = OrrinCopyShape{32, pitch, wide ? 4096u : 256u, count / pitch, count % pitch};
}

BOOL bOrrinModuleFits(ULONGLONG address, ULONG pitch, ULONG rows, ULONG width, ULONG tiling,
                      const OrrinCopyEngine* e) {
  if (!e || rows > 8191 || pitch > e->ulMaxPitch || width > e->ulMaxWidth) return FALSE;
  const bool linear = tiling == 1;
  // Tiling 1 is linear and has looser rules. A pitch of 272 passes there, being a multiple of 16,
  // but fails for the other tilings, which need a multiple of 256.
  if (address % (linear ? 32 : 2048) != 0 || pitch % (linear ? 16 : 256) != 0) return FALSE;
  for (ULONG t : kModuleTilings) {
    if (t == tiling) return TRUE;
  }
  return FALSE;
}

void vOrrinSurfaceSlices(const OrrinView* view, ULONG* count, ULONG* slicePitch, ULONG* rows) {
  // With fewer than two slices the outputs are not written, so the caller must fill them with its
  // own values beforehand.
  if (!view || view->slices < 2) return;
  if (count) *count = view->slices;
  if (slicePitch) *slicePitch = view->bytesPerSlice;
  if (rows) *rows = view->rows / view->slices;
}

BOOL bOrrinLayoutValues(ULONG type, OrrinCallScope* scope, OrrinAllocation*, OrrinView* firstView, OrrinAllocation*,
                        OrrinView* secondView, ULONG* sourceAlignment, ULONG* destinationAlignment) {
  const OrrinCopyEngine* e = pOrrinCopyEngine(scope);
  const ULONG linear = e ? e->ulLinearAlignment : 0;
  // Both sides start as linear, and the cases replace only the sides that are views. When just one
  // side is a view it is passed as the first view, even where it is the destination.
  ULONG source = linear, destination = linear;
  switch (type) {
    case ORRIN_XFER_VIEW_TO_VIEW:
      source = firstView ? firstView->baseAlignment : 0;
      destination = secondView ? secondView->baseAlignment : 0;
      break;
    case ORRIN_XFER_VIEW_TO_BLOCK:
    case ORRIN_XFER_COPY_VIEW_TO_BLOCK:
      source = firstView ? firstView->baseAlignment : 0;
      break;
    case ORRIN_XFER_BLOCK_TO_VIEW:
      destination = firstView ? firstView->baseAlignment : 0;
      break;
    case ORRIN_XFER_ALLOC_TO_ALLOC:
    case ORRIN_XFER_ALLOC_TO_COPY:
    case ORRIN_XFER_COPY_TO_ALLOC:
      break;
    default:
      return FALSE;
  }
  if (sourceAlignment) *sourceAlignment = source;
  if (destinationAlignment) *destinationAlignment = destination;
  return TRUE;
}

ULONG ulOrrinMappableRows(OrrinCallScope* scope, ULONG systemAddress, ULONG pitch, ULONG alignment, ULONG rows) {
  // Tries the full count and then halves it, rounding down: 100, 50, 25, 12 and so on. The result
  // is the first count that can be allocated, so a larger one between two tries may be missed.
  for (; rows > 0; rows /= 2) {
    // The product is formed in 64 bits because rows times pitch can exceed 32. It is passed on as
    // a low and a high half.
    const ULONGLONG bytes = static_cast<ULONGLONG>(rows) * pitch;
    ULONG block = 0;
    ULONGLONG address = 0;
    if (ulOrrinAllocMemoryBlock(scope, systemAddress, static_cast<ULONG>(bytes), static_cast<ULONG>(bytes >> 32),
                                alignment, 2, &block, &address) == kOrrinOk) {
      ulOrrinPlaceMemoryBlock(scope, 1, block, 0, 0);
      return rows;
    }
  }
  return 0;
}
