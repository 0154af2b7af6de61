// Family-6 CPU access of tiled surfaces: slot 21's tiled/linear copy, the element read and write
// through the address library, the element rectangle copy, the linear-copy CPU access around slots 14
// and 15, the GPU rectangle copy and the depth-metadata expand.
#include <cstring>

#include "addrlib/surfaddr_calc.h"
#include "blit/bltlib.h"
#include "core/blt.h"
#include "core/blt_requests.h"
#include "core/library_client.h"
#include "core/numeric.h"
#include "core/surf_internal.h"
#include "d3d/d3d_context.h"
#include "eng/eng.h"
#include "hwl/helpers.h"
#include "hwl6/surface_slots.h"
#include "hwl6/blits.h"
#include "surface_internal.h"
#include "win/status.h"

using namespace hwl6;

namespace {

constexpr HRESULT kInternalError = MakeDdHresult(0x827);
constexpr ULONG kTag = MakePoolTag("DZYN");

// Gives the shift that turns a horizontal coordinate into a count of blocks: 3 for the 8-byte
// block formats, 4 for the other block formats, 0 otherwise. With DXT1 a left edge of 64 becomes
// block 8. dHwl6SurfaceRectCopy shifts left and right by it and leaves top and bottom as given.
ULONG ulCopyShift(const SurfRecord* s) {
  const ULONG f = ulHwl6FourccOf(s);
  if (f == FOURCC_DXT1 || f == FOURCC_ZYN1) return 3;
  return bHwl6BlockFourcc(f) ? 4 : 0;
}
// n & (n - 1) clears the lowest set bit, so 8 leaves 0 and passes while 12 leaves 8 and fails; the
// leading test keeps 0 from counting as a power of two.
bool bPow2(ULONG n) { return n && !(n & (n - 1)); }

// The element's byte offset and bit position; false when the library gives none or the element
// (n bytes and the partial byte after them) lies past the mapped memory.
bool bElementAt(DeviceRecord* device, Hwl6TexelAccess* a, ULONG bytes, ULONG memoryBytes, ULONG* offset,
                ULONG* bit) {
  SurfAddrCalc* calc = pCalc(device);
  if (!calc) return false;
  // The size is stamped on each lookup, so callers change just the coordinates between calls.
  a->size = sizeof(Hwl6TexelAccess);
  SurfAddrElemAddrOut out{};
  out.size = sizeof(out);
  if (calc->ElemAddr(a, &out) != SURFADDR_OK) return false;
  const ULONGLONG at = out.addr;
  // The range test comes first so that the subtraction cannot wrap. With 4096 bytes mapped, an
  // 8-byte element at 4092 has 4 bytes left and is refused. An offset that passes is below a
  // 32-bit size, so the narrowing that follows loses nothing.
  if (at >= memoryBytes || memoryBytes - at < bytes) return false;
  *offset = static_cast<ULONG>(at);
  *bit = out.bitPosition;
  return true;
}

}  // namespace

// ---- element access ----

LONG lHwl6ElementRead(DeviceRecord* device, Hwl6TexelAccess* a, BYTE* data, BYTE* memory, ULONG memoryBytes) {
  // Splits the element into n whole bytes and rest odd bits. The return value is n on success and
  // failure alike, so a 1-bit element reports 0 and a caller cannot detect a refused address from
  // it.
  const ULONG b = a->bitsPerElement, n = b / 8, rest = b % 8;
  ULONG offset = 0, bit = 0;
  if (!bElementAt(device, a, n + (rest ? 1 : 0), memoryBytes, &offset, &bit)) return static_cast<LONG>(n);
  // A nonzero bit position is handled for elements smaller than a byte: a 1-bit element at bit 3
  // of 0x28 gives (0x28 >> 3) & 1 = 1. Larger elements leave data as the caller set it.
  if (bit != 0) {
    if (b < 8) data[0] = static_cast<BYTE>((memory[offset] >> bit) & ((1u << rest) - 1));
    return static_cast<LONG>(n);
  }
  // Tiled layouts keep elements of odd byte counts apart: only linear modes hold them whole.
  if (n && !bPow2(n) && a->tileMode != 0 && a->tileMode != 16) return static_cast<LONG>(n);
  std::memcpy(data, memory + offset, n);
  // Delivers the bits after the last whole byte. For a 1-bit element at bit 0, n is 0, the memcpy
  // moves nothing and this line does the whole read.
  if (rest) data[n] = static_cast<BYTE>(memory[offset + n] & ((1u << rest) - 1));
  return static_cast<LONG>(n);
}

