// The chip's surface operations: register images, register sets, fills and copies, the copy by
// registers and surface layouts through the client callback or the address library.
#include <cstring>
#include <initializer_list>
#include <new>

#include "addrlib/surfaddr_rev2.h"
#include "cmmqs_chip.h"
#include "cmmqs_device.h"
#include "cmmqs_memory_manager.h"
#include "cmmqs_ring.h"

namespace {

bool lineA(const CmmqsChip* c) { return c->line == CmmqsChipLine::A; }
bool lineC(const CmmqsChip* c) { return c->line == CmmqsChipLine::C; }
ULONG lo(ULONGLONG v) { return static_cast<ULONG>(v); }
ULONG hi(ULONGLONG v) { return static_cast<ULONG>(v >> 32); }

constexpr BYTE kBitsPerElement[64] = {
    1,  1,  8,  16, 16, 16, 32, 32, 8,  8,  16, 16, 16, 0, 32, 16, 16, 32, 4,  8,  8,  0,
    32, 32, 16, 32, 64, 16, 32, 64, 16, 32, 32, 32, 64, 128, 32, 64, 128, 8, 16, 16, 32, 8,
    8,  16, 16, 16, 32, 8,  32, 4,  8,  8,  40,
};

// The codes are already in place at bit 7 of the register word, one step of 128 for each doubling
// from 16 bits, so 64 bits gives 3 * 128 = 384. All other sizes, 8 bits among them, give 0.
ULONG elementSizeCode(ULONG bits) {
  switch (bits) {
    case 16: return 128;
    case 32: return 256;
    case 64: return 384;
    case 128: return 512;
    default: return 0;
  }
}

}  // namespace

// Indexes past the end of the table answer 0 instead of reading beyond it. Entries that the
// initialiser leaves out are 0 as well, so a caller can't tell an unlisted format from one out of
// range.
ULONG ulCmmqsRegisterFormatBits(ULONG formatIndex) { return formatIndex < 64 ? kBitsPerElement[formatIndex] : 0; }

// Checks the request first and writes the image only when it is accepted, so a refusal leaves the
// caller's image as it was. Word 0 is the enable mark that vCmmqsChipProgramSurfaceRegisterSet
// tests, words 1 to 5 hold register values, and word 6 stays 0.
ULONG ulCmmqsChipComputeSurfaceRegisters(CmmqsChip* chip, const CmmqsSurfaceRegisterRequest* in, ULONG image[7]) {
  // The lower bound is tested first because the unsigned subtraction after it would wrap for an
  // address below the window.
  if (in->address < in->windowStart || in->address - in->windowStart >= in->windowSize)
    return CMMQS_REGISTERS_OUTSIDE_WINDOW;
  ULONGLONG size = ULONGLONG(in->pitch) * in->height;
  // A slice count of 0 means a plain surface: it is sized as one slice, and the slice offset below
  // is not applied.
  ULONGLONG slices = in->slices ? in->slices : 1;
  ULONGLONG base = in->address - in->windowStart;
  if (in->slices) base += ULONGLONG(in->slice) * in->sliceStride;
  // The manager accepts a size that is not empty and stays inside the window.
  if (!size || base + size * slices > in->windowSize) return CMMQS_REGISTERS_SIZE_REFUSED;
  ULONG bits = ulCmmqsRegisterFormatBits(in->formatIndex);
  // On line A an 8-bit format needs the top bit of capability word 7.
  if (lineA(chip) && bits == 8 && !(chip->caps[7] & 0x80000000)) return CMMQS_REGISTERS_FORMAT_REFUSED;
  std::memset(image, 0, 7 * sizeof(ULONG));
  image[0] = 7;
  ULONGLONG end = base + size * slices;
  image[2] = static_cast<ULONG>(base >> 8);
  // The limit is the last 256-byte block inside the surface, not the one after it: base 0x100000
  // with 0x10000 bytes ends at 0x110000, which gives 0x1100 - 1 = 0x10FF.
  image[3] = ((static_cast<ULONG>(end >> 8)) - 1) & 0xFFFFFF;
  // Line A keeps the full block number, while the other lines cut the base to 40 bits and the
  // finished word to 28 bits.
  image[4] = lineA(chip) ? (static_cast<ULONG>(base >> 8) | in->swizzle)
                         : ((static_cast<ULONG>((base & 0xFFFFFFFFFFull) >> 8) | in->swizzle) & 0x0FFFFFFF);
  image[1] = (in->locationCode & 0xF) * 2 + elementSizeCode(bits);
  if (lineC(chip)) {
    // Four two-bit fields fill bits 20 to 27, and the three-bit field after them sits just below
    // at bits 17 to 19.
    for (ULONG i = 0; i < 4; ++i) image[1] |= (in->tiling[i] & 3) << (20 + 2 * i);
    image[1] |= (in->tilingField & 7) << 17;
  }
  // Both fields count from zero in units of 8: a pitch of 1024 and a height of 768 give 1024 / 8 -
  // 1 = 127 and 128 * 96 - 1 = 12287.
  ULONG pitchField = in->pitch / 8 - 1;
  ULONG sliceField = in->pitch / 8 * (in->height / 8) - 1;
  // Line C has one more bit in each field, so the second one starts at bit 11 there and at bit 10
  // on the other lines.
  image[5] = lineC(chip) ? (pitchField & 0x7FF) | (sliceField & 0x1FFFFF) << 11
                         : (pitchField & 0x3FF) | (sliceField & 0xFFFFF) << 10;
  return 0;
}

