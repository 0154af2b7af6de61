// ALU pairing: two instructions doing the same operation on different components become one
// instruction computing both in separate lanes. Differing operands are first assembled into one
// register (an operand group); groups many pairs need are shared, and the greedy choice favours
// pairs that need no new group.
#include <cstring>

#include "compile_context.h"
#include "component_passes.h"
#include "virtual_reg.h"

using namespace component_passes;

namespace {

constexpr uint32_t kOpAdd = 17;
constexpr uint32_t kOpAssemble = 157;
constexpr uint32_t kMaxPairsLooked = 1024;
constexpr uint32_t kMaxScored = 128;
constexpr uint32_t kMaxMerges = 24;
constexpr uint32_t kSelZero = 5;

uint32_t SelByte(uint32_t sel, uint32_t c) { return (sel >> (8 * c)) & 0xFF; }
uint32_t WithByte(uint32_t sel, uint32_t c, uint32_t b) { return (sel & ~(0xFFu << (8 * c))) | (b & 0xFF) << (8 * c); }
// The bytes of lanes a and b exchanged.
uint32_t SwapBytes(uint32_t w, uint32_t a, uint32_t b) {
  const uint32_t x = SelByte(w, a), y = SelByte(w, b);
  return WithByte(WithByte(w, a, y), b, x);
}
// A selector reading a's component where it read b's, and the reverse.
uint32_t ExchangeValues(uint32_t sel, uint32_t a, uint32_t b) {
  for (uint32_t l = 0; l < 4; ++l) {
    const uint32_t v = SelByte(sel, l);
    if (v == a) sel = WithByte(sel, l, b);
    else if (v == b) sel = WithByte(sel, l, a);
  }
  return sel;
}
// Sources before the trailing (previous-value) one.
uint32_t ValueSources(const IrInst* x) { return x->sourceCount - (x->TrailingSourceDef() ? 1 : 0); }

IrInst* UserAt(const IrInst* x, uint32_t u) { return reinterpret_cast<IrInst*>(x->uses->data[u]); }

// Storage that grows to 1.6 times its capacity, or to the request when that is larger.
template <class T>
struct Growing {
  T* items = nullptr;
  uint32_t size = 0;
  uint32_t capacity = 0;
  BumpArena* arena = nullptr;

  void Init(BumpArena* a) {
    arena = a;
    Reserve(16);
  }
  void Reserve(uint32_t n) {
    if (n <= capacity) return;
    uint32_t grown = capacity ? capacity + capacity * 3 / 5 : n;
    if (grown < n) grown = n;
    T* fresh = static_cast<T*>(arena->AllocZeroed(grown, sizeof(T)));
    if (size) std::memcpy(fresh, items, size * sizeof(T));
    items = fresh;
    capacity = grown;
  }
  T& Push() {
    Reserve(size + 1);
    std::memset(&items[size], 0, sizeof(T));
    return items[size++];
  }
  void RemoveSwap(uint32_t i) {
    items[i] = items[size - 1];
    --size;
  }
};

}  // namespace

struct OperandGroup {
  uint8_t fixed[4];
  IrInst* def[4];
  uint8_t comp[4];
  IrInst* made;
  uint32_t shares;
  // Previous values pass through in place: a group of them is only covered lane for lane.
  uint8_t trailing;

