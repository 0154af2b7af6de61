// Host textures behind the sampler's four services: each level in its own block that ends at a page no
// access may touch, one sampler state per sampler number, and the maps and unmaps the sampler asked for.
#pragma once
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <vector>

#include "swvertex/swv_texture.h"

namespace swvtest {

struct GuardedBlock {
  BYTE* pbBase = nullptr;
  size_t cjTotal = 0;
  BYTE* pbData = nullptr;  // ends where the guard page starts
  DWORD cjData = 0;
};

struct HostTexture {
  SwvTextureDesc desc{};
  std::vector<GuardedBlock> levels;
};

struct HostTextures {
  std::map<DWORD, HostTexture> textures;  // by resource number
  SwvSamplerState states[16]{};
  std::vector<DWORD> mapped;  // level numbers in mapping order
  int open = 0;               // maps not unmapped yet
};
inline HostTextures& hostTextures() {
  static HostTextures h;
  return h;
}

inline GuardedBlock GuardedAlloc(DWORD cj) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  GuardedBlock b;
  b.cjTotal = (cj + page - 1) / page * page + page;
  void* pv = mmap(nullptr, b.cjTotal, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pv == MAP_FAILED) return {};
  b.pbBase = static_cast<BYTE*>(pv);
  mprotect(b.pbBase + b.cjTotal - page, page, PROT_NONE);
  b.pbData = b.pbBase + b.cjTotal - page - cj;
  b.cjData = cj;
  return b;
}

inline void ClearHostTextures() {
  HostTextures& h = hostTextures();
  for (auto& [res, t] : h.textures)
    for (GuardedBlock& b : t.levels)
      if (b.pbBase) munmap(b.pbBase, b.cjTotal);
  h.textures.clear();
  h.mapped.clear();
  h.open = 0;
  for (SwvSamplerState& s : h.states) s = SwvSamplerState{};
}

inline void HostDescribe(DWORD ulResource, SwvTextureDesc* pDesc) {
  auto it = hostTextures().textures.find(ulResource);
  *pDesc = it == hostTextures().textures.end() ? SwvTextureDesc{} : it->second.desc;
}
inline void HostSamplerState(DWORD ulSampler, SwvSamplerState* pState) {
  *pState = hostTextures().states[ulSampler & 15];
}
inline void HostMap(SwvLevelMap* pMap, const BYTE** ppb) {
  *ppb = nullptr;
  for (auto& [res, t] : hostTextures().textures) {
    if (t.desc.hTexture != pMap->hTexture || pMap->ulLevel >= t.levels.size()) continue;
    *ppb = t.levels[pMap->ulLevel].pbData;
    pMap->cjMapped = t.levels[pMap->ulLevel].cjData;
    hostTextures().mapped.push_back(pMap->ulLevel);
    ++hostTextures().open;
    return;
  }
}
inline void HostUnmap(const BYTE*) { --hostTextures().open; }

inline SwvTextureServices HostServices() { return {HostDescribe, HostSamplerState, HostMap, HostUnmap}; }

// A texture of 32-bit float texels (format 0), levels laid out linearly; value(level, layer, x, y) fills
// each texel, a layer being a volume slice or a cube face (faces ulDepth bytes apart).
template <typename F>
HostTexture& AddHostTexture(DWORD ulResource, DWORD w, DWORD h, DWORD ulLayers, DWORD ulLevels, bool bCube,
                            F value) {
  HostTexture& t = hostTextures().textures[ulResource];
  t.desc = {0x100 + ulResource, w, h, bCube ? w * h * 4 : ulLayers, ulLevels, 0};
  for (DWORD L = 0; L < ulLevels; ++L) {
    const DWORD lw = w >> L ? w >> L : 1, lh = h >> L ? h >> L : 1;
    const DWORD layers = bCube ? 6 : (ulLayers >> L ? ulLayers >> L : 1);
    const DWORD layerBytes = bCube ? t.desc.ulDepth : lw * lh * 4;
    GuardedBlock b = GuardedAlloc(layerBytes * (layers - 1) + lw * lh * 4);
    for (DWORD z = 0; z < layers; ++z)
      for (DWORD y = 0; y < lh; ++y)
        for (DWORD x = 0; x < lw; ++x) {
          const float f = value(L, z, x, y);
          memcpy(b.pbData + z * layerBytes + (y * lw + x) * 4, &f, 4);
        }
    t.levels.push_back(b);
  }
  return t;
}

}  // namespace swvtest