// Writes one register set from an image made by ulCmmqsChipComputeSurfaceRegisters. A null image,
// or one whose word 0 is 0, takes the disabling order.
void vCmmqsChipProgramSurfaceRegisterSet(CmmqsChip* chip, ULONG n, const ULONG* image) {
  static const ULONG kEmpty[7] = {};
  if (!image) image = kEmpty;
  // Sets lie 24 bytes apart, so set 2 starts at 0x2C14 + 48 = 0x2C44.
  ULONG at = 0x2C14 + 24 * n;
  bool enable = image[0] != 0;
  if (lineA(chip)) {
    vCmmqsChipWriteRegister(chip, 0x5480, 1);
    // The register at offset 4 is written last when enabling and cleared first when disabling. A
    // new value there arrives only after its companion word, and an old one is gone before that
    // word changes.
    if (enable) {
      vCmmqsChipWriteRegister(chip, at, image[1]);
      vCmmqsChipWriteRegister(chip, at + 4, image[2]);
    } else {
      vCmmqsChipWriteRegister(chip, at + 4, 0);
      vCmmqsChipWriteRegister(chip, at, image[1]);
    }
  } else {
    // When disabling, the register at offset 4 is cleared before the other words change. When
    // enabling, it is written after them all.
    if (!enable) vCmmqsChipWriteRegister(chip, at + 4, 0);
    vCmmqsChipWriteRegister(chip, at + 12, image[4]);
    vCmmqsChipWriteRegister(chip, at + 16, image[5]);
    vCmmqsChipWriteRegister(chip, at + 8, image[3]);
    vCmmqsChipWriteRegister(chip, at, image[1]);
    vCmmqsChipWriteRegister(chip, at + 4, image[2]);
  }
  // The read comes after the last write to the set, and its result is kept in the chip record.
  chip->scratchWord = ulCmmqsChipReadRegister(chip, at);
}

// --- Fills and copies --------------------------------------------------------------------