  void Init() {
    std::memset(this, 0, sizeof(*this));
    for (uint32_t l = 0; l < 4; ++l) comp[l] = uint8_t(l);
  }
  int32_t LaneOf(const IrInst* d, uint32_t c) const {
    for (uint32_t l = 0; l < 4; ++l)
      if (def[l] == d && comp[l] == c) return int32_t(l);
    return -1;
  }
  bool Equals(const OperandGroup& o) const {
    for (uint32_t l = 0; l < 4; ++l)
      if (def[l] != o.def[l] || (def[l] && comp[l] != o.comp[l])) return false;
    return true;
  }
  bool Covers(const OperandGroup& o) const {
    for (uint32_t l = 0; l < 4; ++l) {
      if (!o.def[l]) continue;
      const int32_t at = LaneOf(o.def[l], o.comp[l]);
      if (at < 0 || (o.trailing && at != int32_t(l))) return false;
    }
    return true;
  }
  // Lanes holding their own component stay; the others are kept ordered by (definition id,
  // component), so that two pairs naming the same operands in either order make equal groups.
  bool Place(IrInst* d, uint32_t c) {
    if (LaneOf(d, c) >= 0) return true;
    bool room = false;
    for (uint32_t l = 0; l < 4; ++l) room = room || !def[l];
    if (!room) return false;
    for (uint32_t l = 0; l < 4; ++l) {
      if (!def[l]) {
        def[l] = d;
        comp[l] = uint8_t(c);
        return true;
      }
      if (comp[l] == l || fixed[l]) continue;
      if (d->id < def[l]->id || (d->id == def[l]->id && c < comp[l])) {
        IrInst* const dl = def[l];
        const uint32_t cl = comp[l];
        def[l] = d;
        comp[l] = uint8_t(c);
        d = dl;
        c = cl;
      }
    }
    return false;
  }
  // Component c in lane c; a lane that holds a moved component gives it up to the next free lane.
  bool PlaceFixed(IrInst* d, uint32_t c) {
    if (c > 3) return false;
    if (def[c] == d && comp[c] == c) {
      fixed[c] = 1;
      return true;
    }
    if (def[c]) {
      if (fixed[c]) return false;
      uint32_t l = 0;
      while (l < 4 && def[l]) ++l;
      if (l == 4) return false;
      def[l] = def[c];
      comp[l] = comp[c];
    }
    def[c] = d;
    comp[c] = uint8_t(c);
    fixed[c] = 1;
    return true;
  }
  // The components the instruction passes through from its previous value, each in its own lane.
  bool AddTrailingOperand(const IrInst* x, uint32_t passed) {
    trailing = 1;
    IrInst* d = x->TrailingSourceDef();
    for (uint32_t c = 0; c < 4; ++c)
      if ((passed & (1u << c)) && !PlaceFixed(d, c)) return false;
    return true;
  }
  // Every component the source reads, through its selector.
  bool AddOperand(const IrInst* x, uint32_t k) {
    IrInst* d = x->SourceDef(k);
    const uint32_t sel = x->GetOperandSwizzle(k);
    for (uint32_t p = 0; p < 4; ++p) {
      if (!x->DestWritesComponent(p)) continue;
      const uint32_t b = SelByte(sel, p);
      if (b < 4 && !Place(d, b)) return false;
    }
    return true;
  }
  IrInst* BuildAssembly(IrInst* d, IrBlock* in, IrInst* after, CompileContext& c, ShaderGraph* g) {
    IrInst* a = IrInst::Create(kOpAssemble, c);
    a->defFlag = 1;
    a->SetOperandNumberType(0, int32_t(a->id), 0);
    uint32_t mask = kMaskNone, sel = kSelNoneRead;
    for (uint32_t l = 0; l < 4; ++l) {
      if (!def[l]) continue;
      mask = WithByte(mask, l, 0);
      sel = WithByte(sel, l, def[l] == d ? comp[l] : kSelZero);
    }
    a->SetOperandSwizzle(0, mask);
    a->sourceCount = 1;
    a->SetSourceDefRaw(1, d);
    a->SetOperandNumberType(1, d->OperandRegNumber(0), d->OperandRegType(0));
    a->SetOperandSwizzle(1, sel);
    d->AddUse();
    if (g->KeepsUseLists() && d->uses) d->uses->Append(reinterpret_cast<uintptr_t>(a));
    a->uses = GrowArray::Create(c.PassArena(), 2);
    in->InsertInstrAfter(after, a);
    a->SetFlag(kInstLinked);
    return a;
  }
  IrInst* BuildAdd(IrInst* a, IrInst* b, CompileContext& c, ShaderGraph* g) {
    IrInst* s = IrInst::Create(kOpAdd, c);
    s->defFlag = 1;
    s->SetOperandNumberType(0, int32_t(s->id), 0);
    uint32_t mask = kMaskNone;
    for (uint32_t l = 0; l < 4; ++l)
      if (def[l]) mask = WithByte(mask, l, 0);
    s->SetOperandSwizzle(0, mask);
    s->sourceCount = 2;
    IrInst* parts[2] = {a, b};
    for (uint32_t k = 1; k <= 2; ++k) {
      IrInst* p = parts[k - 1];
      s->SetSourceDefRaw(k, p);
      s->SetOperandNumberType(k, p->OperandRegNumber(0), p->OperandRegType(0));
      s->SetOperandSwizzle(k, kSelIdentity);
      p->AddUse();
      if (g->KeepsUseLists()) p->uses->Append(reinterpret_cast<uintptr_t>(s));
    }
    s->uses = GrowArray::Create(c.PassArena(), 2);
    b->block->InsertInstrAfter(b, s);
    s->SetFlag(kInstLinked);
    return s;
  }
  // Groups are made from two operands, so they hold two definitions: two assemblies, one addition.
  // The assembled lanes are exact: each lane adds a value and a literal zero. `x` and `y` read the
  // group.
  void Materialize(CompileContext& c, ShaderGraph* g, const IrInst* x, const IrInst* y) {
    if (made) return;
    IrInst* first = nullptr;
    IrInst* second = nullptr;
    for (uint32_t l = 0; l < 4; ++l) {
      if (!def[l]) continue;
      if (!first) first = def[l];
      else if (def[l] != first && !second) second = def[l];
    }
    IrInst* latest = first;
    if (second && IrInst::Precedes(first, second)) latest = second;
    IrBlock* in = latest->block;
    IrInst* at = latest;
    if (IrBlock* start = StartBlockFor(in)) {
      // Only where both readers still see it; readers in the definitions' own block (a graph
      // whose code stands in the entry block) keep it right after the definition.
      if (StartReaches(in, start, x->block) && StartReaches(in, start, y->block)) {
        in = start;
        at = start->startMarker;
      }
    }
    while (at->next && at->next != in->endMarker && static_cast<IrInst*>(at->next)->IsPhi())
      at = static_cast<IrInst*>(at->next);
    IrInst* a = BuildAssembly(first, in, at, c, g);
    made = a;
    if (second) {
      IrInst* b = BuildAssembly(second, in, a, c, g);
      made = BuildAdd(a, b, c, g);
    }
    for (uint8_t& f : fixed) f = 1;
  }
  // Whether start comes before every path to b, from the layout alone (the dominator links may be
  // stale this late): every path out of an entry block with one successor goes through it, and the
  // only way into a loop's body is from its header to the body's first block.
  static bool StartReaches(const IrBlock* from, const IrBlock* start, const IrBlock* b) {
    if (from->IsEntry()) return b != from && from->SuccessorCount() == 1;
    const IrBlock* footer = static_cast<const LoopHeaderBlock*>(from)->footer;
    bool inBody = false;
    for (const IrListNode* n = from->next; footer && n && n->next && n != footer; n = n->next) {
      inBody = inBody || n == start;
      if (inBody && n == b) return true;
    }
    return false;
  }
  // The entry block's values and a loop header's are assembled where the code that reads them
  // starts: the entry's successor; the header's first successor when it lies inside the loop (up
  // to its footer), else its second. Null for any other block.
  static IrBlock* StartBlockFor(IrBlock* b) {
    if (b->IsEntry()) return b->SuccessorCount() ? b->Successor(0) : nullptr;
    if (!b->IsLoopHeader()) return nullptr;
    IrBlock* s0 = b->SuccessorCount() > 0 ? b->Successor(0) : nullptr;
    const IrBlock* footer = static_cast<LoopHeaderBlock*>(b)->footer;
    for (IrListNode* n = b->next; s0 && footer && n && n->next; n = n->next) {
      if (n == s0) return s0;
      if (n == footer) break;
    }
    return b->SuccessorCount() > 1 ? b->Successor(1) : nullptr;
  }
};

