// Known application shader streams, shared by both layers: a shader whose token stream is a stored
// one, word for word and length for length, is compiled from a replacement or only marked.
#pragma once
#include "win/types.h"

struct HwlKnownStream {
  ULONG ulAppId;
  ULONG ulVersion;  // the stream's version token
  ULONG ulWords;    // the stream's length in tokens, the end token included
  const DWORD* pWords;
  const DWORD* pReplacement;  // translated in place of the stream; null: only the mark
  ULONG ulReplacementWords;
  ULONG ulVariantFlag;  // the mark the shader object takes
};

// The entry of `table` whose stream the shader's tokens are, or null. A longer or shorter shader that
// shares the first words is another shader.
const HwlKnownStream* pHwlFindKnownStream(const HwlKnownStream* table, ULONG count, ULONG appId, const DWORD* tokens,
                                          ULONG cjTokens);