LONG lHwl6ElementWrite(DeviceRecord* device, Hwl6TexelAccess* a, const BYTE* data, BYTE* memory, ULONG memoryBytes) {
  const ULONG b = a->bitsPerElement, rest = b % 8;
  // A depth element may use fewer bits than it occupies. With bitsPerElement 32 and compBits 24, n
  // becomes 3, so three bytes are written and the fourth keeps its old contents.
  const ULONG w = a->isDepth && a->compBits && a->compBits != b ? a->compBits : b;
  const ULONG n = w / 8;
  ULONG offset = 0, bit = 0;
  if (!bElementAt(device, a, n + (rest ? 1 : 0), memoryBytes, &offset, &bit)) return static_cast<LONG>(n);
  if (bit == 0) {
    std::memcpy(memory + offset, data, n);
    if (rest) {
      const BYTE mask = static_cast<BYTE>((1u << rest) - 1);
      // Merges the odd bits into the byte, because the bits above them may belong to a
      // neighbouring element.
      memory[offset + n] = static_cast<BYTE>((memory[offset + n] & ~mask) | (data[n] & mask));
    }
  } else if (w < 8) {
    // For a 1-bit element at bit 3 the mask is 0x08, so the other seven bits of the shared byte
    // survive the write.
    const BYTE mask = static_cast<BYTE>(((1u << rest) - 1) << bit);
    memory[offset] = static_cast<BYTE>((memory[offset] & ~mask) | ((data[0] << bit) & mask));
  }
  return static_cast<LONG>(n);
}

// Copies between two mapped surfaces in element coordinates, using the smaller of the two
// rectangles without scaling. Two paths exist: 8 bytes at a time when layout and alignment allow
// it, otherwise one element at a time through lHwl6ElementRead and lHwl6ElementWrite.
LONG lHwl6CopyRectElements(Hwl6TexelContext* src, DeviceRecord* device, Hwl6TexelContext* dst, const RECTL* sr,
                           const RECTL* dr) {
  Hwl6TexelAccess* sa = src->pAccess;
  Hwl6TexelAccess* da = dst->pAccess;
  // Negative or inverted rectangles are refused before the casts to ULONG below, where they would
  // turn into huge positions and sizes.
  if (sr->left < 0 || sr->top < 0 || dr->left < 0 || dr->top < 0 || sr->right < sr->left ||
      sr->bottom < sr->top || dr->right < dr->left || dr->bottom < dr->top) {
    return 0;
  }
  const ULONG sx = static_cast<ULONG>(sr->left), sy = static_cast<ULONG>(sr->top);
  const ULONG dx = static_cast<ULONG>(dr->left), dy = static_cast<ULONG>(dr->top);
  ULONG width = static_cast<ULONG>(sr->right - sr->left), height = static_cast<ULONG>(sr->bottom - sr->top);
  const ULONG dw = static_cast<ULONG>(dr->right - dr->left), dh = static_cast<ULONG>(dr->bottom - dr->top);
  if (dw < width) width = dw;
  if (dh < height) height = dh;
  // The source limit is applied first and its result is then limited by the destination, so one
  // width serves both surfaces.
  width = ulHwl6Clip(dx, ulHwl6Clip(sx, width, sa->pitch), da->pitch);
  height = ulHwl6Clip(dy, ulHwl6Clip(sy, height, sa->height), da->height);
  const ULONG slices = sa->numSlices < da->numSlices ? sa->numSlices : da->numSlices;
  const ULONG samples = sa->numSamples < da->numSamples ? sa->numSamples : da->numSamples;
  const ULONG b = sa->bitsPerElement;
  // Guards the division that follows.
  if (!b) return 0;
  // Elements per 8-byte step: 2 for 32 bits, 8 for 8 bits. It is 0 for elements above 64 bits, so
  // the list of accepted sizes in the next condition must stay ahead of the remainders by r.
  const ULONG r = 64 / b;
  // The wide path looks up the address of the first of r elements and moves 8 bytes from there, so
  // it relies on those r neighbours being adjacent. That is why both starts and the width must be
  // multiples of r; a width of 5 with r = 2 falls back to single elements.
  const bool wide = !sa->isDepth && !da->isDepth && da->bitsPerElement == b && (b == 8 || b == 16 || b == 32 || b == 64) &&
                    sx % r == 0 && dx % r == 0 && width % r == 0;
  ULONG steps = 0;
  for (ULONG m = 0; m < samples; ++m) {
    for (ULONG z = 0; z < slices; ++z) {
      for (ULONG y = 0; y < height; ++y) {
        for (ULONG x = 0; x < width; x += wide ? r : 1) {
          sa->x = sx + x, sa->y = sy + y, sa->slice = z, sa->sample = m;
          da->x = dx + x, da->y = dy + y, da->slice = z, da->sample = m;
          if (wide) {
            ULONG so = 0, sb = 0, doff = 0, db = 0;
            // Both addresses must be valid before anything moves; a refused step is passed over
            // and the loop goes on.
            if (bElementAt(device, sa, 8, src->ulMemoryBytes, &so, &sb) &&
                bElementAt(device, da, 8, dst->ulMemoryBytes, &doff, &db)) {
              std::memcpy(dst->pbMemory + doff, src->pbMemory + so, 8);
            }
            // Counted even when the step was refused, so the result gives the clipped size of the
            // job and not the amount moved.
            ++steps;
          } else {
            // Holds up to a 128-bit element. It is cleared for each element, so a source element
            // that cannot be read is written as zeros and not as its predecessor's value.
            BYTE buffer[16] = {};
            lHwl6ElementRead(device, sa, buffer, src->pbMemory, src->ulMemoryBytes);
            lHwl6ElementWrite(device, da, buffer, dst->pbMemory, dst->ulMemoryBytes);
          }
        }
      }
    }
  }
  // Both forms count elements: 8 by 4 elements of 32 bits, one slice and one sample, take 16 wide
  // steps, and 2 * 16 = 32 = 8 * 4.
  return static_cast<LONG>(wide ? r * steps : width * height * slices * samples);
}