struct PairCandidate {
  IrInst* first;
  IrInst* second;
  uint8_t mapFirst[4];
  uint8_t mapSecond[4];
  uint32_t direction;
  uint32_t groupCount;
  int32_t group[6];  // by source position, -1 none
};

struct GroupList : Growing<OperandGroup> {
  int32_t FindOrAdd(const OperandGroup& q) {
    for (uint32_t i = 0; i < size; ++i)
      if (items[i].made && items[i].Covers(q)) return int32_t(i);
    for (uint32_t i = 0; i < size; ++i)
      if (!items[i].made && items[i].Equals(q)) return int32_t(i);
    Push() = q;
    return int32_t(size - 1);
  }
  // Keeps the made groups at the front; returns the old-to-new index map through `remap`.
  void KeepMade(int32_t* remap) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < size; ++i) {
      remap[i] = -1;
      if (items[i].made) {
        items[n] = items[i];
        remap[i] = int32_t(n++);
      }
    }
    size = n;
  }
  void ClearShares() {
    for (uint32_t i = 0; i < size; ++i) items[i].shares = 0;
  }
};
struct CandidateList : Growing<PairCandidate> {};

struct AluPairer {
  CompileContext& c;
  ShaderGraph* g;
  uint32_t merges = 0;
  GroupList groups;
  CandidateList cands;
  bool option70;

