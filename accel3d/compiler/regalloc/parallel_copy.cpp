// Sequentialising a parallel copy, with one temporary register to break cycles.
#include "parallel_copy.h"

namespace {

constexpr int32_t kMaxCopies = 256;

bool ValidCopy(const RegCopy& c, int32_t tempReg, int32_t registerCount) {
  if (c.dstReg < 0 || c.dstReg >= registerCount || c.dstReg == tempReg || c.mask <= 0 || c.mask > 0xF) return false;
  for (int32_t k = 0; k < 4; ++k) {
    if (!(c.mask >> k & 1)) continue;
    if (c.srcReg[k] < 0 || c.srcReg[k] >= registerCount || c.srcReg[k] == tempReg) return false;
    if (c.srcComp[k] < 0 || c.srcComp[k] > 3) return false;
  }
  return true;
}

// Whether a pending copy other than skip reads a component of reg in mask.
bool ReadByPending(const RegCopy* pending, const bool* done, int32_t n, int32_t skip, int32_t reg, int32_t mask) {
  for (int32_t i = 0; i < n; ++i) {
    if (done[i] || i == skip) continue;
    for (int32_t k = 0; k < 4; ++k)
      if ((pending[i].mask >> k & 1) && pending[i].srcReg[k] == reg && (mask >> pending[i].srcComp[k] & 1)) return true;
  }
  return false;
}

}  // namespace

int32_t ParallelCopy::Sequence(const RegCopy* copies, int32_t count, int32_t tempReg, int32_t registerCount, RegCopy* out,
                               int32_t capacity) {
  if (count < 0 || count > kMaxCopies || (count && !copies) || registerCount <= 0 || tempReg < 0 ||
      tempReg >= registerCount)
    return kBadCopy;
  RegCopy pending[kMaxCopies];
  bool done[kMaxCopies] = {};
  for (int32_t i = 0; i < count; ++i) {
    if (!ValidCopy(copies[i], tempReg, registerCount)) return kBadCopy;
    for (int32_t j = 0; j < i; ++j)
      if (copies[j].dstReg == copies[i].dstReg && (copies[j].mask & copies[i].mask)) return kBadCopy;
    pending[i] = copies[i];
    pending[i].isSave = 0;
  }
  int32_t written = 0, left = count;
  while (left > 0) {
    bool progress = false;
    for (int32_t i = 0; i < count; ++i) {
      if (done[i] || ReadByPending(pending, done, count, i, pending[i].dstReg, pending[i].mask)) continue;
      if (written >= capacity) return kNoRoom;
      out[written++] = pending[i];
      done[i] = true;
      --left;
      progress = true;
    }
    if (progress || left == 0) continue;
    // Only blocked copies: every pending destination is read by another pending copy. Save the
    // read components of one of them into components of the temporary that nothing reads now,
    // the first whose components fit.
    int32_t tempBusy = 0;
    for (int32_t i = 0; i < count; ++i)
      for (int32_t k = 0; k < 4; ++k)
        if (!done[i] && (pending[i].mask >> k & 1) && pending[i].srcReg[k] == tempReg) tempBusy |= 1 << pending[i].srcComp[k];
    int32_t victim = -1, readMask = 0;
    for (int32_t v = 0; v < count && victim < 0; ++v) {
      if (done[v]) continue;
      int32_t mask = 0;
      for (int32_t i = 0; i < count; ++i)
        for (int32_t k = 0; k < 4; ++k)
          if (!done[i] && (pending[i].mask >> k & 1) && pending[i].srcReg[k] == pending[v].dstReg)
            mask |= 1 << pending[i].srcComp[k];
      if (__builtin_popcount(unsigned(mask)) > 4 - __builtin_popcount(unsigned(tempBusy))) continue;
      victim = pending[v].dstReg;
      readMask = mask;
    }
    if (victim < 0) return kNoRoom;
    RegCopy save{tempReg, 0, {-1, -1, -1, -1}, {-1, -1, -1, -1}, 1};
    int32_t placedAt[4] = {-1, -1, -1, -1};
    for (int32_t c = 0; c < 4; ++c) {
      if (!(readMask >> c & 1)) continue;
      // Keep the component where it is when that is free: the save stays a plain copy.
      int32_t t = !(tempBusy >> c & 1) && !(save.mask >> c & 1) ? c : -1;
      for (int32_t k = 0; k < 4 && t < 0; ++k)
        if (!(tempBusy >> k & 1) && !(save.mask >> k & 1)) t = k;
      if (t < 0) return kNoRoom;
      save.mask |= 1 << t;
      save.srcReg[t] = victim;
      save.srcComp[t] = c;
      placedAt[c] = t;
    }
    if (written >= capacity) return kNoRoom;
    out[written++] = save;
    for (int32_t i = 0; i < count; ++i)
      for (int32_t k = 0; k < 4; ++k)
        if (!done[i] && (pending[i].mask >> k & 1) && pending[i].srcReg[k] == victim) {
          pending[i].srcComp[k] = placedAt[pending[i].srcComp[k]];
          pending[i].srcReg[k] = tempReg;
        }
  }
  return written;
}
