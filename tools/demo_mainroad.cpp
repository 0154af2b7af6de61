// Demonstration step: the main road through the whole stack on a two-head board, with the primary's
// contents after the 2D work written as a picture, then the user-mode side of the same board.
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "demo.h"
#include "eng/eng_test.h"
#include "inst_word_codec.h"
#include "isa_disasm.h"
#include "sim/main_road.h"
#include "sim/medpanel.h"
#include "user/user_board.h"
#include "user/user_program.h"

namespace {

using GetEdidBuffer = DWORD(WINAPI*)(DWORD, PCWSTR, DWORD, BYTE*);
using ProductName = DWORD(WINAPI*)(const BYTE*, char*, DWORD);
using OtherHead = BOOL(WINAPI*)(PCWSTR, PWSTR);

// The monitor on both heads: a maker panel ("QDV", monitor name "PANEL").
std::vector<BYTE> PanelEdid() {
  std::vector<BYTE> b(128, 0);
  // The fixed eight-byte EDID header is followed by the maker code, three five-bit letters stored
  // high byte first: 0x4496 splits into 17, 4 and 22, which are Q, D and V.
  const BYTE start[10] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x44, 0x96};
  std::memcpy(b.data(), start, sizeof start);
  // EDID version 1, revision 3.
  b[18] = 1, b[19] = 3;
  // Tag 0xFC marks a monitor name. The 13 text bytes end with a newline and are padded with
  // spaces.
  const BYTE name[18] = {0, 0, 0, 0xFC, 0, 'P', 'A', 'N', 'E', 'L', '\n', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  // Offset 54 is the first of the block's 18-byte descriptors.
  std::memcpy(b.data() + 54, name, sizeof name);
  unsigned sum = 0;
  for (int i = 0; i < 127; ++i) sum += b[i];
  // The checksum brings the sum of all 128 bytes to 0 modulo 256: a low byte of 0x34 gives 0xCC.
  // For a low byte of 0 the cast turns 0x100 into 0.
  b[127] = static_cast<BYTE>(0x100 - (sum & 0xFF));
  return b;
}

std::string Hex(const std::vector<BYTE>& bytes) {
  std::string hex;
  char two[3];
  for (BYTE c : bytes) {
    std::snprintf(two, sizeof two, "%02X", c);
    hex += two;
  }
  return hex;
}

// Each head's EDID through edidparse and the other head through installkit, on the model machine.
int UserModeHeads() {
  // Both models are reset here and again before returning, so that no board or EDID carries over
  // from or into other steps.
  UserTestReset();
  MedpanelTestReset();
  userboard::AddSharedKeyBoard(1, u"{5B1E0A2C-0000-4E11-9A31-000000000001}");
  MedpanelTestSetEdid(PanelEdid());
  int failures = 0;
  if (HMODULE lib = LoadLibraryW(u"edidparse.dll")) {
    auto fetch = reinterpret_cast<GetEdidBuffer>(GetProcAddress(lib, "GetEDIDBuffer"));
    // GetProcAddress takes an ordinal as a small integer in place of the name pointer.
    auto name = reinterpret_cast<ProductName>(GetProcAddress(lib, reinterpret_cast<PCSTR>(28)));  // by ordinal
    for (int head = 1; head <= 2 && fetch && name; ++head) {
      BYTE edid[256] = {};
      // Room for the 13 characters of an EDID name and a terminator.
      char product[14] = {};
      const DWORD rc = fetch(0, userboard::DisplayName(head).c_str(), 0, edid);
      // The name is read only from an EDID that was fetched. Otherwise the fetch error is carried
      // over, and the head still counts as one failure.
      const DWORD nameRc = rc == 0 ? name(edid, product, sizeof product) : rc;
      std::printf("   user mode: EDID of head %d through edidparse -> %lu, monitor name \"%s\"\n", head,
                  static_cast<unsigned long>(rc), product);
      failures += rc != 0 || nameRc != 0;
    }
    FreeLibrary(lib);
  } else {
    std::printf("   user mode: edidparse not found\n");
    ++failures;
  }
  if (HMODULE lib = LoadLibraryW(u"installkit.dll")) {
    auto other = reinterpret_cast<OtherHead>(GetProcAddress(lib, "GetDisplayNameForOtherHead"));
    WCHAR name[32] = {};
    // A missing export leaves found false and is counted like a failed lookup.
    const BOOL found = other && other(userboard::DisplayName(1).c_str(), name);
    std::printf("   user mode: the other head of \\\\.\\DISPLAY1 through installkit: %s\n",
                found ? Narrow(name).c_str() : "none");
    failures += !found;
    FreeLibrary(lib);
  } else {
    std::printf("   user mode: installkit not found\n");
    ++failures;
  }
  UserTestReset();
  MedpanelTestReset();
  return failures;
}

// monarrange's display detection and arrangement on the same board, as its own process.
int UserModeArrangement() {
  // The second head starts at x = 1600, directly right of the 1600-pixel-wide first one. The mode
  // and monitor lines number heads from 0, while the display names start at 1.
  const std::vector<std::string> setup = {
      "os|6|1|1",
      "virtual-time",
      "board|1|{5B1E0A2C-0000-4E11-9A31-000000000001}",
      "mode|0|current|1600|1200|32|60|0|0",
      "mode|0|registry|1600|1200|32|60|0|0",
      "mode|1|current|1600|1200|32|60|1600|0",
      "mode|1|registry|1600|1200|32|60|1600|0",
      "monitor|0|PANEL",
      "monitor|1|PANEL",
      "medpanel|edid|" + Hex(PanelEdid()),
      "medpanel|default-mode|\\\\.\\DISPLAY1|1600|1200|60",
      "medpanel|default-mode|\\\\.\\DISPLAY2|1600|1200|60",
  };
  std::string output;
  const int code = UserStartProgram(MONARRANGE_EMULATOR, MONARRANGE_PROGRAM, {"-initialize"}, setup, &output);
  std::istringstream lines(output);
  int shown = 0;
  // At most six lines of the program's output are shown; its exit code alone decides the result.
  for (std::string line; std::getline(lines, line) && shown < 6; ++shown) std::printf("     %s\n", line.c_str());
  std::printf("   user mode: monarrange -initialize on the two heads -> exit code %d\n", code);
  return code == 0 ? 0 : 1;
}

// The instruction-word layout of a compiler target, as the compiler picks it.
const InstWordCodec* CodecOfTarget(ULONG kind) {
  // The codecs are static, so the returned pointer stays valid and the caller must not free it.
  static const InstWordCodecA a;
  static const InstWordCodecB b;
  static const InstWordCodecC c;
  static const InstWordCodecD d;
  if (kind < 5 || kind > 13) return nullptr;
  // Kinds 8 and 10 use b, while 5, 6, 7 and 9 use a. The cast gives both arms of the conditional a
  // common type.
  if (kind <= 10) return kind == 8 || kind == 10 ? static_cast<const InstWordCodec*>(&b) : &a;
  return kind <= 12 ? static_cast<const InstWordCodec*>(&c) : &d;
}

// A compiled shader's image disassembled, and how full its ALU groups are: instructions over the
// five lanes of each group.
void ShowImage(const sim::RoadShader& sh) {
  const InstWordCodec* codec = CodecOfTarget(sh.targetKind);
  if (!codec || sh.words.empty()) return;
  const uint32_t* image = sh.words.data();
  const size_t dwords = sh.words.size();
  size_t groups = 0, instructions = 0;
  // A control-flow instruction takes 8 bytes, or two dwords; the second test stops the walk at the
  // end of a short image.
  for (size_t cf = 0; cf < sh.cfBytes / 8 && cf * 2 + 1 < dwords; ++cf) {
    const uint32_t* w = image + 2 * cf;
    if (codec->GetCfKindBits(w) < 2 || codec->GetCfAluInst(w) == 12) continue;
    // The address counts 64-bit units, so doubling it gives a dword index. The count is stored
    // less one: a stored 0 means one instruction.
    const size_t first = size_t(codec->GetCfAluAddr(w)) * 2, count = codec->GetCfAluCount(w) + 1;
    // A clause that would reach past the image is left out of the figures.
    if (first + count * 2 > dwords) continue;
    ULONG literals = 0;
    for (size_t i = 0; i < count; ++i) {
      const uint32_t* a = image + first + 2 * i;
      ++instructions;
      const bool op3 = codec->GetAluFormatBits(a) != 0;
      // Only the three-operand format has a third source; for the other the selector is set to 0
      // so that it cannot pass for a literal.
      const uint32_t sels[3] = {codec->GetAluSrc0Sel(a), codec->GetAluSrc1Sel(a), op3 ? codec->GetAluSrc2Sel(a) : 0};
      const uint32_t chans[3] = {codec->GetAluSrc0Chan(a), codec->GetAluSrc1Chan(a), codec->GetAluSrc2Chan(a)};
      // Selector 253 reads a literal, and the highest channel used tells how many the group
      // carries: channel 2 means three.
      for (uint32_t k = 0; k < 3; ++k)
        if (sels[k] == 253 && chans[k] + 1 > literals) literals = chans[k] + 1;
      if (!codec->GetAluLast(a)) continue;
      ++groups;
      // Literals follow the group in 64-bit slots inside the clause's count, so they must be
      // skipped or they would be decoded as instructions. Three literals take (3 + 1) / 2 = 2
      // slots.
      i += (literals + 1) / 2;  // the group's literal words
      literals = 0;
    }
  }
  std::printf("   %s image, %zu bytes (codec %c): %zu ALU groups, %zu instructions", sh.what.c_str(), dwords * 4,
              codec->letter, groups, instructions);
  // Twelve instructions in four groups fill 12 of 20 lanes, or 60%. The test avoids dividing by
  // zero.
  if (groups) std::printf(", ALU-group fill %.0f%%", 100.0 * double(instructions) / double(groups * 5));
  std::printf("\n");
  for (const std::string& line : DisasmImage(*codec, image, dwords, sh.cfBytes)) std::printf("     %s\n", line.c_str());
}

int runMainRoad(const demo::Options& options) {
  sim::MainRoadOptions o;
  o.family = options.family;
  o.out = stdout;
  o.ppmPath = std::string(EngTestImageFolder()) + "/mainroad-primary.ppm";
  o.executeDraws = true;
  const sim::MainRoadResult r = sim::RunMainRoad(o);
  for (const sim::RoadShader& sh : r.shaders) ShowImage(sh);
  // The road may end early at a step the stack cannot take yet; the demonstration fails only when
  // the road did not end cleanly.
  const sim::RoadStepResult* end = nullptr;
  // Keeps the first failed step. Teardown is left out because it is judged separately below.
  for (const sim::RoadStepResult& s : r.steps)
    if (!s.ok && s.step != sim::RoadStep::teardown && !end) end = &s;
  if (end)
    std::printf("   the road ends at step %d (%s): status 0x%08lx, %s\n", static_cast<int>(end->step),
                sim::RoadStepName(end->step), static_cast<unsigned long>(end->status), end->what.c_str());
  else
    std::printf("   the road went through every step\n");
  const bool clean = r.Reached(sim::RoadStep::teardown);
  std::printf("   teardown %s: %zu allocations, %zu events, %zu images left\n", clean ? "clean" : "NOT clean",
              r.allocationsLeft + r.managerAllocationsLeft, r.eventsLeft, r.imagesLeft);
  // The same road with "Orrin" = 1: allocations, locks and command buffers through orrinmgr.
  sim::MainRoadOptions managed = o;
  // The second run gets no output stream and no picture path, so the first run's picture is not
  // replaced.
  managed.out = nullptr;
  managed.ppmPath.clear();
  managed.commandManager = true;
  const sim::MainRoadResult m = sim::RunMainRoad(managed);
  std::string steps;
  for (const sim::RoadStepResult& s : m.steps) {
    char item[40];
    std::snprintf(item, sizeof item, "%s%d %s", steps.empty() ? "" : ", ", static_cast<int>(s.step),
                  s.ok ? "done" : "FAILED");
    steps += item;
  }
  bool triangle = false;
  for (const sim::RoadDraw& d : m.draws) triangle |= d.opcode == 0x2E;  // DRAW_INDEX_IMMEDIATE
  std::printf("   the same road with \"Orrin\" = 1, buffers %s: steps %s; %zu buffers consumed, %llu of %llu fences "
              "retired, the triangle list %s\n", m.commandManagerInUse ? "through orrinmgr" : "not through orrinmgr",
              steps.c_str(), m.submissions, static_cast<unsigned long long>(m.fencesRetired),
              static_cast<unsigned long long>(m.fencesIssued), triangle ? "drawn" : "not drawn");
  const bool managedClean = m.Reached(sim::RoadStep::teardown);
  // The sum makes both user-mode parts run even when the first has failures.
  const int failed = UserModeHeads() + UserModeArrangement();
  // A road that stops early still passes, provided the first run got as far as the 2D step, both
  // runs reached teardown and the user-mode parts had no failures.
  return clean && managedClean && r.Reached(sim::RoadStep::twoD) && !failed ? 0 : 1;
}

}  // namespace

DEMO_STEP(5, "mainroad", runMainRoad);
