// The family-6 software texel path: the texel access record and lock rule, the per-format texel read
// and write routines, the CPU upload and the CPU blits with their stretch-and-convert filter.
#include <cmath>
#include <cstring>

#include "core/blt.h"
#include "hwl6/surface_slots.h"
#include "win/status.h"

namespace {

constexpr HRESULT kDeclined = MakeDdHresult(0x28);
constexpr ULONG kCaps2CubeMap = 0x200;  // fifth flags word
constexpr ULONG kCapsPrimary = 0x200;   // fourth flags word
constexpr ULONG kFlags3Companion = 0x10;


// Rounds to the nearest integer, ties to even, and keeps the field's bits.
ULONG ulField(FLOAT value, FLOAT scale, ULONG bits) {
  const LONG v = static_cast<LONG>(std::nearbyint(value * scale));
  return static_cast<ULONG>(v) & ((1u << bits) - 1);
}

// The buffer has 16 bytes because the widest format in the table needs them, and it starts at zero
// so that bytes an element read does not fill come back as 0 in the packed value.
ULONG ulRead32(ULONG x, ULONG y, Hwl6TexelContext* c) {
  BYTE d[16] = {};
  lHwl6ReadTexel(d, x, y, 0, 0, c);
  ULONG v;
  std::memcpy(&v, d, 4);
  return v;
}
void vWrite32(ULONG x, ULONG y, Hwl6TexelContext* c, ULONG v) {
  BYTE d[16] = {};
  std::memcpy(d, &v, 4);
  lHwl6WriteTexel(d, x, y, 0, 0, c);
}

void vRead8888(ULONG x, ULONG y, Hwl6TexelContext* c, FLOAT* o) {
  const ULONG v = ulRead32(x, y, c);
  o[0] = ((v >> 16) & 0xFF) / 255.0f, o[1] = ((v >> 8) & 0xFF) / 255.0f, o[2] = (v & 0xFF) / 255.0f;
  o[3] = (v >> 24) / 255.0f;
}
void vWrite8888(ULONG x, ULONG y, Hwl6TexelContext* c, FLOAT* i) {
  vWrite32(x, y, c, ulField(i[0], 255, 8) << 16 | ulField(i[1], 255, 8) << 8 | ulField(i[2], 255, 8) |
                        ulField(i[3], 255, 8) << 24);
}
void vRead565(ULONG x, ULONG y, Hwl6TexelContext* c, FLOAT* o) {
  const ULONG v = ulRead32(x, y, c);
  // The format has no alpha bits, so the fourth channel reads as opaque; vWrite565 drops it again.
  o[0] = ((v >> 11) & 31) / 31.0f, o[1] = ((v >> 5) & 63) / 63.0f, o[2] = (v & 31) / 31.0f, o[3] = 1.0f;
}
void vWrite565(ULONG x, ULONG y, Hwl6TexelContext* c, FLOAT* i) {
  vWrite32(x, y, c, ulField(i[0], 31, 5) << 11 | ulField(i[1], 63, 6) << 5 | ulField(i[2], 31, 5));
}
void vRead1555(ULONG x, ULONG y, Hwl6TexelContext* c, FLOAT* o) {
  const ULONG v = ulRead32(x, y, c);
  o[0] = ((v >> 10) & 31) / 31.0f, o[1] = ((v >> 5) & 31) / 31.0f, o[2] = (v & 31) / 31.0f;
  o[3] = static_cast<FLOAT>((v >> 15) & 1);
}
void vWrite1555(ULONG x, ULONG y, Hwl6TexelContext* c, FLOAT* i) {
  // The top bit is set for an alpha above 0.5. Exactly 0.5 is a tie and rounds to the even 0.
  vWrite32(x, y, c, ulField(i[0], 31, 5) << 10 | ulField(i[1], 31, 5) << 5 | ulField(i[2], 31, 5) |
                        ulField(i[3], 1, 1) << 15);
}
void vRead4444(ULONG x, ULONG y, Hwl6TexelContext* c, FLOAT* o) {
  const ULONG v = ulRead32(x, y, c);
  o[0] = ((v >> 8) & 15) / 15.0f, o[1] = ((v >> 4) & 15) / 15.0f, o[2] = (v & 15) / 15.0f;
  o[3] = ((v >> 12) & 15) / 15.0f;
}
void vWrite4444(ULONG x, ULONG y, Hwl6TexelContext* c, FLOAT* i) {
  vWrite32(x, y, c, ulField(i[0], 15, 4) << 8 | ulField(i[1], 15, 4) << 4 | ulField(i[2], 15, 4) |
                        ulField(i[3], 15, 4) << 12);
}
void vReadG16R16(ULONG x, ULONG y, Hwl6TexelContext* c, FLOAT* o) {
  const ULONG v = ulRead32(x, y, c);
  // The first channel sits in the low half. The two channels the format lacks read as 0 and 1, the
  // values a sampler would supply.
  o[0] = (v & 0xFFFF) / 65535.0f, o[1] = (v >> 16) / 65535.0f, o[2] = 0.0f, o[3] = 1.0f;
}
void vWriteG16R16(ULONG x, ULONG y, Hwl6TexelContext* c, FLOAT* i) {
  vWrite32(x, y, c, ulField(i[0], 65535, 16) | ulField(i[1], 65535, 16) << 16);
}
void vRead16x4(ULONG x, ULONG y, Hwl6TexelContext* c, FLOAT* o) {
  BYTE d[16] = {};
  lHwl6ReadTexel(d, x, y, 0, 0, c);
  // Each channel is two bytes, low byte first: the bytes 0x00 0x80 give 32768, which reads as
  // about 0.5.
  for (ULONG k = 0; k < 4; ++k) o[k] = (d[2 * k] | d[2 * k + 1] << 8) / 65535.0f;
}
void vWrite16x4(ULONG x, ULONG y, Hwl6TexelContext* c, FLOAT* i) {
  BYTE d[16] = {};
  for (ULONG k = 0; k < 4; ++k) {
    const ULONG v = ulField(i[k], 65535, 16);
    d[2 * k] = static_cast<BYTE>(v), d[2 * k + 1] = static_cast<BYTE>(v >> 8);
  }
  lHwl6WriteTexel(d, x, y, 0, 0, c);
}
void vReadF32x4(ULONG x, ULONG y, Hwl6TexelContext* c, FLOAT* o) {
  BYTE d[16] = {};
  lHwl6ReadTexel(d, x, y, 0, 0, c);
  // The floats are moved bit for bit, with no scaling or clamping, so values outside 0 to 1
  // survive a read and a write of this format.
  std::memcpy(o, d, 16);
}
void vWriteF32x4(ULONG x, ULONG y, Hwl6TexelContext* c, FLOAT* i) {
  BYTE d[16];
  std::memcpy(d, i, 16);
  lHwl6WriteTexel(d, x, y, 0, 0, c);
}

struct TexelRow {
  ULONG format;
  PFN_HWL6_TEXEL read, write;
};
// Rows are keyed by D3D format number. Formats 22 and 24 share the routines of 21 and 25, so their
// unused top bits travel as the alpha channel. Format 30 has no write routine: it can be the
// source of a stretch, but dHwl6SoftStretch declines it as a destination.
constexpr TexelRow kTexelRows[] = {
    {21, vRead8888, vWrite8888},   {22, vRead8888, vWrite8888},     {23, vRead565, vWrite565},
    {24, vRead1555, vWrite1555},   {25, vRead1555, vWrite1555},     {26, vRead4444, vWrite4444},
    {30, vRead4444, nullptr},      {34, vReadG16R16, vWriteG16R16}, {36, vRead16x4, vWrite16x4},
    {116, vReadF32x4, vWriteF32x4},
};

// The position is stored in the access record itself, which the context shares between texels.
// Each access must set it first, and two accesses through one context cannot overlap.
void vPosition(Hwl6TexelAccess* a, ULONG x, ULONG y, ULONG slice, ULONG sample) {
  a->x = x, a->y = y, a->slice = slice, a->sample = sample;
}

ULONG ulD3dFormatOf(const SurfRecord* s) { return ulPixelFormatToD3dFormat(&s->PixelFormat); }

// The copy shift of a blit source: block formats count 8- or 16-byte blocks, format 37 bytes of 8 texels.
ULONG ulSourceShift(const SurfRecord* s) {
  const ULONG f = ulHwl6FourccOf(s);
  // The 8-byte formats are tested before the general block test, so what reaches that test and
  // passes counts as 16-byte blocks.
  if (f == FOURCC_DXT1 || f == FOURCC_ZYN1) return 3;
  if (bHwl6BlockFourcc(f)) return 4;
  return pHwl6Words(const_cast<SurfRecord*>(s))->ulTexFormat == 37 ? 3 : 0;
}

}  // namespace

