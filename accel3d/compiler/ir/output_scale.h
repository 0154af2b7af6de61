// Output-modifier scale arithmetic: scale code c (-3 to 3) multiplies a result by 2^c.
#pragma once

#include <cstdint>

bool OutputScaleIsPow2(uint32_t bits);
// 0 for 1.0, for no match and for NaN alike; the checked form tells them apart.
int32_t OutputScaleCode(uint32_t bits);
bool OutputScaleCodeChecked(uint32_t bits, int32_t* out);
float OutputScaleValue(int32_t code);
