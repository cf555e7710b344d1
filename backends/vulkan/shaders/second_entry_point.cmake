# Gives the SPIR-V module IN a second entry point named NAME: the first
# entry point's function, interface and execution modes under another name.
# spirv-dis (DIS) and spirv-as (AS) keep the numeric ids, so OUT is
# byte-stable.
execute_process(COMMAND ${DIS} --raw-id ${IN} OUTPUT_VARIABLE text RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "spirv-dis failed on ${IN}")
endif()
string(REGEX MATCH "[^\n]*OpEntryPoint [^\n]*" entry "${text}")
if(entry STREQUAL "")
  message(FATAL_ERROR "${IN} has no entry point")
endif()
string(REGEX REPLACE "\"[^\"]*\"" "\"${NAME}\"" second "${entry}")
string(REPLACE "${entry}" "${entry}\n${second}" text "${text}")
file(WRITE ${OUT}.spvasm "${text}")
execute_process(COMMAND ${AS} --preserve-numeric-ids --target-env vulkan1.2 ${OUT}.spvasm -o ${OUT}
                RESULT_VARIABLE failed)
file(REMOVE ${OUT}.spvasm)
if(failed)
  message(FATAL_ERROR "spirv-as failed on the module with entry point ${NAME}")
endif()