// ---- access record and lock ----

void vHwl6TexelAccessInit(Hwl6TexelAccess* a, SurfRecord* s, DeviceRecord* device) {
  std::memset(a, 0, sizeof(*a));
  const Hwl6SurfWords* w = pHwl6Words(s);
  a->size = sizeof(*a);
  // The library's element size wins when it has been filled in; a zero falls back to the surface's
  // own.
  a->bitsPerElement = w->ulLibBpp ? w->ulLibBpp : s->ulBpp;
  a->pitch = w->ulLibPitch;
  a->height = w->ulLibHeight;
  // A cube map has its six faces as slices, whatever ulSlices says. A slice count of zero means a
  // plain surface and becomes 1.
  a->numSlices = (s->ulCaps2 & kCaps2CubeMap) ? 6 : (s->ulSlices ? s->ulSlices : 1);
  a->numSamples = (s->ulSurfFlags3 & kFlags3Companion) && s->ulSampleCount ? s->ulSampleCount : 1;
  // A primary surface is addressed in tile mode 1, whatever mode the library words hold.
  a->tileMode = (s->ulCaps & kCapsPrimary) ? 1 : w->ulLibTileMode;
  a->isDepth = (s->ulCaps & DDSCAPS_ZBUFFER) ? 1 : 0;
  dHwl6SplitSwizzle(s, device, &a->bankSwizzle, &a->pipeSwizzle);
}