  AluPairer(CompileContext& context, ShaderGraph* graph) : c(context), g(graph), option70(context.OptionOn(70)) {}

  static uint32_t NeededComponents(const IrInst* x) {
    uint32_t bits = 0;
    for (uint32_t k = 0; k < 4; ++k)
      if ((x->words2[0] >> (8 * k)) & 0xFF) bits |= 1u << k;
    return bits;
  }
  static void SetNeeded(IrInst* x) {
    uint32_t bits = WrittenBits(x->DestMask());
    if (IrInst* t = x->TrailingSourceDef()) {
      (void)t;
      const uint32_t sel = x->GetOperandSwizzle(x->sourceCount);
      for (uint32_t k = 0; k < 4; ++k)
        if (SelByte(sel, k) == k) bits |= 1u << k;
    }
    uint32_t word = 0;
    for (uint32_t k = 0; k < 4; ++k)
      if (bits & (1u << k)) word |= 1u << (8 * k);
    x->NeededWord() = word;
  }

  bool Plain(const IrInst* x) const { return Live(x) && c.InstrIsPlainAluOp(x); }

  bool SameShape(const IrInst* a, const IrInst* b) const {
    if (a->Opcode() != b->Opcode() || !Plain(a) || !Plain(b) || a->IsMoveLike()) return false;
    if (!a->IsAllocatableDef() || !b->IsAllocatableDef()) return false;
    if (a->clamp != b->clamp || a->outputScale != b->outputScale) return false;
    for (const IrInst* x : {a, b})
      if (x->TestFlag(kInstInFixedList) || !x->uses) return false;
    if (ValueSources(a) != ValueSources(b)) return false;
    for (uint32_t k = 1; k <= ValueSources(a); ++k)
      if (a->SourceNeg(k) != b->SourceNeg(k) || a->SourceAbs(k) != b->SourceAbs(k)) return false;
    return true;
  }

  // Components x passes through from its previous value: needed but not written.
  static uint32_t Passed(const IrInst* x) { return NeededComponents(x) & ~WrittenBits(x->DestMask()); }

  // Whether some reader of x takes x's component j: through a selector, or passed through.
  static bool UsersNeed(const IrInst* x, uint32_t j) {
    for (uint32_t u = 0; u < x->uses->size; ++u) {
      const IrInst* user = UserAt(x, u);
      for (uint32_t s = 1; s <= user->sourceCount; ++s) {
        if (user->SourceDef(s) != x) continue;
        if (user->TrailingSourceDef() == x && s == user->sourceCount) {
          if (Passed(user) & (1u << j)) return true;
          continue;
        }
        const uint32_t sel = user->GetOperandSwizzle(s);
        for (uint32_t l = 0; l < 4; ++l)
          if (SelByte(sel, l) == j) return true;
      }
    }
    return false;
  }

