// Texture resources and samplers as the layers program them, texel decoding for the data formats
// of the layers' format tables (block-compressed ones included), address modes and filtering.
#include "shader_texture.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sim::gpu::detail {
namespace {

// Turns a texture's resource and sampler words into descriptors and computes single filtered
// samples from them. DecodeTextureResource and DecodeSampler unpack the words; TextureUnsupported
// must then return null, because PlaceTexture and SampleTexture look the format up without a null
// check. PlaceTexture has to run before a tiled texture is sampled, or its texels are addressed as
// linear ones. A sample goes down from SampleTexture (mip level) through SampleLevel (slice or
// face) and SamplePlane (address modes, bilinear blend) to FetchTexel (memory and decoding).
// Texels come back up as 32-bit words, and a failure as false with the SampleFault filled in.
inline ULONG Bits(ULONG w, unsigned hi, unsigned lo) {
  const unsigned width = hi - lo + 1;
  // A 32-bit field is returned whole because shifting 1u by 32 is undefined. Bits(w, 18, 8) is 11
  // bits wide and masks with 0x7FF.
  return width >= 32 ? w : (w >> lo) & ((1u << width) - 1u);
}

// For plain formats the widths in bits add up to bytes * 8. Block formats leave them zero, since
// FetchTexel returns from its block branch before it looks at them.
struct TexelFormat {
  ULONG format;
  ULONG bytes;         // per texel, or per 4x4 block
  ULONG block;         // 0 plain, 1-5 the block-compressed kinds
  bool isFloat;        // 32-bit floats, 16-bit halves or the packed small floats
  // FetchTexel adds these up to find each component's shift: {5, 6, 5, 0} puts component 0 in bits
  // 0-4, component 1 in bits 5-10 and component 2 in bits 11-15.
  unsigned char bits[4];  // component widths from the lowest bit; 0 = absent
};

// A new row has to fit the decoder: components of 32 bits are copied straight from the bytes,
// narrower ones come out of the first eight bytes, and a float that is neither 32 nor 16 bits wide
// is taken as an unsigned small float with a 5-bit exponent.
constexpr TexelFormat kFormats[] = {
    {1, 1, 0, false, {8, 0, 0, 0}},      {2, 1, 0, false, {4, 4, 0, 0}},
    {5, 2, 0, false, {16, 0, 0, 0}},     {6, 2, 0, true, {16, 0, 0, 0}},
    {7, 2, 0, false, {8, 8, 0, 0}},      {8, 2, 0, false, {5, 6, 5, 0}},
    {9, 2, 0, false, {5, 5, 6, 0}},      {10, 2, 0, false, {5, 5, 5, 1}},
    {11, 2, 0, false, {4, 4, 4, 4}},     {13, 4, 0, false, {32, 0, 0, 0}},
    {14, 4, 0, true, {32, 0, 0, 0}},
    {15, 4, 0, false, {16, 16, 0, 0}},   {16, 4, 0, true, {16, 16, 0, 0}},
    {17, 4, 0, false, {24, 8, 0, 0}},    {22, 4, 0, true, {11, 11, 10, 0}},
    {25, 4, 0, false, {10, 10, 10, 2}},
    {26, 4, 0, false, {8, 8, 8, 8}},     {30, 8, 0, true, {32, 32, 0, 0}},
    {31, 8, 0, false, {16, 16, 16, 16}}, {32, 8, 0, true, {16, 16, 16, 16}},
    {34, 16, 0, false, {32, 32, 32, 32}}, {35, 16, 0, true, {32, 32, 32, 32}},
    {49, 8, 1, false, {}}, {50, 16, 2, false, {}}, {51, 16, 3, false, {}},
    {52, 8, 4, false, {}}, {53, 16, 5, false, {}},
};

// Returns a pointer into the static table, so it stays valid for the whole run; null means the
// format has no row.
const TexelFormat* FindFormat(ULONG format) {
  for (const TexelFormat& f : kFormats)
    if (f.format == format) return &f;
  return nullptr;
}

float Half(ULONG h) {
  const ULONG s = (h >> 15) & 1, e = (h >> 10) & 31, m = h & 1023;
  // Exponent 0 covers zero and the denormals, m * 2^-24. Otherwise the hidden bit 1024 is put
  // back: 0x3C00 has e = 15 and m = 0, so 1024 * 2^-10 = 1.0.
  float v = e == 0 ? std::ldexp(float(m), -24) : e == 31 ? (m ? NAN : INFINITY) : std::ldexp(float(m | 1024), int(e) - 25);
  // The sign goes on last, so 0x8000 gives -0 and the negative infinity comes out right too.
  return s ? -v : v;
}

// The unsigned small floats of the packed float format: a 5-bit exponent (bias 15) above a 6-bit
// (11-bit float) or 5-bit (10-bit float) mantissa.
float SmallFloat(ULONG v, unsigned mantissaBits) {
  // There is no sign bit to mask off, so v must hold nothing above the exponent; FetchTexel has
  // already masked it to the component's width.
  const ULONG e = v >> mantissaBits, m = v & ((1u << mantissaBits) - 1u);
  if (e == 31) return m ? NAN : INFINITY;
  if (e == 0) return std::ldexp(float(m), -14 - int(mantissaBits));
  // With 6 mantissa bits 0x3C0 splits into e = 15 and m = 0, giving 64 * 2^-6 = 1.0.
  return std::ldexp(float(m | (1u << mantissaBits)), int(e) - 15 - int(mantissaBits));
}

// U and F copy bits and convert nothing: U(1.0f) is 0x3F800000. This lets integer and float texels
// share the same word arrays.
inline ULONG U(float f) { ULONG u; std::memcpy(&u, &f, 4); return u; }
inline float F(ULONG u) { float f; std::memcpy(&f, &u, 4); return f; }

// Texel components as words: floats for normalised, scaled and float formats, raw integers for
// the integer number format.
struct Texel { ULONG c[4]; };

// The highest field goes to out[0], the reverse of the lowest-first order in the plain formats'
// table. Dividing by each field's own maximum makes a full field exactly 1.0.
void Rgb565(ULONG v, float out[3]) {
  out[0] = float((v >> 11) & 31) / 31.0f;
  out[1] = float((v >> 5) & 63) / 63.0f;
  out[2] = float(v & 31) / 31.0f;
}

// An eight-byte block: two end values, then sixteen 3-bit indices packed from the lowest bit up.
// texel runs from 0 to 15, row by row.
float AlphaBlock(const unsigned char* b, ULONG texel) {
  const float a0 = b[0] / 255.0f, a1 = b[1] / 255.0f;
  unsigned long long bitsIdx = 0;
  // The 48 index bits are gathered into one integer first because an index can straddle two bytes:
  // texel 2 uses bits 6 to 8.
  for (int k = 0; k < 6; ++k) bitsIdx |= static_cast<unsigned long long>(b[2 + k]) << (8 * k);
  const ULONG idx = ULONG(bitsIdx >> (3 * texel)) & 7;
  if (idx == 0) return a0;
  if (idx == 1) return a1;
  // The order of the two end bytes selects the ramp. With the first one larger, indices 2 to 7 are
  // six steps between the ends: index 2 is (6 * a0 + a1) / 7.
  if (b[0] > b[1]) return ((8 - idx) * a0 + (idx - 1) * a1) / 7.0f;
  // With the first byte smaller or equal there are four steps between the ends, index 2 being (4 *
  // a0 + a1) / 5, and indices 6 and 7 stand for exact 0 and 1.
  if (idx == 6) return 0.0f;
  if (idx == 7) return 1.0f;
  return ((6 - idx) * a0 + (idx - 1) * a1) / 5.0f;
}

// An eight-byte colour block: two 565 end colours, then sixteen 2-bit indices. threeColour permits
// the variant with a midpoint and a transparent entry; callers pass false where alpha comes from a
// separate block.
void ColourBlock(const unsigned char* b, ULONG texel, bool threeColour, float out[4]) {
  const ULONG c0 = b[0] | (ULONG(b[1]) << 8), c1 = b[2] | (ULONG(b[3]) << 8);
  const ULONG idxs = b[4] | (ULONG(b[5]) << 8) | (ULONG(b[6]) << 16) | (ULONG(b[7]) << 24);
  const ULONG idx = (idxs >> (2 * texel)) & 3;
  float p0[3], p1[3];
  Rgb565(c0, p0);
  Rgb565(c1, p1);
  // Opaque unless the transparent entry below is hit. The kinds with their own alpha must
  // overwrite out[3] after this call, not before it.
  out[3] = 1.0f;
  for (int k = 0; k < 3; ++k) {
    if (idx == 0) out[k] = p0[k];
    else if (idx == 1) out[k] = p1[k];
    else if (threeColour && c0 <= c1) out[k] = idx == 2 ? (p0[k] + p1[k]) / 2.0f : 0.0f;
    else out[k] = idx == 2 ? (2 * p0[k] + p1[k]) / 3.0f : (p0[k] + 2 * p1[k]) / 3.0f;
  }
  // The mode test compares the packed words, not the decoded colours, and must match the one in
  // the loop: index 3 is then black with zero alpha.
  if (threeColour && c0 <= c1 && idx == 3) out[3] = 0.0f;
}

// Halves rounding down but stops at 1, so a width of 5 goes 5, 2, 1, 1.
ULONG LevelDim(ULONG d, ULONG level) { return std::max<ULONG>(1, d >> level); }

// Where one mip level lies and how big it is. Width and height count texels; pitch counts texels,
// or blocks for block formats.
struct Level {
  ULONGLONG base;
  ULONG width, height, pitch;
  ULONG slices = 1;
  ULONGLONG sliceBytes = 0;  // a volume's slices and a cube's six faces follow one another
  // Points into the TextureDesc that LevelOf was given, so a Level must not outlive it.
  const SurfaceDesc* layout = nullptr;  // tiled: where each texel of the level lies
  ULONG number = 0;
};

// A cube keeps its six faces on each level, while a volume's depth shrinks with the level. Other
// dimensions have one slice whatever their depth field says.
ULONG SlicesAt(const TextureDesc& t, ULONG level) {
  return t.dimension == 3 ? 6 : t.dimension == 2 ? LevelDim(t.depth, level) : 1;
}

Level LevelOf(const TextureDesc& t, const TexelFormat& f, ULONG level) {
  // Block formats store rows of blocks, rounded up: a height of 5 takes (5 + 3) / 4 = 2 rows.
  auto sliceBytes = [&](ULONG pitch, ULONG h) { return ULONGLONG(pitch) * (f.block ? (h + 3) / 4 : h) * f.bytes; };
  Level l{t.base, t.width, t.height, t.pitch, SlicesAt(t, 0), sliceBytes(t.pitch, t.height)};
  if (t.tiled) l.layout = &t.layout;
  if (level == 0) return l;
  // Levels from 1 on lie one after another from the mip address, each at its own size.
  ULONGLONG addr = t.mipBase;
  // No end condition is needed, since level is at least 1 here and k reaches it. At the top of
  // each pass addr is the first byte of level k.
  for (ULONG k = 1;; ++k) {
    const ULONG w = LevelDim(t.width, k), h = LevelDim(t.height, k);
    // The halved base pitch wins while it is wider than the level itself: width 100 with pitch 128
    // gives max(50, 64) = 64 at level 1.
    const ULONG pitch = std::max(f.block ? (w + 3) / 4 : w, t.pitch >> k);
    // The layout stays null on these levels, which is how FetchTexel recognises a tiled level it
    // cannot place.
    if (k == level) return {addr, w, h, pitch, SlicesAt(t, k), sliceBytes(pitch, h), nullptr, k};
    addr += sliceBytes(pitch, h) * SlicesAt(t, k);
  }
}

// x, y and slice must already be inside the level, as Address leaves them. On false the fault says
// why and *out is not written. *element receives the stored bits for plain formats only.
bool FetchTexel(const TextureDesc& t, const TexelFormat& f, const Level& l, ULONG x, ULONG y, ULONG slice,
                ShaderMemory* mem, Texel* out, SampleFault* fault, ULONG* element = nullptr) {
  // Sixteen bytes hold the largest element of the table; the zero fill keeps the unused upper
  // bytes of raw zero for narrow formats.
  unsigned char b[16] = {};
  const ULONGLONG plane = l.base + slice * l.sliceBytes;
  // One operand is widened before the multiplication so that large surfaces do not wrap at 32
  // bits.
  ULONGLONG addr = f.block ? plane + (ULONGLONG(y / 4) * l.pitch + x / 4) * f.bytes
                           : plane + (ULONGLONG(y) * l.pitch + x) * f.bytes;
  if (t.tiled) {
    // The levels below the first follow layouts of the address library's choosing.
    if (!l.layout) {
      fault->layout = "mip level " + std::to_string(l.number) + " of a tiled texture";
      return false;
    }
    ULONGLONG offset;
    if (!ElementOffset(*l.layout, f.block ? x / 4 : x, f.block ? y / 4 : y, slice, 0, &offset, &fault->layout))
      return false;
    // The slice was already passed to ElementOffset, so the offset is added to the level's base
    // and not to plane.
    addr = l.base + offset;
  }
  // Having no memory at all counts as a failed read at that address.
  if (!mem || !mem->Read(addr, b, f.bytes)) {
    fault->memory = true;
    fault->address = addr;
    return false;
  }
  if (f.block) {
    // The texel's place inside its 4x4 block: x = 5, y = 2 gives 2 * 4 + 1 = 9.
    const ULONG texel = (y % 4) * 4 + (x % 4);
    // Kind 4 fills only the first component and kind 5 the first two; the rest keep these values.
    float v[4] = {0, 0, 0, 1};
    switch (f.block) {
      case 1: ColourBlock(b, texel, true, v); break;
      case 2:
        ColourBlock(b + 8, texel, false, v);
        // Four bits of alpha per texel, low nibble first: texel 5 is the high nibble of byte 2.
        // This has to follow ColourBlock, which sets v[3] to 1.
        v[3] = float((b[texel / 2] >> (4 * (texel & 1))) & 15) / 15.0f;
        break;
      case 3:
        ColourBlock(b + 8, texel, false, v);
        v[3] = AlphaBlock(b, texel);
        break;
      case 4: v[0] = AlphaBlock(b, texel); break;
      default:
        v[0] = AlphaBlock(b, texel);
        v[1] = AlphaBlock(b + 8, texel);
        break;
    }
    // Block texels come out as floats; the number format and sign fields are not consulted for
    // them.
    for (int k = 0; k < 4; ++k) out->c[k] = U(v[k]);
    return true;
  }
  unsigned long long raw = 0;
  std::memcpy(&raw, b, std::min<ULONG>(f.bytes, 8));
  if (element) *element = ULONG(raw);
  const ULONG defaults[4] = {0, 0, 0, U(1.0f)};
  unsigned shift = 0;
  for (int k = 0; k < 4; ++k) {
    const unsigned n = f.bits[k];
    if (n == 0) {
      out->c[k] = defaults[k];
      continue;
    }
    ULONG v;
    // A full word needs no mask, and 1u << 32 would be undefined. Reading from the bytes also
    // reaches the components past the 64 bits raw can hold.
    if (n == 32) {
      std::memcpy(&v, b + shift / 8, 4);
    } else {
      v = ULONG((f.bytes == 16 ? 0 : raw) >> shift) & ((1u << n) - 1u);
    }
    shift += n;
    // Two sign bits per component, of which only the value 1 means signed. Float formats ignore
    // them.
    const bool isSigned = ((t.signs >> (2 * k)) & 3) == 1;
    if (f.isFloat) {
      out->c[k] = n == 32 ? v : n == 16 ? U(Half(v)) : U(SmallFloat(v, n - 5));
    } else if (t.numberFormat == 1) {
      // Moving the component to the top of the word and back down copies its sign bit: 8 bits of
      // 0xFF become 0xFFFFFFFF.
      out->c[k] = isSigned ? ULONG(LONG(v << (32 - n)) >> (32 - n)) : v;
    } else {
      const LONG sv = LONG(v << (32 - n)) >> (32 - n);
      if (t.numberFormat == 2) out->c[k] = U(isSigned ? float(sv) : float(v));
      else if (isSigned) out->c[k] = U(std::max(-1.0f, float(sv) / float((1u << (n - 1)) - 1)));
      else out->c[k] = U(float(v) / float((n == 32 ? 0xFFFFFFFFu : (1u << n) - 1u)));
    }
  }
  return true;
}

// A texel coordinate through the address mode; false for a border texel.
bool Address(LONG i, ULONG size, ULONG mode, ULONG* out) {
  // Signed, because i may be negative and mixing it with an unsigned size would turn it into a
  // huge number.
  const LONG n = LONG(size);
  switch (mode) {
    // The C++ remainder keeps the sign of i, so n is added and the remainder taken again: for n =
    // 4, i = -1 gives 3.
    case 0: *out = ULONG(((i % n) + n) % n); return true;
    case 1: {
      // The mirrored pattern repeats every 2n texels. For n = 4, i = 4 gives m = 4 and texel 3,
      // and i = -1 gives m = 7 and texel 0.
      LONG m = ((i % (2 * n)) + 2 * n) % (2 * n);
      *out = ULONG(m < n ? m : 2 * n - 1 - m);
      return true;
    }
    case 3: {
      // Mirrors once about zero, then holds the last texel: for n = 4, -3 gives 2 and 9 gives 3.
      const LONG a = i < 0 ? -i - 1 : i;
      *out = ULONG(std::min(a, n - 1));
      return true;
    }
    case 6: case 7:
      // *out stays unset here, so the caller must use the border colour and not fetch.
      if (i < 0 || i >= n) return false;
      *out = ULONG(i);
      return true;
    // Mode 2 lands here and holds the edge texels; SamplePlane relies on that for cube faces.
    default: *out = ULONG(std::clamp<LONG>(i, 0, n - 1)); return true;
  }
}

void Border(const SamplerDesc& s, Texel* t) {
  const ULONG one = U(1.0f);
  const ULONG b[4][4] = {{0, 0, 0, 0}, {0, 0, 0, one}, {one, one, one, one}, {0, 0, 0, 0}};
  std::memcpy(t->c, b[s.border & 3], sizeof t->c);
}

// Far-off and non-finite coordinates are brought into a range where texel indices stay exact.
float Bounded(float x) { return std::isfinite(x) ? std::clamp(x, -16777216.0f, 16777216.0f) : 0.0f; }

// One level of one slice (a volume's slice, a cube's face, else 0).
bool SamplePlane(const TextureDesc& t, const TexelFormat& f, const SamplerDesc& s, ShaderMemory* mem, const Level& l,
                 ULONG slice, float u, float v, bool linear, float out[4], ULONG raw[4], SampleFault* fault) {
  // Bounded must come before the conversions to LONG below, since converting a NaN or an oversized
  // float to an integer is undefined.
  const float tu = Bounded(u * float(l.width)), tv = Bounded(v * float(l.height));
  // A cube face's texels stay on the face, whatever the address modes.
  const bool cube = t.dimension == 3;
  auto texel = [&](LONG x, LONG y, Texel* tx) -> bool {
    ULONG ax, ay;
    const bool inX = Address(x, l.width, cube ? 2 : s.clamp[0], &ax), inY = Address(y, l.height, cube ? 2 : s.clamp[1], &ay);
    // One axis outside is enough for the border colour, and no memory is read for it.
    if (!inX || !inY) {
      Border(s, tx);
      return true;
    }
    ULONG element = 0;
    if (!FetchTexel(t, f, l, ax, ay, slice, mem, tx, fault, &element)) return false;
    // Raising the flag does not stop the sample; what to do with a keyed texel is left to the
    // caller.
    if (s.chromaKey && element == s.key) fault->keyed = true;
    return true;
  };
  if (!linear) {
    Texel tx;
    // floor rather than a cast, which would round towards zero: -0.25 must be texel -1 for the
    // address mode to act on, not texel 0.
    if (!texel(LONG(std::floor(tu)), LONG(std::floor(tv)), &tx)) return false;
    // raw carries the untouched word, so an integer texel reaches the selects without float
    // arithmetic.
    for (int k = 0; k < 4; ++k) out[k] = F(tx.c[k]), raw[k] = tx.c[k];
    return true;
  }
  // Texel centres lie at half coordinates. With width 4 and u = 0.5, tu is 2 and fu 1.5, so texels
  // 1 and 2 each weigh one half.
  const float fu = tu - 0.5f, fv = tv - 0.5f;
  const LONG x0 = LONG(std::floor(fu)), y0 = LONG(std::floor(fv));
  const float au = fu - float(x0), av = fv - float(y0);
  Texel q[4];
  // All four are read even when a weight is zero, so an unreadable neighbour fails the sample.
  // Each goes through the address mode by itself, which lets a footprint wrap or mix with the
  // border.
  if (!texel(x0, y0, &q[0]) || !texel(x0 + 1, y0, &q[1]) || !texel(x0, y0 + 1, &q[2]) || !texel(x0 + 1, y0 + 1, &q[3]))
    return false;
  for (int k = 0; k < 4; ++k) {
    const float top = F(q[0].c[k]) * (1 - au) + F(q[1].c[k]) * au;
    const float bottom = F(q[2].c[k]) * (1 - au) + F(q[3].c[k]) * au;
    out[k] = top * (1 - av) + bottom * av;
    raw[k] = U(out[k]);
  }
  return true;
}

// One level: a volume blends the two nearest slices when filtering, a cube reads the face its
// third coordinate names.
bool SampleLevel(const TextureDesc& t, const TexelFormat& f, const SamplerDesc& s, ShaderMemory* mem, ULONG level,
                 float u, float v, float w, bool linear, float out[4], ULONG raw[4], SampleFault* fault) {
  const Level l = LevelOf(t, f, level);
  if (t.dimension == 3) {
    // w is a face number, not a normalised depth: it is rounded to the nearest face and held to
    // 0-5, so 2.5 picks face 3.
    const ULONG face = ULONG(std::clamp(std::floor(Bounded(w) + 0.5f), 0.0f, 5.0f));
    return SamplePlane(t, f, s, mem, l, face, u, v, linear, out, raw, fault);
  }
  if (t.dimension != 2) return SamplePlane(t, f, s, mem, l, 0, u, v, linear, out, raw, fault);
  // Scaled by this level's own slice count, which shrinks from level to level.
  const float tw = Bounded(w * float(l.slices));
  ULONG z0, z1;
  if (!linear) {
    // A border slice reads as the border colour.
    if (!Address(LONG(std::floor(tw)), l.slices, s.clamp[2], &z0)) {
      Texel b;
      Border(s, &b);
      for (int k = 0; k < 4; ++k) out[k] = F(b.c[k]), raw[k] = b.c[k];
      return true;
    }
    return SamplePlane(t, f, s, mem, l, z0, u, v, false, out, raw, fault);
  }
  const float fw = tw - 0.5f;
  const LONG w0 = LONG(std::floor(fw));
  const float aw = fw - float(w0);
  float a[4], b[4];
  ULONG ra[4], rb[4];
  for (int k = 0; k < 4; ++k) a[k] = b[k] = 0.0f;
  // The two slices are addressed separately. With 4 slices, wrapping and w = 0, w0 is -1, so
  // slices 3 and 0 blend half and half.
  const bool in0 = Address(w0, l.slices, s.clamp[2], &z0), in1 = Address(w0 + 1, l.slices, s.clamp[2], &z1);
  Texel border;
  Border(s, &border);
  if (in0 && !SamplePlane(t, f, s, mem, l, z0, u, v, true, a, ra, fault)) return false;
  if (in1 && !SamplePlane(t, f, s, mem, l, z1, u, v, true, b, rb, fault)) return false;
  for (int k = 0; k < 4; ++k) {
    // A slice outside was not sampled, so the border colour takes its place in the blend.
    if (!in0) a[k] = F(border.c[k]);
    if (!in1) b[k] = F(border.c[k]);
    out[k] = a[k] * (1 - aw) + b[k] * aw;
    raw[k] = U(out[k]);
  }
  return true;
}

}  // namespace

