// Vector geometry: dot products of two, three and four components, matrix products, cross product,
// distance, length, the distance vector, normalisation and reflection. Most are rewritten copies run
// through the four-component dot product.
#include <cstring>

#include "swv_gen_skeleton.h"
#include "swvertex/swv_analysis.h"

using namespace swvgen;

namespace {

constexpr DWORD Selector(DWORD swizzle, DWORD k) { return (swizzle >> (2 + 4 * k)) & 7; }
constexpr bool Negated(DWORD swizzle, DWORD k) { return (swizzle >> (5 + 4 * k)) & 1; }

// first +- second by their pending negations, into the first; the second is released.
void Combine(Gen& g, SwvOpSlot& p, SwvOpSlot& q) {
  if (Pending(p) != Pending(q)) g.sub(p.op, q.op);
  else g.add(p.op, q.op);
  g.release(q);
}

// s0.a * s1.b into a private register, with the pending negation of the product.
SwvOpSlot Product(Gen& g, DWORD k0, DWORD a, DWORD k1, DWORD b) {
  SwvOpSlot s = g.load(k0, a), t = g.load(k1, b);
  SwvOpSlot* p = &s;
  SwvOpSlot* q = &t;
  const bool bNeg = Pending(s) != Pending(t);
  g.two(p, q, a | SWV_PREP_COMMUTATIVE);
  g.mul(p->op, q->op);
  SetPending(*p, bNeg);
  ForgetKnown(*p);
  g.release(*q);
  return *p;
}

// Clears the copy to a single x result into scratch temporary k.
SwvIlInstr ScratchCopy(SwvCodegenOps* o, const SwvIlInstr* i, DWORD k) {
  SwvIlInstr in = *i;
  SetDest(in, ScratchTemp(o, k));
  in.aulWord[1] = (in.aulWord[1] & ~0x1FFu) | 1;
  for (DWORD w = 2; w <= 6; ++w) in.aulWord[w] = 0;
  return in;
}


}  // namespace