HRESULT dHwl6SplitSwizzle(SurfRecord* s, DeviceRecord* device, ULONG* part1, ULONG* part2) {
  *part1 = *part2 = 0;
  SurfAddrCalc* calc = pCalc(device);
  // Both outputs were zeroed beforehand, so they hold 0 on either failure return.
  if (!calc) return kInternalError;
  SurfAddrTileInfo tile{};
  SurfAddrSplitSwizzleIn in{};
  SurfAddrSplitSwizzleOut out{};
  in.size = sizeof(in);
  in.swizzle = s->ulTileWord;
  in.pTileInfo = &tile;
  in.tileIndex = -1;
  out.size = sizeof(out);
  if (calc->SplitSwizzleEntry(&in, &out) != SURFADDR_OK) return kInternalError;
  *part1 = out.bankSwizzle;
  *part2 = out.pipeSwizzle;
  return S_OK;
}

// ---- the tiled/linear copy ----

LONG lHwl6TiledLinearCopyRect(Hwl6LinearCopyRequest* r, DeviceRecord* device) {
  // Works element by element through the CPU mapping, in the direction ulFlags names. The result
  // is 0 on each return, including the early ones, so it says nothing about success.
  SurfRecord* s = r->pSurf;
  if (!s || !r->pbMemory) return 0;
  Hwl6TexelAccess access;
  // The access description is built from the surface anew on each call, which lets bCpuRetile
  // change the surface's tile words between two calls that share one request.
  vHwl6TexelAccessInit(&access, s, device);
  BYTE* mapped = pHwl6MapForCpu(s, device);
  if (!mapped) return 0;
  Hwl6TexelContext ctx = {device, mapped, &access, s->ulSize};
  ULONG e = r->ulBpp / 8;
  ULONG width = r->ulWidth, sx = r->ulSurfX, mx = r->ulMemX;
  const ULONG f = ulHwl6FourccOf(s);
  if (bHwl6BlockFourcc(f)) {
    // Horizontal values of block formats are divided by the block size in bytes. For DXT1, a width
    // of 256 at x = 64 becomes 32 blocks starting at block 8, each moved as one 8-byte element.
    e = (f == FOURCC_DXT1 || f == FOURCC_ZYN1) ? 8 : 16;
    width /= e, sx /= e, mx /= e;
  } else if (pHwl6Words(s)->ulTexFormat == 37) {
    // One step moves a single byte and stands for eight units of width, so a width of 64 takes 8
    // steps.
    e = 1;
    width /= 8;
  }
  // The rectangle stays inside the surface; the caller's image must hold the rows it names.
  width = ulHwl6Clip(sx, width, access.pitch);
  const ULONG height = ulHwl6Clip(r->ulSurfY, r->ulHeight, access.height);
  const ULONG slices = ulHwl6Clip(r->ulSurfSlice, r->ulSlices, access.numSlices);
  const bool read = (r->ulFlags & HWL6_COPY_TO_MEMORY) != 0;
  // mx was divided by e for block formats, so mx * e gives a byte offset rounded down to a whole
  // block: 70 with 8-byte blocks becomes 8 * 8 = 64.
  BYTE* start = r->pbMemory + mx * e + r->ulMemSlice * r->ulMemSlicePitch + r->ulMemY * r->ulMemPitch;
  for (ULONG z = 0; z < slices; ++z) {
    for (ULONG y = 0; y < height; ++y) {
      // Each row starts from the pitches and not from where the last one ended, so padding in the
      // caller's image is stepped over.
      BYTE* p = start + z * r->ulMemSlicePitch + y * r->ulMemPitch;
      for (ULONG x = 0; x < width; ++x, p += e) {
        if (read) {
          lHwl6ReadTexel(p, sx + x, r->ulSurfY + y, r->ulSurfSlice + z, 0, &ctx);
        } else {
          lHwl6WriteTexel(p, sx + x, r->ulSurfY + y, r->ulSurfSlice + z, 0, &ctx);
        }
      }
    }
  }
  // Pairs with pHwl6MapForCpu; the early returns above happen before a mapping exists, so they owe
  // no unlock.
  vHwl6UnlockForCpu(s, device);
  return 0;
}