void vHwl6LockForCpu(SurfRecord* s, DeviceRecord* device, BYTE** mapped) {
  // The wait has to be emitted before the kick so that it goes out with the commands being kicked.
  if (const Hwl6Settings* t = pHwl6Settings(device); t && (t->ulReduceCaps & 0x8)) vHwl6EmitEvent22Wait(device);
  // The kick makes the CPU see every write the GPU was asked for.
  vCmdBufKick(device);
  *mapped = pHwl6MapForCpu(s, device);
}

// Clears HWL6_SURF_CPU_DIRECT while bSurfLockMemory runs and then puts back the value it had, so
// callers see the flag unchanged. The callers here treat a null result as a failed map and skip
// the unlock.
BYTE* pHwl6MapForCpu(SurfRecord* s, DeviceRecord* device) {
  const ULONG keep = s->ulSurfFlags & HWL6_SURF_CPU_DIRECT;
  s->ulSurfFlags &= ~HWL6_SURF_CPU_DIRECT;
  auto* p = static_cast<BYTE*>(bSurfLockMemory(0, device, s, 0, nullptr));
  s->ulSurfFlags |= keep;
  return p;
}

// Mirrors pHwl6MapForCpu: the unlock runs with the same flag state as the lock did. Call it once
// for each map that succeeded.
void vHwl6UnlockForCpu(SurfRecord* s, DeviceRecord* device) {
  const ULONG keep = s->ulSurfFlags & HWL6_SURF_CPU_DIRECT;
  s->ulSurfFlags &= ~HWL6_SURF_CPU_DIRECT;
  bSurfUnlockMemory(device, s);
  s->ulSurfFlags |= keep;
}

LONG lHwl6ReadTexel(BYTE* data, ULONG x, ULONG y, ULONG slice, ULONG sample, Hwl6TexelContext* c) {
  vPosition(c->pAccess, x, y, slice, sample);
  // The size of the mapped memory goes along with its address, so the context's ulMemoryBytes must
  // describe the surface that pbMemory maps.
  return lHwl6ElementRead(c->pDevice, c->pAccess, data, c->pbMemory, c->ulMemoryBytes);
}

LONG lHwl6WriteTexel(const BYTE* data, ULONG x, ULONG y, ULONG slice, ULONG sample, Hwl6TexelContext* c) {
  vPosition(c->pAccess, x, y, slice, sample);
  return lHwl6ElementWrite(c->pDevice, c->pAccess, data, c->pbMemory, c->ulMemoryBytes);
}

// Takes the write routine's address first and the read routine's second. Both are cleared up
// front, so an unlisted format leaves two nulls, which the caller must test before calling through
// them.
void vHwl6TexelRoutines(ULONG format, PFN_HWL6_TEXEL* write, PFN_HWL6_TEXEL* read) {
  *write = *read = nullptr;
  for (const TexelRow& r : kTexelRows) {
    if (r.format == format) {
      *write = r.write;
      *read = r.read;
      return;
    }
  }
}

// ---- upload and blits ----