SWV_OPGEN(dSwvGenDot4) {
  if (!Ready(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  g.lazy(true);
  const DWORD w0 = g.src(0)[1], w1 = g.src(1)[1];
  SwvOpSlot term[4];
  bool have[4] = {};
  for (DWORD k = 0; k < 4 && g.ok(); ++k) {
    const DWORD a = Selector(w0, k), b = Selector(w1, k);
    const bool bNeg = Negated(w0, k) != Negated(w1, k);
    if (a == 4 || b == 4) continue;
    if (a == 5 || b == 5) {
      SwvOpSlot s = g.load(a == 5 ? 1 : 0, k);
      if (Known(s) == kKnownZero) {
        g.release(s);
        continue;
      }
      g.alone(s);
      SetPending(s, bNeg);
      term[k] = s;
      have[k] = true;
      continue;
    }
    SwvOpSlot s = g.load(0, k), t = g.load(1, k);
    if (Known(s) == kKnownZero || Known(t) == kKnownZero) {
      g.release(s);
      g.release(t);
      continue;
    }
    SwvOpSlot* p = &s;
    SwvOpSlot* q = &t;
    g.two(p, q, k | SWV_PREP_COMMUTATIVE);
    g.mul(p->op, q->op);
    SetPending(*p, bNeg);
    g.release(*q);
    term[k] = *p;
    have[k] = true;
  }
  // (t0 + t1) + (t2 + t3), absent terms skipped.
  for (DWORD k : {0u, 2u})
    if (have[k] && have[k + 1]) Combine(g, term[k], term[k + 1]);
    else if (have[k + 1]) term[k] = term[k + 1], have[k] = true;
  SwvOpSlot r;
  if (have[0] && have[2]) Combine(g, term[0], term[2]), r = term[0];
  else if (have[0] || have[2]) r = have[0] ? term[0] : term[2];
  else {
    r = g.fresh();
    g.xor_(r.op, r.op);
  }
  g.flush(r);
  g.store(r, 0xF);
  g.release(r);
  g.lazy(false);
  ClearRefs(pOps);
}

SWV_OPGEN(dSwvGenDot3) {
  if (!Ready(pOps) || !pInstr) return;
  SwvIlInstr in = *pInstr;
  for (DWORD k = 0; k < 2; ++k) pSwvIlSource(in, k)[1] = (pSwvIlSource(in, k)[1] & ~0xC000u) | 0x10000;
  dSwvGenDot4(pOps, &in);
}

SWV_OPGEN(dSwvGenDot2) {
  if (!Ready(pOps) || !pInstr) return;
  SwvIlInstr in = *pInstr;
  for (DWORD k = 0; k < 2; ++k) pSwvIlSource(in, k)[1] = (pSwvIlSource(in, k)[1] & ~0xCC00u) | 0x11000;
  dSwvGenDot4(pOps, &in);
}

namespace {

struct MatrixShape {
  DWORD rows, size;
};
constexpr MatrixShape kMatrixShapes[5] = {{4, 4}, {3, 4}, {4, 3}, {3, 3}, {2, 3}};

// The product can take each matrix row with one load: the rows are float constants read through the
// identity swizzle without modifiers, each row computing its own destination component, the others left
// alone. Plain rows must not be literals the loads would fold; relative ones go through the address register
// or the loop counter (mode 1), each lane's row bounded in the file as a component load of it would be.
// Every component of the row has its broadcast copy in the constant pool.
bool RowBroadcast(const SwvExecContext* ctx, DWORD N, DWORD size) {
  for (DWORD c = 0; c < size; ++c)
    if (lSwvFindInputRemap(ctx, ulSwvIlReg(SWV_RT_FLOAT, N, c)) < 0) return false;
  return true;
}

bool RowsLoadWhole(SwvCodegenOps* o, const SwvIlInstr* i, const MatrixShape& shape) {
  const DWORD* m = pSwvIlSource(*i, 1);
  const DWORD mode = ulSwvIlSourceRelMode(m);
  if (ulSwvIlRegType(m[0]) != SWV_RT_FLOAT || mode > 1) return false;
  DWORD want = 0, mask = 0x3 | 0x7Fu << 18;
  for (DWORD c = 0; c < shape.size; ++c) {
    want |= c << (2 + 4 * c);
    mask |= 0xFu << (2 + 4 * c);
  }
  if ((m[1] & mask) != want) return false;
  for (DWORD c = 0; c < 4; ++c)
    if (ulSwvWriteCode(i, c) != (c < shape.rows ? 1u : 0u)) return false;
  if (mode == 1) return Primitive(o, SWV_ST_GATHER_VEC4) != nullptr;
  const SwvExecContext* ctx = Ctx(o);
  const SwvEmitter* e = Em(o);
  const DWORD N = ulSwvIlRegNumber(m[0]);
  for (DWORD v = 0; v < shape.rows; ++v) {
    for (DWORD c = 0; c < shape.size; ++c) {
      const DWORD reg = ulSwvIlReg(SWV_RT_FLOAT, N + v, c);
      if (lSwvFindInputRemap(ctx, reg) < 0 && ulSwvRegisterAddress(ctx, reg) == SWV_KEY_NONE) return false;
    }
    if (!RowBroadcast(ctx, N + v, shape.size) && N + v >= ctx->aulLimits[SWV_L_FLOAT_CONSTS]) return false;
    const auto* lit = static_cast<const DWORD*>(e->pLiterals);
    for (DWORD k = 0; lit && k < e->ulLiteralCount; ++k, lit += 5)
      if (ulSwvIlRegType(lit[0]) == SWV_RT_FLOAT && ulSwvIlRegNumber(lit[0]) == N + v) return false;
  }
  return true;
}

}  // namespace

LONG lSwvGenMatrixProduct(SwvCodegenOps* pOps, const SwvIlInstr* pInstr) {
  if (!Ready(pOps) || !pInstr) return 0;
  Gen g(pOps, pInstr);
  const DWORD form = g.control();
  if (form > 4 || !RowsLoadWhole(pOps, pInstr, kMatrixShapes[form])) return 0;
  const MatrixShape& shape = kMatrixShapes[form];
  const DWORD* m = g.src(1);
  const bool bRelative = ulSwvIlSourceRelMode(m) == 1;
  const DWORD N = ulSwvIlRegNumber(m[0]) + (bRelative ? ulSwvIlSourceOffset(m) : 0);
  auto* pfnRow = reinterpret_cast<PFN_SwvGenGatherVec4>(Primitive(pOps, SWV_ST_GATHER_VEC4));
  // The vector's components once, in registers of their own (a row's store may be one of them).
  SwvOpSlot V[4] = {};
  for (DWORD c = 0; c < shape.size; ++c) {
    V[c] = g.load(0, c);
    g.alone(V[c]);
  }
  for (DWORD v = 0; v < shape.rows && g.ok(); ++v) {
    SwvOpSlot T[4] = {};
    SwvOperand D[4] = {};
    for (DWORD c = 0; c < (bRelative ? 4 : shape.size); ++c) {
      T[c] = g.fresh();
      D[c] = T[c].op;
    }
    if (bRelative) {
      // Each lane's row through its own index, transposed into component registers.
      for (DWORD c = 0; c < 4; ++c) T[c].ulIlReg = ulSwvIlReg(SWV_RT_FLOAT, N + v, c);
      pfnRow(pOps, T, ulSwvIlSourceRelAddr(m));
    } else if (RowBroadcast(Ctx(pOps), N + v, shape.size)) {
      // The set-up has splatted each component already.
      Emit x{Em(pOps)};
      for (DWORD c = 0; c < shape.size; ++c) {
        const DWORD copy = ulSwvRegisterAddress(Ctx(pOps), ulSwvIlReg(SWV_RT_FLOAT, N + v, c));
        x(SWV_X86_MOVAPS, D[c], SwvMemOperand(SWV_REG_FILE_BASE, static_cast<LONG>(copy)));
      }
    } else {
      // The row's address in the file: with some components broadcast, the register's own address is
      // that of one component's copy, not of the row.
      const DWORD row = ulSwvRegisterFileAddress(ulSwvIlReg(SWV_RT_FLOAT, 0), Ctx(pOps)) + 16 * (N + v);
      vSwvGenSplatComponents(pOps, shape.size, SwvMemOperand(SWV_REG_FILE_BASE, static_cast<LONG>(row)), D);
    }
    for (DWORD c = 0; c < shape.size; ++c) g.mul(D[c], V[c].op);
    g.add(D[0], D[1]);
    if (shape.size == 4) g.add(D[2], D[3]);
    g.add(D[0], D[2]);
    g.store(T[0], 1u << v);
    for (DWORD c = 0; c < (bRelative ? 4 : shape.size); ++c) g.release(T[c]);
  }
  for (DWORD c = 0; c < shape.size; ++c) g.release(V[c]);
  ClearRefs(pOps);
  return 1;
}

SWV_OPGEN(dSwvGenMatrixProduct) {
  if (!Ready(pOps) || !pInstr) return;
  using PFN_Hook = LONG (*)(SwvCodegenOps*, const SwvIlInstr*);
  if (auto* pfn = reinterpret_cast<PFN_Hook>(Primitive(pOps, SWV_ST_MATRIX)))
    if (pfn(pOps, pInstr)) return;
  static const struct {
    DWORD rows;
    PFN_SwvOpGen dot;
  } kForms[5] = {{4, dSwvGenDot4}, {3, dSwvGenDot4}, {4, dSwvGenDot3}, {3, dSwvGenDot3}, {2, dSwvGenDot3}};
  Gen g(pOps, pInstr);
  const DWORD form = g.control();
  // Another sub-code has no rows: only write codes 2 and 3 take effect.
  const DWORD rows = form <= 4 ? kForms[form].rows : 0;
  for (DWORD c = 0; c < 4 && g.ok(); ++c) {
    if (g.code(c) != 1) {
      g.constants(c);
      continue;
    }
    if (c >= rows) continue;
    SwvIlInstr in = *pInstr;
    SetWriteCodes(in, 1u << 2 * c);
    DWORD* s1 = pSwvIlSource(in, 1);
    s1[0] = (s1[0] & ~0xFFFFu) | ((s1[0] + c) & 0xFFFF);
    kForms[form].dot(pOps, &in);
  }
  ClearRefs(pOps);
}

SWV_OPGEN(dSwvGenCross) {
  if (!Ready(pOps) || !pInstr) return;
  static const DWORD kPairs[3][2] = {{1, 2}, {2, 0}, {0, 1}};
  Gen g(pOps, pInstr);
  g.eachLazy([&](DWORD c) {
    if (c == 3) return;  // w is not computed
    const DWORD a = kPairs[c][0], b = kPairs[c][1];
    SwvOpSlot p = Product(g, 0, a, 1, b);
    SwvOpSlot q = Product(g, 1, a, 0, b);
    // p - q by the pending negations.
    if (Pending(p) != Pending(q)) g.add(p.op, q.op);
    else g.sub(p.op, q.op);
    g.release(q);
    g.flush(p);
    g.store(p, 1u << c);
  });
}

SWV_OPGEN(dSwvGenDistance) {
  if (!Ready(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  SwvOpSlot acc = g.fresh();
  g.xor_(acc.op, acc.op);
  for (DWORD k = 0; k < 4 && g.ok(); ++k) {
    SwvOpSlot s0 = g.load(0, k), s1 = g.load(1, k);
    SwvOpSlot* d = &s0;
    SwvOpSlot* s = &s1;
    g.two(d, s, k);
    g.sub(d->op, s->op);
    g.mul(d->op, d->op);
    g.add(acc.op, d->op);
    g.release(*d);
    g.release(*s);
  }
  g.x(kSqrtps, acc.op, acc.op);
  g.store(acc, 0xF);
  g.release(acc);
  ClearRefs(pOps);
}

SWV_OPGEN(dSwvGenLength) {
  if (!Ready(pOps) || !pInstr) return;
  SwvIlInstr in = *pInstr;
  SetSource(in, 1, ulSwvIlReg(SWV_RT_TEMP, 0), 0x11110);
  dSwvGenDistance(pOps, &in);
}

SWV_OPGEN(dSwvGenDistVector) {
  if (!Ready(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  g.each([&](DWORD c) {
    SwvOpSlot s;
    if (c == 0) {
      s = {ulSwvIlReg(SWV_RT_POOL, SWV_POOL_ONE), Pool(SWV_POOL_ONE), kKnownOne << SWV_SLOT_CONST_SHIFT};
      g.alone(s);
    } else if (c == 1) {
      g.lazy(true);
      SwvOpSlot a = g.load(0, 1), b = g.load(1, 1);
      g.lazy(false);
      SwvOpSlot* other = nullptr;
      SwvOpSlot* p = FoldedProduct(g, a, b, true, &other, c);
      g.alone(*p);
      g.flush(*p);
      g.release(*other);
      s = *p;
    } else {
      s = g.load(c == 2 ? 0 : 1, c);
      g.alone(s);
    }
    g.store(s, 1u << c);
  });
}

SWV_OPGEN(dSwvGenNormalize) {
  if (!Ready(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  SwvOperand z;
  const bool bPlain = bSwvZeroInputOperand(pOps, &z, g.control());
  // The squared length; negations do not matter to the squares.
  g.lazy(true);
  SwvOpSlot sum = g.load(0, 2);
  g.alone(sum);
  g.mul(sum.op, sum.op);
  SetPending(sum, false);
  const DWORD last = (g.control() & 4) ? 3 : 2;
  for (DWORD k : {1u, 0u, 3u}) {
    if (k == 3 && last != 3) break;
    SwvOpSlot s = g.load(0, k);
    g.alone(s);
    g.mul(s.op, s.op);
    g.add(sum.op, s.op);
    g.release(s);
  }
  g.lazy(false);
  ReciprocalOrZeroInput(g, sum.op, z, bPlain, SWV_ST_RSQ);
  g.each([&](DWORD c) {
    SwvOpSlot t = g.load(0, c);
    g.alone(t);
    g.mul(t.op, sum.op);
    g.store(t, 1u << c);
  });
  g.release(sum);
}

SWV_OPGEN(dSwvGenReflect) {
  if (!Ready(pOps) || !pInstr) return;
  Gen g(pOps, pInstr);
  SwvIlInstr dot = ScratchCopy(pOps, pInstr, 0);
  dSwvGenDot4(pOps, &dot);
  SwvIlInstr scale = ScratchCopy(pOps, pInstr, 1);
  if (g.control() & 1) {
    memcpy(pSwvIlSource(scale, 0), pSwvIlSource(scale, 1), 16);
    dSwvGenDot4(pOps, &scale);
  } else {
    SetSource(scale, 0, ScratchTemp(pOps, 0), kSwzOnes);
    dSwvGenMov(pOps, &scale);
  }
  SwvOpSlot d = g.loadReg(ScratchTemp(pOps, 0), kSwzX, 0), k = g.loadReg(ScratchTemp(pOps, 1), kSwzX, 0);
  g.alone(d);
  g.alone(k);
  g.mul(d.op, Pool(kPoolTwo));
  g.each([&](DWORD c) {
    Two st = g.pair(0, 1, c);
    g.two(st.a, st.b, c | SWV_PREP_B_IN_REGISTER);
    g.privateCopy(*st.b);  // written in place below
    g.mul(st.a->op, k.op);
    g.mul(st.b->op, d.op);
    g.sub(st.a->op, st.b->op);
    g.release(*st.b);
    g.store(*st.a, 1u << c);
  });
  g.release(d);
  g.release(k);
}
