// Family-8 fetch programs: grouping into wide fetches, clauses, the instancing words and the divide,
// and the declaration slots, read back through the fetch-program decoder.
#include <cstring>
#include <iterator>
#include <list>
#include <memory>
#include <tuple>
#include <vector>

#include "core/cmdbuf.h"
#include "d3d/d3d_context.h"
#include "eng/eng_test.h"
#include "hwl8/fetch_program.h"
#include "hwl8/hwl8.h"
#include "hwl8/shaders.h"
#include "hwl8_surface_fixture.h"
#include "il/il_fixed_vertex.h"
#include "sim/fetch_program.h"

namespace {
using namespace hwl8test;

// Drives the vertex-declaration and fetch-program entry points on a simulated device, then checks
// either the words they leave or the program, which sim::DecodeFetchProgram turns back into
// clauses and fetches. Decl holds one declaration in its own storage, and the fixture keeps
// declarations in a list so that TearDown can destroy the built ones while the context and device
// still exist. Grouping tests skip the build and call vHwl8GroupFetches on local declarations.
// Settings in tail() have to be in place before a build, since the program is written then.
constexpr HRESULT kInvalidCall = MakeDdHresult(0x86C);
// A float type's code is its component count less one. Code 17, used further down, stands for a
// type the layer does not know.
constexpr BYTE kFloat3 = 2, kColor = 4, kFloat4 = 3, kFloat1 = 0, kFloat2 = 1;

// A declaration object of the layer's size.
struct Decl {
  // Elements of eight bytes give the object 8-byte alignment, and the + 1 covers a size that is
  // not a multiple of eight. The vector zeroes its storage, so a new declaration has no elements,
  // flags or programs.
  Decl() : bytes(HWL8_DECL_OBJECT_BYTES / 8 + 1) {}
  VsDeclObject* d() { return reinterpret_cast<VsDeclObject*>(bytes.data()); }
  Hwl8DeclHw* hw() { return pHwl8Decl(d()); }
  // Appends at ulElementCount with no bounds check, so the caller must stay within aElements. The
  // returned reference lets calls be chained.
  Decl& Add(USHORT stream, USHORT offset, BYTE type, BYTE usage = 0, BYTE index = 0) {
    d()->aElements[d()->ulElementCount++] = {stream, offset, type, 0, usage, index};
    return *this;
  }
  std::vector<ULONGLONG> bytes;
  // Set by Plain(), or by a test that calls the create slot itself; TearDown destroys only
  // declarations that have it set.
  bool built = false;
};

class Hwl8Fetch : public Hwl8Surfaces {
 protected:
  void SetUp() override {
    Hwl8Surfaces::SetUp();
    // The context only borrows the device and its current command buffer, so the base set-up has
    // to run first, and a test that restarts the device must set both pointers again.
    ctx = std::make_unique<D3dContext>();
    ctx->pDevice = device.get();
    ctx->pCmdBuf = device->CmdBufs.pCmdBufCur;
  }
  void TearDown() override {
    // Destroying a declaration goes through the context to the device, so it has to happen before
    // the base class takes the device down.
    for (Decl& d : decls)
      if (d.built) dHwl8VertexDeclDestroy(ctx.get(), d.d());
    Hwl8Surfaces::TearDown();
  }
  // Builds the plain program and decodes it.
  sim::FetchProgram Plain(Decl& d) {
    // The ASSERT macros need a void function, so a failed create is only recorded here and
    // decoding goes on.
    EXPECT_EQ(dHwl8VertexDeclCreate(ctx.get(), d.d()), S_OK);
    d.built = true;
    return Decode(d.hw()->Plain);
  }
  static sim::FetchProgram Decode(const Hwl8FetchProgram& p) {
    const AllocRecord& a = p.Mem.Alloc;
    const auto* w = static_cast<const uint32_t*>(a.pvDriver);
    // A program without memory has a null pvDriver; both ends of the range are then null and the
    // decoder gets an empty list. ulSize is in bytes, hence the division by four.
    sim::FetchProgram out = sim::DecodeFetchProgram(std::vector<uint32_t>(w, w ? w + a.ulSize / 4 : w));
    EXPECT_EQ(out.error, "");
    return out;
  }
  // Declarations live in the fixture, so teardown frees what the slot built.
  Decl& NewDecl() { return decls.emplace_back(); }
  std::unique_ptr<D3dContext> ctx;
  // A list never moves its elements, so a reference from NewDecl() stays good when further
  // declarations are added.
  std::list<Decl> decls;
};

TEST_F(Hwl8Fetch, PositionAndColourShareOneWideFetchWhenGroupingIsOn) {
  tail()->ulForceVFetchFrmTCache = 0;
  Decl& d = NewDecl();
  d.Add(0, 0, kFloat3, 0).Add(0, 12, kColor, 10);
  const sim::FetchProgram p = Plain(d);
  ASSERT_EQ(p.cf.size(), 2u);
  EXPECT_EQ(p.cf[0].kind, sim::CfKind::fetch);
  EXPECT_EQ(p.cf[0].count, 2u);
  EXPECT_EQ(p.cf[0].cache, HWL8_FETCH_VERTEX_CACHE);
  EXPECT_EQ(p.cf[1].kind, sim::CfKind::ret);
  ASSERT_EQ(p.fetches.size(), 2u);
  const sim::FetchInstr& pos = p.fetches[0];
  EXPECT_TRUE(pos.wideStart);
  // The decoded count is the bytes of the run less one: 12 for the position and 4 for the colour
  // make 16, stored as 15. The colour's own count is 4 - 1 = 3.
  EXPECT_EQ(pos.wideCount, 15u);
  EXPECT_TRUE(pos.bySemantic);
  EXPECT_EQ(pos.dataFormat, 48u);
  // Packs the four selects at three bits each. x, y and z come straight from the fetch, and w,
  // which a three-float element does not supply, has select 5.
  EXPECT_EQ(pos.selects[0] | pos.selects[1] << 3 | pos.selects[2] << 6 | pos.selects[3] << 9, 0u | 1 << 3 | 2 << 6 | 5u << 9);
  const sim::FetchInstr& col = p.fetches[1];
  EXPECT_FALSE(col.wideStart);
  EXPECT_EQ(col.wideCount, 3u);
  EXPECT_EQ(col.offset, 12u);
  EXPECT_EQ(col.destination, 10u);
  EXPECT_EQ(col.dataFormat, 26u);
  EXPECT_EQ(col.selects[0], 2u);  // a packed colour swaps x and z
  EXPECT_EQ(col.selects[2], 0u);
}

TEST_F(Hwl8Fetch, TheDefaultSettingFetchesEachElementThroughTheTextureCache) {
  tail()->ulForceVFetchFrmTCache = 1;
  Decl& d = NewDecl();
  d.Add(0, 0, kFloat3).Add(0, 12, kColor, 10);
  const sim::FetchProgram p = Plain(d);
  ASSERT_EQ(p.fetches.size(), 2u);
  EXPECT_EQ(p.cf[0].cache, HWL8_FETCH_TEXTURE_CACHE);
  EXPECT_TRUE(p.fetches[0].wideStart);
  // With this setting each element starts its own fetch and counts only its own bytes: 12 - 1 = 11
  // here and 4 - 1 = 3 for the colour.
  EXPECT_EQ(p.fetches[0].wideCount, 11u);
  EXPECT_TRUE(p.fetches[1].wideStart);
  EXPECT_EQ(p.fetches[1].wideCount, 3u);
}

TEST_F(Hwl8Fetch, TheChipBandLeavesTheWideFetchFieldsClear) {
  // SetUp has already started the default device, so it is taken down and another started. No
  // declaration exists yet, so this first TearDown has none to destroy; the framework runs it
  // again at the end.
  TearDown();
  Start(100, 80);
  ctx->pDevice = device.get();
  ctx->pCmdBuf = device->CmdBufs.pCmdBufCur;
  // On the default device zero selects the vertex cache, as the first test shows. Here the texture
  // cache is expected all the same, so the chip decides over the setting.
  tail()->ulForceVFetchFrmTCache = 0;
  Decl& d = NewDecl();
  d.Add(0, 0, kFloat3).Add(0, 12, kColor);
  const sim::FetchProgram p = Plain(d);
  ASSERT_EQ(p.fetches.size(), 2u);
  EXPECT_EQ(p.cf[0].cache, HWL8_FETCH_TEXTURE_CACHE);
  for (const sim::FetchInstr& f : p.fetches) {
    EXPECT_FALSE(f.wideStart);
    EXPECT_EQ(f.wideCount, 0u);
  }
}

// Grouping words (start bit, run) element by element, with grouping on.
TEST_F(Hwl8Fetch, GroupingSplitsAtStreamsHolesOverlapsAndEveryEighthElement) {
  struct Row {
    const char* what;
    std::vector<std::tuple<USHORT, USHORT, BYTE>> elements;
    // The run is in bytes and counts from the element itself to the end of its fetch. In the "more
    // than 32 bytes split" row the last element has 4 and the second 16 + 4 = 20; adding the first
    // element's 16 would make 36, so the second starts a new fetch and the first keeps 16.
    std::vector<std::pair<bool, ULONG>> expect;  // start, run
  } rows[] = {
      {"two streams", {{0, 0, kFloat2}, {1, 0, kFloat2}}, {{true, 8}, {true, 8}}},
      {"a 24-byte hole is read with the element", {{0, 0, kFloat1}, {0, 28, kFloat1}}, {{true, 32}, {false, 4}}},
      {"a hole that makes the run pass 32 bytes splits", {{0, 0, kFloat1}, {0, 32, kFloat1}}, {{true, 32}, {true, 4}}},
      {"a 33-byte hole splits", {{0, 0, kFloat1}, {0, 33, kFloat1}}, {{true, 4}, {true, 4}}},
      {"more than 32 bytes split", {{0, 0, kFloat4}, {0, 16, kFloat4}, {0, 32, kFloat1}}, {{true, 16}, {true, 20}, {false, 4}}},
      {"an overlapping element starts its own fetch", {{0, 0, kFloat3}, {0, 0, kFloat3}}, {{true, 12}, {true, 12}}},
      {"an element before its predecessor starts its own fetch", {{0, 8, kFloat1}, {0, 0, kFloat1}}, {{true, 4}, {true, 4}}},
  };
  tail()->ulForceVFetchFrmTCache = 0;
  for (const Row& r : rows) {
    Decl d;  // grouped only, never built
    for (const auto& [stream, offset, type] : r.elements) d.Add(stream, offset, type);
    ULONG words[VS_MAX_ELEMENTS] = {};
    vHwl8GroupFetches(d.d(), words, FALSE);
    for (size_t i = 0; i < r.expect.size(); ++i) {
      EXPECT_EQ((words[i] & HWL8_GROUP_START) != 0, r.expect[i].first) << r.what << " element " << i;
      // The run sits in the six bits above the start flag and is the plain byte count, so 32 is
      // stored as 32, unlike the decoded wideCount, which is one less.
      EXPECT_EQ((words[i] >> 1) & 0x3F, r.expect[i].second) << r.what << " element " << i;
    }
  }
  // Nine 1-float elements back to back: the ninth begins a fresh wide fetch.
  Decl nine;  // grouped only
  for (USHORT i = 0; i < 9; ++i) nine.Add(0, static_cast<USHORT>(4 * i), kFloat1);
  ULONG words[VS_MAX_ELEMENTS] = {};
  vHwl8GroupFetches(nine.d(), words, FALSE);
  EXPECT_EQ(words[0] & 1, 1u);
  for (int i = 1; i < 8; ++i) EXPECT_EQ(words[i] & 1, 0u) << i;
  // Elements 1 to 8 would also fill exactly 32 bytes, so starts at 0 and 8 show that the boundary
  // at every eighth element decides, not the size limit alone.
  EXPECT_EQ(words[8] & 1, 1u);
  EXPECT_EQ((words[0] >> 1) & 0x3F, 32u);
}

TEST_F(Hwl8Fetch, SeventeenElementsGiveTwoClausesAndAReturn) {
  Decl& d = NewDecl();
  // The mask keeps the usage index within four bits, so the seventeenth element goes back to index
  // 0.
  for (USHORT i = 0; i < 17; ++i) d.Add(0, static_cast<USHORT>(4 * i), kFloat1, 5, static_cast<BYTE>(i & 15));
  const sim::FetchProgram p = Plain(d);
  ASSERT_EQ(p.cf.size(), 3u);
  EXPECT_EQ(p.cf[0].count, 16u);
  EXPECT_EQ(p.cf[1].count, 1u);
  // A full clause is 16 fetches of 16 bytes each, so the second clause begins 256 bytes after the
  // first.
  EXPECT_EQ(p.cf[1].firstByte, p.cf[0].firstByte + 256);
  EXPECT_EQ(p.cf[2].kind, sim::CfKind::ret);
  ASSERT_EQ(p.fetches.size(), 17u);
  EXPECT_EQ(p.fetches[16].offset, 64u);
  // The destination carries the usage in its low four bits and the usage index above them: usage 5
  // with index 3 gives 5 + 48 = 53.
  EXPECT_EQ(p.fetches[3].destination, 5u | 3u << 4);
  // The fetch area sits on a 64-byte boundary past the control-flow area's 512 bytes.
  EXPECT_EQ(p.cf[0].firstByte, 512u);
}

TEST_F(Hwl8Fetch, StepRatesTakeComponentWTheTwoHardwareRatesAndADivide) {
  const ULONG rates[] = {1, 2, 3, 5};
  // Stream 0 stays per-vertex, so the instanced streams are 1 to 4 and the loop writes to s + 1.
  ctx->ulStreamsUsed = 5;
  for (ULONG s = 0; s < 4; ++s) {
    ctx->aStreams[s + 1].ulFlags = STREAM_FLAG_USED | STREAM_FLAG_INSTANCED;
    ctx->aStreams[s + 1].ulDivider = rates[s];
  }
  Decl& d = NewDecl();
  d.Add(0, 0, kFloat3);
  for (USHORT s = 1; s <= 4; ++s) d.Add(s, 0, kFloat4, 5, static_cast<BYTE>(s));
  // Returns 1 when the words changed and 0 on the repeat further down. It has to run before the
  // build, which takes its source registers and components from these words.
  ASSERT_EQ(lHwl8UpdateInstancingWords(ctx.get(), d.d()), 1);
  Hwl8DeclHw* hw = d.hw();
  EXPECT_EQ(hw->aulStreamWord[0], 0u);
  // Each word is the rate shifted left by two, with a two-bit code below it: 2 for rate one, 0 and
  // 1 for the two hardware step rates, 3 for a rate that needs the divide. The fetches checked at
  // the end read component (code + 1) modulo 4, so codes 2, 0, 1, 3 give 3, 1, 2, 0.
  EXPECT_EQ(hw->aulStreamWord[1], 1u << 2 | 2);
  EXPECT_EQ(hw->aulStreamWord[2], 2u << 2 | 0);
  EXPECT_EQ(hw->aulStreamWord[3], 3u << 2 | 1);
  EXPECT_EQ(hw->aulStreamWord[4], 5u << 2 | 3);
  EXPECT_EQ(hw->aulRegisterWord[4], 1u);
  // Rates 2 and 3 take the two hardware step rates. Rate 5 finds none left, so its stream is
  // counted in ulAluStreams and reads the divide's result from register 1.
  EXPECT_EQ(hw->alStepRate[0], 2);
  EXPECT_EQ(hw->alStepRate[1], 3);
  EXPECT_EQ(hw->ulAluStreams, 1u);
  EXPECT_EQ(lHwl8UpdateInstancingWords(ctx.get(), d.d()), 0);  // nothing changed

  hw->ulInstancing = 1;
  ASSERT_EQ(dHwl8BuildFetchProgram(&hw->Instanced, ctx.get(), d.d()), S_OK);
  const sim::FetchProgram p = Decode(hw->Instanced);
  ASSERT_EQ(p.cf.size(), 3u);  // the divide's clause, one fetch clause, the return
  EXPECT_EQ(p.cf[0].kind, sim::CfKind::alu);
  EXPECT_EQ(p.cf[0].count, 15u);
  EXPECT_EQ(p.cf[0].firstByte, 512u);
  // Each of the 15 instruction slots is two words, which makes 30.
  ASSERT_EQ(p.aluWords.size(), 30u);
  ULONG divide[30];
  ulHwl8WriteInstanceDivide(divide, 1, 5);
  EXPECT_EQ(p.aluWords, std::vector<uint32_t>(divide, divide + 30));
  EXPECT_EQ(p.aluWords[3], 5u);  // the literal slot holds the rate
  EXPECT_EQ(p.aluWords[28], (1u << 13) + 1 + 0x81000400);  // last slot: register 1 in both selects
  ASSERT_EQ(p.fetches.size(), 5u);
  EXPECT_FALSE(p.fetches[0].instanceData);
  struct Src {
    ULONG reg, comp;
  } expect[] = {{0, 3}, {0, 1}, {0, 2}, {1, 0}};
  for (int s = 0; s < 4; ++s) {
    const sim::FetchInstr& f = p.fetches[s + 1];
    EXPECT_TRUE(f.instanceData) << s;
    EXPECT_EQ(f.sourceRegister, expect[s].reg) << s;
    EXPECT_EQ(f.sourceComponent, expect[s].comp) << s;
  }
  // Plain() was not called, so built is still false and TearDown passes this declaration by; the
  // block has to be freed here, while the device exists.
  vHwFreeMemBlock(&hw->Instanced.Mem, device.get(), 0);
}

TEST_F(Hwl8Fetch, InstanceDivideRowsFollowTheRegisterFields) {
  ULONG s[30];
  EXPECT_EQ(ulHwl8WriteInstanceDivide(s, 0x85, 7), 15u);
  // Register 0x85 has bit 7 set, which tells the fields apart: the one at bit 21 takes only the
  // low seven bits, 0x85 & 0x7F = 5, while those at bits 0 and 13 take the whole value.
  const ULONG G7 = 0x05u << 21, G9 = 0x85, G13 = G9 << 13;
  EXPECT_EQ(s[0], 0x800000FDu);
  EXPECT_EQ(s[1], G7 + 0x4A10);
  EXPECT_EQ(s[2], 7u);
  EXPECT_EQ(s[4], G9 + 0x801FA000);
  EXPECT_EQ(s[10], G13 + G9 + 0x80000400);
  EXPECT_EQ(s[29], G7 + G9 + 0x3CC00);
}

TEST_F(Hwl8Fetch, BadDeclarationsAreRefusedWithoutAProgram) {
  struct Row {
    const char* what;
    VsElement e;
  } rows[] = {
      {"unknown type", {0, 0, 17, 0, 0, 0}},
      {"stream past 15", {16, 0, kFloat1, 0, 0, 0}},
      {"usage past 15", {0, 0, kFloat1, 0, 16, 0}},
  };
  for (const Row& r : rows) {
    Decl& d = NewDecl();
    // The bad element comes second, after a valid one, so a check of the first element alone would
    // not refuse the declaration.
    d.Add(0, 0, kFloat3).Add(r.e.usStream, r.e.usOffset, r.e.bType, r.e.bUsage, r.e.bUsageIndex);
    // A successful create toggles a flag, so unchanged flags show that the refusal came before
    // that step.
    const ULONG flags = d.d()->ulFlags;
    EXPECT_EQ(dHwl8VertexDeclCreate(ctx.get(), d.d()), kInvalidCall) << r.what;
    EXPECT_EQ(d.hw()->Plain.Mem.Alloc.pvDriver, nullptr) << r.what;
    EXPECT_EQ(d.d()->ulFlags, flags) << r.what;
  }
  Decl& many = NewDecl();
  // Only the count goes past the limit; no elements are written, because the array need not have
  // room for them.
  many.d()->ulElementCount = VS_MAX_ELEMENTS + 1;
  EXPECT_EQ(dHwl8VertexDeclCreate(ctx.get(), many.d()), kInvalidCall);
}

TEST_F(Hwl8Fetch, CreationTogglesTheFlagUnlessKeptAndMapsTheUsages) {
  Decl& a = NewDecl();
  Decl& b = NewDecl();
  a.Add(0, 0, kFloat3).Add(0, 12, kFloat3, 3).Add(0, 24, kColor, 10);
  b.Add(0, 0, kFloat3);
  b.d()->ulFlags = VSD_FLAG_KEEP_TOGGLE;
  Plain(a);
  Plain(b);
  EXPECT_EQ(a.d()->ulFlags, VSD_FLAG_TOGGLE);
  EXPECT_EQ(b.d()->ulFlags, VSD_FLAG_KEEP_TOGGLE);
  // The front end's set-up made the usage map the generated programs read.
  DWORD map[std::size(VsDeclObject{}.aulUsageMap)] = {};
  DWORD perSet[std::size(VsDeclObject{}.aulPerSet)] = {};
  // Recomputes the map with the front end's own function to compare with what creation stored.
  // perSet is just the call's other output and is not compared.
  vIlMapDeclUsages(perSet, map, a.d());
  EXPECT_EQ(std::vector<DWORD>(std::begin(a.d()->aulUsageMap), std::end(a.d()->aulUsageMap)),
            std::vector<DWORD>(std::begin(map), std::end(map)));
  // A declaration the program cannot hold is not set up.
  Decl& bad = NewDecl();
  bad.Add(0, 0, kFloat3).Add(0, 12, 17);
  EXPECT_EQ(dHwl8VertexDeclCreate(ctx.get(), bad.d()), kInvalidCall);
  // The object starts zeroed, so a map that is still all zero shows the set-up did not run.
  for (ULONG w : bad.d()->aulUsageMap) EXPECT_EQ(w, 0u);
}

TEST_F(Hwl8Fetch, OutOfVideoMemoryLeavesNoProgram) {
  Decl& d = NewDecl();
  d.Add(0, 0, kFloat3);
  // Placement in local memory, together with the refusal of that heap in the simulated memory
  // manager, makes the program's allocation fail.
  tail()->ulResourceHeapSelect = PLACEMENT_LOCAL;
  ks.memory.refuseHeap[sim::MemoryManagerAccel3d::kLocal] = true;
  const HRESULT hr = dHwl8VertexDeclCreate(ctx.get(), d.d());
  // The destroy slot should run only for a program that was made, so the flag follows the result.
  d.built = hr == S_OK;
  EXPECT_EQ(hr, kOutOfVideoMemory);
  EXPECT_EQ(d.hw()->Plain.Mem.Alloc.pvDriver, nullptr);
}

// A command manager that makes every allocation but maps none.
struct UnmappingManager {
  static inline ULONG created = 0;
  static inline std::vector<ULONG> destroyed;
  static ULONG APIENTRY Create(HANDLE, HANDLE, PVOID, PVOID reply) {
    auto* r = static_cast<ULONG*>(reply);
    // Handles count up from 0x901 and each gets its own 4 KB page address, so the test can tell
    // from destroyed which block came back.
    r[1] = 0x900 + ++created;
    r[3] = 0x00400000 + (r[1] << 12);
    return ORRIN_OK;
  }
  // Leaves the reply untouched, so the caller gets no mapped address.
  static ULONG APIENTRY Lock(HANDLE, HANDLE, PVOID, PVOID) { return 0; }
  static ULONG APIENTRY Destroy(HANDLE, HANDLE, PVOID req, PVOID) {
    destroyed.push_back(static_cast<ULONG*>(req)[2]);
    return ORRIN_OK;
  }
};

// An allocation the manager makes but cannot map leaves no program behind: the draw would otherwise
// fetch with code that was never written. Both builders give the block back.
TEST_F(Hwl8Fetch, ABlockThatCannotBeMappedLeavesNoProgram) {
  const OrrinEntryPoints savedEntries = device->OrrinEntries;
  const ULONG savedKmm = device->Ks.bKmmInUse;
  OrrinEntryPoints& t = device->OrrinEntries;
  t.cjSize = ORRIN_ENTRY_BYTES;
  // Entry numbers count from one, so the same number less one serves as the bit in ulAvailable and
  // as the index into aEntry.
  t.ulAvailable = 1u << (ORRIN_CREATE_ALLOCATION - 1) | 1u << (ORRIN_DESTROY_ALLOCATION - 1) |
                  1u << (ORRIN_LOCK_ALLOCATION - 1);
  t.aEntry[ORRIN_CREATE_ALLOCATION - 1].pfn = UnmappingManager::Create;
  t.aEntry[ORRIN_DESTROY_ALLOCATION - 1].pfn = UnmappingManager::Destroy;
  t.aEntry[ORRIN_LOCK_ALLOCATION - 1].pfn = UnmappingManager::Lock;
  device->Ks.bKmmInUse = 1;
  // The counters are static and outlive a test, so they are reset for the handles to begin at
  // 0x901.
  UnmappingManager::created = 0;
  UnmappingManager::destroyed.clear();

  Decl& d = NewDecl();
  d.Add(0, 0, kFloat3, 0).Add(0, 12, kColor, 10);
  EXPECT_EQ(dHwl8BuildFetchProgram(&d.hw()->Plain, ctx.get(), d.d()), kOutOfVideoMemory);
  EXPECT_FALSE(bHwl8FetchProgramBuilt(d.hw()->Plain));

  std::vector<BYTE> vsBytes(HWL8_VS_OBJECT_BYTES);
  auto* vs = reinterpret_cast<VsObject*>(vsBytes.data());
  Hwl8VsHw* vsHw = pHwl8Vs(vs);
  // One input gives the tessellation builder an element to write, so that it gets as far as
  // allocating.
  vsHw->ulInputCount = 1;
  vsHw->aInput[0] = {};
  vsHw->aInput[0].bRegister = 1;
  EXPECT_EQ(dHwl8BuildTessFetchProgram(ctx.get(), d.d(), vs, &d.hw()->Tess), kOutOfVideoMemory);
  EXPECT_FALSE(bHwl8FetchProgramBuilt(d.hw()->Tess));

  EXPECT_EQ(UnmappingManager::created, 2u);
  // 0x901 is the plain program's block and 0x902 the tessellation program's; each was destroyed
  // once, in the order made.
  EXPECT_EQ(UnmappingManager::destroyed, (std::vector<ULONG>{0x901, 0x902}));
  device->OrrinEntries = savedEntries;
  device->Ks.bKmmInUse = savedKmm;
}

}  // namespace
