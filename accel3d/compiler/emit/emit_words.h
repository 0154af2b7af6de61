// Where the fetch and export emitters find an instruction's own words: opcode-class words by
// meaning. Channel words 0-3 of outputs are the IR's (IrInst::ChannelValue, ChannelThirdByte).
#pragma once

#include <cstdint>

namespace fetchw {
constexpr uint32_t kResource = 0;     // resource or buffer slot; a vertex fetch's element
constexpr uint32_t kSampler = 2;      // IR 370's repeat byte; a sample's sampler is in its fetch-state record
constexpr uint32_t kCoordKind = 7;    // 1: coordinates not normalized
constexpr uint32_t kWait = 8;         // wait for acknowledgement first
constexpr uint32_t kAux = 9;          // component count; data-share option bytes 0, 1 and mode byte 2; class word
constexpr uint32_t kOffset = 10;      // constant offset; data-share offset; gather's second value word
constexpr uint32_t kCount = 11;       // data-share count word
}  // namespace fetchw

namespace exportw {
constexpr uint32_t kStream = 4;       // stream word of ring exports
constexpr uint32_t kFlags = 7;        // bit 0 suppresses stream-out; bit 13 the acknowledged ring export
constexpr uint32_t kOutputIndex = 8;
constexpr uint32_t kCount = 9;
constexpr uint32_t kBurst = 10;
constexpr uint32_t kAck = 11;         // acknowledge word; typed writes: first kind word
}  // namespace exportw
