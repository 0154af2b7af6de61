// Call inlining: each call is replaced by the body of its subroutine, read in place from the stream.
#include "arena.h"
#include "compile_context.h"
#include "il_opcodes.h"
#include "il_reader.h"

using namespace ilop;

namespace {

constexpr uint32_t kFunctionBuckets = 256;

// Both sides point at a label number: a lookup passes the address of a bare int32 and an insert
// passes the entry itself, so the label must stay the first word of IlFunctionEntry.
int32_t CompareInts(uintptr_t a, uintptr_t b) {
  return *reinterpret_cast<const int32_t*>(a) - *reinterpret_cast<const int32_t*>(b);
}

uint32_t KeyFirstWord(uintptr_t p) { return *reinterpret_cast<const uint32_t*>(p); }

bool IsCallRecord(uint32_t kind) { return kind == kOpCall; }

}  // namespace

// The first inlined call finds no table and reads the stream again from its start, with
// SearchLabel filling the table and then jumping to the body; later calls look their body up
// directly.
IlReader::Step IlReader::InlineCall() {
  // A call at the depth limit is dropped, so a subroutine that calls itself stops expanding there.
  if (callDepth == kIlMaxCallDepth) return Step::kDrop;
  if (!Inlining()) {
    callsSeen = 1;
    return Step::kHandOn;
  }
  uint32_t label = tokenCount > 1 ? slots[1] : 0;
  PushResumeMarker();
  ++callDepth;
  // Three words are saved per call, and EndFunction pops them in reverse. The counts then restart
  // at zero so that they cover the body alone.
  callSave->Append(returnPending ? 1 : 0);
  callSave->Append(uint32_t(openLoops));
  callSave->Append(uint32_t(openIfs));
  openLoops = openIfs = 0;
  returnPending = 0;
  BumpArena* arena = context->PassArena();
  if (!functions) {
    // The 4 bytes in front of the table hold its arena, so functions points past the start of the
    // allocation.
    auto* mem = static_cast<uint8_t*>(arena->AllocZeroed(1, sizeof(HashTable) + 4));
    *reinterpret_cast<BumpArena**>(mem) = arena;
    functions = reinterpret_cast<HashTable*>(mem + 4);
    functions->Construct(arena, CompareInts, KeyFirstWord, kFunctionBuckets);
    walkerState = 1;
    searchLabel = label;
    searchFound = nullptr;
    cursor = first;
  } else {
    int32_t key = int32_t(label);
    auto* entry = reinterpret_cast<const IlFunctionEntry*>(functions->Find(reinterpret_cast<uintptr_t>(&key)));
    if (!entry) context->Fail(kIcUndefinedLabel, int32_t(label));
    walkerState = 0;
    cursor = entry->body;
  }
  fetchMode = 0;
  PushConstruct(kOpCall);
  return Step::kDrop;
}

// One instruction of the label search: every label is entered in the function table, and the end
// of the program starts the searched body.
void IlReader::SearchLabel(uint32_t op) {
  if (op == kOpLabel) {
    int32_t number = int32_t(tokenCount > 1 ? slots[1] & 0xFFFF : 0);
    if (uint32_t(number) == searchLabel) {
      if (searchFound) context->Fail(kIcDuplicateLabel, int32_t(searchLabel));
      // The scan goes on after a match, to complete the table for later calls and to catch a
      // second label with this number.
      searchFound = cursor;
    }
    auto* entry = static_cast<IlFunctionEntry*>(context->PassArena()->Alloc(sizeof(IlFunctionEntry)));
    entry->label = number;
    entry->body = cursor;
    functions->Insert(reinterpret_cast<uintptr_t>(entry));
  } else if (op == kOpEnd) {
    if (!searchFound) context->Fail(kIcUndefinedLabel, int32_t(searchLabel));
    cursor = searchFound;
    walkerState = 0;
  }
}

bool IlReader::EndFunction() {
  if (sectionFlag && callDepth == 0) {
    if (!returnPending) return true;
    slots[0] = kOpInlineEnd;
    slots[1] = 0;
    if (tokenCount < 2) tokenCount = 2;
    returnPending = 0;
    trailingIndex = trailingCount = 1;
    return false;
  }
  if (!Inlining()) return false;
  // Read here because the caller's saved flag overwrites returnPending below.
  bool pending = returnPending;
  int32_t depth = callDepth--;
  if (callDepth >= 0) {
    // A body that ends with an if, loop or switch of its own still open is not valid IL.
    if (openIfs != 0 || !Innermost() || !IsCallRecord(Innermost()->kind) || callSave->size < 3)
      context->Fail(kIcTranslate, int32_t(kOpRet));
    openIfs = int32_t(callSave->data[--callSave->size]);
    openLoops = int32_t(callSave->data[--callSave->size]);
    returnPending = callSave->data[--callSave->size] == 1;
    PopConstruct();
  } else {
    openIfs = openLoops = 0;
    returnPending = 0;
    callDepth = -1;
  }
  fetchMode = 1;
  if (!pending) return true;
  slots[0] = kOpInlineEnd;
  // The operand is the depth being left: a pending return in a body at depth 2 gives 2, although
  // callDepth is already 1.
  slots[1] = uint32_t(depth);
  if (tokenCount < 2) tokenCount = 2;
  trailingIndex = trailingCount = 1;
  return false;
}