  // Ordinary readers take the moved component through their selectors. A phi or constant-class
  // reader cannot, and an instruction continuing the value (a partial write over it) moves its
  // own lanes with it, so the chain is looked at to its end.
  bool CanMoveLane(const IrInst* x, uint32_t cmp, uint32_t j) const {
    if (cmp == j) return true;
    if (x->IsPhi() || x->IsConstantClass()) return false;
    const IrInst* work[64];
    uint32_t pending = 0, seen = 0;
    auto usersFit = [&](const IrInst* v) {
      for (uint32_t u = 0; u < v->uses->size; ++u) {
        const IrInst* user = UserAt(v, u);
        if ((user->IsPhi() || user->IsConstantClass()) &&
            (user->DestWritesComponent(cmp) || user->DestWritesComponent(j)))
          return false;
        if (user->TrailingSourceDef() == v) {
          if (pending == 64 || ++seen > 256) return false;
          work[pending++] = user;
        }
      }
      return true;
    };
    if (!usersFit(x)) return false;
    while (pending) {
      const IrInst* u = work[--pending];
      // Its lanes are exchanged whatever it writes: it must compute lane by lane.
      if (!Plain(u) || !u->uses) return false;
      if ((Passed(u) & (1u << cmp)) && ((Passed(u) & (1u << j)) || UsersNeed(u, j))) return false;
      if (!usersFit(u)) return false;
    }
    return true;
  }

  static bool SameLaneSources(const IrInst* a, const IrInst* b, uint32_t cmp) {
    for (uint32_t k = 1; k <= ValueSources(a); ++k)
      if (a->SourceDef(k) != b->SourceDef(k) ||
          SelByte(a->GetOperandSwizzle(k), cmp) != SelByte(b->GetOperandSwizzle(k), cmp))
        return false;
    return true;
  }

  // Lanes: what each instruction passes through keeps its own lane; written components take
  // their own lane when free, else a free lane they may move to. A lane both write in place with
  // the same sources is shared.
  bool AssignLanes(PairCandidate& p) const {
    const IrInst* a = p.first;
    const IrInst* b = p.second;
    for (uint32_t k = 0; k < 4; ++k) p.mapFirst[k] = p.mapSecond[k] = uint8_t(k);
    const IrInst* ta = a->TrailingSourceDef();
    const IrInst* tb = b->TrailingSourceDef();
    const uint32_t needA = NeededComponents(a) & WrittenBits(a->DestMask());
    const uint32_t needB = NeededComponents(b) & WrittenBits(b->DestMask());
    if (!needA || !needB) return false;
    uint32_t taken = 0, inPlaceA = 0;
    if (ta != b) taken |= Passed(a);
    if (tb != a) {
      if ((Passed(b) & taken) && ta != tb) return false;
      taken |= Passed(b);
    }
    for (uint32_t k = 0; k < 4; ++k) {
      if (!(needA & (1u << k))) continue;
      if (!(taken & (1u << k))) {
        taken |= 1u << k;
        inPlaceA |= 1u << k;
        continue;
      }
      uint32_t j = 0;
      while (j < 4 && ((taken & (1u << j)) || !CanMoveLane(a, k, j))) ++j;
      if (j == 4) return false;
      p.mapFirst[k] = uint8_t(j);
      taken |= 1u << j;
    }
    if (tb == a)
      for (uint32_t k = 0; k < 4; ++k)
        if (Passed(b) & (1u << k)) p.mapSecond[k] = p.mapFirst[k];
    for (uint32_t k = 0; k < 4; ++k) {
      if (!(needB & (1u << k))) continue;
      if (!(taken & (1u << k))) {
        taken |= 1u << k;
        continue;
      }
      if ((inPlaceA & (1u << k)) && SameLaneSources(a, b, k)) continue;
      uint32_t j = 0;
      while (j < 4 && ((taken & (1u << j)) || !CanMoveLane(b, k, j))) ++j;
      if (j == 4) return false;
      p.mapSecond[k] = uint8_t(j);
      taken |= 1u << j;
    }
    return true;
  }

  static bool Reads(const IrInst* x, const IrInst* d) {
    for (uint32_t k = 1; k <= x->sourceCount; ++k)
      if (x->SourceDef(k) == d) return true;
    return false;
  }

  static bool CanBringTogether(const IrInst* a, const IrInst* b) {
    if (IrInst::Precedes(a, b)) {
      if (Reads(b, a)) return false;
      for (uint32_t k = 1; k <= b->sourceCount; ++k)
        if (const IrInst* d = b->SourceDef(k))
          if (d != a && !IrInst::Precedes(d, a)) return false;
      return true;
    }
    if (IrInst::Precedes(b, a)) {
      if (Reads(a, b)) return false;
      for (uint32_t u = 0; u < b->uses->size; ++u)
        if (!IrInst::Precedes(a, UserAt(b, u))) return false;
      return true;
    }
    return false;
  }

