// vDxtEncodeBlock over the 4,096 blocks of a 256 x 256 image of smooth colour with some noise, and the
// upload's level encode of the same image (bTexEncodeLevel to DXT5: texel conversion, alpha block and
// colour block), beside a plain copy of the same 256 KiB into a block-ordered buffer. Prints both
// encode rates in source bytes per second as ratios to the copy's, measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/device_record.h"
#include "core/settings.h"
#include "ddi/ddraw_surface.h"
#include "dxt_encoder.h"
#include "tex_compress.h"
#include "ratio_reporter.h"

namespace {

// A multiple of 4, so the blocks tile the image exactly: 64 x 64 = 4,096.
constexpr int kSide = 256;

std::vector<ULONG> MakeImage() {
  std::vector<ULONG> img(kSide * kSide);
  ULONG seed = 12345;
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      // A fixed seed makes the noise, and so the encoder's work, the same in every run.
      seed = seed * 1103515245u + 12345u;
      ULONG noise = (seed >> 16) & 15;
      // Red follows x and green follows y, each with 0 to 15 of noise, wrapping at 256: x = 250
      // with noise 10 gives 4. Blue is the noiseless mean of x and y, and alpha stays 0.
      img[y * kSide + x] = ((static_cast<ULONG>(x) + noise) & 0xFF) << 16 | ((static_cast<ULONG>(y) + noise) & 0xFF) << 8 |
                           ((static_cast<ULONG>(x + y) / 2) & 0xFF);
    }
  return img;
}

// Built on the first call and then shared, so the benchmarks read the same pixels and none builds
// them inside its timed loop.
const std::vector<ULONG>& Image() {
  static const std::vector<ULONG> img = MakeImage();
  return img;
}

// Copies four rows of four pixels into 16 consecutive words. bx and by are pixel positions: block
// (4, 8) starts at word 8 * 256 + 4 = 2052.
void GatherBlock(const ULONG* img, int bx, int by, ULONG* px) {
  for (int r = 0; r < 4; ++r) std::memcpy(px + r * 4, img + (by + r) * kSide + bx, 16);
}

void EncodeImage(benchmark::State& state) {
  const ULONG* img = Image().data();
  // Two words of output per 16 pixels: 65,536 / 8 = 8,192 words, which matches the o += 2 per
  // block.
  std::vector<ULONG> out(kSide * kSide / 8);
  for (auto _ : state) {
    // Fresh statistics each pass, so no pass depends on what an earlier one gathered.
    DxtEncodeStats stats{};
    stats.lBlockCounter = 1;
    ULONG* o = out.data();
    for (int by = 0; by < kSide; by += 4)
      for (int bx = 0; bx < kSide; bx += 4, o += 2) {
        ULONG px[16];
        GatherBlock(img, bx, by, px);
        vDxtEncodeBlock(&stats, px, o);
      }
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(stats);
  }
  // Counts source bytes, 262,144 a pass, as the other two benchmarks do; the ratios therefore hold
  // although the outputs differ in size.
  state.SetItemsProcessed(state.iterations() * kSide * kSide * 4);
}
BENCHMARK(EncodeImage);

void EncodeLevel(benchmark::State& state) {
  std::vector<BYTE> deviceBytes(sizeof(DeviceRecord));
  std::vector<ULONG> settings(SET_CommonWords);
  SettingsInputs inputs{};
  vSettingsDefaults(settings.data(), &inputs);
  settings[SET_tcflag] = 0x5027;
  auto* device = reinterpret_cast<DeviceRecord*>(deviceBytes.data());
  device->pSettings = reinterpret_cast<HwlSettings*>(settings.data());
  // Points the hook at the function EncodeImage calls directly, so both use the same block
  // encoder.
  g_pfnDxtEncodeBlock = &vDxtEncodeBlock;
  DDPIXELFORMAT argb{};
  argb.dwSize = sizeof(argb);
  argb.dwFlags = DDPF_RGB | DDPF_ALPHAPIXELS;
  argb.dwRGBBitCount = 32;
  // These masks must match the channel layout MakeImage writes.
  argb.dwRBitMask = 0xFF0000, argb.dwGBitMask = 0xFF00, argb.dwBBitMask = 0xFF, argb.dwRGBAlphaBitMask = 0xFF000000;
  const BYTE* img = reinterpret_cast<const BYTE*>(Image().data());
  // DXT5 takes 16 bytes per block, and 4,096 blocks make 65,536 bytes, one per pixel.
  std::vector<BYTE> out(kSide * kSide);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        bTexEncodeLevel(&argb, FOURCC_DXT5, device, img, out.data(), kSide, kSide, kSide * 4, kSide * 4));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide * 4);
}
BENCHMARK(EncodeLevel);

void PlainCopy(benchmark::State& state) {
  const ULONG* img = Image().data();
  std::vector<ULONG> out(kSide * kSide);
  for (auto _ : state) {
    ULONG* o = out.data();
    // Gathers blocks in the same order as EncodeImage but keeps all 16 words of each, so the
    // gathering cost is in both rates.
    for (int by = 0; by < kSide; by += 4)
      for (int bx = 0; bx < kSide; bx += 4, o += 16) GatherBlock(img, bx, by, o);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide * 4);
}
BENCHMARK(PlainCopy);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double plain = reporter.rates["PlainCopy"];
  std::printf("\nsource bytes per second of vDxtEncodeBlock / a plain block-ordered copy (same image, this run): %.4f\n",
              plain > 0 ? reporter.rates["EncodeImage"] / plain : 0.0);
  std::printf("source bytes per second of bTexEncodeLevel to DXT5 / the same copy: %.4f\n",
              plain > 0 ? reporter.rates["EncodeLevel"] / plain : 0.0);
  benchmark::Shutdown();
  return 0;
}
