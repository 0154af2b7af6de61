// Mutated DrawPrimitives2 command streams through the DrawPrimitives2 entry, on a fresh context per
// case: every case answers one of the parser's statuses and leaves no pool allocation behind.
#include <map>
#include <string>

#include "d3d_fixture.h"
#include "dp2_private.h"
#include "fuzz/fuzz.h"

namespace d3dtest {
namespace {

constexpr ULONG kCommandOffset = 16;
constexpr ULONG kFvfXyzDiffuse = 0x42;
constexpr ULONG kVertexCount = 16;

// A command stream as the runtime lays it out, with the count and size words marked for the mutator.
class Commands {
 public:
  Commands& Op(BYTE op, WORD count) {
    fields_.push_back({bytes_.size() + 2, 2, fuzz::FieldKind::count});
    Word16(op);
    Word16(count);
    return *this;
  }
  Commands& Word16(ULONG v) { return Append(static_cast<WORD>(v)); }
  Commands& Word32(ULONG v) { return Append(v); }
  // A word that sizes what follows it.
  Commands& Size32(ULONG v) {
    fields_.push_back({bytes_.size(), 4, fuzz::FieldKind::size});
    return Append(v);
  }
  Commands& Count32(ULONG v) {
    fields_.push_back({bytes_.size(), 4, fuzz::FieldKind::count});
    return Append(v);
  }
  Commands& Fill(ULONG n, BYTE value = 0) {
    bytes_.insert(bytes_.end(), n, value);
    return *this;
  }
  Commands& Tokens(std::initializer_list<ULONG> words) {
    for (ULONG w : words) Word32(w);
    return *this;
  }
  fuzz::Seed Seed(const char* name) const { return {name, bytes_, fields_}; }