  bool CollectGroups(PairCandidate& p) {
    p.groupCount = 0;
    for (int32_t& r : p.group) r = -1;
    const uint32_t n = ValueSources(p.first);
    if (n > 6) return false;
    IrInst* ta = p.first->TrailingSourceDef();
    IrInst* tb = p.second->TrailingSourceDef();
    if (ta && tb && ta != tb && ta != p.second && tb != p.first) {
      // Two previous values: assembled into one register, each passed component in its own lane.
      if (n == 6 || ta->IsComponentSelect() || tb->IsComponentSelect() ||
          p.first->OperandRegType(n + 1) == kRegTypeLiteral || p.second->OperandRegType(n + 1) == kRegTypeLiteral)
        return false;
      OperandGroup q;
      q.Init();
      if (!q.AddTrailingOperand(p.first, Passed(p.first)) || !q.AddTrailingOperand(p.second, Passed(p.second)))
        return false;
      p.group[n] = groups.FindOrAdd(q);
      ++p.groupCount;
    }
    for (uint32_t k = 1; k <= n; ++k) {
      IrInst* da = p.first->SourceDef(k);
      IrInst* db = p.second->SourceDef(k);
      if (da == db) continue;
      // Literal operands and selects have no value a group could assemble.
      if (!da || !db || da->IsComponentSelect() || db->IsComponentSelect() ||
          p.first->OperandRegType(k) == kRegTypeLiteral ||
          p.second->OperandRegType(k) == kRegTypeLiteral)
        return false;
      OperandGroup q;
      q.Init();
      if (!q.AddOperand(p.first, k) || !q.AddOperand(p.second, k)) return false;
      const int32_t at = groups.FindOrAdd(q);
      p.group[k - 1] = at;
      ++p.groupCount;
    }
    for (int32_t r : p.group)
      if (r >= 0) ++groups.items[r].shares;
    return true;
  }

  bool Test(PairCandidate& p) {
    if (p.first == p.second || !Live(p.first) || !Live(p.second)) return false;
    if (!SameShape(p.first, p.second) || !AssignLanes(p)) return false;
    if (CanBringTogether(p.first, p.second)) p.direction = 0;
    else if (CanBringTogether(p.second, p.first)) p.direction = 1;
    else return false;
    return CollectGroups(p);
  }

  static bool ContinuedOrPhiRead(const IrInst* x, const IrInst* other) {
    for (uint32_t u = 0; u < x->uses->size; ++u) {
      const IrInst* user = UserAt(x, u);
      if (user == other) continue;
      if (user->IsPhi() || user->TrailingSourceDef() == x) return true;
    }
    return false;
  }

  int32_t Score(const PairCandidate& p) const {
    if (option70 && (WrittenBits(p.first->DestMask()) == 0x8 || WrittenBits(p.second->DestMask()) == 0x8))
      return -1;
    if (ContinuedOrPhiRead(p.first, p.second) && ContinuedOrPhiRead(p.second, p.first)) return -1;
    int32_t count = 0, least = -1;
    for (int32_t r : p.group) {
      if (r < 0 || groups.items[r].made) continue;
      ++count;
      const int32_t s = int32_t(groups.items[r].shares);
      if (least < 0 || s < least) least = s;
    }
    return 250 * (least < 0 ? 0 : least) - 3000 * count + 1000;
  }

  void RewireOperands(const PairCandidate& p) {
    for (uint32_t k = 1; k <= 6; ++k) {
      const int32_t r = p.group[k - 1];
      if (r < 0) continue;
      OperandGroup& grp = groups.items[r];
      grp.Materialize(c, g, p.first, p.second);
      for (IrInst* x : {p.first, p.second}) {
        // The trailing group stands behind the value sources.
        const uint32_t slot = grp.trailing ? x->sourceCount : k;
        IrInst* d = x->SourceDef(slot);
        uint32_t sel = x->GetOperandSwizzle(slot);
        const uint32_t lanes = grp.trailing ? Passed(x) : WrittenBits(x->DestMask());
        // Lanes the instruction does not take read nothing; the group holds only the read ones.
        for (uint32_t l = 0; l < 4; ++l) {
          const uint32_t b = SelByte(sel, l);
          const int32_t at = b < 4 && (lanes & (1u << l)) ? grp.LaneOf(d, b) : -1;
          sel = WithByte(sel, l, at < 0 ? 4 : uint32_t(at));
        }
        x->SetSourceDef(slot, grp.made, true);
        x->SetOperandNumberType(slot, grp.made->OperandRegNumber(0), grp.made->OperandRegType(0));
        x->SetOperandSwizzle(slot, sel);
      }
    }
  }