// Unpacks the fields without judging them; even a buffer's words are decoded as if they were a
// texture's. The caller must supply seven words for the first layout and eight for the other.
void DecodeTextureResource(bool firstLayout, const ULONG* w, TextureDesc* out) {
  TextureDesc t;
  // The resource type, in the top two bits of the last word: 2 texture, 3 buffer.
  t.buffer = Bits(w[firstLayout ? 6 : 7], 31, 30) == 3;
  t.dimension = Bits(w[0], 2, 0);
  t.baseWord = w[2], t.mipWord = w[3];
  // The word counts units of 256 bytes. Widening before the shift keeps the top eight bits of the
  // 40-bit address.
  t.base = ULONGLONG(w[2]) << 8;
  t.mipBase = ULONGLONG(w[3]) << 8;
  t.signs = Bits(w[4], 7, 0);
  t.numberFormat = Bits(w[4], 9, 8);
  t.selects = Bits(w[4], 27, 16);
  t.lastLevel = Bits(w[5], 3, 0);
  if (firstLayout) {
    t.family = 6;
    t.tiling = Bits(w[0], 6, 3);
    t.depthOrder = Bits(w[0], 7, 7) != 0;
    // Stored as units of eight texels less one: a field of 15 gives a pitch of 128. Sizes are
    // stored less one as well, so none can be zero.
    t.pitch = (Bits(w[0], 18, 8) + 1) * 8;
    t.width = Bits(w[0], 31, 19) + 1;
    t.height = Bits(w[1], 12, 0) + 1;
    t.depth = Bits(w[1], 25, 13) + 1;
    t.format = Bits(w[1], 31, 26);
  } else {
    t.tiling = Bits(w[1], 31, 28);
    t.pitch = (Bits(w[0], 17, 6) + 1) * 8;
    t.width = Bits(w[0], 31, 18) + 1;
    t.height = Bits(w[1], 13, 0) + 1;
    t.depth = Bits(w[1], 26, 14) + 1;
    t.format = Bits(w[7], 5, 0);
    t.nonDisplayOrder = Bits(w[0], 4, 4) != 0;
    // The depth order: bit 5 on most chips, the depth-surface flag (word 7 bit 15) on all.
    t.depthOrder = Bits(w[0], 5, 5) || Bits(w[7], 15, 15);
    // This and the fields below hold powers of two: a split field of 0 means 64 and 5 means 2048.
    t.tileSplit = 64u << Bits(w[6], 31, 29);
    t.macroAspect = 1u << Bits(w[7], 7, 6);
    t.bankWidth = 1u << Bits(w[7], 9, 8);
    t.bankHeight = 1u << Bits(w[7], 11, 10);
    t.tileBanks = 2u << Bits(w[7], 17, 16);
  }
  // Block formats carry their pitch in pairs of blocks.
  const TexelFormat* f = FindFormat(t.format);
  // The pitch is a multiple of 8 texels, so this is an exact division by 4: 64 texels become 16
  // blocks. FetchTexel and PlaceTexture depend on the block unit.
  if (f && f->block) t.pitch = t.pitch / 8 * 2;
  *out = t;
}

