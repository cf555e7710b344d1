// Docstrings of the runs (image, BRF, forward, flux, four-component, LiDAR,
// energy balance, leaf RRT) that the modules offer as functions or methods.
// Every module documents a parameter of the same name in the same words;
// the parameters each function has are named at its binding.
#pragma once

#include <initializer_list>
#include <string>

#include "core/backend_traits.h"

namespace vorn::binding {

// The docstring of run `run` ("backward", "brf", "forward", "flux",
// "four_component", "lidar", "energy_balance", "energy_balance_multiband",
// "turbid_leaf_rrt") with a Parameters entry for each of `parameters` in
// that order. `summary` replaces the run's own first paragraph when a module
// words it itself. An unknown run or parameter is a logic error.
std::string run_doc(const char* run, std::initializer_list<const char*> parameters, const char* summary = nullptr);

// The flux run's docstring in module `backend`, whose Returns name the
// tallies that module's run gives beside the maps.
std::string flux_run_doc(BackendIdentity backend, std::initializer_list<const char*> parameters);

}  // namespace vorn::binding
