// The copy module's operations on the three-dimensional pipeline: fills, stretched, converting or
// rotated copies and the two YUV conversions. Each slot turns its request into a blit state and hands
// it to the operation driver, which cuts the clip rectangles into chunks of four, checks the room and
// can stop when the command space runs out and be called again from where it stopped.
#include <cstring>
#include <utility>

#include "bc_private.h"

namespace {

// Swaps reversed edges so that left <= right and top <= bottom.
void Normalise(BcRect* r) {
  if (r->left > r->right) std::swap(r->left, r->right);
  if (r->top > r->bottom) std::swap(r->top, r->bottom);
}

// Quarter turn that needs only the width: with w = 100, (10, 20, 30, 50) becomes (50, 10, 80, 30),
// so a 20 by 30 rectangle turns into 30 by 20.
void Turn1(ULONG w, ULONG, BcRect* r) {
  const LONG W = static_cast<LONG>(w);
  *r = {W - r->bottom, r->left, W - r->top, r->right};
  Normalise(r);
}
// Half turn: on a 100 by 80 surface (10, 20, 30, 50) becomes (70, 30, 90, 60), with the size
// unchanged.
void Turn2(ULONG w, ULONG h, BcRect* r) {
  const LONG W = static_cast<LONG>(w), H = static_cast<LONG>(h);
  *r = {W - r->right, H - r->bottom, W - r->left, H - r->top};
  Normalise(r);
}
// The opposite quarter turn, which needs only the height: with h = 80, (10, 20, 30, 50) becomes
// (20, 50, 50, 70).
void Turn3(ULONG, ULONG h, BcRect* r) {
  const LONG H = static_cast<LONG>(h);
  *r = {r->top, H - r->right, r->bottom, H - r->left};
  Normalise(r);
}
// Rotation 0 still puts the edges in order, as the other turns do.
void Turn0(ULONG, ULONG, BcRect* r) { Normalise(r); }

void ToFloats(const BcRect& r, float out[4]) {
  out[0] = static_cast<float>(r.left);
  out[1] = static_cast<float>(r.top);
  out[2] = static_cast<float>(r.right);
  out[3] = static_cast<float>(r.bottom);
}

bool SameRect(const BcRect& a, const BcRect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
// Compares signed extents, so a mirrored rectangle differs from an unmirrored one of the same
// size.
bool SameSize(const BcRect& a, const BcRect& b) {
  return a.right - a.left == b.right - b.left && a.bottom - a.top == b.bottom - b.top;
}

// The common start: pointers, the working context and a fresh state.
ULONG Start(void* request, BcSubmission* s, BYTE** cmdPtrRef, ULONG* cmdBytesRef, BcContext** context,
            BcBlitState* state) {
  if (!request || !cmdPtrRef || !*cmdPtrRef || !cmdBytesRef || !s || !s->context) return kBcBadArgument;
  // The second context, when present, does the work and is the one whose tag is checked; the first
  // must still be non-null.
  BcContext* c = pBcTagged(s->secondContext ? s->secondContext : s->context);
  if (!c || !c->caps) return kBcBadArgument;
  // Later steps rely on the zeroes: null rectangle lists, no operation flags, and firstRect 0
  // until the slot sets it.
  std::memset(state, 0, sizeof *state);
  state->caps = *c->caps;
  state->vapMode = state->caps.vapModeBase + 1;
  state->sourceCount = 1;
  *context = c;
  return kBcOk;
}

void Destination(BcBlitState* st, const BcBlitSurface& d) {
  st->dstHandle = d.handle;
  st->dstAddress = d.address;
  st->dstWidth = d.width;
  st->dstHeight = d.height;
  st->dstTilingType = d.tiling;
  st->dstFormat = d.format;
}

// Converts the pitch from bytes to pixels: 1024 bytes at 4 bytes per pixel give 256. zeroBytes is
// the status for a format without a size, because the slots answer that case differently.
ULONG DestinationPitch(BcBlitState* st, const BcBlitSurface& d, ULONG zeroBytes) {
  const ULONG bytes = ulBcFormatBytes(d.format);
  if (!bytes) return zeroBytes;
  st->dstPitch = d.pitch / bytes;
  return kBcOk;
}

// Leaves the pitch out, since its unit differs between the plain copy and the YUV layouts; the
// slots set it themselves.
void Source(BcBlitState* st, const BcBlitSurface& s) {
  st->srcHandle = s.handle;
  st->srcAddress = s.address;
  st->srcWidth = s.width;
  st->srcHeight = s.height;
  st->srcTilingType = s.tiling;
  st->srcFormat = s.format;
}

// Takes macro before micro, while ulBcTilingWords expects micro first.
ULONG Tiling(ULONG tiling, ULONG* macro, ULONG* micro) { return ulBcTilingWords(micro, macro, tiling); }

// The destination side of every set-up: tiling and colour format.
ULONG DestinationFormats(BcBlitState* st) {
  if (ULONG r = Tiling(st->dstTilingType, &st->dstMacroTiled, &st->dstMicroMode)) return r;
  return ulBcColorFormat(&st->dstColorFormat, st->dstFormat, &st->caps);
}

// Progress back into the request: last-done, and on the list path 2 turns 0 once the list is done.
ULONG Finish(ULONG status, const BcBlitState& st, ULONG* lastDone, ULONG* flags, bool listPath, ULONG count) {
  // Without progress this is firstRect - 1. For firstRect 0 it wraps to 0xFFFFFFFF, and adding 1
  // for the resume point wraps back to 0.
  ULONG last = st.lastRect;
  if (listPath) {
    if (last == count) last = count - 1;
    if (status == kBcNoCommandSpace && last != st.firstRect && last == count - 1) status = kBcOk;
  }
  *lastDone = last;
  // Running out of command space leaves the working flag as it stands, since the request is to be
  // called again; any other result ends it.
  if (flags && status != kBcNoCommandSpace) *flags &= ~kBcRequestWorking;
  return status;
}

// The YUV set-ups look up the destination tiling, the source tiling, then the destination colour
// format; the first that fails gives the answer.
ULONG YuvSurfaceFormats(BcBlitState* st) {
  if (ULONG r = Tiling(st->dstTilingType, &st->dstMacroTiled, &st->dstMicroMode)) return r;
  if (ULONG r = Tiling(st->srcTilingType, &st->srcMacroTiled, &st->srcMicroMode)) return r;
  return ulBcColorFormat(&st->dstColorFormat, st->dstFormat, &st->caps);
}

// Rotation permission and range shared by the slots.
ULONG CheckRotation(ULONG rotation) { return rotation > 3 ? kBcBadTiling : kBcOk; }

}  // namespace

// A rotation above 3 returns FALSE and leaves *t alone, which is why the callers below preset
// Turn0.
BOOL bBcRotationTransform(ULONG rotation, BcRectTransform* t) {
  static constexpr BcRectTransform kTurns[4] = {Turn0, Turn1, Turn2, Turn3};
  if (rotation > 3) return FALSE;
  *t = kTurns[rotation];
  return TRUE;
}

// Turns the destination rectangle at once and keeps the transform with the unrotated surface size,
// so ulBcRunOperation can turn the clip rectangles later. dstWidth, dstHeight and dstRect must be
// set before the call.
void vBcRotateDestination(BcBlitState* st, ULONG rotation) {
  BcRectTransform t = Turn0;
  bBcRotationTransform(rotation, &t);
  st->opFlags |= kBcOpDstRotated;
  st->dstRotation = rotation;
  st->rotWidth = st->dstWidth;
  st->rotHeight = st->dstHeight;
  st->pfnRectTransform = t;
  t(st->rotWidth, st->rotHeight, &st->dstRect);
}

// Works on a copy, so the request's rectangle stays as the caller gave it, and replaces the float
// rectangle stored earlier.
void vBcRotateSource(BcBlitState* st, ULONG rotation, const BcRect* sourceRect) {
  BcRectTransform t = Turn0;
  bBcRotationTransform(rotation, &t);
  st->opFlags |= kBcOpSrcRotated;
  st->srcRotation = rotation;
  BcRect r = *sourceRect;
  t(st->srcWidth, st->srcHeight, &r);
  ToFloats(r, st->srcRectF);
}

ULONG ulBcSetupBlitFormats(BcBlitState* st, ULONG flagsB) {
  if (ULONG r = Tiling(st->srcTilingType, &st->srcMacroTiled, &st->srcMicroMode)) return r;
  if (ULONG r = ulBcTextureFormatWord(st->srcFormat, &st->srcFormatWord)) return r;
  if (ULONG r = DestinationFormats(st)) return r;
  if (flagsB & kBcBlitDirectOutput) {
    const ULONG word = ulBcOutputFormatWord(st->dstFormat);
    // Direct output is limited to 4-byte formats whose output word has 1 in its low five bits and
    // nothing in bits 16 to 19.
    if ((word & 0x1F) != 1 || (word & 0xF0000) || ulBcFormatBytes(st->dstFormat) != 4) return kBcUnsupportedRequest;
    st->opFlags |= kBcOpOutputFormat;
    // Changes the low five bits from 1 to 2 and keeps the rest: 0x1B01 becomes 0x1B02.
    st->fragmentOutputFormat = (word & ~0x1Du) | 0x2;
  }
  return kBcOk;
}

ULONG ulBcSetupFillFormats(BcBlitState* st) {
  // The select flag is set together with a value of 0, so that zero counts as a choice and not as
  // an unset field.
  st->opFlags |= kBcOpOutputFormat | kBcOpBlendSelect;
  st->blendSelect = 0;
  st->fragmentOutputFormat = ulBcOutputFormatWord(st->dstFormat);
  return DestinationFormats(st);
}

// The packed surface is read through three format words, one for the source and two for the
// planes. Any code other than YUY2 takes the second set.
ULONG ulBcSetupPackedYuv(BcBlitState* st, ULONG fourCc) {
  if (ULONG r = YuvSurfaceFormats(st)) return r;
  st->opFlags |= kBcOpOutputFormat;
  st->fragmentOutputFormat = ulBcOutputFormatWord(st->dstFormat);
  const bool yuy2 = fourCc == BcFourCc('Y', 'U', 'Y', '2');
  st->srcFormatWord = yuy2 ? 3 : 0x49203;
  st->planes[0].formatWord = yuy2 ? 0xDB60C : 0x9240C;
  st->planes[1].formatWord = yuy2 ? 0x4920C : 0xC;
  return kBcOk;
}

// Looks up the layout and returns the chroma shifts h and v and the byte offsets o1 and o2 of the
// chroma planes from the start of the surface.
ULONG ulBcSetupPlanarYuv(BcBlitState* st, ULONG fourCc, ULONG luma, ULONG* h, ULONG* v, ULONG* o1, ULONG* o2) {
  struct Row {
    // The divisor relates one chroma plane to the luma size: halving both directions gives 4,
    // quartering both gives 16. Zero means there is no separate second chroma plane.
    ULONG fourCc, twoPlanes, word1, h, v, divisor;
  };
  static const Row kRows[] = {
      {BcFourCc('N', 'V', '1', '1'), 1, 0x41003, 2, 0, 0}, {BcFourCc('N', 'V', '1', '2'), 1, 0x41003, 1, 1, 0},
      {BcFourCc('X', 'E', 'N', 'C'), 1, 0x41003, 1, 1, 0}, {BcFourCc('N', 'V', '2', '1'), 1, 0x8203, 1, 1, 0},
      {BcFourCc('Y', 'V', '1', '2'), 0, 0, 1, 1, 4},       {BcFourCc('I', 'F', '0', '9'), 0, 0, 2, 2, 16},
      {BcFourCc('Y', 'V', 'U', '9'), 0, 0, 2, 2, 16},
  };
  const Row* row = nullptr;
  for (const Row& r : kRows) {
    if (r.fourCc == fourCc) row = &r;
  }
  // Tiling and format errors are reported before an unknown layout is.
  if (ULONG r = YuvSurfaceFormats(st)) return r;
  if (ULONG r = ulBcTextureFormatWord(st->srcFormat, &st->srcFormatWord)) return r;
  // A texture format that is not one of the planar layouts.
  if (!row) return kBcNoMemory;
  st->opFlags |= kBcOpOutputFormat;
  st->fragmentOutputFormat = ulBcOutputFormatWord(st->dstFormat);
  if (row->twoPlanes) {
    st->opFlags |= kBcOpTwoPlanes;
    st->planes[0].formatWord = row->word1;
    st->planes[1].formatWord = 0;
  } else {
    st->planes[0].formatWord = st->planes[1].formatWord = st->srcFormatWord;
  }
  *h = row->h;
  *v = row->v;
  *o1 = luma;
  *o2 = row->divisor ? luma + luma / row->divisor : luma;
  return kBcOk;
}

// Inverse of the room formula in ulBcRunOperation: exactly kBcFirstRectRoom bytes hold one
// rectangle, and each further kBcMoreRectRoom bytes hold one more.
ULONG ulBcRectsThatFit(ULONG b) { return b < kBcFirstRectRoom ? 0 : (b - kBcFirstRectRoom) / kBcMoreRectRoom + 1; }

// Works in one of two ways. With clips, the one operation is repeated for chunks of up to four
// clip rectangles; without, the rectangle list is drawn in a single pass, shortened to what fits.
// Either way lastRect names the last finished entry, and a caller resumes by passing that plus 1
// as firstRect.
ULONG ulBcRunOperation(BcContext* c, BcBlitState* st, ULONG clipCount, const BcRect* clips, BcSubmission* s,
                       BYTE** cmdPtrRef, ULONG* cmdBytesRef) {
  if (!c || !st || (clipCount && !clips)) return kBcBadArgument;
  BcCommandWriter* w = c->writer;
  vBcWriterInit(w, cmdPtrRef, cmdBytesRef, c, s);
  // Nothing done yet: the caller's resume point (last done + 1) stays where it was.
  st->lastRect = st->firstRect - 1;
  // A pass can outgrow the room reserved for it (three planes on the second shader generation,
  // fans with packet 0x21): the writer then kept nothing of it, and the caller may resume.
  auto emit = [&]() {
    const ULONG r = ulBcEmitBlit(w, st);
    return r == kBcWriterOverflow ? kBcNoCommandSpace : r;
  };
  if (clipCount) {
    // Progress is recorded at chunk ends: 10 clips finish at 3, 7 and 9. Resuming at 4 skips one
    // chunk; a resume point inside a chunk repeats that chunk from its start.
    const ULONG skip = st->firstRect / 4;
    for (ULONG chunk = 0, first = 0; first < clipCount; ++chunk, first += 4) {
      if (chunk < skip) continue;
      const ULONG n = clipCount - first < 4 ? clipCount - first : 4;
      // Checked before each chunk, so finished chunks stay in the stream and lastRect still names
      // their end.
      if (w->dwordsLeft * 4 < kBcClipChunkRoom) return kBcNoCommandSpace;
      std::memcpy(st->clipRects, clips + first, n * sizeof(BcRect));
      st->clipCount = n;
      if ((st->opFlags & kBcOpDstRotated) && st->pfnRectTransform) {
        // Turns the copies held in the state; the caller's clip list must stay unturned because a
        // resumed call reads it again.
        for (ULONG k = 0; k < n; ++k) st->pfnRectTransform(st->rotWidth, st->rotHeight, &st->clipRects[k]);
      }
      if (ULONG r = emit()) return r;
      st->lastRect = first + n - 1;
    }
    return kBcOk;
  }
  // A resume point at or past the end is refused, which also keeps the subtraction below from
  // wrapping. Zero passes even with an empty list.
  if (st->firstRect && st->firstRect >= st->rectCount) return kBcBadArgument;
  // Both lists move together, so that source and destination entries stay paired and entry 0 is
  // the first one still to draw.
  if (st->srcRects) st->srcRects += st->firstRect;
  if (st->dstRects) st->dstRects += st->firstRect;
  st->rectCount -= st->firstRect;
  if (st->rectCount == 0) return emit();
  // Three rectangles, for example, need kBcFirstRectRoom + 2 * kBcMoreRectRoom bytes.
  const ULONG room = kBcFirstRectRoom + kBcMoreRectRoom * (st->rectCount - 1);
  if (w->dwordsLeft * 4 >= room) {
    const ULONG r = emit();
    if (r == kBcOk) st->lastRect = st->firstRect + st->rectCount - 1;
    return r;
  }
  const ULONG fit = ulBcRectsThatFit(w->dwordsLeft * 4);
  if (fit == 0) return kBcNoCommandSpace;
  // Draw the part that fits. The full list did not, so fit is smaller than the remaining count.
  st->rectCount = fit;
  if (ULONG r = emit()) return r;
  st->lastRect = st->firstRect + fit - 1;
  // Rectangles were drawn, yet the status asks for another call: with firstRect 0 and 5 fitting
  // out of 8, lastRect is 4 and the caller goes on at 5.
  return kBcNoCommandSpace;
}

// Chooses between a list of source and destination pairs, a merged list for unscaled copies, and a
// single rectangle drawn under clips, then adds rotation and formats and runs the driver.
ULONG ulBcBlit3D(void* request, BcSubmission* s, BYTE** cmdPtrRef, ULONG* cmdBytesRef) {
  BcContext* c = nullptr;
  BcBlitState st;
  if (ULONG r = Start(request, s, cmdPtrRef, cmdBytesRef, &c, &st)) return r;
  auto* q = static_cast<BcBlitRequest*>(request);
  q->flagsA |= kBcRequestWorking;
  st.kind = kBcKindCopy;
  Source(&st, q->source);
  const ULONG srcBytes = ulBcFormatBytes(q->source.format);
  if (!srcBytes) return kBcNoMemory;
  st.srcPitch = q->source.pitch / srcBytes;
  Destination(&st, q->destination);
  if (ULONG r = DestinationPitch(&st, q->destination, kBcUnsupportedRequest)) return r;
  ToFloats(q->sourceRect, st.srcRectF);
  st.dstRect = q->destinationRect;
  if (q->flagsB & kBcBlitNotSupported) return kBcUnsupportedRequest;
  if (q->flagsB & kBcBlitBorderValid) {
    st.opFlags |= kBcOpBorder;
    st.borderColor = q->borderColor;
  }
  if (ULONG r = CheckRotation(q->source.rotation)) return r;
  if (ULONG r = CheckRotation(q->destination.rotation)) return r;
  if (q->rectCount && !q->rects) return kBcBadArgument;
  // Equal rotations on both sides cancel out, so the copy then runs as if neither were rotated.
  const bool sameRotation = q->source.rotation == q->destination.rotation;
  bool listPath = false;
  ULONG clipCount = 0;
  const BcRect* clips = nullptr;
  if (q->sourceRects && q->rectCount) {
    st.rectCount = q->rectCount;
    st.srcRects = q->sourceRects;
    st.dstRects = q->rects;
    // The list path goes without the working flag; the last-done index alone carries its progress.
    q->flagsA &= ~kBcRequestWorking;
    listPath = true;
  } else if (!(q->flagsA & kBcBlitNoMerge) && q->rectCount && sameRotation &&
             SameRect(q->sourceRect, q->destinationRect)) {
    st.rectCount = q->rectCount;
    // Source and destination rectangles are the same, so each clip rectangle maps onto itself and
    // can serve as both sides of a list entry. That avoids redrawing the whole rectangle for each
    // chunk of clips.
    st.srcRects = st.dstRects = q->rects;
    listPath = true;
  } else {
    st.rectCount = 1;
    clipCount = q->rectCount;
    clips = q->rects;
  }
  if (!sameRotation) {
    // A difference in rotation needs the submission's permission flag.
    if (!(s->submitFlags & kBcSubmitRotation)) return kBcUnsupported;
    if (q->source.rotation) vBcRotateSource(&st, q->source.rotation, &q->sourceRect);
    if (q->destination.rotation) vBcRotateDestination(&st, q->destination.rotation);
  }
  if (ULONG r = ulBcSetupBlitFormats(&st, q->flagsB)) return r;
  st.firstRect = q->firstRect;
  const ULONG r = ulBcRunOperation(c, &st, clipCount, clips, s, cmdPtrRef, cmdBytesRef);
  return Finish(r, st, &q->lastDone, &q->flagsA, listPath, q->rectCount);
}

ULONG ulBcFill3D(void* request, BcSubmission* s, BYTE** cmdPtrRef, ULONG* cmdBytesRef) {
  BcContext* c = nullptr;
  BcBlitState st;
  if (ULONG r = Start(request, s, cmdPtrRef, cmdBytesRef, &c, &st)) return r;
  auto* q = static_cast<BcFill3DRequest*>(request);
  q->flags |= kBcRequestWorking;
  st.kind = kBcKindFill;
  Destination(&st, q->destination);
  if (ULONG r = DestinationPitch(&st, q->destination, kBcNoMemory)) return r;
  st.dstRect = q->rect;
  st.fillColor = q->color;
  if (ULONG r = CheckRotation(q->destination.rotation)) return r;
  if (q->rectCount && !q->rects) return kBcBadArgument;
  bool listPath = false;
  ULONG clipCount = 0;
  const BcRect* clips = nullptr;
  // Unrotated rectangles are filled directly as a list. With rotation they go in as clips, because
  // the driver applies the rectangle transform to clips and not to list entries.
  if (q->destination.rotation == 0 && q->rectCount) {
    st.rectCount = q->rectCount;
    st.dstRects = q->rects;
    q->flags &= ~kBcRequestWorking;
    listPath = true;
  } else {
    st.rectCount = 1;
    clipCount = q->rectCount;
    clips = q->rects;
  }
  if (q->destination.rotation) {
    if (!(s->submitFlags & kBcSubmitRotation)) return kBcUnsupported;
    vBcRotateDestination(&st, q->destination.rotation);
  }
  if (ULONG r = ulBcSetupFillFormats(&st)) return r;
  st.firstRect = q->firstRect;
  const ULONG r = ulBcRunOperation(c, &st, clipCount, clips, s, cmdPtrRef, cmdBytesRef);
  return Finish(r, st, &q->lastDone, &q->flags, listPath, q->rectCount);
}

namespace {

// What the two YUV slots share after their planes are set: rotation, rectangles and the driver.
ULONG RunYuv(BcContext* c, BcBlitState& st, BcYuvRequest* q, BcSubmission* s, BYTE** cmdPtrRef,
             ULONG* cmdBytesRef) {
  if (ULONG r = CheckRotation(q->source.rotation)) return r;
  if (ULONG r = CheckRotation(q->destination.rotation)) return r;
  if (q->source.rotation != q->destination.rotation) {
    // Only the destination may be turned here. As the rotations differ and the source has 0, the
    // destination's is non-zero after this check.
    if (!(s->submitFlags & kBcSubmitRotation) || q->source.rotation != 0) return kBcUnsupported;
    if (q->destination.rotation) vBcRotateDestination(&st, q->destination.rotation);
  }
  if (q->rectCount && !q->rects) return kBcBadArgument;
  ULONG clipCount = 0;
  const BcRect* clips = nullptr;
  st.rectCount = 1;
  // A single clip equal to the destination rectangle restricts nothing, so it is dropped and the
  // blit runs as one plain rectangle.
  if ((st.opFlags & kBcOpDstRotated) || q->rectCount >= 2 ||
      (q->rectCount == 1 && !SameRect(q->rects[0], q->destinationRect))) {
    clipCount = q->rectCount;
    clips = q->rects;
  } else {
    // These point into the request, which therefore has to stay in place until the driver returns.
    st.srcRects = &q->sourceRect;
    st.dstRects = &q->destinationRect;
    q->lastDone = 0;
  }
  st.firstRect = q->firstRect;
  // Without clips there is just one rectangle and nothing to resume; a leftover firstRect of 1 or
  // more would be refused by the driver's range check.
  if (!clipCount) st.firstRect = 0;
  const ULONG r = ulBcRunOperation(c, &st, clipCount, clips, s, cmdPtrRef, cmdBytesRef);
  return Finish(r, st, &q->lastDone, &q->flagsA, false, q->rectCount);
}

// Does the work that needs no knowledge of the YUV layout. The source pitch and the chroma planes
// are left to the two slots.
ULONG YuvCommon(void* request, BcSubmission* s, BYTE** cmdPtrRef, ULONG* cmdBytesRef, BcContext** c,
                BcBlitState* st) {
  if (ULONG r = Start(request, s, cmdPtrRef, cmdBytesRef, c, st)) return r;
  auto* q = static_cast<BcYuvRequest*>(request);
  q->flagsA |= kBcRequestWorking;
  st->kind = kBcKindVideo;
  // Filtering is requested only when the picture is scaled.
  if (!SameSize(q->sourceRect, q->destinationRect)) st->opFlags |= kBcOpBilinear;
  if (q->flagsB & kBcBlitBorderValid) {
    st->opFlags |= kBcOpBorder;
    st->borderColor = q->borderColor;
  }
  Source(st, q->source);
  ToFloats(q->sourceRect, st->srcRectF);
  Destination(st, q->destination);
  st->dstRect = q->destinationRect;
  return DestinationPitch(st, q->destination, kBcUnsupportedRequest);
}

// Takes handle and tiling from the state, so it must run after the format set-up has filled in the
// source tiling words.
void ChromaPlane(BcBlitState& st, BcPlane& p, ULONG address, ULONG width, ULONG height, ULONG pitch) {
  p.handle = st.srcHandle;
  p.address = address;
  p.macroTiled = st.srcMacroTiled;
  p.microMode = st.srcMicroMode;
  p.width = width;
  p.height = height;
  p.pitch = pitch;
}

}  // namespace

ULONG ulBcPackedYuvBlit(void* request, BcSubmission* s, BYTE** cmdPtrRef, ULONG* cmdBytesRef) {
  BcContext* c = nullptr;
  BcBlitState st;
  if (ULONG r = YuvCommon(request, s, cmdPtrRef, cmdBytesRef, &c, &st)) return r;
  auto* q = static_cast<BcYuvRequest*>(request);
  const ULONG fourCc = q->source.format;
  if (ULONG r = ulBcSetupPackedYuv(&st, fourCc)) return r;
  // Two bytes per pixel: a pitch of 1440 bytes is 720 pixels.
  st.srcPitch = q->source.pitch / 2;
  // Both planes view the same bytes as the source, at half the width and with 4-byte units, since
  // two pixels share one chroma pair. A 720 pixel line with a pitch of 1440 gives width 360 and
  // pitch 360.
  for (BcPlane& p : st.planes) ChromaPlane(st, p, st.srcAddress, st.srcWidth / 2, st.srcHeight, q->source.pitch / 4);
  return RunYuv(c, st, q, s, cmdPtrRef, cmdBytesRef);
}

ULONG ulBcPlanarYuvBlit(void* request, BcSubmission* s, BYTE** cmdPtrRef, ULONG* cmdBytesRef) {
  BcContext* c = nullptr;
  BcBlitState st;
  if (ULONG r = YuvCommon(request, s, cmdPtrRef, cmdBytesRef, &c, &st)) return r;
  auto* q = static_cast<BcYuvRequest*>(request);
  ULONG h = 0, v = 0, o1 = 0, o2 = 0;
  // Multiplied in 64 bits so that a product too large for the 32-bit offsets is caught by the next
  // check instead of wrapping.
  const ULONGLONG luma = static_cast<ULONGLONG>(q->source.height) * q->source.pitch;
  if (luma > 0xFFFFFFFFull) return kBcBadArgument;
  if (ULONG r = ulBcSetupPlanarYuv(&st, q->source.format, static_cast<ULONG>(luma), &h, &v, &o1, &o2)) return r;
  st.srcPitch = q->source.pitch;
  const ULONG pitch = q->source.pitch >> h;
  // For a 720 by 480 YV12 surface with pitch 720, luma takes 345600 bytes, so this plane starts
  // there with 360 by 240 and pitch 360.
  ChromaPlane(st, st.planes[0], st.srcAddress + o1, st.srcWidth >> h, st.srcHeight >> v, pitch);
  // In the same YV12 example this plane starts at 345600 + 86400 = 432000. For two-plane layouts
  // o2 equals o1, and the video program then fetches only two planes.
  ChromaPlane(st, st.planes[1], st.srcAddress + o2, st.srcWidth >> h, st.srcHeight >> v, pitch);
  return RunYuv(c, st, q, s, cmdPtrRef, cmdBytesRef);
}
