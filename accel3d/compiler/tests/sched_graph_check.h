// The invariants a block's dependence graph keeps between scheduling steps, rewrites included:
// every edge is on both of its ends, a node's predecessor count is the number of its unplaced
// in-block predecessors, and a node's use count of a component is the number of unplaced readers
// of that component. Answers the first broken one, or an empty string.
#pragma once

#include <sstream>
#include <string>

#include "list_scheduler.h"
#include "sched_internal.h"
#include "sched_node.h"

inline std::string SchedGraphFault(const ListScheduler& s) {
  auto inBlock = [&](const SchedNode* n) {
    return n->index >= 0 && uint32_t(n->index) < s.NodeCount() && s.NodeAt(uint32_t(n->index)) == n;
  };
  auto times = [](const SchedEdgeArray& a, const SchedEdge* e) {
    int k = 0;
    for (uint32_t i = 0; i < a.count; ++i) k += a.data[i] == e;
    return k;
  };
  std::ostringstream out;
  auto checkUses = [&](const SchedNode* n, const char* what) {
    int32_t readers[4] = {};
    for (uint32_t e = 0; e < n->out.count; ++e) {
      const SchedEdge* edge = n->out.data[e];
      if (edge->kind != kEdgeData || edge->to->cycle >= 0) continue;
      for (uint32_t c = 0; c < 4; ++c) readers[c] += edge->mask[c] != 0;
    }
    for (uint32_t c = 0; c < 4; ++c)
      if (readers[c] != n->usesLeft[c]) {
        out << what << " node " << n->index << " component " << c << ": usesLeft " << n->usesLeft[c] << ", unplaced readers "
            << readers[c];
        return false;
      }
    return true;
  };
  for (uint32_t k = 0; k < s.NodeCount(); ++k) {
    const SchedNode* n = s.NodeAt(k);
    for (uint32_t e = 0; e < n->out.count; ++e) {
      const SchedEdge* edge = n->out.data[e];
      if (edge->from != n || times(edge->to->in, edge) != 1) {
        out << "node " << k << ": out-edge " << e << " is not once on its consumer";
        return out.str();
      }
    }
    int32_t preds = 0;
    for (uint32_t e = 0; e < n->in.count; ++e) {
      const SchedEdge* edge = n->in.data[e];
      if (edge->to != n || times(edge->from->out, edge) != 1) {
        out << "node " << k << ": in-edge " << e << " is not once on its producer";
        return out.str();
      }
      preds += inBlock(edge->from) && edge->from->cycle < 0;
    }
    if (n->cycle < 0 && preds != n->predsLeft) {
      out << "node " << k << ": predsLeft " << n->predsLeft << ", unplaced predecessors " << preds;
      return out.str();
    }
    if (!checkUses(n, "")) return out.str();
  }
  for (SchedNode* n : SchedNodes(s.outsideNodes))
    if (!checkUses(n, "outside")) return out.str();
  return {};
}
