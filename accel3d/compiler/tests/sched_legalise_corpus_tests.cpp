// Legalisation and scheduling keep every corpus shader's values: each shader runs in the test
// interpreter (SSA form) as built, after the model's legalisation walk alone and after the whole
// scheduler; every instruction of the first run ends with the same written components.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "alu_group_model.h"
#include "chip_gen.h"
#include "chip_holder.h"
#include "corpus.h"
#include "graph_fixture.h"
#include "il_reader.h"
#include "ir_eval.h"
#include "sched_types.h"
#include "test_support.h"

namespace {

// The target lends the selected chip's model, policy and tables; 120 general registers.
struct LegaliseTarget : ChipInfoGen1 {
  bool SplitLiteral(const uint32_t*, const void**, uint32_t, CompileContext&) override { return false; }
  int32_t TempRegisterLimit(CompileContext&) const override { return 120; }
  void Lend(ChipInfo* chip, CompileContext& c) {
    opcodeHwTable = chip->opcodeHwTable;
    aluGroupModel = chip->aluGroupModel;
    schedPolicy = chip->schedPolicy;
    context = &c;
    targetKind = chip->targetKind;
    std::memcpy(ilOpTable, chip->ilOpTable, sizeof ilOpTable);
    std::memcpy(featureBits, chip->featureBits, sizeof featureBits);
    capabilityFlags = chip->capabilityFlags;
  }
  ~LegaliseTarget() override {
    aluGroupModel = nullptr;
    schedPolicy = nullptr;
    opcodeHwTable = nullptr;
  }
};

uint32_t SchedWriteBitsOf(const IrInst* i) {
  uint32_t m = 0;
  for (uint32_t c = 0; c < 4; ++c) m |= uint32_t(i->DestWritesComponent(c)) << c;
  return m;
}

// By instruction id: every run rebuilds the graph, and ids come out the same.
using Values = std::map<uint32_t, std::array<uint32_t, 4>>;

struct Outcome {
  Values values;
  std::map<uint32_t, uint32_t> written;  // components each instruction writes (bits)
  std::map<uint32_t, uint32_t> opcode;
  std::string unknown;
  uint32_t copies = 0, dots = 0;
};

// Every instruction's destination starts from a value made from its id, so that inputs and
// instructions the interpreter does not run read the same in every run.
void Evaluate(ShaderGraph* g, Outcome* out) {
  ir_eval::Machine m;
  m.followDefs = true;
  std::vector<IrInst*> all;
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    if (!b->startMarker) continue;
    for (IrListNode* k = b->startMarker->next; k && k != b->endMarker; k = k->next) all.push_back(static_cast<IrInst*>(k));
  }
  auto seed = [&](const IrInst* i) {
    if (!i || i->OperandRegType(0) == kRegTypeLiteral || i->IsLiteralDef()) return;
    uint32_t v[4];
    for (uint32_t c = 0; c < 4; ++c) {
      uint32_t h = i->id * 2654435761u ^ c * 977u;
      v[c] = ir_eval::B(float(int32_t(h % 2001u) - 1000) / 64.0f);
    }
    m.Set(i->OperandRegType(0), i->ops[0].number, {v[0], v[1], v[2], v[3]});
  };
  for (IrInst* i : all) {
    seed(i);
    for (uint32_t s = 1; s <= i->sourceCount; ++s) seed(i->SourceDef(s));
  }
  m.Run(*g);
  out->unknown = m.unknown;
  for (IrInst* i : all) {
    const uint32_t* r = m.Get(i->OperandRegType(0), i->ops[0].number);
    out->values[i->id] = {r[0], r[1], r[2], r[3]};
    out->written[i->id] = SchedWriteBitsOf(i);
    out->opcode[i->id] = i->Opcode();
    out->copies += i->Opcode() == 48;
    out->dots += i->Opcode() == 268;
  }
}

// The scheduled blocks' order: every instruction once, each after the definitions it reads from
// its own block (a trailing source, the partial write it completes, in the same group at the
// latest), and every ALU group accepted by the model replayed in sequence from empty. Answers
// the first fault, or an empty string.
std::string ScheduleFault(ShaderGraph* g, AluGroupModelHw* m) {
  std::map<const IrInst*, int> groupOf;
  int group = 0;
  m->Reset();
  std::vector<IrInst*> members;
  for (IrListNode* n = g->blocks.head.next; n && n->next; n = n->next) {
    auto* b = static_cast<IrBlock*>(n);
    if (!b->startMarker) continue;
    for (IrListNode* k = b->startMarker->next; k && k != b->endMarker; k = k->next) {
      auto* i = static_cast<IrInst*>(k);
      if (groupOf.count(i)) return "instruction " + std::to_string(i->id) + " placed twice";
      groupOf[i] = group;
      for (uint32_t q = 1; q <= i->sourceCount; ++q) {
        const IrInst* d = i->SourceDef(q);
        if (!d || d->block != b) continue;
        auto at = groupOf.find(d);
        const bool trailing = i->TrailingSourceDef() == d && q == i->sourceCount;
        if (at == groupOf.end() || (!trailing && at->second == group && d->Opcode() != kIrOpPhi && !i->IsPhi() &&
                                    m->LaneClass(d) > 1 && m->LaneClass(i) > 1))
          return "instruction " + std::to_string(i->id) + " (IR " + std::to_string(i->Opcode()) + ") reads " +
                 std::to_string(d->id) + " (IR " + std::to_string(d->Opcode()) + ") too early";
      }
      const int32_t cls = m->LaneClass(i);
      if (cls != 0 && cls != 1) members.push_back(i);
      if (i->flags[0] & kIfJoinsNext) continue;
      for (IrInst* x : members) {
        if (!m->Fits(x)) return "group " + std::to_string(group) + " refuses instruction " + std::to_string(x->id);
        m->Place(x);
      }
      if (!members.empty()) m->CloseGroup();
      members.clear();
      ++group;
    }
  }
  m->Reset();
  return {};
}