 private:
  template <typename T>
  Commands& Append(T v) {
    const BYTE* p = reinterpret_cast<const BYTE*>(&v);
    bytes_.insert(bytes_.end(), p, p + sizeof(T));
    return *this;
  }
  std::vector<BYTE> bytes_;
  std::vector<fuzz::Field> fields_;
};

constexpr ULONG kEnd = 0x0000FFFF;

fuzz::Corpus StreamCorpus() {
  fuzz::Corpus c;
  c.push_back(Commands()
                  .Op(8, 2).Tokens({145, 1, 7, 1})
                  .Op(1, 1).Word16(4).Word16(0)
                  .Op(15, 4).Word16(0)
                  .Op(19, 2).Word16(2)
                  .Seed("states-and-draws"));
  c.push_back(Commands()
                  .Op(26, 2).Word16(7).Word16(0).Word16(1).Word16(2).Word16(2).Word16(1).Word16(3)
                  .Op(23, 3).Word32(0b101011).Fill(5 * 16)
                  .Op(8, 1).Tokens({152, 5})
                  .Seed("inline-indices-and-vertices"));
  c.push_back(Commands()
                  .Op(48, 1).Word32(0).Count32(2).Fill(32)
                  .Op(83, 1).Word32(0).Count32(3).Fill(12)
                  .Op(36, 1).Word32(2).Fill(64)
                  .Op(28, 1).Tokens({0, 0, 640, 480})
                  .Op(79, 1).Tokens({0, 0, 320, 240})
                  .Op(25, 2).Tokens({0x00010000, 4, 0x00020001, 2})
                  .Seed("constants-transforms-viewport"));
  c.push_back(Commands()
                  .Op(35, 1).Word32(0)
                  .Op(34, 2).Word32(0).Word32(1).Word32(0).Word32(2).Fill(104)
                  .Op(33, 1).Fill(68)
                  .Op(44, 1).Fill(20)
                  .Seed("lights-material-clip"));
  c.push_back(Commands()
                  .Op(74, 1).Word32(2).Size32(5 * 4).Tokens({0xFFFE0200, 0x02000001, 0x800F0000 | 0xC0000000, 0x90E40000, kEnd})
                  .Op(54, 1).Word32(3).Size32(5 * 4).Tokens({0xFFFF0200, 0x02000001, 0x800F0800, 0xA0E40000, kEnd})
                  .Op(71, 1).Word32(5).Count32(2).Tokens({0, 0x00000002, 0x000C0000, 0x000A0004})
                  .Op(76, 1).Word32(2)
                  .Op(56, 1).Word32(3)
                  .Op(75, 1).Word32(2)
                  .Op(55, 1).Word32(3)
                  .Seed("shader-objects"));
  c.push_back(Commands()
                  .Op(45, 1).Word32(1).Size32(8).Size32(5 * 4).Tokens({0x20000000, 0xFFFFFFFF, 0xFFFE0200, 0x02000001, 0xC00F0000, 0x90E40000, kEnd})
                  .Op(46, 1).Word32(1)
                  .Op(42, 1).Tokens({1, 0, 0, 0}).Word32(0).Word32(0).Tokens({0, 0, 8, 8})
                  .Op(85, 1).Tokens({0, 0x101})
                  .Op(84, 1).Tokens({1, 8}).Op(91, 1).Tokens({1, 2}).Op(90, 1).Word32(1)
                  .Seed("declarations-clear-targets-queries"));
  // Stream 0 has a stride of 16 (the fixture sets it), so the inline vertices have a size.
  c.push_back(Commands()
                  .Op(50, 1).Tokens({0, 16})
                  .Op(2, 2).Word16(0).Word16(1).Word16(2).Word16(3)
                  .Op(3, 1).Word16(0).Word16(1).Word16(2).Word16(0)
                  .Op(16, 3).Word16(0)
                  .Op(18, 2).Word16(0)
                  .Op(21, 3).Word16(1)
                  .Op(17, 2).Word16(0).Word16(0).Word16(1).Word16(2)
                  .Op(20, 2).Word16(0).Word16(0).Word16(1).Word16(2).Word16(3)
                  .Op(22, 2).Word16(0).Word16(0).Word16(1).Word16(2).Word16(3)
                  .Op(27, 2).Word16(0).Word16(0).Word16(1).Word16(2).Word16(3)
                  .Op(24, 1).Fill(2 * 16)
                  .Op(52, 2).Tokens({4, 0}).Count32(1).Tokens({5, 0}).Count32(2)
                  .Op(59, 1).Tokens({3, 0}).Count32(1)
                  .Op(53, 1).Tokens({4, 0, 0}).Count32(4).Tokens({0}).Count32(1)
                  .Op(60, 1).Tokens({4, 0, 0}).Count32(4).Tokens({0}).Count32(1)
                  .Op(58, 1).Tokens({0, 0x7}).Count32(2)
                  .Op(8, 1).Tokens({8, 2})
                  .Op(58, 1).Tokens({0, 0x1F}).Count32(3)
                  .Op(23, 1).Word32(0b111).Fill(3 * 16)
                  .Op(8, 1).Tokens({8, 3})
                  .Seed("every-primitive-kind"));
  c.push_back(Commands()
                  .Op(95, 1).Tokens({0, 1})
                  .Op(29, 1).Tokens({0, 0x3F800000})
                  .Op(32, 1).Tokens({0, 0x3F800000})
                  .Op(65, 1).Word32(2).Fill(64)
                  .Op(47, 1).Word32(kFvfXyzDiffuse)
                  .Op(73, 1).Word32(kFvfXyzDiffuse)
                  .Op(57, 1).Word32(0).Count32(1).Fill(16)
                  .Op(77, 1).Word32(0).Count32(1).Fill(16)
                  .Op(93, 1).Word32(0).Count32(1).Fill(16)
                  .Op(94, 1).Word32(0).Count32(2).Fill(8)
                  .Op(30, 1).Fill(12)
                  .Op(31, 1).Tokens({0, 1 << 16}).Fill(4)
                  .Op(40, 1).Fill(8).Op(43, 1).Fill(8).Op(61, 1).Fill(8).Op(62, 1).Fill(8)
                  .Op(66, 1).Fill(20).Op(67, 1).Fill(28)
                  .Op(70, 0)
                  .Op(39, 1).Tokens({0, 1, 0})
                  .Op(8, 1).Tokens({7, 1})
                  .Op(28, 1).Tokens({0, 0, 64, 64})
                  .Op(39, 1).Tokens({1, 1, 0})
                  .Op(39, 1).Tokens({3, 1, 0})
                  .Op(39, 1).Tokens({2, 1, 0})
                  .Seed("states-skips-unknown-and-state-blocks"));
  // Surface operations on handle 0x101, which the local's table does not hold: each is refused at the
  // handle, and cuts and splices bring the later ones to the front.
  c.push_back(Commands()
                  .Op(82, 1).Tokens({0x101, 0, 0, 8, 8, 0xFF00FF00})
                  .Op(96, 1).Tokens({0x101, 0, 0, 8, 8, 0x101, 0, 0, 0, 8, 8, 0})
                  .Op(81, 1).Tokens({0x101, 0, 0, 8, 8, 0x101, 0, 8, 8, 16, 16, 0, 0})
                  .Op(89, 1).Tokens({0x101, 0})
                  .Seed("surface-operations"));
  return c;
}

// A runtime that steps over the commands it is asked about, header only.
extern "C" HRESULT APIENTRY StepOverUnknown(PVOID command, PVOID* next) {
  *next = static_cast<BYTE*>(command) + DP2_HEADER_BYTES;
  return S_OK;
}

extern "C" HRESULT APIENTRY AcceptDraw(D3dContext*, ULONG, ULONG, ULONG) { return S_OK; }

class D3dDp2Fuzz : public D3dFixture {
 protected:
  void SetUp() override {
    D3dFixture::SetUp();
    script.caps.PixelShaderVersion = 0xFFFF0300;
    script.caps.VertexShaderVersion = 0xFFFE0300;
    device->Hwl.cjPixelShaderHw = 512;
    ASSERT_EQ(HalInit(), S_OK);
    Destroy(Create());  // the local's handle node outlives contexts
    // So do the pages of its buffer pool, where the contexts' copy buffers are taken.
    ObjPool* pool = &reinterpret_cast<LocalSurfList*>(ddGlobal.dwReserved1)->BufPool;
    pPoolFree(pool, pPoolAlloc(pool));
    for (PFN_D3D_DRAW& e : draws_) e = AcceptDraw;
    device->D3d.pfnParseUnknown = StepOverUnknown;
  }

