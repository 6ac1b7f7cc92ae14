# Builds one board's loader and demo image payloads a second time, in a
# folder of its own, packs the demo image with the image tool of the build
# and checks that
#   * primeload.elf, demo.img and demo.elf are the same bytes as the build's;
#   * a second run of that build links nothing;
#   * none of the three holds the path of the source or of a build folder.
#   cmake -DSRC=<source root> -DBUILD=<host build folder> -DBOARD=<board>
#         -DBIN=<the board's products> -DARM_DIR=<the board's ARM build>
#         -DWORK=<scratch folder> -DMKIMAGE=<image tool> -DARM_ARGS=<a|b|...>
#         -DJOBS=<n> -P reproducible.cmake
cmake_minimum_required(VERSION 3.20)

set(products primeload.elf demo.img demo.elf)
foreach(f ${products})
  if(NOT EXISTS ${BIN}/${f})
    message(FATAL_ERROR "${BIN}/${f} missing: build first")
  endif()
endforeach()

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

# Does file hold the bytes of text? (Searched as hex digits: only matches at
# an even digit count are byte matches.)
function(holds file text var)
  file(READ ${file} data HEX)
  string(HEX "${text}" needle)
  string(TOLOWER "${needle}" needle)
  set(${var} FALSE PARENT_SCOPE)
  set(base 0)
  while(TRUE)
    string(FIND "${data}" "${needle}" at)
    if(at LESS 0)
      return()
    endif()
    math(EXPR odd "(${base} + ${at}) % 2")
    if(odd EQUAL 0)
      set(${var} TRUE PARENT_SCOPE)
      return()
    endif()
    math(EXPR next "${at} + 1")
    string(SUBSTRING "${data}" ${next} -1 data)
    math(EXPR base "${base} + ${next}")
  endwhile()
endfunction()

file(REMOVE_RECURSE ${WORK})
set(CMAKE_SOURCE_DIR ${SRC})
set(PRIMELOAD_BIN_DIR ${WORK}/bin)
configure_file(${SRC}/demo/demo.list.in ${WORK}/demo.list @ONLY)

# The loader and the payloads the demo list names from the ARM build.
set(targets primeload.elf)
file(STRINGS ${WORK}/demo.list lines)
foreach(line ${lines})
  if(line MATCHES "^[a-z0-9]+[ \t]+([^ \t]+)")
    get_filename_component(dir ${CMAKE_MATCH_1} DIRECTORY)
    get_filename_component(name ${CMAKE_MATCH_1} NAME)
    if(dir STREQUAL "${WORK}/bin")
      list(APPEND targets ${name})
    endif()
  endif()
endforeach()

string(REPLACE "|" ";" ARM_ARGS "${ARM_ARGS}")
run("configure" ${CMAKE_COMMAND} -S ${SRC} -B ${WORK}/arm -G Ninja ${ARM_ARGS}
    -DPRIMELOAD_BIN_DIR=${WORK}/bin -DPRIMELOAD_BOARD=${BOARD})
set(build ${CMAKE_COMMAND} --build ${WORK}/arm -j ${JOBS} --target ${targets})
run("build" ${build})
run("second build" ${build})
if(output MATCHES "Linking[^\n]*")
  message(FATAL_ERROR "a build with nothing changed links again: ${CMAKE_MATCH_0}\n${output}")
endif()
run("packing" ${MKIMAGE} --loader ${WORK}/bin/primeload.elf --list ${WORK}/demo.list
    -o ${WORK}/bin/demo.img --elf ${WORK}/bin/demo.elf)

set(faults "")
foreach(f ${products})
  execute_process(COMMAND cmp ${BIN}/${f} ${WORK}/bin/${f} OUTPUT_VARIABLE out ERROR_VARIABLE out
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    string(APPEND faults "${f} differs from the build's: ${out}")
  endif()
  foreach(path ${SRC} ${BUILD} ${WORK})
    holds(${WORK}/bin/${f} ${path} found)
    if(found)
      string(APPEND faults "${f} holds the path ${path}\n")
    endif()
  endforeach()
endforeach()
if(faults)
  file(READ ${ARM_DIR}/build_info.cc first)
  file(READ ${WORK}/arm/build_info.cc second)
  message(FATAL_ERROR "${faults}build_info.cc of the build:\n${first}and of the second build:\n${second}")
endif()
message(STATUS "${BOARD}: ${products} the same bytes from ${BIN} and ${WORK}/bin")