LONG lHwl6SoftUpload(DdUploadRequest* q, DeviceRecord* device) {
  SurfRecord* s = q->pDst;
  if (!s || !q->pbSrc) return 0;
  BYTE* mapped = nullptr;
  vHwl6LockForCpu(s, device, &mapped);
  if (!mapped) return 0;
  Hwl6TexelAccess access;
  vHwl6TexelAccessInit(&access, s, device);
  Hwl6TexelContext ctx = {device, mapped, &access, s->ulSize};
  // A volume's target slice comes from the byte offset: an offset of 8192 with 4096 bytes per
  // slice gives slice 2. Other surfaces write to slice 0.
  const ULONG slice = (s->ulCaps2 & DDSCAPS2_VOLUME) && s->ulSliceWord ? q->ulDstOffset / s->ulSliceWord : 0;
  const ULONG f = ulHwl6FourccOf(s);
  // The bytes per element drive the source steps below. For block formats an element is a whole
  // block, so the request's coordinates count blocks there; otherwise 32 bits per pixel give 4.
  const ULONG e = f == FOURCC_DXT1 || f == FOURCC_ZYN1 ? 8 : bHwl6BlockFourcc(f) ? 16 : q->ulBpp / 8;
  // Clipped to the surface, and to the caller's image when it names its extent.
  ULONG width = ulHwl6Clip(q->ulDstLeft, q->ulWidth, access.pitch);
  ULONG height = ulHwl6Clip(q->ulDstTop, q->ulHeight, access.height);
  // A zero source extent means the caller named none, so the width already clipped to the surface
  // stands.
  if (q->ulSrcWidth) width = ulHwl6Clip(q->ulSrcLeft, width, q->ulSrcWidth);
  if (q->ulSrcHeight) height = ulHwl6Clip(q->ulSrcTop, height, q->ulSrcHeight);
  for (ULONG m = 0; m < height && width; ++m) {
    const BYTE* row = q->pbSrc + (q->ulSrcTop + m) * q->ulSrcPitch + q->ulSrcLeft * e;
    for (ULONG i = 0; i < width; ++i) lHwl6WriteTexel(row + i * e, q->ulDstLeft + i, q->ulDstTop + m, slice, 0, &ctx);
  }
  vHwl6UnlockForCpu(s, device);
  return 0;
}

namespace {
// Clamps an index to 0 to n - 1: with n = 4, -1 gives 0 and 9 gives 3. n must be at least 1, since
// n - 1 would wrap; dHwl6SoftStretch returns early on empty sizes for that reason.
ULONG ulNearest(LONG i, ULONG n) { return i <= 0 ? 0 : static_cast<ULONG>(i) < n - 1 ? static_cast<ULONG>(i) : n - 1; }
// The texel the fraction weighs: on the side of the rounded position that the position lies on, so
// a position rounded up blends with the texel before it, not the one after.
ULONG ulNeighbour(FLOAT position, LONG rounded, ULONG n) {
  // Position 2.75 rounds to 3 and lies below it, so the neighbour is 2; position 2.25 rounds to 2
  // and takes 3. At an edge the clamp makes the neighbour the edge texel itself.
  return ulNearest(position < static_cast<FLOAT>(rounded) ? rounded - 1 : rounded + 1, n);
}
}  // namespace