void DecodeSampler(bool firstLayout, const ULONG* w, SamplerDesc* out) {
  SamplerDesc s;
  if (firstLayout) {
    for (int k = 0; k < 3; ++k) s.clamp[k] = w[k] & 7;
    s.minFilter = w[3];
    s.magFilter = w[4];
    s.mipFilter = w[5];
    s.maxLod = float(w[7] & 0x7FF) / 64.0f;
    // Shifting up and back down sign-extends the 12-bit field, which has six fraction bits: 0xFC0
    // is -64 and gives -1.0.
    s.lodBias = float(LONG(w[8] << 20) >> 20) / 64.0f;
    s.border = w[9] & 3;
    // Words 12 and 13, which the layer never writes: the blit library's chroma key.
    s.chromaKey = w[12] & 1;
    s.key = w[13];
  } else {
    s.clamp[0] = Bits(w[0], 2, 0);
    s.clamp[1] = Bits(w[0], 5, 3);
    s.clamp[2] = Bits(w[0], 8, 6);
    // In this layout the magnification filter sits below the minification filter, the opposite of
    // the first layout's word order.
    s.magFilter = Bits(w[0], 10, 9);
    s.minFilter = Bits(w[0], 12, 11);
    s.mipFilter = Bits(w[0], 16, 15);
    s.border = Bits(w[0], 21, 20);
    s.maxLod = float(Bits(w[1], 11, 0)) / 256.0f;
    // A signed 14-bit field with eight fraction bits: 0x3F00 is -256 and gives -1.0.
    s.lodBias = float(LONG(w[2] << 18) >> 18) / 256.0f;
  }
  *out = s;
}

