# Fails when a layer of the core includes a layer above it. Lowest first:
# physics (device-safe formulas), capabilities (capability models and the scene
# model), turbid and processes (built on the scene model), transport (the
# device-safe transport steps over the scene's tables), binding (the Python
# boundary). Nothing in core/ includes a backend.
# Run as: cmake -DROOT=<source dir> -P core_layers.cmake
cmake_minimum_required(VERSION 3.25)
set(allowed_physics physics)
set(allowed_capabilities physics capabilities backend_traits)
set(allowed_turbid physics capabilities turbid backend_traits)
set(allowed_processes physics capabilities turbid processes backend_traits)
set(allowed_transport physics capabilities processes transport)
set(allowed_binding physics capabilities turbid processes binding backend_traits)
set(violations "")
foreach(layer physics capabilities turbid processes transport binding)
  file(GLOB_RECURSE files ${ROOT}/core/${layer}/*.h ${ROOT}/core/${layer}/*.cpp ${ROOT}/core/${layer}/*.cu)
  foreach(f ${files})
    file(STRINGS ${f} includes REGEX "^#include \"(core|backends)/")
    foreach(line ${includes})
      string(REGEX MATCH "\"(core|backends)/([a-z_]+)" target "${line}")
      set(top ${CMAKE_MATCH_1})
      string(REGEX REPLACE "\\.h$" "" part "${CMAKE_MATCH_2}")
      if(top STREQUAL "backends" OR NOT part IN_LIST allowed_${layer})
        file(RELATIVE_PATH rel ${ROOT} ${f})
        string(APPEND violations "\n  ${rel}: ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(violations)
  message(FATAL_ERROR "core layers point the wrong way:${violations}")
endif()
