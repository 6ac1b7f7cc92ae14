# cmake -DIN=FILE.s -DOUT=FILE.h -P asm_constants.cmake: the marker lines
# "@@constant NAME VALUE" of the compiler's assembly output of
# src/arch/arm/constants/asm_constants.cc as the #defines of OUT (rewritten
# only when they change).
file(STRINGS ${IN} lines REGEX "@@constant ")
set(h "/* The constants the entry code shares with the C++ side, generated from\n")
string(APPEND h "   their C++ definitions (src/arch/arm/constants/asm_constants.cc). */\n")
string(APPEND h "#pragma once\n\n")
foreach(l ${lines})
  if(NOT l MATCHES "@@constant ([A-Z0-9_]+) #?(-?[0-9]+)")
    message(FATAL_ERROR "${IN}: not a constant: ${l}")
  endif()
  set(v ${CMAKE_MATCH_2})
  if(v LESS 0)
    math(EXPR v "${v} + 4294967296")
  endif()
  math(EXPR hex "${v}" OUTPUT_FORMAT HEXADECIMAL)
  string(APPEND h "#define ${CMAKE_MATCH_1} ${hex}\n")
endforeach()
file(CONFIGURE OUTPUT ${OUT} CONTENT "${h}" @ONLY)