// Turns an upload request into a linear copy of a single slice. A request without a destination or
// source bits is answered with S_OK and copies nothing.
extern "C" HRESULT APIENTRY dHwl6TiledLinearCopy(DeviceRecord* device, PVOID request) {
  auto* q = static_cast<DdUploadRequest*>(request);
  if (!q || !q->pDst || !q->pbSrc) return S_OK;
  // Zeroing leaves ulFlags without HWL6_COPY_TO_MEMORY, so the copy runs from memory to the
  // surface.
  Hwl6LinearCopyRequest r{};
  r.ulSurfX = q->ulDstLeft, r.ulSurfY = q->ulDstTop;
  r.ulMemX = q->ulSrcLeft, r.ulMemY = q->ulSrcTop;
  r.ulWidth = q->ulWidth, r.ulHeight = q->ulHeight;
  r.ulSlices = 1;
  r.pSurf = q->pDst;
  r.pbMemory = q->pbSrc;
  r.ulMemPitch = q->ulSrcPitch;
  r.ulBpp = q->ulBpp;
  // When the caller names its image's extent, nothing past it is read.
  if (q->ulSrcWidth) r.ulWidth = ulHwl6Clip(r.ulMemX, r.ulWidth, q->ulSrcWidth);
  // With a source height of 100, a copy of 20 rows from row 90 is cut to 10. A height of 0 means
  // the caller gave no limit.
  if (q->ulSrcHeight) r.ulHeight = ulHwl6Clip(r.ulMemY, r.ulHeight, q->ulSrcHeight);
  lHwl6TiledLinearCopyRect(&r, device);
  return S_OK;
}

// ---- linear-copy CPU access ----

