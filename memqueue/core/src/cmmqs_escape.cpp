// The escape dispatcher: one row per handled code with its buffer rules and what the dispatcher
// does before the handler; a failed rule touches neither buffer.
#include "cmmqs_escape.h"

#include <cstring>

#include "cmmqs_context.h"
#include "cmmqs_parts.h"
#include "cmmqs_procedures.h"
#include "cmmqs_qs_escapes.h"
#include "cmmqs_queue_server.h"
#include "cmmqs_queries.h"
#include "cmmqs_surface_ops.h"
#include "memqueue/cmmqs_status.h"

namespace {

using Call = CmmqsEscapeCall;
using Handler = ULONG (*)(const Call&);

// Eq and AtLeast also demand a non-null pointer, while None tests the size alone. NotLooked passes
// everything, so a handler behind it must not count on having an input.
enum class In : BYTE { NotLooked, None, Eq, AtLeast };
// Optional lets a null output through whatever its size, but a non-null one must hold at least
// outSize bytes. Absent wants both a null pointer and a size of 0.
enum class Out : BYTE { NotLooked, Eq, AtLeast, Absent, Optional };
// The step runs after both buffer rules have passed. Copy moves beforeSize bytes of the request
// into the reply, SizeWord stores beforeSize in the reply's first word, and OutSizeWord stores the
// caller's own output size there. SizeWordIfOut does the latter but skips a null output.
enum class Before : BYTE { Nothing, Copy, SizeWord, OutSizeWord, SizeWordIfOut };

// inSize and outSize mean something only under the Eq, AtLeast and Optional rules, and beforeSize
// is read only by Copy and SizeWord. Those two write without a further check, so the row's rules
// must already guarantee that many bytes.
struct Row {
  ULONG code;
  In in;
  ULONG inSize;
  Out out;
  ULONG outSize;
  Before before;
  ULONG beforeSize;
  Handler handler;
  bool own;  // the handler checks its buffers and answers the final result itself
};

// The encoding is an exclusive or, so applying it twice gives the plain status back. A result must
// pass through here once at most: the dispatcher does it for ordinary rows, and handlers marked
// `own` do it themselves where the answer is to be encoded.
ULONG encode(ULONG status) { return status ^ CMMQS_ESCAPE_ENCODE; }
// A bare cast without any check; the row's rule, or the handler's own test, has to establish the
// size before the result is read.
template <typename T>
T* inOf(const Call& c) { return static_cast<T*>(c.in); }
template <typename T>
T* outOf(const Call& c) { return static_cast<T*>(c.out); }

// Serves a code that needs no work; its row looks at neither buffer, so whatever the caller passes
// is ignored.
ULONG success(const Call&) { return CMMQS_OK; }

// Memory-manager group.
ULONG openClient(const Call& c) {
  return ulCmmqsOpenClientOn(c.context, inOf<CmmqsOpenClientRequest>(c), outOf<CmmqsOpenClientReply>(c), c.path);
}
ULONG closeClient(const Call& c) { return ulCmmqsCloseClientOn(c.context, inOf<CmmqsCloseClientRequest>(c), c.path); }
ULONG freeSurface(const Call& c) { return ulCmmqsFreeSurfaceOn(c.context, inOf<CmmqsSurfaceRequest>(c), c.path); }
// The reply's first word already holds the caller's output size, at least 256, when the query
// starts.
ULONG heapInfo(const Call& c) { return ulCmmqsQueryHeapInfo(c.context, outOf<ULONG>(c)); }
ULONG poolUsage(const Call& c) { return ulCmmqsQueryPoolUsage(c.context, inOf<const ULONG>(c), outOf<ULONG>(c)); }
ULONG memoryConfig(const Call& c) { return ulCmmqsQueryMemoryConfig(c.context, outOf<ULONG>(c)); }
ULONG surfaceInfo(const Call& c) {
  return ulCmmqsComputeSurfaceInfo(c.context, inOf<const ULONG>(c), outOf<ULONG>(c));
}
ULONG linearBuffer(const Call& c) {
  return ulCmmqsAllocBufferOn(c.context, inOf<CmmqsLinearBufferRequest>(c), outOf<CmmqsSurfaceDescription>(c),
                              c.path);
}
// The records' size words are the caller's: neither may claim more than its buffer holds.
ULONG engines(const Call& c) {
  // The Optional rule lets a null output pass, so it is refused here. The first input word is the
  // size the request claims: a buffer of 8 bytes whose first word says 12 is turned away.
  if (!c.out || *inOf<const ULONG>(c) > c.inSize) return CMMQS_ESC_TS_BUFFERS;
  return ulCmmqsQueryEngines(c.context, inOf<const ULONG>(c), outOf<ULONG>(c));
}
// The request is copied into the reply first, so the answers land in the reply.
ULONG queueControl(const Call& c) { return ulCmmqsQueueControl(c.context, outOf<ULONG>(c)); }
// The records name {handle, [flags,] interrupt object, argument}; an interrupt object is a
// kernel object, so the escape path never hands the caller's word on as one.
ULONG fenceWait81(const Call& c) {
  // Three words: the handle, the interrupt object and the argument. Word 1 is skipped and a null
  // goes in its place.
  const ULONG* w = inOf<const ULONG>(c);
  return ulCmmqsProc81(c.context, w[0], nullptr, w[2]);
}
ULONG fenceWait83(const Call& c) {
  const ULONG* w = inOf<const ULONG>(c);
  // This record has a flags word after the handle, so the interrupt object moves to word 2 and the
  // argument to word 3; word 2 is the one replaced by null.
  return ulCmmqsProc83(c.context, w[0], w[1], nullptr, w[3]);
}
ULONG fenceWait82(const Call& c) {
  const ULONG* w = inOf<const ULONG>(c);
  return ulCmmqsProc82(c.context, w[0], w[1], nullptr, w[3]);
}
ULONG op23(const Call& c) { return ulCmmqsProc122(c.context, outOf<ULONG>(c)); }

// Queue lists. An escape reaches only the lists opened for a client: a kernel-only list or one in
// kernel-address mode hands out kernel addresses, so for an escape it is as unknown as a foreign
// one. Kernel callers reach every list of their context.
bool listForCaller(const Call& c, ULONG handle) {
  // The path is set by the entry point and not by anything in the caller's buffers, so a request
  // cannot claim to be a kernel call.
  if (c.path == CmmqsCallPath::kernel) return true;
  CmmqsQueueServer* server = c.context->device ? c.context->device->queueServer : nullptr;
  const CmmqsQueueList* list = pCmmqsFindQueueList(server, c.context, handle);
  // A handle that finds no list passes, which leaves the answer for it to the procedure called
  // next. A list that is found must have the mapped flag set and the kernel-address flag clear.
  return !list || ((list->stateFlags & CMMQS_QL_MAPPED) && !(list->stateFlags & CMMQS_QL_KERNEL_ADDRESS));
}
// The dispatcher copied the request into the reply, where the procedures write their answers.
CmmqsQueueBufferRequest* bufferRequest(const Call& c) {
  // The handle is tested in the reply copy, the same record the procedure then works on. Null
  // means that the caller may not reach the list, and the three buffer handlers turn it into the
  // unknown-list status.
  auto* rq = outOf<CmmqsQueueBufferRequest>(c);
  return listForCaller(c, rq->queue) ? rq : nullptr;
}
ULONG allocBuffer70(const Call& c) {
  CmmqsQueueBufferRequest* rq = bufferRequest(c);
  return rq ? ulCmmqsAllocQueueBuffer(c.context, rq) : CMMQS_QS_UNKNOWN_LIST;
}
ULONG freeBuffer73(const Call& c) {
  CmmqsQueueBufferRequest* rq = bufferRequest(c);
  return rq ? ulCmmqsFreeQueueBuffer(c.context, rq) : CMMQS_QS_UNKNOWN_LIST;
}
ULONG submitBuffer79(const Call& c) {
  CmmqsQueueBufferRequest* rq = bufferRequest(c);
  return rq ? ulCmmqsSubmitQueueBuffer(c.context, rq) : CMMQS_QS_UNKNOWN_LIST;
}
ULONG openList77(const Call& c) { return ulCmmqsProc77(c.context, outOf<ULONG>(c), 1); }
// This code has no reply and so no copied request; the handle is read straight from the four-byte
// input.
ULONG closeList84(const Call& c) {
  const ULONG handle = *inOf<const ULONG>(c);
  return listForCaller(c, handle) ? ulCmmqsProc84(c.context, handle) : CMMQS_QS_UNKNOWN_LIST;
}
ULONG flush80(const Call& c) { return ulCmmqsProc80(c.context); }
ULONG attachWindow78(const Call& c) {
  const ULONG* rq = outOf<const ULONG>(c);
  // The list handle is the third word of the 32-byte record, not the first as in the neighbouring
  // handlers.
  return listForCaller(c, rq[2]) ? ulCmmqsProc78(c.context, rq) : CMMQS_QS_UNKNOWN_LIST;
}
ULONG detachWindow85(const Call& c) {
  const ULONG handle = *inOf<const ULONG>(c);
  return listForCaller(c, handle) ? ulCmmqsProc85(c.context, handle) : CMMQS_QS_UNKNOWN_LIST;
}
// A list out of the caller's reach is answered as not mapped here, where the neighbouring handlers
// answer unknown list.
ULONG engineRecord74(const Call& c) {
  ULONG* record = outOf<ULONG>(c);
  return listForCaller(c, record[0]) ? ulCmmqsProc74(c.context, record) : CMMQS_QS_NOT_MAPPED;
}
// The records' size words are the caller's: neither may claim more than its buffer holds.
ULONG queueState(const Call& c) {
  auto* rq = inOf<CmmqsQueueStateRequest>(c);
  // The reply is optional, and its size word is read only when there is one; the row guarantees
  // four bytes for it in that case.
  auto* reply = c.out ? outOf<CmmqsQueueStateReply>(c) : nullptr;
  if (rq->size > c.inSize || (reply && reply->size > c.outSize)) return CMMQS_ESC_QS_BUFFERS;
  // The handle is looked at only if the claimed size reaches past the size word. With a size of 4
  // the request goes on unchecked by this line, and the query has to deal with a record that
  // carries no handle.
  if (rq->size >= 8 && !listForCaller(c, rq->queue)) return CMMQS_QS_UNKNOWN_LIST;
  return ulCmmqsQueryQueueState(c.context, rq, reply);
}
ULONG highPriority102(const Call& c) {
  const ULONG* rq = inOf<const ULONG>(c);
  if (rq[0] > c.inSize) return CMMQS_ESC_QS_BUFFERS;
  // Word 1 takes up bytes 4 to 7, so a claimed size of 8 is the least that includes it. The size
  // test above has to come first, as it ties the claimed size to the real buffer.
  if (rq[0] >= 8 && !listForCaller(c, rq[1])) return CMMQS_QS_BAD_ARGUMENT;
  return ulCmmqsProc102(c.context, rq);
}
// Modes 0 (kernel only) and 2 (kernel addresses) are the kernel's own.
ULONG openList87(const Call& c) {
  const ULONG* rq = inOf<const ULONG>(c);
  // The mode is the low three bits, and the higher bits are not judged here: a word of 9 gives
  // mode 1 and passes on the escape path, while 10 gives mode 2 and is refused.
  const ULONG mode = rq[2] & 7;
  if (c.path != CmmqsCallPath::kernel && mode != 1) return CMMQS_QS_BAD_ARGUMENT;
  return ulCmmqsProc87(c.context, rq, outOf<ULONG>(c));
}
ULONG statistics(const Call& c) {
  return ulCmmqsQueryMemoryStatisticsOn(c.context, inOf<CmmqsStatisticsRequest>(c), outOf<CmmqsStatisticsReply>(c),
                                        c.path);
}
ULONG releaseBlock(const Call& c) {
  return ulCmmqsReleaseMemoryBlockOn(c.context, inOf<CmmqsReleaseBlockRequest>(c), c.path);
}
ULONG evict(const Call& c) { return ulCmmqsEvictSurfaceOn(c.context, inOf<CmmqsSurfaceRequest>(c), c.path); }
ULONG freeIds(const Call& c) { return ulCmmqsFreeResourceIdsOn(c.context, inOf<CmmqsResourceIdRequest>(c), c.path); }
ULONG lock(const Call& c) {
  return ulCmmqsLockSurface(c.context, inOf<CmmqsLockRequest>(c), outOf<CmmqsLockReply>(c), c.path);
}
ULONG unlock(const Call& c) { return ulCmmqsUnlockSurface(c.context, inOf<CmmqsLockRequest>(c), c.path); }
ULONG attach(const Call& c) { return ulCmmqsOp15On(c.context, inOf<CmmqsAttachRequest>(c), c.path); }
// These records carry routine addresses the kernel later calls: only kernel callers may set them.
ULONG clientRecord40(const Call& c) {
  // The path is tested before the record is read, so a refused call leaves the chip's settings as
  // they were.
  if (c.path != CmmqsCallPath::kernel) return CMMQS_ESC_NOT_SUPPORTED;
  vCmmqsChipSetClientRecord40(c.context->device->chip, inOf<const ULONG>(c));
  return CMMQS_OK;
}
ULONG clientRecord64(const Call& c) {
  if (c.path != CmmqsCallPath::kernel) return CMMQS_ESC_NOT_SUPPORTED;
  vCmmqsChipSetClientRecord64(c.context->device->chip, inOf<const ULONG>(c));
  // The same 64-byte record feeds both setters, so one call replaces the client record and the
  // copy callback together.
  vCmmqsChipSetClientCopyCallback(c.context->device->chip, inOf<const ULONG>(c));
  return CMMQS_OK;
}
ULONG allocSurface(const Call& c) {
  return ulCmmqsAllocSurfaceOn(c.context, inOf<CmmqsAllocSurfaceRequest>(c), outOf<CmmqsSurfaceDescription>(c),
                               c.path);
}
ULONG querySurface(const Call& c) {
  return ulCmmqsQuerySurfaceOn(c.context, inOf<CmmqsSurfaceRequest>(c), outOf<CmmqsSurfaceDescription>(c), c.path);
}
ULONG commitSurface(const Call& c) {
  return ulCmmqsCommitSurfaceOn(c.context, inOf<CmmqsSurfaceRequest>(c), outOf<CmmqsSurfaceDescription>(c), c.path);
}
ULONG relocateSurface(const Call& c) {
  return ulCmmqsRelocateSurfaceOn(c.context, inOf<CmmqsRelocateRequest>(c), outOf<CmmqsSurfaceDescription>(c),
                                  c.path);
}
ULONG updateSurface(const Call& c) {
  return ulCmmqsUpdateSurfaceOn(c.context, inOf<CmmqsUpdateRequest>(c), outOf<CmmqsSurfaceDescription>(c), c.path);
}
ULONG setLayout(const Call& c) { return ulCmmqsSetSurfaceLayoutOn(c.context, inOf<CmmqsLayoutRequest>(c), c.path); }
ULONG allocBlock(const Call& c) {
  return ulCmmqsAllocMemoryBlockOn(c.context, inOf<CmmqsMemoryBlockRequest>(c), outOf<CmmqsMemoryBlockReply>(c),
                                   c.path);
}

// Codes that check their own buffers and answer in full.
ULONG querySupport(const Call& c) {
  // This handler's answers go back plain, without the encoding, because its row is marked `own`.
  if (c.inSize != 4 || !c.in || c.outSize != 0) return CMMQS_ESC_QS_BUFFERS;
  ULONG code = *inOf<ULONG>(c);
  // Support is judged by range and not by looking for a row: 0x600402 lies inside the third range
  // and answers 0 although the table has no row for it. A new code outside these four ranges needs
  // a range here as well as a row.
  bool inRange = (code >= 0x600001 && code <= 0x600002) || (code >= 0x600300 && code <= 0x600314) ||
                 (code >= 0x600400 && code <= 0x600427) || (code >= 0x600500 && code <= 0x600501);
  return inRange ? 0 : CMMQS_ESC_NOT_SUPPORTED;
}
// Takes no input and writes one word; like the support query it answers with plain statuses.
ULONG version(const Call& c) {
  if (c.inSize != 0 || c.outSize != 4 || !c.out) return CMMQS_ESC_QS_BUFFERS;
  *outOf<ULONG>(c) = 0x10000;
  return 0;
}
ULONG kernelServices(const Call& c) {
  if (c.inSize < 4 || !c.in) return CMMQS_ESC_QS_BUFFERS;
  CmmqsQueueServer* server = c.context->device->queueServer;
  // A queue server that is absent or not yet ready answers 16, before the identifier is compared.
  if (!server || !server->ready) return encode(16);
  ULONG id = *inOf<ULONG>(c);
  // Three outcomes: an equal identifier gives 0, a larger one 48 and a smaller one 64, each
  // encoded.
  return encode(id == CMMQS_KERNEL_SERVICES_ID ? 0 : id > CMMQS_KERNEL_SERVICES_ID ? 48 : 64);
}
ULONG proc76(const Call& c) {
  // Input and output must have the same size, 48 or 112 bytes; 48 in with 112 out is refused.
  bool sizes = (c.inSize == 48 && c.outSize == 48) || (c.inSize == 112 && c.outSize == 112);
  if (!c.in || !c.out || !sizes) return encode(CMMQS_ESC_QS_BUFFERS);
  // The copy comes before the size-word test so that the test reads the record the procedure will
  // use. When that test fails, the reply therefore already holds the request's bytes.
  std::memcpy(c.out, c.in, c.inSize);
  // The layout follows the record's size word, which must be the buffer's own size.
  if (*outOf<const ULONG>(c) != c.outSize) return encode(CMMQS_ESC_TS_BUFFERS);
  return encode(ulCmmqsProc76On(c.context, outOf<ULONG>(c), c.path));
}
ULONG proc75(const Call& c) {
  if (c.inSize < 4 || !c.in) return encode(CMMQS_ESC_QS_BUFFERS);
  ULONG sub = *inOf<ULONG>(c);
  // Operation 0 carries an 88-byte record, operation 2 one as long as the output, and the others
  // none.
  ULONG copy = sub == 0 ? 88 : sub == 2 ? c.outSize : 0;
  // Operation 1 accepts any output since it uses none, and an operation above 2 fails here.
  bool outOk = sub == 1 || (sub == 0 && c.outSize == 88) || (sub == 2 && (c.outSize == 64 || c.outSize == 104));
  // The subtraction cannot wrap because at least four input bytes were required above. The record
  // follows the operation word, so operation 0 needs 92 input bytes, and operation 2 with a
  // 104-byte output needs 108.
  if (!outOk || (copy && !c.out) || c.inSize - 4 < copy) return encode(CMMQS_ESC_QS_BUFFERS);
  if (copy) std::memcpy(c.out, inOf<BYTE>(c) + 4, copy);
  // Operation 1 has no record and passes null; for the others the procedure reads and answers in
  // the output copy.
  return encode(ulCmmqsProc75On(c.context, sub, copy ? outOf<ULONG>(c) : nullptr, CmmqsMmCaller{c.path, c.context}));
}
ULONG allocIds(const Call& c) {
  if (c.inSize < 32 || !c.in) return encode(CMMQS_BAD_REQUEST);
  auto* rq = inOf<CmmqsResourceIdRequest>(c);
  // A count of 0 still gets one id, so the output must hold at least one.
  const ULONGLONG ids = rq->count ? rq->count : 1;
  // The product is taken in 64 bits: in 32 bits a count of 0x40000001 times 4 would wrap to 4 and
  // pass with room for a single id.
  if (!c.out || ULONGLONG(c.outSize) < ids * 4) return encode(CMMQS_BAD_REPLY);
  // The request's own pointer field is overwritten, so the ids go to the output whose size was
  // just checked, whatever the caller had put there.
  rq->ids = outOf<LONG>(c);
  return encode(ulCmmqsAllocResourceIdsOn(c.context, rq, c.path));
}
// Words: 1 register (non-zero) or unregister, 2 the 52-byte registration record.
ULONG op24(const Call& c) {
  if (c.inSize < 16 || !c.in) return CMMQS_BAD_REQUEST;
  // Only callback entries (chips that drive two display surfaces) serve the operation.
  CmmqsDisplaySurfaceObject* object = c.context->device ? c.context->device->displaySurface : nullptr;
  // From here on the answers are plain: 0 for done and 1 for refused.
  if (!object || !object->callbackEntries) return 1;
  const ULONG* w = inOf<const ULONG>(c);
  // This test stands before the split, so unregistering needs a non-zero record word too, although
  // the record is not read for it.
  if (w[2] == 0) return 1;
  if (w[1] == 0) {
    vCmmqsOp24Release(object, c.context);  // unregistering answers done, whatever it found
    return 0;
  }
  // The record holds routine addresses that the kernel will call: only kernel callers register.
  if (c.path != CmmqsCallPath::kernel) return 1;
  // The record lies outside the input buffer: word 2 is its address, held in 32 bits and widened
  // to pointer size before the cast.
  const auto* record = reinterpret_cast<const ULONG*>(static_cast<ULONG_PTR>(w[2]));
  return ulCmmqsOp24(object, c.context, record) ? 0 : 1;
}
ULONG clearLayout(const Call& c) {
  // The length is tested twice, once as the buffer's size and once as the record's own first word;
  // both must be 80.
  if (c.inSize != 80 || !c.in || *inOf<ULONG>(c) != 80) return encode(CMMQS_BAD_REQUEST);
  return encode(ulCmmqsClearSurfaceLayoutOn(c.context, inOf<CmmqsLayoutRequest>(c), c.path));
}
ULONG timestampGroups(const Call& c) {
  if (c.inSize != 4 || !c.in) return encode(CMMQS_ESC_QS_BUFFERS);
  // The answer is a whole word: an output of one to three bytes cannot take it.
  if (c.outSize < sizeof(ULONG) || !c.out) return encode(CMMQS_ESC_TS_BUFFERS);
  if (*inOf<ULONG>(c) > 2) return encode(CMMQS_ESC_NOT_SUPPORTED);
  *outOf<ULONG>(c) = c.outSize;
  return encode(CMMQS_OK);
}
ULONG timestampServices(const Call& c) {
  // Pointer and size must agree: either a non-null output with some bytes or a null one with none.
  bool outOk = (c.out && c.outSize != 0) || (!c.out && c.outSize == 0);
  if (c.inSize < 12 || !c.in || !outOk) return encode(CMMQS_ESC_TS_BUFFERS);
  const ULONG* header = inOf<const ULONG>(c);
  // The payload starts after a header of three words. An input of exactly 12 bytes is accepted and
  // gives a payload size of 0, which the operations have to expect.
  const ULONG* payload = header + 3;
  const ULONG payloadSize = c.inSize - 12;
  CmmqsQueueServer* server = c.context->device ? c.context->device->queueServer : nullptr;
  const CmmqsMmCaller caller{c.path, c.context};
  auto* out = outOf<ULONG>(c);
  // The second header word picks the operation; any value above 2 falls out of the switch and
  // reports that nothing was produced.
  switch (header[1]) {
    case 0: return encode(ulCmmqsMmBufferOps(out, c.outSize, payload, server, header, payloadSize, caller));
    case 1: return encode(ulCmmqsDiagnostics(out, c.outSize, payloadSize, server, payload, caller));
    // The three operations take their arguments in different orders. Payload size and output size
    // are both plain words, so swapping them would still compile.
    case 2: return encode(ulCmmqsSubmitMmAndQueue(server, out, payloadSize, payload, c.outSize, caller));
  }
  return encode(CMMQS_NOTHING_PRODUCED);
}

// The status for a failed buffer rule on the codes outside the memory-manager group.
constexpr ULONG kQs = CMMQS_ESC_QS_BUFFERS;
// Order does not matter, but a code must appear once, since the search stops at the first match. A
// row that copies or stores a size word needs an output rule that excludes null, except with
// SizeWordIfOut. Rows marked `own` keep NotLooked and Nothing, because the dispatcher reads
// neither rule nor step for them.
const Row kRows[] = {
    {0x600001, In::NotLooked, 0, Out::NotLooked, 0, Before::Nothing, 0, querySupport, true},
    {0x600002, In::NotLooked, 0, Out::NotLooked, 0, Before::Nothing, 0, version, true},
    {0x600300, In::NotLooked, 0, Out::NotLooked, 0, Before::Nothing, 0, kernelServices, true},
    {0x600301, In::Eq, 104, Out::Eq, 104, Before::Copy, 104, allocBuffer70, false},
    {0x600302, In::Eq, 104, Out::Eq, 104, Before::Copy, 104, freeBuffer73, false},
    {0x600303, In::Eq, 104, Out::Eq, 104, Before::Copy, 104, submitBuffer79, false},
    {0x600304, In::Eq, 12, Out::NotLooked, 0, Before::Nothing, 0, fenceWait81, false},
    {0x600305, In::Eq, 16, Out::NotLooked, 0, Before::Nothing, 0, fenceWait83, false},
    {0x600306, In::Eq, 16, Out::NotLooked, 0, Before::Nothing, 0, fenceWait82, false},
    {0x600307, In::NotLooked, 0, Out::NotLooked, 0, Before::Nothing, 0, proc76, true},
    {0x600308, In::Eq, 4, Out::Eq, 4, Before::Copy, 4, openList77, false},
    {0x600309, In::Eq, 4, Out::NotLooked, 0, Before::Nothing, 0, closeList84, false},
    {0x60030A, In::NotLooked, 0, Out::NotLooked, 0, Before::Nothing, 0, success, false},
    {0x60030B, In::NotLooked, 0, Out::NotLooked, 0, Before::Nothing, 0, flush80, false},
    {0x60030C, In::Eq, 32, Out::Eq, 32, Before::Copy, 32, attachWindow78, false},
    {0x60030D, In::Eq, 4, Out::NotLooked, 0, Before::Nothing, 0, detachWindow85, false},
    {0x60030E, In::Eq, 32, Out::Eq, 32, Before::Copy, 32, queueControl, false},
    {0x60030F, In::Eq, 16, Out::Eq, 16, Before::Copy, 16, engineRecord74, false},
    {0x600310, In::AtLeast, 4, Out::Optional, 4, Before::Nothing, 0, queueState, false},
    {0x600311, In::AtLeast, 4, Out::Optional, 4, Before::SizeWordIfOut, 0, engines, false},
    {0x600312, In::AtLeast, 4, Out::NotLooked, 0, Before::Nothing, 0, highPriority102, false},
    {0x600313, In::NotLooked, 0, Out::NotLooked, 0, Before::Nothing, 0, proc75, true},
    {0x600314, In::Eq, 64, Out::Eq, 64, Before::SizeWord, 64, openList87, false},
    {0x600400, In::Eq, 32, Out::Eq, 32, Before::SizeWord, 32, openClient, false},
    {0x600401, In::Eq, 32, Out::NotLooked, 0, Before::Nothing, 0, closeClient, false},
    {0x600403, In::Eq, 48, Out::NotLooked, 0, Before::Nothing, 0, freeSurface, false},
    {0x600409, In::NotLooked, 0, Out::AtLeast, 256, Before::OutSizeWord, 0, heapInfo, false},
    {0x60040A, In::Eq, 44, Out::Eq, 40, Before::SizeWord, 40, statistics, false},
    {0x60040C, In::Eq, 32, Out::NotLooked, 0, Before::Nothing, 0, releaseBlock, false},
    {0x60040D, In::Eq, 48, Out::Absent, 0, Before::Nothing, 0, evict, false},
    {0x60040F, In::NotLooked, 0, Out::NotLooked, 0, Before::Nothing, 0, allocIds, true},
    {0x600410, In::AtLeast, 32, Out::NotLooked, 0, Before::Nothing, 0, freeIds, false},
    {0x600412, In::Eq, 16, Out::Eq, 16, Before::SizeWord, 16, lock, false},
    {0x600413, In::Eq, 16, Out::NotLooked, 0, Before::Nothing, 0, unlock, false},
    {0x600414, In::Eq, 784, Out::NotLooked, 0, Before::Nothing, 0, attach, false},
    {0x600417, In::Eq, 40, Out::NotLooked, 0, Before::Nothing, 0, clientRecord40, false},
    {0x600418, In::Eq, 80, Out::Eq, 208, Before::SizeWord, 208, allocSurface, false},
    {0x600419, In::Eq, 40, Out::Eq, 208, Before::SizeWord, 208, linearBuffer, false},
    {0x60041A, In::Eq, 48, Out::Eq, 208, Before::SizeWord, 208, querySurface, false},
    {0x60041B, In::Eq, 48, Out::Eq, 208, Before::SizeWord, 208, commitSurface, false},
    {0x60041C, In::Eq, 64, Out::Eq, 208, Before::SizeWord, 208, relocateSurface, false},
    {0x60041D, In::Eq, 48, Out::Eq, 208, Before::SizeWord, 208, updateSurface, false},
    {0x60041E, In::Eq, 80, Out::NotLooked, 0, Before::Nothing, 0, setLayout, false},
    {0x60041F, In::Eq, 72, Out::Eq, 64, Before::SizeWord, 64, allocBlock, false},
    {0x600420, In::Eq, 16, Out::Eq, 212, Before::SizeWord, 212, poolUsage, false},
    {0x600421, In::NotLooked, 0, Out::Eq, 1848, Before::SizeWord, 1848, memoryConfig, false},
    {0x600422, In::NotLooked, 0, Out::Eq, 152, Before::SizeWord, 152, op23, false},
    {0x600423, In::NotLooked, 0, Out::NotLooked, 0, Before::Nothing, 0, op24, true},
    {0x600424, In::NotLooked, 0, Out::NotLooked, 0, Before::Nothing, 0, clearLayout, true},
    {0x600425, In::Eq, 64, Out::NotLooked, 0, Before::Nothing, 0, clientRecord64, false},
    {0x600426, In::Eq, 64, Out::Eq, 64, Before::Nothing, 0, surfaceInfo, false},
    {0x600500, In::NotLooked, 0, Out::NotLooked, 0, Before::Nothing, 0, timestampGroups, true},
    {0x600501, In::NotLooked, 0, Out::NotLooked, 0, Before::Nothing, 0, timestampServices, true},
};

// Null for a code without a row, which the dispatcher answers as not supported.
const Row* rowOf(ULONG code) {
  for (const Row& r : kRows)
    if (r.code == code) return &r;
  return nullptr;
}

bool inPasses(const Row& r, const Call& c) {
  switch (r.in) {
    case In::NotLooked: return true;
    case In::None: return c.inSize == 0;
    case In::Eq: return c.in && c.inSize == r.inSize;
    case In::AtLeast: return c.in && c.inSize >= r.inSize;
  }
  // Reached only by a rule value outside the enumeration, which then fails instead of letting the
  // buffer through.
  return false;
}

bool outPasses(const Row& r, const Call& c) {
  switch (r.out) {
    case Out::NotLooked: return true;
    case Out::Eq: return c.out && c.outSize == r.outSize;
    case Out::AtLeast: return c.out && c.outSize >= r.outSize;
    case Out::Absent: return !c.out && c.outSize == 0;
    // A null output passes even with a non-zero size, so handlers behind this rule must test the
    // pointer and not the size.
    case Out::Optional: return !c.out || c.outSize >= r.outSize;
  }
  return false;
}

// Decides only which statuses a failed rule gives: this group tells a bad request from a bad
// reply, while the other codes use one status for both.
bool memoryManagerGroup(ULONG code) { return code >= 0x600400 && code <= 0x600426; }

}  // namespace

