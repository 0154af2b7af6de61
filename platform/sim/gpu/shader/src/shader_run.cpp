// The interpreter: control-flow program, ALU groups, vertex fetches and exports over up to 64
// lanes. Every malformed word ends the run with a fault naming its offset; nothing here can
// read outside the image or the caller's arrays.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include "sim/gpu/shader_core.h"
#include "shader_ops.h"
#include "shader_texture.h"

namespace sim::gpu {
namespace {

using detail::Op;
using detail::OpInfo;

// Registers hold raw 32-bit patterns, and F and U change the view without changing a bit:
// 0x3F800000 becomes 1.0f and back. The copy through memcpy is the form C++ allows; a pointer cast
// would break the aliasing rules.
inline float F(ULONG u) { float f; std::memcpy(&f, &u, 4); return f; }
inline ULONG U(float f) { ULONG u; std::memcpy(&u, &f, 4); return u; }
// Narrows a result worked out in double to float, so the rounding to the register's precision
// happens here, in one place.
inline ULONG UD(double d) { return U(float(d)); }
// Tests the bits: exponent all ones and a mantissa that is not zero, with either sign. 0x7FC00000
// passes, while infinity, 0x7F800000, does not.
inline bool IsNan(ULONG u) { return (u & 0x7F800000u) == 0x7F800000u && (u & 0x007FFFFFu) != 0; }
// Drops the sign bit first, so both +0 and -0 count as zero.
inline bool IsZero(ULONG u) { return (u & 0x7FFFFFFFu) == 0; }
inline int PopCount(ULONGLONG m) { return __builtin_popcountll(m); }

constexpr ULONG kOne = 0x3F800000u;
// All bits set is itself a NaN pattern, so a result made from NaN inputs has one fixed form
// whatever payload the inputs had.
constexpr ULONG kNanResult = 0xFFFFFFFFu;
constexpr ULONG kFltMax = 0x7F7FFFFFu;

// The three kinds share one stack. A loop end throws away the push frames above its loop and a
// return throws away whatever lies above its call, while Pop accepts push frames only.
enum class FrameKind { kPush, kLoop, kCall };
struct Frame {
  FrameKind kind;
  ULONGLONG mask;        // the active lanes when the frame was made
  ULONGLONG broken = 0;  // loop: lanes that left by a break
  ULONGLONG cont = 0;    // loop: lanes that wait for the next iteration
  // Iterations left, the current one included. The loop start pushes a frame only when this is at
  // least 1, so the decrement at the loop end cannot wrap.
  ULONG counter = 0;
  // The loop index starts at `index` and moves by `step`, which may be negative. `outerIndex` is
  // the enclosing loop's index at entry, or 0 without one; a loop that sets no index of its own
  // shows that value instead.
  LONG index = 0, step = 0, outerIndex = 0;
  bool setsIndex = true;
  // For a call: the control-flow word to go on from, counted in 8-byte words of the image that
  // made the call.
  ULONG returnPc = 0;
  bool fromFetchProgram = false;  // a call of the fetch program: its return goes back to the main image
};

// One locked window of a constant buffer. Mode 0 means not locked and a read through it faults;
// mode 1 allows 16 constants. The address counts in steps of 16 constants, so address 2 starts at
// constant 32.
struct Kcache { ULONG bank = 0, mode = 0, address = 0; };

// The state of one run. Run() steps through the control-flow words and hands ALU, fetch and export
// words to the Run... methods, which share the registers, the lane masks and the frame stack. Each
// method returns false after a fault, and the caller must pass that on at once. The masks, the
// step count and the done flag are not reset by Run(), so a machine serves a single run.
class Machine {
 public:
  Machine(const ShaderRun& run, ShaderResult* res) : run_(run), res_(res) {}
  bool Run();

 private:
  // The hidden `this` counts as argument 1 in the format attribute, which makes the format string
  // argument 6 and the first variadic one 7.
  bool Fault(ShaderFaultCode code, ULONG byteOffset, const ULONG* words, ULONG nWords, const char* fmt, ...)
      __attribute__((format(printf, 6, 7)));
  bool RunAluClause(const CfRecord& cf, ULONG pcByte, const ULONG* cfw);
  bool RunFetchClause(const CfRecord& cf, ULONG pcByte, const ULONG* cfw);
  bool RunExport(const CfRecord& cf, ULONG pcByte, const ULONG* cfw);
  bool RunGroup(const ULONG* words, ULONG nWords, const ULONG* literals, ULONG groupByte);
  // On the third generation an exec-mask word's output-modifier bits carry its loop mode: 1 break,
  // 2 continue (0 none).
  ULONG LoopMode(const AluRecord& a) const {
    // RunGroup uses this twice: to leave output scale and clamp off for such a word, and to record
    // the lanes it switches off in the loop's frame. A modifier of 3 gives 0 here and stays an
    // output scale.
    return enc_ == ShaderEncoding::D && !a.threeSource && a.updateExecMask && (a.omod == 1 || a.omod == 2) ? a.omod : 0;
  }
  bool VertexFetch(const FetchRecord& f, ULONG byteOffset, const ULONG* w);
  bool IsTextureOpcode(ULONG op) const;
  bool TextureFetch(const FetchRecord& f, ULONG byteOffset, const ULONG* w);
  bool DerivativeFetch(const FetchRecord& f, ULONG byteOffset, const ULONG* w);
  bool SetGradientFetch(const FetchRecord& f, ULONG byteOffset, const ULONG* w);
  // Words from one descriptor to the next. The caller's stride wins, and 0 asks for the
  // generation's default. It depends on first_, so Run() must have settled the encoding before a
  // fetch asks.
  ULONG ResourceStride() const { return run_.resourceStride ? run_.resourceStride : first_ ? 7 : 8; }
  ULONG SamplerStride() const { return run_.samplerStride ? run_.samplerStride : first_ ? 16 : 3; }
  bool ReadSource(const AluRecord& a, unsigned s, ULONG lane, const ULONG* literals, ULONG* out,
                  ULONG byteOffset, const ULONG* w);
  bool IndexOf(ULONG mode, ULONG lane, LONG* out, ULONG byteOffset, const ULONG* w);
  bool Pop(ULONG n, ULONG byteOffset, const ULONG* w);
  bool PushFrame(const Frame& f, ULONG byteOffset, const ULONG* w);
  ULONG StackEntries(FrameKind kind) const;
  ULONGLONG LoopDisabled() const;
  Frame* InnermostLoop();
  // Registers lie lane by lane, four channels each: lane 2, register 5, channel 1 is at (2 *
  // kShaderGprs + 5) * 4 + 1. The number is not checked here, so code that adds an index or a
  // burst offset tests it against kShaderGprs first.
  ULONG& Gpr(ULONG lane, ULONG reg, ULONG chan) { return gpr_[(lane * kShaderGprs + reg) * 4 + chan]; }
  // Size of the running image in 8-byte words, the unit of pc and of clause addresses. It changes
  // when a fetch program is entered or left, because imgBytes_ changes with img_.
  ULONG CfUnits() const { return imgBytes_ / 8; }

