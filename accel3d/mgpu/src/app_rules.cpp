// The application-specific exceptions to the multi-GPU surface rules under alternate frames, keyed
// by the detected application id, and the classification an application profile can add.
#include "core/blt.h"
#include "core/cmdbuf.h"
#include "ddi/ddraw_driverinfo.h"
#include "ddi/ddraw_surface.h"
#include "ddi/ddraw_surface.h"
#include "d3d/d3d_context.h"
#include "mgpu/app.h"
#include "mgpu/rules.h"
#include "mgpu/sync.h"

namespace {
// Adjusts a surface's multi-GPU flags, validity mask and marks for known application ids, and only
// while ulAfrMode is 1. Classification reads the surface into a View, then either ORs in the bits
// of a compatible-AFR row or makes the smaller set of direct edits for plain AFR; a profile can
// add more bits. The blit and surface rules work on the same records, and some of their cases rely
// on the repeat count that classification left there. The copy-skip query and the draw hint are
// separate decisions keyed on the same id.
constexpr ULONG kNullFourcc = MakeFourcc('N', 'U', 'L', 'L');

// What the rows test of a surface.
struct View {
  const DeviceRecord* device;
  const SurfRecord* s;
  bool T, R, Z, V, M;
  ULONG w, h, f;
  bool hasP;
  ULONG pw, ph;
  bool twoGpus;

