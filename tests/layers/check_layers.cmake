# Checks that the build enforces the layers (run by ctest through `cmake -P`):
#  1. each layer compiles a file that includes one of its own headers, so the probe itself works;
#  2. for each layer, a file that includes a header of a layer it may not use fails to compile,
#     because that header, or one it includes, is not found (tav_printer and tav_print share the
#     print/ folder, so tav_printer finds recipe_printout.hpp but not the app/program.hpp in it);
#  3. no file under src/ includes a path with "..", which would climb out of a layer's directory.
cmake_minimum_required(VERSION 3.25)
# Inputs: CXX (the compiler), DIRS (lines "<layer>=<dir>|<dir>...", each layer's include
# directories), SRC (the src/ folder), WORK (a scratch folder).

include(${CMAKE_CURRENT_LIST_DIR}/layer_table.cmake)

file(STRINGS ${DIRS} dir_lines)
foreach(line ${dir_lines})
  string(REGEX MATCH "^([^=]+)=(.*)$" _ "${line}")
  string(REPLACE "|" ";" dirs_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()

set(names "")
foreach(row ${tav_layer_rows})
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 1 header_of_${name})
  list(GET fields 2 may_use)
  string(REPLACE " " ";" may_use_${name} "${may_use}")
  if(NOT DEFINED dirs_${name})
    message(FATAL_ERROR "no include directories given for ${name}")
  endif()
  list(APPEND names ${name})
endforeach()

file(MAKE_DIRECTORY ${WORK})
set(failures "")

# probe(<layer> <header> <result var> <output var>): compiles a file that includes <header> with
# the layer's include directories.
function(probe layer header result output)
  string(MAKE_C_IDENTIFIER "${layer}_${header}" stem)
  set(file ${WORK}/${stem}.cpp)
  file(WRITE ${file} "#include \"${header}\"\n")
  set(flags "")
  foreach(dir ${dirs_${layer}})
    list(APPEND flags "-I${dir}")
  endforeach()
  execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only ${flags} ${file}
                  RESULT_VARIABLE code ERROR_VARIABLE err OUTPUT_QUIET)
  set(${result} ${code} PARENT_SCOPE)
  set(${output} "${err}" PARENT_SCOPE)
endfunction()

foreach(layer ${names})
  probe(${layer} ${header_of_${layer}} code err)
  if(NOT code EQUAL 0)
    list(APPEND failures "${layer} cannot compile its own ${header_of_${layer}}:\n${err}")
  endif()
  foreach(other ${names})
    if(other STREQUAL layer OR other IN_LIST may_use_${layer})
      continue()
    endif()
    set(header ${header_of_${other}})
    if(header STREQUAL header_of_${layer})
      continue()
    endif()
    probe(${layer} ${header} code err)
    string(FIND "${err}" ": No such file or directory" missing)
    if(code EQUAL 0 OR missing EQUAL -1)
      list(APPEND failures "${layer} may not use ${other}, yet ${header} was found:\n${err}")
    endif()
  endforeach()
endforeach()

file(GLOB_RECURSE sources ${SRC}/*.cpp ${SRC}/*.hpp)
foreach(source ${sources})
  file(STRINGS ${source} climbing REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*\\.\\.")
  if(climbing)
    list(APPEND failures "${source} includes a path with \"..\": ${climbing}")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n" report)
  message(FATAL_ERROR "${report}")
endif()
list(LENGTH names count)
message(STATUS "${count} layers: each compiles its own headers and finds no header it may not use")
