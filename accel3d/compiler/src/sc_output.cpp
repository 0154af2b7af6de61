// Literal lists and keyed constant tables of the compile output; constant tables of the input.
#include <cstring>

#include "ir_inst.h"
#include "sc_compiler_internal.h"

namespace {

// A null output or an absent array counts as full, so callers need this one test before appending.
bool ListFull(const ScCompileOutput* out, uint32_t list) {
  return !out || !out->literalEntries[list] || out->literalCount[list] >= out->literalCapacity[list];
}

// Call only after ListFull has returned false: the index is not checked here. Fields the caller
// leaves alone stay zero.
ScLiteralEntry* AppendEntry(ScCompileOutput* out, uint32_t list) {
  ScLiteralEntry* entry = &out->literalEntries[list][out->literalCount[list]++];
  std::memset(entry, 0, sizeof(*entry));
  return entry;
}

// The keyed table row for key: found by linear search, or the next free row.
bool StoreKeyed(ScCompileOutput* out, uint32_t list, uint32_t key, uint32_t value, uint32_t component) {
  // A row holds four values, so component must be 0 to 3.
  if (!out || !out->constRows[list] || component > 3) return false;
  ScConstRow* rows = out->constRows[list];
  uint32_t count = out->constRowCount[list];
  for (uint32_t i = 0; i < count; ++i) {
    // Writes to one key share a row: key 7 with component 0, then component 2, fills two values of
    // the same row. Repeating a component overwrites it.
    if (rows[i].key == key) {
      rows[i].value[component] = value;
      return true;
    }
  }
  // Capacity is tested only after the search, so a full table still accepts updates to keys it
  // already holds.
  if (count >= out->constRowCapacity[list]) return false;
  std::memset(&rows[count], 0, sizeof(rows[count]));
  rows[count].key = key;
  rows[count].value[component] = value;
  out->constRowCount[list] = count + 1;
  return true;
}

// The flat form appends one entry per call and does not merge equal keys; the keyed form gathers
// components by key and drops kind.
bool AddLiteral(uint32_t list, uint32_t kind, uint32_t key, uint32_t value, uint32_t component,
                ScCompileOutput* out, bool flat) {
  if (!flat) return StoreKeyed(out, list, key, value, component);
  if (ListFull(out, list)) return false;
  ScLiteralEntry* entry = AppendEntry(out, list);
  entry->key = key;
  entry->component = component;
  entry->kind = kind;
  entry->value = value;
  return true;
}

// The mask covers 0 to 255 in eight words. Numbers outside it, including the unset mark -1, are
// ignored.
void SetMask(uint32_t* mask, int32_t n) {
  if (n >= 0 && n < 256) mask[n / 32] |= 1u << (n % 32);
}

uint32_t ZeroIfUnset(int32_t s) { return s == -1 ? 0 : uint32_t(s); }

}  // namespace

bool ScOutputAddFloatLiteral(uint32_t key, uint32_t value, uint32_t component, ScCompileOutput* out, bool flat) {
  return AddLiteral(kScFloatList, 1, key, value, component, out, flat);
}

bool ScOutputAddIntLiteral(uint32_t key, uint32_t value, uint32_t component, ScCompileOutput* out, bool flat) {
  return AddLiteral(kScIntList, 0, key, value, component, out, flat);
}

bool ScOutputAddBoolLiteral(uint32_t key, uint8_t value, uint32_t component, ScCompileOutput* out, bool flat) {
  return AddLiteral(kScBoolList, 2, key, value, component, out, flat);
}

// References go to the float list in flat form only, with refWord in word4 and nothing stored in
// value.
bool ScOutputAddLiteralRef(uint32_t key, uint32_t kind, uint32_t refWord, uint32_t component, ScCompileOutput* out) {
  if (ListFull(out, kScFloatList)) return false;
  ScLiteralEntry* entry = AppendEntry(out, kScFloatList);
  entry->key = key;
  entry->component = component;
  entry->kind = kind;
  entry->word4 = refWord;
  return true;
}

