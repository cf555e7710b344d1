# Proves that the layer check (core_layers.cmake) fails on a layout that ties
# the layers or the backends together: each case writes a small tree with one
# wrong include (or build line) and runs the check on it; the intact tree,
# whose backends include the core and the runtime only, must pass, so that
# the failures come from the faults.
# Run as: cmake -DCHECK=<core_layers.cmake> -DWORK=<dir> -P core_layers_check.cmake
cmake_minimum_required(VERSION 3.25)
set(case_names intact backend_includes_backend backend_angle_include runtime_includes_binding
    runtime_includes_backend binding_includes_backend backend_builds_other_sources)
# <case>_file: the file the case adds to the intact tree; <case>_text: its text.
set(intact_file "")
set(backend_includes_backend_file backends/optix/platform/launch.cpp)
set(backend_includes_backend_text "#include \"backends/cpu/worker_pool.h\"\n")
set(backend_angle_include_file backends/vulkan/run.h)
set(backend_angle_include_text "  #  include <backends/cpu/scene/scene_manager.h>\n")
set(runtime_includes_binding_file core/runtime/pool.h)
set(runtime_includes_binding_text "#include \"core/binding/interrupts.h\"\n")
set(runtime_includes_backend_file core/runtime/pool.cpp)
set(runtime_includes_backend_text "#include \"backends/cpu/backend_record.h\"\n")
set(binding_includes_backend_file core/binding/record.h)
set(binding_includes_backend_text "#include \"backends/vulkan/context.h\"\n")
set(backend_builds_other_sources_file backends/optix/CMakeLists.txt)
set(backend_builds_other_sources_text "target_sources(x PRIVATE \${PROJECT_SOURCE_DIR}/backends/cpu/worker_pool.cpp)\n")

set(failures "")
foreach(name ${case_names})
  set(root ${WORK}/${name})
  file(REMOVE_RECURSE ${root})
  # The intact tree: the backends lean on the core and the runtime, the
  # binding layer on the runtime, each backend on its own folder.
  file(WRITE ${root}/core/runtime/worker_pool.h "#include <thread>\n")
  file(WRITE ${root}/core/binding/interrupts.h "#include \"core/runtime/worker_pool.h\"\n")
  file(WRITE ${root}/backends/cpu/run.cpp
       "#include \"backends/cpu/run.h\"\n#include \"core/runtime/worker_pool.h\"\n#include \"core/binding/interrupts.h\"\n")
  file(WRITE ${root}/backends/optix/launch.cpp "#include \"core/runtime/worker_pool.h\"\n")
  file(WRITE ${root}/backends/vulkan/CMakeLists.txt "target_sources(x PRIVATE backends/vulkan/context.cpp)\n")
  if(NOT "${${name}_file}" STREQUAL "")
    file(WRITE ${root}/${${name}_file} "${${name}_text}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${root} -P ${CHECK} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(name STREQUAL "intact")
    if(NOT rc EQUAL 0)
      string(APPEND failures "\n  intact: the check failed on a sound tree:\n${out}${err}")
    endif()
  elseif(rc EQUAL 0)
    string(APPEND failures "\n  ${name}: the check passed ${${name}_file}")
  elseif(NOT "${err}" MATCHES "${${name}_file}")
    string(APPEND failures "\n  ${name}: failed without naming ${${name}_file}:\n${out}${err}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "layer check:${failures}")
endif()
