// Rectangle copies and solid fills on the two-dimensional engine: one fixed block of register writes
// per rectangle, relocation records for the surface addresses, clip lists that can be resumed, and
// the end-of-batch flush.
#include "bc_private.h"

namespace {

// Bytes that must be left before a rectangle is started, compared with dwordsLeft * 4. They exceed
// the block itself by 16 bytes: 36 dwords are 144 bytes against 160, 18 dwords are 72 against 88.
// Those 16 bytes are just what ulBcEndBatchFlushWait asks for, so a flush still fits after the
// last rectangle.
constexpr ULONG kCopyRectNeeds = 160, kFillRectNeeds = 88;
// Two dwords per Put: the copy emitter makes 18 calls, the fill emitter 9. Put checks no bounds,
// so a register added to either emitter has to be counted here and in the byte figure above.
constexpr ULONG kCopyRectDwords = 36, kFillRectDwords = 18;
constexpr ULONG kBadClipList = 5, kBadColor = 4;

constexpr ULONG kDxt1 = BcFourCc('D', 'X', 'T', '1');

struct TwoDFormat {
  ULONG dataType, mask;
  ULONG formats[10];  // zero-terminated
};
constexpr TwoDFormat kTwoDFormats[] = {
    {6, 0xFFFFFF, {21, 22, 203, 208}},
    {4, 0xFFFF, {23, 202}},
    {4, 0x7FFF, {24, 25, 201, 207}},
    {2, 0xFF,
     {28, 41, 50, 200, 205, BcFourCc('D', 'X', 'T', '2'), BcFourCc('D', 'X', 'T', '3'), BcFourCc('D', 'X', 'T', '4'),
      BcFourCc('D', 'X', 'T', '5')}},
    {4, 0xFFF, {30, 206}},
    {6, 0xFFFFFFFF, {31, 35, 204}},
    {4, 0xFF, {kDxt1}},
};

const TwoDFormat* FindFormat(ULONG format) {
  for (const TwoDFormat& f : kTwoDFormats) {
    for (ULONG code : f.formats) {
      if (code == 0) break;
      if (code == format) return &f;
    }
  }
  return nullptr;
}

ULONG TilingValue(ULONG tiling, ULONG dataType, ULONG* value) {
  switch (tiling) {
    case 1: *value = 0; return kBcOk;
    case 2: *value = 1; return kBcOk;
    case 3: *value = 2; return kBcOk;
    case 4: *value = 3; return kBcOk;
    case 7:
    case 8:
      // Tilings 7 and 8 are accepted for data type 4 only: format 23 with tiling 7 gives 6, while
      // format 21, whose data type is 6, is refused and *value stays as it was.
      if (dataType != 4) return kBcBadTiling;
      *value = tiling == 7 ? 6 : 7;
      return kBcOk;
    default: return kBcBadTiling;
  }
}

ULONG Corner(LONG y, LONG x, ULONG xMask) {
  // The shift binds tighter than the mask, so y keeps 14 bits from bit 16 up and x is cut by the
  // mask the caller picks: y 2 and x 3 give 0x20003.
  return (static_cast<ULONG>(y) << 16 & 0x3FFFFFFF) | (static_cast<ULONG>(x) & xMask);
}
ULONG Extent(const BcRect& r) {
  return (static_cast<ULONG>(r.bottom - r.top) & 0x3FFF) << 16 | (static_cast<ULONG>(r.right - r.left) & 0x3FFF);
}

// Room for the relocation records of one rectangle, counted before any of it is written.
ULONG RelocationsFit(const BcCommandWriter* w, ULONG needed) {
  if (!(w->submitFlags & kBcSubmitRelocations) || needed == 0) return kBcOk;
  // A count already beyond the capacity is caught before the subtraction, which is unsigned and
  // would wrap to a huge remainder.
  if (!w->relocArray || !w->relocCountRef || *w->relocCountRef > w->relocCapacity ||
      w->relocCapacity - *w->relocCountRef < needed) {
    return kBcRelocationsFull;
  }
  return kBcOk;
}

// Appends without testing for room, so RelocationsFit must have passed for the whole rectangle
// first. valueDword is the dword holding the surface offset; the record stores its byte distance
// from bufferStart, and the count raised here is the submission's own.
void AddRelocation(BcCommandWriter* w, BYTE kind, const ULONG* valueDword, const BcSurfaceRef& s) {
  if (!(w->submitFlags & kBcSubmitRelocations) || s.handle == 0) return;
  BcRelocation& r = w->relocArray[(*w->relocCountRef)++];
  r = BcRelocation{kind, {0, 0, 0}, static_cast<ULONG>(reinterpret_cast<uintptr_t>(valueDword)) - w->bufferStart,
                   s.offset, s.handle};
}

ULONG NeededRelocations(const BcCommandWriter* w, const BcSurfaceRef* a, const BcSurfaceRef* b) {
  if (!(w->submitFlags & kBcSubmitRelocations)) return 0;
  return (a && a->handle ? 1 : 0) + (b && b->handle ? 1 : 0);
}

void Put(ULONG*& p, ULONG reg, ULONG value) {
  *p++ = reg;
  *p++ = value;
}

struct CopySetup {
  ULONG dataType, mask, sourceTile, destinationTile, direction, compare;
};

// Both checks come before the reservation, so a rectangle is written whole or not at all, and a
// refusal leaves the earlier ones intact in the writer.
ULONG ulBcEmitCopyRect(BcCommandWriter* w, const BcCopyRequest* q, const CopySetup& c, const BcRect& S, const BcRect& D) {
  if (w->dwordsLeft * 4 < kCopyRectNeeds) return kBcNoCommandSpace;
  if (ULONG st = RelocationsFit(w, NeededRelocations(w, &q->source, &q->destination))) return st;
  const bool leftToRight = q->copyFlags & kBcCopyLeftToRight, topToBottom = q->copyFlags & kBcCopyTopToBottom;
  // A copy that runs backwards starts on the last pixel inside the rectangle, since right and
  // bottom are exclusive: columns 10 to 20 start at 10 or at 19. Source and destination share the
  // direction, which is what lets overlapping rectangles be copied without reading pixels already
  // overwritten.
  const LONG xs = leftToRight ? S.left : S.right - 1, xd = leftToRight ? D.left : D.right - 1;
  const LONG ys = topToBottom ? S.top : S.bottom - 1, yd = topToBottom ? D.top : D.bottom - 1;
  ULONG* block = pBcReserve(w, kCopyRectDwords);
  ULONG* p = block;
  Put(p, 0x051B, c.dataType << 8 | 0x52CC30FF);
  Put(p, 0x056B, q->source.offset);
  AddRelocation(w, kBcRelocSource, p - 1, q->source);
  Put(p, 0x056C, q->source.pitch);
  Put(p, 0x0501, q->destination.offset);
  AddRelocation(w, kBcRelocDestination, p - 1, q->destination);
  Put(p, 0x0502, q->destination.pitch);
  Put(p, 0x05C0, c.destinationTile);
  Put(p, 0x05C1, c.sourceTile);
  Put(p, 0x05B4, c.direction);
  Put(p, 0x0570, c.compare);
  Put(p, 0x0571, q->sourceKey);
  Put(p, 0x0572, q->destinationKey);
  Put(p, 0x0573, c.mask);
  Put(p, 0x05BD, Corner(S.bottom, S.right, 0x3FFF));
  Put(p, 0x05BB, Corner(D.top, D.left, 0x3FFF));
  Put(p, 0x05BC, Corner(D.bottom, D.right, 0x7FFF));
  Put(p, 0x050D, Corner(ys, xs, 0x3FFF));
  Put(p, 0x050E, Corner(yd, xd, 0x3FFF));
  Put(p, 0x050F, Extent(S));
  return kBcOk;
}

ULONG ulBcEmitFillRect(BcCommandWriter* w, const BcFillRequest* q, ULONG dataType, ULONG tile, const BcRect& R) {
  if (w->dwordsLeft * 4 < kFillRectNeeds) return kBcNoCommandSpace;
  if (ULONG st = RelocationsFit(w, NeededRelocations(w, &q->destination, nullptr))) return st;
  ULONG* p = pBcReserve(w, kFillRectDwords);
  Put(p, 0x051B, dataType << 8 | 0x52F030DA);
  Put(p, 0x0501, q->destination.offset);
  AddRelocation(w, kBcRelocDestination, p - 1, q->destination);
  Put(p, 0x0502, q->destination.pitch);
  Put(p, 0x05C0, tile);
  Put(p, 0x05BB, Corner(R.top, R.left, 0x3FFF));
  Put(p, 0x05BC, Corner(R.bottom, R.right, 0x7FFF));
  Put(p, 0x051F, q->color);
  Put(p, 0x050E, Corner(R.top, R.left, 0x3FFF));
  Put(p, 0x050F, Extent(R));
  return kBcOk;
}

// One rectangle, or each clip rectangle from the first index on; `wrote` tells whether any was.
template <typename Emit>
ULONG WalkRects(BcClipList* clip, Emit emit, bool* wrote) {
  if (!clip->used) {
    const ULONG st = emit(nullptr);
    *wrote = st == kBcOk;
    return st;
  }
  if (!clip->rects) return kBadClipList;
  // Resuming is left to the caller: lastDone names the last rectangle written, so a list that ran
  // out of space after index 4 continues with firstIndex 5. A start at or past count writes
  // nothing and still returns kBcOk.
  for (ULONG i = clip->firstIndex; i < clip->count; ++i) {
    if (ULONG st = emit(&clip->rects[i])) return st;
    clip->lastDone = i;
    *wrote = true;
  }
  return kBcOk;
}

ULONG EndBatch(BcSubmission* s, BYTE** cmdPtrRef, ULONG* cmdBytesRef, const BcChipCaps* caps, ULONG status) {
  ULONG end = kBcOk;
  // With both flags set the plain flush wins. The flush is added even when the walk stopped early,
  // and that earlier status is the one returned.
  if (s->endFlags & kBcEndFlush) {
    end = ulBcEndBatchFlush(cmdPtrRef, cmdBytesRef, caps);
  } else if (s->endFlags & kBcEndFlushWait) {
    end = ulBcEndBatchFlushWait(cmdPtrRef, cmdBytesRef, caps);
  }
  return status == kBcOk ? end : status;
}

ULONG Top(ULONG c, ULONG shift, ULONG bits) { return (c >> shift & 0xFF) >> (8 - bits); }
ULONG Ten(ULONG c, ULONG shift) {
  const ULONG v = c >> shift & 0xFF;
  // Widens 8 bits to 10 by repeating the top two at the bottom, so the ends of the range meet:
  // 0xFF becomes 0x3FF and 0x80 becomes 0x202.
  return v << 2 | v >> 6;
}

}  // namespace