bool ScOutputAddIntLiteralSource(const IrInst* instruction, uint32_t value, ScCompileOutput* out) {
  // A null instruction or a missing description returns false before the output is touched.
  const auto* s = instruction ? reinterpret_cast<const int32_t*>(instruction->classData[0]) : nullptr;
  if (!s || ListFull(out, kScIntList)) return false;
  ScLiteralEntry* entry = AppendEntry(out, kScIntList);
  entry->key = uint32_t(instruction->OperandRegNumber(0));
  entry->component = value;
  entry->word3 = uint32_t(s[3]);
  entry->word4 = uint32_t(s[0]);
  entry->word5 = uint32_t(s[1]);
  // These three words turn -1 into 0, while word5 above keeps s[1] as it is, so an unset s[1] is
  // stored as 0xFFFFFFFF.
  entry->word8 = ZeroIfUnset(s[8]);
  entry->word9 = ZeroIfUnset(s[5]);
  entry->word10 = ZeroIfUnset(s[6]);
  // s[1] picks the family: when set, s[6] and s[2] choose among 30, 31, 33 and 34; when unset,
  // s[5] and s[4] choose 26 to 29. With s[1] = -1, s[5] = 3 and s[4] = 255 the kind is 28.
  if (s[1] != -1) {
    if (s[6] == -1) entry->kind = s[2] ? 30 : 31;
    else entry->kind = s[2] ? 33 : 34;
  } else if (s[5] == -1) {
    entry->kind = s[4] == 255 ? 26 : 27;
  } else {
    entry->kind = s[4] == 255 ? 28 : 29;
  }
  // s[0] is marked only when s[1] is unset, but s[5] is marked whatever s[1] holds. In the example
  // above, bits s[0] and 3 are both set.
  if (s[1] == -1) SetMask(out->usedMask5, s[0]);
  if (s[5] != -1) SetMask(out->usedMask5, s[5]);
  return true;
}

void ScOutputMarkSlotUsed(ScCompiler* handle, bool secondSlot, uint32_t n) {
  ScCompileOutput* out = handle ? handle->outputs[secondSlot ? 1 : 0] : nullptr;
  if (!out) return;
  // The count rises on each call, while the mask records distinct numbers: marking 5 twice adds
  // two to the count but sets one bit.
  ++out->usedSlotCount;
  SetMask(out->usedMask5, int32_t(n));
}

// The first constant set (selector true) is entry 0, read through input slot 1; the second is
// entry 1, read through input slot 0.
namespace {
// ScCompiler::Compile puts the same input in both slots, so after it the selector matters only
// through SetIndex.
const ScCompileInput* InputFor(const ScCompiler* h, bool selector) { return h->inputs[selector ? 1 : 0]; }
uint32_t SetIndex(bool selector) { return selector ? 0 : 1; }
}  // namespace

// A set without its table (or a compile without an input) counts no constants, so no caller reads
// rows that are not there.
uint32_t ScInputVectorConstCount(const ScCompiler* h, bool selector) {
  const ScCompileInput* in = InputFor(h, selector);
  return in && in->vecConstRows[SetIndex(selector)] ? in->vecConstCounts[SetIndex(selector)] : 0;
}
uint32_t ScInputBoolConstCount(const ScCompiler* h, bool selector) {
  const ScCompileInput* in = InputFor(h, selector);
  return in && in->boolConstRows[SetIndex(selector)] ? in->boolConstCounts[SetIndex(selector)] : 0;
}
uint32_t ScInputIndexedConstCount(const ScCompiler* h, bool selector) {
  const ScCompileInput* in = InputFor(h, selector);
  return in && in->indexedConstRows[SetIndex(selector)] ? in->indexedConstCounts[SetIndex(selector)] : 0;
}

// No checks here: i must be below ScInputVectorConstCount for the same selector, which also rules
// out a missing table. Four words are written to out.
void ScInputGetVectorConst(const ScCompiler* h, bool selector, uint32_t i, uint32_t* out) {
  std::memcpy(out, InputFor(h, selector)->vecConstRows[SetIndex(selector)][i].value, 16);
}

void ScInputGetBoolConst(const ScCompiler* h, bool selector, uint32_t i, uint32_t* out) {
  *out = InputFor(h, selector)->boolConstRows[SetIndex(selector)][i];
}

// The same bound applies, with ScInputIndexedConstCount. Note the parameter order: outB comes
// before outA.
void ScInputGetIndexedConst(const ScCompiler* h, bool selector, uint32_t i, uint32_t* out, uint32_t* outB,
                            uint32_t* outA) {
  const ScIndexedConstRow& row = InputFor(h, selector)->indexedConstRows[SetIndex(selector)][i];
  std::memcpy(out, row.value, 16);
  *outB = row.fieldB;
  *outA = row.fieldA;
}
