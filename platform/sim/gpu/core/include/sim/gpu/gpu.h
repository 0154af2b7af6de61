// The GPU model's command processor: consumes command buffers in order (host buffers that a ring
// or a submission hands over, and indirect buffers read from GPU memory), decodes type-0, type-2
// and type-3 packets, keeps the family's register file, carries out the register loads and
// shadowing, result writes, memory writes, waits, predication and indirect calls, and records
// draws and copies with the state in force. What it cannot carry out is a model fault.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/gpu/fault.h"
#include "sim/gpu/gpu_memory.h"
#include "sim/gpu/register_file.h"
#include "sim/gpu/surface_layout.h"
#include "win/types.h"

namespace sim::gpu {

// A draw packet as decoded, with the state it was drawn with.
struct DrawRecord {
  ULONG opcode = 0;
  ULONG primitiveType = 0;  // config register 0x2256 at the draw
  ULONG indexType = 0;      // the last INDEX_TYPE: 0 16-bit, 1 32-bit indices
  ULONG instances = 1;      // the last NUM_INSTANCES
  ULONG count = 0;          // indices, or vertices of an auto-index draw
  ULONG baseVertex = 0;     // the index offset, context register 258 (after the maximum and minimum index)
  ULONG initiator = 0;
  bool predicated = false;  // header bit 0
  ULONGLONG indexAddress = 0;     // DRAW_INDEX
  std::vector<ULONG> immediate;   // DRAW_INDEX_IMMEDIATE: the packed index words
  std::shared_ptr<const RegisterFile> state;
  std::string buffer;
  ULONG offset = 0;
};

// A copy or fill a DMA packet or the ring's rectangle packets ask for, as written.
struct CopyRecord {
  std::vector<ULONG> words;  // the payload as written
  std::string buffer;
  ULONG offset = 0;
};

struct GpuCounts {
  ULONGLONG buffers = 0, indirectBuffers = 0;
  ULONGLONG packets = 0;  // every header, fillers included
  ULONGLONG registerWrites = 0;
  ULONGLONG registerLoads = 0;   // entries a LOAD packet read from memory
  ULONGLONG shadowWrites = 0;    // entries copied to a shadow area
  ULONGLONG draws = 0, copies = 0, waits = 0, events = 0, syncs = 0;
  ULONGLONG skippedDwords = 0;   // by predication
  ULONGLONG bytesWritten = 0, bytesRead = 0;  // by packets and shadow copies, buffer fetches not included
  ULONGLONG resultWrites = 0;    // end-of-pipe and count writes that reached memory
  ULONGLONG copiedBytes = 0;     // moved by the copies (DMA packets, the copy registers, the DMA engine)
  ULONGLONG faults = 0;
};

class Gpu {
 public:
  explicit Gpu(ULONG family = 8);
  // A new family starts from a cleared register file. Families 3 to 5 are earlier boards of which
  // the model keeps only the copy unit (its registers 456-458, through WriteCopyRegister).
  void SetFamily(ULONG family);
  ULONG Family() const { return registers_.Family(); }

  GpuMemory& Memory() { return memory_; }
  const RegisterFile& Registers() const { return registers_; }

  // Runs a buffer the host holds; false when it ended with a fault. `name` names it in faults.
  bool Execute(const ULONG* words, size_t count, const std::string& name);
  // Runs `dwords` dwords read from GPU memory at the address.
  bool ExecuteAt(ULONGLONG address, ULONG dwords, const std::string& name);
  // Runs a buffer of the DMA engine's packets (linear and tiled copies, semaphores: a signal writes
  // 1 to its dword, a wait passes on 1 and clears it).
  bool ExecuteDma(const ULONG* words, size_t count, const std::string& name);