// c is taken by value, so pixel may point at the very colour being converted, as the fill entry
// does; a null pixel just asks whether the format is known. Format 23 turns 0x00FF8000 into
// 0xFC00: red 31 at bit 11, green 32 at bit 5.
BOOL bBcConvertFillColor(ULONG format, ULONG c, ULONG* pixel) {
  const ULONG a = c >> 24, r = c >> 16 & 0xFF, g = c >> 8 & 0xFF, b = c & 0xFF;
  ULONG v = 0;
  switch (format) {
    case 21:
    case 22: v = c; break;
    case 23: v = Top(c, 16, 5) << 11 | Top(c, 8, 6) << 5 | Top(c, 0, 5); break;
    case 24: v = Top(c, 16, 5) << 10 | Top(c, 8, 5) << 5 | Top(c, 0, 5); break;
    case 25: v = Top(c, 16, 5) << 10 | Top(c, 8, 5) << 5 | Top(c, 0, 5) | (a ? 0x8000 : 0); break;
    case 26: v = Top(c, 24, 4) << 12 | Top(c, 16, 4) << 8 | Top(c, 8, 4) << 4 | Top(c, 0, 4); break;
    case 29: v = a << 8 | Top(c, 16, 3) << 5 | Top(c, 8, 3) << 2 | Top(c, 0, 2); break;
    case 30: v = Top(c, 16, 4) << 8 | Top(c, 8, 4) << 4 | Top(c, 0, 4); break;
    case 31: v = Top(c, 24, 2) << 30 | Ten(c, 0) << 20 | Ten(c, 8) << 10 | Ten(c, 16); break;
    case 32: v = a << 24 | b << 16 | g << 8 | r; break;
    case 35: v = Top(c, 24, 2) << 30 | Ten(c, 16) << 20 | Ten(c, 8) << 10 | Ten(c, 0); break;
    default: return FALSE;
  }
  if (pixel) *pixel = v;
  return TRUE;
}