namespace {

// The choice depends on current device state, so it can differ between begin and end;
// bHwl6CpuCopyEnd therefore looks for a CPU image first.
bool bGpuPath(const DeviceRecord* device, const SurfRecord* s) {
  return pHwl6Words(const_cast<SurfRecord*>(s))->ulTexFormat == 1 && !(s->ulCaps2 & DDSCAPS2_VOLUME) &&
         !device->Ks.bEmuActive;
}

// Creates a plain offscreen surface of the same size and pixel format to hold the contents between
// two GPU copies. Null means none could be made, and the caller must then take a CPU route;
// otherwise the caller destroys it.
SurfRecord* pTemporary(DeviceRecord* device, SurfRecord* s) {
  InternalSurfDesc d{};
  d.ulWidth = s->ulWidth;
  d.ulHeight = s->ulHeight;
  d.ulDepth = 1;
  d.PixelFormat = s->PixelFormat;
  d.lCaps = DDSCAPS_OFFSCREENPLAIN;
  // Entry 0 is the number of placements that follow, listed in order of preference.
  ULONG list[9] = {4, PLACEMENT_LOCAL_INVISIBLE, PLACEMENT_LOCAL, PLACEMENT_NONLOCAL, PLACEMENT_CACHED};
  vHwlDropNonLocal(list, device);
  // Taken from the list after vHwlDropNonLocal, since that call may have shortened it.
  d.ulKindCount = list[0];
  for (ULONG i = 0; i < list[0]; ++i) d.alKind[i] = static_cast<LONG>(list[1 + i]);
  return pSurfCreateInternal(device, &d);
}

// The two layout words that ViewLinear overwrites, kept so that vRestore can put them back.
struct LinearView {
  ULONG swizzle, mode;
};
// Makes the surface record describe its memory as linear without moving any data. The caller must
// pass the result to vRestore, or later accesses would use the wrong layout.
LinearView ViewLinear(SurfRecord* s) {
  Hwl6SurfWords* w = pHwl6Words(s);
  const LinearView saved = {s->ulTileWord, w->ulLibTileMode};
  s->ulTileWord = 0;
  // A pitch of 1024 is a multiple of 256 and gives mode 1; 1000 leaves 232 and gives mode 0, for
  // which dHwl6SurfaceRectCopy also sets a copy flag.
  w->ulLibTileMode = s->ulPitch % 256 ? 0 : 1;
  return saved;
}
void vRestore(SurfRecord* s, const LinearView& v) {
  s->ulTileWord = v.swizzle;
  pHwl6Words(s)->ulLibTileMode = v.mode;
}

// Describes the full surface, including the padding up to its pitch, and an image laid out with
// the surface's own pitches. A slice count of 0 is treated as 1.
Hwl6LinearCopyRequest WholeRequest(SurfRecord* s, BYTE* image, ULONG flags) {
  Hwl6LinearCopyRequest r{};
  r.ulFlags = flags;
  r.ulWidth = s->ulPitchPixels;
  r.ulHeight = s->ulRows;
  r.ulSlices = s->ulSlices ? s->ulSlices : 1;
  r.pSurf = s;
  r.pbMemory = image;
  r.ulMemPitch = s->ulPitch;
  r.ulMemSlicePitch = s->ulSliceWord;
  r.ulBpp = s->ulBpp;
  return r;
}

// The CPU-copy image goes where the device core's lock finds the caller's view of the surface, so
// the caller reads and writes the linear image that slot 15 tiles again; null while there is none.
BYTE*& CpuImage(SurfRecord* s) { return s->pbShadowUserMem; }

// The user-memory image must hold every row the whole-surface request names.
bool bImageFits(const SurfRecord* s) {
  const ULONGLONG rows = ULONGLONG{s->ulPitch} * s->ulRows;
  const ULONG slices = s->ulSlices ? s->ulSlices : 1;
  // The last slice needs just its rows and not a full slice pitch. Pitch 256, 64 rows, slice pitch
  // 20480 and 3 slices need 2 * 20480 + 16384 = 57344 bytes. The sums are 64-bit so that large
  // surfaces do not wrap and appear to fit.
  const ULONGLONG need = slices > 1 ? ULONGLONG{s->ulSliceWord} * (slices - 1) + rows : rows;
  return need <= s->ulSize;
}

BOOL bCpuBegin(DeviceRecord* device, SurfRecord* s) {
  if (s->ulKind == PLACEMENT_LOCAL_INVISIBLE || !s->ulSize || !bImageFits(s)) return FALSE;
  // A surface already viewed through an image keeps it: reading it again would drop what the
  // holder wrote there.
  if (CpuImage(s)) return TRUE;
  auto* image = static_cast<BYTE*>(EngAllocUserMem(s->ulSize, kTag));
  if (!image) return FALSE;
  // Elements that the copy clips or cannot read then show as zero in the image.
  std::memset(image, 0, s->ulSize);
  CpuImage(s) = image;
  Hwl6LinearCopyRequest r = WholeRequest(s, image, HWL6_COPY_TO_MEMORY);
  lHwl6TiledLinearCopyRect(&r, device);
  return TRUE;
}

// Tiles the image back into the surface and frees it. FALSE means there was no image, so nothing
// was written.
BOOL bCpuEnd(DeviceRecord* device, SurfRecord* s) {
  BYTE* image = CpuImage(s);
  if (!image) return FALSE;
  Hwl6LinearCopyRequest r = WholeRequest(s, image, 0);
  lHwl6TiledLinearCopyRect(&r, device);
  EngFreeUserMem(image);
  // Without this reset the next bCpuBegin would take the freed block for a live image and return
  // TRUE.
  CpuImage(s) = nullptr;
  return TRUE;
}

// The surface's memory holds the linear image: read it as linear, write it back through the tiled
// layout. Used when the GPU path has no temporary surface, so that the contents are never left linear.
BOOL bCpuRetile(DeviceRecord* device, SurfRecord* s) {
  if (!s->ulSize || !bImageFits(s)) return FALSE;
  auto* image = static_cast<BYTE*>(EngAllocUserMem(s->ulSize, kTag));
  if (!image) return FALSE;
  std::memset(image, 0, s->ulSize);
  // The view changes after the last early return, so no failure can leave the record marked
  // linear.
  const LinearView saved = ViewLinear(s);
  Hwl6LinearCopyRequest r = WholeRequest(s, image, HWL6_COPY_TO_MEMORY);
  lHwl6TiledLinearCopyRect(&r, device);
  vRestore(s, saved);
  // The tiled view is back in place, so the same request with its direction reversed writes the
  // image through the real layout.
  r.ulFlags = 0;
  lHwl6TiledLinearCopyRect(&r, device);
  EngFreeUserMem(image);
  return TRUE;
}

}  // namespace