// Taken from the table itself, so a new row is counted without a change here.
ULONG ulCmmqsHandledEscapeCount() { return sizeof kRows / sizeof kRows[0]; }

// Translates a kernel caller's operation number into an escape code, with 0 meaning that there is
// none. Numbers normally follow the codes in order: 0x24 becomes 0x600423, the row of op24.
// Operations 12 to 14 trade places among 0x60040B to 0x60040D, so no two operations share a code.
ULONG ulCmmqsOperationCode(ULONG operation) {
  if (operation == 0 || operation > CMMQS_MEMMGR_LAST_OPERATION) return 0;
  switch (operation) {
    case 12: return 0x60040D;
    case 13: return 0x60040B;
    case 14: return 0x60040C;
    default: return 0x6003FF + operation;
  }
}

ULONG ulCmmqsDispatchEscape(const CmmqsEscapeCall& c) {
  if (!c.context) return 1;
  const Row* r = rowOf(c.code);
  // A missing context and an unknown code are both answered plain; the encoding starts with the
  // rows.
  if (!r) return CMMQS_ESC_NOT_SUPPORTED;
  // This must come before the rules: such a row's entries would pass any buffer, and its result
  // must not be encoded a second time.
  if (r->own) return r->handler(c);
  bool mm = memoryManagerGroup(c.code);
  // The input is judged first, so a call with both buffers wrong gets the input's status.
  if (!inPasses(*r, c)) return encode(mm ? CMMQS_BAD_REQUEST : kQs);
  if (!outPasses(*r, c)) return encode(mm ? CMMQS_BAD_REPLY : kQs);
  // Both rules have passed by now, so the writes below stay within the sizes the row has
  // established, and a refused call has changed nothing.
  switch (r->before) {
    case Before::Nothing: break;
    case Before::Copy: std::memcpy(c.out, c.in, r->beforeSize); break;
    case Before::SizeWord: *static_cast<ULONG*>(c.out) = r->beforeSize; break;
    case Before::OutSizeWord: *static_cast<ULONG*>(c.out) = c.outSize; break;
    case Before::SizeWordIfOut:
      if (c.out) *static_cast<ULONG*>(c.out) = c.outSize;
      break;
  }
  // The single place where ordinary handlers' results are encoded; they return plain statuses.
  return encode(r->handler(c));
}

