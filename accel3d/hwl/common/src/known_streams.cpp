// Known application shader streams.
#include "hwl/known_streams.h"

#include <cstring>

// Recognizes an application's shader by comparing its whole token stream with a table, then
// applies the matched entry's marks and replacement. The lookup returns a pointer into the
// caller's table or null, and the apply step accepts that null.
const HwlKnownStream* pHwlFindKnownStream(const HwlKnownStream* table, ULONG count, ULONG appId, const DWORD* tokens,
                                          ULONG cjTokens) {
  if (!table || !tokens || cjTokens < 4) return nullptr;
  for (ULONG i = 0; i < count; ++i) {
    const HwlKnownStream& k = table[i];
    if (k.ulAppId != appId || !k.pWords || k.ulWords * 4 != cjTokens || tokens[0] != k.ulVersion) continue;
    if (std::memcmp(tokens, k.pWords, cjTokens) == 0) return &k;
  }
  return nullptr;
}

void vHwlApplyKnownStream(const HwlKnownStream* k, const DeviceRecord* d, ULONG* marks, const DWORD** tokens,
                          ULONG* cj) {
  if (!k) return;
  *marks |= k->ulVariantFlag;
  // The variant flag above is set even when the replacement is refused; a null pfnReplaces
  // replaces unconditionally.
  if (!k->pReplacement || (k->pfnReplaces && !k->pfnReplaces(d))) return;
  *tokens = k->pReplacement;
  *cj = k->ulReplacementWords * 4;
  *marks |= k->ulReplacedMark;
}
