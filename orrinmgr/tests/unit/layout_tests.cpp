// The layout object: bring-up in both modes with its callback registration, the two queries and
// their tables, the tiling decode by chip, and a view's layout against the hardware's.
#include "orrin/blit.h"
#include "orrin/transfer.h"
#include "orrin_fixture.h"

namespace {

// The first character goes in the lowest byte, so "NV12" gives 0x3231564E. The array bound of 5
// admits only literals of four characters and their terminator.
constexpr ULONG FourCc(const char (&s)[5]) {
  return static_cast<ULONG>(s[0]) | static_cast<ULONG>(s[1]) << 8 | static_cast<ULONG>(s[2]) << 16 |
         static_cast<ULONG>(s[3]) << 24;
}

// A family-6 adapter in the built-in engine's mode, without a device.
struct EngineAdapter {
  OrrinAdapterInfo info{};
  OrrinAdapterRoot root{};
  OrrinLayoutObject object{};
  OrrinCallScope scope{};
  EngineAdapter() {
    info.family = 6;
    // These pointers lead to the struct's own members, so a copied EngineAdapter would still refer
    // to the original. The queries are installed last, once the tiling they work from is decoded.
    root.info = &info;
    root.layoutObject = &object;
    object.root = &root;
    object.engine = &object.tiling;
    vOrrinDecodeTilingConfig(71, 50, 0xFA50CB16, 0, &object.tiling);
    vOrrinInstallLayoutQueries(&object, false);
    scope.root = &root;
  }
  // Of the fixed values 0, 1, 1, 0 at the end, the third is the sample count, which has to be 1 in
  // this mode.
  ULONG Alignment(ULONG rows, ULONG width, ULONG format, ULONG kind) {
    return object.alignment(&scope, rows, width, format, kind, 0, 1, 1, 0);
  }
  ULONG Describe(ULONG rows, ULONG width, ULONG format, ULONG kind, OrrinSurfaceDescriptor* d) {
    return object.descriptor(&scope, rows, width, format, kind, 0, 1, 1, 0, d);
  }
};

TEST(LayoutEngineMode, KindsWithoutATileModeAreUnpaddedAndKindsOutsideTheTableFail) {
  EngineAdapter a;
  // Without a tile mode nothing is rounded up: 30 x 30 at 4 bytes per element stays 3600 bytes,
  // and an alignment of 1 is a success, not an error.
  for (ULONG kind : {2u, 5u, 6u, 7u, 8u}) {
    EXPECT_EQ(1u, a.Alignment(30, 30, 208, kind)) << kind;
    OrrinSurfaceDescriptor d{};
    ASSERT_EQ(1u, a.Describe(30, 30, 208, kind, &d)) << kind;
    EXPECT_EQ(30u, d.pitch) << kind;
    EXPECT_EQ(30u, d.rows) << kind;
    EXPECT_EQ(30u * 30u * 4u, d.sizeLow) << kind;
  }
  // Here 0 is the failure result of both queries, which keeps it distinct from the alignment of 1
  // above.
  for (ULONG kind : {0u, 22u}) {
    OrrinSurfaceDescriptor d{};
    EXPECT_EQ(0u, a.Alignment(30, 30, 208, kind)) << kind;
    EXPECT_EQ(0u, a.Describe(30, 30, 208, kind, &d)) << kind;
  }
  OrrinSurfaceDescriptor d{};
  EXPECT_EQ(0u, a.Describe(30, 30, FourCc("NV12"), 1, &d)) << "not a code of the engine's table";
  // The query is called directly because Describe fixes the sample count at 1.
  EXPECT_EQ(0u, a.object.descriptor(&a.scope, 30, 30, 208, 1, 0, 1, 2, 0, &d)) << "samples must be 1";
}

TEST(LayoutEngineMode, BlockFormatsAreDescribedInBlocks) {
  EngineAdapter a;
  OrrinSurfaceDescriptor d{};
  ASSERT_EQ(1u, a.Describe(64, 9, FourCc("DXT1"), 9, &d));
  // The pitch counts blocks, and a partial block takes a whole one: 9 texels need 3 blocks of 4.
  EXPECT_EQ(3u, d.pitch);
  // DXT1 keeps 8 bytes per 4 x 4 block (2 per row of a block), DXT2..DXT5 16 (4 per row).
  OrrinSurfaceDescriptor dxt1{}, dxt5{};
  ASSERT_EQ(1u, a.Describe(64, 36, FourCc("DXT1"), 9, &dxt1));
  ASSERT_EQ(1u, a.Describe(64, 36, FourCc("DXT5"), 9, &dxt5));
  // 36 texels are 9 blocks across and 64 rows are 16 rows of blocks: 9 x 16 x 8 = 1152 bytes for
  // DXT1 and 9 x 16 x 16 = 2304 for DXT5.
  EXPECT_EQ(9u * 64u * 2u, dxt1.sizeLow);
  EXPECT_EQ(9u * 64u * 4u, dxt5.sizeLow);
}

TEST(LayoutTables, FormatsAndKinds) {
  ULONG format = 0, bits = 0;
  EXPECT_TRUE(ulOrrinFormatFromD3dLib(FourCc("AYUV"), &format, &bits));
  EXPECT_EQ(26u, format);
  EXPECT_FALSE(ulOrrinFormatFromD3dEngine(FourCc("AYUV"), &format, &bits));
  // Code 206 is in both tables but with different sizes, 32 bits here and 16 in the library's, so
  // the two lookups can't stand in for each other.
  EXPECT_TRUE(ulOrrinFormatFromD3dEngine(206, &format, &bits));
  EXPECT_EQ(32u, bits);
  EXPECT_TRUE(ulOrrinFormatFromD3dLib(206, &format, &bits));
  EXPECT_EQ(16u, bits);
  EXPECT_FALSE(ulOrrinFormatFromD3dLib(999, &format, &bits));
  // A failed lookup leaves 0 as the format.
  EXPECT_EQ(0u, format);
  ULONG mode = 0;
  // Mode 255 alone doesn't mean failure: family 8 knows kind 12 and gives it no tile mode, while
  // family 5 below fails with the same 255. Callers have to test the return value.
  EXPECT_TRUE(bOrrinTileModeOfKind(8, 12, &mode));
  EXPECT_EQ(255u, mode);
  EXPECT_TRUE(bOrrinTileModeOfKind(6, 21, &mode));
  EXPECT_EQ(15u, mode);
  EXPECT_FALSE(bOrrinTileModeOfKind(5, 1, &mode));
  EXPECT_EQ(255u, mode);
}

TEST(LayoutDecode, ChipClassesGiveTheirBackends) {
  struct Row {
    ULONG chip, value, pipes, disabled;  // disabled: the four flags as bits
  };
  // A mask of 0xE leaves only backend 0 enabled. Chip 71 shows that the second value matters too:
  // 50 gives 8 pipes with every backend on, 30 gives 4 pipes and one backend.
  const Row rows[] = {{75, 0, 2, 0xE}, {71, 0, 8, 0x0}, {72, 0, 8, 0x0}, {71, 50, 8, 0x0},
                      {71, 30, 4, 0xE}, {72, 10, 2, 0xE}, {80, 0, 8, 0x0}};
  for (const Row& r : rows) {
    OrrinTilingConfig c;
    vOrrinDecodeTilingConfig(r.chip, r.value, 0xFE, 0, &c);  // A's codes leave the class's pipes
    EXPECT_EQ(static_cast<LONG>(r.pipes), c.pipes) << r.chip << "/" << r.value;
    ULONG disabled = 0;
    // Flag i becomes bit i, so flags 0, 1, 1, 1 fold to 0xE.
    for (int i = 0; i < 4; ++i) disabled |= c.backendDisabled[i] << i;
    EXPECT_EQ(r.disabled, disabled) << r.chip << "/" << r.value;
  }
  OrrinTilingConfig c;
  // 0x00020000 is bit 17, which is backend 1 counted from bit 16. Chip 71 with value 50 disables
  // no backend by itself, so the flag can only come from this argument.
  vOrrinDecodeTilingConfig(71, 50, 0xFA50CB16, 0x00020000, &c);
  EXPECT_EQ(8, c.pipes);
  EXPECT_EQ(8, c.banks);
  EXPECT_EQ(256, c.bankSwapSize);
  EXPECT_EQ(1u, c.backendDisabled[1]) << "B's bits 16-23 add to the disabled backends";
}

// A view record as a lock request makes it.
OrrinView View(ULONG kind, ULONG format, ULONG pitch, ULONG rows, ULONGLONG offset) {
  OrrinView v{};
  v.tilingKind = kind;
  v.format = format;
  // The width assumes 4 bytes per element: a pitch of 256 gives 64 elements.
  v.width = pitch / 4;
  v.pitch = pitch;
  v.rows = rows;
  v.slices = 1;
  v.offset = offset;
  return v;
}

TEST(LayoutView, HardwareLayoutNeedsPitchRowsAndAlignment) {
  EngineAdapter a;
  OrrinView exact = View(11, 32, 256, 64, 0);
  EXPECT_TRUE(ulOrrinComputeViewLayout(&a.scope, &exact));
  // 256 bytes x 64 rows = 16384, so the view already has the hardware's dimensions.
  EXPECT_EQ(16384u, exact.computedSize);
  OrrinView misaligned = View(11, 32, 256, 64, 0x100);
  EXPECT_FALSE(ulOrrinComputeViewLayout(&a.scope, &misaligned));
  EXPECT_EQ(0u, misaligned.viewFlags & kViewAlignmentAgrees);
  OrrinView shortRows = View(11, 32, 256, 40, 0);
  EXPECT_FALSE(ulOrrinComputeViewLayout(&a.scope, &shortRows));
  // The computed rows are filled in even though the layouts disagree, so the caller can learn that
  // 40 rows have to become 64.
  EXPECT_EQ(64u, shortRows.computedRows);
  // The size goes in as 10240 and comes back as 256 x 64 = 16384. TRUE accompanies the replaced
  // size; the exact view at the end gets FALSE because its size already fits.
  ULONGLONG size = 256 * 40;
  EXPECT_TRUE(bOrrinLayoutSize(&a.scope, &shortRows, nullptr, &size));
  EXPECT_EQ(16384u, size);
  OrrinView unknown = View(11, 99, 256, 64, 0);
  EXPECT_FALSE(ulOrrinComputeViewLayout(&a.scope, &unknown));
  size = 16384;
  EXPECT_FALSE(bOrrinLayoutSize(&a.scope, &exact, nullptr, &size)) << "hardware layout of the given size";
}

struct LayoutBringUpTest : CoreTest {};

TEST_F(LayoutBringUpTest, FamilyEightUsesTheLibraryAndRegistersTheBlitSet) {
  BringUp(false);
  const OrrinLayoutObject* object = fake.root->layoutObject;
  EXPECT_EQ(kLayoutModeLibrary, object->mode);
  const auto& mm = fake.services.memoryManager;
  ASSERT_EQ(1u, mm.Count(0x26));
  // Request words are 32 bits wide, and this cast compiles only where a pointer fits in a ULONG.
  EXPECT_EQ(reinterpret_cast<ULONG>(object), mm.RequestWord(0x26, 4));
  EXPECT_EQ(reinterpret_cast<ULONG>(&ulOrrinBltMmTileCopy), mm.RequestWord(0x26, 8));
  EXPECT_EQ(reinterpret_cast<ULONG>(&vOrrinBltRestoreState), mm.RequestWord(0x26, 16));
  EXPECT_EQ(0u, mm.Count(0x18));
  OrrinCallScope s = Scope();
  EXPECT_NE(0u, fake.root->copyEngine->ulLinearAlignment);
  OrrinSurfaceDescriptor d{};
  EXPECT_EQ(0u, object->descriptor(&s, 64, 64, 208, 0, 0, 1, 1, 0, &d));
  EXPECT_EQ(0u, object->descriptor(&s, 64, 64, 208, 22, 0, 1, 1, 0, &d));
  EXPECT_EQ(0u, object->alignment(&s, 64, 64, 208, 22, 0, 1, 1, 0));
  ASSERT_EQ(1u, object->descriptor(&s, 64, 64, 208, 1, 0, 1, 1, 0, &d));
  // The library may pad the pitch, so only the lower bound of 64 elements is fixed.
  EXPECT_GE(d.pitch, 64u);
  bDisableOrrinByHDevice(kPrimary, 0, 1, &fake.root);
  ASSERT_EQ(2u, mm.Count(0x26));
  // The word that held the object after bring-up is now 0, so the memory manager no longer has a
  // pointer to it.
  EXPECT_EQ(0u, mm.RequestWord(0x26, 4)) << "withdrawn with the size alone";
}

TEST_F(LayoutBringUpTest, FamilyEightWithoutTheLayoutServiceFailsBringUp) {
  // With no service left to answer, family 8 has no layout source and can't fall back to the
  // built-in engine. Family 6 comes up under the same condition.
  fake.memqueueServes.clear();
  EXPECT_FALSE(bOrrinInitialize(kPrimary, 7, 1, &fake.root));
}

TEST_F(LayoutBringUpTest, FamilySixRegistersTheEngineCallbacksForTheMemoryManager) {
  // The family and chip have to be set before BringUp, which picks the layout mode and decodes the
  // tiling from them.
  fake.familyType = 6;
  fake.chipCode = 71;
  fake.memqueueServes.clear();
  BringUp(false);
  const OrrinLayoutObject* object = fake.root->layoutObject;
  EXPECT_EQ(kLayoutModeEngine, object->mode);
  EXPECT_EQ(8, object->tiling.pipes);
  const auto& mm = fake.services.memoryManager;
  ASSERT_EQ(1u, mm.Count(0x18));
  // The context is the address of the tiling inside the layout object, so the registration must be
  // withdrawn before that object goes away.
  EXPECT_EQ(reinterpret_cast<ULONG>(&object->tiling), mm.RequestWord(0x18, 4));
  // As the memory manager would: the surface-information routine with the context it was given.
  using Info = ULONG(APIENTRY*)(const OrrinTilingConfig*, const void*, void*);
  auto info = reinterpret_cast<Info>(mm.RequestWord(0x18, 8));
  const OrrinTileSurfaceRequest request{32, kFormatIsBits, 32, 64, 64, 1, 4, 0};
  OrrinTileSurfaceReply reply{32, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(1u, info(reinterpret_cast<const OrrinTilingConfig*>(mm.RequestWord(0x18, 4)), &request, &reply));
  // 64 x 64 elements of 32 bits take 16384 bytes.
  EXPECT_EQ(16384u, reply.totalSize);
  EXPECT_NE(0u, fake.root->copyEngine->ulLinearAlignment);
  bDisableOrrinByHDevice(kPrimary, 0, 1, &fake.root);
  ASSERT_EQ(2u, mm.Count(0x18));
  EXPECT_EQ(0u, mm.RequestWord(0x18, 8));
}

}  // namespace
