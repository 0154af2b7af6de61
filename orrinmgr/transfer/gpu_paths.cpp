// GPU copy paths of the transfer dispatch: the inline-data packets, the copy module's blit and the
// second engine. None is served yet, so each declines and the dispatch goes on to the register DMA and
// the processor.
#include "orrin/transfer.h"

ULONG ulOrrinPacketPath(const OrrinTransferRequest*) { return 0; }

ULONG ulOrrinModuleBlitPath(const OrrinTransferRequest*) { return 0; }

ULONG ulOrrinSecondEnginePath(const OrrinTransferRequest*) { return 0; }