  // On: a wait that cannot pass yet (a memory wait of a top-level buffer, a DMA semaphore wait)
  // ends the buffer there with no fault, for the caller to run the rest once another engine has
  // run; off (the default): it is an endless wait, a fault. BlockedAt: the dword offset of that
  // wait in the last buffer run, kNotBlocked when it was not stopped so.
  static constexpr size_t kNotBlocked = ~size_t{0};
  void SetBlockOnWait(bool on) { blockOnWait_ = on; }
  size_t BlockedAt() const { return blockedAt_; }
  // A register write that reaches the board outside a command buffer (an aperture write, a ring's
  // register write the stand-in keeps): the copy unit's registers (and family 6's rectangle-path
  // surface registers) are kept and its count or command register starts the copy; other registers
  // are left alone. False when the copy faulted.
  bool WriteCopyRegister(ULONG reg, ULONG value, const std::string& name);

  // The board's tiling, for the tiled surfaces the DMA engine names by mode and size only.
  void SetTiling(const TilingConfig& tiling) { tiling_ = tiling; }
  const TilingConfig& Tiling() const { return tiling_; }

  // Off: a fault skips its packet and the buffer goes on (the stand-ins that give the model only
  // the memory their tests read use it); on (the default): the fault ends the buffer.
  void SetStopOnFault(bool on) { stopOnFault_ = on; }
  // Packets one top-level buffer may run, indirect buffers included.
  void SetStepBudget(ULONGLONG packets) { budget_ = packets; }
  // The GPU this model is, for PRED_EXEC's select mask.
  void SetGpuIndex(ULONG index) { gpuIndex_ = index; }
  // Polls a wait makes before it is an endless wait.
  void SetWaitPolls(ULONG polls) { waitPolls_ = polls ? polls : 1; }

  // Result writes: each count event writes every render backend's running count (bit 63 set) at
  // address + 16 b, then adds that backend's count; backends in `unwritten` are left as they are.
  void SetOcclusionCounts(std::vector<ULONGLONG> perBackend, ULONG unwritten = 0);
  // The samples a draw let through every test: they add to the first written backend's running
  // count, so a query around draws reads what really passed (the draw stage calls it).
  void CountPassedSamples(ULONGLONG samples);
  // Each timestamp write (end-of-pipe data select 3) stores `next`, then advances it by `step`.
  void SetTimestamps(ULONGLONG next, ULONGLONG step) { stamp_ = next, stampStep_ = step; }
  // Delayed: result writes wait for FlushResults, so readers see results not yet written.
  void SetDelayResults(bool on) { delay_ = on; }
  void FlushResults();

  // Register writes and reads of type-0 packets and register waits outside the config and
  // context banks (a ring's own registers, display status); false: the model does not know it.
  using ApertureWrite = std::function<bool(ULONG reg, ULONG value)>;
  using ApertureRead = std::function<bool(ULONG reg, ULONG& value)>;
  void SetAperture(ApertureWrite write, ApertureRead read) {
    apertureWrite_ = std::move(write), apertureRead_ = std::move(read);
  }

  // Carries out each draw when it is met, with the register file in force; false: a model fault
  // (kind `draw`) with the text it gives. Without one, draws are only recorded.
  using DrawHandler = std::function<bool(const DrawRecord& draw, const RegisterFile& registers, std::string& why)>;
  void SetDrawHandler(DrawHandler handler) { drawHandler_ = std::move(handler); }

  const std::vector<Fault>& Faults() const { return faults_; }
  void ClearFaults() { faults_.clear(); }
  // Draws and copies kept (each draw holds a snapshot of the register file); later ones are only
  // counted until ClearRecords.
  void SetRecordLimit(size_t records) { recordLimit_ = records; }
  const std::vector<DrawRecord>& Draws() const { return draws_; }
  const std::vector<CopyRecord>& Copies() const { return copies_; }
  void ClearRecords() { draws_.clear(), copies_.clear(); }
  const GpuCounts& Counts() const { return counts_; }
  // Opcode -> packets run, type 3 only.
  const std::vector<ULONGLONG>& OpcodeCounts() const { return opcodes_; }
  // The CONTEXT_CONTROL words in force and the shadow area of each state kind (0 when unnamed).
  ULONG LoadControl() const { return loadWord_; }
  ULONG ShadowControl() const { return shadowWord_; }
  ULONGLONG ShadowArea(int kind) const { return kind >= 0 && kind < 8 ? shadowArea_[kind] : 0; }
  ULONGLONG ScratchBase() const { return scratchBase_; }