ULONG CMMQS_PROC ulCmmqsEscape(CmmqsContext* context, ULONG code, ULONG inSize, void* in, ULONG outSize, void* out) {
  // Marking the call as an escape is what applies the limits on lists, modes and routine addresses
  // in the handlers above.
  return ulCmmqsDispatchEscape({context, code, inSize, in, outSize, out, CmmqsCallPath::escape});
}

// Has the same signature as the escape entry and ignores its arguments. Its refusal is encoded,
// whereas the dispatcher's answer to an unknown code is plain.
ULONG CMMQS_PROC ulCmmqsEscapeNotHandled(CmmqsContext*, ULONG, ULONG, void*, ULONG, void*) {
  return encode(CMMQS_ESC_NOT_SUPPORTED);
}

ULONG CMMQS_PROC ulCmmqsMemoryManagerCall(CmmqsContext* context, ULONG operation, ULONG inSize, void* in,
                                          ULONG outSize, void* out) {
  ULONG code = ulCmmqsOperationCode(operation);
  // An operation without a code gets the encoded refusal. One whose code has no row goes on to the
  // dispatcher and comes back with the plain status, so a caller can meet both forms.
  if (!code) return encode(CMMQS_ESC_NOT_SUPPORTED);
  // The kernel path lifts the handlers' caller limits, but the row's buffer rules still apply in
  // full.
  return ulCmmqsDispatchEscape({context, code, inSize, in, outSize, out, CmmqsCallPath::kernel});
}
