// memqueue on the simulated board: load the image (next to accel3d when it is built), open a
// context, which creates the device, and show the chip the device selected and its pools.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "cmmqs_chip.h"
#include "cmmqs_chip_ops.h"
#include "cmmqs_client.h"
#include "cmmqs_context.h"
#include "cmmqs_device.h"
#include "cmmqs_memory_manager.h"
#include "cmmqs_pool.h"
#include "cmmqs_queue_server.h"
#include "cmmqs_ring.h"
#include "cmmqs_surface_ops.h"
#include "cmmqs_surface_start.h"
#include "cmmqs_window.h"
#include "demo.h"
#include "eng/eng.h"
#include "eng/eng_window.h"
#include "sim/displaydrv_memqueue.h"
#include "sim/miniport.h"

namespace {

// The miniport is constructed with this handle and both contexts are opened with it. The code here
// only passes the value on and does not dereference it.
HANDLE const kMiniportDevice = reinterpret_cast<HANDLE>(0x4D51);

// These ids go to ProcAs, which is told the signature separately. The compiler cannot check that
// an id and a function type belong together, so each constant must stay paired with its own alias
// below.
constexpr ULONG kAllocMem = 25;
constexpr ULONG kFreeMem = 33;
using AllocMemFn = void*(STDCALL*)(void*, void*, ULONG, ULONG, ULONG, ULONG);
using FreeMemFn = ULONG(STDCALL*)(void*, ULONG, void*, ULONG);
constexpr ULONG kOpenClient = 20;
constexpr ULONG kCloseClient = 23;
using OpenClientFn = ULONG(STDCALL*)(void*, const CmmqsOpenClientRequest*, CmmqsOpenClientReply*);
using CloseClientFn = ULONG(STDCALL*)(void*, const CmmqsCloseClientRequest*);

// A second context on the same adapter shares the device; a client opens on the first.
void SecondContextAndClient(sim::MemqueueDriver& driver, const sim::Board& board, void* context) {
  // Opened while the first context is still open, which is what lets the two be compared: the new
  // context's device pointer is checked against the one the driver already holds.
  void* second = driver.OpenContext(board, kMiniportDevice);
  auto* device = static_cast<CmmqsDevice*>(driver.Device());
  std::printf("   second context %s the device; contexts on it: %u\n",
              second && static_cast<CmmqsContext*>(second)->device == device ? "shares" : "does not share",
              device->contextList->contexts.count);
  CmmqsOpenClientRequest rq{32, 2u << 8, 0, 0, 0, {}};
  CmmqsOpenClientReply rp{32, 0, 0, 0, {}};
  ULONG status = driver.ProcAs<OpenClientFn>(kOpenClient)(context, &rq, &rp);
  std::printf("   procedure 20: client handle %u, flags 0x%X, status %u\n", rp.handle, rp.flags, status);
  // The handle comes from the reply of procedure 20, and the close goes through the same context
  // that opened the client.
  CmmqsCloseClientRequest close{32, 0, rp.handle, {}};
  std::printf("   procedure 23: client closed, status %u\n", driver.ProcAs<CloseClientFn>(kCloseClient)(context, &close));
  // CloseContext returns true when the device went away with the context. The first context is
  // still open here, so false, printed as "yes", is the expected result. The closing of the last
  // context in RunMemqueue reads the same result the other way round.
  if (second) std::printf("   second context closed, device kept: %s\n", driver.CloseContext(second) ? "no" : "yes");
}

constexpr ULONG kEscape = 68;
// The escape dispatcher and the memory-manager call share one signature: a code, the input size
// and buffer, then the output size and buffer. Only the meaning of the code differs.
constexpr ULONG kMemoryManagerCall = 124;
using EscapeFn = ULONG(STDCALL*)(void*, ULONG, ULONG, void*, ULONG, void*);
// Success value of the two dispatchers called through EscapeFn. The procedures called directly
// differ: 70, 77 and 79 report success as 0, so the two kinds of result must not be tested alike.
constexpr ULONG kSuccess = 0x7FFFFFFF;

// A surface's road through the memory-manager call: a client, a Frame Buffer surface described,
// a CPU lock through the escape dispatcher, the free.
void SurfaceThroughOperations(const sim::MemqueueDriver& driver, void* context) {
  auto call = driver.ProcAs<EscapeFn>(kMemoryManagerCall);
  auto escape = driver.ProcAs<EscapeFn>(kEscape);
  CmmqsOpenClientRequest open{32, 2u << 8, 0, 0, 0, {}};
  CmmqsOpenClientReply client{};
  // Every later request carries the client's handle, so nothing can follow without one. Returning
  // here leaves nothing to undo.
  if (call(context, 1, sizeof open, &open, sizeof client, &client) != kSuccess) {
    std::printf("   operation 1: no client\n");
    return;
  }
  // Value initialisation zeroes the fields that are not set below, so the request carries no stray
  // stack contents.
  CmmqsAllocSurfaceRequest alloc{};
  alloc.size = sizeof alloc;
  // The value is 0x101. The pool class sits in the low four bits, which is why the printout below
  // masks the returned flags with 0xF to show the class that was given.
  alloc.flags = 0x100 | 1;  // pool class 1: the Frame Buffer
  alloc.client = client.handle;
  alloc.format = 6;  // 32 bits per element
  alloc.width = 640;
  alloc.height = 480;
  CmmqsSurfaceDescription d{};
  ULONG answer = call(context, 0x19, sizeof alloc, &alloc, sizeof d, &d);
  std::printf("   operation 0x19: answer 0x%08X, surface %u: pool class %u, GPU address 0x%llX, pitch %u bytes\n",
              answer, d.handle, d.flags & 0xF, d.gpuAddress, d.pitch);
  // Lock and free need a surface handle, so they are tied to a successful allocation. The client
  // is closed after this block in either case.
  if (answer == kSuccess) {
    // One record serves two escapes. It goes to 0x600412 for the CPU address and again to
    // 0x600413, which has no reply buffer. Both come before operation 4, while the handle still
    // names a surface.
    CmmqsLockRequest lock{16, client.handle, d.handle, 1};
    CmmqsLockReply locked{};
    answer = escape(context, 0x600412, sizeof lock, &lock, sizeof locked, &locked);
    std::printf("   escape 0x600412: answer 0x%08X, CPU address 0x%X\n", answer, locked.address);
    escape(context, 0x600413, sizeof lock, &lock, 0, nullptr);
    CmmqsSurfaceRequest free{48, 4, client.handle, d.handle, 0, {}};
    std::printf("   operation 4: surface freed, answer 0x%08X\n", call(context, 4, sizeof free, &free, 0, nullptr));
  }
  // Outside the success branch, so the client opened by operation 1 is closed even when no surface
  // was made.
  CmmqsCloseClientRequest close{32, 0, client.handle, {}};
  call(context, 2, sizeof close, &close, 0, nullptr);
}

constexpr ULONG kStartSurfaceManager = 119;
using StartFn = ULONG(STDCALL*)(void*, const ULONG*, ULONG*);

// The display driver's start of the surface manager: a 340-byte request naming the context and a
// 1 MB primary; the reply's primary, and the microcode versions the chip loaded.
void StartSurfaceManager(const sim::MemqueueDriver& driver, void* context, CmmqsDevice* device) {
  // The sizes and offsets are in bytes while the arrays count ULONGs, hence the divisions by 4:
  // the 340-byte request is 85 words. The initialisers zero all words that are not filled in
  // below.
  ULONG rq[CMMQS_START_REQUEST_SIZE / 4] = {};
  ULONG rp[CMMQS_START_REPLY_SIZE / 4] = {};
  // The request keeps its size in word 7, at byte 28, while the reply keeps its size in word 0.
  // Both are filled in by the caller before the call.
  rq[7] = CMMQS_START_REQUEST_SIZE;
  rp[0] = CMMQS_START_REPLY_SIZE;
  rq[CMMQS_START_REVISION_OFFSET / 4] = 1296;
  rq[CMMQS_START_AVAILABILITY_OFFSET / 4] = 1u << 10;
  rq[CMMQS_START_DISPLAY / 4] = 1;
  rq[CMMQS_START_PRIMARY_SIZE / 4] = 0x100000;
  // The field is one 32-bit word, so the context pointer must fit into 32 bits to arrive whole.
  rq[CMMQS_START_CONTEXT / 4] = static_cast<ULONG>(reinterpret_cast<uintptr_t>(context));
  // The first argument is the device, not the context as in most other calls here; the context
  // travels inside the request.
  ULONG status = driver.ProcAs<StartFn>(kStartSurfaceManager)(device, rq, rp);
  ULONGLONG size = 0, address = 0;
  // The 64-bit values lie at bytes 16 and 32 of the reply. Copying them with memcpy avoids reading
  // a ULONG array through a pointer to a wider type, which would break the aliasing rules and
  // could ask for more alignment than the array has.
  std::memcpy(&size, reinterpret_cast<const BYTE*>(rp) + 16, sizeof size);
  std::memcpy(&address, reinterpret_cast<const BYTE*>(rp) + 32, sizeof address);
  std::printf("   procedure 119: status %u, primary %llu bytes at GPU address 0x%llX\n", status, size, address);
  if (device->chip)
    std::printf("   microcode loaded: engine version 0x%X, parser version 0x%X\n", device->chip->meVersion,
                device->chip->pfpVersion);
}

// The chip the device started on the board: its class, line and ring; then the ring is started,
// one NOP submitted through the ring's own operations, and the packets the miniport's command
// processor consumed are shown with the read pointer it wrote back.
void RingOnTheBoard(CmmqsDevice* device, sim::Miniport& miniport) {
  CmmqsChip* chip = device->chip;
  // The tests run from left to right, so each pointer is known to be set before it is followed.
  // The write-back block is needed as well, because the indices printed at the end are read from
  // it.
  if (!chip || !chip->ring || !chip->ring->base || !chip->writeBack) {
    std::printf("   chip: no ring placed\n");
    return;
  }
  CmmqsRing* ring = chip->ring;
  // Indexed by the chip's line: 0, 1 and 2 give A, B and C. The remainder by 3 keeps other values
  // inside the array, so 3 would print A.
  const char lines[] = {'A', 'B', 'C'};
  // The class's name is the one the image logged when it selected the class.
  std::string name = "?";
  // The loop does not stop at a match, so the last matching log line decides. With no match the
  // name stays "?".
  for (const std::string& line : miniport.LogLines())
    if (line.find("chip family") != std::string::npos && line.rfind(": ") != std::string::npos) {
      // Takes the text after the last colon and space, so a line ending in "chip family: X" and a
      // newline gives X once the newline is dropped. The outer test has made sure that the
      // separator exists.
      name = line.substr(line.rfind(": ") + 2);
      if (!name.empty() && name.back() == '\n') name.pop_back();
    }
  std::printf("   chip: class %u (%s), line %c, ring %u dwords at GPU address 0x%llX, write-back block at 0x%llX\n",
              static_cast<unsigned>(chip->chipClass), name.c_str(), lines[static_cast<unsigned>(chip->line) % 3],
              ring->sizeDwords,
              static_cast<unsigned long long>(chip->ringGpuAddress),
              static_cast<unsigned long long>(chip->writeBackGpuAddress));
  // The ring is started first, then the write-back of its read pointer is enabled. Both must
  // precede the submission, since the read pointer shown afterwards comes from the write-back
  // block in memory.
  chip->ops[kChipStartRing](chip, 0, 0);
  chip->ops[kChipEnableReadPointerWriteBack](chip, 0, 0);
  sim::RingProcessor& processor = miniport.Processor();
  // Drops the packets recorded so far, such as those from starting the ring, so that the list
  // printed below belongs to the NOP submission.
  processor.ClearConsumed();
  auto* ops = static_cast<const CmmqsRingOps*>(ring->header.ops);
  // Asks for room for two dwords and gets the place to write them, or null when they do not fit.
  // Exactly the reserved two are written before submit.
  ULONG* at = ops->reserve(ring, 2);
  if (!at) {
    std::printf("   ring: no room for a NOP\n");
    return;
  }
  // The top two bits make it a type 3 packet, and bits 8 to 15 hold the opcode 0x10, which the
  // printout below extracts with a shift by 8 and a mask. The zero count field means one payload
  // dword follows.
  at[0] = 0xC0001000;  // a two-dword NOP
  at[1] = 0;
  // Submit is given the end of the packet, one past the last dword written, not its start.
  ops->submit(ring, at + 2, false);
  std::printf("   ring: one NOP submitted, write index %u, read pointer %u\n", chip->writeBack->writeIndex,
              chip->writeBack->readPointer);
  // Type 2 packets are one-dword padding. They are counted rather than listed, so the NOP stays
  // visible among them.
  unsigned fillers = 0;
  for (const sim::RingPacket& p : processor.Consumed()) {
    if (p.type == 2) {
      ++fillers;
      continue;
    }
    std::printf("   command processor: dword %u, header 0x%08X, %u dwords%s\n", p.offset, p.header, p.dwords,
                ((p.header >> 8) & 0xFF) == sim::kOpcodeNop ? " (NOP)" : "");
  }
  std::printf("   command processor: %u fillers to the 64-byte boundary%s%s\n", fillers,
              processor.Error().empty() ? "" : ", stopped: ", processor.Error().c_str());
}

// Window tracking: the desktop shows one window whose client area is cut in two by a window of
// another program; procedure 27 tracks it, the engine's notifications give its visible
// rectangles, procedure 78 attaches it to the queue list, and a submitted buffer runs once per
// visible rectangle behind its scissor.
void TrackedWindowSubmission(const sim::MemqueueDriver& driver, void* context, CmmqsDevice* device,
                             sim::Miniport& miniport, ULONG list) {
  using SetWindowFn = BOOL(STDCALL*)(ULONG, void*, HANDLE);
  using AttachFn = ULONG(STDCALL*)(void*, const ULONG*);
  using BufferFn = ULONG(STDCALL*)(void*, CmmqsQueueBufferRequest*);
  using CurrentFn = ULONG(STDCALL*)(CmmqsDevice*, void*);
  // The same number appears again as the last word of the attach request and in a printout. If it
  // changes, all of them must change together.
  HANDLE const window = reinterpret_cast<HANDLE>(0x700);
  auto* ctx = static_cast<CmmqsContext*>(context);
  CmmqsSurfaceManager* m = device->surfaceManager;
  // The primary is made by procedure 119, so StartSurfaceManager has to run before this step.
  if (!m || !m->primary) {
    std::printf("   window tracking: no primary surface\n");
    return;
  }
  // The display driver names its primary in context element 2 and makes the context current.
  ctx->values[2] = m->primary->handle;
  // The same display number that the start request carried. It is set, like the primary's handle,
  // before procedure 30 makes the context current.
  ctx->displayIndex = 1;
  // Procedure 30 takes the device first and the context second, unlike the procedures that start
  // with the context.
  driver.ProcAs<CurrentFn>(30)(device, context);
  // The client area is 400 by 300. The covering window hides x from 250 to 350 over the full
  // height, which leaves two parts of 150 by 300 each.
  const RECTL client{100, 100, 500, 400};
  const RECTL parts[2] = {{100, 100, 250, 400}, {350, 100, 500, 400}};
  // The test engine must know the window's shape before procedure 27 looks at the window and
  // before the notifications below are sent.
  EngTestSetWindow(window, &client, parts, 2);
  BOOL tracked = driver.ProcAs<SetWindowFn>(27)(0, context, window);
  std::printf("   procedure 27: window 0x%X tracked: %s\n", 0x700u, tracked ? "yes" : "no");
  if (!tracked) return;
  // Sent only after procedure 27 has tracked the window, and before the visible rectangles are
  // read from the tracked entry. The client region change comes first and the end of the change
  // second.
  EngTestFireWindowChange(window, WOC_RGN_CLIENT);
  EngTestFireWindowChange(window, WOC_CHANGED);
  for (auto* w = static_cast<CmmqsTrackedWindow*>(m->trackedWindows.first); w; w = w->next)
    for (ULONG i = 0; i < w->visible.count; ++i) {
      const CmmqsRect4& r = w->visible.rects[i];
      std::printf("   visible rectangle %u: (%d, %d) - (%d, %d)\n", i + 1, r.left, r.top, r.right, r.bottom);
    }
  // Word 2 names the queue list and word 3 the window. The list must still be open, which is why
  // the caller closes it only after this function returns.
  const ULONG attach[4] = {32, 0, list, 0x700};
  std::printf("   procedure 78: window attached to queue list %u, status %u\n", list,
              driver.ProcAs<AttachFn>(78)(context, attach));
  CmmqsQueueBufferRequest rq{};
  rq.size = sizeof rq;
  rq.queue = list;
  rq.bytes = 16;
  // Zero is success. Only then does the request hold a CPU address that may be written through.
  if (driver.ProcAs<BufferFn>(70)(context, &rq) != 0) return;
  auto* words = reinterpret_cast<ULONG*>(static_cast<uintptr_t>(rq.cpuAddress));
  // Two header and value pairs fill the 16 requested bytes exactly, laid out as in QueueSubmission
  // but with other values, so the two submissions can be told apart.
  words[0] = 0x00001000;
  words[1] = 0x9ABC;
  words[2] = 0x00001001;
  words[3] = 0xDEF0;
  miniport.Processor().ClearConsumed();
  // A fresh request, so none of the fields that procedure 70 filled in are sent back. Only the
  // buffer's handle is carried over from it, along with the number of bytes used.
  CmmqsQueueBufferRequest submit{};
  submit.size = sizeof submit;
  submit.queue = list;
  submit.buffer = rq.bufferOut;
  submit.bytes = 16;
  ULONG status = driver.ProcAs<BufferFn>(79)(context, &submit);
  std::printf("   procedure 79: clipped submission, status 0x%X, timestamp %lld\n", status,
              static_cast<long long>(submit.timestamp));
  // One entry is expected per visible rectangle. Each scissor word packs y in the upper 16 bits
  // and x in the low 15, so 0x019000FA prints as (250, 400). The mask keeps bit 15 out of x.
  for (const sim::ExecutedBuffer& e : miniport.Processor().Executed())
    std::printf("   command processor: indirect buffer at 0x%llX, %u dwords, scissor (%u, %u) - (%u, %u)\n",
                static_cast<unsigned long long>(e.gpuAddress), e.dwords, e.topLeft & 0x7FFF, e.topLeft >> 16,
                e.bottomRight & 0x7FFF, e.bottomRight >> 16);
  // Tells the tracker that the window is gone while the queue list it was attached to is still
  // open. The count is read afterwards to show whether the entry left the list.
  EngTestFireWindowChange(window, WOC_DELETE);
  std::printf("   window closed: tracked windows %u\n", m->trackedWindows.count);
}

// The queue server's command buffers: start the server (54), open a queue list (77), allocate a
// buffer (70), write two register writes into it, submit it (79) and read the retired stamp back
// once the board's command processor ran it; then the list goes (84).
void QueueSubmission(const sim::MemqueueDriver& driver, void* context, CmmqsDevice* device, sim::Miniport& miniport) {
  using StartServerFn = ULONG(STDCALL*)(void*, ULONG*);
  using OpenListFn = ULONG(STDCALL*)(void*, ULONG*, ULONG);
  using BufferFn = ULONG(STDCALL*)(void*, CmmqsQueueBufferRequest*);
  using CloseListFn = ULONG(STDCALL*)(void*, ULONG);
  // Ten ULONGs are 40 bytes, the size given in the first word; the other nine are zero. Procedure
  // 54 answers nonzero for success, the opposite of the status values that follow.
  ULONG start[10] = {40};
  std::printf("   procedure 54: queue server started: %s\n", driver.ProcAs<StartServerFn>(54)(context, start) ? "yes" : "no");
  ULONG list = 0;
  ULONG status = driver.ProcAs<OpenListFn>(77)(context, &list, 1);
  std::printf("   procedure 77: status %u, queue list %u\n", status, list);
  // Without a list there is nothing to submit to, attach a window to or close, so the rest is
  // skipped.
  if (status) return;
  CmmqsQueueBufferRequest rq{};
  rq.size = sizeof rq;
  rq.queue = list;
  rq.bytes = 16;
  // The request is also the reply: the procedure puts the buffer's handle and its CPU and GPU
  // addresses into the same record.
  status = driver.ProcAs<BufferFn>(70)(context, &rq);
  std::printf("   procedure 70: status %u, buffer %u of %u bytes at GPU address 0x%llX\n", status, rq.bufferOut, rq.bytes,
              static_cast<unsigned long long>(rq.gpuAddress));
  // A failed allocation skips only this submission. The window tracking step allocates a buffer of
  // its own, and the list is closed either way.
  if (status == 0) {
    auto* words = reinterpret_cast<ULONG*>(static_cast<uintptr_t>(rq.cpuAddress));
    words[0] = 0x00001000;  // two register writes
    words[1] = 0x1234;
    // This header is one higher than the first, so the second value goes to the next register.
    words[2] = 0x00001001;
    words[3] = 0x5678;
    miniport.Processor().ClearConsumed();
    CmmqsQueueBufferRequest submit{};
    submit.size = sizeof submit;
    submit.queue = list;
    submit.buffer = rq.bufferOut;
    submit.bytes = 16;
    status = driver.ProcAs<BufferFn>(79)(context, &submit);
    std::printf("   procedure 79: status %u, submission timestamp %lld\n", status, static_cast<long long>(submit.timestamp));
    // Nothing waits between the submission and these reads. They rely on the simulated command
    // processor having run the buffer by the time procedure 79 returns.
    for (const sim::ExecutedBuffer& e : miniport.Processor().Executed())
      std::printf("   command processor: indirect buffer at 0x%llX, %u dwords, first word 0x%08X\n",
                  static_cast<unsigned long long>(e.gpuAddress), e.dwords, e.firstWord);
    if (device->chip && device->chip->writeBack)
      std::printf("   retired stamp %lld\n", static_cast<long long>(device->chip->writeBack->retiredTimestamp));
  }
  // Runs while the list is still open, because it attaches a window to it and submits to it again.
  TrackedWindowSubmission(driver, context, device, miniport, list);
  std::printf("   procedure 84: queue list closed, status %u\n", driver.ProcAs<CloseListFn>(84)(context, list));
}

// The pools in id order; the sizes are the pools' own answers (code of the loaded image).
void PrintPools(CmmqsMemoryManager* manager) {
  // The first eleven pools come from the manager's table; the last three are separate members, so
  // their addresses are taken instead.
  CmmqsPool* pools[] = {manager->poolTable[0],  manager->poolTable[1], manager->poolTable[2], manager->poolTable[3],
                        manager->poolTable[4],  manager->poolTable[5], manager->poolTable[6], manager->poolTable[7],
                        manager->poolTable[8],  manager->poolTable[9], manager->poolTable[10], &manager->tagSpace,
                        &manager->systemUswc, &manager->systemCacheable};
  std::printf("   %-2s  %-22s %12s %12s %6s\n", "id", "pool", "total", "free", "heaps");
  for (CmmqsPool* pool : pools)
    std::printf("   %-2u  %-22s %12llu %12llu %6u\n", pool->id, pool->name, pool->TotalSize(), pool->FreeSize(),
                pool->heapCount);
}

// After the start: the memory configuration (procedure 121) block by block and the pool usage of
// all eleven pools (procedure 118), as the display driver reads them.
void MemoryReports(const sim::MemqueueDriver& driver, void* context) {
  using ConfigFn = ULONG(STDCALL*)(void*, ULONG*);
  using UsageFn = ULONG(STDCALL*)(void*, const ULONG*, ULONG*);
  // The 1848 bytes are static, which keeps them off the stack and starts them at zero. The first
  // word must hold the size before the call.
  static ULONG config[1848 / 4];
  config[0] = sizeof config;
  ULONG status = driver.ProcAs<ConfigFn>(121)(context, config);
  std::printf("   procedure 121: status %u, memory configuration of %u bytes\n", status, config[0]);
  // Indexed by block number, so the order of the names must follow the order of the blocks in the
  // reply.
  static const char* const kBlocks[] = {"Frame Buffer",     "AGP",           "PCI GART",
                                        "Non-Pageable",     "Pageable",      "Invisible Frame Buffer",
                                        "aperture (USWC)",  "aperture (cacheable)", "GART Cacheable",
                                        "Shared GART Cacheable", "Shared GART USWC"};
  const BYTE* bytes = reinterpret_cast<const BYTE*>(config);
  // Blocks are 104 bytes apart, the first at byte 16, each beginning with total, free and start-up
  // size as 64-bit values. Block 2 thus has them at bytes 224, 232 and 240, and block 10 ends at
  // byte 1160, before the ring's fields.
  for (ULONG k = 0; k < 11; ++k) {
    ULONGLONG total = 0, freeBytes = 0, startup = 0;
    std::memcpy(&total, bytes + 16 + 104 * k, 8);
    std::memcpy(&freeBytes, bytes + 24 + 104 * k, 8);
    std::memcpy(&startup, bytes + 32 + 104 * k, 8);
    // Pools with neither memory nor free space are left out. The printed number is still the
    // block's own index, so gaps in the numbering are expected.
    if (total || freeBytes)
      std::printf("     block %2u %-22s total %12llu free %12llu start-up %10llu\n", k, kBlocks[k], total, freeBytes,
                  startup);
  }
  ULONG ringCode = 0;
  ULONGLONG ringSize = 0;
  std::memcpy(&ringCode, bytes + 1576, 4);
  std::memcpy(&ringSize, bytes + 1584, 8);
  std::printf("     command ring: location code %u, %llu bytes\n", ringCode, ringSize);

  const ULONG request[4] = {16, 0, 0, 0};
  ULONG usage[212 / 4] = {212};
  status = driver.ProcAs<UsageFn>(118)(context, request, usage);
  std::printf("   procedure 118: status %u, pool usage of %u bytes\n", status, usage[0]);
  // The usage reply mixes field widths, so each row gives its byte offsets and whether its two
  // values take 8 bytes or 4.
  struct Row {
    const char* name;
    ULONG totalAt, freeAt;
    bool wide;
  } const rows[] = {{"Frame Buffer", 8, 16, true},        {"Invisible Frame Buffer", 24, 32, true},
                    {"AGP", 40, 44, false},               {"Non-Pageable", 48, 52, false},
                    {"PCI GART", 56, 60, false},          {"GART USWC or AGP", 64, 72, true},
                    {"Pageable", 80, 84, false},          {"GART Cacheable or PCI", 100, 108, true},
                    {"GART Cacheable", 116, 124, true},   {"Shared GART USWC", 132, 136, false},
                    {"Shared GART Cacheable", 140, 144, false}};
  const BYTE* u = reinterpret_cast<const BYTE*>(usage);
  for (const Row& r : rows) {
    // The zeros matter for the narrow rows: only the low four bytes are copied over, and the upper
    // half must already be clear.
    ULONGLONG total = 0, freeBytes = 0;
    std::memcpy(&total, u + r.totalAt, r.wide ? 8 : 4);
    std::memcpy(&freeBytes, u + r.freeAt, r.wide ? 8 : 4);
    std::printf("     %-22s total %12llu free %12llu\n", r.name, total, freeBytes);
  }
}

// The engine queues each chip of the device made at its creation (read from the records only).
void EngineQueues(CmmqsDevice* device) {
  // Indexed by the queue's kind; a kind above 4 falls back to entry 0, the question mark.
  static const char* const kKinds[] = {"?", "Vidblk", "IDCT", "AVP", "DRMDMA"};
  // The walk ends at the first empty entry, so linked chips must stand without gaps. With no chip
  // on the device it ends at once.
  for (ULONG i = 0; i < CMMQS_CHIP_MAX_LINKED; ++i) {
    CmmqsChip* chip = device->chip ? device->chip->linked[i] : nullptr;
    if (!chip) break;
    std::string names;
    for (CmmqsQueue* q = chip->engineQueues.first; q; q = q->next) {
      // Enough for the longest entry: a separator, a six-letter kind and two ten-digit numbers
      // come to 68 characters. The separator is left out while the list of names is empty.
      char one[96];
      std::snprintf(one, sizeof one, "%s%s (ring alignment %u dwords, fence %u dwords)", names.empty() ? "" : ", ",
                    kKinds[q->kind <= 4 ? q->kind : 0], q->ringAlignment, q->fenceSize);
      names += one;
    }
    std::printf("   engine %u (family %u revision %u): %u engine queues: %s\n", i, chip->familyCode, chip->revision,
                chip->engineQueues.count, names.empty() ? "none" : names.c_str());
  }
}

// Takes 64 KB (0x10000 bytes) through procedure 25 and gives it back through procedure 33, reading
// the Pageable pool's free size before, between and after. The last reading should match the
// first.
void AllocateAndFree(const sim::MemqueueDriver& driver, void* context, CmmqsDevice* device) {
  auto alloc = driver.ProcAs<AllocMemFn>(kAllocMem);
  auto release = driver.ProcAs<FreeMemFn>(kFreeMem);
  CmmqsPool& pageable = device->memoryManager->pageable;
  // Kept in a variable because the next reading is made only after the block has been taken.
  ULONGLONG before = pageable.FreeSize();
  void* block = alloc(context, device, 0, 0, 0x10000, 0);
  std::printf("   procedure 25: 64 KB of driver memory at %p, Pageable free %llu -> %llu\n", block, before,
              pageable.FreeSize());
  bool freed = release(context, 0, block, 0) != 0;
  std::printf("   procedure 33: freed %s, Pageable free %llu\n", freed ? "yes" : "no", pageable.FreeSize());
}

// Returns 0 when a context could be opened and 1 when the driver did not load or the device was
// not created. The steps in between only print their results and do not change the return value.
int RunMemqueue(const demo::Options& options) {
  sim::Board board;
  board.familyCode = options.family;
  // The ring in local memory: at device creation nothing else has memory, and a ring that fell
  // back to the Frame Buffer's base would keep the primary from it.
  board.registryRaw["QSringBufferLocation"] = {1, 0, 0, 0};
  sim::Miniport miniport(board, kMiniportDevice);
  // The Frame Buffer gets memory the demonstration can read: the chip places its ring there.
  miniport.BackPool(CMMQS_POOL_FRAME_BUFFER);

  // Null when the image is missing. That is allowed, so each path that unloads it tests the handle
  // first.
  HANDLE accel3d = EngLoadImage(u"accel3d");
  std::printf("   accel3d %s\n", accel3d ? "loaded beside memqueue" : "not built yet: memqueue alone");

  sim::MemqueueDriver driver;
  if (!driver.Load()) {
    std::printf("   memqueue.so did not load\n");
    if (accel3d) EngUnloadImage(accel3d);
    return 1;
  }
  unsigned procedures = 0;
  // Each comparison adds 0 or 1, so the sum is the number of ids from 1 to 131 that have a
  // procedure.
  for (ULONG id = 1; id <= 131; ++id) procedures += driver.Proc(id) != nullptr;
  std::printf("   memqueue loaded: %u procedure ids answer\n", procedures);

  // Passed on before the first context is opened, since opening it creates the device and selects
  // the chip.
  driver.SetChipArgument(miniport.Registers().ChipArgument());
  void* context = driver.OpenContext(board, kMiniportDevice);
  int rc = 0;
  if (context) {
    std::printf("   device created for chip family code %u revision %u\n", sim::ChipFamilyCodeOf(board),
                sim::ChipRevisionOf(board));
    for (const auto& line : miniport.LogLines()) std::printf("   miniport log: %s", line.c_str());
    std::printf("   settings read through the miniport: %u\n", miniport.SettingReads());
    // Read only after a context was opened, because the device does not exist before that.
    auto* device = static_cast<CmmqsDevice*>(driver.Device());
    PrintPools(device->memoryManager);
    RingOnTheBoard(device, miniport);
    EngineQueues(device);
    AllocateAndFree(driver, context, device);
    SurfaceThroughOperations(driver, context);
    // This must stand ahead of QueueSubmission, whose window tracking needs the primary made here,
    // and ahead of the memory reports, which show the pools after the start.
    StartSurfaceManager(driver, context, device);
    QueueSubmission(driver, context, device, miniport);
    MemoryReports(driver, context);
    // The first context must still be open here, or the second one would have no device to share.
    SecondContextAndClient(driver, board, context);
    std::printf("   last context closed, device destroyed: %s\n", driver.CloseContext(context) ? "yes" : "no");
  } else {
    std::printf("   device creation failed\n");
    rc = 1;
  }
  // Comes after the contexts are closed, and the images go in the reverse order of their loading.
  driver.Unload();
  if (accel3d) EngUnloadImage(accel3d);
  return rc;
}

}  // namespace

DEMO_STEP(30, "memqueue", RunMemqueue);