// Just swaps and sign changes, with no division, so it serves difference vectors as well as
// directions. On face 0 the vector (2, 0.5, -1) gives sc = 1 and tc = -0.5.
void CubeFaceAxes(ULONG face, float x, float y, float z, float* sc, float* tc) {
  switch (face) {
    case 0: *sc = -z, *tc = -y; return;
    case 1: *sc = z, *tc = -y; return;
    case 2: *sc = x, *tc = z; return;
    case 3: *sc = x, *tc = -z; return;
    case 4: *sc = x, *tc = -y; return;
    default: *sc = -x, *tc = -y; return;
  }
}

CubeFace CubeFaceOf(float x, float y, float z) {
  const float ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
  CubeFace f;
  // x must be strictly the largest, so a tie between x and y goes to y and a tie with z goes to z.
  // ma keeps its sign, and a zero vector ends on face 4 with ma = 0.
  if (ax > ay && ax > az) f.face = x >= 0 ? 0u : 1u, f.ma = x;
  else if (ay >= ax && ay > az) f.face = y >= 0 ? 2u : 3u, f.ma = y;
  else f.face = z >= 0 ? 4u : 5u, f.ma = z;
  CubeFaceAxes(f.face, x, y, z, &f.sc, &f.tc);
  return f;
}

const char* TextureUnsupported(const TextureDesc& t) {
  // A buffer's words are no texture's: its size and format lie elsewhere.
  if (t.buffer) return "texture fetch of a buffer resource";
  return FindFormat(t.format) ? nullptr : "texture data format not modelled";
}

