// Program registration: the keys under which compiled variants are cached.
#include "swvertex/swv_register.h"

#include "swvertex/swv_engine.h"

namespace {

constexpr DWORD kMapEntries = SWV_DECL_REGISTERS * 4;
constexpr DWORD kIsaLevelBits = 0xFFFFF;

}  // namespace

DWORD ulSwvProgramDataHash(const SwvVariantWork* pWork0) {
  const SwvBuffer& literals = pWork0->aBuffers[SWV_VW_LITERALS];
  const SwvBuffer& values = pWork0->aBuffers[SWV_VW_BLOCK_VALUES];
  const DWORD cjLiterals = literals.cjUsed / sizeof(SwvLiteralRecord) * sizeof(SwvLiteralRecord);
  // Rotated so that swapping the two lists' contents does not give the same word.
  const DWORD hValues = ulSwvHashLookup2(values.pbData, values.cjUsed);
  return ulSwvHashLookup2(literals.pbData, cjLiterals) ^ ((hValues << 1) | (hValues >> 31));
}

DWORD dSwvBuildVariantKey(const SwvVariantWork* pWork, DWORD ulVariant, DWORD ulProgramDataHash, DWORD ulIsaLevel,
                          SwvVariantKey* pKey) {
  if (pWork->ulInputMapCount > kMapEntries || pWork->ulOutputMapCount > kMapEntries) return SWV_ERR_INVALID;
  const SwvBuffer& list = pWork->aBuffers[SWV_VW_INSTRUCTIONS];
  pKey->ulInputMapHash = ulSwvHashLookup2(pWork->aInputMap, pWork->ulInputMapCount * sizeof(SwvInputDecl));
  pKey->ulInputMapCount = pWork->ulInputMapCount;
  pKey->ulOutputMapHash = ulSwvHashLookup2(pWork->aOutputMap, pWork->ulOutputMapCount * sizeof(SwvOutputDecl));
  pKey->ulListHash = ulSwvHashLookup2(list.pbData, list.cjUsed);
  pKey->ulListCrc = ulSwvCrc32(0, list.pbData, list.cjUsed);
  pKey->cjList = list.cjUsed;
  pKey->ulVariant = ulVariant;
  pKey->ulProgramDataHash = ulProgramDataHash;
  pKey->ulIsaLevel = ulIsaLevel & kIsaLevelBits;
  return SWV_OK;
}
