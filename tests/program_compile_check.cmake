# Proves that the nvcc compile check of the device programs fails on a broken
# program: its own command (COMPILE, a list) compiles the program unit SRC as
# it is, and fails on the same unit with a syntax error and with a device
# fault that the emulated C++ build accepts (a host-only function called from
# a program). The intact case shows that the failures come from the faults.
# Run as: cmake "-DCOMPILE=<nvcc;flags...>" -DSRC=<program.cu> -DWORK=<dir> -P program_compile_check.cmake
cmake_minimum_required(VERSION 3.25)
set(case_names intact syntax_error host_call)
set(intact_text "")
set(intact_expect "")
set(syntax_error_text "VORN_MISS(broken) { this is not a statement }\n")
set(syntax_error_expect "error")
set(host_call_text "static unsigned host_only_word() { return 1u; }\nVORN_MISS(broken) { vorn::optix::device::set_payload_0(host_only_word()); }\n")
set(host_call_expect "__host__ function")

file(MAKE_DIRECTORY ${WORK})
set(failures "")
foreach(name ${case_names})
  set(unit ${WORK}/${name}.cu)
  file(WRITE ${unit} "#include \"${SRC}\"\n${${name}_text}")
  execute_process(COMMAND ${COMPILE} -o ${WORK}/${name}.ptx ${unit}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(expect "${${name}_expect}")
  if(expect STREQUAL "")
    if(NOT rc EQUAL 0)
      string(APPEND failures "\n  ${name}: the intact program did not compile (${rc}):\n${out}${err}")
    endif()
  elseif(rc EQUAL 0)
    string(APPEND failures "\n  ${name}: the broken program compiled")
  elseif(NOT "${out}${err}" MATCHES "${expect}")
    string(APPEND failures "\n  ${name}: failed without naming '${expect}':\n${out}${err}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "program compile check:${failures}")
endif()