namespace {

// The low ten bits hold the pitch in units of 8 less one, and the field from bit 10 holds the area
// in units of 64 less one. For 1024 by 768 these are 127 and 12287; bit 31 is always set.
ULONG destinationPitchWord(const CmmqsChipFill* f) {
  return ((f->pitch / 8 - 1) & 0x3FF) | (((f->pitch * f->height) / 64 - 1) & 0x1FFFFF) << 10 | 0x80000000;
}

// Only the fill uses this zero base for an unplaced surface or placement kind 3; the line A copy
// puts the destination address in directly.
ULONG destinationBase(const CmmqsChipFill* f) {
  return !f->placed || f->placementKind == 3 ? 0 : static_cast<ULONG>(f->destination >> 8);
}

// Repeats a narrow value across the dword: 0xAB at 8 bits becomes 0xABABABAB, and 0x1234 at 16
// bits becomes 0x12341234. At other depths the value is used unchanged.
ULONG pattern(ULONG bits, ULONG value) {
  if (bits == 8) return (value & 0xFF) * 0x01010101u;
  if (bits == 16) return (value & 0xFFFF) * 0x00010001u;
  return value;
}

// Rounds up, so one byte more than a full step costs a second step; 0 bytes gives 0 steps.
ULONG stepsOf(ULONGLONG bytes) { return static_cast<ULONG>((bytes + CMMQS_COPY_STEP_BYTES - 1) / CMMQS_COPY_STEP_BYTES); }

struct Step {
  ULONGLONG source, destination;
  ULONG count;
};

// Step i of a linear fill or copy; a fill's source stays on the pattern dword.
Step stepOf(const CmmqsChipFill* f, ULONG i, bool fill) {
  // The index is widened before the multiplication, so offsets of 4 GB and more do not wrap.
  ULONGLONG offset = ULONGLONG(i) * CMMQS_COPY_STEP_BYTES;
  ULONGLONG left = f->bytes - offset;
  ULONG count = static_cast<ULONG>(left < CMMQS_COPY_STEP_BYTES ? left : CMMQS_COPY_STEP_BYTES);
  return {fill ? f->destination : f->source + offset, f->destination + offset, count};
}

// Lines B and C: the whole surface in steps of at most 0x100000 bytes.
ULONG linear(CmmqsChip* chip, const CmmqsChipFill* f, bool fill) {
  // Answers 0 when the steps were handed over and 1 when there is no ring or no room.
  CmmqsRing* ring = chip->ring;
  if (!ring) return 1;
  if (chip->line == CmmqsChipLine::B) {
    // Line B sends one step with a count of 0 for an empty surface, whereas line C below sends
    // nothing and still succeeds.
    ULONG steps = f->bytes ? stepsOf(f->bytes) : 1;
    for (ULONG i = 0; i < steps; ++i) {
      Step s = stepOf(f, i, fill);
      // Each register header is followed by its value, and the word with the byte count and the
      // control bits comes last, after both addresses. Fill and copy differ only in bit 28 of that
      // word and in the source that stepOf chose.
      const ULONG words[10] = {ulCmmqsType0(0x8600), lo(s.source),      ulCmmqsType0(0x8634), hi(s.source),
                               ulCmmqsType0(0x8604), lo(s.destination), ulCmmqsType0(0x8630), hi(s.destination),
                               ulCmmqsType0(0x8608), s.count | (fill ? 0xD0200000 : 0xC0200000)};
      // Each step is submitted on its own, so a failure here leaves the earlier steps already
      // queued.
      if (!bCmmqsRingSubmitWords(ring, words, 10)) return 1;
    }
    return 0;
  }
  if (!f->bytes) return 0;
  ULONG steps = stepsOf(f->bytes);
  // All steps are reserved as one block of six dwords each, for example 18 dwords for three steps.
  // Lack of room therefore fails before any packet is written. The packet built in the loop must
  // stay at six dwords to match.
  ULONG* at = pCmmqsRingReserve(ring, 6 * steps);
  if (!at) return 1;
  for (ULONG i = 0; i < steps; ++i) {
    Step s = stepOf(f, i, fill);
    *at++ = 0xC0044100;
    *at++ = lo(s.source);
    *at++ = (hi(s.source) & 0xFF) | 0x80000000;
    *at++ = lo(s.destination);
    *at++ = hi(s.destination) & 0xFF;
    *at++ = (s.count & 0x1FFFFF) | (fill ? 1u << 28 : 0);
  }
  // By now the pointer has moved past the last packet, and that end position is what the
  // submission takes.
  ulCmmqsRingSubmit(ring, at, false);
  return 0;
}

// Handed to the hardware at once, as lines B and C do: a group only committed would wait for some
// later submission, and the display path's idle wait after a fill would wait for a drain that
// cannot come.
ULONG rectangle(CmmqsChip* chip, const ULONG* group, ULONG dwords) {
  if (!chip->ring) return 1;
  ULONG* at = pCmmqsRingReserve(chip->ring, dwords);
  if (!at) return 1;
  std::memcpy(at, group, dwords * sizeof(ULONG));
  return ulCmmqsRingSubmit(chip->ring, at + dwords, false) ? 1 : 0;
}

}  // namespace