  // Takes a bit index, not a mask: c2(2) tests 0x4 and c2(22) tests 0x400000.
  bool c2(ULONG bit) const { return (s->ulCaps2 >> bit) & 1; }
  bool sz(ULONG width, ULONG height) const { return w == width && h == height; }
  bool one() const { return sz(1, 1); }
  // Without a current primary hasP is false and every test relative to the primary fails. The
  // divisions below truncate, so with a 1366 x 768 primary quarterP() wants exactly 341 x 192.
  bool isP() const { return hasP && sz(pw, ph); }
  bool quarterP() const { return hasP && sz(pw / 4, ph / 4); }
  bool halfP() const { return hasP && sz(pw / 2, ph / 2); }
  bool widthP() const { return hasP && w == pw; }
};

View ViewOf(const DeviceRecord* device, const SurfRecord* s) {
  View v{};
  v.device = device;
  v.s = s;
  v.T = (s->ulCaps & DDSCAPS_TEXTURE) != 0;
  v.R = (s->ulCaps & DDSCAPS_3DDEVICE) != 0;
  v.Z = (s->ulCaps & DDSCAPS_ZBUFFER) != 0;
  v.V = (s->ulCaps & DDSCAPS_VIDEOMEMORY) != 0;
  v.M = (s->ulCaps & DDSCAPS_MIPMAP) != 0;
  v.w = s->ulWidth;
  v.h = s->ulHeight;
  v.f = s->ulFormatCode;
  // The primary's size is copied at this moment, so a View must not be kept across a change of
  // primary.
  if (const SurfRecord* p = device->pSurfCurrentPrimary) {
    v.hasP = true;
    v.pw = p->ulWidth;
    v.ph = p->ulHeight;
  }
  // Two GPUs alone are not enough: bit 0x10 of the P2P flags turns the two-GPU variants of the
  // rows off.
  v.twoGpus = device->ulGpuCount == 2 && !(device->Mgpu.ulP2PFlags & 0x10);
  return v;
}

// The rows of compatible alternate-frame rendering: every rule of a row is tested.
ULONG ulCompatBits(ULONG id, const View& x) {
  ULONG b = 0;
  // Bits only accumulate, so overlapping rules combine. For id 345, a primary-sized surface with
  // T, R and M in format 21 gets 0x100 and 0x80000000, together 0x80000100.
  auto add = [&](bool when, ULONG bits) {
    if (when) b |= bits;
  };
  const bool T = x.T, R = x.R, Z = x.Z, V = x.V, M = x.M;
  const ULONG w = x.w, h = x.h, f = x.f;
  switch (id) {
    case 46: add(R && x.one() && f == 111, 0x80000000); break;
    // 0x80800000 is the 0x80000000 of the other branch plus 0x800000, so the two-GPU case adds a
    // bit and loses none.
    case 116: add(R && x.one(), x.twoGpus ? 0x80800000 : 0x80000000); break;
    case 124: add(T && !R && x.c2(2) && f == 21 && w <= 256 && h <= 256, 0x400); break;
    case 158:
    case 220:
      add(T && R && M && x.sz(128, 128), 0x20000000);
      add(x.twoGpus && R && x.one(), 0x800000);
      // The two ids share the rules above; only 220 also tags primary-sized targets, and only
      // those that are not textures.
      if (id == 220) add(R && !T && x.isP(), 0x10000000);
      break;
    // Both bounds admit 513: w <= 513 and h < 514 set the same limit for width and height.
    case 159: add(T && !R && ((w <= 513 && h < 514) || x.sz(1280, 720) || x.sz(720, 480)), 0x400); break;
    case 160: add(T && R && f == 113 && (x.isP() || x.quarterP()), 0x10000000); break;
    case 163:
    // Square textures up to 64 x 64 get 0x400, and format 50 adds 0x8000000. A 32 x 32 one in
    // format 50 gets 0x8000400; a 64 x 32 one gets nothing.
    case 164: add(T && M && !R && w == h && w <= 64, f == 50 ? 0x8000400 : 0x400); break;
    case 168:
      add(T && R && x.sz(256, 256), 0x80000000);
      add(T && R && M && x.sz(128, 128), 0x20000000);
      // bMgpuDrawNeedsSync tests this same bit on target 0, so it also affects clears of that
      // target.
      add(x.isP() && f == 113, 0x4000000);
      break;
    case 169:
      add(R && x.one(), 0x100);
      add(T && !R && ((w <= 128 && h <= 128) || x.sz(1280, 720) || x.sz(640, 360) || x.sz(512, 384) ||
                      x.sz(360, 244) || x.sz(720, 488) || x.sz(1024, 768) || x.sz(1920, 1200) || x.sz(960, 600)),
          0x400);
      add(T && Z && x.sz(768, 512) && f == 74, 0x101);
      add(T && R && (x.sz(1024, 1024) || x.sz(2048, 2048)) && f == 21, 0x20000000);
      add(T && R && x.isP() && f == 113, 0x100);
      break;
    case 183: add(R, 0x200); break;
    case 187:
    case 193: add(R && x.one(), 0x100); break;
    case 192:
      add(T && R && x.isP(), 0x80000000);
      add(T && Z && x.sz(2048, 2048), 0x40000000);
      break;
    case 196: add(T && R && x.widthP(), 0x10000000); break;
    // A level count of 0 passes as well as 1; only surfaces with several levels are excluded.
    case 197: add(Z && x.isP() && x.s->ulLevelCount <= 1 && f == 74, 0x40000000); break;
    case 223: add(R && x.one(), 0x101); break;
    case 224: add(T && !R && x.c2(2) && f == 21 && (w == 1 || h == 1), 0x400); break;
    case 228: add(T && R && f == 21 && ((M && x.sz(128, 128)) || x.sz(256, 256)), 0x10000000); break;
    case 234: add(T && R && x.sz(640, 400) && f == 21, 0x100); break;
    case 239: add(T && x.c2(2) && (x.sz(1024, 512) || x.sz(2048, 1024)) && f == 21, 0x400); break;
    case 253: add(T && !R && (x.sz(1280, 720) || x.sz(256, 128) || x.sz(256, 1) || x.sz(1, 256)), 0x400); break;
    case 255:
      add(T && R && x.one() && f == 113, 0x81800000);
      add(T && R && x.isP(), 0x80000000);
      break;
    case 258:
    case 259: add(T && R && x.one() && f == 113, x.twoGpus ? 0x80800000 : 0x80000000); break;
    case 267:
    case 281:
    case 351: add(T && R && x.one() && f == 113, 0x800000); break;
    case 269:
      // Neither T nor R is required here, so a 16 x 1 surface in format 116 matches whatever its
      // caps.
      add(x.sz(16, 1) && f == 116, 0x400);
      add(R && x.sz(1280, 720), 0x10000000);
      add(T && R && x.c2(22) && f == 113 && x.widthP(), 0x10000000);
      add(x.c2(22) && x.sz(2, 2) && f == 21, 0x800000);
      add(R && x.one() && f == 36, 0x1800000);
      break;
    case 272:
      add(T && !R && (x.sz(3072, 3072) || x.sz(2048, 2048) || x.sz(1280, 720) || x.sz(512, 512) ||
                      x.sz(256, 512) || x.sz(256, 256) || x.sz(128, 128)),
          0x400);
      break;
    case 273:
      add(R && x.one() && f == 114, 0x1800000);
      add(R && x.isP() && f == 31, 0x10000000);
      break;
    case 275: add(T && R && x.isP() && f == 114, 0x10000000); break;
    case 280:
    case 282:
    case 287:
    case 291:
    case 309:
    case 363: add(T && R && x.one(), 0x1800000); break;
    case 286:
      add(T && R && x.sz(1024, 512) && f == 21, 0x200);
      add(T && R && M && x.sz(640, 360), 0x10000000);
      break;
    case 292:
      add(T && R && x.isP(), 0x100);
      add(T && R && f == 22 && x.quarterP(), 0x101);
      break;
    case 293: add(T && R && x.isP(), 0x100); break;
    case 294:
      add(T && R && x.one(), 0x1800000);
      add(T && !R && (x.sz(64, 1) || x.sz(64, 64) || x.sz(128, 128)), 0x400);
      break;
    case 295:
      add(T && R && x.sz(64, 40) && f == 21, 0x101);
      add(T && Z && x.isP() && f == 74, 0x10000000);
      add(T && R && x.one() && f == 113, 0x80800000);
      break;
    case 296: add(T && R && x.sz(8, 4), 0x100); break;
    case 299:
      // 0x90000000 sets two bits at once, 0x80000000 and 0x10000000.
      add(T && R && x.isP() && f == 21, 0x90000000);
      add(T && R && x.one(), 0x1800000);
      break;
    case 300:
      add(T && R && x.sz(1024, 4096) && f == 114, 0x1);
      add(T && R && x.one(), 0x81800000);
      break;
    case 301:
      add(T && R && x.one(), 0x1800000);
      add(T && R && f == 111 && x.halfP(), 0x1);
      break;
    case 303:
      add(T && R && x.isP() && f == 113, 0x10000000);
      add(T && R && x.sz(2048, 512) && f == 23, 0x101);
      break;
    case 304:
      add(T && R && x.sz(1024, 128) && f == 21, 0x100);
      add(Z && !x.c2(28) && x.isP() && f == 74, 0x40000000);
      break;
    case 307: add(Z && x.isP() && f == 74, 0x101); break;
    case 308: add(T && R && V && x.isP() && f == 21, 0x10000000); break;
    case 318:
      add(T && R && x.c2(9) && x.sz(256, 256) && f == 113, 0x1);
      add(T && R && x.one() && f == 112, 0x81800000);
      break;
    case 319: add(T && Z && x.sz(512, 512) && f == 76, 0x40000000); break;
    case 320:
      add(R && x.one(), 0x80000000);
      add(T && R && V && x.isP(), 0x10000000);
      break;
    case 321:
      add(T && V && f == 50, 0x400);
      add(T && R && V && x.isP() && f == 21, 0x10000000);
      break;
    case 323:
    case 334: add(T && R && x.isP() && f == 21, 0x80000000); break;
    case 325: add(T && R && x.sz(1024, 1024) && f == 21, 0x1); break;
    case 330:
      add(T && R && x.isP() && f == 113, 0x10000000);
      add(T && R && x.isP() && f == 21, 0x80000000);
      break;
    case 331:
      add(T && R && x.isP() && f == 113, 0x100);
      add(T && R && f == 112 && x.halfP(), 0x1);
      break;
    case 332:
      add(x.one() && f == 113, 0x80000000);
      add(T && R && V && x.isP() && f == 113, 0x80000000);
      break;
    case 338:
      add(T && R && w <= 256 && h <= 256 && f == 111, 0x1);
      add(T && R && x.one(), 0x1800000);
      break;
    case 339:
      add(T && R && x.isP() && f == 114, 0x10000000);
      add(R && (x.s->ulCaps & 0x40) && x.one() && f == 113, 0x400);
      add(T && V && x.c2(2) && x.sz(128, 128) && f == 21, 0x400);
      break;
    case 341:
      add(T && R && x.one() && (f == 113 || f == 114), 0x81800000);
      add(T && R && (x.s->ulSurfFlags & 0x1000) && x.sz(256, 32) && f == 116, 0x1);
      break;
    case 345:
      add(T && R && M && f == 21, 0x100);
      add(T && R && x.isP(), 0x80000000);
      add(T && Z && x.sz(1024, 4096) && f == 76, 0x40000000);
      break;
    case 347: add(T && R && x.one() && f == 114, 0x81800000); break;
    case 349:
      // A 512 x 256 surface meets w == 2 * h; 1 x 1 does not, which is why it is admitted by its
      // own test.
      add(R && V && f == 114 && (w == 2 * h || x.one()), 0x10000000);
      add(R && V && M && x.sz(256, 256) && f == 114, 0x10000000);
      add(T && R && V && x.one() && f == 113, 0x81800000);
      break;
    case 353: add(T && R && x.quarterP(), 0x100); break;
    case 354:
      // The 2048 x 2048 colour texture and the depth buffer of the same size get identical bits;
      // only the format and caps tests differ.
      add(x.sz(2048, 2048) && ((T && R && f == 34) || (Z && f == 74)), 0x101);
      add(T && R && x.sz(1024, 1024) && f == 21, 0x101);
      break;
    case 355:
      add(T && R && x.one() && f == 114, 0x81800000);
      add(T && R && f == 112 && x.quarterP(), 0x10000000);
      add(T && R && x.isP() && f == 21, 0x80000000);
      break;
    case 356: add(T && R && x.isP() && f == 111, 0x10000000); break;
    case 357: add(T && R && x.sz(16, 16) && f == 114, 0x100); break;
    default: break;
  }
  return b;
}

// Unlike the compatible rows, these edits can also clear bit 0, whatever set it earlier, and can
// write the repeat count. They therefore have to change the record directly instead of returning
// bits to OR in.
void vNormalRules(DeviceRecord* device, SurfRecord* s, const View& x) {
  const ULONG id = device->Mgpu.ulAfrAppId;
  const ULONG slots = device->ulFrameSlots;
  switch (id) {
    case 114: {
      // The chain may not exist yet; first is then null and the half-height rule is skipped.
      const SurfRecord* first = device->Afr.aChain ? device->Afr.aChain[0].pSurface : nullptr;
      // The height is measured against the first chain surface, not the current primary: with a
      // chain 768 lines high, only a 256 x 384 surface matches.
      if (x.T && x.R && x.w == 256 && x.f == 113 && first && x.h == first->ulHeight / 2) {
        s->ulMgpuFlags |= MGPU_SURF_LIMITED;
        // The count comes from the number of frame slots. lMgpuAppSurfRule later tests it for
        // being above zero to recognise this surface.
        s->ulMgpuRepeat = slots;
      }
      if (x.T && x.R && x.one() && x.f == 113) s->ulMgpuFlags = (s->ulMgpuFlags & ~1u) | 0x80800000;
      break;
    }
    case 218:
      // No caps or format are tested, so each 1 x 1 surface of this application is limited. The
      // surface rule for 218 again finds them by their repeat count.
      if (x.one()) {
        s->ulMgpuFlags = (s->ulMgpuFlags & ~1u) | MGPU_SURF_LIMITED;
        s->ulMgpuRepeat = slots;
      }
      // One eighth of the primary in each direction, truncated: 128 x 96 for a 1024 x 768 primary.
      if (x.hasP && x.sz(x.pw / 8, x.ph / 8)) s->ulMgpuFlags &= ~1u;
      break;
    case 306:
      if (x.one() && x.f == 114) s->ulMgpuFlags = (s->ulMgpuFlags & ~1u) | 0x1800000;
      break;
    default:
      break;
  }
}

// The profile's surface kinds and the flag bit each sets.
struct ProfileBit {
  ULONG kind, bit;
};
// Kind 0x10002007 is absent because it yields a count and not a bit; it is handled separately as
// kProfileRepeat.
constexpr ProfileBit kProfileBits[] = {
    {0x10002002, 0x1},        {0x10002003, 0x80000000}, {0x10002004, 0x10000000}, {0x10002005, 0x800000},
    {0x10002006, 0x1000000},  {0x10002008, 0x100},      {0x10002009, 0x200},      {0x1000200A, 0x400},
    {0x1000200B, 0x2000000},  {0x1000200C, 0x4000000},  {0x1000200D, 0x8000000},  {0x1000200E, 0x20000000},
    {0x1000200F, 0x40000000},
};
// A match of this kind yields a complete flag word, which replaces the lookups through the table
// above.
constexpr ULONG kProfileOr = 0x10000001;
constexpr ULONG kProfileRepeat = 0x10002007;
}  // namespace