  // Answers the call's result (E_FAIL when no call was made).
  HRESULT Parse(uint8_t* stream, size_t size, fuzz::Verdict& v) {
    D3dContext* ctx = Create();
    if (!ctx) {
      v.Fail("no context");
      return E_FAIL;
    }
    ctx->pDrawTable = draws_;
    if (dVsSetShaderLegacy(ctx, kFvfXyzDiffuse) != S_OK) v.Fail("no legacy declaration");
    // The call brings no vertices of its own: user-memory vertices would be as large as the stride
    // in the stream says, which a fixture cannot be for every mutated stride.
    ctx->aStreams[0].ulStride = 16 / 4;
    // The command surface is exactly the offset and the stream, so an over-read reaches the guard page.
    std::vector<uint8_t> surface(kCommandOffset + size, 0xCD);
    if (size) std::memcpy(surface.data() + kCommandOffset, stream, size);
    fuzz::GuardedInput memory(surface);
    DD_SURFACE_GLOBAL commands{};
    commands.fpVidMem = reinterpret_cast<ULONG_PTR>(memory.data());
    commands.lPitch = static_cast<LONG>(memory.size());
    DD_SURFACE_LOCAL commandsLocal{};
    commandsLocal.lpGbl = &commands;
    DWORD renderStates[256] = {};
    DrawPrimitives2Data data{};
    data.dwhContext = reinterpret_cast<ULONG_PTR>(ctx);
    data.lpDDCommands = &commandsLocal;
    data.dwCommandOffset = kCommandOffset;
    data.dwCommandLength = static_cast<DWORD>(size);
    data.dwVertexLength = kVertexCount;
    data.lpdwRStates = renderStates;
    data.ddrval = E_FAIL;
    if (dD3dDrawPrimitives2(&data) != 1u) v.Fail("the entry did not answer 1");
    v.Status(static_cast<ULONG>(data.ddrval),
             {S_OK, static_cast<ULONG>(D3DERR_COMMAND_UNPARSED), static_cast<ULONG>(D3DERR_SHADER_CALL),
              static_cast<ULONG>(D3DERR_INVALIDCALL), static_cast<ULONG>(E_OUTOFMEMORY),
              static_cast<ULONG>(D3DERR_NOTAVAILABLE), static_cast<ULONG>(D3DERR_NOTFOUND),
              static_cast<ULONG>(E_INVALIDARG), static_cast<ULONG>(E_NOTIMPL), static_cast<ULONG>(E_FAIL)},
             "ddrval");
    if (data.ddrval == S_OK) ++parsed_;
    errorOffset_ = data.dwErrorOffset;
    if (Destroy(ctx) != S_OK) v.Fail("context destroy failed");
    return data.ddrval;
  }

