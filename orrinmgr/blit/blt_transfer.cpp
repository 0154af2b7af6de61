// Transfers and processor tiling through the blit library. Until they are written the set-up installs
// no routine, so the second-engine path keeps the copy-engine record's routine and tiled processor
// copies of the library's layouts are refused.
#include "orrin/blit.h"

OrrinBltTransferRoutine pfnOrrinBltTransferRoutine() { return nullptr; }
OrrinTileCopyRoutine pfnOrrinBltTileRoutine() { return nullptr; }