 private:
  struct Buffer;
  bool Run(Buffer& b);
  bool Packet3(Buffer& b, ULONG header, const ULONG* p, ULONG n);
  bool WriteRegister(Buffer& b, ULONG absolute, ULONG value);
  bool WriteBank(Buffer& b, Bank bank, ULONG index, ULONG value);
  bool StoreBank(Buffer& b, Bank bank, ULONG index, ULONG value);
  bool ReadRegister(Buffer& b, ULONG reg, ULONG& value);
  bool Load(Buffer& b, Bank bank, const ULONG* p, ULONG n);
  bool Wait(Buffer& b, const ULONG* p);
  bool Result(Buffer& b, ULONGLONG address, const void* data, ULONG bytes);
  bool Nested(Buffer& b, ULONGLONG address, ULONG dwords);
  bool Draw(Buffer& b, ULONG header, const ULONG* p, ULONG n);
  // The copies (copy_engine.cpp).
  struct Transfer;
  bool CpDma(Buffer& b, const ULONG* p);
  bool RegisterDma(Buffer& b);
  struct RectSide;
  bool RectPacket(Buffer& b, ULONG opcode, const ULONG* p);
  bool RectElements(Buffer& b, const std::string& what, const RectSide& side, ULONG position, ULONG width,
                    ULONG height, ULONG element, std::vector<BYTE*>& elements);
  bool Move(Buffer& b, const Transfer& t);
  bool DmaCopy(Buffer& b, const ULONG* p, ULONG n);
  bool DmaTiledCopy(Buffer& b, const ULONG* p, ULONG n);
  bool DmaSemaphore(Buffer& b, const ULONG* p);
  bool Fail(Buffer& b, FaultKind kind, std::string what, ULONG reg = 0, ULONGLONG address = 0);

  RegisterFile registers_;
  ULONG earlyUnit_[2] = {};  // families 3 to 5: the copy unit's source and destination (low 32 bits)
  GpuMemory memory_;
  TilingConfig tiling_;
  bool moving_ = false;  // a transfer whose destination is the copy registers does not start another
  bool blockOnWait_ = false;
  size_t blockedAt_ = kNotBlocked;
  bool stopOnFault_ = true;
  ULONGLONG budget_ = 1u << 20;
  ULONG gpuIndex_ = 0;
  ULONG waitPolls_ = 64;
  ULONG loadWord_ = 0, shadowWord_ = 0;
  ULONGLONG shadowArea_[8] = {};
  bool shadowNamed_[8] = {};
  ULONGLONG scratchBase_ = 0;
  ULONG indexType_ = 0, instances_ = 1;
  std::vector<ULONGLONG> occlusion_, occlusionTotals_;
  ULONG unwritten_ = 0;
  ULONGLONG stamp_ = 0x1000, stampStep_ = 0x100;
  bool delay_ = false;
  struct Pending {
    ULONGLONG address;
    std::vector<BYTE> bytes;
  };
  std::vector<Pending> pending_;
  ApertureWrite apertureWrite_;
  ApertureRead apertureRead_;
  DrawHandler drawHandler_;
  std::shared_ptr<const RegisterFile> snapshot_;
  std::vector<Fault> faults_;
  std::vector<DrawRecord> draws_;
  std::vector<CopyRecord> copies_;
  GpuCounts counts_;
  std::vector<ULONGLONG> opcodes_ = std::vector<ULONGLONG>(256, 0);
  size_t recordLimit_ = 1024;
  ULONGLONG steps_ = 0;  // of the current top-level buffer
  int depth_ = 0;
  ULONG scanReads_ = 0;
};

}  // namespace sim::gpu
