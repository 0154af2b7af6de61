// Family-6 DMA paths: the command processor's DMA and the separate DMA engine. Not built yet:
// each declines the pass (4) so callers fall back.
#pragma once
#include <cstdint>

class BltDevice6;
struct BltOpState;

uint32_t RunCpDmaPath(BltDevice6& device, BltOpState* op);
uint32_t RunDmaLinearPath(BltDevice6& device, BltOpState* op);
uint32_t RunDmaTiledPath(BltDevice6& device, BltOpState* op);
