// The vertex-side dispatcher's stream group (also slot 67's flush).
#include "hwl8/vertex_input.h"
#include "validate_parts.h"

void vHwl8EmitStreams(D3dContext* context, HwlContextState* state) { ulHwl8EmitStreams(context, state); }
