# The board descriptions: src/platform/<board>/board.conf, the one place a
# board's facts are written. Lines KEY=value (shell syntax: no spaces around
# '=', a value with spaces in double quotes, '#' starts a comment line), read
# here and sourced by the shell scripts.
#
# From each description the build generates
#   <dir>/include/board_facts.h  the facts as macros for C, C++ and the entry
#                                code, and the core's Board_facts (C++)
#   <dir>.json                   the facts for scripts, bench and tests
# (build/boards/<board>/include/board_facts.h and build/boards/<board>.json
# in the host build).

# Keys every description sets.
set(PRIMELOAD_BOARD_KEYS BOARD_NAME BOARD_KIP_NAME BOARD_CPU BOARD_LINK_ADDRESS
  BOARD_RAM_BASE BOARD_RAM_LIMIT BOARD_MODULE_ADDRESS BOARD_COMPATIBLES
  BOARD_UART_KIND BOARD_UART_BASE BOARD_UART_SHIFT BOARD_UART_CLOCK
  BOARD_DEMO_UART_KIND BOARD_DEMO_UART_BASE BOARD_DEMO_UART_SHIFT BOARD_TIMER
  BOARD_RESET BOARD_ENTRY_MODE BOARD_QEMU_MACHINE BOARD_QEMU_ARGS BOARD_QEMU_SERIAL
  BOARD_QEMU_HYP_SWITCH BOARD_DTB BOARD_DTB_FAMILY)
# Keys whose value is a list (words apart by spaces): a JSON array.
set(PRIMELOAD_BOARD_LIST_KEYS BOARD_COMPATIBLES BOARD_QEMU_MACHINE BOARD_QEMU_ARGS
  BOARD_QEMU_SERIAL BOARD_QEMU_HYP_SWITCH BOARD_QEMU_FRAMEBUFFER BOARD_DTB_FAMILY)
# Keys a description may leave out, and their value then.
set(PRIMELOAD_BOARD_OPTIONAL_KEYS BOARD_QEMU_FRAMEBUFFER BOARD_QEMU_R1 BOARD_QEMU_BOOT_MPIDR
  BOARD_QEMU_FW_CFG BOARD_SPARE_WINDOW)
set(PRIMELOAD_BOARD_DEFAULT_BOARD_QEMU_R1 0)
set(PRIMELOAD_BOARD_DEFAULT_BOARD_QEMU_BOOT_MPIDR 0x80000000)
set(PRIMELOAD_BOARD_DEFAULT_BOARD_QEMU_FW_CFG 0)
set(PRIMELOAD_BOARD_DEFAULT_BOARD_SPARE_WINDOW 0)
# Keys that name one of a few kinds: also a macro per kind
# (PRIMELOAD_BOARD_UART_KIND_PL011 1).
set(PRIMELOAD_BOARD_KIND_KEYS BOARD_UART_KIND BOARD_DEMO_UART_KIND BOARD_TIMER
  BOARD_RESET BOARD_ENTRY_MODE)
set(PRIMELOAD_BOARD_KINDS_BOARD_UART_KIND pl011 16550 imx)
set(PRIMELOAD_BOARD_KINDS_BOARD_DEMO_UART_KIND pl011 16550 imx)
set(PRIMELOAD_BOARD_KINDS_BOARD_ENTRY_MODE svc hyp secure-svc)

