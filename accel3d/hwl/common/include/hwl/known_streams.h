// Known application shader streams, shared by both layers: a shader whose token stream is a stored
// one, word for word and length for length, is compiled from a replacement or only marked.
#pragma once
#include "win/types.h"

struct DeviceRecord;

struct HwlKnownStream {
  ULONG ulAppId;
  ULONG ulVersion;  // the stream's version token
  ULONG ulWords;    // the stream's length in tokens, the end token included
  const DWORD* pWords;
  const DWORD* pReplacement;  // translated in place of the stream; null: only the mark
  ULONG ulReplacementWords;
  ULONG ulVariantFlag;  // the mark the shader object takes
  ULONG ulReplacedMark;  // the mark it takes besides when the replacement is translated
  // Null: every device takes the replacement. Otherwise a device it refuses compiles the stream as it
  // stands, with the variant mark only.
  BOOL (*pfnReplaces)(const DeviceRecord* device);
};

// The entry of `table` whose stream the shader's tokens are, or null. A longer or shorter shader that
// shares the first words is another shader.
const HwlKnownStream* pHwlFindKnownStream(const HwlKnownStream* table, ULONG count, ULONG appId, const DWORD* tokens,
                                          ULONG cjTokens);
// What a found entry does to a shader: its marks, and the tokens and byte count to translate (the
// replacement's when the device takes it, else left as they are).
void vHwlApplyKnownStream(const HwlKnownStream* entry, const DeviceRecord* device, ULONG* marks, const DWORD** tokens,
                          ULONG* cjTokens);
