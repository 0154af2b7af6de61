/*
 * Keeps the graph's registers in a hash table and maps the type and number a caller asks with to
 * the pair they are stored under. Lookup and creation both pass through that mapping, so they
 * agree on the stored key. Init has to run after Construct, which only stores the context and
 * graph, and before the first lookup. At the end the registers are deleted while the buckets that
 * list them still exist.
 */
#include "reg_table.h"

#include "compile_context.h"
#include "compile_handle.h"
#include "shader_graph.h"

namespace {

// The owner key stays out of the hash: registers that differ only in it share a bucket, and
// RegisterEqual, which answers 0 for a match, tells them apart.
uint32_t RegisterHash(uintptr_t element) {
  auto* r = reinterpret_cast<const VirtualReg*>(element);
  return uint32_t(r->number) + uint32_t(r->type);
}

int32_t RegisterEqual(uintptr_t element, uintptr_t key) {
  auto* a = reinterpret_cast<const VirtualReg*>(element);
  auto* b = reinterpret_cast<const VirtualReg*>(key);
  return a->number == b->number && a->type == b->type && a->ownerKey == b->ownerKey ? 0 : 1;
}

constexpr int32_t kRegTypeEp = 6;
constexpr int32_t kRegTypeEs = 7;
constexpr int32_t kRegTypePivo = 41;
constexpr uint32_t kInputModeFlags = (1u << 17) | (1u << 20) | (1u << 21);

}  // namespace

void RegTable::Construct(CompileContext& c, ShaderGraph* g) {
  context = &c;
  graph = g;
}

void RegTable::Init(uint8_t flag) {
  registers.Construct(context->ShaderArena(), RegisterEqual, RegisterHash, 16);
  InitLiteralTables();
  floatLiterals = GrowArray::Create(context->ShaderArena(), 2);
  recordedLiterals = GrowArray::Create(context->ShaderArena(), 2);
  flagByte = flag;
  literalCounter = -1;
  pivoEp0 = pivoEs0 = -1;
  spare[0] = spare[1] = -1;
  // A fresh table numbers its registers, values and constants from the start again.
  context->registerCounter = 0;
  context->shaderCounter1 = 1;
  context->constCounter = 0;
}

void RegTable::MapPivo(int32_t* type, int32_t* number) const {
  if (*type != kRegTypePivo) return;
  if (*number == pivoEp0) {
    *type = kRegTypeEp;
    *number = 0;
  } else if (*number == pivoEs0) {
    *type = kRegTypeEs;
    *number = 0;
  }
}

// With none of the mode flags set, PIVO 5 becomes 37; with one of them set and a literalBase of
// 10, literal 3 becomes 14. Negative numbers, such as NextLiteralNumber hands out from -1 down,
// are left alone.
void RegTable::Rewrite(int32_t* type, int32_t* number) const {
  MapPivo(type, number);
  if (!graph || (graph->flags[0] & 0x1)) return;
  const ScCompiler* h = context->handle;
  if (!h || h->inputs[1] == h->inputs[2]) return;  // vertex-like and type-2 views are one record
  if (!(graph->flags[0] & kInputModeFlags)) {
    if (*type == kRegTypePivo) *number += 32;
  } else if (*type == kRegTypeLiteral && *number >= 0) {
    *number = graph->literalBase + *number + 1;
  }
}

VirtualReg* RegTable::Find(int32_t type, int32_t number, uint32_t ownerKey) {
  Rewrite(&type, &number);
  probe.type = type;
  probe.number = number;
  probe.ownerKey = ownerKey;
  return reinterpret_cast<VirtualReg*>(registers.Find(reinterpret_cast<uintptr_t>(&probe)));
}

VirtualReg* RegTable::Create(int32_t type, int32_t number, uint32_t ownerKey) {
  Rewrite(&type, &number);
  VirtualReg* r = RegTypeTable::CreateRegister(number, type, ownerKey, *context);
  registers.Insert(reinterpret_cast<uintptr_t>(r));
  return r;
}

// Both calls get the caller's own numbers, since each rewrites its copy. Passing on a rewritten
// number would shift it twice, PIVO 5 to 37 and then to 69.
VirtualReg* RegTable::FindOrCreate(int32_t type, int32_t number, uint32_t ownerKey) {
  if (VirtualReg* r = Find(type, number, ownerKey)) return r;
  return Create(type, number, ownerKey);
}

void RegTable::DestroyRegisters() {
  if (!registers.buckets) return;
  for (uint32_t b = 0; b < registers.bucketCount; ++b) {
    GrowArray* bucket = registers.buckets[b];
    if (!bucket) continue;
    for (uint32_t e = 0; e < bucket->size; ++e) ArenaDelete(reinterpret_cast<VirtualReg*>(bucket->data[e]));
    bucket->size = 0;
  }
  registers.count = 0;
}

void RegTable::Destroy() {
  DestroyRegisters();
  if (registers.buckets) registers.FreeBuckets();
  registers.buckets = nullptr;
  for (HashTable& t : literals) {
    if (t.buckets) t.FreeBuckets();
    t.buckets = nullptr;
  }
}