  // Exchanges lanes a and b of x. Readers' selectors follow; an instruction continuing x passes
  // x's lanes through in place, so its own lanes are exchanged too, down the chain.
  static void SwapLanes(IrInst* x, uint32_t a, uint32_t b, uint32_t depth = 0) {
    if (depth > 256) return;
    x->SetOperandSwizzle(0, SwapBytes(x->DestMask(), a, b));
    for (uint32_t s = 1; s <= x->sourceCount; ++s) x->SetOperandSwizzle(s, SwapBytes(x->GetOperandSwizzle(s), a, b));
    x->NeededWord() = SwapBytes(x->NeededWord(), a, b);
    for (uint32_t u = 0; u < x->uses->size; ++u) {
      IrInst* user = UserAt(x, u);
      bool earlier = false;
      for (uint32_t v = 0; v < u && !earlier; ++v) earlier = UserAt(x, v) == user;
      if (earlier || user == x) continue;
      bool continues = false;
      for (uint32_t s = 1; s <= user->sourceCount; ++s) {
        if (user->SourceDef(s) != x) continue;
        user->SetOperandSwizzle(s, ExchangeValues(user->GetOperandSwizzle(s), a, b));
        if (s == user->sourceCount && user->TrailingSourceDef() == x) continues = true;
      }
      if (continues) SwapLanes(user, a, b, depth + 1);
    }
  }

  // Moves each component into its mapped lane: the moves go to free lanes, so each is one exchange.
  static void ApplyLaneMap(IrInst* x, const uint8_t* map) {
    for (uint32_t k = 0; k < 4; ++k)
      if (map[k] != k && x->DestWritesComponent(k)) SwapLanes(x, k, map[k]);
  }

  // G's written lanes and their selectors join F, and so do the lanes G passes through.
  static void FoldInto(IrInst* f, const IrInst* gi) {
    uint32_t mask = f->DestMask();
    const uint32_t n = ValueSources(f);
    for (uint32_t l = 0; l < 4; ++l) {
      if (!gi->DestWritesComponent(l)) continue;
      mask = WithByte(mask, l, 0);
      for (uint32_t s = 1; s <= n; ++s)
        f->SetOperandSwizzle(s, WithByte(f->GetOperandSwizzle(s), l, SelByte(gi->GetOperandSwizzle(s), l)));
    }
    if (f->TrailingSourceDef() && gi->TrailingSourceDef()) {
      const uint32_t t = f->sourceCount, passed = Passed(gi);
      for (uint32_t l = 0; l < 4; ++l)
        if (passed & (1u << l))
          f->SetOperandSwizzle(t, WithByte(f->GetOperandSwizzle(t), l, SelByte(gi->GetOperandSwizzle(gi->sourceCount), l)));
    }
    f->SetOperandSwizzle(0, mask);
    // Value sources read nothing in the lanes left unwritten.
    for (uint32_t s = 1; s <= n; ++s)
      for (uint32_t l = 0; l < 4; ++l)
        if (!f->DestWritesComponent(l)) f->SetOperandSwizzle(s, WithByte(f->GetOperandSwizzle(s), l, 4));
    SetNeeded(f);
  }

  // F takes G's previous value when it has none of its own; the lanes it reads are G's.
  void TakeTrailingSource(IrInst* f, const IrInst* gi) {
    IrInst* t = gi->TrailingSourceDef();
    if (!t || f->TrailingSourceDef()) return;
    // A slot left over from an earlier rewrite names no definition the new source may drop.
    *f->EnsureOperand(f->sourceCount + 1) = IrOperand{};
    f->SetTrailingSource(t, true);
    const uint32_t slot = f->sourceCount;
    f->SetOperandNumberType(slot, t->OperandRegNumber(0), t->OperandRegType(0));
  }