// Writes through the caller's pointer and not through the command writer, so it must run after
// vBcCommit: the commit measures what was written from that same pointer. Null caps count as a
// chip without the second shader generation.
ULONG ulBcEndBatchFlush(BYTE** cmdPtrRef, ULONG* cmdBytesRef, const BcChipCaps* caps) {
  if (*cmdBytesRef < 8) return kBcNoCommandSpace;
  auto* p = reinterpret_cast<ULONG*>(*cmdPtrRef);
  const bool second = caps && caps->secondShaderGen;
  p[0] = second ? 0x05C5 : 0x0D0B;
  p[1] = second ? 0 : 5;
  *cmdPtrRef += 8;
  *cmdBytesRef -= 8;
  return kBcOk;
}

ULONG ulBcEndBatchFlushWait(BYTE** cmdPtrRef, ULONG* cmdBytesRef, const BcChipCaps* caps) {
  if (*cmdBytesRef < 16) return kBcNoCommandSpace;
  auto* p = reinterpret_cast<ULONG*>(*cmdPtrRef);
  const bool second = caps && caps->secondShaderGen;
  p[0] = second ? 0x05C5 : 0x0D0B;
  p[1] = second ? 0 : 15;
  p[2] = 0x05C8;
  p[3] = 0x10000;
  *cmdPtrRef += 16;
  *cmdBytesRef -= 16;
  return kBcOk;
}