# primeload_read_board_conf(FILE): every KEY=value of FILE as a variable of
# the caller, the keys in BOARD_CONF_KEYS (in file order).
macro(primeload_read_board_conf file)
  set(BOARD_CONF_KEYS ${PRIMELOAD_BOARD_OPTIONAL_KEYS})
  foreach(_conf_key ${PRIMELOAD_BOARD_OPTIONAL_KEYS})
    set(${_conf_key} "${PRIMELOAD_BOARD_DEFAULT_${_conf_key}}")
  endforeach()
  file(STRINGS ${file} _conf_lines)
  set(_conf_n 0)
  foreach(_conf_line IN LISTS _conf_lines)
    math(EXPR _conf_n "${_conf_n} + 1")
    if(_conf_line MATCHES "^[ \t]*(#.*)?$")
      continue()
    endif()
    if(_conf_line MATCHES "^([A-Z][A-Z0-9_]*)=\"([^\"]*)\"[ \t]*(#.*)?$")
      set(_conf_key ${CMAKE_MATCH_1})
      set(_conf_value "${CMAKE_MATCH_2}")
    elseif(_conf_line MATCHES "^([A-Z][A-Z0-9_]*)=([^ \t\"'#$`\\]*)[ \t]*(#.*)?$")
      set(_conf_key ${CMAKE_MATCH_1})
      set(_conf_value "${CMAKE_MATCH_2}")
    else()
      message(FATAL_ERROR "${file}:${_conf_n}: not a line KEY=value or KEY=\"value\": ${_conf_line}")
    endif()
    if(_conf_value MATCHES "[$`\\]")
      message(FATAL_ERROR "${file}:${_conf_n}: ${_conf_key}: no '$', '`' or '\\' in a value")
    endif()
    set(${_conf_key} "${_conf_value}")
    if(NOT _conf_key IN_LIST BOARD_CONF_KEYS)
      list(APPEND BOARD_CONF_KEYS ${_conf_key})
    endif()
  endforeach()
  foreach(_conf_key ${PRIMELOAD_BOARD_KEYS})
    if(NOT _conf_key IN_LIST BOARD_CONF_KEYS)
      message(FATAL_ERROR "${file} does not set ${_conf_key}")
    endif()
  endforeach()
  foreach(_conf_key ${PRIMELOAD_BOARD_KIND_KEYS})
    if(DEFINED PRIMELOAD_BOARD_KINDS_${_conf_key}
       AND NOT "${${_conf_key}}" IN_LIST PRIMELOAD_BOARD_KINDS_${_conf_key})
      message(FATAL_ERROR "${file}: ${_conf_key} is '${${_conf_key}}', "
                          "not one of ${PRIMELOAD_BOARD_KINDS_${_conf_key}}")
    endif()
  endforeach()
  if(NOT BOARD_COMPATIBLES)
    message(FATAL_ERROR "${file}: BOARD_COMPATIBLES names no root \"compatible\"")
  endif()
endmacro()

# A C string literal of a value (the values hold no '"' or '\').
function(_board_c_string value out)
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

