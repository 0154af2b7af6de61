// The layers' buffers on the GPU model: when the executable (or its shard) ends, every distinct
// buffer the fixtures' command processors consumed runs once more, each test's in the order it
// submitted them on one model of its family (the registers one sets stay for the next, as on the
// board), over the memory it touched as the fixture had placed it, its draws carried out by the draw stage.
// A model fault fails the run, naming the test that built the buffer (draw faults of the causes still
// open are counted by reason); accesses to memory no fixture placed are counted and listed, since such
// a buffer cannot run standalone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cctype>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "hwl/packets.h"
#include "hwl_model_buffers.h"
#include "sim/command_processor.h"
#include "sim/packets.h"

namespace {

using hwltest::ModelBuffer;
using hwltest::ModelRun;
using hwltest::RunOnModel;

// The first type-3 header of a buffer, or its size when it has none.
size_t FirstPacket(const std::vector<ULONG>& w) {
  for (size_t i = 0; i < w.size(); ++i)
    if (w[i] >> sim::kPacketTypeShift == sim::kPacketType3) return i;
  return w.size();
}

// An opcode neither family has, so a header carrying it must fault.
constexpr ULONG kNoSuchOpcode = 0xFF;

// What a draw fault says, with its numbers taken out, so that one cause counts once whatever the
// addresses and sizes it names.
std::string DrawFaultReason(const std::string& text) {
  static const std::string kMark = "cannot execute: ";
  const size_t at = text.find(kMark);
  std::string reason, in = at == std::string::npos ? text : text.substr(at + kMark.size());
  for (size_t i = 0; i < in.size();) {
    if (in.compare(i, 2, "0x") == 0 && i + 2 < in.size() && std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
      for (i += 2; i < in.size() && std::isxdigit(static_cast<unsigned char>(in[i]));) ++i;
      reason += "N";
    } else if (std::isdigit(static_cast<unsigned char>(in[i])) || (in[i] == '-' && i + 1 < in.size() && std::isdigit(static_cast<unsigned char>(in[i + 1])))) {
      for (++i; i < in.size() && (std::isdigit(static_cast<unsigned char>(in[i])) || in[i] == '.');) ++i;
      reason += "N";
    } else {
      reason += in[i++];
    }
  }
  return reason;
}

// Draw faults whose causes are known and not mended yet, each with what it takes; a draw fault of any
// other cause fails the run. Matched against the fault's reason with its numbers taken out.
struct OpenCause {
  const char* reason;
  const char* cause;
};
constexpr OpenCause kOpenDrawCauses[] = {
    {"guard band vertical clip adjust N has no meaning",
     "a test's buffer whose earlier ones, which set the registers, were kept only for the test that built them "
     "first (the recorder keeps each distinct buffer once)"},
    {"vertex program at N lies outside GPU memory",
     "the unsubmitted rest of a test's buffers is probed on a fresh model while recording, so it carries none of "
     "the programs the earlier buffers bound"},
    {"a vertex with w N while clipping is off", "the fake compilers' program words, and no validation"},
    {"vertex program at N: unknown two-source ALU opcode",
     "the blit library's family-6 programs are images for compiler target 6 alone, run by the start-up clears "
     "of devices on chips of other targets (70, 75, 81)"},
    {"vertex program at N: ALU constant N not handed over",
     "a draw fixture draws without validating, so the blit library's vertex program stays bound without its constants"},
    {"lies outside GPU memory",
     "the slot tests' metadata fills draw past what the recording holds of their buffers: not traced yet"},
    {"pixel program at N: texture data format not modelled", "texture formats the model has no layout for"},
};
const OpenCause* OpenCauseOf(const std::string& reason) {
  for (const OpenCause& c : kOpenDrawCauses)
    if (reason.find(c.reason) != std::string::npos) return &c;
  return nullptr;
}

// A test's buffers in the order it submitted them, on one model: the registers one buffer sets stay
// for the next, as the hardware keeps them. Each buffer reads its own memory as it found it.
class InOrder {
 public:
  ModelRun Run(const ModelBuffer& b) {
    if (!model_ || b.test != test_ || b.family != model_->Family()) Start(b);
    memory_ = b.memory;
    byBase_.clear();
    for (hwltest::ModelRange& r : memory_) byBase_.emplace(r.gpu, &r);
    current_ = &b;
    drawn_ = 0;
    if (b.targetKind && b.targetKind != kind_) {
      kind_ = b.targetKind;
      stage_ = std::make_unique<sim::gpu::DrawExecutor>(model_->Memory(), kind_);
    }
    model_->ClearFaults();
    const ULONGLONG draws = model_->Counts().draws, copies = model_->Counts().copies;
    if (b.dma) model_->ExecuteDma(b.dwords.data(), b.dwords.size(), "recorded buffer");
    else model_->Execute(b.dwords.data(), b.dwords.size(), "recorded buffer");
    ModelRun run;
    run.draws = model_->Counts().draws - draws, run.copies = model_->Counts().copies - copies;
    run.rasterised = b.targetKind != 0;
    for (const sim::gpu::Fault& f : model_->Faults())
      (f.kind == sim::gpu::FaultKind::outOfRange ? run.unplaced : run.faults).push_back(f);
    current_ = nullptr;
    return run;
  }

