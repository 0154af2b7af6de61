// Graph phases of the pass pipeline that belong to the IR core: export grouping, region padding,
// the program finish and the barrier block. Each keeps the graph as it is
// until its Part's code arrives.
#include "shader_graph.h"

void ShaderGraph::GroupExportWrites() {}
void ShaderGraph::PadRegionsForType2() {}
void ShaderGraph::InsertBarrierBlock() {}