// Adds to flags already on the surface, so it has to run after they are first set up. The
// compatible and plain AFR rules are alternatives; one surface never gets both in a call.
void vMgpuAppSurfaceClass(DeviceRecord* device, SurfRecord* s) {
  if (!device || !s || device->ulAfrMode != 1) return;
  // The code can sit in the driver's format field or in the pixel format, where dwFourCC counts
  // only if DDPF_FOURCC is set. There is no return afterwards, so the application rules still
  // apply on top.
  if (s->ulFormatCode == kNullFourcc || ((s->PixelFormat.dwFlags & DDPF_FOURCC) && s->PixelFormat.dwFourCC == kNullFourcc)) {
    s->ulMgpuFlags = (s->ulMgpuFlags & ~MGPU_SURF_ONE_GPU) | 0x90000000;
  }
  // Flip surfaces leave here, after the NULL format step but before any application rule.
  if (s->ulCaps & DDSCAPS_FLIP) return;
  const View x = ViewOf(device, s);
  if (device->Mgpu.ulCompatAfr) {
    s->ulMgpuFlags |= ulCompatBits(device->Mgpu.ulAfrAppId, x);
  } else {
    vNormalRules(device, s, x);
  }
}

// A match of kProfileOr settles everything. Otherwise each kind is asked on its own, so one
// surface can collect several bits and a repeat count as well. Flags are only added, never
// cleared.
void vMgpuProfileSurfaceClass(DeviceRecord* device, SurfRecord* s) {
  if (!device || !s || device->ulAfrMode != 1) return;
  const AppProfile* profile = static_cast<const AppProfile*>(device->pAppProfile);
  if (!profile) return;
  // The initialisers are positional and must stay in the field order of SurfProfileDesc.
  SurfProfileDesc d{s->ulCaps, s->ulCaps2, s->ulFormatCode, s->ulWidth, s->ulHeight, s->ulLevelCount};
  const SurfRecord* p = device->pSurfCurrentPrimary;
  // Without a primary, the width and height references become the no-reference marker instead of a
  // size of 0.
  const ULONG ref[3] = {p ? p->ulWidth : SURF_PROFILE_NO_REFERENCE, p ? p->ulHeight : SURF_PROFILE_NO_REFERENCE,
                        SURF_PROFILE_NO_REFERENCE};
  ULONG value = 0;
  if (bAppSurfProfileMatch(profile, &d, kProfileOr, ref, &value)) {
    s->ulMgpuFlags |= value;
    return;
  }
  for (const ProfileBit& b : kProfileBits) {
    if (bAppSurfProfileMatch(profile, &d, b.kind, ref, nullptr)) s->ulMgpuFlags |= b.bit;
  }
  // Reset so that nothing from the first query can reach the repeat count.
  value = 0;
  if (bAppSurfProfileMatch(profile, &d, kProfileRepeat, ref, &value)) {
    s->ulMgpuFlags |= MGPU_SURF_LIMITED;
    // Here the count is the profile's own value, whereas vNormalRules uses the number of frame
    // slots.
    s->ulMgpuRepeat = value;
  }
}

