// The main road a display driver walks every frame, as one scenario on a simulated board: the images
// loaded and handed their calls, a device with its primary and back buffer, 2D work and a flip, a
// Direct3D draw, the submissions consumed and their fences retired, then the teardown. The host
// demonstration prints it; the component test checks what it returns.
#pragma once
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "win/types.h"

namespace sim {

enum class RoadStep { load = 1, device, twoD, draw, submit, teardown };
const char* RoadStepName(RoadStep step);

struct MainRoadOptions {
  ULONG family = 8;
  FILE* out = nullptr;          // where the readable account goes; null: nowhere
  std::string ppmPath;          // the picture on the screen after the draw and the flip; empty: none written
  bool failDraw = false;        // the draw step fails as if its stream were refused
  bool commandManager = false;  // registry "Orrin" = 1: allocations and buffers go through orrinmgr
  // Registry "SoftVAPEnable" = 2: the software vertex engine runs the draw's vertex shader (direct
  // mode) and the chip layer draws what it wrote; the road also creates a shader that writes only oPos.
  bool softwareVertices = false;
  // The GPU model carries out the draws (the fill, the blits, the triangle) into the surfaces; off,
  // it only records them. A draw it cannot execute is a model fault the road reports.
  bool executeDraws = false;
  // A 24-bit depth buffer made with the back buffer and bound with the context, cleared to 1 before
  // the draw, which runs with the depth test on (less or equal, writes on).
  bool depth = false;
  // The pixel shader's tokens; empty: the road's own, which writes the interpolated colour.
  std::vector<ULONG> pixelShaderTokens;
  // The vertex shader's tokens; empty: the road's own, which passes position and colour through.
  std::vector<ULONG> vertexShaderTokens;
};

struct RoadStepResult {
  RoadStep step;
  bool ok;
  ULONG status;  // the failing call's status, 0 when the step went through
  std::string what;
};

struct RoadAllocation {
  std::string what;
  ULONG kind, size;
  ULONGLONG gpu;
};

struct RoadShader {
  std::string what;
  ULONG status;  // 0: compiled to instruction words
  ULONG bytes;   // the image's size
  std::vector<ULONG> words;  // the image as the layer keeps it; empty when its memory was not found
  ULONG cfBytes = 0;         // the control-flow part at its start
  ULONG targetKind = 0;      // the compiler's target the image is for
};

// A draw packet of the draw's buffers with the state it was drawn with, as the decoder read them.
struct RoadDraw {
  ULONG opcode;
  ULONG primitiveType;  // the last value of the primitive-type register before it
  ULONG indexType;      // the last INDEX_TYPE (0 16-bit, 1 32-bit indices)
  ULONG instances;      // the last NUM_INSTANCES
  std::vector<ULONG> payload;
};

// What the software vertex engine did with the draw (MainRoadOptions::softwareVertices).
struct RoadSoftwareVertices {
  bool engine = false;             // the context was made with an engine
  ULONG positionOnlyShader = ~0u;  // the stream creating the oPos-only shader: its status
  ULONG primitivesWritten = 0;     // by the engine in the draw
  ULONG outputElements = 0;        // of the program's output declaration
  ULONG outputStride = 0;          // bytes of one vertex the engine wrote
  ULONG outputBytes = 0;           // of the output vertex buffer the draw took
  ULONG outputVertices[3][5] = {};  // the first vertices the engine wrote: position bits (x, y, z, w), colour
  ULONG outputVertexCount = 0;
};

// What the GPU model made of the road's buffers.
struct RoadModel {
  ULONGLONG buffers = 0, packets = 0, registerWrites = 0, draws = 0, bytesWritten = 0, resultWrites = 0;
  ULONGLONG faultCount = 0;
  std::vector<std::string> faults;  // the first ones, as the model words them
  std::vector<RoadDraw> recordedDraws;  // as the model recorded them, payload included
};

// A draw the GPU model carried out: what its stages made of it.
struct RoadModelDraw {
  ULONG opcode, primitiveType;
  ULONG vertices, primitives, pixelsWritten;
  ULONGLONG target;  // colour target 0
  ULONG pixelsTested, pixelsRejected;  // through the depth and stencil tests, and failed by them
};

struct MainRoadResult {
  std::vector<RoadStepResult> steps;  // in order, up to the one that failed, then the teardown
  std::vector<RoadAllocation> allocations;
  std::vector<RoadShader> shaders;
  std::map<ULONG, size_t> drawPacketKinds;  // type-3 opcode -> count, in the draw's buffer
  bool drawPacketsDecoded = false;
  bool nullDrawTable = false;  // the layer picked the table that writes no draw packets
  ULONG drawSources = 0;       // the context's draw-source bits 0 and 1 at the draw
  ULONG fetchProgramBytes = 0;  // the declaration's fetch program, 0 when it was not built
  size_t drawRegisterWrites = 0;
  std::vector<RoadDraw> draws;  // in the order the command processor consumed them
  bool presented = false;       // the drawn frame was flipped to the front and back
  RoadSoftwareVertices softwareVertices;
  size_t twoDPackets = 0;  // type-3 packets the command processor consumed for the fill, blit and flips
  size_t submissions = 0;
  bool commandManagerInUse = false;  // the device submitted through orrinmgr
  ULONGLONG fencesIssued = 0, fencesRetired = 0;
  // The picture on the screen once the drawn frame is presented (the back buffer, flipped to the
  // front), one 0xAARRGGBB word a pixel, row by row; empty when the road did not get that far.
  std::vector<ULONG> picture;
  ULONG pictureWidth = 0, pictureHeight = 0;
  ULONG primaryFirstPixel = 0, primaryBlitPixel = 0;  // of the picture: (0, 0) and inside the blit
  bool pictureTiled = false;  // the surface in front was tiled, its picture read through its layout
  std::vector<RoadModelDraw> modelDraws;  // every draw the model executed, in order
  size_t allocationsLeft = 0, eventsLeft = 0, imagesLeft = 0, managerAllocationsLeft = 0;
  RoadModel model;
  bool Reached(RoadStep step) const;  // the step ran and went through
  const RoadStepResult* Find(RoadStep step) const;
};

MainRoadResult RunMainRoad(const MainRoadOptions& options);

}  // namespace sim
