// Demonstration step: the main road through the whole stack on a two-head board, with the primary's
// contents after the 2D work written as a picture.
#include <cstdio>
#include <string>

#include "demo.h"
#include "sim/main_road.h"

namespace {

int runMainRoad(const demo::Options& options) {
  sim::MainRoadOptions o;
  o.family = options.family;
  o.out = stdout;
  o.ppmPath = "mainroad-primary.ppm";
  const sim::MainRoadResult r = sim::RunMainRoad(o);
  int failed = 0;
  for (const sim::RoadStepResult& s : r.steps) failed += !s.ok;
  return failed ? 1 : 0;
}

}  // namespace

DEMO_STEP(5, "mainroad", runMainRoad);