// Converts and scales in one pass: each destination texel is read from the source as four floats,
// blended, and packed in the destination format. It declines when the source format cannot be read
// or the destination format cannot be written.
HRESULT dHwl6SoftStretch(DdRectRequest* q, Hwl6TexelContext* src, Hwl6TexelContext* dst) {
  // A filter of 0 counts as 1. Filter 2 is the one that blends; for others the fractions stay 0
  // and the nearest texel is taken.
  const ULONG filter = q->ulFilter ? q->ulFilter : 1;
  PFN_HWL6_TEXEL read = nullptr, write = nullptr, unused = nullptr;
  vHwl6TexelRoutines(ulD3dFormatOf(q->pSrc), &unused, &read);
  vHwl6TexelRoutines(ulD3dFormatOf(q->pDst), &write, &unused);
  if (!read || !write) return kDeclined;
  ULONG sw = q->ulSrcWidth, sh = q->ulSrcHeight, dw = q->ulDstWidth, dh = q->ulDstHeight;
  // Nothing is read or written past either surface.
  if (sw > src->pAccess->pitch) sw = src->pAccess->pitch;
  if (sh > src->pAccess->height) sh = src->pAccess->height;
  if (dw > dst->pAccess->pitch) dw = dst->pAccess->pitch;
  if (dh > dst->pAccess->height) dh = dst->pAccess->height;
  // This also guards the divisions below, because a non-zero clamped destination size means the
  // requested size is not zero either.
  if (!sw || !sh || !dw || !dh) return S_OK;
  // The scale uses the requested sizes, not the clamped ones, so clamping crops the picture
  // instead of squeezing it.
  const FLOAT sx = static_cast<FLOAT>(q->ulSrcWidth) / static_cast<FLOAT>(q->ulDstWidth);
  const FLOAT sy = static_cast<FLOAT>(q->ulSrcHeight) / static_cast<FLOAT>(q->ulDstHeight);
  // Starting a quarter step in makes a 2:1 shrink land at 0.5, 2.5 and so on, which under filter 2
  // averages texels 0 and 1, then 2 and 3. At equal size the position is c + 0.25, which rounds
  // back to c.
  const FLOAT x0 = 0.25f * sx, y0 = 0.25f * sy;
  for (ULONG r = 0; r < dh; ++r) {
    const FLOAT y = y0 + static_cast<FLOAT>(r) * sy;
    const LONG iy = static_cast<LONG>(std::nearbyint(y));
    // The distance from the rounded row is cut down to steps of 1/32: 0.3 becomes 9/32. It cannot
    // exceed a half, since iy is the nearest row.
    const FLOAT fy = filter == 2 ? std::floor(std::fabs(y - static_cast<FLOAT>(iy)) * 32.0f) / 32.0f : 0.0f;
    const ULONG row0 = ulNearest(iy, sh), row1 = ulNeighbour(y, iy, sh);
    for (ULONG c = 0; c < dw; ++c) {
      const FLOAT x = x0 + static_cast<FLOAT>(c) * sx;
      const LONG ix = static_cast<LONG>(std::nearbyint(x));
      const FLOAT fx = filter == 2 ? std::floor(std::fabs(x - static_cast<FLOAT>(ix)) * 32.0f) / 32.0f : 0.0f;
      const ULONG col0 = ulNearest(ix, sw), col1 = ulNeighbour(x, ix, sw);
      FLOAT t00[4], t10[4], t01[4], t11[4], out[4];
      read(col0, row0, src, t00);
      read(col1, row0, src, t10);
      read(col0, row1, src, t01);
      read(col1, row1, src, t11);
      // The four weights add up to 1, so channels between 0 and 1 blend to the same range, as
      // ulField requires.
      for (ULONG k = 0; k < 4; ++k) {
        // T10 is the neighbouring column and T01 the neighbouring row: their weights grow with fx and fy.
        out[k] = t00[k] * (1 - fx) * (1 - fy) + t10[k] * fx * (1 - fy) + t01[k] * (1 - fx) * fy + t11[k] * fx * fy;
      }
      write(c, r, dst, out);
    }
  }
  return S_OK;
}

// Maps both surfaces and picks between an element copy and the stretch. The request is changed in
// place by the shift below, so passing the same request in again would shift it twice.
HRESULT dHwl6SoftBlt(DeviceRecord* device, DdRectRequest* q) {
  if (!q || !q->pSrc || !q->pDst) return kDeclined;
  const ULONG shift = ulSourceShift(q->pSrc);
  // Only horizontal values are shifted: with a shift of 3, a left edge of 64 becomes 8.
  q->rSrc.left >>= shift, q->rSrc.right >>= shift, q->rDst.left >>= shift, q->rDst.right >>= shift;
  q->ulSrcWidth >>= shift, q->ulDstWidth >>= shift;
  BYTE *sm = nullptr, *dm = nullptr;
  vHwl6LockForCpu(q->pSrc, device, &sm);
  // A blit within one surface maps it once and shares the pointer; the unlocks below test for the
  // same case, so that surface is also unlocked once.
  if (q->pDst == q->pSrc) dm = sm;
  else vHwl6LockForCpu(q->pDst, device, &dm);
  HRESULT hr = kDeclined;
  if (sm && dm) {
    Hwl6TexelAccess sa, da;
    vHwl6TexelAccessInit(&sa, q->pSrc, device);
    vHwl6TexelAccessInit(&da, q->pDst, device);
    Hwl6TexelContext src = {device, sm, &sa, q->pSrc->ulSize};
    Hwl6TexelContext dst = {device, dm, &da, q->pDst->ulSize};
    // With equal sizes and formats the elements move unconverted, so formats without a row in the
    // texel table can still be copied. Anything else needs both routines.
    if (q->ulSrcWidth == q->ulDstWidth && q->ulSrcHeight == q->ulDstHeight &&
        ulD3dFormatOf(q->pSrc) == ulD3dFormatOf(q->pDst)) {
      lHwl6CopyRectElements(&src, device, &dst, &q->rSrc, &q->rDst);
      hr = S_OK;
    } else {
      hr = dHwl6SoftStretch(q, &src, &dst);
    }
  }
  // Each surface is released on its own mapping, so a source that mapped is still unlocked when
  // the destination failed.
  if (dm && q->pDst != q->pSrc) vHwl6UnlockForCpu(q->pDst, device);
  if (sm) vHwl6UnlockForCpu(q->pSrc, device);
  return hr;
}
