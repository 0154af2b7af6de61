// The three-dimensional blit pass: its register lists decoded and compared, the draws, and the
// fragment programs that the pass builds, caches and loads.
#include <cstring>

#include "copymod_fixture.h"

namespace {

// Copies the bytes instead of casting a pointer, so expected floats can be compared bit for bit
// with register values. 1.0f gives 0x3F800000.
ULONG Bits(float f) {
  ULONG u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}
float Float(ULONG u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// A test calls Start for a chip, then Copy or Fill to describe the pass, changes single fields of
// s, and calls Emit. Emit returns the decoded register writes and packets. For another chip the
// module has to be destroyed before Start is called again.
struct BlitTest : CopyModuleTest {
  BcBlitState s{};
  BcCommandWriter* w = nullptr;

  // Clears s, so Copy or Fill must come after it. The caps are copied into s by value: a later
  // change to the context's caps does not reach s.caps.
  void Start(ULONG chip, ULONG room = 4096, ULONG revision = 0) {
    ASSERT_EQ(kBcOk, Create(chip, revision));
    Room(room);
    Restart();
    s = BcBlitState{};
    s.caps = *Context()->caps;
    s.vapMode = s.caps.vapModeBase + 1;
    s.sourceCount = 1;
  }
  // A new pass into the same space, starting where the last one committed.
  void Restart() {
    // Only the writer is set up again. s keeps its fields, so a test can change one of them and
    // emit a second pass.
    w = Context()->writer;
    vBcWriterInit(w, &cmd, &bytes, Context(), &submission);
  }
  // An unscaled copy: 16 by 8 texels go to a rectangle of the same size at (10, 20). opFlags is
  // left alone, so flags from an earlier pass in the same test stay on.
  void Copy() {
    s.kind = kBcKindCopy;
    s.srcAddress = 0x100000;
    s.srcWidth = 64, s.srcHeight = 32, s.srcPitch = 64, s.srcFormatWord = 0x6;
    const float r[4] = {0, 0, 16, 8};
    std::memcpy(s.srcRectF, r, sizeof r);
    s.dstAddress = 0x200000, s.dstWidth = 128, s.dstHeight = 64, s.dstPitch = 128;
    s.dstRect = {10, 20, 26, 28};
    s.rectCount = 1;
  }
  // The rectangle is 20 by 40 with its centre at (20, 40), the numbers that the sprite checks rely
  // on.
  void Fill() {
    s.kind = kBcKindFill;
    s.dstAddress = 0x200000, s.dstWidth = 128, s.dstHeight = 64, s.dstPitch = 128;
    s.dstRect = {10, 20, 30, 60};
    s.fillColor = 0xFF00FF00;
    s.rectCount = 1;
  }
  // Only the words added by this pass are decoded. Written counts bytes, hence the divisions by 4.
  // A pass that fails commits nothing, so the decoder gets an empty range and no writes come back.
  sim::DecodedWrites Emit(ULONG expected = kBcOk) {
    const ULONG before = Written();
    EXPECT_EQ(expected, ulBcEmitBlit(w, &s));
    const auto d = sim::DecodeRegisterWrites(space.data() + before / 4, (Written() - before) / 4);
    EXPECT_TRUE(d.ok) << d.error;
    return d;
  }
  // Values come back in the order written, which matters for ports that take a whole program
  // through one register.
  static std::vector<ULONG> ValuesOf(const sim::DecodedWrites& d, ULONG reg) {
    std::vector<ULONG> out;
    for (const auto& x : d.writes) {
      if (x.reg == reg) out.push_back(x.value);
    }
    return out;
  }
  static bool Has(const sim::DecodedWrites& d, ULONG reg) { return !ValuesOf(d, reg).empty(); }
  // The last write is the value the register ends up with. If there is none, the check fails and a
  // marker is returned, since back() on an empty vector is undefined.
  static ULONG Last(const sim::DecodedWrites& d, ULONG reg) {
    const auto v = ValuesOf(d, reg);
    EXPECT_FALSE(v.empty()) << std::hex << reg;
    return v.empty() ? 0xBAD : v.back();
  }
  // The first two payload words are the draw's header, so vertex data starts at index 2.
  static std::vector<sim::ModulePacket> Draws(const sim::DecodedWrites& d) {
    std::vector<sim::ModulePacket> out;
    for (const auto& p : d.packets) {
      if (p.opcode == 0x29) out.push_back(p);
    }
    return out;
  }
};

TEST_F(BlitTest, NoRectangleWritesOnlyTheClosingWritesAndCommitsThem) {
  Start(57);
  Copy();
  s.rectCount = 0;
  const auto d = Emit();
  ASSERT_EQ(1u, d.writes.size());
  EXPECT_EQ(0x1393u, d.writes[0].reg);
  EXPECT_EQ(10u, d.writes[0].value);
  // One register write takes a header and a value, two dwords. It is committed even though nothing
  // was drawn.
  EXPECT_EQ(8u, Written());
  // The chip with the colour-pitch workaround closes with two more writes.
  vBcDestroyByInterface(&record);
  // Start has emptied s and Copy is not called, so the rectangle count is zero here as well.
  Start(44, 4096, 1);
  const auto e = Emit();
  ASSERT_EQ(3u, e.writes.size());
  EXPECT_EQ(0x138Eu, e.writes[1].reg);
  EXPECT_EQ(0xC00000u, e.writes[1].value);
  EXPECT_EQ(0x1383u, e.writes[2].reg);
  EXPECT_EQ(0xFu, e.writes[2].value & 0xF);
}

TEST_F(BlitTest, SubpixelModeTwelveSetsFinerSamplesAndClearsBit16) {
  // Modes 0 and 16 must give the same result as each other, so only 12 is special and a higher
  // number is not finer.
  for (ULONG mode : {12u, 0u, 16u}) {
    Start(57);
    Copy();
    s.subpixelMode = mode;
    const auto d = Emit();
    const bool fine = mode == 12;
    EXPECT_EQ(fine ? 0x66666666u : 0x78888888u, Last(d, 0x1004)) << mode;
    EXPECT_EQ(fine ? 0x06666666u : 0x08888888u, Last(d, 0x1005)) << mode;
    ASSERT_FALSE(d.packets.empty());
    EXPECT_EQ(0x20u, d.packets[0].opcode) << "the vertex control word goes to GPU 0 only";
    EXPECT_EQ(fine ? 0u : 1u, (Last(d, 0x1006) >> 16) & 1) << mode;
    // The scissor offset follows that bit on the first shader generations.
    EXPECT_EQ(fine ? 1440u : 1088u, Last(d, 0x10EC) & 0x1FFF) << mode;
    vBcDestroyByInterface(&record);
  }
}

TEST_F(BlitTest, AFillIsPointSpritesUnrotatedAndFansWithColourRotated) {
  Start(57);
  Fill();
  auto d = Emit();
  auto draws = Draws(d);
  ASSERT_EQ(1u, draws.size());
  EXPECT_EQ(0u, Last(d, 0x1002)) << "the fill shape keeps point mode off";
  ASSERT_EQ(2u + 3u, draws[0].payload.size());
  // The low bits are the primitive and the bits from 16 up the vertex count: one vertex of
  // primitive 1 here, four of primitive 5 for the rotated fill.
  EXPECT_EQ(1u | 0x30 | 1u << 16, draws[0].payload[1]);
  EXPECT_EQ(20.0f, Float(draws[0].payload[2]));
  EXPECT_EQ(40.0f, Float(draws[0].payload[3]));
  EXPECT_EQ(0xFF00FF00u, draws[0].payload[4]);
  // The size is in eighths of a pixel, with height 40 in the low half and width 20 in the high
  // half.
  EXPECT_EQ((40u * 8) | (20u * 8) << 16, Last(d, 0x1087));
  EXPECT_EQ(0u, Last(d, 0x1041)) << "a fill samples nothing";
  EXPECT_FALSE(Has(d, 0x1040));

  Restart();
  // A sprite has only a centre and a size and can't carry a turn, so the rotated fill sends four
  // corners of three words each: x, y and colour.
  s.opFlags |= kBcOpDstRotated;
  s.dstRotation = 1;
  d = Emit();
  draws = Draws(d);
  ASSERT_EQ(1u, draws.size());
  ASSERT_EQ(2u + 12u, draws[0].payload.size());
  EXPECT_EQ(5u | 0x30 | 4u << 16, draws[0].payload[1]);
  EXPECT_EQ(0u, Last(d, 0x1002));
  EXPECT_FALSE(Has(d, 0x1087));
  // Rotation 1 puts corner 0 (10, 20) in slot 3.
  EXPECT_EQ(10.0f, Float(draws[0].payload[2 + 9]));
  EXPECT_EQ(20.0f, Float(draws[0].payload[2 + 10]));
  for (int v = 0; v < 4; ++v) EXPECT_EQ(0xFF00FF00u, draws[0].payload[2 + 3 * v + 2]);
}

TEST_F(BlitTest, PacketTwentyOneComesBeforeEveryDraw) {
  Start(57);
  Copy();
  s.opFlags |= kBcOpPacket21;
  s.packet21Value = 0x77;
  const auto d = Emit();
  ASSERT_GE(d.packets.size(), 2u);
  const auto& last = d.packets.back();
  const auto& before = d.packets[d.packets.size() - 2];
  ASSERT_EQ(0x29u, last.opcode);
  ASSERT_EQ(0x21u, before.opcode);
  // The last word depends on the vertex: one vertex of three words and the two header words give
  // 5.
  EXPECT_EQ((std::vector<ULONG>{0x77, 2, 2 * 1 + 3}), before.payload);
}

TEST_F(BlitTest, FormatsWithCodes24To30AreNeverFiltered) {
  // 24 and 30 are the ends of the unfiltered range, and 23 and 31 are their neighbours just
  // outside. Bilinear filtering is requested for all four, so the format alone decides.
  for (ULONG code : {23u, 24u, 30u, 31u}) {
    Start(57);
    Copy();
    s.opFlags |= kBcOpBilinear;
    s.srcFormatWord = code;
    const auto d = Emit();
    const bool filtered = code < 24 || code > 30;
    EXPECT_EQ(filtered ? 0x1492u : 0xA92u, Last(d, 0x1100)) << code;
    vBcDestroyByInterface(&record);
  }
}

TEST_F(BlitTest, ADestinationOfSizeZeroWritesNoScissorRectangle) {
  Start(57);
  Copy();
  s.dstWidth = 0;
  const auto d = Emit();
  // This is the rule that lets every pixel through, so the scissor pairs are not consulted and
  // needn't be written.
  EXPECT_EQ(0xFFFFu, Last(d, 0x10F4));
  EXPECT_FALSE(Has(d, 0x10EC));
  EXPECT_FALSE(Has(d, 0x10ED));
}

TEST_F(BlitTest, FourClipRectanglesUseAllScissorPairs) {
  Start(60);  // second shader generation: no offset
  Copy();
  s.clipCount = 4;
  // Each rectangle has its own numbers, so a swapped pair or coordinate would show. Right and
  // bottom are exclusive in the request but inclusive in the register: a right edge of 10 + k is
  // written as 9 + k.
  for (LONG k = 0; k < 4; ++k) s.clipRects[k] = {k, 2 * k, 10 + k, 20 + k};
  const auto d = Emit();
  for (ULONG k = 0; k < 4; ++k) {
    EXPECT_EQ(k | (2 * k) << 13, Last(d, 0x10EC + 2 * k)) << k;
    EXPECT_EQ((9 + k) | (19 + k) << 13, Last(d, 0x10ED + 2 * k)) << k;
  }
  EXPECT_EQ(0xFFFEu, Last(d, 0x10F4));
  EXPECT_EQ(0xFFFFFFu, Last(d, 0x10FA));
  // Clip rules for fewer rectangles.
  const ULONG rules[4] = {0xFFFF, 0xAAAA, 0xEEEE, 0xFEFE};
  for (ULONG n = 1; n < 4; ++n) {
    Room(4096);
    Restart();
    s.clipCount = n;
    EXPECT_EQ(rules[n], Last(Emit(), 0x10F4)) << n;
  }
}

TEST_F(BlitTest, WideTexturesSetThePitchBitsAndTheExtendedSizeHalves) {
  Start(60);
  Copy();
  // Both sizes are past 2048 but differ, so width and height can be told apart in the fields.
  // Registers hold a size minus one: the pitch of 3072 becomes 3071, and the extended halves are
  // 2999 / 2 and 2499 / 2.
  s.srcWidth = 3000, s.srcHeight = 2500, s.srcPitch = 3072;
  const auto d = Emit();
  const ULONG pitch = Last(d, 0x1140);
  EXPECT_EQ(3071u, pitch & 0x3FFF);
  EXPECT_EQ(3u, (pitch >> 15) & 3);
  const ULONG extended = Last(d, 0x1190);
  EXPECT_EQ(2999u / 2, extended & 0x7FF);
  EXPECT_EQ(2499u / 2, (extended >> 11) & 0x7FF);
  // Not past 2048: neither bit, and no extended word on a chip without it.
  vBcDestroyByInterface(&record);
  Start(57);
  Copy();
  const auto e = Emit();
  EXPECT_EQ(0u, (Last(e, 0x1140) >> 15) & 3);
  EXPECT_FALSE(Has(e, 0x1190));
  // 64 by 32 is stored as 63 and 31, with the height starting at bit 11.
  EXPECT_EQ(63u | 31u << 11 | 0x80000000u, Last(e, 0x1120));
  EXPECT_EQ(0x100000u, Last(e, 0x1150));
}

TEST_F(BlitTest, VideoPlanesGetTheirCoordinateSelects) {
  Start(57);
  Copy();
  s.kind = kBcKindVideo;
  s.sourceCount = 3;
  s.planes[0] = {0, 0x110000, 0, 0, 32, 16, 32, 0x6};
  s.planes[1] = {0, 0x120000, 0, 0, 32, 16, 32, 0x6};
  auto d = Emit();
  // The low bits keep the plane's own format word 0x6, and the top bits choose which texture
  // coordinate the unit reads. The mask in 0x1041 has one bit per unit in use, so three planes
  // give 7 and two give 3.
  EXPECT_EQ(0x10000006u, Last(d, 0x1130));
  EXPECT_EQ(0x30000006u, Last(d, 0x1131));
  EXPECT_EQ(0x38000006u, Last(d, 0x1132));
  EXPECT_EQ(7u, Last(d, 0x1041));
  EXPECT_EQ(0u, Last(d, 0x10FA)) << "several sources";
  Restart();
  // sourceCount is still 3 here, so it is this flag that reduces the pass to two units and changes
  // the second unit's coordinate select.
  s.opFlags |= kBcOpTwoPlanes;
  d = Emit();
  EXPECT_EQ(0x18000006u, Last(d, 0x1131));
  EXPECT_FALSE(Has(d, 0x1132));
  EXPECT_EQ(3u, Last(d, 0x1041));
}

TEST_F(BlitTest, ThePassRunsInItsOrderAndTheVertexProgramFollowsTheShape) {
  Start(57);
  Copy();
  const auto d = Emit();
  // First write of each group, in pass order.
  const ULONG order[] = {0x13C6, 0x10A2, 0x0850, 0x10A8, 0x10C0, 0x1040, 0x11AD, 0x12F0, 0x13C1, 0x1386, 0x10E9};
  // The search position never moves back, so a group written earlier than its predecessor is
  // reported just like a missing one.
  size_t at = 0;
  for (ULONG reg : order) {
    while (at < d.writes.size() && d.writes[at].reg != reg) ++at;
    EXPECT_LT(at, d.writes.size()) << std::hex << reg << " missing or out of order";
  }
  EXPECT_EQ(0x6001u, Last(d, 0x0854));
  EXPECT_EQ(0x400u, Last(d, 0x08B4)) << "one output";
  EXPECT_EQ(2u, Last(d, 0x082D));
  EXPECT_EQ((std::vector<ULONG>{0x00F00203, 0x00D10001, 0x01248001, 0x01248001}), ValuesOf(d, 0x0881));
  EXPECT_EQ(0x40000008u, Last(d, 0x108C));
  // Without a vertex program: no program load.
  vBcDestroyByInterface(&record);
  Start(26);
  Copy();
  // Both rotations are on, so the pass has to send full corners with texture coordinates. The chip
  // takes them without a vertex program, which is why registers 0x0881 and 0x08B4 stay untouched.
  s.opFlags |= kBcOpDstRotated | kBcOpSrcRotated;
  const auto e = Emit();
  EXPECT_EQ(0x100u, Last(e, 0x0850));
  EXPECT_EQ(0x66014001u, Last(e, 0x0854));
  EXPECT_FALSE(Has(e, 0x0881));
  EXPECT_FALSE(Has(e, 0x08B4));
  EXPECT_EQ(4u, Last(e, 0x082D));
  EXPECT_EQ(2u, Last(e, 0x0825));
}

TEST_F(BlitTest, AReversedRectangleStillGetsAPositiveSize) {
  Start(57);
  Copy();
  // Right minus left and bottom minus top are both -20. The sign must be dropped before the value
  // is packed, or the high bits of one half would spill over the other.
  s.dstRect = {30, 40, 10, 20};
  const auto d = Emit();
  EXPECT_EQ((20u * 8) | (20u * 8) << 16, Last(d, 0x1087));
}

TEST_F(BlitTest, WithoutSourceListsEveryRectangleSamplesTheSameSourceRectangle) {
  Start(57);
  Copy();
  // The two destinations differ in size, 8 by 8 and 10 by 20, yet both must stretch the same 16 by
  // 8 source. s.dstRects keeps a pointer, so the array has to live until Emit has run.
  const BcRect rects[2] = {{0, 0, 8, 8}, {40, 40, 50, 60}};
  s.dstRects = rects;
  s.rectCount = 2;
  const auto d = Emit();
  const auto u1 = ValuesOf(d, 0x1082), v1 = ValuesOf(d, 0x1081), u0 = ValuesOf(d, 0x1080);
  ASSERT_EQ(2u, u1.size());
  EXPECT_EQ(u1[0], u1[1]);
  EXPECT_EQ(v1[0], v1[1]);
  // Coordinates are fractions of the texture: 16 / 64 and 8 / 32 are both 0.25. These fractions
  // are exact in a float, so the bits can be compared.
  EXPECT_EQ(Bits(16.0f * static_cast<float>(1.0 / 64)), u1[0]);
  EXPECT_EQ(Bits(8.0f * static_cast<float>(1.0 / 32)), v1[0]);
  EXPECT_EQ(0u, u0[1]);
  const auto draws = Draws(d);
  ASSERT_EQ(2u, draws.size());
  EXPECT_EQ(45.0f, Float(draws[1].payload[2]));
  EXPECT_EQ(50.0f, Float(draws[1].payload[3]));
  // With a source list each rectangle samples its own.
  Restart();
  // In a texture of 64 by 32 the right edges 32 and 64 become 0.5 and 1.0, and the second left
  // edge 8 becomes 0.125.
  const BcRect sources[2] = {{0, 0, 32, 16}, {8, 8, 64, 32}};
  s.srcRects = sources;
  const auto e = Emit();
  EXPECT_EQ((std::vector<ULONG>{Bits(0.5f), Bits(1.0f)}), ValuesOf(e, 0x1082));
  EXPECT_EQ(Bits(0.125f), ValuesOf(e, 0x1080)[1]);
}

TEST_F(BlitTest, TwoQuarterTurnsSwapOppositeCornersInPositionAndTexture) {
  Start(57);
  Copy();
  // Source and destination turn by the same amount, so each corner keeps its own texel: (26, 28)
  // still goes with (0.25, 0.25) but moves from slot 2 to slot 0.
  s.opFlags |= kBcOpDstRotated | kBcOpSrcRotated;
  s.dstRotation = s.srcRotation = 2;
  const auto d = Emit();
  const auto draws = Draws(d);
  ASSERT_EQ(1u, draws.size());
  ASSERT_EQ(2u + 16u, draws[0].payload.size());
  const ULONG* v = draws[0].payload.data() + 2;
  const ULONG u1 = Bits(0.25f), v1 = Bits(0.25f);
  // slot: x, y, u, v — slot 0 holds corner 2, slot 1 corner 3, slot 2 corner 0, slot 3 corner 1.
  const ULONG expected[16] = {Bits(26), Bits(28), u1, v1, Bits(10), Bits(28), 0, v1,
                              Bits(10), Bits(20), 0,  0,  Bits(26), Bits(20), u1, 0};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(expected[i], v[i]) << i;
}

TEST_F(BlitTest, ASpriteSizePast16BitsIsRefusedBeforeAnyWrite) {
  Start(57);
  Copy();
  // At eight units a pixel 8192 becomes 65536, one more than 16 bits hold, while 8191 gives 65528
  // and fits. The filler still in the first word shows that not even a partial pass was written.
  s.dstRect = {0, 0, 8192, 10};  // 8192 x 8 does not fit
  const auto d = Emit(kBcBadArgument);
  EXPECT_EQ(0u, Written());
  EXPECT_EQ(0xDEADBEEFu, space[0]);
  s.dstRect = {0, 0, 8191, 10};
  // No Restart is needed after the refusal: the writer hasn't moved and takes the next pass as it
  // is.
  Emit();
  EXPECT_GT(Written(), 0u);
}

TEST_F(BlitTest, APassThatDoesNotFitCommitsNothing) {
  // 400 bytes run out partway through the pass. The count of bytes left must still be 400, so the
  // caller can get more room and emit the whole pass again.
  Start(57, 400);
  Copy();
  const auto d = Emit(kBcWriterOverflow);
  EXPECT_EQ(0u, Written());
  EXPECT_EQ(400u, bytes);
}

// ---- fragment programs ----

TEST_F(BlitTest, TheFirstFillAndTheFirstCopyAssembleOnceThenOnlyLoad) {
  Start(57);
  Fill();
  Emit();
  // Read after the first pass because that pass allocates the cache. Record 0 belongs to the fill
  // and record 1 to the copy, and each is assembled only when its kind is first used.
  auto* blit = static_cast<BcFpProgram*>(Context()->programCache->buffers[kBcBlitCacheBuffer]);
  ASSERT_NE(nullptr, blit);
  EXPECT_EQ(1u, blit[0].valid);
  EXPECT_EQ(0u, blit[1].valid);
  Copy();
  Restart();
  auto d = Emit();
  EXPECT_EQ(1u, blit[1].valid);
  EXPECT_EQ(0x400000u, Last(d, 0x1187));
  EXPECT_EQ((std::vector<ULONG>{0x8000}), ValuesOf(d, 0x1188));
  EXPECT_EQ(1u << 6 | 1u << 18, Last(d, 0x1182)) << "program end: one ALU, one texture";
  // A marker in the cached words shows the next pass loads them rather than assembling again.
  blit[1].code.nodeWord3 = 0x5A5A;
  Restart();
  d = Emit();
  EXPECT_EQ(0x5A5Au, Last(d, 0x1187));
  // The scratch list has to be all zeros after an assembly, so that the next program doesn't pick
  // up leftover instructions.
  auto* scratch = static_cast<const BYTE*>(Context()->programCache->buffers[kBcScratchBuffer]);
  for (ULONG i = 0; i < kBcFpListRecords * sizeof(BcFpInstr); ++i) ASSERT_EQ(0, scratch[i]) << i;
}

TEST_F(BlitTest, GenerationThreeLoadsSixDwordInstructions) {
  Start(60);
  Copy();
  const auto d = Emit();
  EXPECT_EQ(0x10000u, Last(d, 0x118C));
  EXPECT_EQ(0x10000u, Last(d, 0x118D));
  const auto words = ValuesOf(d, 0x1095);
  // Two instructions of six dwords go through one port, so the second starts at index 6 and index
  // 11 is its last dword.
  ASSERT_EQ(12u, words.size());
  EXPECT_EQ(0x7807u, words[0]);
  EXPECT_EQ(0x7F805u, words[6]);
  EXPECT_EQ(0x20490000u, words[11]);
}

TEST_F(BlitTest, AVideoPassWritesItsConstantsEveryTime) {
  Start(57);
  Copy();
  s.kind = kBcKindVideo;
  s.opFlags |= kBcOpTwoPlanes;
  s.sourceCount = 2;
  s.planes[0] = {0, 0x110000, 0, 0, 32, 16, 32, 0x6};
  // The second pass finds its program in the cache but must write the constants again, exactly
  // once per pass.
  for (int pass = 0; pass < 2; ++pass) {
    Restart();
    const auto d = Emit();
    const auto c = ValuesOf(d, 0x1300);
    ASSERT_EQ(1u, c.size()) << pass;
    // The 32-bit input is 0x3F800002. The shorter exponent makes 1.0 into 0x3F0000, and the
    // trailing 2 lies below the 16 bits of fraction that remain, so it is lost.
    EXPECT_EQ(0x3F0000u, c[0]) << "1.0000002 as a 24-bit float";
    EXPECT_EQ(ulBcShaderFloat(2, 0xBF5E90C5), Last(d, 0x130B));
    EXPECT_TRUE(Has(d, 0x1187));
  }
  auto* video = static_cast<BcFpProgram*>(Context()->programCache->buffers[kBcVideoCacheBuffer]);
  ASSERT_NE(nullptr, video);
  EXPECT_EQ(1u, video[0].valid);
  // Record 0 holds the two-plane program. Record 1, the three-plane one, must not be assembled
  // until a pass needs it.
  EXPECT_EQ(0u, video[1].valid);
  EXPECT_EQ(4u, video[0].aluCount);
}

TEST_F(BlitTest, ProgramsThatCannotBeHadLeaveThePassUncommittedWithOutOfMemory) {
  for (unsigned skip : {0u, 1u}) {  // the blit cache, then the scratch list
    Start(57);
    Copy();
    EngTestFailAllocation(kBcTag, skip);
    Emit(kBcNoMemory);
    // Cleared before the retry. The Restart below drops what the failed pass had written without
    // committing, so the new pass starts from the beginning.
    EngTestClearAllocationFailure();
    EXPECT_EQ(0u, Written()) << skip;
    Restart();
    Emit();
    EXPECT_GT(Written(), 0u) << "the next pass allocates again";
    vBcDestroyByInterface(&record);
  }
}

}  // namespace

namespace {

// The driver reserves 1376 bytes for a pass of one rectangle, 80 for each further one and 4608 for a
// chunk of four clip rectangles. Every chip and kind stays within them except the three-plane video
// pass of the second shader generation, which the driver answers as out of room (see the ops tests).
TEST_F(BlitTest, EveryPassFitsTheRoomTheDriverReserves) {
  for (ULONG chip : {26u, 29u, 44u, 57u, 60u, 62u, 65u}) {
    for (ULONG kind : {kBcKindCopy, kBcKindVideo, kBcKindFill}) {
      for (ULONG rotated : {0u, 1u}) {
        // Chip 44 is taken at revision 1, where the pitch workaround adds two closing writes, so
        // its longer form is the one measured.
        Start(chip, 4096, chip == 44 ? 1 : 0);
        Copy();
        s.kind = kind;
        if (kind == kBcKindVideo) s.sourceCount = 3;
        if (rotated) s.opFlags |= kBcOpDstRotated | kBcOpSrcRotated | kBcOpPacket21;
        // The first pass also assembles: the words are the same as a cached pass's.
        ASSERT_EQ(kBcOk, ulBcEmitBlit(w, &s));
        const bool over = kind == kBcKindVideo && s.caps.secondShaderGen;
        const ULONG one = Written();
        // The comparison works both ways: a pass outside the exception must fit, and the excepted
        // pass must really exceed the room. If that pass ever shrank, this would fail and the
        // exception could go.
        EXPECT_EQ(over, one > kBcFirstRectRoom) << chip << " kind " << kind << " rotated " << rotated << ": " << one;
        const BcRect rects[8] = {};
        Room(4096);
        Restart();
        s.rectCount = 8;
        s.dstRects = rects;
        ASSERT_EQ(kBcOk, ulBcEmitBlit(w, &s));
        if (!over) {
          // For eight rectangles the limit is 1376 + 7 * 80 = 1936 bytes.
          EXPECT_LE(Written(), kBcFirstRectRoom + 7 * kBcMoreRectRoom) << chip << " kind " << kind;
        }
        Room(8192);
        // Assigning can move the vector's storage, so Room and Restart both follow before anything
        // is written. 2048 dwords are the 8192 bytes asked for.
        space.assign(2048, 0);
        Room(8192);
        Restart();
        s.rectCount = 1;
        s.dstRects = nullptr;
        s.clipCount = 4;
        ASSERT_EQ(kBcOk, ulBcEmitBlit(w, &s));
        EXPECT_LE(Written(), kBcClipChunkRoom) << chip << " kind " << kind;
        vBcDestroyByInterface(&record);
      }
    }
  }
}

}  // namespace

namespace {

TEST_F(BlitTest, ExtendedConstantsOfModeOneShiftTheColourOffset) {
  Start(60);  // extended output, second shader generation
  Copy();
  // Each of the ten words has its own value, so the register tells which was written: 0x13BC is
  // six past the first and gets a[6], and 0x11BB is nine past 0x11B2 and gets a[9].
  const ULONG a[10] = {0xFC, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  s.extConstMode = 1;
  s.extConstA = a;
  s.opFlags |= kBcOpExtConstA;
  auto d = Emit();
  EXPECT_EQ(0xFCu | 1u, Last(d, 0x13B6)) << "bits 0-1 from opFlags bits 28-29";
  EXPECT_EQ(7u, Last(d, 0x13BC));
  EXPECT_EQ(0u, Last(d, 0x11B2)) << "the other set is zeros";
  // Only mode 1 divides the offset by 64, turning 0x200000 into 0x8000. Mode 2 and a pass without
  // the flag write it whole.
  EXPECT_EQ(0x200000u >> 6, Last(d, 0x138A));
  Restart();
  s.extConstMode = 2;
  d = Emit();
  EXPECT_EQ(0xFDu, Last(d, 0x11B2));
  EXPECT_EQ(10u, Last(d, 0x11BB));
  EXPECT_EQ(0u, Last(d, 0x13B6));
  EXPECT_EQ(0x200000u, Last(d, 0x138A)) << "mode 2 keeps the offset";
  // Without the flag the record is not taken.
  Restart();
  s.opFlags &= ~kBcOpExtConstA;
  s.extConstMode = 1;
  EXPECT_EQ(0x200000u, Last(Emit(), 0x138A));
}

TEST_F(BlitTest, TheStudioMatrixIsUsedOnlyWhenTheRequestNamesOne) {
  Start(57);
  Copy();
  s.kind = kBcKindVideo;
  s.opFlags |= kBcOpTwoPlanes;
  // Set in the context's caps after Start has taken its copy, so the pass has to read this value
  // from the context and not from s.caps.
  Context()->caps->studioRangeYuv = 1;
  auto d = Emit();
  EXPECT_EQ(ulBcShaderFloat(2, 0x3F950A85), ValuesOf(d, 0x1300)[0]);
  EXPECT_EQ(ulBcShaderFloat(2, 0xBF8AF5EE), Last(d, 0x130B));
  Restart();
  s.opFlags |= kBcOpNoMatrix;
  d = Emit();
  EXPECT_EQ(ulBcShaderFloat(2, 0x3F800002), ValuesOf(d, 0x1300)[0]) << "no matrix named: full range";
}

TEST_F(BlitTest, GenerationThreeVideoProgramsLoadTheirInstructions) {
  Start(60);
  Copy();
  s.kind = kBcKindVideo;
  s.sourceCount = 3;
  s.planes[0] = {0, 0x110000, 0, 0, 32, 16, 32, 0x6};
  s.planes[1] = {0, 0x120000, 0, 0, 32, 16, 32, 0x6};
  const auto d = Emit();
  const auto words = ValuesOf(d, 0x1095);
  // Constants (index 0x10000, 12 dwords) and the program (3 textures and 4 ALU, six dwords each) both
  // go through the port.
  ASSERT_EQ(12u + 42u, words.size());
  EXPECT_EQ(0x3F800002u, words[0]) << "generation 3 keeps full floats";
  auto* video = static_cast<BcFpProgram*>(Context()->programCache->buffers[kBcVideoCacheBuffer]);
  ASSERT_EQ(1u, video[1].valid);
  EXPECT_EQ(3u, video[1].texCount);
  EXPECT_EQ(4u, video[1].aluCount);
  // The field holds the index of the last instruction, so seven instructions are stored as 6.
  EXPECT_EQ(6u << 16, video[1].code.usWord5) << "seven instructions";
  EXPECT_EQ(3u, words[12] & 3) << "the first instruction samples";
  EXPECT_EQ(1u << 16, words[12 + 6 + 1] & (0xFu << 16)) << "unit 1";
  EXPECT_EQ(0u, words[12 + 18] & 1) << "a matrix row writes no output: it does not end a group";
  EXPECT_EQ(1u, words[12 + 36] & 1) << "the final ALU ends it";
}

}  // namespace
