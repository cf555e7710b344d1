// The backend-free Turbid static-physiology stage, shared by every module:
// the leaf model of every leaf-area sample of a domain, once as the sunlit
// and once as the shaded leaf, at the owners' leaf temperatures and
// environment with the absorbed PAR of a radiation-stage state.
#pragma once

#include <vector>

#include "core/backend_traits.h"
#include "core/processes/static_physiology_request.h"
#include "core/turbid/owner_group.h"
#include "core/turbid/state_build.h"

namespace vorn {

// `radiation` is a copy of the resident radiation-stage state the request
// names, with its values on the host. A leaf solve that does not converge
// keeps the solver's last iterate with converged byte 0 (the stage then
// refuses by its module's rule, check_static_physiology_convergence);
// non-finite outputs fail the stage. Changes nothing resident.
TurbidStateValues solve_turbid_static_physiology_samples(const TurbidDomain& domain,
                                                         const StaticPhysiologyRequest& request,
                                                         const TurbidState& radiation);

// A static-physiology state whose leaf solves did not converge as `rule`
// requires is no answer: std::runtime_error with the rule's message. Read
// from the new state's owner groups (a sample counts as converged when both
// its leaves did), so that a module reducing its state on a device needs no
// sample values.
void check_static_physiology_convergence(const std::vector<TurbidOwnerGroup>& groups,
                                         const StaticPhysiologyConvergence& rule);

}  // namespace vorn