// On the GPU path the contents go to a temporary and come back while the surface is viewed as
// linear, because one copy cannot rearrange a surface onto itself. Afterwards the memory is linear
// although the record again names the tiled layout, until bHwl6CpuCopyEnd reverses it.
BOOL bHwl6CpuCopyBegin(DeviceRecord* device, SurfRecord* s) {
  if (bGpuPath(device, s)) {
    if (SurfRecord* temp = pTemporary(device, s)) {
      dHwl6SurfaceRectCopy(temp, device, s, nullptr, nullptr);
      const LinearView saved = ViewLinear(s);
      dHwl6SurfaceRectCopy(s, device, temp, nullptr, nullptr);
      vRestore(s, saved);
      // The commands that use the temporary are kicked off before it is destroyed.
      vCmdBufKick(device);
      vSurfDestroyInternal(temp, device);
      return TRUE;
    }
  }
  // Reached when the GPU path does not apply or no temporary could be made.
  return bCpuBegin(device, s);
}

BOOL bHwl6CpuCopyEnd(DeviceRecord* device, SurfRecord* s) {
  // A CPU-path image is written back whichever path would be chosen now.
  if (CpuImage(s)) return bCpuEnd(device, s);
  if (!bGpuPath(device, s)) return FALSE;
  SurfRecord* temp = pTemporary(device, s);
  // The GPU path of begin left the memory linear, so it must still be tiled again here even
  // without a temporary.
  if (!temp) return bCpuRetile(device, s);
  // Mirror image of begin: here the linear view covers the first copy, where the surface is the
  // source, and the second copy writes through the restored tiled layout.
  const LinearView saved = ViewLinear(s);
  dHwl6SurfaceRectCopy(temp, device, s, nullptr, nullptr);
  vRestore(s, saved);
  dHwl6SurfaceRectCopy(s, device, temp, nullptr, nullptr);
  vCmdBufKick(device);
  vSurfDestroyInternal(temp, device);
  return TRUE;
}

// ---- the GPU rectangle copy ----

void dHwl6SurfaceRectCopy(SurfRecord* dst, DeviceRecord* device, SurfRecord* src, const RECTL* srcRect,
                          const RECTL* dstRect) {
  HwlRequestBuffer buf;
  // Without a request buffer the function returns with nothing copied, and the caller is not told.
  if (!bHwlTakeRequest(device, sizeof(BltCopyRequest), &buf)) return;
  auto* req = static_cast<BltCopyRequest*>(buf.pv);
  // A null rectangle stands for the whole surface, on either side.
  req->SrcRect = srcRect ? BltRect{srcRect->left, srcRect->top, srcRect->right, srcRect->bottom}
                         : BltRect{0, 0, static_cast<LONG>(src->ulWidth), static_cast<LONG>(src->ulHeight)};
  req->DstRect = dstRect ? BltRect{dstRect->left, dstRect->top, dstRect->right, dstRect->bottom}
                         : BltRect{0, 0, static_cast<LONG>(dst->ulWidth), static_cast<LONG>(dst->ulHeight)};
  const ULONG ss = ulCopyShift(src), ds = ulCopyShift(dst);
  // Each side uses its own shift, since source and destination may differ in format.
  req->SrcRect.left >>= ss, req->SrcRect.right >>= ss;
  req->DstRect.left >>= ds, req->DstRect.right >>= ds;
  BltCopyDesc& c = req->Desc;
  vHwl6FillBltSurfaceDesc(src, &c.Src, device, 0, 0);
  vHwl6FillBltSurfaceDesc(dst, &c.Dst, device, 0, 0);
  const Hwl6SurfWords* sw = pHwl6Words(src);
  const Hwl6SurfWords* dw = pHwl6Words(dst);
  // With equal formats and no compressed depth, both descriptors take a format picked from the
  // bits per pixel. This has to follow the two fill calls, whose formats it replaces.
  if (sw->ulHwFormat == dw->ulHwFormat && !bHwl6DepthCompressed(src) && !bHwl6DepthCompressed(dst)) {
    c.Src.Format = ulBltFormatForBpp(src->ulBpp, sw->ulHwFormat);
    c.Dst.Format = ulBltFormatForBpp(dst->ulBpp, dw->ulHwFormat);
  }
  if (sw->ulLibTileMode == 0 || dw->ulLibTileMode == 0) c.Flags |= 0x200;
  c.RectCount = 1;
  // The descriptor points at rectangles inside the request buffer itself, so the buffer may be
  // released only after the copy call has returned.
  c.SrcRects = &req->SrcRect;
  c.DstRects = &req->DstRect;
  c.WriteMask = 15;
  ulHwl6BltCopy(device, &c);
  vHwl6RequestReemit(device);
  vHwlReleaseRequest(device, &buf);
}