  PFN_D3D_DRAW draws_[D3D_DRAW_ENTRIES] = {};
  size_t parsed_ = 0;
  DWORD errorOffset_ = 0;
};

// The corpus reaches the ops behind each seed's first command only when the seed itself parses to
// its end, or to the command it is meant to end on.
TEST_F(D3dDp2Fuzz, SeedsParseAsFarAsTheyAreMeantTo) {
  struct End {
    HRESULT result;
    ULONG bytesFromFailure;  // from the failing command to the end
  };
  const std::map<std::string, End> ends = {{"surface-operations", {E_INVALIDARG, 4 + 6 * 4 + 4 + 12 * 4 + 4 + 13 * 4 + 4 + 8}}};
  for (const fuzz::Seed& seed : StreamCorpus()) {
    SCOPED_TRACE(seed.name);
    fuzz::GuardedInput input(seed.bytes);
    fuzz::Verdict v;
    const auto end = ends.find(seed.name);
    if (end == ends.end()) {
      EXPECT_EQ(Parse(input.data(), input.size(), v), S_OK);
    } else {
      EXPECT_EQ(Parse(input.data(), input.size(), v), end->second.result);
      EXPECT_EQ(errorOffset_, kCommandOffset + seed.bytes.size() - end->second.bytesFromFailure);
    }
    EXPECT_TRUE(v.ok()) << v.why();
  }
}

TEST_F(D3dDp2Fuzz, MutatedCommandStreams) {
  fuzz::Target t;
  t.name = "dp2-commands";
  t.corpus = StreamCorpus();
  t.cases = 3000;
  t.read = [this](uint8_t* d, size_t n, fuzz::Verdict& v) { Parse(d, n, v); };
  t.live = {{"pool allocations", [] { return EngTestLiveAllocations(0); }}};
  fuzz::Report r = fuzz::Run(t);
  EXPECT_GT(r.casesRun, 0u);
  EXPECT_TRUE(r.failures.empty()) << r.failures.front();
  // Enough cases parse whole to reach the ops behind the first command (a replay of one case cannot tell).
  if (r.casesRun >= 100) {
    EXPECT_GT(parsed_, r.casesRun / 20) << parsed_;
  }
}

// The smallest inputs of the faults the soak found, each with the status it must now answer.
TEST_F(D3dDp2Fuzz, InputsTheSoakFoundAnswerTheirStatus) {
  const struct {
    const char* name;
    fuzz::Seed input;
    HRESULT want;
  } rows[] = {
      // The table grew to the handle, half the address space, and the teardown walked every slot.
      {"vertex shader function under handle 0x10000002",
       Commands().Op(74, 1).Word32(0x10000002).Size32(5 * 4)
           .Tokens({0xFFFE0200, 0x02000001, 0xC00F0000, 0x90E40000, kEnd}).Seed("vs"),
       D3DERR_SHADER_CALL},
      // A wireframe clipped fan counts its triangles in 32 bits: the scratch size wrapped.
      {"wireframe clipped fan of 0x20000001 triangles",
       Commands().Op(8, 1).Tokens({8, 2}).Op(58, 1).Tokens({0, 0}).Count32(0x20000001).Seed("fan"),
       D3DERR_COMMAND_UNPARSED},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t live = EngTestLiveAllocations(0);
    fuzz::GuardedInput input(row.input.bytes);
    fuzz::Verdict v;
    EXPECT_EQ(Parse(input.data(), input.size(), v), row.want);
    EXPECT_TRUE(v.ok()) << v.why();
    EXPECT_EQ(EngTestLiveAllocations(0), live);
  }
}

}  // namespace
}  // namespace d3dtest
