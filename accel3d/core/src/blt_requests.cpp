// Blit and fill request builders: every builder zero-fills its record first.
#include "core/blt_requests.h"

#include <cstring>

#include "core/blt.h"

#include "core/device_core.h"
#include "core/numeric.h"
#include "core/settings.h"
#include "core/surf_record.h"
#include "ddi/ddraw.h"
#include "ddi/ddraw_driverinfo.h"
#include "ddi/ddraw_surface.h"
#include "hwl/helpers.h"
#include "mgpu/mgpu.h"
#include "win/status.h"

namespace {

// Copies the bit pattern, not the value, because the request records keep their floats in ULONG
// fields: 1.0f becomes 0x3F800000.
ULONG FloatBits(FLOAT f) {
  ULONG w;
  std::memcpy(&w, &f, 4);
  return w;
}
// The GDI records carry pointers as 32-bit words. The word is zero-extended to pointer width, so 0
// gives a null pointer.
template <class T>
const T* Ptr(ULONG word) {
  return reinterpret_cast<const T*>(static_cast<ULONG_PTR>(word));
}

// Packed tiling parameters: bank count, bank width, bank height, macro aspect, tile split (3-bit
// fields and a 4-bit one), as the family-8 layer packs its surfaces' words; a surface record's word
// also carries the stencil plane's split. The descriptor's word 5 (the FMASK's bank height) stays 0.
void vTilingParams(ULONG* out, ULONG packed, ULONG altSplit) {
  // Four 3-bit fields and the 4-bit one fill 16 bits exactly, so a single word can carry two
  // surfaces' parameters. Example: 0x1688 gives out[0] = 1, out[2] = 0, out[3] = 1, out[4] = 2 and
  // out[6] = 3.
  out[0] = (packed >> 12) & 0xF;
  out[1] = altSplit;
  out[2] = packed & 0x7;
  out[3] = (packed >> 3) & 0x7;
  out[4] = (packed >> 6) & 0x7;
  out[5] = 0;
  out[6] = (packed >> 9) & 0x7;
}

bool IsPlanarYuv(ULONG fourcc) {
  return fourcc == MakeFourcc('Y', 'V', '1', '2') || fourcc == MakeFourcc('N', 'V', '1', '2') ||
         fourcc == MakeFourcc('N', 'V', '2', '1');
}

// Rects points at the record's own Rect. A bytewise copy of the record would still point into the
// old one, so a request has to be used in place or have this pointer set again after a move.
void vFillDefaults(BltFillRequest* r) {
  std::memset(r, 0, sizeof(*r));
  r->Desc.Flags = BLT_FILL_COLOR;
  r->Desc.RectCount = 1;
  r->Desc.Rects = &r->Rect;
  r->Desc.WriteMask = 15;
}

// As with fills, both rectangle pointers refer to members of this same record, and a count of 1
// goes with them. Builders that bring a rectangle list replace the count and both pointers
// together.
void vCopyDefaults(BltCopyRequest* r) {
  std::memset(r, 0, sizeof(*r));
  r->Desc.RectCount = 1;
  r->Desc.SrcRects = &r->SrcRect;
  r->Desc.DstRects = &r->DstRect;
  r->Desc.WriteMask = 15;
}

// Right and bottom are exclusive: a 640x480 surface gives {0, 0, 640, 480}.
BltRect WholeRect(const SurfRecord* s) { return {0, 0, static_cast<LONG>(s->ulWidth), static_cast<LONG>(s->ulHeight)}; }

// ---- GDI tables ----

constexpr ULONG kGdiFormat[GDI_FORMAT_CODES] = {0, 0, 0, 78, 77, 0, 81, 103, 56, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                0, 0, 0, 0, 0, 20, 23, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Column 7 of the surface format table: each format index's tiling index.
constexpr ULONG kTilingIndex[GDI_FORMAT_INDICES] = {15, 0,  2,  4,  6,  1,  1,  12, 16, 14, 21,
                                                    18, 19, 26, 27, 23, 30, 31, 24, 25, 28, 29,
                                                    15, 15, 15, 15, 15, 15, 15, 15, 15, 15};
// Indexed by the tiling index, not by the format index; -1 marks an index with no tile mode.
// Example: format index 3 has tiling index 4, which gives mode 2, while format index 0 has tiling
// index 15, which gives -1.
constexpr LONG kTileModeOfIndex[32] = {1,  -1, 0x10000000, -1, 2,  -1, 8,  -1, -1, -1, -1,
                                       -1, 0x10000001, -1, 0x10000002, -1, 0, -1, 4, 5,  -1, 3,
                                       -1, 9,  12, 13, 6,  7,  14, 15, 10, 11};

// A GDI surface from its words; false when its format code or index has no table entry.
bool GdiSurface(BltSurfaceDesc* d, ULONG formatIndex, ULONG addrLow, ULONG addrHigh, ULONG width, ULONG height,
                ULONG formatCode, ULONG tileWord, ULONG packed16) {
  // Ranges alone are tested, and before anything is written, so a refusal leaves the descriptor
  // untouched. An in-range code whose table entry is 0 still passes with format 0; the text
  // builder relies on this when it hands in code 0 for its glyphs.
  if (formatCode >= GDI_FORMAT_CODES || formatIndex >= GDI_FORMAT_INDICES) return false;
  d->GpuAddress.Low = addrLow;
  d->GpuAddress.High = addrHigh;
  // The GDI words give one width and one height, so these serve as pitch and padded height too.
  d->Width = d->Pitch = width;
  d->Height = d->PaddedHeight = height;
  d->Format = ulGdiBltFormat(formatCode);
  d->TileMode = static_cast<ULONG>(lGdiTileMode(formatIndex));
  d->IsDepth = 0;
  d->BaseTileSwizzle = tileWord;
  d->SampleCount = 1;
  vTilingParams(d->TilingParams, packed16 & 0xFFFF, 0);
  return true;
}

// The words are reinterpreted as signed, so 0xFFFFFFFF becomes -1 and rectangles may start left of
// or above the origin.
BltRect InlineRect(const ULONG* w) {
  return {static_cast<LONG>(w[0]), static_cast<LONG>(w[1]), static_cast<LONG>(w[2]), static_cast<LONG>(w[3])};
}

// Stretch blit and alpha blend share the surface and rectangle words up to word 20.
ULONG GdiCopyCommon(const ULONG* g, BltCopyRequest* r, ULONG clipWord, ULONG countWord, ULONG flagsWord,
                    ULONG tileWord, ULONG packedWord) {
  // The caller names the positions that differ between the two layouts. The swizzle words of
  // source and destination are neighbours at tileWord, whereas their tiling parameters share one
  // word: source in the low half, destination in the high half.
  vCopyDefaults(r);
  const ULONG packed = g[packedWord];
  if (!GdiSurface(&r->Desc.Src, g[1], g[2], g[3], g[8], g[9], g[10], g[tileWord], packed) ||
      !GdiSurface(&r->Desc.Dst, g[11], g[12], g[13], g[18], g[19], g[20], g[tileWord + 1], packed >> 16)) {
    // The destination can fail after the source was filled in, so the whole record is cleared
    // again and the caller gets no half-built request.
    std::memset(r, 0, sizeof(*r));
    return BLT_INVALID;
  }
  r->SrcRect = InlineRect(g + 4);
  r->DstRect = InlineRect(g + 14);
  // The list is taken when both pointers are present; otherwise the single inline pair set up
  // above stands. The arrays are referenced, not copied, so they must outlive the request.
  if (g[countWord + 1] && g[countWord + 2]) {
    r->Desc.RectCount = g[countWord];
    r->Desc.SrcRects = Ptr<BltRect>(g[countWord + 1]);
    r->Desc.DstRects = Ptr<BltRect>(g[countWord + 2]);
  }
  r->Desc.ClipCount = g[clipWord];
  r->Desc.ClipRects = Ptr<BltRect>(g[clipWord + 1]);
  // The two low option bits change places on the way: bit 0 goes to flag 12 and bit 1 to flag 11.
  if (g[flagsWord] & 1) r->Desc.Flags |= 1u << 12;
  if (g[flagsWord] & 2) r->Desc.Flags |= 1u << 11;
  return BLT_OK;
}

// Converts a first-form record: word 1 (address) and word 2 (format index) swap, word 3 is 0.
void vSwapAddressAndIndex(ULONG* w, ULONG at) {
  // The old address has to be saved before its slot is overwritten. {address, index, x} becomes
  // {index, address, 0}, where the final 0 is the address's high half in the second form.
  const ULONG address = w[at];
  w[at] = w[at + 1];
  w[at + 1] = address;
  w[at + 2] = 0;
}

}  // namespace

// ---- surface descriptors and device-core requests ----

void vHwFillSurfInfo(DeviceRecord* device, BltSurfaceDesc* d, const SurfRecord* s) {
  // Expects a zeroed descriptor: flags are ORed in, and format, tile mode and sample count are
  // left for the caller. The descriptor keeps a pointer into the surface record, which must
  // therefore live as long as the descriptor.
  d->Allocation = const_cast<AllocRecord*>(&s->Alloc);
  d->GpuAddress.Set(s->ullSurfGpuAddr);
  d->BaseTileSwizzle = s->ulTileWord;
  d->Depth = s->ulSlices;
  d->SliceSize = s->ulSliceWord;
  vTilingParams(d->TilingParams, s->ulTileParams, (s->ulTileParams >> 16) & 0xF);
  const ULONG block = ulBlockFormatBytes(s->ulFormatCode);
  if (block) {
    // Block formats are measured in 4x4 blocks, rounded up: a width of 5 gives 2 blocks. The
    // fallback to 1 matters for a zero size, since 3 >> 2 is 0.
    d->Width = (s->ulWidth + 3) >> 2 ? (s->ulWidth + 3) >> 2 : 1;
    d->Height = (s->ulHeight + 3) >> 2 ? (s->ulHeight + 3) >> 2 : 1;
    // Divides by the block's byte size, which yields blocks if the field counts bytes for these
    // formats: 1024 gives 128 blocks of 8 bytes or 64 of 16. A size other than 8 is treated as 16.
    d->Pitch = s->ulPitchPixels >> (block == 8 ? 3 : 4);
    d->PaddedHeight = s->ulRows;
  } else {
    d->Width = s->ulWidth;
    d->Height = s->ulHeight;
    d->Pitch = s->ulPitchPixels;
    // In these 4:2:0 formats the chroma data adds half as many rows again below the luma, so two
    // thirds of the rows are luma: 720 rows give 480.
    d->PaddedHeight = IsPlanarYuv(s->ulFormatCode) ? 2 * s->ulRows / 3 : s->ulRows;
  }
  // The depth flags are decided independently of one another. Flag 1 needs bit 30 of the
  // compression setting, and for a depth surface that is also a texture bit 31 as well.
  if ((s->ulCaps & DDSCAPS_ZBUFFER) && (s->ulSurfFlags & 0x200000)) {
    if (bHwl6FormatSupported(s, device)) d->Flags |= 1u << 0;
    const ULONG z = ulSettingOf(device, SET_ZCompressionMode);
    if ((z & (1u << 30)) && (!(s->ulCaps & DDSCAPS_TEXTURE) || (z & (1u << 31)))) d->Flags |= 1u << 1;
    if (ulSettingOf(device, SET_HierarchicalZEnable)) d->Flags |= 1u << 3;
  }
}

// Resets the whole record before storing the rectangle, so call it before setting any other field.
void vHwSetRect(BltFillRequest* r, LONG left, LONG top, LONG right, LONG bottom) {
  vFillDefaults(r);
  r->Rect = {left, top, right, bottom};
}

// Without a rectangle the request keeps an empty one, which the caller has to fill in. The colour
// is unpacked for the target format into four floats stored as bits; the target descriptor itself
// is left zeroed.
void vHwInitSurfDesc(BltFillRequest* r, const BltRect* rect, ULONG argb, ULONG bltFormat) {
  if (rect) {
    vHwSetRect(r, rect->left, rect->top, rect->right, rect->bottom);
  } else {
    vFillDefaults(r);
  }
  FLOAT c[4];
  vColorUnpack(argb, ulBltFormatToD3d(bltFormat), c);
  for (ULONG k = 0; k < 4; ++k) r->Desc.FillColor[k] = FloatBits(c[k]);
}

// A raw colour goes through unchanged; any other is first converted from the surface's format to
// ARGB, the form vHwInitSurfDesc takes.
void vHwOpDescColorFill(const DdFillRequest* fill, ULONG d3dFormat, BltFillRequest* r) {
  const ULONG colour = (fill->ulFlags & FILL_RAW_COLOUR) ? fill->ulColour : ulClearValueToArgb(d3dFormat, fill->ulColour);
  const BltRect rect{fill->rect.left, fill->rect.top, fill->rect.right, fill->rect.bottom};
  vHwInitSurfDesc(r, &rect, colour, ulD3dToBltFormat(d3dFormat));
}

// The flag values 2 and 4 are those of D3DCLEAR_ZBUFFER and D3DCLEAR_STENCIL. The rectangle is
// read unconditionally and so must not be null.
void vHwOpDescClear(BltFillRequest* r, const BltRect* rect, const SurfRecord* s, ULONG flags, FLOAT depth,
                    ULONG stencil) {
  vFillDefaults(r);
  // Depth and stencil only: the colour flag would make the library draw into the request's empty
  // colour descriptor, whose zero size leaves the clear no pixels at all.
  r->Desc.Flags &= ~BLT_FILL_COLOR;
  if (flags & 2) {
    r->Desc.Flags |= BLT_FILL_DEPTH;
    r->Desc.DepthValue = depth;
  }
  if (flags & 4) {
    r->Desc.Flags |= BLT_FILL_STENCIL;
    r->Desc.StencilValue = stencil;
  }
  r->Rect = *rect;
  // A rectangle reaching past the surface still counts as full. Example: for 640x480 with a pitch
  // of 704 and 512 rows, {0, 0, 640, 480} grows to {0, 0, 704, 512}, while {0, 0, 639, 480} stays
  // as given.
  const bool partial = rect->left != 0 || rect->top != 0 || rect->right < static_cast<LONG>(s->ulWidth) ||
                       rect->bottom < static_cast<LONG>(s->ulHeight);
  // A full clear covers the whole allocation, padding included, unless the surface is counted.
  if (!partial && !(s->ulCountFlags & SURF_COUNTED))
    r->Rect = {0, 0, static_cast<LONG>(s->ulPitchPixels), static_cast<LONG>(s->ulRows)};
}

// Each rectangle comes from its own surface, so they differ in size when the surfaces do. The
// surface descriptors stay zeroed for the caller to fill.
void vHwOpDescResolve(BltCopyRequest* r, const SurfRecord* dst, ULONG kind, const SurfRecord* src) {
  vCopyDefaults(r);
  r->SrcRect = WholeRect(src);
  r->DstRect = WholeRect(dst);
  if (kind == 2 || kind == 3) r->Desc.Flags |= 1u << 5;  // filtered
}

namespace {
// Only x is scaled: with a shift of 2, left 8 and right 24 become 2 and 6, and the rows stay as
// they are.
BltRect ShiftedRect(const RECTL& r, ULONG shift) {
  return {r.left >> shift, r.top, r.right >> shift, r.bottom};
}
// A volume's offset counts within one slice.
ULONGLONG ullSliceOffset(const SurfRecord* s, ULONGLONG offset) {
  // With a slice pitch of 65536, offset 70000 becomes 4464. The test for a zero pitch guards the
  // division.
  return (s->ulCaps2 & DDSCAPS2_VOLUME) && s->ulSlicePitch ? offset % s->ulSlicePitch : offset;
}
}  // namespace

// Either surface may be null, and then its flags, block shift and slice reduction are skipped.
// Fills in flags, keys, rectangles and offsets but not the surface descriptors.
void vHwOpDescFromBlt(const DdRectRequest* q, BltCopyRequest* r, BOOL bPresent) {
  vCopyDefaults(r);
  BltCopyDesc& c = r->Desc;
  const SurfRecord* src = q->pSrc;
  const SurfRecord* dst = q->pDst;
  if (src && (src->ulCaps & 0x200)) c.Flags |= BLT_COPY_ROTATE_SRC;
  if (dst && (dst->ulSurfFlags & 0x200)) c.Flags |= BLT_COPY_ROTATE_DST;
  if (q->ulFilter == RECT_FILTER_STRETCH) c.Flags |= 1u << 5;
  if (q->ulFlags & RECT_SRC_KEY) c.Flags |= 1u << 2, c.SrcColorKey = q->ulSrcKey;
  if (q->ulFlags & RECT_DST_KEY) c.Flags |= 1u << 3, c.DstColorKey = q->ulDstKey;
  if ((q->ulFlags & RECT_LINEAR_CONTENT) && bPresent) c.Flags |= 1u << 1;
  // The colour matrix: its first row scaled from 8-bit units, the rest as it stands.
  if (src && (src->ulSurfFlags & SURF_FLAG_PLANES) && src->pPlaneBlock) {
    const auto* m = static_cast<const ULONG*>(src->pPlaneBlock);
    c.Flags |= 1u << 4;
    // The words hold float bits, hence the round trip through a float: 255.0 is stored as 1.0.
    for (int i = 0; i < 4; ++i) {
      FLOAT f;
      std::memcpy(&f, &m[i], 4);
      c.BlendParams[i] = FloatBits(f * (1.0f / 255.0f));
    }
    for (int i = 4; i < 16; ++i) c.BlendParams[i] = m[i];
  }
  if (q->ulFlags & RECT_FLOAT_SOURCE) {
    // The casts drop the fraction toward zero, so 10.9 becomes 10. No block shift is applied on
    // this path.
    r->SrcRect = {static_cast<LONG>(q->rSrcFloat.left), static_cast<LONG>(q->rSrcFloat.top),
                  static_cast<LONG>(q->rSrcFloat.right), static_cast<LONG>(q->rSrcFloat.bottom)};
  } else {
    r->SrcRect = ShiftedRect(q->rSrc, src ? ulBlockShift(src) : 0);
  }
  r->DstRect = ShiftedRect(q->rDst, dst ? ulBlockShift(dst) : 0);
  // The reserved words carry the upper 32 bits of the offsets. The cast must precede the shift, as
  // shifting a 32-bit value by 32 is undefined. High 1 and low 0x10 give 0x100000010.
  const ULONGLONG srcOffset = static_cast<ULONGLONG>(q->ulReserved1) << 32 | q->ulSrcOffset;
  const ULONGLONG dstOffset = static_cast<ULONGLONG>(q->ulReserved2) << 32 | q->ulDstOffset;
  c.SrcOffset.Set(src ? ullSliceOffset(src, srcOffset) : srcOffset);
  c.DstOffset.Set(dst ? ullSliceOffset(dst, dstOffset) : dstOffset);
}

// Corrects a request already built, so it has to run after vHwOpDescFromBlt and after the source
// descriptor is filled; either would overwrite its results. It acts when a block-compressed source
// goes to a different format; otherwise the request is left unchanged.
void vHwOpDescBlockFixup(const DdRectRequest* q, BltCopyRequest* r) {
  const SurfRecord* s = q->pSrc;
  if (!s || !q->pDst) return;
  const ULONG block = ulBlockFormatBytes(s->ulFormatCode);
  if (!block || s->ulFormatCode == q->pDst->ulFormatCode) return;
  // Puts the source back into pixels, undoing the block shift, to match the pixel width and height
  // set next.
  r->SrcRect = {q->rSrc.left, q->rSrc.top, q->rSrc.right, q->rSrc.bottom};
  r->Desc.Src.Width = s->ulWidth;
  r->Desc.Src.Height = s->ulHeight;
  // Bytes to blocks, then four pixels per block: a pitch of 1024 with 8-byte blocks gives 512.
  r->Desc.Src.Pitch = s->ulPitch / block * 4;
  r->Desc.Src.Format = ulBltFormatBlockCode(s->ulFormatCode);
}

// On unusable input the request keeps its defaults, with zeroed descriptors and empty rectangles.
// Otherwise source and destination are the same range, seen as a single row of 32-bit elements.
void vHwOpDescBufferCopy(BltCopyRequest* r, const HwPresentCopyRequest* q) {
  vCopyDefaults(r);
  if (!q || !q->pAlloc) return;
  const AllocRecord* a = q->pAlloc;
  // Comparing the size with what remains behind the offset avoids a sum that could wrap, and the
  // first test keeps the subtraction from going below zero. For 4096 bytes, offset 4000 leaves 96,
  // so a size of 200 is refused.
  if (q->ulOffset > a->ulSize || q->ulSize > a->ulSize - q->ulOffset) return;
  // Whole 32-bit elements only: 10 bytes give 2 elements, and fewer than 4 bytes end here.
  const ULONG elements = q->ulSize / 4;
  if (!elements) return;
  BltSurfaceDesc* const sides[2] = {&r->Desc.Src, &r->Desc.Dst};
  for (BltSurfaceDesc* d : sides) {
    d->GpuAddress.Set(a->ullGpuAddr + q->ulOffset);
    d->Width = d->Pitch = elements;
    d->Height = d->PaddedHeight = 1;
    // 21 is D3DFMT_A8R8G8B8, whose 4 bytes per pixel match the element size.
    d->Format = ulD3dToBltFormat(21);
    d->TileMode = 1;
    d->SampleCount = 1;
  }
  // A plain copy: the raw bit would blend with the factors left at 0, writing zeros over the range.
  r->SrcRect = r->DstRect = {0, 0, static_cast<LONG>(elements), 1};
}

void vHwOpDescCopyRect(BltCopyRequest* r, const MgpuTransferRequest* t) {
  vCopyDefaults(r);
  if (!t || !t->pSource || !t->pTarget) return;
  const SurfRecord* src = t->pSource;
  const SurfRecord* dst = t->pTarget;
  const ULONG width = src->ulWidth < dst->ulWidth ? src->ulWidth : dst->ulWidth;
  ULONG rows = t->ulRowCount ? t->ulRowCount : src->ulHeight;
  // A start row at or beyond the height leaves 0 rows instead of wrapping. Example: both heights
  // 1080, source row 540, target row 0 and no row count give 540 rows, copied from 540..1080 to
  // 0..540.
  const ULONG srcLeft = t->ulSourceRow < src->ulHeight ? src->ulHeight - t->ulSourceRow : 0;
  const ULONG dstLeft = t->ulTargetRow < dst->ulHeight ? dst->ulHeight - t->ulTargetRow : 0;
  if (rows > srcLeft) rows = srcLeft;
  if (rows > dstLeft) rows = dstLeft;
  // With nothing to copy both origins return to 0, so the rectangles are empty and do not start
  // outside a surface.
  const LONG sy = static_cast<LONG>(rows ? t->ulSourceRow : 0), dy = static_cast<LONG>(rows ? t->ulTargetRow : 0);
  r->SrcRect = {0, sy, static_cast<LONG>(width), sy + static_cast<LONG>(rows)};
  r->DstRect = {0, dy, static_cast<LONG>(width), dy + static_cast<LONG>(rows)};
}

void vHwOpDescPeerCopy(const BltSurfaceDesc* dst, BltCopyRequest* r, const BltSurfaceDesc* src, BOOL bFiltered) {
  vCopyDefaults(r);
  r->Desc.Src = *src;
  r->Desc.Dst = *dst;
  r->SrcRect = {0, 0, static_cast<LONG>(src->Width), static_cast<LONG>(src->Height)};
  r->DstRect = {0, 0, static_cast<LONG>(dst->Width), static_cast<LONG>(dst->Height)};
  // A plain assignment, so the filter flags have to be ORed in after it. The extra words are the
  // ones the GDI alpha blend sets, with the constant alpha in ExtraBlock[3].
  r->Desc.Flags = BLT_COPY_RAW;
  r->Desc.ExtraWord0 = 15;
  r->Desc.ExtraWord1 = 16;
  r->Desc.ExtraBlock[3] = 0x3F000000;  // 0.5
  if (bFiltered) r->Desc.Flags |= (1u << 0) | (1u << 1) | (1u << 7);
}

// Statuses 2 and 5 share one result; any value without a case, 1 included, becomes the internal
// driver error.
HRESULT dHwStatusToHresult(ULONG status) {
  switch (status) {
    case 0: return S_OK;
    case 2: case 5: return DDERR_OUTOFVIDEOMEMORY;
    case 3: return D3DERR_INVALIDCALL;
    case 4: return D3DERR_NOTAVAILABLE;
    case 6: return D3DERR_MOREDATA;
    default: return D3DERR_DRIVERINTERNALERROR;
  }
}

// ---- GDI operations ----

ULONG ulGdiBltFormat(ULONG formatCode) { return formatCode < GDI_FORMAT_CODES ? kGdiFormat[formatCode] : 0; }

// -1 stands both for an index out of range and for a format without a tile mode; GdiSurface stores
// it as 0xFFFFFFFF.
LONG lGdiTileMode(ULONG formatIndex) {
  return formatIndex < GDI_FORMAT_INDICES ? kTileModeOfIndex[kTilingIndex[formatIndex]] : -1;
}

ULONG vGdiOpDescStretchBltWA(const ULONG* g, BltCopyRequest* r) { return GdiCopyCommon(g, r, 21, 23, 26, 28, 30); }

// Words 21 and 22 hold the blend option and the constant alpha, which pushes the clip, list and
// flag words two places behind those of the stretch record.
ULONG vGdiOpDescAlphaBltWA(const ULONG* g, BltCopyRequest* r) {
  const ULONG status = GdiCopyCommon(g, r, 23, 25, 28, 29, 31);
  if (status != BLT_OK) return status;
  r->Desc.Flags |= BLT_COPY_RAW;
  if (g[21] & 1) r->Desc.Flags |= 1u << 15;
  r->Desc.ExtraWord0 = 15;
  r->Desc.ExtraWord1 = 16;
  // Only the low byte counts: 128 gives about 0.502.
  r->Desc.ExtraBlock[3] = FloatBits(static_cast<FLOAT>(g[22] & 0xFF) / 255.0f);
  return BLT_OK;
}

ULONG vGdiOpDescSolidFillWA(const ULONG* g, BltFillRequest* r) {
  vFillDefaults(r);
  if (!GdiSurface(&r->Desc.Color, g[1], g[2], g[3], g[8], g[9], g[10], g[17], g[18] >> 16)) {
    std::memset(r, 0, sizeof(*r));
    return BLT_INVALID;
  }
  FLOAT c[4];
  // Needs the format GdiSurface has just stored, so the surface must be set up before the colour
  // is unpacked.
  vColorUnpack(g[11], ulBltFormatToD3d(r->Desc.Color.Format), c);
  for (ULONG k = 0; k < 4; ++k) r->Desc.FillColor[k] = FloatBits(c[k]);
  // A rectangle given by pointer takes precedence over the inline one and is read here, at build
  // time, whereas the clip list is merely referenced.
  r->Rect = g[15] ? *Ptr<BltRect>(g[15]) : InlineRect(g + 4);
  r->Desc.ClipCount = g[12];
  r->Desc.ClipRects = Ptr<BltRect>(g[13]);
  if (g[16] == 1 || g[16] == 2) r->Desc.Option = g[16];
  return BLT_OK;
}

// Returns how many vertices it read, 3 for a triangle or 2 for a rectangle, and 0 on refusal. The
// record is then still zero, because GdiSurface checks before it writes.
LONG lGdiOpDescGradientFillWA(const ULONG* g, BltGradientRequest* r, ULONG vertexIndex) {
  std::memset(r, 0, sizeof(*r));
  const ULONG mode = g[7];
  if (mode > 2 || !g[11]) return 0;
  if (!GdiSurface(&r->Dst, g[1], g[2], g[3], g[4], g[5], g[6], g[12], g[13])) return 0;
  r->ClipCount = g[8];
  r->ClipRects = Ptr<BltRect>(g[9]);
  struct GdiVertex {
    LONG x, y;
    USHORT red, green, blue, alpha;
  };
  static_assert(sizeof(GdiVertex) == 16);
  // vertexIndex counts 16-byte vertices, so index 4 starts 64 bytes into the array.
  const GdiVertex* v = Ptr<GdiVertex>(g[11]) + vertexIndex;
  // The 16-bit channels carry the 8-bit value in their high byte.
  auto colour = [&](ULONG slot, const GdiVertex& e) {
    // 0xFF00 gives 1.0 and 0x8000 about 0.502. The vertex's own alpha is ignored in favour of 1.0.
    r->Colors[4 * slot + 0] = FloatBits(static_cast<FLOAT>(e.red >> 8) / 255.0f);
    r->Colors[4 * slot + 1] = FloatBits(static_cast<FLOAT>(e.green >> 8) / 255.0f);
    r->Colors[4 * slot + 2] = FloatBits(static_cast<FLOAT>(e.blue >> 8) / 255.0f);
    r->Colors[4 * slot + 3] = FloatBits(1.0f);
  };
  BltPoint* corners = r->Vertices;  // three points and the two words behind them: four in all
  static_assert(offsetof(BltGradientRequest, Reserved2) == offsetof(BltGradientRequest, Vertices) + 24);
  if (mode == 2) {
    r->IsTriangle = 1;
    for (ULONG i = 0; i < 3; ++i) {
      r->Vertices[i] = {v[i].x, v[i].y};
      colour(i, v[i]);
    }
    return 3;
  }
  const GdiVertex& e0 = v[0];
  const GdiVertex& e1 = v[1];
  // Two opposite corners are expanded to four, going round the rectangle from e0, so corners 0 and
  // 3 share e0's x and corners 0 and 1 its y.
  const BltPoint p[4] = {{e0.x, e0.y}, {e1.x, e0.y}, {e1.x, e1.y}, {e0.x, e1.y}};
  // Copies 32 bytes, 8 more than Vertices holds; the assertion above ties the extra point to
  // Reserved2.
  std::memcpy(corners, p, sizeof(p));
  const GdiVertex* order[4] = {&e0, &e1, &e1, &e0};
  // In mode 0 the colour runs along x, with e0 at corners 0 and 3. Mode 1 swaps corners 1 and 3,
  // so e0 colours corners 0 and 1 and the gradient runs along y.
  if (mode == 1) order[1] = &e0, order[3] = &e1;
  for (ULONG i = 0; i < 4; ++i) colour(i, *order[i]);
  return 2;
}

namespace {
// A first-form record of N - 1 words as the second form: the packed tiling word (the last) is 0,
// word 1 and 2 swap, and with `dstAt` the destination's address and index swap too.
template <ULONG N>
struct FirstForm {
  // Copies N - 1 words, as the shorter record ends there. Pass 0 for dstAt when there is no second
  // surface or its words are not laid out as address, index, high half.
  FirstForm(const ULONG* gdi, ULONG dstAt) {
    std::memcpy(w, gdi, sizeof(w) - 4);
    w[N - 1] = 0;
    vSwapAddressAndIndex(w, 1);
    if (dstAt) vSwapAddressAndIndex(w, dstAt);
  }
  ULONG w[N];
};
}  // namespace

// The converted record is a temporary that lasts until the call returns. That is enough, since the
// builder copies values out of it and keeps no pointer into it.
ULONG vGdiOpDescStretchBlt(const ULONG* gdi, BltCopyRequest* r) {
  return vGdiOpDescStretchBltWA(FirstForm<GDI_STRETCH_WORDS>(gdi, 11).w, r);
}
ULONG vGdiOpDescAlphaBlt(const ULONG* gdi, BltCopyRequest* r) {
  return vGdiOpDescAlphaBltWA(FirstForm<GDI_ALPHA_WORDS>(gdi, 11).w, r);
}
ULONG vGdiOpDescSolidFill(const ULONG* gdi, BltFillRequest* r) {
  return vGdiOpDescSolidFillWA(FirstForm<GDI_SOLID_WORDS>(gdi, 0).w, r);
}
LONG lGdiOpDescGradientFill(const ULONG* gdi, BltGradientRequest* r, ULONG vertexIndex) {
  return lGdiOpDescGradientFillWA(FirstForm<GDI_GRADIENT_WORDS>(gdi, 0).w, r, vertexIndex);
}

ULONG vGdiOpDescAATextOutWA(const ULONG* g, BltAATextRequest* r) {
  std::memset(r, 0, sizeof(*r));
  const ULONG packed = g[31];
  if (!GdiSurface(&r->Glyphs, g[1], g[2], g[3], g[8], g[9], 0, g[29], packed) ||
      !GdiSurface(&r->Dst, g[10], g[12], g[13], g[17], g[18], g[19], g[30], packed >> 16)) {
    std::memset(r, 0, sizeof(*r));
    return BLT_INVALID;
  }
  // Replaces the format 0 that came from the placeholder code passed for the glyphs.
  r->Glyphs.Format = 114;
  r->SrcRect = g[26] ? *Ptr<BltRect>(g[26]) : InlineRect(g + 4);
  r->DstRect = g[27] ? *Ptr<BltRect>(g[27])
                     : BltRect{static_cast<LONG>(g[11]), static_cast<LONG>(g[14]), static_cast<LONG>(g[15]),
                               static_cast<LONG>(g[16])};
  vColorUnpack(g[20], 21, r->Colors);
  // The second colour is unpacked in the destination's format, so it depends on Dst being filled
  // first.
  if (g[21]) {
    vColorUnpack(g[22], ulBltFormatToD3d(r->Dst.Format), r->Colors + 4);
  } else {
    r->Flags |= 1u << 0;  // the destination is read as a second source
  }
  r->WriteMask = 15;
  r->ClipCount = g[23];
  r->ClipRects = Ptr<BltRect>(g[24]);
  return BLT_OK;
}

// First form of the text record: word 10 the destination address, 11 its format index, 13 the
// rectangle's left edge; they move to words 12, 10 and 11.
ULONG vGdiOpDescAATextOut(const ULONG* gdi, BltAATextRequest* r) {
  FirstForm<GDI_AATEXT_WORDS> f(gdi, 0);
  ULONG* w = f.w;
  // All three are saved before any is written, because the moves overlap: word 10 receives the
  // index while its address is still needed, and word 11 likewise.
  const ULONG address = w[10], index = w[11], left = w[13];
  w[10] = index;
  w[11] = left;
  w[12] = address;
  w[13] = 0;
  return vGdiOpDescAATextOutWA(w, r);
}

namespace {
// A descriptor from a GDI surface record: 0 width, 1 height, 2 pitch, 4 format index, 6-7 address,
// 8 format code, 10 packed tiling parameters.
bool GdiRecordSurface(BltSurfaceDesc* d, ULONG recordWord) {
  // A zero word counts as a missing record and fails. These records supply no swizzle, so 0 is
  // passed.
  const ULONG* s = Ptr<ULONG>(recordWord);
  return s && GdiSurface(d, s[4], s[6], s[7], s[0], s[1], s[8], 0, s[10]);
}
}  // namespace

ULONG vGdiOpDescDesktopCompositionWA(const ULONG* g, BltCompositionRequest* r) {
  std::memset(r, 0, sizeof(*r));
  // Word 4 is optional: when it is zero AltSrc stays empty and flag 0 stays clear, but a nonzero
  // word must describe a valid surface. The other four are required.
  if (!GdiRecordSurface(&r->Dst, g[7]) || !GdiRecordSurface(&r->Src, g[3]) || !GdiRecordSurface(&r->Plane1, g[5]) ||
      !GdiRecordSurface(&r->Plane2, g[6]) || (g[4] && !GdiRecordSurface(&r->AltSrc, g[4]))) {
    std::memset(r, 0, sizeof(*r));
    return BLT_INVALID;
  }
  if (g[4]) r->Flags |= 1u << 0;
  r->DstX = static_cast<LONG>(g[8]);
  r->DstY = static_cast<LONG>(g[9]);
  static constexpr ULONG kLayout[10] = {0, 1, 3, 2, 7, 10, 4, 8, 5, 6};
  // Example: layout 4 becomes 7. Values of 10 and above fall back to 0, the same result as for 0.
  r->Layout = g[2] < 10 ? kLayout[g[2]] : 0;
  return BLT_OK;
}

ULONG vGdiOpDescTalenEncodeWA(const ULONG* g, BltEncodeRequest* r) {
  std::memset(r, 0, sizeof(*r));
  // Word 5 goes to Src3 and word 6 to Src2, not in numerical order.
  if (!GdiRecordSurface(&r->Dst, g[4]) || !GdiRecordSurface(&r->Src, g[3]) || !GdiRecordSurface(&r->Src3, g[5]) ||
      !GdiRecordSurface(&r->Src2, g[6])) {
    std::memset(r, 0, sizeof(*r));
    return BLT_INVALID;
  }
  r->X = static_cast<LONG>(g[7]);
  r->Y = static_cast<LONG>(g[8]);
  r->Reserved2[0] = g[9];
  r->Reserved2[1] = g[10];
  r->Reserved2[2] = g[2] == 10 ? 9 : 0;
  if (g[10]) r->Flags |= 1u << 0;
  return BLT_OK;
}

ULONG vGdiOpDescTalenTranslatePaletteWA(const ULONG* g, BltPaletteRequest* r) {
  std::memset(r, 0, sizeof(*r));
  // Both rectangles come through pointers and have no inline form, so a zero word refuses the
  // request before either is read.
  if (!GdiRecordSurface(&r->Src, g[2]) || !GdiRecordSurface(&r->Dst, g[3]) || !GdiRecordSurface(&r->Palette, g[4]) ||
      !g[5] || !g[6]) {
    std::memset(r, 0, sizeof(*r));
    return BLT_INVALID;
  }
  r->Src.Flags |= BLT_DESC_BUFFER_OPTION;
  r->Palette.Flags |= BLT_DESC_BUFFER_OPTION;
  r->SrcRect = *Ptr<BltRect>(g[5]);
  r->DstRect = *Ptr<BltRect>(g[6]);
  return BLT_OK;
}