// On lines B and C the engine fills by copying from a pattern dword at the start of the
// destination; line A gets one packet group with the colour in it instead. Answers 0 on success.
ULONG ulCmmqsChipFillSurface(CmmqsChip* chip, const CmmqsChipFill* f) {
  chip->lastContext = ~0u;
  if (!lineA(chip)) {
    // The pattern must be in memory before the steps are queued, because each step of the fill
    // reads it from the destination's first dword. Without a CPU address nothing is written, and
    // whatever already stands there is spread over the surface.
    if (f->destinationCpu && f->bytes) *f->destinationCpu = pattern(f->bitsPerPixel, f->value);
    return linear(chip, f, true);
  }
  // Nine dwords are filled and sent; the tenth array entry is only zero padding. The first header
  // is followed by three values and the second by four.
  const ULONG group[10] = {0x00022158,
                           destinationPitchWord(f),
                           destinationBase(f),
                           (f->locationCode & 0xF) << 4,
                           0xC0039A00,
                           0x72F030D0 | (f->colourFormat & 0xF) << 8,
                           f->words[0],
                           f->words[1],
                           f->words[2]};
  return rectangle(chip, group, 9);
}

// Lines B and C share the step path with the fill, but here the source advances along with the
// destination. Line A sends a rectangle group built from both pitches.
ULONG ulCmmqsChipCopySurface(CmmqsChip* chip, const CmmqsChipFill* f) {
  chip->lastContext = ~0u;
  if (!lineA(chip)) return linear(chip, f, false);
  ULONG type;
  // Depths of 8, 16 and 32 bits become the codes 2, 4 and 6, while 2, 4, 6 and 7 pass through
  // unchanged. Any other depth queues nothing and answers the depth less two, 22 for 24 bits; that
  // is never 0 here, so it can't be taken for success.
  switch (f->bitsPerPixel) {
    case 8: type = 2; break;
    case 16: type = 4; break;
    case 32: type = 6; break;
    case 2: case 4: case 6: case 7: type = f->bitsPerPixel; break;
    default: return f->bitsPerPixel - 2;
  }
  // The source pitch is in units of 8 less one and starts at bit 8, so 1024 gives 127 << 8 =
  // 0x7F00. The source location code sits below it from bit 3.
  const ULONG group[11] = {0x00042156,
                           (((f->sourcePitch / 8 - 1) << 8) & 0x7FF00) | (f->sourceLocation & 0xF) << 3 | 1,
                           static_cast<ULONG>(f->source >> 8),
                           destinationPitchWord(f),
                           static_cast<ULONG>(f->destination >> 8),
                           (f->locationCode & 0xF) << 4,
                           0xC0039200,
                           0x72CC30F0 | type << 8,
                           f->words[0],
                           f->words[1],
                           f->words[2]};
  return rectangle(chip, group, 11);
}

