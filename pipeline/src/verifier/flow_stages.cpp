#include "kestrix/pipeline/verifier/flow_stages.hpp"

#include <algorithm>
#include <unordered_map>

#include "kestrix/pipeline/verifier/flow_facts.hpp"
#include "kestrix/support/interrupt.hpp"

namespace kestrix {

FlowStages flow_stages(const std::vector<Flow>& flows) {
  const std::size_t count = flows.size();
  FlowStages plan{std::vector<std::vector<std::size_t>>(count),
                  std::vector<std::map<std::size_t, std::vector<std::string>>>(count),
                  {},
                  std::vector<std::size_t>(count),
                  std::vector<std::vector<std::size_t>>(count)};
  std::unordered_map<std::string, std::size_t> writer;
  for (std::size_t i = 0; i < count; ++i) {
    if (interrupt_polled()) return plan;
    for (const std::string& name : flow_reads_in_order(flows[i])) {
      const auto found = writer.find(name);
      if (found == writer.end() || found->second == i) continue;
      std::vector<std::string>& names = plan.via[i][found->second];
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    for (const auto& [j, names] : plan.via[i]) plan.deps[i].push_back(j);
    for (const std::string& name : flow_writes(flows[i])) writer[name] = i;
  }

  // A flow waits only for earlier flows, so its stage is one past the latest stage among theirs (the
  // first, without any), and flows in file order fill each stage in ascending order.
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t stage = 0;
    for (const std::size_t j : plan.deps[i]) stage = std::max(stage, plan.stage_of[j] + 1);
    plan.stage_of[i] = stage;
    if (plan.stages.size() <= stage) plan.stages.resize(stage + 1);
    plan.stages[stage].push_back(i);
  }
  for (std::size_t i = 0; i < count; ++i) {
    for (const std::size_t j : plan.deps[i]) plan.next[j].push_back(i);
  }
  return plan;
}

}  // namespace kestrix
