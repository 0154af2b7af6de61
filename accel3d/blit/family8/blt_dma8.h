// Family-8 DMA paths: the command processor's DMA for linear buffers and the separate DMA
// engine for linear and tiled copies, each in packets the engines can take.
#pragma once
#include <cstdint>

class BltDevice8;
struct BltOpState;

constexpr uint32_t BLT8_CP_DMA_PIECE = 0x1FFFFC;     // bytes of one command-processor transfer
constexpr uint32_t BLT8_DMA_PACKET_DWORDS = 0xFFF00;  // dwords of one copy-engine packet

uint32_t RunCpDmaPath(BltDevice8& device, BltOpState* op);
uint32_t RunDmaLinearPath(BltDevice8& device, BltOpState* op);
uint32_t RunDmaTiledPath(BltDevice8& device, BltOpState* op);