// Replaces t->base with the address taken from baseWord, so it can be run again on the same
// descriptor. The format must have a row in the table.
bool PlaceTexture(TextureDesc* t, const TilingConfig* tiling, std::string* why) {
  // Cleared first so that each failing return leaves the texture marked as not tiled.
  t->tiled = false;
  if (t->tiling <= 1) return true;  // linear general and linear aligned
  if (!tiling) {
    *why = "tiled texture layout " + std::to_string(t->tiling) + " without the board's tiling";
    return false;
  }
  const TexelFormat& f = *FindFormat(t->format);
  SurfaceDesc& s = t->layout;
  s = SurfaceDesc{};
  s.family = t->family;
  s.tiling = *tiling;
  s.tileMode = t->tiling;
  // A block counts as one element, which matches the pitch in blocks and the height in block rows
  // below.
  s.bitsPerElement = f.bytes * 8;
  s.pitch = t->pitch;
  s.depth = t->depthOrder;
  if (t->family == 8) s.microTileType = t->depthOrder ? 2 : t->nonDisplayOrder ? 1 : 0;
  s.tileSplit = t->tileSplit, s.tileBanks = t->tileBanks, s.bankWidth = t->bankWidth;
  s.bankHeight = t->bankHeight, s.macroAspect = t->macroAspect;
  t->base = SplitSwizzledBase(t->baseWord, &s);
  ULONG rows, thickness;
  TileExtent(s, &rows, &thickness);
  const ULONG height = f.block ? (t->height + 3) / 4 : t->height, slices = SlicesAt(*t, 0);
  // Rounded up to whole tiles: a height of 100 with 8 rows per tile becomes 104. Slices are
  // rounded to the tile thickness in the same way.
  s.height = (height + rows - 1) / rows * rows;
  s.slices = (slices + thickness - 1) / thickness * thickness;
  // The first texel tells whether the layout has a meaning at all, before any is read.
  ULONGLONG offset;
  std::string fault;
  if (!ElementOffset(s, 0, 0, 0, 0, &offset, &fault)) {
    *why = "tiled texture layout " + std::to_string(t->tiling) + ": " + fault;
    return false;
  }
  t->tiled = true;
  return true;
}

