# Fails when a layer of the core includes a layer above it, or a backend
# includes another backend. Lowest first: physics (device-safe formulas),
# capabilities (capability models and the scene model), turbid and processes
# (built on the scene model), transport (the device-safe transport steps over
# the scene's tables), binding (the Python boundary). Beside them, runtime (the
# host worker pool, progress and interrupt plumbing) stands alone: the CPU
# module and the emulated CUDA device use it, the binding layer installs the
# Python interrupt check in it, the host checks of capabilities and processes
# look for Ctrl-C through it while they scan a caller's arrays, so do the
# Turbid builds between their batches and cells, and it
# includes nothing of the core's other layers. Nothing in core/ includes a backend; a backend includes the core and
# its own folder only.
# Run as: cmake -DROOT=<source dir> -P core_layers.cmake
cmake_minimum_required(VERSION 3.25)
set(allowed_physics physics)
set(allowed_capabilities physics capabilities runtime backend_traits)
set(allowed_turbid physics capabilities turbid runtime backend_traits)
set(allowed_processes physics capabilities turbid processes runtime backend_traits)
set(allowed_transport physics capabilities processes transport)
set(allowed_runtime runtime)
set(allowed_binding physics capabilities turbid processes runtime binding backend_traits)
set(violations "")
foreach(layer physics capabilities turbid processes transport runtime binding)
  file(GLOB_RECURSE files ${ROOT}/core/${layer}/*.h ${ROOT}/core/${layer}/*.cpp ${ROOT}/core/${layer}/*.cu
       ${ROOT}/core/${layer}/*.glsl)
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
# The core's own top-level headers include no backend either.
file(GLOB top_files ${ROOT}/core/*.h)
foreach(f ${top_files})
  file(STRINGS ${f} includes REGEX "^#include \"backends/")
  foreach(line ${includes})
    file(RELATIVE_PATH rel ${ROOT} ${f})
    string(APPEND violations "\n  ${rel}: ${line}")
  endforeach()
endforeach()
file(GLOB backends LIST_DIRECTORIES true ${ROOT}/backends/*)
foreach(dir ${backends})
  if(NOT IS_DIRECTORY ${dir})
    continue()
  endif()
  get_filename_component(own ${dir} NAME)
  file(GLOB_RECURSE files ${dir}/*.h ${dir}/*.cpp ${dir}/*.cu ${dir}/*.glsl ${dir}/*.comp)
  foreach(f ${files})
    file(STRINGS ${f} includes REGEX "^[ \t]*#[ \t]*include[ \t]+[\"<]backends/")
    foreach(line ${includes})
      string(REGEX MATCH "backends/([A-Za-z0-9_]+)" target "${line}")
      if(NOT CMAKE_MATCH_1 STREQUAL own)
        file(RELATIVE_PATH rel ${ROOT} ${f})
        string(APPEND violations "\n  ${rel}: ${line}")
      endif()
    endforeach()
  endforeach()
  # Nor does its build take another backend's sources.
  file(GLOB_RECURSE lists ${dir}/CMakeLists.txt ${dir}/*.cmake)
  foreach(f ${lists})
    file(STRINGS ${f} lines REGEX "backends/[A-Za-z0-9_]+/")
    foreach(line ${lines})
      string(REGEX MATCHALL "backends/[A-Za-z0-9_]+/" targets "${line}")
      foreach(target ${targets})
        if(NOT target STREQUAL "backends/${own}/")
          file(RELATIVE_PATH rel ${ROOT} ${f})
          string(APPEND violations "\n  ${rel}: ${line}")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()
if(violations)
  message(FATAL_ERROR "layers point the wrong way:${violations}")
endif()