// Copies without the ring: the CPU writes the registers for each step and polls until the chip is
// idle before the next. Zero bytes or a repeat of 0 succeed without a register being touched.
bool bCmmqsChipCopyMemoryByRegisters(CmmqsChip* chip, ULONGLONG source, ULONGLONG destination, ULONGLONG bytes,
                                     ULONG repeat) {
  if (!bytes) return true;
  for (ULONG round = 0; round < repeat; ++round)
    for (ULONGLONG offset = 0; offset < bytes; offset += CMMQS_COPY_STEP_BYTES) {
      ULONGLONG left = bytes - offset;
      ULONG count = static_cast<ULONG>(left < CMMQS_COPY_STEP_BYTES ? left : CMMQS_COPY_STEP_BYTES);
      vCmmqsChipWriteRegister(chip, 0x8600, lo(source + offset));
      vCmmqsChipWriteRegister(chip, 0x8608, lo(destination + offset));
      vCmmqsChipWriteRegister(chip, 0x8604, hi(source + offset));
      vCmmqsChipWriteRegister(chip, 0x860C, hi(destination + offset));
      // The count goes in after both addresses are complete, and the busy poll starts right behind
      // it.
      vCmmqsChipWriteRegister(chip, 0x8610, count & 0x1FFFFF);
      // The read limit starts afresh for each step, so a long copy is not cut short by its length.
      // Running out answers false, with the earlier steps already copied.
      ULONG reads = 0;
      while (ulCmmqsChipReadRegister(chip, 0x8680) & 0x80000000)
        if (++reads >= CMMQS_COPY_BUSY_READS) return false;
    }
  return true;
}

// --- Surface layouts -----------------------------------------------------------------------

namespace {

// The allocation does not throw: the library gets null when memory runs out or when it asks for 0
// bytes. It must stay a BYTE array, because libFree releases it with delete[] on that type.
void* libAlloc(const SurfAddrAllocRequest* rq) { return rq && rq->bytes ? new (std::nothrow) BYTE[rq->bytes] : nullptr; }
uint32_t libFree(const SurfAddrFreeRequest* rq) {
  if (rq) delete[] static_cast<BYTE*>(rq->pMem);
  return SURFADDR_OK;
}

// Zero counts as no constraint and yields the other value, which lets the layout loop start from
// 0. Dividing by the common divisor before multiplying keeps the intermediate small: 256 and 384
// share 128, so the result is 2 * 384 = 768.
ULONG lcm(ULONG a, ULONG b) {
  if (!a) return b;
  if (!b) return a;
  ULONG x = a, y = b;
  while (y) {
    ULONG t = x % y;
    x = y;
    y = t;
  }
  return a / x * b;
}

// An alignment of 0 leaves the value as it is; 1000 rounded to 64 gives 1024.
ULONG roundUp(ULONG v, ULONG a) { return a ? (v + a - 1) / a * a : v; }

// Picks the formats whose layout is worked out even when the request already carries one. The
// class is read from bits 8 to 14 and the sub-field from bits 4 to 7, so 0x0500, 0x0B00 and 0x0070
// all qualify.
bool computed(const CmmqsSurfaceLayoutRequest* rq) {
  ULONG cls = (rq->formatWord >> 8) & 0x7F;
  ULONG sub = (rq->formatWord >> 4) & 0xF;
  return cls == 5 || cls == 11 || sub == 7;
}

// The client's surface-information callback takes the command manager's 32-byte surface request
// {size, format flags, format word, width, height, slices, tile mode, swizzle} and fills its 32-byte
// reply {size, pitch in elements, size per row, rows, base alignment, untouched, 64-bit size}; it
// answers nonzero when it laid the surface out.
using LayoutCallback = ULONG(STDCALL*)(ULONG clientContext, const ULONG* request, ULONG* reply);
constexpr ULONG kLayoutRequestBytes = 32;
constexpr ULONG kLayoutReplyBytes = 32;
constexpr ULONG kLayoutFormatIsBits = 0x1;

// The caller must have checked that the client record holds both the context and the routine. The
// reply's pitch is in elements and is turned into bytes here: 1024 elements of 32 bits become
// 4096.
bool askClient(CmmqsChip* chip, const CmmqsSurfaceLayoutRequest* rq, ULONG* alignment, ULONG* pitch, ULONG* height,
               ULONGLONG* size) {
  const ULONG request[8] = {kLayoutRequestBytes, kLayoutFormatIsBits, rq->bitsPerElement, rq->width, rq->height, 1,
                            rq->tileMode, 0};
  ULONG reply[8] = {kLayoutReplyBytes};
  auto fn = reinterpret_cast<LayoutCallback>(static_cast<ULONG_PTR>(chip->clientRecord40[2]));
  // A refusal returns before any output is written, so the caller's earlier values survive.
  if (fn(chip->clientRecord40[1], request, reply) == 0) return false;
  *alignment = reply[4];
  *pitch = reply[1] * rq->bitsPerElement / 8;
  *height = reply[3];
  *size = ULONGLONG(reply[7]) << 32 | reply[6];
  return true;
}

// With a tile record the library writes the five tile parameters it chose into it.
bool askLibrary(CmmqsChip* chip, ULONG tileMode, const CmmqsSurfaceLayoutRequest* rq, SurfAddrSurfaceOutRev2* out,
                SurfAddrTileInfoRev2* tile = nullptr) {
  // Without a library the request fails here, and vCmmqsChipComputeSurfaceLayout keeps the values
  // it already had.
  if (!chip->addressLibrary) return false;
  SurfAddrSurfaceInRev2 in{};
  in.size = sizeof in;
  in.tileMode = tileMode;
  in.bitsPerElement = rq->bitsPerElement;
  in.numSamples = 1;
  // An empty width or height is asked for as 1, so the library is not given a zero dimension.
  in.width = rq->width ? rq->width : 1;
  in.height = rq->height ? rq->height : 1;
  in.numSlices = 1;
  in.pTileInfo = tile;
  std::memset(out, 0, sizeof *out);
  out->size = sizeof *out;
  out->pTileInfo = tile;
  return dSurfAddrSurfaceInfo(chip->addressLibrary, &in, out) == SURFADDR_OK;
}

}  // namespace