// ---- depth metadata ----

namespace {
// The decompress request of a depth expand of `kind` for the surface; the library's status.
ULONG ulDecompress(DeviceRecord* device, SurfRecord* s, ULONG kind) {
  auto* req = static_cast<BltDecompressRequest*>(pHwAlloc(device, sizeof(BltDecompressRequest)));
  // Status 2 stands for a failed allocation, and 1 further down for a missing library handle;
  // otherwise the library's own status is passed on.
  if (!req) return 2;
  req->Flags = 1;
  req->Kind = kind;
  vHwl6FillBltSurfaceDesc(s, &req->Surface, device, 0, 0);
  if (s->ulSurfFlags2 & 0x10) req->Surface.Flags |= 0x80;
  BltLibHandle h = hBlt(device);
  const ULONG status = h ? dBltLibDecompress(h, req) : 1;
  vHwFree(req, device);
  return status;
}
}  // namespace

// ---- per-GPU bookkeeping of the expands ----
namespace {
constexpr ULONG kSplitFrame = 2, kAfrActive = 1;
// The device keeps no surface-tracking word of its own: GPUs keep copies of their own, and so need
// the bookkeeping, in the alternate-frame mode, as in family 8's expand.
bool bPerGpuTracking(const DeviceRecord* d) { return d->ulAfrMode == kAfrActive; }
bool bSplitOrAfr(const DeviceRecord* d) { return d->ulMgpuMode == kSplitFrame || d->ulAfrMode == kAfrActive; }
// Returns the mask of GPUs now addressed, and never 0: outside split-frame and alternate-frame
// modes, with an empty top entry or with a depth outside the stack, it is 1, the first GPU.
ULONG ulCurrentGpus(const DeviceRecord* d) {
  if (!bSplitOrAfr(d)) return 1;
  const GpuMaskStack& st = d->MaskStack;
  const ULONG top = st.lDepth >= 0 && st.lDepth < GPU_MASK_STACK_ENTRIES ? st.aulEntry[st.lDepth] : 0;
  return top ? top : 1;
}
// The stack keeps no lock word, so every push of these operations is popped in the same call.
void vPopApply(DeviceRecord* d) { vCmdBufSetGpuMask(d, ulMgpuPopMask(d)); }
}  // namespace

void vMgpuTexClearStale(DeviceRecord* device, SurfRecord* texture);

ULONG dHwl6DepthDecompress(DeviceRecord* device, SurfRecord* s) {
  const ULONG status = ulDecompress(device, s, 1);
  // Requested whatever the status, so a failed decompress also leads to a re-emit.
  vHwl6RequestReemit(device);
  return status;
}

void vHwl6DepthDecompressForGpus(SurfRecord* s, DeviceRecord* device) {
  ULONG a = 0;
  if (bPerGpuTracking(device)) {
    // Narrows the work to GPUs that are both current and named by ulHwlGpuExpand: current 2 and
    // expand 3 give 2. An empty result means there is nothing to do.
    a = ulCurrentGpus(device) & ulHwlGpuExpand(s);
    if (!a) return;
    vMgpuPushMask(device, a);
  }
  dHwl6DepthDecompress(device, s);
  // Here a = 0 means that per-GPU tracking is off, so no mask was pushed and none may be popped.
  if (!a) return;
  vMgpuTexClearStale(device, s);
  vPopApply(device);
}

void vHwl6DepthPrepareForRead(DeviceRecord* device, SurfRecord* s) {
  Hwl6SurfWords* w = pHwl6Words(s);
  const ULONG format = w->ulRenderFormat;
  const bool compressed = (s->ulSurfFlags & HWL6_SURF_META_DIRTY) && bHwl6FormatSupported(s, device);
  // Render formats 2, 3 and 5 go on to the expand even when the surface is not marked dirty; the
  // others need work only while compressed.
  if (!compressed && format != 2 && format != 3 && format != 5) return;
  if (format == 1 || format == 6 || format == 7) {
    // Decompressed once already: only GPUs that have not expanded it may still need it.
    if ((w->ulFormatMarks & HWL6_MARK_DEPTH_DECOMPRESSED) &&
        (!bSplitOrAfr(device) || !(ulCurrentGpus(device) & ~w->ulGpuExpanded))) {
      return;
    }
    // Formats 1, 6 and 7 take this decompress and are marked for it, while the remaining ones fall
    // through to bHwl6DepthExpand.
    vHwl6DepthDecompressForGpus(s, device);
    w->ulFormatMarks |= HWL6_MARK_DEPTH_DECOMPRESSED;
    return;
  }
  bHwl6DepthExpand(device, s);
}