 private:
  void Start(const ModelBuffer& b) {
    stage_.reset();
    kind_ = 0;
    test_ = b.test;
    model_ = std::make_unique<sim::gpu::Gpu>(b.family);
    model_->SetStopOnFault(false);
    model_->SetDrawHandler([this](const sim::gpu::DrawRecord& d, const sim::gpu::RegisterFile& r, std::string& why) {
      if (!current_ || !current_->targetKind || !stage_) return true;
      if (current_->drawLimit && ++drawn_ > current_->drawLimit) return true;
      stage_->SetTiling(model_->Tiling());
      const bool ok = stage_->Execute(d, r);
      model_->CountPassedSamples(stage_->Last().samplesPassed);
      if (!ok) why = stage_->Fault();
      return ok;
    });
    model_->Memory().AddSource("recorded memory", [this](ULONGLONG gpu, ULONG bytes) -> void* {
      auto it = byBase_.upper_bound(gpu);
      if (it != byBase_.begin()) {
        hwltest::ModelRange& r = *std::prev(it)->second;
        if (gpu - r.gpu < r.bytes.size() && r.bytes.size() - (gpu - r.gpu) >= bytes) return r.bytes.data() + (gpu - r.gpu);
      }
      return hwltest::FindRange(memory_, gpu, bytes);
    });
  }
  std::unique_ptr<sim::gpu::Gpu> model_;
  std::unique_ptr<sim::gpu::DrawExecutor> stage_;
  ULONG kind_ = 0;
  std::string test_;
  const ModelBuffer* current_ = nullptr;
  std::vector<hwltest::ModelRange> memory_;
  std::map<ULONGLONG, hwltest::ModelRange*> byBase_;
  ULONG drawn_ = 0;
};

class LayerBuffersOnModel : public ::testing::Environment {
 public:
  void TearDown() override {
    size_t ran = 0, faulted = 0, standaloneless = 0, rasterised = 0;
    ULONGLONG draws = 0, copies = 0, drawn = 0;
    std::map<std::string, size_t> reasons;  // the opcode whose access first left the placed memory
    std::map<std::string, size_t> faultKinds;
    std::map<std::string, std::string> firstOf;  // a kind's first fault, with the test that built it
    const ModelBuffer* clean = nullptr;
    InOrder inOrder;
    for (const ModelBuffer& b : hwltest::RecordedModelBuffers()) {
      const ModelRun r = inOrder.Run(b);
      ++ran;
      draws += r.draws, copies += r.copies;
      if (r.rasterised) ++rasterised, drawn += r.draws;
      const std::string what = "a family-" + std::to_string(b.family) + (b.dma ? " DMA" : "") + " buffer of " +
                               std::to_string(b.dwords.size()) + " dwords built by " + b.test;
      // The ranges it carries go with a fault, so that a rare one can be told from a stale copy.
      std::string carried;
      for (const auto& m : b.memory) {
        char range[48];
        std::snprintf(range, sizeof range, " 0x%llX+%zu", static_cast<unsigned long long>(m.gpu), m.bytes.size());
        carried += range;
      }
      for (const sim::gpu::Fault& f : r.faults) {
        const std::string reason = DrawFaultReason(f.text);
        const OpenCause* open = f.kind == sim::gpu::FaultKind::draw ? OpenCauseOf(reason) : nullptr;
        if (!open) ADD_FAILURE() << what << " faults on the model: " << f.text << "; memory carried:" << carried;
        const std::string kind = f.kind == sim::gpu::FaultKind::draw
                                     ? std::string(open ? "draw (open: " : "draw (") + (open ? open->cause : "new") +
                                           "): " + reason
                                     : sim::gpu::FaultKindName(f.kind);
        if (!faultKinds[kind]++) firstOf[kind] = b.test + ": " + f.text;
      }
      faulted += !r.faults.empty();
      if (!r.unplaced.empty()) {
        ++standaloneless;
        char opcode[8];
        std::snprintf(opcode, sizeof opcode, "0x%02lX", static_cast<unsigned long>(r.unplaced.front().opcode));
        ++reasons[opcode];
      }
      // The corruption check runs the buffer alone: it must run clean alone too.
      if (r.faults.empty() && r.unplaced.empty() && !clean && FirstPacket(b.dwords) < b.dwords.size() &&
          RunOnModel(b).faults.empty())
        clean = &b;
    }
    std::printf("[ layers' buffers on the model ] %zu run (%llu draws, %llu copies), %zu with their %llu draws "
                "rasterised, %zu faulted, %zu cannot run standalone\n", ran, static_cast<unsigned long long>(draws),
                static_cast<unsigned long long>(copies), rasterised, static_cast<unsigned long long>(drawn), faulted,
                standaloneless);
    for (const auto& [kind, n] : faultKinds)
      std::printf("  fault %s: %zu\n    first: %s\n", kind.c_str(), n, firstOf[kind].c_str());
    for (const auto& [opcode, n] : reasons)
      std::printf("  not standalone: opcode %s reaches memory the fixture never placed: %zu\n", opcode.c_str(), n);
    // The check itself: a clean buffer with its first packet's opcode corrupted must fault.
    if (clean) {
      ModelBuffer bad = *clean;
      ULONG& header = bad.dwords[FirstPacket(bad.dwords)];
      header = (header & ~(sim::kPacketOpcodeMask << sim::kPacketOpcodeShift)) | kNoSuchOpcode << sim::kPacketOpcodeShift;
      EXPECT_FALSE(RunOnModel(bad).faults.empty()) << "a corrupted packet from " << clean->test << " ran clean";
    }
  }
};

const ::testing::Environment* const kLayerBuffersOnModel =
    ::testing::AddGlobalTestEnvironment(new LayerBuffersOnModel);

// The runner tells the buffer's own faults from accesses outside the memory it carries.
TEST(LayerBuffersOnModel, TellsFaultsFromUnplacedMemory) {
  const ULONG set = sim::Type3Header(PKT3_SET_CONFIG_REG, 2);
  const ULONG write = sim::Type3Header(0x3D, 3);  // memory write: address low, high, one dword
  struct Case {
    const char* what;
    std::vector<ULONG> dwords;
    bool placed;
    size_t faults, unplaced;
  } cases[] = {
      {"a register write", {set, 0x256, 4}, false, 0, 0},
      {"an opcode no family has", {set | kNoSuchOpcode << sim::kPacketOpcodeShift, 0x256, 4}, false, 1, 0},
      {"a payload past the buffer's end", {set, 0x256}, false, 1, 0},
      {"a write into memory it carries", {write, 0x1004, 0, 7}, true, 0, 0},
      {"a write into memory nobody placed", {write, 0x9000, 0, 7}, true, 0, 1},
  };
  for (const Case& c : cases) {
    ModelBuffer b{"this test", 8, false, c.dwords, {}};
    if (c.placed) b.memory.push_back({0x1000, std::vector<BYTE>(16, 0)});
    const ModelRun r = RunOnModel(b);
    EXPECT_EQ(r.faults.size(), c.faults) << c.what << (r.faults.empty() ? "" : ": " + r.faults[0].text);
    EXPECT_EQ(r.unplaced.size(), c.unplaced) << c.what;
  }
}

// The recorder hands out one copy of an allocation for every view of it, whatever the order and
// sizes of the touches: a larger view after a smaller one sees what the model wrote through the
// smaller, and a view probing the allocation's end finds it (the draw stage finds a program's
// image so). The kept buffer carries the memory as it found it, and runs again as it ran.
TEST(LayerBuffersOnModel, EveryViewOfAnAllocationIsOneCopyWhateverTheOrderOfTouches) {
  constexpr ULONGLONG kBase = 0x10000;
  constexpr ULONG kFiller = 0x80000000;  // a type-2 filler
  std::vector<BYTE> board(0x100);
  for (size_t i = 0; i < board.size(); i += 4) std::memcpy(&board[i], &kFiller, 4);
  sim::CommandProcessor processor;
  processor.SetFamily(8);
  hwltest::ModelRecorder recorder;
  recorder.Attach(&processor, [&](ULONGLONG gpu, ULONG bytes, ULONGLONG* base, ULONGLONG* size) -> BYTE* {
    if (gpu < kBase || gpu - kBase >= board.size() || board.size() - (gpu - kBase) < bytes) return nullptr;
    *base = kBase, *size = board.size();
    return board.data();
  });
  sim::gpu::GpuMemory& memory = processor.Model().Memory();
  void* small = memory.View(kBase + 8, 4);
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(memory.View(kBase, 0x100), static_cast<BYTE*>(small) - 8);
  EXPECT_EQ(memory.View(kBase, 0x104), nullptr) << "past the allocation's end";
  // One dword written into the allocation, then the four from its start run as an indirect buffer:
  // the written one is an opcode no family has, so the indirect buffer must fault on it.
  const ULONG bad = sim::Type3Header(kNoSuchOpcode, 1);
  const std::vector<ULONG> dwords = {sim::Type3Header(0x3D, 3), static_cast<ULONG>(kBase + 8), 0, bad,
                                     sim::Type3Header(0x32, 3), static_cast<ULONG>(kBase), 0, 4};
  processor.Submit(dwords.data(), static_cast<ULONG>(dwords.size()), 1);
  processor.Run();
  size_t faults = 0;
  for (const sim::gpu::Fault& f : processor.Model().Faults()) faults += f.kind != sim::gpu::FaultKind::outOfRange;
  EXPECT_EQ(faults, 1u) << "the indirect buffer read the allocation as the model found it, not as it wrote it";
  ULONG word = 0;
  std::memcpy(&word, &board[8], 4);
  EXPECT_EQ(word, kFiller) << "the model wrote into the test's memory";
  const size_t before = hwltest::RecordedModelBuffers().size();
  recorder.Harvest();
  std::vector<hwltest::ModelBuffer>& all = hwltest::RecordedModelBuffers();
  ASSERT_EQ(all.size(), before + 1);
  const hwltest::ModelBuffer kept = all.back();
  all.pop_back();  // it faults by design: not one for the end-of-shard run
  ASSERT_EQ(kept.memory.size(), 1u);
  EXPECT_EQ(kept.memory[0].gpu, kBase);
  EXPECT_EQ(kept.memory[0].bytes, board) << "the kept range is the allocation as the buffer found it";
  EXPECT_EQ(RunOnModel(kept).faults.size(), 1u) << "the kept buffer runs again as it ran";
}

}  // namespace
