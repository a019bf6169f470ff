#pragma once
// Routing's name for the candidate type, which lives with the configuration
// records (config/route_candidate.h) so lower layers can share it.

#include "config/records/route_candidate.h"

namespace velmora::routing {

using config::clone_route_candidate;
using config::is_local_candidate;
using config::RouteCandidate;

}  // namespace velmora::routing