bool SampleTexture(const TextureDesc& t, const SamplerDesc& s, ShaderMemory* mem, float u, float v, float w, float lod,
                   float out[4], SampleFault* fault) {
  const TexelFormat& f = *FindFormat(t.format);
  // The sampler's limit and the texture's last level both hold, so no level past the chain is
  // asked for.
  const float maxLevel = std::min(s.maxLod, float(t.lastLevel));
  // A NaN would pass through clamp and make the level conversion undefined, hence the test. The
  // inner max keeps the upper bound from falling below zero, which std::clamp does not allow.
  lod = std::isnan(lod) ? 0.0f : std::clamp(lod + s.lodBias, 0.0f, std::max(0.0f, maxLevel));
  // Decided after the bias and the clamp, so a texture with a single level uses the magnification
  // filter.
  const bool minifying = lod > 0.0f;
  // Integer texels are never filtered.
  const bool linear = t.numberFormat != 1 && (minifying ? s.minFilter : s.magFilter) != 0;
  // The key is compared on one element as the texture stores it: a filter's blend of several, a
  // block or an element wider than a word have no key compare the model can tell.
  if (s.chromaKey && (linear || s.mipFilter || f.block || f.bytes > 4)) {
    fault->notModelled = "a chroma-keyed sample of format " + std::to_string(t.format) +
                         (linear || s.mipFilter ? " through a filter" : "");
    return false;
  }
  float a[4], b[4];
  ULONG ra[4], rb[4];
  // Level 0 stands when the mip filter is neither 1 nor 2.
  ULONG level = 0;
  float blend = 0.0f;
  // Rounds to the nearest level, 1.5 going to 2; since lod is at most lastLevel, the rounding
  // cannot pass it.
  if (s.mipFilter == 1) level = ULONG(std::floor(lod + 0.5f));
  if (s.mipFilter == 2) {
    level = ULONG(std::floor(lod));
    // An lod of 2.25 reads levels 2 and 3 and gives the second a weight of 0.25.
    blend = lod - float(level);
  }
  if (!SampleLevel(t, f, s, mem, level, u, v, w, linear, a, ra, fault)) return false;
  if (blend > 0.0f && level + 1 <= t.lastLevel) {
    if (!SampleLevel(t, f, s, mem, level + 1, u, v, w, linear, b, rb, fault)) return false;
    for (int k = 0; k < 4; ++k) a[k] = a[k] * (1 - blend) + b[k] * blend, ra[k] = U(a[k]);
  }
  // The resource's destination selects.
  for (int k = 0; k < 4; ++k) {
    const ULONG sel = (t.selects >> (3 * k)) & 7;
    // Selects 0 to 3 take a fetched component, 5 gives 1.0 and the others 0. Working on words
    // keeps integer texels bit for bit.
    const ULONG word = sel < 4 ? ra[sel] : sel == 5 ? U(1.0f) : 0;
    out[k] = F(word);
  }
  return true;
}

}  // namespace sim::gpu::detail