// ulAfrCopySkip is the master switch: while it is zero no copy is skipped. With it set, skipping
// is the default, and only ids 159, 166 and 335 add conditions.
BOOL bMgpuAppSkipCopy(DeviceRecord* device, const SurfRecord* surface, const SurfRecord* other) {
  if (!device || !device->Mgpu.ulAfrCopySkip) return FALSE;
  const ULONG id = device->Mgpu.ulAfrAppId;
  if (id == 159 || id == 166) {
    if (!surface || !other) return FALSE;
    // Both dimensions must reach those of the other surface: 1280 x 720 against 1280 x 736 returns
    // FALSE, and equal sizes return TRUE.
    return surface->ulWidth >= other->ulWidth && surface->ulHeight >= other->ulHeight ? TRUE : FALSE;
  }
  if (id == 335) {
    const D3dContext* ctx = device->D3d.pCurrentContext;
    // All three recorded states have to agree; without a current context the copy is made.
    return ctx && ctx->aulMgpuBoundState[0] && ctx->aulMgpuBoundState[1] == 5 && ctx->aulMgpuBoundState[2] == 6
               ? TRUE
               : FALSE;
  }
  return TRUE;
}

// Recognises one particular draw by the state around it and records it in a device flag. The flag
// is only set here, so it outlives the draw.
void vMgpuAppDetectHint(D3dContext* context, BOOL indexed, ULONG primitiveType) {
  if (!context || !context->pDevice || context->pDevice->Mgpu.ulAfrAppId != 143) return;
  const SurfRecord* t = context->pMgpuFirstTexture;
  // A pending state, or a first texture other than 8 x 8 in format 21, rules the draw out.
  if (context->ulMgpuPendingState || !t || t->ulWidth != 8 || t->ulHeight != 8 || t->ulFormatCode != 21) return;
  if (context->ulMgpuFirstTextureStage != 3 || context->aulMgpuBoundState[1] != 5 || context->aulMgpuBoundState[2] != 6) {
    return;
  }
  if (!indexed && primitiveType == 4) context->pDevice->Mgpu.ulMgpuAppFlags |= MGPU_APP_DRAW_HINT;
}