// Fills the creation record from the capability words and the chip's tiling registers. On failure
// the stored handle is null, which askLibrary and the destroy routine both test for.
bool bCmmqsChipCreateAddressLibrary(CmmqsChip* chip) {
  const ULONG* caps = chip->caps;
  SurfAddrCreateInfoRev2 info{};
  info.size = SURFADDR_CREATE_SIZE;
  // The tests run in order, so a chip that meets the first condition gets 6 even if the bit for 8
  // is set as well.
  info.family = ((caps[3] & 0x80) || (caps[7] & (1u << 12))) ? 6 : (caps[6] & 4) ? 8 : 0;
  info.chip = chip->familyCode;
  info.revision = chip->revision;
  info.pfnAlloc = libAlloc;
  info.pfnFree = libFree;
  ULONG config = ulCmmqsChipReadRegister(chip, lineC(chip) ? 0x98F8 : 0x98F0);
  ULONG backend = ulCmmqsChipReadRegister(chip, 0x98F4);
  info.tilingConfig = config;
  info.backendConfig = backend;
  info.backendBits = (backend >> 16) & 0xFF;
  if (lineC(chip)) {
    ULONG bank = ulCmmqsChipReadRegister(chip, 0x2760);
    info.tilingConfigNew = ulCmmqsChipReadRegister(chip, 0x98FC);
    // The low two bits are the bank code and the next one is the rank code: a register value of 6
    // gives bank 2 and rank 1.
    info.bankCode = bank & 3;
    info.rankCode = (bank >> 2) & 1;
  }
  SurfAddrCreateOutput out{sizeof out, nullptr};
  if (dSurfAddrCreate(&info, &out) != SURFADDR_OK) out.hLib = nullptr;
  chip->addressLibrary = out.hLib;
  return chip->addressLibrary != nullptr;
}

// Clearing the handle makes a second call harmless and sends later layout requests down the path
// without a library.
void vCmmqsChipDestroyAddressLibrary(CmmqsChip* chip) {
  if (chip->addressLibrary) dSurfAddrDestroy(chip->addressLibrary);
  chip->addressLibrary = nullptr;
}