  void ReplaceUses(IrInst* f, IrInst* gi) {
    for (uint32_t u = 0; u < gi->uses->size; ++u) {
      IrInst* user = UserAt(gi, u);
      for (uint32_t s = 1; s <= user->sourceCount; ++s) {
        if (user->SourceDef(s) != gi) continue;
        user->SetSourceDefRaw(s, f);
        user->SetOperandNumberType(s, f->OperandRegNumber(0), f->OperandRegType(0));
        f->AddUse();
        f->uses->Append(reinterpret_cast<uintptr_t>(user));
      }
    }
    gi->uses->size = 0;
    gi->counter = g->passCounter;
    ++g->pairedMerges;
    gi->Remove(c);
  }

  void Merge(PairCandidate& p) {
    ++merges;
    IrInst* f = p.direction ? p.second : p.first;
    IrInst* gi = p.direction ? p.first : p.second;
    if (p.groupCount) RewireOperands(p);
    ApplyLaneMap(p.first, p.mapFirst);
    ApplyLaneMap(p.second, p.mapSecond);
    // After the lane maps, so that the lanes G passes through are not moved with F's.
    TakeTrailingSource(f, gi);
    FoldInto(f, gi);
    ReplaceUses(f, gi);
  }

  void Run() {
    groups.Init(c.PassArena());
    cands.Init(c.PassArena());
    ForEachBlock(g, [&](IrBlock* b) { ForEachInst(b, [&](IrInst* x) { if (Live(x)) SetNeeded(x); }); });
    // Collection: every later plain-ALU instruction, across blocks, until the pair budget is spent.
    uint32_t looked = 0;
    ForEachBlock(g, [&](IrBlock* rb) {
      ForEachInst(rb, [&](IrInst* r) {
        if (looked >= kMaxPairsLooked || !Plain(r)) return;
        for (IrListNode* bn = rb; bn && bn->next && looked < kMaxPairsLooked; bn = bn->next) {
          auto* sb = static_cast<IrBlock*>(bn);
          if (!sb->startMarker) continue;
          IrListNode* start = sb == rb ? r->next : sb->startMarker->next;
          for (IrListNode* n = start; n && n != sb->endMarker && looked < kMaxPairsLooked; n = n->next) {
            auto* s = static_cast<IrInst*>(n);
            if (!Plain(s)) continue;
            ++looked;
            PairCandidate& p = cands.Push();
            p.first = r;
            p.second = s;
            if (!Test(p)) --cands.size;
          }
        }
      });
    });
    int32_t* remap = nullptr;
    while (cands.size) {
      int32_t best = -1, bestScore = 0;
      for (uint32_t i = 0; i < cands.size && i < kMaxScored; ++i) {
        const int32_t s = Score(cands.items[i]);
        if (best < 0 || s > bestScore) {
          best = int32_t(i);
          bestScore = s;
        }
      }
        if (bestScore < 0) break;
      PairCandidate won = cands.items[best];
      Merge(won);
      if (merges >= kMaxMerges) break;
      remap = static_cast<int32_t*>(c.PassArena()->AllocZeroed(groups.size + 1, sizeof(int32_t)));
      groups.KeepMade(remap);
      groups.ClearShares();
      cands.RemoveSwap(uint32_t(best));
      IrInst* survivor = won.direction ? won.second : won.first;
      IrInst* absorbed = won.direction ? won.first : won.second;
      for (uint32_t i = 0; i < cands.size;) {
        PairCandidate& p = cands.items[i];
        if (p.first == absorbed) p.first = survivor;
        if (p.second == absorbed) p.second = survivor;
        // A pair whose instructions sit the other way round now is looked at in layout order.
        if (p.first != p.second && IrInst::Precedes(p.second, p.first)) {
          IrInst* t = p.first;
          p.first = p.second;
          p.second = t;
        }
        if (Test(p)) ++i;
        else cands.RemoveSwap(i);
      }
    }
  }
};

void ShaderGraph::Pass24() {
  AluPairer p(*context, this);
  p.Run();
}