namespace {
bool bLocal(const DeviceRecord* device, const SurfRecord* s) { return !bSurfIsNonLocal(device, s); }
bool bFlip(const SurfRecord* s) { return (s->ulCaps & DDSCAPS_FLIP) != 0; }
bool bTexture(const SurfRecord* s) { return (s->ulCaps & DDSCAPS_TEXTURE) != 0; }
// Replaces only the low byte, one bit per GPU, and keeps the higher bits: 0x103 with mask 0x2
// becomes 0x102.
void vValidOn(SurfRecord* s, ULONG mask) { s->ulMgpuValid = (s->ulMgpuValid & ~0xFFu) | (mask & 0xFF); }

// A transfer of the table: all GPUs on the mask, the copy, sync 0 with the same masks.
void vRuleTransfer(DeviceRecord* device, SurfRecord* s, ULONG from, ULONG to) {
  vMgpuPushMask(device, ulMgpuAllMask(device));
  // Source and destination are the same surface; only the GPU masks differ, so this copies between
  // the GPUs' instances of it.
  const MgpuTransfer t{bSurfIsNonLocal(device, s) ? MGPU_XFER_PASS_BIT2 : 0u, 0, from, to, s, s};
  hMgpuTransfer(device, &t);
  lMgpuSync(device, 0, from, to);
  // The pop balances the push above and its result goes back into the command buffer, so an early
  // return between the two would leave the stack unbalanced.
  vCmdBufSetGpuMask(device, ulMgpuPopMask(device));
}

// Shared by the blit rule and the surface rule, so a change to this set alters both.
bool bInRange(ULONG id) { return (id >= 198 && id <= 209) || id == 257 || id == 365; }
}  // namespace