# primeload_board_generate(BOARD OUT): the facts header OUT/include/
# board_facts.h and OUT.json from the variables primeload_read_board_conf()
# set. Files are rewritten only when their contents change.
function(primeload_board_generate board out)
  set(h "/* The facts of the board ${board}, generated from\n")
  string(APPEND h "   src/platform/${board}/board.conf by the build: edit that file. */\n")
  string(APPEND h "#pragma once\n\n")
  set(json "{\n")
  set(first TRUE)
  foreach(key ${BOARD_CONF_KEYS})
    set(value "${${key}}")
    string(REGEX REPLACE "^BOARD_" "" name ${key})
    string(TOLOWER ${name} jname)
    set(macro PRIMELOAD_BOARD_${name})
    if(key IN_LIST PRIMELOAD_BOARD_LIST_KEYS)
      string(REGEX MATCHALL "[^ \t]+" words "${value}")
      set(jvalue "[")
      set(cvalue "")
      set(sep "")
      foreach(w ${words})
        string(APPEND jvalue "${sep}\"${w}\"")
        string(APPEND cvalue "${w}\\000")
        set(sep ", ")
      endforeach()
      string(APPEND jvalue "]")
      if(key STREQUAL "BOARD_COMPATIBLES")
        # Each entry NUL-terminated; the list ends with an empty entry (the
        # literal's own NUL in C, .asciz in the entry code).
        string(APPEND h "#define ${macro} \"${cvalue}\"\n")
      else()
        string(APPEND h "#define ${macro} \"${value}\"\n")
      endif()
    elseif(value MATCHES "^(0x[0-9a-fA-F]+|[0-9]+)$" AND NOT key IN_LIST PRIMELOAD_BOARD_KIND_KEYS)
      math(EXPR jvalue "${value}")
      string(APPEND h "#define ${macro} ${value}\n")
    else()
      set(jvalue "\"${value}\"")
      string(APPEND h "#define ${macro} \"${value}\"\n")
    endif()
    if(key IN_LIST PRIMELOAD_BOARD_KIND_KEYS)
      string(TOUPPER "${value}" kind)
      string(REGEX REPLACE "[^A-Z0-9]" "_" kind "${kind}")
      string(APPEND h "#define ${macro}_${kind} 1\n")
    endif()
    if(NOT first)
      string(APPEND json ",\n")
    endif()
    set(first FALSE)
    string(APPEND json "  \"${jname}\": ${jvalue}")
  endforeach()
  string(APPEND json ",\n  \"conf\": \"${CMAKE_SOURCE_DIR}/src/platform/${board}/board.conf\"")
  if(DEFINED BOARD_BIN_DIR)
    string(APPEND json ",\n  \"bin_dir\": \"${BOARD_BIN_DIR}\"")
  endif()
  string(APPEND json "\n}\n")

  string(APPEND h "
#if defined(__cplusplus)
#include <primeload/platform_base.h>

/// The core's facts of this board (one constant a translation unit).
constexpr Board_facts board_facts = {
  PRIMELOAD_BOARD_NAME,
  PRIMELOAD_BOARD_KIP_NAME,
  PRIMELOAD_BOARD_RAM_BASE,
  PRIMELOAD_BOARD_MODULE_ADDRESS,
  PRIMELOAD_BOARD_RAM_LIMIT,
  PRIMELOAD_BOARD_COMPATIBLES,
  PRIMELOAD_BOARD_QEMU_HYP_SWITCH,
};
#endif
")
  file(CONFIGURE OUTPUT ${out}/include/board_facts.h CONTENT "${h}" @ONLY)
  file(CONFIGURE OUTPUT ${out}.json CONTENT "${json}" @ONLY)
endfunction()

# primeload_board_table(OUT BOARD...): OUT/include/board_table.h, every
# board's facts in one table for the host tools that simulate any board (the
# dry run).
function(primeload_board_table out)
  set(rows "")
  foreach(board ${ARGN})
    primeload_read_board_conf(${CMAKE_SOURCE_DIR}/src/platform/${board}/board.conf)
    string(REGEX MATCH "-M[ \t]+([^ \t]+)" m "${BOARD_QEMU_MACHINE}")
    set(machine ${CMAKE_MATCH_1})
    string(APPEND rows "  { \"${BOARD_NAME}\", \"${machine}\", \"${BOARD_CPU}\", ${BOARD_RAM_BASE},\n"
      "    \"${BOARD_UART_KIND}\", ${BOARD_UART_BASE}, ${BOARD_UART_SHIFT}, \"${BOARD_ENTRY_MODE}\",\n"
      "    ${BOARD_QEMU_R1}, ${BOARD_QEMU_BOOT_MPIDR}, ${BOARD_QEMU_FW_CFG}, ${BOARD_SPARE_WINDOW} },\n")
  endforeach()
  file(CONFIGURE OUTPUT ${out}/include/board_table.h CONTENT "/* Every board's facts, generated from src/platform/BOARD/board.conf by the
   build: edit those files. */
#pragma once

#include <cstdint>

struct Board_description
{
  char const *name;
  char const *qemu_machine;     ///< QEMU's -M name
  char const *cpu;              ///< QEMU's -cpu name
  uint32_t ram_base;
  char const *uart_kind;        ///< pl011, 16550, imx
  uint32_t uart_base;
  unsigned uart_shift;
  char const *entry_mode;       ///< svc, hyp, secure-svc
  uint32_t qemu_r1;             ///< r1 at entry under QEMU
  uint32_t qemu_boot_mpidr;     ///< the boot CPU's MPIDR under QEMU
  uint32_t qemu_fw_cfg;         ///< QEMU's fw_cfg device (0: none)
  uint32_t spare_window;        ///< 1 MiB that is neither RAM nor a device (0: none known)
};

constexpr Board_description board_table[] = {
${rows}};
" @ONLY)
endfunction()