  const ShaderRun& run_;
  ShaderResult* res_;
  ShaderEncoding enc_ = ShaderEncoding::A;
  bool first_ = true;
  const ULONG* img_ = nullptr;  // the image running: the program's, or its fetch program's while called
  ULONG imgBytes_ = 0;
  std::vector<ULONG> gpr_;
  // Each lane's private scratch memory, four words per element: element e of lane l at
  // (e * laneCount + l) * 4, grown as the program writes it; unwritten elements read 0.
  std::vector<ULONG> scratch_;
  ULONG* ScratchElement(ULONG element, ULONG lane) {
    // With 64 lanes, element 1 of lane 3 starts at word (1 * 64 + 3) * 4 = 268.
    const size_t at = (size_t(element) * run_.laneCount + lane) * 4;
    // Growth adds room for 16 further elements in all lanes, so consecutive elements do not resize
    // each time. A resize can move the storage, so a returned pointer holds only until the next
    // call.
    if (at + 4 > scratch_.size()) scratch_.resize(at + 4 + size_t(run_.laneCount) * 4 * 16, 0);
    return &scratch_[at];
  }
  bool ScratchExport(const CfRecord& cf, ULONG at, const ULONG* w);
  bool ScratchRead(ULONG at, const ULONG* w);
  // Bit l stands for lane l. `active_` is the set that runs now, `killed_` the lanes discarded for
  // good, `pred_` the predicate that words select on. Code that restores `active_` from a frame
  // must mask out `killed_`, or a discarded lane would run again.
  ULONGLONG all_ = 0, active_ = 0, killed_ = 0, pred_ = 0;
  // Address register, four channels for each lane. Index modes 0 to 3 pick the channel; the
  // move-to-address operations write it.
  LONG ar_[kShaderMaxLanes][4] = {};
  std::vector<Frame> stack_;
  // Results of the previous ALU group, by vector lane here and for the fifth lane in `ps_`. Source
  // selects 254 and 255 read them. A shader lane that skips a word keeps its older value.
  ULONG pv_[kShaderMaxLanes][4] = {};
  ULONG ps_[kShaderMaxLanes] = {};
  // The gradients that the set-gradient fetches (11 horizontal, 12 vertical) leave for the
  // gradient sample (20), as given, with the coordinate types of the word that set them.
  struct Gradient {
    float g[kShaderMaxLanes][4] = {};
    bool normalised[4] = {};
  } grad_[2];
  Kcache kc_[4];
  // Set by an ALU-clause extension word and valid for just the control-flow word after it, which
  // takes `ext_` as constant-cache sets 2 and 3.
  bool extPending_ = false;
  Kcache ext_[2];
  // Control-flow words, ALU groups and single fetches all count against one budget, so a loop that
  // would not end still stops with a fault.
  ULONGLONG steps_ = 0;
  bool done_ = false;
};

// Records the fault and returns false, so callers can write `return Fault(...)`. Up to four
// instruction words are kept and the rest are set to 0. The fault's address field is not touched:
// callers with a failed memory access set it before the call.
bool Machine::Fault(ShaderFaultCode code, ULONG byteOffset, const ULONG* words, ULONG nWords, const char* fmt, ...) {
  ShaderFault& f = res_->fault;
  f.code = code;
  f.byteOffset = byteOffset;
  for (ULONG i = 0; i < 4; ++i) f.words[i] = (words && i < nWords) ? words[i] : 0;
  char msg[120];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  std::snprintf(f.text, sizeof f.text, "%s at byte %lu (word %08lx %08lx)", msg, (unsigned long)byteOffset,
                (unsigned long)f.words[0], (unsigned long)f.words[1]);
  return false;
}

bool Machine::Run() {
  // A control-flow word takes 8 bytes, so the image must hold at least one and be a multiple of 8;
  // the fetch at the top of the loop relies on both.
  if (!run_.image || run_.imageBytes < 8 || (run_.imageBytes & 7) != 0)
    return Fault(ShaderFaultCode::kBadRun, 0, nullptr, 0, "image missing or not a whole number of words");
  if (!ShaderEncodingOfKind(run_.targetKind, &enc_))
    return Fault(ShaderFaultCode::kBadRun, 0, nullptr, 0, "target kind %lu has no encoding", (unsigned long)run_.targetKind);
  if (run_.laneCount == 0 || run_.laneCount > kShaderMaxLanes)
    return Fault(ShaderFaultCode::kBadRun, 0, nullptr, 0, "lane count %lu", (unsigned long)run_.laneCount);
  if (run_.inputRegisters > kShaderGprs || (run_.inputRegisters && !run_.inputs))
    return Fault(ShaderFaultCode::kBadRun, 0, nullptr, 0, "input registers %lu", (unsigned long)run_.inputRegisters);
  // A result of 0 entries marks a wave width that the target kind does not have. It is refused
  // here because PushFrame builds its depth limit from this number.
  if (!StackEntriesPerUnit(run_.targetKind, run_.wavefrontSize))
    return Fault(ShaderFaultCode::kBadRun, 0, nullptr, 0, "wave width %lu", (unsigned long)run_.wavefrontSize);
  // Encodings A and B form the first generation. The descriptor strides, export opcodes and
  // texture opcode table all follow this flag.
  first_ = enc_ == ShaderEncoding::A || enc_ == ShaderEncoding::B;
  if (run_.fetchImage && (run_.fetchImageBytes < 8 || (run_.fetchImageBytes & 7) != 0))
    return Fault(ShaderFaultCode::kBadRun, 0, nullptr, 0, "fetch program of %lu bytes is not a whole number of words",
                 (unsigned long)run_.fetchImageBytes);
  img_ = static_cast<const ULONG*>(run_.image);
  imgBytes_ = run_.imageBytes;
  // Registers start at 0, then the inputs are copied over the lowest ones. The caller's array is
  // packed by inputRegisters, not by kShaderGprs: with 2 input registers, lane 1, register 0,
  // channel 3 is entry (1 * 2 + 0) * 4 + 3 = 11.
  gpr_.assign(size_t(run_.laneCount) * kShaderGprs * 4, 0);
  for (ULONG l = 0; l < run_.laneCount; ++l)
    for (ULONG r = 0; r < run_.inputRegisters; ++r)
      for (ULONG c = 0; c < 4; ++c) Gpr(l, r, c) = run_.inputs[(l * run_.inputRegisters + r) * 4 + c];
  // The full set of 64 lanes needs its own case because shifting a 64-bit value by 64 is
  // undefined. Three lanes give binary 111.
  all_ = run_.laneCount == 64 ? ~0ull : ((1ull << run_.laneCount) - 1);
  active_ = all_;
  ULONG pc = 0;
  while (!done_) {
    if (pc >= CfUnits())
      return Fault(ShaderFaultCode::kOutsideImage, pc * 8, nullptr, 0, "control flow runs past the image (word %lu)",
                   (unsigned long)pc);
    // The step is counted before the word runs, so exactly stepBudget steps may run and the next
    // one faults.
    if (++steps_ > run_.stepBudget)
      return Fault(ShaderFaultCode::kStepBudget, pc * 8, img_ + pc * 2, 2, "step budget of %lu spent",
                   (unsigned long)run_.stepBudget);
    const ULONG* w = img_ + pc * 2;
    CfRecord cf;
    DecodeCfWord(enc_, w, &cf);
    ++res_->counts.cfWords;
    ULONG next = pc + 1;
    const ULONG at = pc * 8;
    // Checks the target against the image that is running and only changes `next`; pc moves at the
    // bottom of the loop, once the word has done its work.
    auto jumpTarget = [&](ULONG addr) -> bool {
      if (addr >= CfUnits())
        return Fault(ShaderFaultCode::kOutsideImage, at, w, 2, "jump target %lu outside the image", (unsigned long)addr);
      next = addr;
      return true;
    };
    // Remembered before the word runs, so the pending extension is dropped after whichever word
    // follows it. The extension word itself leaves by `continue` and skips that clearing.
    const bool wasExt = extPending_;
    if (cf.kind >= 2) {
      if (cf.opcode == 12) {
        if (first_) return Fault(ShaderFaultCode::kUnknownCfOpcode, at, w, 2, "ALU-clause extension on the first generation");
        ext_[0] = {cf.kcache[0].bank, cf.kcache[0].mode, cf.kcache[0].address};
        ext_[1] = {cf.kcache[1].bank, cf.kcache[1].mode, cf.kcache[1].address};
        extPending_ = true;
        pc = next;
        continue;
      }
      if (!RunAluClause(cf, at, w)) return false;
    } else if (cf.kind == 1) {
      if (!RunExport(cf, at, w)) return false;
    } else {
      const ULONG op = cf.opcode;
      const bool d = enc_ == ShaderEncoding::D;
      // Condition 0 holds when a lane is active, 1 does not hold, 2 wants the boolean constant set
      // and the other value wants it clear; the last two also need an active lane. Constants are
      // packed 32 to a word, so constant 37 is bit 5 of word 1. One that was not handed over reads
      // as false.
      auto condHolds = [&]() -> bool {
        switch (cf.cond) {
          case 0: return active_ != 0;
          case 1: return false;
          default: {
            bool b = cf.cfConst < run_.boolConstantCount && run_.boolConstants &&
                     ((run_.boolConstants[cf.cfConst / 32] >> (cf.cfConst % 32)) & 1u);
            return (cf.cond == 2) == b && active_ != 0;
          }
        }
      };
      if (op == 19 && run_.fetchImage) {
        // The call of the fetch program: it runs from its own start on the same registers and
        // returns here.
        if (img_ != run_.image)
          return Fault(ShaderFaultCode::kBadOperand, at, w, 2, "fetch program called from the fetch program");
        // The return point is a word of the main image, so it must be stored before the image is
        // switched. The return further down puts the main image back before pc is used again.
        Frame f{FrameKind::kCall, active_};
        f.returnPc = next;
        f.fromFetchProgram = true;
        if (!PushFrame(f, at, w)) return false;
        img_ = static_cast<const ULONG*>(run_.fetchImage);
        imgBytes_ = run_.fetchImageBytes;
        next = 0;
      } else if (op == 0 || op == 26 || op == 19) {
        // No-op and wait for acknowledgements; 19 without a fetch program handed over: the run's
        // preloaded inputs stand for its loads.
      } else if (op == 1 || (op == 2 && !d)) {
        if (!RunFetchClause(cf, at, w)) return false;
      } else if (op == 4 || op == 6 || op == 7) {
        if (!run_.loopConstants || cf.cfConst >= run_.loopConstantCount)
          return Fault(ShaderFaultCode::kNoResource, at, w, 2, "loop constant %lu not handed over", (unsigned long)cf.cfConst);
        // The constant packs the iteration count in bits 0-11, the first index in bits 12-23 and a
        // signed step in the top byte. 0x02005003 gives 3 rounds with the index at 5, 7 and 9; a
        // top byte of 0xFF steps by -1.
        const ULONG lc = run_.loopConstants[cf.cfConst];
        Frame f{FrameKind::kLoop, active_};
        f.counter = lc & 0xFFF;
        f.index = LONG((lc >> 12) & 0xFFF);
        f.step = LONG(static_cast<signed char>(lc >> 24));
        f.setsIndex = op != 7;
        // A loop of no rounds, or one that no lane enters, is skipped without a frame: the pops
        // are done and control goes to the word's address.
        if (f.counter == 0 || active_ == 0) {
          if (!Pop(cf.popCount, at, w) || !jumpTarget(cf.address)) return false;
        } else {
          // The outer loop's index is read before the push, because adding a frame may move the
          // stack's storage and leave the pointer dangling.
          Frame* outer = InnermostLoop();
          f.outerIndex = outer ? outer->index : 0;
          if (!f.setsIndex) f.index = f.outerIndex;
          if (!PushFrame(f, at, w)) return false;
        }
      } else if (op == 5) {
        while (!stack_.empty() && stack_.back().kind == FrameKind::kPush) stack_.pop_back();
        // Push frames that were still open inside the body have been dropped above, so the loop's
        // own frame must now be on top.
        if (stack_.empty() || stack_.back().kind != FrameKind::kLoop)
          return Fault(ShaderFaultCode::kStackUnderflow, at, w, 2, "loop end without a loop");
        Frame& f = stack_.back();
        --f.counter;
        if (f.setsIndex) f.index += f.step;
        // Lanes that waited after a continue rejoin for the next round, while those that left by a
        // break stay out. With mask 1111 and lane 2 broken, the next round runs 1011.
        f.cont = 0;
        active_ = f.mask & ~f.broken & ~killed_;
        if (f.counter > 0 && active_ != 0) {
          if (!jumpTarget(cf.address)) return false;
        } else {
          // The loop is over, so lanes that left by a break come back too: all that entered it,
          // less the killed ones. The mask must be read before the frame is popped, since `f`
          // refers to that frame.
          active_ = f.mask & ~killed_;
          stack_.pop_back();
        }
      } else if ((op == 8 || op == 9) && !d) {
        Frame* f = InnermostLoop();
        if (!f) return Fault(ShaderFaultCode::kStackUnderflow, at, w, 2, "loop %s outside a loop", op == 9 ? "break" : "continue");
        (op == 9 ? f->broken : f->cont) |= active_;
        // The lanes are parked in the loop's frame and nothing is active now. The jump is taken
        // only when no lane of the loop can still run this round; otherwise control falls through,
        // so that a later else or pop can wake lanes waiting in an outer branch.
        active_ = 0;
        if ((f->mask & ~f->broken & ~f->cont & ~killed_) == 0 && !jumpTarget(cf.address)) return false;
      } else if (op == 10) {
        // The jump is taken when the condition fails. When it holds, control runs on and the mask
        // and stack stay as they are.
        if (!condHolds()) {
          if (!Pop(cf.popCount, at, w) || !jumpTarget(cf.address)) return false;
        }
      } else if (op == 11) {
        // With no lane active the whole region is skipped, and no frame is made that a later pop
        // would have to remove.
        if (active_ == 0) {
          if (!Pop(cf.popCount, at, w) || !jumpTarget(cf.address)) return false;
        } else if (!PushFrame(Frame{FrameKind::kPush, active_}, at, w)) {
          return false;
        }
      } else if (op == 13) {
        if (stack_.empty() || stack_.back().kind != FrameKind::kPush)
          return Fault(ShaderFaultCode::kStackUnderflow, at, w, 2, "else without a push");
        // Lanes that were active at the push and did not take the first side: a mask of 1111 with
        // 0011 active gives 1100. Without the loop term, a lane that broke out in the first side
        // would come alive in the second. The frame stays for the pop that closes the branch.
        active_ = stack_.back().mask & ~active_ & ~killed_ & ~LoopDisabled();
        if (active_ == 0 && (!Pop(cf.popCount, at, w) || !jumpTarget(cf.address))) return false;
      } else if (op == 14) {
        if (!Pop(cf.popCount, at, w)) return false;
      } else if (op == 18) {
        // The call is skipped when the condition fails, and no frame is pushed for it.
        if (condHolds()) {
          Frame f{FrameKind::kCall, active_};
          f.returnPc = next;
          if (!PushFrame(f, at, w) || !jumpTarget(cf.address)) return false;
        }
      } else if (op == 20) {
        while (!stack_.empty() && stack_.back().kind != FrameKind::kCall) stack_.pop_back();
        if (stack_.empty()) return Fault(ShaderFaultCode::kStackUnderflow, at, w, 2, "return without a call");
        // The caller's lanes come back, including any the subroutine had switched off, but not
        // those killed on the way.
        active_ = stack_.back().mask & ~killed_;
        next = stack_.back().returnPc;
        if (stack_.back().fromFetchProgram) img_ = static_cast<const ULONG*>(run_.image), imgBytes_ = run_.imageBytes;
        stack_.pop_back();
      } else if (op == 32 && d) {
        done_ = true;
      } else if (op == 21 || op == 22 || op == 23 || op == 3 || op == 29) {
        // These opcodes are known but not carried out, so they get their own fault code, apart
        // from the one for numbers that mean nothing here.
        return Fault(ShaderFaultCode::kNotModelled, at, w, 2, "control-flow opcode %lu not modelled", (unsigned long)op);
      } else {
        return Fault(ShaderFaultCode::kUnknownCfOpcode, at, w, 2, "unknown control-flow opcode %lu", (unsigned long)op);
      }
    }
    if (wasExt) extPending_ = false;
    // Tested after the word has run, so the last export or fetch clause of a program still takes
    // effect. ALU-clause words are left out of the test.
    if (cf.kind <= 1 && cf.endOfProgram) done_ = true;
    pc = next;
  }
  res_->killedLanes = killed_;
  // Reached only when the program ended normally. After a fault, the exports and counts gathered
  // so far stay in the result, but `ok` is not set here.
  res_->ok = true;
  return true;
}

// Lanes that must stay off in the innermost loop until its next round or its end. Looking at one
// loop is enough, because a loop's mask is taken from the active lanes at entry and so already
// lacks those the outer loop had parked.
ULONGLONG Machine::LoopDisabled() const {
  for (size_t i = stack_.size(); i-- > 0;)
    if (stack_[i].kind == FrameKind::kLoop) return stack_[i].broken | stack_[i].cont;
  return 0;
}

// Looks down past push and call frames, so a break inside a branch or a subroutine finds the loop
// around it. Returns null outside a loop. The pointer is into `stack_` and must not be kept across
// a push or pop.
Frame* Machine::InnermostLoop() {
  for (size_t i = stack_.size(); i-- > 0;)
    if (stack_[i].kind == FrameKind::kLoop) return &stack_[i];
  return nullptr;
}

// The price of a frame in stack entries: one for a push, a whole unit for a loop and a
// width-dependent number for a call.
ULONG Machine::StackEntries(FrameKind kind) const {
  return kind == FrameKind::kPush ? 1
         : kind == FrameKind::kLoop ? StackEntriesPerUnit(run_.targetKind, run_.wavefrontSize)
                                    : StackEntriesPerCall(run_.wavefrontSize);
}

// Adds up the cost of the frames already there and the new one and faults if the program's
// declared stack is too small. With 4 entries a unit and 2 units, a loop (4) and four pushes (4)
// fit, and a fifth push makes 9 and faults. The sum is made afresh each time, so code that pops
// `stack_` directly has no counter to keep in step.
bool Machine::PushFrame(const Frame& f, ULONG byteOffset, const ULONG* w) {
  ULONG used = StackEntries(f.kind);
  for (const Frame& g : stack_) used += StackEntries(g.kind);
  const ULONG perUnit = StackEntriesPerUnit(run_.targetKind, run_.wavefrontSize);
  if (used > run_.stackUnits * perUnit)
    return Fault(ShaderFaultCode::kStackOverflow, byteOffset, w, 2,
                 "branch stack of %lu entries deeper than the declared %lu units of %lu", (unsigned long)used,
                 (unsigned long)run_.stackUnits, (unsigned long)perUnit);
  stack_.push_back(f);
  return true;
}

// Removes n push frames and restores the mask of the deepest one removed: popping 2 with 0011 on
// top of 1111 restores 1111. With n of 0 the active mask stays as it is, which jumps with no pop
// count rely on. Meeting a loop or call frame is a fault.
bool Machine::Pop(ULONG n, ULONG byteOffset, const ULONG* w) {
  if (n == 0) return true;
  ULONGLONG mask = 0;
  for (ULONG i = 0; i < n; ++i) {
    if (stack_.empty() || stack_.back().kind != FrameKind::kPush)
      return Fault(ShaderFaultCode::kStackUnderflow, byteOffset, w, 2, "pop of %lu entries with %lu pushed",
                   (unsigned long)n, (unsigned long)i);
    mask = stack_.back().mask;
    stack_.pop_back();
  }
  active_ = mask & ~killed_ & ~LoopDisabled();
  return true;
}

bool Machine::RunAluClause(const CfRecord& cf, ULONG at, const ULONG* cfw) {
  const ULONG op = cf.opcode;  // 8 plain, 9 push first, 10/11 pop after, 13 continue, 14 break, 15 else after
  if (op != 8 && op != 9 && op != 10 && op != 11 && op != 13 && op != 14 && op != 15)
    return Fault(ShaderFaultCode::kUnknownCfOpcode, at, cfw, 2, "unknown ALU-clause opcode %lu", (unsigned long)op);
  // The count field holds one less than the number of 8-byte words. The range test below subtracts
  // the address from the image size instead of adding to it, so a large count cannot wrap round.
  const ULONG words = cf.count + 1;
  if (cf.address >= CfUnits() || words > CfUnits() - cf.address)
    return Fault(ShaderFaultCode::kOutsideImage, at, cfw, 2, "ALU clause %lu+%lu outside the image",
                 (unsigned long)cf.address, (unsigned long)words);
  kc_[0] = {cf.kcache[0].bank, cf.kcache[0].mode, cf.kcache[0].address};
  kc_[1] = {cf.kcache[1].bank, cf.kcache[1].mode, cf.kcache[1].address};
  // Without an extension, sets 2 and 3 are cleared to mode 0. Otherwise windows from an earlier
  // clause would catch selects 256 to 319, which should reach the ALU constants.
  if (extPending_) {
    kc_[2] = ext_[0];
    kc_[3] = ext_[1];
  } else {
    kc_[2] = kc_[3] = Kcache{};
  }
  // The push comes before the clause, so the frame holds the mask from before any predicate of the
  // clause narrows it.
  if (op == 9 && !PushFrame(Frame{FrameKind::kPush, active_}, at, cfw)) return false;
  const ULONGLONG before = active_;
  ULONG i = 0;
  while (i < words) {
    const ULONG* g = img_ + (cf.address + i) * 2;
    ULONG n = 0;
    // A group runs up to the word whose top bit is set in its first half, at most five words. The
    // end of the clause is tested before each word is read.
    while (true) {
      if (i + n >= words)
        return Fault(ShaderFaultCode::kBadOperand, (cf.address + i) * 8, g, 2, "ALU group runs past its clause");
      ++n;
      if ((g[(n - 1) * 2] >> 31) & 1u) break;
      if (n == 5)
        return Fault(ShaderFaultCode::kBadOperand, (cf.address + i) * 8, g, 2, "ALU group of more than five words");
    }
    // Literal words follow the group: one for slots 0-1, two when slot 2 or 3 is read.
    ULONG lit = 0;
    // The group is decoded once just to find its literals, because their number decides where the
    // next group starts. One literal word serves channels 0-1 and two serve 0-3; a later read of
    // channel 0 does not lower a count of 2.
    for (ULONG k = 0; k < n; ++k) {
      AluRecord a;
      DecodeAluWord(enc_, g + k * 2, &a);
      for (unsigned s = 0; s < (a.threeSource ? 3u : 2u); ++s)
        if (a.srcSel[s] == 253) lit = a.srcChan[s] >= 2 ? 2 : (lit > 1 ? lit : 1);
    }
    if (i + n + lit > words)
      return Fault(ShaderFaultCode::kBadOperand, (cf.address + i) * 8, g, 2, "group literals run past the clause");
    if (++steps_ > run_.stepBudget)
      return Fault(ShaderFaultCode::kStepBudget, (cf.address + i) * 8, g, 2, "step budget of %lu spent",
                   (unsigned long)run_.stepBudget);
    // Without literals a null pointer goes in, which ReadSource turns into a fault if a source
    // asks for one.
    if (!RunGroup(g, n, lit ? g + n * 2 : nullptr, (cf.address + i) * 8)) return false;
    i += n + lit;
  }
  // The lanes that this clause switched off. For the break and continue forms these are the ones
  // to park in the loop's frame; they are already out of the active mask.
  const ULONGLONG left = before & ~active_;
  switch (op) {
    case 10: return Pop(1, at, cfw);
    case 11: return Pop(2, at, cfw);
    case 13:
    case 14: {
      Frame* f = InnermostLoop();
      if (!f) return Fault(ShaderFaultCode::kStackUnderflow, at, cfw, 2, "ALU %s outside a loop", op == 14 ? "break" : "continue");
      (op == 14 ? f->broken : f->cont) |= left;
      return true;
    }
    case 15:
      // The same switch to the other side as the separate else word, but with no pop or jump when
      // no lane is left.
      if (stack_.empty() || stack_.back().kind != FrameKind::kPush)
        return Fault(ShaderFaultCode::kStackUnderflow, at, cfw, 2, "else without a push");
      active_ = stack_.back().mask & ~active_ & ~killed_ & ~LoopDisabled();
      return true;
    default: return true;
  }
}

bool Machine::IndexOf(ULONG mode, ULONG lane, LONG* out, ULONG byteOffset, const ULONG* w) {
  // Modes 0 to 3 read one channel of the lane's address register. Mode 4 reads the innermost
  // loop's index, which is the same for each lane and 0 outside a loop.
  if (mode <= 3) {
    *out = ar_[lane][mode];
    return true;
  }
  if (mode == 4) {
    Frame* f = InnermostLoop();
    *out = f ? f->index : 0;
    return true;
  }
  return Fault(ShaderFaultCode::kNotModelled, byteOffset, w, 2, "index mode %lu not modelled", (unsigned long)mode);
}

bool Machine::ReadSource(const AluRecord& a, unsigned s, ULONG lane, const ULONG* literals, ULONG* out,
                         ULONG byteOffset, const ULONG* w) {
  // The select picks the place: below 128 registers, 128-159 and 160-191 constant-cache sets 0 and
  // 1, 248-255 inline values and 256 up ALU constants. On the later generations 256-287 and
  // 288-319 go to sets 2 and 3 while those are locked. Selects 192-247 end in the fault of the
  // switch.
  const ULONG sel = a.srcSel[s], chan = a.srcChan[s];
  LONG idx = 0;
  if (a.srcRel[s] && !IndexOf(a.indexMode, lane, &idx, byteOffset, w)) return false;
  ULONG v = 0;
  // The entry number is signed, so a negative index is caught before the cast, where it would turn
  // into a huge positive one.
  auto constant = [&](const ULONG* base, ULONG count, LONG n, const char* what) -> bool {
    if (!base || n < 0 || ULONG(n) >= count)
      return Fault(ShaderFaultCode::kNoResource, byteOffset, w, 2, "%s %ld not handed over", what, (long)n);
    v = base[ULONG(n) * 4 + chan];
    return true;
  };
  auto kcache = [&](unsigned set, ULONG offset) -> bool {
    const Kcache& k = kc_[set];
    if (k.mode == 0)
      return Fault(ShaderFaultCode::kBadOperand, byteOffset, w, 2, "select %lu reads unlocked constant-cache set %u",
                   (unsigned long)sel, set);
    // The loop or address index is added before the limit test, so it cannot leave a 16-constant
    // window either. With window address 2, select 133 is offset 5 and reads constant 2 * 16 + 5 =
    // 37.
    const LONG off = LONG(offset) + idx;
    if (k.mode == 1 && (off < 0 || off >= 16))
      return Fault(ShaderFaultCode::kBadOperand, byteOffset, w, 2, "select %lu beyond the 16 locked constants", (unsigned long)sel);
    return constant(run_.constantBuffers[k.bank & 15], run_.constantBufferCount[k.bank & 15], LONG(k.address * 16) + off,
                    "constant-buffer entry");
  };
  if (sel < 128) {
    const LONG r = LONG(sel) + idx;
    if (r < 0 || r >= LONG(kShaderGprs))
      return Fault(ShaderFaultCode::kBadOperand, byteOffset, w, 2, "register %ld out of range", (long)r);
    v = Gpr(lane, ULONG(r), chan);
  } else if (sel < 192) {
    if (!kcache(sel < 160 ? 0 : 1, (sel - 128) % 32)) return false;
  } else if (sel >= 256 && sel < 320 && !first_ && kc_[sel < 288 ? 2 : 3].mode != 0) {
    if (!kcache(sel < 288 ? 2 : 3, (sel - 256) % 32)) return false;
  } else if (sel >= 256) {
    if (!constant(run_.aluConstants, run_.aluConstantCount, LONG(sel - 256) + idx, "ALU constant")) return false;
  } else {
    switch (sel) {
      // The inline values are bit patterns: 0, 1.0, the integer 1, all bits set (integer -1) and
      // 0.5.
      case 248: v = 0; break;
      case 249: v = kOne; break;
      case 250: v = 1; break;
      case 251: v = 0xFFFFFFFFu; break;
      case 252: v = 0x3F000000u; break;
      case 253:
        if (!literals) return Fault(ShaderFaultCode::kBadOperand, byteOffset, w, 2, "literal without literal words");
        v = literals[chan];
        break;
      // These still hold the previous group's results, because RunGroup replaces them only after
      // its own words have read their sources.
      case 254: v = pv_[lane][chan]; break;
      case 255: v = ps_[lane]; break;
      default:
        return Fault(ShaderFaultCode::kBadOperand, byteOffset, w, 2, "source select %lu not modelled", (unsigned long)sel);
    }
  }
  // Absolute value comes before negation, so both together give -|x|: -2 becomes 2, then -2 again.
  // Both act on the sign bit of the raw word. The third source has no absolute-value form.
  if (s < 2 && a.srcAbs[s]) v &= 0x7FFFFFFFu;
  if (a.srcNeg[s]) v ^= 0x80000000u;
  *out = v;
  return true;
}

// One operation on one lane. `cond` receives the outcome of the predicate and kill operations.
ULONG Eval(Op op, ULONG a, ULONG b, ULONG c, bool trigTurns, bool* cond) {
  // The arithmetic is done in double and rounded by UD at the end. A product of two floats is
  // exact in double, so rounding sets in only at the float result or at a following sum.
  const double x = F(a), y = F(b), z = F(c);
  const LONG ia = LONG(a), ib = LONG(b);
  auto mask = [](bool t) { return t ? 0xFFFFFFFFu : 0u; };
  auto one = [](bool t) { return t ? kOne : 0u; };
  auto nan2 = [&]() { return IsNan(a) || IsNan(b); };
  // A test that holds leaves 0 in the register and one that fails leaves 1.0. This is the counter
  // that kPredSetInv, kPredSetPop and kPredSetRestore work on, where 0 means the lane runs.
  auto predResult = [&](bool t) { *cond = t; return t ? 0u : kOne; };
  switch (op) {
    case Op::kAdd: return nan2() ? kNanResult : UD(x + y);
    // An operand whose bits are 0 gives 0 whatever the other one is, even infinity or NaN.
    // kMulIeee has no such rule, and 0 times infinity is NaN there.
    case Op::kMul: if (a == 0 || b == 0) return 0; return nan2() ? kNanResult : UD(x * y);
    case Op::kMulIeee: return nan2() ? kNanResult : UD(x * y);
    case Op::kMax:
      // +0 and -0 compare equal, so the sign is picked by hand: the maximum is -0 only when both
      // are -0, the minimum when either one is.
      if (IsZero(a) && IsZero(b)) return (a == 0x80000000u && b == 0x80000000u) ? 0x80000000u : 0;
      return x >= y ? a : b;
    case Op::kMin:
      if (IsZero(a) && IsZero(b)) return (a == 0x80000000u || b == 0x80000000u) ? 0x80000000u : 0;
      return x < y ? a : b;
    case Op::kMaxDx10:
      // Here a NaN loses to the other operand, so a NaN comes out only when both are NaN. Plain
      // kMax and kMin fail their comparison on a NaN and return b.
      if (IsNan(a)) return b;
      if (IsNan(b)) return a;
      return Eval(Op::kMax, a, b, c, trigTurns, cond);
    case Op::kMinDx10:
      if (IsNan(a)) return b;
      if (IsNan(b)) return a;
      return Eval(Op::kMin, a, b, c, trigTurns, cond);
    // The plain set operations answer with the floats 1.0 and 0; the Dx10 and integer forms answer
    // with all bits set or 0, ready for bitwise use.
    case Op::kSetE: return one(!nan2() && x == y);
    case Op::kSetGt: return one(!nan2() && x > y);
    case Op::kSetGe: return one(!nan2() && x >= y);
    case Op::kSetNe: return one(!nan2() && x != y);
    case Op::kSetEDx10: return mask(!nan2() && a == b);
    case Op::kSetGtDx10: return mask(!nan2() && x > y);
    case Op::kSetGeDx10: return mask(!nan2() && x >= y);
    // A NaN counts as unequal here and gives the full mask, while kSetNe gives 0 for it.
    case Op::kSetNeDx10: return mask(nan2() || a != b);
    case Op::kFract: return UD(x - std::floor(x));
    case Op::kTrunc: return UD(std::trunc(x));
    case Op::kCeil: return UD(std::ceil(x));
    // nearbyint follows the current rounding mode, by default to nearest with ties to even: 2.5
    // gives 2 and 3.5 gives 4.
    case Op::kRndne: return UD(std::nearbyint(x));
    case Op::kFloor: return UD(std::floor(x));
    case Op::kMov: return a;
    case Op::kNop: case Op::kGroupBarrier: return 0;
    case Op::kPredSetE: return predResult(!nan2() && x == y);
    case Op::kPredSetGt: return predResult(!nan2() && x > y);
    case Op::kPredSetGe: return predResult(!nan2() && x >= y);
    case Op::kPredSetNe: return predResult(!nan2() && x != y);
    case Op::kPredSetEInt: return predResult(a == b);
    case Op::kPredSetGtInt: return predResult(ia > ib);
    case Op::kPredSetGeInt: return predResult(ia >= ib);
    case Op::kPredSetNeInt: return predResult(a != b);
    case Op::kPredSetInv:
      // The flattened-region counter: 0 (running) and 1 swap, deeper levels stay.
      if (a == kOne) { *cond = true; return 0; }
      *cond = false;
      return IsZero(a) ? kOne : a;
    case Op::kPredSetPop: {
      // Takes y levels off the counter, and the lane runs again once nothing is left. 3 less 1
      // leaves 2 and the lane stays off; 1 less 1 gives 0 and switches it on. A result below zero
      // is also stored as 0.
      const ULONG r = (x <= 0.0) ? 0u : UD(x - y);
      *cond = IsZero(r) || F(r) <= 0.0f;
      return *cond ? 0u : r;
    }
    // The largest float serves as a level that pops do not wear down: taking a small count from it
    // rounds back to the same value, so the lane stays off until the counter is written anew.
    case Op::kPredSetClr: *cond = false; return kFltMax;
    case Op::kPredSetRestore: *cond = IsZero(a); return a;
    case Op::kKillE: *cond = !nan2() && x == y; return 0;
    case Op::kKillGt: *cond = !nan2() && x > y; return 0;
    case Op::kKillGe: *cond = !nan2() && x >= y; return 0;
    case Op::kKillNe: *cond = !nan2() && x != y; return 0;
    case Op::kAndInt: return a & b;
    case Op::kOrInt: return a | b;
    case Op::kXorInt: return a ^ b;
    case Op::kNotInt: return ~a;
    case Op::kAddInt: return a + b;
    case Op::kSubInt: return a - b;
    case Op::kMaxInt: return ia > ib ? a : b;
    case Op::kMinInt: return ia < ib ? a : b;
    case Op::kMaxUint: return a > b ? a : b;
    case Op::kMinUint: return a < b ? a : b;
    case Op::kSetEInt: return mask(a == b);
    case Op::kSetGtInt: return mask(ia > ib);
    case Op::kSetGeInt: return mask(ia >= ib);
    case Op::kSetNeInt: return mask(a != b);
    case Op::kSetGtUint: return mask(a > b);
    case Op::kSetGeUint: return mask(a >= b);
    case Op::kExp: if (IsNan(a)) return kNanResult; return UD(std::exp2(x));
    case Op::kLogClamped:
    case Op::kLogIeee:
      if (IsNan(a)) return kNanResult;
      if (x == 1.0) return 0;
      // The logarithm of either zero is minus infinity in the Ieee form and the most negative
      // finite float in the clamped one.
      if (IsZero(a)) return op == Op::kLogClamped ? (kFltMax | 0x80000000u) : 0xFF800000u;
      return UD(std::log2(x));
    case Op::kRcpClamped:
    case Op::kRcpFf:
    case Op::kRcpIeee:
      if (IsNan(a)) return kNanResult;
      if (IsZero(a)) {
        // The Ieee and clamped forms keep the zero's sign, so -0 gives minus infinity or the most
        // negative finite float; the Ff form gives plain 0.
        const ULONG sign = a & 0x80000000u;
        return op == Op::kRcpIeee ? (sign | 0x7F800000u) : op == Op::kRcpFf ? 0u : (sign | kFltMax);
      }
      return UD(1.0 / x);
    case Op::kRsqClamped:
    case Op::kRsqFf:
    case Op::kRsqIeee:
      if (IsNan(a)) return kNanResult;
      if (IsZero(a)) return op == Op::kRsqIeee ? 0x7F800000u : op == Op::kRsqFf ? 0u : kFltMax;
      return UD(1.0 / std::sqrt(x));
    case Op::kSqrt: if (IsNan(a)) return kNanResult; return UD(std::sqrt(x));
    case Op::kSin:
    case Op::kCos: {
      if (IsNan(a)) return kNanResult;
      // When operands count in turns, 0.25 is a quarter circle, and the product with 2 pi is
      // rounded to float before the sine is taken. On encoding A the operand is already in
      // radians.
      const double r = trigTurns ? double(float(x * double(float(2.0 * M_PI)))) : x;
      return UD(op == Op::kSin ? std::sin(r) : std::cos(r));
    }
    case Op::kFltToInt:
      // The limits are tested before the cast, because converting a double that does not fit the
      // integer type is undefined. 3e9 gives 0x7FFFFFFF.
      if (IsNan(a)) return 0;
      if (x >= 2147483648.0) return 0x7FFFFFFFu;
      if (x <= -2147483648.0) return 0x80000000u;
      return ULONG(LONG(x));
    case Op::kFltToUint:
      if (IsNan(a) || (a & 0x80000000u)) return 0;
      if (x >= 4294967296.0) return 0xFFFFFFFFu;
      return ULONG(x);
    case Op::kFltToIntRpi:
    case Op::kFltToIntFloor: {
      // The Rpi form adds a half and rounds down, so 2.5 gives 3 and -2.5 gives -2; the floor form
      // takes -1.5 to -2. The value passes through 64 bits and its low 32 are kept, so these two
      // wrap where kFltToInt saturates.
      const double t = op == Op::kFltToIntRpi ? x + 0.5 : x;
      if (std::isnan(t) || t >= 9.2e18 || t <= -9.2e18) return 0;
      return ULONG(static_cast<long long>(std::floor(t)));
    }
    case Op::kIntToFlt: return U(float(ia));
    case Op::kUintToFlt: return U(float(a));
    case Op::kUbyteToFlt0: return U(float(a & 0xFF));
    case Op::kUbyteToFlt1: return U(float((a >> 8) & 0xFF));
    case Op::kUbyteToFlt2: return U(float((a >> 16) & 0xFF));
    case Op::kUbyteToFlt3: return U(float(a >> 24));
    // Only the low five bits of the count matter: 33 shifts by 1. The mask also keeps the C++
    // shift within its defined range.
    case Op::kAshr: return ULONG(ia >> (b & 31));
    case Op::kLshr: return a >> (b & 31);
    case Op::kLshl: return a << (b & 31);
    // The low 32 bits of a product are the same for signed and unsigned operands, so one line
    // serves both.
    case Op::kMulloInt: case Op::kMulloUint: return a * b;
    case Op::kMulhiInt: return ULONG((static_cast<long long>(ia) * ib) >> 32);
    case Op::kMulhiUint: return ULONG((static_cast<unsigned long long>(a) * b) >> 32);
    case Op::kMulUint24: return (a & 0xFFFFFF) * (b & 0xFFFFFF);
    case Op::kBfrev: { ULONG r = 0; for (int i = 0; i < 32; ++i) if (a & (1u << i)) r |= 1u << (31 - i); return r; }
    // a + b carries just when b is greater than ~a: for a = 0xFFFFFFFF, ~a is 0, and adding 1
    // gives a carry.
    case Op::kAddc: return (~a < b) ? 1u : 0u;
    case Op::kSubb: return a < b ? 1u : 0u;
    // Builds a mask of `a` ones starting at bit `b`: width 4 at bit 8 gives 0xF00.
    case Op::kBfm: return ((1u << (a & 31)) - 1u) << (b & 31);
    case Op::kBcnt: return ULONG(__builtin_popcount(a));
    // Zero has no set bit to find and is undefined input for the builtins, so it is answered first
    // with all bits set.
    case Op::kFfbhUint: return a == 0 ? 0xFFFFFFFFu : ULONG(__builtin_clz(a));
    case Op::kFfblInt: return a == 0 ? 0xFFFFFFFFu : ULONG(__builtin_ctz(a));
    case Op::kFfbhInt:
      if (a == 0 || a == 0xFFFFFFFFu) return a == 0 ? 0xFFFFFFFFu : 0;
      return ULONG(__builtin_clz(ia < 0 ? ~a : a));
    case Op::kMad: {
      // A zero factor makes the product 0 even against infinity or NaN, leaving z alone. kMadIeee
      // lets the NaN through.
      const double p = (x == 0.0 || y == 0.0) ? 0.0 : x * y;
      return UD(z + p);
    }
    case Op::kMadIeee: return UD(x * y + z);
    case Op::kCndE: return a == 0 ? b : c;
    case Op::kCndGt: return (!IsNan(a) && x > 0.0) ? b : c;
    case Op::kCndGe: return (!IsNan(a) && x >= 0.0) ? b : c;
    case Op::kCndEInt: return a == 0 ? b : c;
    case Op::kCndGtInt: return ia < 1 ? c : b;
    case Op::kCndGeInt: return ia < 0 ? c : b;
    case Op::kBfeUint:
    case Op::kBfeInt: {
      const ULONG o = b & 31, wd = c & 31;
      if (wd == 0) return 0;
      if (o + wd >= 32) return op == Op::kBfeInt ? ULONG(ia >> o) : a >> o;
      // The field is moved to the top of the word and back down, so the signed form fills with its
      // top bit. For a = 0xF00, offset 8 and width 4, the word becomes 0xF0000000 and then 0xF
      // unsigned or -1 signed. Width 0 is answered above, since it would shift by 32.
      const ULONG up = a << (32 - o - wd);
      return op == Op::kBfeInt ? ULONG(LONG(up) >> (32 - wd)) : up >> (32 - wd);
    }
    // `a` is the mask: where it has a 1 the bit comes from b, elsewhere from c.
    case Op::kBfi: return (a & b) | (c & ~a);
    case Op::kMuladdUint24: return (a & 0xFFFFFF) * (b & 0xFFFFFF) + c;
    case Op::kBitAlign: return (b >> ((32 - (c & 31)) & 31)) | (a << (c & 31));
    case Op::kByteAlign: { const ULONG k = 8 * (c & 3); return (b >> ((32 - k) & 31)) | (a << k); }
    case Op::kAvgByte: {
      ULONG r = 0;
      // The average of each byte pair; the low bit of the matching byte of c chooses the rounding.
      // 3 and 4 give 3 with a 0 there and 4 with a 1.
      for (int k = 0; k < 4; ++k) r |= ((((a >> 8 * k) & 0xFF) + ((b >> 8 * k) & 0xFF) + ((c >> 8 * k) & 1)) >> 1) << 8 * k;
      return r;
    }
    case Op::kSad:
    case Op::kSadHi: {
      ULONG s = 0;
      for (int k = 0; k < 4; ++k) {
        const LONG d = LONG((a >> 8 * k) & 0xFF) - LONG((b >> 8 * k) & 0xFF);
        s += ULONG(d < 0 ? -d : d);
      }
      // Four byte differences add up to at most 4 * 255 = 1020, so the sum fits the upper half
      // without loss when the Hi form moves it there.
      return (op == Op::kSadHi ? s << 16 : s) + c;
    }
    default: return 0;
  }
}

// One lane of the cube instruction for the direction (x, y, z): lane 0 the face's t, 1 its s
// (both before the division by the major axis), 2 twice the major axis, 3 the face number.
ULONG CubeLane(float x, float y, float z, int lane) {
  const detail::CubeFace c = detail::CubeFaceOf(x, y, z);
  const float v[4] = {c.tc, c.sc, 2.0f * c.ma, float(c.face)};
  return U(v[lane]);
}

// Works in passes over the group: decode the words and give them lanes, read all sources, compute,
// then write. A word therefore sees registers and previous results as they were before the group,
// even where another word of the group overwrites them.
bool Machine::RunGroup(const ULONG* words, ULONG n, const ULONG* literals, ULONG groupByte) {
  AluRecord rec[5];
  OpInfo info[5];
  int lane[5];
  bool used[5] = {};
  int lastVector = -1;
  for (ULONG k = 0; k < n; ++k) {
    const ULONG* w = words + k * 2;
    const ULONG at = groupByte + k * 8;
    DecodeAluWord(enc_, w, &rec[k]);
    info[k] = rec[k].threeSource ? detail::ThreeSourceOp(enc_, rec[k].opcode) : detail::TwoSourceOp(enc_, rec[k].opcode);
    if (info[k].op == Op::kNone)
      return Fault(ShaderFaultCode::kUnknownAluOpcode, at, w, 2, "unknown %s ALU opcode %lu",
                   rec[k].threeSource ? "three-source" : "two-source", (unsigned long)rec[k].opcode);
    if (info[k].op == Op::kNotModelled)
      return Fault(ShaderFaultCode::kNotModelled, at, w, 2, "ALU opcode %lu not modelled", (unsigned long)rec[k].opcode);
    if (rec[k].predSel == 1)
      return Fault(ShaderFaultCode::kBadOperand, at, w, 2, "predicate select 1");
    // A word takes its channel's vector lane while lanes rise; otherwise, or when it can only
    // run there, the fifth lane.
    int l = 4;
    // Words writing x, y, y take lanes 0, 1 and then the fifth; after a word for y, one for x also
    // goes to the fifth, since lanes must rise.
    if (!info[k].scalarOnly && int(rec[k].dstChan) > lastVector) {
      l = int(rec[k].dstChan);
      lastVector = l;
    }
    // The third generation's groups have four lanes only.
    if (l == 4 && enc_ == ShaderEncoding::D)
      return Fault(ShaderFaultCode::kBadOperand, at, w, 2, "a fifth word in a group of the four-lane encoding");
    // Vector lanes strictly rise by the rule above, so only the fifth lane can be asked for twice.
    if (used[l]) return Fault(ShaderFaultCode::kBadOperand, at, w, 2, "two words for lane %d of one group", l);
    used[l] = true;
    lane[k] = l;
  }
  const bool trigTurns = !(enc_ == ShaderEncoding::A);
  ULONG result[5][kShaderMaxLanes];
  bool cond[5][kShaderMaxLanes] = {};
  ULONGLONG exec[5];
  ULONG src[5][3][kShaderMaxLanes];
  for (ULONG k = 0; k < n; ++k) {
    const AluRecord& a = rec[k];
    ULONGLONG e = active_;
    // Predicate select 2 runs the word on lanes whose predicate is clear and 3 on those where it
    // is set; 0 ignores it. This mask is fixed before the group computes, so a predicate set in
    // the group does not affect its neighbours.
    if (a.predSel == 2) e &= ~pred_;
    if (a.predSel == 3) e &= pred_;
    exec[k] = e;
    ++res_->counts.instructions;
    res_->counts.laneInstructions += ULONGLONG(PopCount(e));
    const unsigned nsrc = a.threeSource ? 3 : 2;
    for (ULONG l = 0; l < run_.laneCount; ++l) {
      // Lanes outside the word's mask leave `src` and `result` unset. The later passes must test
      // the same mask before they read either.
      if (!((e >> l) & 1)) continue;
      for (unsigned s = 0; s < nsrc; ++s)
        if (!ReadSource(a, s, l, literals, &src[k][s][l], groupByte + k * 8, words + k * 2)) return false;
      // Eval is handed three sources whatever the word has, so the missing one gets a defined
      // value.
      if (nsrc == 2) src[k][2][l] = 0;
    }
  }
  for (ULONG k = 0; k < n; ++k) {
    const AluRecord& a = rec[k];
    const Op op = info[k].op;
    for (ULONG l = 0; l < run_.laneCount; ++l) {
      if (!((exec[k] >> l) & 1)) continue;
      bool c = false;
      ULONG r;
      if (op == Op::kDot4 || op == Op::kDot4Ieee) {
        // The four vector lanes of the group each give one product; every lane gets the sum.
        double p[4] = {};
        for (ULONG j = 0; j < n; ++j) {
          if (lane[j] > 3 || info[j].op != op || !((exec[j] >> l) & 1)) continue;
          const ULONG s0 = src[j][0][l], s1 = src[j][1][l];
          p[lane[j]] = (op == Op::kDot4 && (IsZero(s0) || IsZero(s1))) ? 0.0 : double(F(s0)) * F(s1);
        }
        // The products are added in double from w down to x. The order is part of the result,
        // since a different one can round differently. A vector lane without a matching word adds
        // 0.
        r = UD(((p[3] + p[2]) + p[1]) + p[0]);
      } else if (op == Op::kCube || op == Op::kMax4) {
        // Both read the group's vector lanes: cube takes x from lane z's first source, y from
        // lane x's second and z from lane x's first, and gives each lane one of (tc, sc, 2 ma,
        // face); max4 gives every lane the largest first source.
        ULONG s0[4] = {}, s1[4] = {};
        bool have[4] = {};
        for (ULONG j = 0; j < n; ++j) {
          if (lane[j] > 3 || info[j].op != op || !((exec[j] >> l) & 1)) continue;
          s0[lane[j]] = src[j][0][l], s1[lane[j]] = src[j][1][l], have[lane[j]] = true;
        }
        if (op == Op::kMax4) {
          r = 0;
          // The first lane present seeds the maximum. Starting from 0 instead would lose the
          // answer when all the sources are negative.
          bool first = true;
          for (int j = 0; j < 4; ++j)
            if (have[j]) r = first ? s0[j] : Eval(Op::kMax, r, s0[j], 0, trigTurns, &c), first = false;
        } else {
          r = CubeLane(F(s0[2]), F(s1[0]), F(s0[0]), lane[k]);
        }
      } else if (op == Op::kMova || op == Op::kMovaFloor || op == Op::kMovaInt) {
        // Out-of-range and NaN values saturate rather than wrap.
        double x = F(src[k][0][l]);
        // kMova rounds to the nearest with halves upwards, so 1.5 gives 2, and kMovaFloor gives 1.
        // The clamp must come before the cast to an integer; kMovaInt takes the source bits as
        // they are.
        x = std::isnan(x) ? 0.0 : std::clamp(op == Op::kMovaFloor ? std::floor(x) : std::floor(x + 0.5), -2147483648.0,
                                              2147483647.0);
        r = op == Op::kMovaInt ? src[k][0][l] : ULONG(LONG(x));
      } else {
        r = Eval(op, src[k][0][l], src[k][1][l], src[k][2][l], trigTurns, &c);
      }
      // Scaling treats the result as a float, which would garble an integer or a mask. In a
      // loop-mode word the same bits mean break or continue.
      if (!detail::IsIntegerResult(op) && !LoopMode(a)) {
        switch (a.threeSource ? info[k].omod : a.omod) {
          case 1: r = UD(double(F(r)) * 2.0); break;
          case 2: r = UD(double(F(r)) * 4.0); break;
          case 3: r = UD(double(F(r)) * 0.5); break;
          default: break;
        }
        // Clamping follows the scale: 0.7 doubled is 1.4 and ends as 1.0. NaN and anything not
        // above zero become 0.
        if (a.clamp) {
          const float f = F(r);
          r = (IsNan(r) || f <= 0.0f) ? 0u : f >= 1.0f ? kOne : r;
        }
      }
      result[k][l] = r;
      cond[k][l] = c;
    }
  }
  // Writes land together at the end of the group.
  ULONG pvNext[kShaderMaxLanes][4];
  ULONG psNext[kShaderMaxLanes];
  // Starts from the old values, so channels and shader lanes that the group does not write carry
  // over.
  std::memcpy(pvNext, pv_, sizeof pv_);
  std::memcpy(psNext, ps_, sizeof ps_);
  ULONGLONG predSet = 0, predClr = 0, execKeep = active_, kills = 0;
  bool execTouched = false;
  for (ULONG k = 0; k < n; ++k) {
    const AluRecord& a = rec[k];
    const Op op = info[k].op;
    // These tests depend on the order of the Op enumerators. A new operation placed between the
    // first and last name of a range would be taken for a predicate, or for a kill in the test
    // below.
    const bool isPred = (op >= Op::kPredSetE && op <= Op::kPredSetRestore) ||
                        (op >= Op::kPredSetEInt && op <= Op::kPredSetNeInt);
    const bool isKill = op >= Op::kKillE && op <= Op::kKillNe;
    ULONGLONG condMask = 0;
    for (ULONG l = 0; l < run_.laneCount; ++l) {
      if (!((exec[k] >> l) & 1)) continue;
      if (cond[k][l]) condMask |= 1ull << l;
      // Done before the write mask is looked at, so a word that writes no register still passes
      // its result to the next group.
      if (lane[k] < 4) pvNext[l][lane[k]] = result[k][l];
      else psNext[l] = result[k][l];
      // The result goes to the address register channel named by the destination field and to no
      // general register.
      if (op == Op::kMova || op == Op::kMovaFloor || op == Op::kMovaInt) {
        ar_[l][a.dstChan] = LONG(result[k][l]);
        continue;
      }
      if (!a.writeMask || isKill) continue;
      LONG reg = LONG(a.dstGpr);
      if (a.dstRel) {
        LONG idx;
        if (!IndexOf(a.indexMode, l, &idx, groupByte + k * 8, words + k * 2)) return false;
        reg += idx;
      }
      if (reg < 0 || reg >= LONG(kShaderGprs))
        return Fault(ShaderFaultCode::kBadOperand, groupByte + k * 8, words + k * 2, 2, "destination register %ld", (long)reg);
      Gpr(l, ULONG(reg), a.dstChan) = result[k][l];
    }
    if (isKill) kills |= condMask;
    if (isPred && a.updatePred) {
      // Only lanes that ran the word change their predicate: those that passed are set, those that
      // failed are cleared and the others keep what they had.
      predSet |= condMask;
      predClr |= exec[k] & ~condMask;
    }
    if (isPred && a.updateExecMask) {
      // Lanes that ran the word and failed its test are switched off after the group. A lane the
      // word skipped stays active.
      const ULONGLONG off = exec[k] & ~condMask;
      execKeep &= ~off;
      execTouched = true;
      // The third generation's loop break (mode 1) and continue (2): the lanes switched off leave
      // the loop, or wait for its next round, past the pops that follow.
      if (const ULONG mode = LoopMode(a)) {
        Frame* f = InnermostLoop();
        if (!f)
          return Fault(ShaderFaultCode::kStackUnderflow, groupByte + k * 8, words + k * 2, 2, "ALU loop %s outside a loop",
                       mode == 1 ? "break" : "continue");
        (mode == 1 ? f->broken : f->cont) |= off;
      }
    }
  }
  std::memcpy(pv_, pvNext, sizeof pv_);
  std::memcpy(ps_, psNext, sizeof ps_);
  // Clearing comes before setting, so when two words of a group disagree on a lane, the set wins.
  pred_ = (pred_ & ~predClr) | predSet;
  if (execTouched) active_ = execKeep;
  if (kills) {
    // Killed lanes leave the active mask at once and go into `killed_`, which keeps later pops and
    // returns from bringing them back.
    killed_ |= kills;
    active_ &= ~killed_;
  }
  ++res_->counts.aluGroups;
  return true;
}

// The texture-fetch opcodes of the two opcode tables (sample forms, gradients, fetch4, size
// queries); the second generation adds its own numbers.
bool Machine::IsTextureOpcode(ULONG op) const {
  // Bit n stands for opcode n. The fetch clause asks after its modelled opcodes have been tried,
  // so that a known texture opcode reports "not modelled" and other numbers "unknown".
  static constexpr ULONG kFirst = (1u << 3) | (1u << 4) | (1u << 5) | (1u << 6) | (1u << 11) | (1u << 12) |
                                  (1u << 14) | (1u << 15) | (1u << 16) | (1u << 17) | (1u << 18) | (1u << 19) |
                                  (1u << 20) | (1u << 24) | (1u << 25) | (1u << 26) | (1u << 27) | (1u << 28);
  static constexpr ULONG kSecond = (kFirst & ~(1u << 15)) | (1u << 9) | (1u << 21) | (1u << 23) | (1u << 29) | (1u << 31);
  // The range test comes first because shifting a 32-bit value by 32 or more is undefined.
  return op < 32 && (((first_ ? kFirst : kSecond) >> op) & 1u);
}

bool Machine::RunFetchClause(const CfRecord& cf, ULONG at, const ULONG* cfw) {
  const ULONG n = cf.count + 1;
  const ULONG start = cf.address & 0x3FFFFF;
  // A fetch takes two 8-byte words, so n fetches need 2n of the image's units from the start
  // address.
  if (start >= CfUnits() || n * 2 > CfUnits() - start)
    return Fault(ShaderFaultCode::kOutsideImage, at, cfw, 2, "fetch clause %lu+%lu outside the image",
                 (unsigned long)start, (unsigned long)n);
  for (ULONG i = 0; i < n; ++i) {
    const ULONG* w = img_ + (start + 2 * i) * 2;
    const ULONG wat = (start + 2 * i) * 8;
    if (++steps_ > run_.stepBudget)
      return Fault(ShaderFaultCode::kStepBudget, wat, w, 4, "step budget of %lu spent", (unsigned long)run_.stepBudget);
    FetchRecord f;
    DecodeFetchWord(enc_, w, &f);
    ++res_->counts.instructions;
    ++res_->counts.fetches;
    res_->counts.laneInstructions += ULONGLONG(PopCount(active_));
    if (f.opcode == 0) {
      if (!VertexFetch(f, wat, w)) return false;
    } else if (f.opcode == 1 && run_.semanticRegisters) {
      // A fetch by semantic: the destination field names a semantic id, and the vertex program's
      // semantic table the register of that id; an id the program does not read is dropped.
      const ULONG reg = run_.semanticRegisters[w[1] & 0xFF];
      if (reg < kShaderGprs) {
        FetchRecord g = f;
        g.dstGpr = reg;
        if (!VertexFetch(g, wat, w)) return false;
      }
    } else if (f.opcode >= 16 && f.opcode <= 20) {
      if (!TextureFetch(f, wat, w)) return false;
    } else if (f.opcode == 11 || f.opcode == 12) {
      if (!SetGradientFetch(f, wat, w)) return false;
    } else if (f.opcode == 7 || f.opcode == 8) {
      if (!DerivativeFetch(f, wat, w)) return false;
    } else if (f.opcode == 2 && ((w[0] >> 8) & 7) == 0) {
      if (!ScratchRead(wat, w)) return false;
    } else if (f.opcode == 2 || IsTextureOpcode(f.opcode)) {
      return Fault(ShaderFaultCode::kNotModelled, wat, w, 4, "fetch opcode %lu not modelled", (unsigned long)f.opcode);
    } else {
      return Fault(ShaderFaultCode::kUnknownFetchOpcode, wat, w, 4, "unknown fetch opcode %lu", (unsigned long)f.opcode);
    }
  }
  return true;
}

// Vertex data formats: bytes per element and per component, component count, float halves.
struct VtxFormat { ULONG format, bytes, comps, bits; bool half; };
constexpr VtxFormat kVtxFormats[] = {
    {14, 4, 1, 32, false}, {30, 8, 2, 32, false}, {48, 12, 3, 32, false}, {35, 16, 4, 32, false},
    {26, 4, 4, 8, false},  {15, 4, 2, 16, false}, {31, 8, 4, 16, false},  {16, 4, 2, 16, true},
    {32, 8, 4, 16, true},
};

float HalfToFloat(ULONG h) {
  const ULONG s = (h >> 15) & 1, e = (h >> 10) & 31, m = h & 1023;
  // An exponent of 0 means a subnormal, m * 2^-24. Otherwise the hidden bit 1024 is added: 0x3C00
  // has exponent 15 and mantissa 0, which gives 1024 * 2^-10 = 1.0.
  float v = e == 0 ? std::ldexp(float(m), -24) : e == 31 ? (m ? std::numeric_limits<float>::quiet_NaN() : INFINITY)
                                                         : std::ldexp(float(m | 1024), int(e) - 25);
  return s ? -v : v;
}

bool Machine::VertexFetch(const FetchRecord& f, ULONG at, const ULONG* w) {
  if (f.useConstFields)
    return Fault(ShaderFaultCode::kNotModelled, at, w, 4, "vertex format from the resource not modelled");
  const VtxFormat* fmt = nullptr;
  for (const VtxFormat& v : kVtxFormats)
    if (v.format == f.dataFormat) fmt = &v;
  if (!fmt) return Fault(ShaderFaultCode::kNotModelled, at, w, 4, "vertex data format %lu not modelled", (unsigned long)f.dataFormat);
  if (!run_.resourceWords || f.resourceId >= run_.resourceCount || ResourceStride() < 3)
    return Fault(ShaderFaultCode::kNoResource, at, w, 4, "vertex resource %lu not handed over", (unsigned long)f.resourceId);
  const ULONG* res = run_.resourceWords + f.resourceId * ResourceStride();
  // The base address has 40 bits: the low 32 in word 0 and 8 more in the low byte of word 2. Word
  // 1 holds the size less one, and the stride is bits 8-18 of word 2, so a word 2 of 0x1002 means
  // stride 16 and upper address byte 2.
  const ULONGLONG base = ULONGLONG(res[0]) | (ULONGLONG(res[2] & 0xFF) << 32);
  const ULONGLONG size = ULONGLONG(res[1]) + 1;
  const ULONG stride = (res[2] >> 8) & 0x7FF;
  if (!run_.memory) return Fault(ShaderFaultCode::kNoResource, at, w, 4, "no memory handed over");
  for (ULONG l = 0; l < run_.laneCount; ++l) {
    if (!((active_ >> l) & 1)) continue;
    const ULONG index = Gpr(l, f.srcGpr, f.srcSel[0]);
    // Worked out in 64 bits so that a large index cannot wrap back into the buffer. Index 3 with
    // stride 16 and offset 4 gives byte 52.
    const ULONGLONG off = ULONGLONG(index) * stride + f.offset;
    unsigned char bytes[16] = {};
    // Elements past the buffer's end read as zero, as the hardware clamps them.
    if (off + fmt->bytes > size && run_.faultPastBuffer) {
      res_->fault.address = base + off;
      return Fault(ShaderFaultCode::kMemoryRead, at, w, 4, "vertex fetch of index %lu lies past the end of its buffer (%llu bytes)",
                   (unsigned long)index, (unsigned long long)size);
    }
    if (off + fmt->bytes <= size && !run_.memory->Read(base + off, bytes, fmt->bytes)) {
      res_->fault.address = base + off;
      return Fault(ShaderFaultCode::kMemoryRead, at, w, 4, "vertex fetch read at 0x%llx failed",
                   (unsigned long long)(base + off));
    }
    // Components that the format lacks read as (0, 0, 0, 1), so a two-component format gives (x,
    // y, 0, 1). Entries 4 and 5 answer the destination selects for the constants 0 and 1.0.
    ULONG comp[6] = {0, 0, 0, kOne, 0, kOne};
    for (ULONG c = 0; c < fmt->comps; ++c) {
      ULONG raw = 0;
      // A narrow component fills the low bytes of the cleared word, which assumes a little-endian
      // host.
      std::memcpy(&raw, bytes + c * (fmt->bits / 8), fmt->bits / 8);
      if (fmt->bits == 32) {
        // Full 32-bit components go to the register as they are, whatever the number format says.
        comp[c] = raw;
        continue;
      }
      const ULONG maxU = (1u << fmt->bits) - 1;
      // Shifting up and back copies the sign bit: an 8-bit 0xFE becomes -2. Number format 1 keeps
      // the integer, 2 converts it to float, and the rest divide by the largest value. In the
      // signed case -128 / 127 falls below -1 and is held at -1.
      const LONG sval = f.formatSigned ? LONG(raw << (32 - fmt->bits)) >> (32 - fmt->bits) : LONG(raw);
      if (fmt->half) comp[c] = U(HalfToFloat(raw));
      else if (f.numFormat == 1) comp[c] = ULONG(sval);
      else if (f.numFormat == 2) comp[c] = U(float(sval));
      else if (f.formatSigned) comp[c] = U(std::max(-1.0f, float(sval) / float(maxU >> 1)));
      else comp[c] = U(float(raw) / float(maxU));
    }
    for (ULONG c = 0; c < 4; ++c) {
      const ULONG s = f.dstSel[c];
      // Select 7 leaves the channel as it was, so a fetch can fill part of a register.
      if (s == 7) continue;
      if (s == 6) return Fault(ShaderFaultCode::kBadOperand, at, w, 4, "destination select 6");
      Gpr(l, f.dstGpr, c) = s < 4 ? comp[s] : comp[s];
    }
  }
  return true;
}

// The screen-space derivatives in x (opcode 7) and y (8): within each 2x2 quad of pixel lanes
// (top left, top right, bottom left, bottom right) every lane gets the top-right, or bottom-left,
// value less the top-left one. Lanes outside a whole quad get 0.
bool Machine::DerivativeFetch(const FetchRecord& f, ULONG at, const ULONG* w) {
  if (f.srcRel || f.dstRel)
    return Fault(ShaderFaultCode::kNotModelled, at, w, 4, "relative derivative fetch not modelled");
  const ULONG across = f.opcode == 7 ? 1 : 2;
  // Sources are copied for all lanes first, inactive ones too: a lane needs its neighbours' values
  // whether or not they run, and the destination may be the source register itself.
  ULONG in[kShaderMaxLanes][4];
  for (ULONG l = 0; l < run_.laneCount; ++l)
    for (ULONG c = 0; c < 4; ++c) {
      const ULONG s = f.texSrcSel[c];
      in[l][c] = s < 4 ? Gpr(l, f.srcGpr, s) : s == 5 ? kOne : 0;
    }
  for (ULONG l = 0; l < run_.laneCount; ++l) {
    if (!((active_ >> l) & 1)) continue;
    // Clearing the low two bits gives the quad's first lane. For lane 6 that is lane 4, and the
    // vertical derivative is lane 6 less lane 4.
    const ULONG q = l & ~3u;
    const bool quad = run_.stage == ShaderStage::kPixel && q + 3 < run_.laneCount;
    for (ULONG c = 0; c < 4; ++c) {
      const ULONG s = f.dstSel[c];
      if (s == 7) continue;
      if (s == 6) return Fault(ShaderFaultCode::kBadOperand, at, w, 4, "destination select 6");
      Gpr(l, f.dstGpr, c) = s < 4 ? (quad ? U(F(in[q + across][s]) - F(in[q][s])) : 0) : s == 5 ? kOne : 0;
    }
  }
  return true;
}

// The horizontal (11) or vertical (12) gradient of a later gradient sample: each lane's source
// vector, kept as given with the word's coordinate types.
bool Machine::SetGradientFetch(const FetchRecord& f, ULONG at, const ULONG* w) {
  if (f.srcRel)
    return Fault(ShaderFaultCode::kNotModelled, at, w, 4, "relative set-gradient fetch not modelled");
  // Kept until the next set-gradient fetch of the same direction. Only active lanes are replaced,
  // while the coordinate types are shared by all lanes.
  Gradient& g = grad_[f.opcode == 11 ? 0 : 1];
  for (ULONG c = 0; c < 4; ++c) g.normalised[c] = f.coordNormalised[c];
  for (ULONG l = 0; l < run_.laneCount; ++l) {
    if (!((active_ >> l) & 1)) continue;
    for (ULONG c = 0; c < 4; ++c) {
      const ULONG s = f.texSrcSel[c];
      g.g[l][c] = s < 4 ? F(Gpr(l, f.srcGpr, s)) : s == 5 ? 1.0f : 0.0f;
    }
  }
  return true;
}

// The level of detail from the two screen-space gradients in texels: log2 of the longer one
// (a volume's depth counts; -16 for no change at all).
float LevelFromGradients(const float dx[3], const float dy[3], bool volume) {
  const ULONG n = volume ? 3 : 2;
  float x = 0.0f, y = 0.0f;
  for (ULONG c = 0; c < n; ++c) x += dx[c] * dx[c], y += dy[c] * dy[c];
  // With dx = (4, 0) and dy = (0, 2) the longer gradient is 4 texels, which gives level 2. The
  // zero case is split off because the logarithm of 0 is minus infinity.
  const float rho = std::sqrt(std::max(x, y));
  return rho > 0.0f ? std::log2(rho) : -16.0f;
}

// Sample, sample at an explicit level (coordinate w), with a bias (w), at level 0 and with the
// gradients the set-gradient fetches left (20). The level of a plain sample comes from the
// differences across each 2x2 quad of lanes.
bool Machine::TextureFetch(const FetchRecord& f, ULONG at, const ULONG* w) {
  // A texture descriptor is 7 words on the first generation and 8 later, so a smaller stride would
  // let the decoder read into the next one.
  if (!run_.resourceWords || f.resourceId >= run_.resourceCount || ResourceStride() < 8 - (first_ ? 1 : 0))
    return Fault(ShaderFaultCode::kNoResource, at, w, 4, "texture resource %lu not handed over", (unsigned long)f.resourceId);
  if (!run_.samplerWords || f.samplerId >= run_.samplerCount || SamplerStride() < (first_ ? 10u : 3u))
    return Fault(ShaderFaultCode::kNoResource, at, w, 4, "sampler %lu not handed over", (unsigned long)f.samplerId);
  if (f.srcRel || f.dstRel || f.instMod)
    return Fault(ShaderFaultCode::kNotModelled, at, w, 4, "relative or modified texture fetch not modelled");
  detail::TextureDesc tex;
  detail::SamplerDesc smp;
  detail::DecodeTextureResource(first_, run_.resourceWords + f.resourceId * ResourceStride(), &tex);
  detail::DecodeSampler(first_, run_.samplerWords + f.samplerId * SamplerStride(), &smp);
  if (const char* why = detail::TextureUnsupported(tex))
    return Fault(ShaderFaultCode::kNotModelled, at, w, 4, "%s (format %lu, layout %lu)", why, (unsigned long)tex.format,
                 (unsigned long)tex.tiling);
  std::string layoutFault;
  if (!detail::PlaceTexture(&tex, run_.tiling, &layoutFault))
    return Fault(ShaderFaultCode::kNotModelled, at, w, 4, "%s (format %lu)", layoutFault.c_str(),
                 (unsigned long)tex.format);
  float coord[kShaderMaxLanes][4] = {};
  const bool cube = tex.dimension == 3;
  const float size[3] = {float(tex.width), float(tex.height), float(tex.depth)};
  // Coordinates are prepared for inactive lanes as well, since the level of an active lane may
  // depend on its quad neighbours.
  for (ULONG l = 0; l < run_.laneCount; ++l)
    for (ULONG c = 0; c < 4; ++c) {
      const ULONG s = f.texSrcSel[c];
      if (s == 6 || s == 7) {
        // The first two coordinates must name a source. Selects 6 and 7 are accepted for the other
        // two, which then stay 0.
        if (c < 2) return Fault(ShaderFaultCode::kBadOperand, at, w, 4, "coordinate select %lu", (unsigned long)s);
        continue;
      }
      const ULONG word = s < 4 ? Gpr(l, f.srcGpr, s) : s == 5 ? kOne : 0;
      float v = F(word);
      if (!cube && c < 3) {
        // Brings coordinates to the 0 to 1 range of the texture: in a width of 256, texel position
        // 128 becomes 0.5 and an offset of 1 adds 1/256. The fourth component is left alone
        // because it carries the level or the bias.
        if (!f.coordNormalised[c]) v /= size[c];
        v += float(f.texOffset[c]) / size[c];
      }
      coord[l][c] = v;
    }
  // A cube texture is read with a direction: its face and the place on the face come from the
  // major axis (the compiler hands the fetch the shader's coordinate as it is).
  float faceScale[kShaderMaxLanes] = {};  // 0.5 / |ma|: a cube's face coordinates per unit of direction
  if (cube)
    for (ULONG l = 0; l < run_.laneCount; ++l) {
      const detail::CubeFace cf = detail::CubeFaceOf(coord[l][0], coord[l][1], coord[l][2]);
      // Dividing by the major axis puts the face coordinates in -1 to 1, and halving and adding
      // 0.5 moves them to 0 to 1: sc = 0.5 with ma = 1 gives 0.75. A zero major axis takes a fixed
      // finite factor in place of the division.
      const float inv = cf.ma == 0.0f ? 2139095040.0f : 1.0f / std::fabs(cf.ma);
      faceScale[l] = inv * 0.5f;
      coord[l][0] = cf.sc * inv * 0.5f + 0.5f;
      coord[l][1] = cf.tc * inv * 0.5f + 0.5f;
      // The face number takes the third coordinate's place; the gradient path below reads it back
      // from there.
      coord[l][2] = float(cf.face);
    }
  for (ULONG l = 0; l < run_.laneCount; ++l) {
    if (!((active_ >> l) & 1)) continue;
    float lod = 0.0f;
    if (f.opcode == 16 || f.opcode == 18) {
      const ULONG q = l & ~3u;
      // Only whole quads of pixel lanes have neighbours to compare. Other lanes sample at level 0,
      // to which opcode 18 still adds its bias. Lanes of one quad share the level and may differ
      // in bias.
      if (run_.stage == ShaderStage::kPixel && q + 3 < run_.laneCount) {
        float dx[3], dy[3];
        for (ULONG c = 0; c < 3; ++c) {
          // Multiplying by the size turns the difference back into texels, the unit
          // LevelFromGradients expects.
          dx[c] = (coord[q + 1][c] - coord[q][c]) * size[c];
          dy[c] = (coord[q + 2][c] - coord[q][c]) * size[c];
        }
        lod = LevelFromGradients(dx, dy, false);
      }
      if (f.opcode == 18) lod += coord[l][3];
    } else if (f.opcode == 17) {
      lod = coord[l][3];
    } else if (f.opcode == 20) {
      float d[2][3];
      for (ULONG k = 0; k < 2; ++k) {
        const float* g = grad_[k].g[l];
        if (cube) {
          // The gradient of the direction carried onto the face, as 0.5 / |ma| of its face terms
          // (the change of the major axis itself left out).
          detail::CubeFaceAxes(ULONG(coord[l][2]), g[0], g[1], g[2], &d[k][0], &d[k][1]);
          d[k][0] *= faceScale[l] * size[0], d[k][1] *= faceScale[l] * size[1], d[k][2] = 0.0f;
        } else {
          // A gradient set as normalised is scaled by the texture size; one given in texels is
          // used as it is.
          for (ULONG c = 0; c < 3; ++c) d[k][c] = g[c] * (grad_[k].normalised[c] ? size[c] : 1.0f);
        }
      }
      lod = LevelFromGradients(d[0], d[1], tex.dimension == 2);
    }
    float out[4];
    detail::SampleFault sf;
    // A failed sample says why in one of three ways: a feature or a layout that is not modelled,
    // each with its text, or else a memory read, whose address is passed on.
    if (!detail::SampleTexture(tex, smp, run_.memory, coord[l][0], coord[l][1], coord[l][2], lod, out, &sf)) {
      if (!sf.notModelled.empty()) return Fault(ShaderFaultCode::kNotModelled, at, w, 4, "%s", sf.notModelled.c_str());
      if (!sf.layout.empty())
        return Fault(ShaderFaultCode::kNotModelled, at, w, 4, "tiled texture layout %lu: %s", (unsigned long)tex.tiling,
                     sf.layout.c_str());
      res_->fault.address = sf.address;
      return Fault(ShaderFaultCode::kMemoryRead, at, w, 4, "texture read at 0x%llx failed", (unsigned long long)sf.address);
    }
    for (ULONG c = 0; c < 4; ++c) {
      const ULONG s = f.dstSel[c];
      if (s == 7) continue;
      if (s == 6) return Fault(ShaderFaultCode::kBadOperand, at, w, 4, "destination select 6");
      Gpr(l, f.dstGpr, c) = s < 4 ? U(out[s]) : s == 5 ? kOne : 0;
    }
    if (sf.keyed) killed_ |= ULONGLONG{1} << l;
  }
  // Lanes that the sampler reported as keyed go out together after the loop. Their registers have
  // been written, but they run no further.
  active_ &= ~killed_;
  return true;
}

bool Machine::RunExport(const CfRecord& cf, ULONG at, const ULONG* w) {
  const ULONG op = cf.opcode;
  if (op == (first_ ? 36u : 80u)) return ScratchExport(cf, at, w);
  bool memory = false, final = false;
  if (first_) {
    if (op == 39) {
    } else if (op == 40) final = true;
    else if (op == 38) memory = true;
    else if (op >= 32 && op <= 37) return Fault(ShaderFaultCode::kNotModelled, at, w, 2, "export opcode %lu not modelled", (unsigned long)op);
    else return Fault(ShaderFaultCode::kUnknownCfOpcode, at, w, 2, "unknown export opcode %lu", (unsigned long)op);
  } else {
    if (op == 83) {
    } else if (op == 84 || (op == 94 && enc_ == ShaderEncoding::D)) final = true;
    else if (op == 82) memory = true;
    else if ((op >= 64 && op <= 80) || op == 86 || op == 87 || (op >= 88 && op <= 90) || op == 92)
      return Fault(ShaderFaultCode::kNotModelled, at, w, 2, "export opcode %lu not modelled", (unsigned long)op);
    else return Fault(ShaderFaultCode::kUnknownCfOpcode, at, w, 2, "unknown export opcode %lu", (unsigned long)op);
  }
  // One mask serves the whole burst and is stored with each export, so a reader can tell lanes
  // that exported zeros from lanes that did not export.
  const ULONGLONG lanes = active_ & ~killed_;
  // The burst field counts the extra registers: rwGpr 3, array base 0 and burst 2 export registers
  // 3, 4 and 5 to indices 0, 1 and 2, each as its own record.
  for (ULONG b = 0; b <= cf.burstCount; ++b) {
    const ULONG reg = cf.rwGpr + b;
    if (reg >= kShaderGprs) return Fault(ShaderFaultCode::kBadOperand, at, w, 2, "export register %lu", (unsigned long)reg);
    ShaderExport e;
    e.type = cf.exportType;
    e.index = cf.arrayBase + b;
    e.finalExport = final;
    e.laneMask = lanes;
    if (memory) {
      e.kind = ExportKind::kMemory;
    } else if (cf.exportType == 1) {
      e.kind = ExportKind::kPosition;
      // Position slots are numbered from 60 in the word and from 0 in the result, so 61 becomes 1.
      e.index = e.index >= 60 ? e.index - 60 : e.index;
    } else if (cf.exportType == 2) {
      e.kind = ExportKind::kParameter;
    } else if (cf.exportType == 0 && run_.stage == ShaderStage::kPixel) {
      // In a pixel program, index 61 of this type is the depth output and other indices are colour
      // outputs.
      e.kind = e.index == 61 ? ExportKind::kDepth : ExportKind::kPixel;
    } else {
      return Fault(ShaderFaultCode::kBadOperand, at, w, 2, "export type %lu in a %s program", (unsigned long)cf.exportType,
                   run_.stage == ShaderStage::kPixel ? "pixel" : "vertex");
    }
    e.values.assign(size_t(run_.laneCount) * 4, 0);
    if (!memory) {
      for (ULONG c = 0; c < 4; ++c)
        if (cf.sel[c] == 6) return Fault(ShaderFaultCode::kBadOperand, at, w, 2, "export select 6");
      for (ULONG l = 0; l < run_.laneCount; ++l) {
        if (!((lanes >> l) & 1)) continue;
        for (ULONG c = 0; c < 4; ++c) {
          const ULONG s = cf.sel[c];
          e.values[l * 4 + c] = s < 4 ? Gpr(l, reg, s) : s == 5 ? kOne : 0;
        }
      }
    }
    res_->exports.push_back(std::move(e));
    ++res_->counts.exports;
  }
  return true;
}

// The scratch export: registers rwGpr .. rwGpr + burst and consecutive elements from the array
// base, offset by the index register's x in the indexed types (1 and 3); only the masked
// components move. Types 0 and 1 write. Types 2 and 3 read the elements back into the registers
// on the first encoding, whose kinds have no scratch fetch; elsewhere they write and ask for an
// acknowledgement, which the model gives at once.
bool Machine::ScratchExport(const CfRecord& cf, ULONG at, const ULONG* w) {
  if (cf.elemSize != 3)
    return Fault(ShaderFaultCode::kNotModelled, at, w, 2, "scratch element size %lu not modelled", (unsigned long)cf.elemSize);
  const bool indexed = (cf.exportType & 1) != 0, read = enc_ == ShaderEncoding::A && (cf.exportType & 2) != 0;
  const ULONGLONG lanes = active_ & ~killed_;
  for (ULONG l = 0; l < run_.laneCount; ++l) {
    if (!((lanes >> l) & 1)) continue;
    // The mask keeps the register number within a lane's registers, which holds as long as
    // kShaderGprs is a power of two.
    const LONG index = indexed ? LONG(Gpr(l, cf.indexGpr & (kShaderGprs - 1), 0)) : 0;
    for (ULONG b = 0; b <= cf.burstCount; ++b) {
      const LONG e = LONG(cf.arrayBase + b) + index;
      const ULONG reg = cf.rwGpr + b;
      if (reg >= kShaderGprs) return Fault(ShaderFaultCode::kBadOperand, at, w, 2, "scratch export register %lu", (unsigned long)reg);
      // The subtraction is unsigned, so an element below the base wraps to a huge number and fails
      // the same test as one above the end: base 4 with index -1 gives element 3, and 3 - 4 is out
      // of range. The size field holds the element count less one.
      if (e < 0 || ULONG(e) - cf.arrayBase > cf.arraySize + cf.burstCount)
        return Fault(ShaderFaultCode::kBadOperand, at, w, 2, "scratch element %ld outside the array of %lu from %lu", (long)e,
                     (unsigned long)cf.arraySize + 1, (unsigned long)cf.arrayBase);
      ULONG* el = ScratchElement(ULONG(e), l);
      for (ULONG c = 0; c < 4; ++c)
        if ((cf.compMask >> c) & 1) (read ? Gpr(l, reg, c) : el[c]) = read ? el[c] : Gpr(l, reg, c);
    }
  }
  ++res_->counts.exports;
  return true;
}

// The scratch read (memory fetch opcode 2, operation 0): element array base + the address
// register's selected channel when indexed, into the destination by its selects.
bool Machine::ScratchRead(ULONG at, const ULONG* w) {
  MemReadRecord m;
  DecodeMemReadWord(w, &m);
  if (m.elemSize != 3 || m.burstCount != 0 || m.srcRel || m.dstRel)
    return Fault(ShaderFaultCode::kNotModelled, at, w, 4, "scratch read form not modelled");
  for (ULONG c = 0; c < 4; ++c)
    if (m.dstSel[c] == 6) return Fault(ShaderFaultCode::kBadOperand, at, w, 4, "destination select 6");
  for (ULONG l = 0; l < run_.laneCount; ++l) {
    if (!((active_ >> l) & 1)) continue;
    // The address register counts as a signed number of elements and is added to the base, so a
    // negative one can fall below the array; the next test catches that.
    const LONG e = LONG(m.arrayBase) + (m.indexed ? LONG(Gpr(l, m.srcGpr, m.srcSel)) : 0);
    if (e < 0 || ULONG(e) - m.arrayBase > m.arraySize)
      return Fault(ShaderFaultCode::kBadOperand, at, w, 4, "scratch element %ld outside the array of %lu from %lu", (long)e,
                   (unsigned long)m.arraySize + 1, (unsigned long)m.arrayBase);
    // An element that was not written before reads as 0, since the scratch memory is grown with
    // zeros on demand.
    const ULONG* el = ScratchElement(ULONG(e), l);
    ULONG v[4];
    for (ULONG c = 0; c < 4; ++c) v[c] = m.dstSel[c] < 4 ? el[m.dstSel[c]] : m.dstSel[c] == 5 ? kOne : 0;
    for (ULONG c = 0; c < 4; ++c)
      if (m.dstSel[c] != 7) Gpr(l, m.dstGpr, c) = v[c];
  }
  return true;
}

}  // namespace

// Clears the caller's result and runs a fresh machine, so nothing carries over from one run to the
// next. The machine keeps references to both arguments for the length of the call only. A false
// return means that the result's fault has been filled in.
bool RunShader(const ShaderRun& run, ShaderResult* result) {
  *result = ShaderResult{};
  Machine m(run, result);
  return m.Run();
}

}  // namespace sim::gpu