// Ids 39, 87 and 92 are handled completely in their own blocks. The others only choose the
// rectangle size that the common test at the end compares with, and an id without a rule returns
// before it.
void vMgpuAppBltRule(DdRectRequest* request, DeviceRecord* device) {
  if (!request || !device || device->ulAfrMode != 1) return;
  SurfRecord* s = request->pSrc;
  SurfRecord* d = request->pDst;
  if (!s || !d) return;
  const ULONG id = device->Mgpu.ulAfrAppId;
  const ULONG frame = ulMgpuMask(device, 2);
  const ULONG all = ulMgpuAllMask(device);
  if (id == 39) {
    if (bFlip(s) && bTexture(d) && bLocal(device, d)) {
      // The texture now counts as valid on this frame's GPUs only. The opposite blit below depends
      // on that to see when a copy is needed.
      vValidOn(d, frame);
    } else if (bTexture(s) && bLocal(device, s) && bFlip(d)) {
      // Read before vValidOn overwrites the byte, because these bits name the GPUs the transfer
      // copies from.
      const ULONG previous = s->ulMgpuValid & 0xFF;
      // Nothing is copied if no GPU holds the content or if one in this frame's mask already does.
      // With two GPUs, valid 0x1 and frame 0x2, the copy goes from 0x1 to 0x2.
      if (previous && !(previous & frame)) {
        vValidOn(s, all);
        vRuleTransfer(device, s, previous, frame);
      }
    }
    return;
  }
  if (id == 87 || id == 92) {
    if (d->ulWidth == 64 && d->ulHeight == 64 && (d->ulCaps & DDSCAPS_VIDEOMEMORY) &&
        (d->ulCaps & DDSCAPS_OFFSCREENPLAIN) && d->ulKind != PLACEMENT_NONLOCAL) {
      vValidOn(d, all);
      // Sends this frame's content to the remaining GPUs: with all 0xF and frame 0x2, the
      // destination mask is 0xD.
      vRuleTransfer(device, d, frame, all & ~frame);
    }
    return;
  }
  ULONG testW = 0, testH = 0;
  if (id == 95) {
    // These are the very values the final test compares with, so for this id a rectangle of any
    // size passes.
    testW = request->ulDstWidth, testH = request->ulDstHeight;
  } else if (id == 118) {
    // The destination rectangle must be as large as the whole source surface.
    testW = s->ulWidth, testH = s->ulHeight;
  } else if (id == 138) {
    testW = testH = 512;
  } else if (bInRange(id)) {
    // For these ids the condition is that the two surfaces are equally large; the rectangle size
    // itself then passes in any case.
    if (d->ulWidth != s->ulWidth || d->ulHeight != s->ulHeight) return;
    testW = request->ulDstWidth, testH = request->ulDstHeight;
  } else {
    return;
  }
  if (bFlip(s) && bTexture(d) && (d->ulCaps & DDSCAPS_3DDEVICE) && bLocal(device, d) &&
      request->ulDstWidth == testW && request->ulDstHeight == testH) {
    vValidOn(d, frame);
    // vMgpuSurfSyncForD3d looks for this mark and brings the texture up to date before it is used.
    d->ulMgpuMarks |= MGPU_MARK_NEEDS_UPDATE;
  }
}