// A nonzero expand runs a decompress of kind 2. Zero runs a self copy in which the surface is both
// source and depth target, the source being described as non-depth.
void vHwl6DepthMetadataPass(ULONG expand, DeviceRecord* device, SurfRecord* s) {
  BltLibHandle h = hBlt(device);
  if (expand) {
    ulDecompress(device, s, 2);
  } else {
    auto* req = static_cast<BltSelfCopyRequest*>(pHwAlloc(device, sizeof(BltSelfCopyRequest)));
    if (req) {
      vHwl6FillBltSurfaceDesc(s, &req->Src, device, 0, 0);
      vHwl6FillBltSurfaceDesc(s, &req->DepthTarget, device, 0, 0);
      req->Src.IsDepth = 0;
      const Hwl6Settings* t = pHwl6Settings(device);
      if (t && (t->ulDbWorkArounds & (1u << 21))) req->DepthTarget.Flags &= ~1u;
      // Without a library handle the copy is skipped, but the request is still freed.
      if (h) dBltLibSelfCopy(h, req);
      vHwFree(req, device);
    }
  }
  vHwl6RequestReemit(device);
}

// Returns TRUE only when the pass was run. With per-GPU tracking ulGpuExpanded decides, otherwise
// the single expanded mark does.
BOOL bHwl6DepthExpand(DeviceRecord* device, SurfRecord* s) {
  Hwl6SurfWords* w = pHwl6Words(s);
  ULONG a = 0;
  if (bPerGpuTracking(device)) {
    // Keeps the current GPUs that have not expanded yet: current 3 with 1 already done leaves 2.
    // The 0xFF limits the mask to eight GPUs.
    a = ulCurrentGpus(device) & ~w->ulGpuExpanded & 0xFF;
    if (!a) return FALSE;
    vMgpuPushMask(device, a);
  } else if (w->ulFormatMarks & HWL6_MARK_DEPTH_EXPANDED) {
    return FALSE;
  }
  vHwl6DepthMetadataPass(1, device, s);
  w->ulFormatMarks |= HWL6_MARK_DEPTH_EXPANDED;
  if (a) {
    vPopApply(device);
    w->ulGpuExpanded |= a;
  }
  // With the flag gone, vHwl6DepthPrepareForRead no longer counts the surface as compressed.
  s->ulSurfFlags &= ~HWL6_SURF_META_DIRTY;
  vHwl6MarkDepthTexturesDirty(device->D3d.pCurrentContext, s);
  return TRUE;
}

void vHwl6DepthRecompressIfCurrent(SurfRecord* s, DeviceRecord* device) {
  auto* ctx = static_cast<D3dContext*>(s->pOwnerContext);
  // A surface without an owner context counts as current and is recompressed.
  SurfRecord* depth = ctx ? ctx->pDepth : s;
  if (depth && (depth->ulSurfFlags & SURF_FLAG_MSAA_COMPANION) && depth->pMsaaCompanion) {
    // For a multisample companion the comparison uses entry 3 of the companion's pointer table,
    // not the bound surface itself.
    depth = static_cast<SurfRecord**>(depth->pMsaaCompanion)[3];
  }
  if (depth == s) vHwl6DepthRecompress(device, s);
}

void vHwl6DepthRecompress(DeviceRecord* device, SurfRecord* s) {
  Hwl6SurfWords* w = pHwl6Words(s);
  ULONG a = 0;
  if (bPerGpuTracking(device)) {
    // The reverse of the expand: only current GPUs that hold an expanded copy are handled. Current
    // 2 with 3 expanded gives 2, and ulGpuExpanded ends as 1.
    a = ulCurrentGpus(device) & w->ulGpuExpanded;
    if (!a) return;
    vMgpuPushMask(device, a);
  } else if (!(w->ulFormatMarks & HWL6_MARK_DEPTH_EXPANDED)) {
    return;
  }
  vHwl6DepthMetadataPass(0, device, s);
  w->ulFormatMarks &= ~HWL6_MARK_DEPTH_EXPANDED;
  if (a) {
    vPopApply(device);
    w->ulGpuExpanded &= ~a;
  }
  vHwl6MarkDepthTexturesDirty(device->D3d.pCurrentContext, s);
}