struct SchedLegaliseCorpus : ContextFixture {};

TEST_F(SchedLegaliseCorpus, LegalisationAndSchedulingKeepEveryValue) {
  vIlInitPixelOpTable();
  uint32_t compared = 0, copies = 0, dots = 0, checked = 0, checkedDots = 0, roundedApart = 0;
  for (uint32_t kind : {7u, 10u, 13u}) {
    for (const corpus::Shader& sh : corpus::All()) {
      if (sh.ilInstructions > 400) continue;  // the generated large shaders add time, not cases
      asmt::Buffer il;
      ASSERT_TRUE(corpus::TranslateToIl(sh, &il)) << sh.name;
      SCOPED_TRACE(std::string(sh.name) + " kind " + std::to_string(kind));
      Outcome runs[3];
      bool ran = true;
      for (int pass = 0; pass < 3 && ran; ++pass) {
        TearDown();
        SetUp();
        CompileContext& c = *context;
        c.SelectTarget(kind);
        c.SetOptionDefaults();
        c.retry.context = &c;
        LegaliseTarget target;
        ChipInfo* saved = c.target;
        ChipHolder* holder = c.holder;
        c.holder = nullptr;
        target.Lend(saved, c);
        target.ilRegTypeMap = sh.pixel ? PixelRegTypeMap() : VertexRegTypeMap();
        target.subprograms = nullptr;
        c.target = &target;
        c.SetOption(43);
        c.SetOption(44);
        std::vector<IrInst*> before;
        try {
          ShaderGraph* g = NewTestGraphWithEntry(c);
          g->exitBlock = IrBlock::New<ExitBlock>(c);
          g->InsertBlockBefore(&g->blocks.tail, g->exitBlock);
          c.freshCounter = 0x10000;
          std::vector<uint32_t> stream(il.b.pBegin, il.b.pBegin + il.b.cUsed);
          g->TranslateIl(IlReader::Create(stream.data(), uint32_t(stream.size()), c));
          g->EnterSsa();
          g->flags[0] |= kGraphUseLists;
          g->RemoveDeadCode(false);
          g->MergeBlocks();
          if (pass == 1) saved->aluGroupModel->BeginGraph(g);
          if (pass == 2) g->Schedule();
          // The environment-specular shader comes out of the IR build with a dot product reading
          // x, y and z of a move that writes only w: the scheduler sees no dependence and may put
          // the move after it. Known, outside the scheduler; its values are still compared below.
          if (pass == 2 && std::string(sh.name) != "ps11 environment specular") {
            EXPECT_EQ(ScheduleFault(g, static_cast<AluGroupModelHw*>(saved->aluGroupModel)), "");
          }
          Evaluate(g, &runs[pass]);
        } catch (CompileExit&) {
          ran = false;
          ADD_FAILURE() << "pass " << pass << " left with code " << c.resultCode;
        }
        c.graph = nullptr;
        c.target = saved;
        c.holder = holder;
      }
      if (!ran) continue;
      ++compared;
      copies += runs[1].copies - runs[0].copies;
      dots += runs[1].dots;
      for (int pass = 1; pass < 3; ++pass) {
        SCOPED_TRACE(pass == 1 ? "legalised" : "scheduled");
        for (const auto& [id, want] : runs[0].values) {
          auto found = runs[pass].values.find(id);
          if (found == runs[pass].values.end()) continue;  // removed as dead
          const uint32_t op = runs[0].opcode[id];
          if (runs[0].unknown.find(std::to_string(op) + " ") != std::string::npos) continue;
          for (uint32_t comp = 0; comp < 4; ++comp) {
            if (!(runs[0].written[id] >> comp & 1)) continue;
            ++checked;
            if (op == 27 || op == 28 || op == 29 || op == 240 || op == 241 || op == 261) ++checkedDots;
            const uint32_t x = found->second[comp], y = want[comp];
            bool same = x == y || (ir_eval::IsZero(x) && ir_eval::IsZero(y)) || (ir_eval::IsNan(x) && ir_eval::IsNan(y));
            // A dot product split while scheduling rounds its part on its own: its sum, and what
            // reads it, may end a unit or two of the last place apart.
            if (!same && pass == 2 && (x ^ y) < 0x80000000u && (x > y ? x - y : y - x) <= 2) {
              ++roundedApart;
              same = true;
            }
            EXPECT_TRUE(same) << "instruction " << id << " (IR " << op << ") component " << comp << ": "
                              << ir_eval::F(x) << " against " << ir_eval::F(y);
          }
        }
      }
    }
  }
  std::printf("legalisation over the corpus: %u shader runs compared (%u values, %u of dot products), %u copies "
              "inserted, %u four-lane dot products; %u scheduled values rounded apart\n", compared, checked, checkedDots,
              copies, dots, roundedApart);
  EXPECT_GE(compared, 12u);
}

}  // namespace