ULONG ulBcTwoDCopy(BcCopyRequest* q, BcSubmission* s, BYTE** cmdPtrRef, ULONG* cmdBytesRef) {
  BcContext* context = pBcTagged(s->context);
  if (!context) return kBcBadArgument;
  const TwoDFormat* f = FindFormat(q->destination.format);
  if (!f) return kBcUnknownFormat;
  if (q->source.tiling != 1 && q->source.tiling != 2) return kBcBadTiling;
  CopySetup c{f->dataType, f->mask, q->source.tiling == 2 ? 1u : 0u, 0, 0, 0};
  if (ULONG st = TilingValue(q->destination.tiling, f->dataType, &c.destinationTile)) return st;
  // Bit 10 of the flags moves to bit 15 and bit 9 to bit 31; the two never overlap, so the
  // exclusive or only joins them: 0x600 gives 0x80008000.
  c.direction = (q->copyFlags >> 10 & 1) << 15 ^ (q->copyFlags >> 9 & 1) << 31;
  const bool sourceKey = q->copyFlags & kBcCopySourceKey, destinationKey = q->copyFlags & kBcCopyDestinationKey;
  c.compare = sourceKey && destinationKey ? 0x2000504 : sourceKey ? 0x1000004 : destinationKey ? 0x500 : 0;

  BcCommandWriter* w = context->writer;
  vBcWriterInit(w, cmdPtrRef, cmdBytesRef, context, s);
  bool wrote = false;
  const ULONG status = WalkRects(
      &q->clip,
      [&](const BcRect* clip) {
        if (!clip) return ulBcEmitCopyRect(w, q, c, q->sourceRect, q->destinationRect);
        BcRect source;
        vBcOffsetRect(&source, &q->sourceRect, &q->destinationRect, clip);
        return ulBcEmitCopyRect(w, q, c, source, *clip);
      },
      &wrote);
  vBcCommit(w);  // rectangles already written stay
  return wrote ? EndBatch(s, cmdPtrRef, cmdBytesRef, context->caps, status) : status;
}

ULONG ulBcTwoDFill(BcFillRequest* q, BcSubmission* s, BYTE** cmdPtrRef, ULONG* cmdBytesRef) {
  BcContext* context = pBcTagged(s->context);
  if (!context) return kBcBadArgument;
  const ULONG format = q->destination.format;
  // Formats 21, 28 and 41 take the colour as it is, and zero is the same pixel in every format
  // bBcConvertFillColor knows, so it skips conversion too. That lets a format without a
  // conversion, such as 50, still be filled with zero, while another colour there gives kBadColor.
  if (format != 21 && format != 28 && format != 41 && q->color != 0) {
    if (!bBcConvertFillColor(format, q->color, &q->color)) return kBadColor;
  }
  const TwoDFormat* f = FindFormat(format);
  if (!f) return kBcUnknownFormat;
  ULONG tile = 0;
  if (ULONG st = TilingValue(q->destination.tiling, f->dataType, &tile)) return st;

  BcCommandWriter* w = context->writer;
  vBcWriterInit(w, cmdPtrRef, cmdBytesRef, context, s);
  bool wrote = false;
  const ULONG status = WalkRects(
      &q->clip, [&](const BcRect* clip) { return ulBcEmitFillRect(w, q, f->dataType, tile, clip ? *clip : q->rect); },
      &wrote);
  vBcCommit(w);
  return wrote ? EndBatch(s, cmdPtrRef, cmdBytesRef, context->caps, status) : status;
}