// Starts from the description's own values, replaces them with those of the client callback or the
// library where these apply, and lets the caller's pitch and height win at the end. A source that
// refuses leaves the earlier values standing, and no error is reported.
void vCmmqsChipComputeSurfaceLayout(CmmqsChip* chip, CmmqsSurfaceLayoutRequest* rq, ULONG pitch, ULONG height) {
  bool forced = computed(rq);
  // The description counts as complete when alignment, pitch and height are all nonzero; the size
  // is not tested. Forced formats never take this way.
  bool given = !forced && rq->alignment && rq->pitch && rq->layoutHeight;
  ULONG alignment = rq->alignment, outPitch = rq->pitch, outHeight = rq->layoutHeight;
  ULONGLONG size = rq->size;
  CmmqsDevice* device = chip->header.device;
  bool libraryOff = device && (device->settings.flags & 0x800000);
  if (given) {
    // The description's own values stand; only the caller's pitch or height below replace them.
  } else if (!lineC(chip)) {
    SurfAddrSurfaceOutRev2 out;
    // The client's callback comes before the library, and its refusal does not fall back to the
    // library.
    if (chip->clientRecord40[1] && chip->clientRecord40[2]) {
      // A refused layout leaves the description's own values.
      askClient(chip, rq, &alignment, &outPitch, &outHeight, &size);
    } else if (!libraryOff && askLibrary(chip, rq->tileMode, rq, &out)) {
      alignment = out.baseAlign;
      outPitch = out.pitch * rq->bitsPerElement / 8;
      outHeight = out.height;
      size = out.surfSize;
    }
  } else if (forced) {
    ULONG base = 0, pitchAlign = 0, heightAlign = 0;
    // Combines the alignments of three tile modes by least common multiple, so that one layout
    // meets the demands of each mode the library answered for. Modes it refuses are left out.
    for (ULONG kind : {1u, 3u, 11u}) {
      SurfAddrSurfaceOutRev2 out;
      if (!askLibrary(chip, kind, rq, &out)) continue;
      base = lcm(base, out.baseAlign);
      pitchAlign = lcm(pitchAlign, out.pitchAlign);
      heightAlign = lcm(heightAlign, out.heightAlign);
    }
    // The base is still 0 when the library answered for none of the modes, and then the
    // description's values stay.
    if (base) {
      alignment = base;
      // The width is rounded in elements and only then turned into bytes: 1000 elements aligned to
      // 64 at 32 bits give 1024 * 4 = 4096.
      outPitch = roundUp(rq->width, pitchAlign) * rq->bitsPerElement / 8;
      outHeight = roundUp(rq->height, heightAlign);
      size = ULONGLONG(outPitch) * outHeight;
    }
  } else if (!libraryOff) {
    SurfAddrSurfaceOutRev2 out;
    SurfAddrTileInfoRev2 tile{};
    if (askLibrary(chip, rq->tileMode, rq, &out, &tile)) {
      alignment = out.baseAlign;
      outPitch = out.pitch * rq->bitsPerElement / 8;
      outHeight = out.height;
      size = out.surfSize;
      // The tile word holds the parameters' hardware codes, not their values.
      SurfAddrTileInfoRev2 codes{};
      SurfAddrTileInfoInRev2 tin{sizeof tin, 0, &tile};
      SurfAddrTileInfoOutRev2 tout{sizeof tout, &codes};
      // If the translation fails, the tile word keeps its earlier value while the new layout is
      // still used.
      if (dSurfAddrTileInfo(chip->addressLibrary, &tin, &tout) == SURFADDR_OK)
        rq->tileWord = (codes.banks & 7) | (codes.bankWidth & 7) << 3 | (codes.bankHeight & 7) << 6 |
                       (codes.macroAspect & 7) << 9 | (codes.tileSplit & 0x1F) << 12;
    }
  }
  if (pitch) outPitch = pitch;
  if (height) outHeight = height;
  // A size worked out for another pitch or height no longer fits, so it is recomputed from the
  // final pair: 4096 bytes by 768 rows is 3145728 bytes. The alignment is left alone.
  if (pitch || height) size = ULONGLONG(outPitch) * outHeight;
  rq->alignment = alignment;
  rq->pitch = outPitch;
  rq->layoutHeight = outHeight;
  rq->size = size;
}
