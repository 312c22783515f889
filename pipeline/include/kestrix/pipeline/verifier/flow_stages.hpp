#pragma once

// The order a pipeline's flows run in as the check's execution plan shows it: which earlier flows
// each one waits for, through which variables, and the stages they form.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "kestrix/parser/syntax.hpp"

namespace kestrix {

// The flows are numbered from 0 in file order. A read links a flow only to the latest earlier flow
// that taps the variable; a variable only a later flow taps links nothing.
struct FlowStages {
  std::vector<std::vector<std::size_t>> deps;  // per flow: the earlier flows it waits for, ascending
  // per flow: for each flow it waits for, the variables read from it, in the order the flow reads them
  std::vector<std::map<std::size_t, std::vector<std::string>>> via;
  std::vector<std::vector<std::size_t>> stages;  // each ascending
  std::vector<std::size_t> stage_of;
  std::vector<std::vector<std::size_t>> next;  // per flow: the flows that wait for it, ascending
};

// A stage holds every flow whose dependencies all lie in earlier stages. When the running command
// is interrupted, the plan stops short: its vectors keep their sizes, and the stages hold no flow.
FlowStages flow_stages(const std::vector<Flow>& flows);

}  // namespace kestrix