// Returns 0 for each application except 140, which returns 2 for textures of primary or half
// primary size. The other cases work through marks, flags or an immediate sync.
LONG lMgpuAppSurfRule(DeviceRecord* device, SurfRecord* s) {
  if (!device || !s || device->ulAfrMode != 1) return 0;
  const ULONG id = device->Mgpu.ulAfrAppId;
  const ULONG frame = ulMgpuMask(device, 2);
  const SurfRecord* p = device->pSurfCurrentPrimary;
  const bool tex = bTexture(s);
  // False without a primary; the division truncates as in View.
  auto isP = [&](ULONG div) { return p && s->ulWidth == p->ulWidth / div && s->ulHeight == p->ulHeight / div; };
  auto update = [&](bool validToo) {
    if (validToo) vValidOn(s, frame);
    s->ulMgpuMarks |= MGPU_MARK_NEEDS_UPDATE;
  };
  switch (id) {
    case 39:
      if (tex && s->ulWidth == 1 && s->ulHeight == 1) {
        // The flag is cleared before the sync, so the sync already sees the surface without it.
        s->ulMgpuFlags &= ~MGPU_SURF_ONE_GPU;
        vMgpuSurfSyncForUse(s, device, frame, 5, TRUE);
      }
      break;
    case 114:
      if (tex && isP(1)) {
        update(true);
      } else if (s->ulMgpuRepeat > 0) {
        // The repeat count comes from vNormalRules. With SKIP set beside the mark,
        // vMgpuSurfSyncForD3d leaves the surface alone in plain AFR. The primary-size test comes
        // first, so such a texture never gets SKIP here.
        s->ulMgpuMarks |= MGPU_MARK_NEEDS_UPDATE;
        s->ulMgpuFlags |= MGPU_SURF_SKIP;
      } else if (tex && s->ulWidth == 1 && s->ulHeight == 1 && s->ulFormatCode == 113) {
        update(false);
      }
      break;
    case 121:
      if (tex && s->ulWidth == 1024 && s->ulHeight == 1024) update(true);
      break;
    case 132:
      // A quarter in each direction: 320 x 256 for a 1280 x 1024 primary.
      if (tex && isP(4)) update(true);
      break;
    case 140:
      if (tex && (isP(1) || isP(2))) return 2;
      break;
    case 218:
      if (s->ulMgpuRepeat > 0) update(false);
      break;
    case 229:
      if (tex && ((s->ulWidth == 768 && s->ulHeight == 512) || (s->ulWidth == 384 && s->ulHeight == 256))) update(false);
      break;
    case 306:
      if (tex && isP(1) && s->ulFormatCode == 21) update(false);
      // The same 1 x 1 format 114 case that vNormalRules gives its flags to, here limited to
      // textures.
      if (tex && s->ulWidth == 1 && s->ulHeight == 1 && s->ulFormatCode == 114) update(false);
      break;
    default:
      // The range ids sync at once instead of leaving a mark for the next use.
      if (bInRange(id) && tex && isP(1)) vMgpuSurfSyncForUse(s, device, frame, 5, TRUE);
      break;
  }
  return 0;
}
