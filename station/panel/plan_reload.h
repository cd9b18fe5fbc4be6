#pragma once
// How the panel takes an edited plan: read again, whole, at each Start.

#include <functional>
#include <memory>
#include <string>

#include "station/run/run.h"

namespace station {

// The plan's files read again for a Start: a new plan when what they make
// differs from current (its hash covers every file, pushed ones too), none
// when it does not, or why they no longer read (the current plan runs).
struct PlanReload {
    std::shared_ptr<const RunPlan> plan;
    std::string error;
};
using PlanReader = std::function<PlanReload(const RunPlan& current)>;

}  // namespace station
