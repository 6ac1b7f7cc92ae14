# ARM build of the loader: primeload.elf, linked at the board's link address
# from the entry code and CPU layer of this folder, the portable core, the
# drivers, the shared platform code, the one board's platform
# (PRIMELOAD_BOARD) and Debian's armhf libfdt.
set(PRIMELOAD_BOARD virt CACHE STRING "The board the loader is built for")
primeload_board(${PRIMELOAD_BOARD})
set(LIBFDT_ARMHF ${CMAKE_SOURCE_DIR}/third_party/libfdt-armhf)
if(NOT EXISTS ${LIBFDT_ARMHF}/usr/lib/arm-linux-gnueabihf/libfdt.a)
  message(FATAL_ERROR "armhf libfdt missing: run scripts/setup.sh")
endif()
# libmd for "-verify": only its MD5 object is linked (memcpy, memset).
set(LIBMD_ARMHF ${CMAKE_SOURCE_DIR}/third_party/libmd-armhf)
if(NOT EXISTS ${LIBMD_ARMHF}/usr/lib/arm-linux-gnueabihf/libmd.a)
  message(FATAL_ERROR "armhf libmd missing: run scripts/setup.sh")
endif()

file(GLOB PRIMELOAD_ARM_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/*.cc ${CMAKE_CURRENT_LIST_DIR}/*.S ${CMAKE_CURRENT_LIST_DIR}/*.c)

# Build number and date from the source's commit (cmake/build_info.cmake).
# build_info_always is never created, so the command runs on every build; it
# is marked symbolic so that the generators do not look for it as a file.
# build_info.cc changes only with the commit or the dirty mark; as a
# by-product it is checked again after the command (Ninja's restat), so an
# unchanged file compiles and links nothing.
find_package(Git QUIET)
set(PRIMELOAD_BUILD_INFO ${CMAKE_BINARY_DIR}/build_info.cc)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/build_info_always BYPRODUCTS ${PRIMELOAD_BUILD_INFO}
  COMMAND ${CMAKE_COMMAND} -DOUT=${PRIMELOAD_BUILD_INFO} -DSRC=${CMAKE_SOURCE_DIR}
          -DGIT=${GIT_EXECUTABLE} -P ${CMAKE_SOURCE_DIR}/cmake/build_info.cmake
  COMMENT "Build identification")
set_source_files_properties(${CMAKE_BINARY_DIR}/build_info_always PROPERTIES SYMBOLIC TRUE)

# The link script with the board's link address.
set(PRIMELOAD_LD ${CMAKE_BINARY_DIR}/primeload.ld)
configure_file(${CMAKE_CURRENT_LIST_DIR}/primeload.ld.in ${PRIMELOAD_LD} @ONLY)
# The constants the entry code shares with the C++ side (<asm_constants.h>):
# asm_constants.cc compiled to assembly text with the loader's compiler,
# its marker lines turned into #defines.
set(PRIMELOAD_ASM_CONSTANTS ${CMAKE_BINARY_DIR}/generated/asm_constants.h)
set(asm_constants_src ${CMAKE_CURRENT_LIST_DIR}/constants/asm_constants.cc)
set(asm_constants_s ${CMAKE_BINARY_DIR}/generated/asm_constants.s)
set(asm_constants_includes ${PRIMELOAD_PORTABLE_INCLUDES} ${BOARD_INCLUDE_DIR}
  ${CMAKE_CURRENT_LIST_DIR}/include ${LIBFDT_ARMHF}/usr/include)
list(TRANSFORM asm_constants_includes PREPEND -I)
separate_arguments(asm_constants_flags NATIVE_COMMAND "${CMAKE_CXX_FLAGS}")
add_custom_command(OUTPUT ${PRIMELOAD_ASM_CONSTANTS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${CMAKE_CXX_COMPILER} ${asm_constants_flags} -std=gnu++17 ${PRIMELOAD_CORE_FLAGS}
          ${asm_constants_includes} -MD -MF ${asm_constants_s}.d -MT ${PRIMELOAD_ASM_CONSTANTS}
          -S -o ${asm_constants_s} ${asm_constants_src}
  COMMAND ${CMAKE_COMMAND} -DIN=${asm_constants_s} -DOUT=${PRIMELOAD_ASM_CONSTANTS}
          -P ${CMAKE_SOURCE_DIR}/cmake/asm_constants.cmake
  DEPENDS ${asm_constants_src} ${CMAKE_SOURCE_DIR}/cmake/asm_constants.cmake
  DEPFILE ${asm_constants_s}.d
  COMMENT "Constants of the entry code"
  VERBATIM)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/crt0.S PROPERTIES
  OBJECT_DEPENDS ${PRIMELOAD_ASM_CONSTANTS})

add_executable(primeload.elf ${PRIMELOAD_ARM_SOURCES} ${PRIMELOAD_PORTABLE_SOURCES}
  ${BOARD_SOURCES} ${PRIMELOAD_BUILD_INFO} ${CMAKE_BINARY_DIR}/build_info_always
  ${PRIMELOAD_ASM_CONSTANTS})
target_include_directories(primeload.elf PRIVATE ${PRIMELOAD_PORTABLE_INCLUDES} ${BOARD_INCLUDE_DIR}
  ${CMAKE_BINARY_DIR}/generated
  ${CMAKE_CURRENT_LIST_DIR}/include ${LIBFDT_ARMHF}/usr/include ${LIBMD_ARMHF}/usr/include)
# The core flags are C++ flags (the C glue has no exceptions or RTTI).
# Link-time optimisation in one partition: the loader is optimised for size
# as one program (calls across files inlined, constants propagated, unused
# code dropped), about 5 % of its loaded bytes.
set(PRIMELOAD_LTO_FLAGS -flto -flto-partition=one)
target_compile_options(primeload.elf PRIVATE
  $<$<COMPILE_LANGUAGE:CXX>:${PRIMELOAD_CORE_FLAGS}>
  # -g: symbols and lines for make debug; nothing of it is loaded.
  $<$<COMPILE_LANGUAGE:CXX,C>:-Os -g -ffunction-sections -fdata-sections -fno-common
                               ${PRIMELOAD_LTO_FLAGS}>)
# Two files stay out of it: the standard streams (the C library's members
# that name stdout or stderr are pulled in only after the link-time step,
# which would have dropped streams that nothing else named) and the
# run-time ABI's division (called by code generated after that step).
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/stdio.c ${CMAKE_CURRENT_LIST_DIR}/divide.cc
  PROPERTIES COMPILE_OPTIONS -fno-lto)
# --wrap=malloc: any reference to malloc ends in an undefined __wrap_malloc,
# so the link fails as soon as something pulls a heap in. The bare-metal
# libgcc objects carry no .note.GNU-stack; there is no stack to protect here.
target_link_options(primeload.elf PRIVATE -T ${PRIMELOAD_LD} -Wl,--wrap=malloc -Wl,--wrap=calloc
  -Wl,--wrap=realloc -Wl,--wrap=free -Wl,-Map=${CMAKE_BINARY_DIR}/primeload.map
  -Wl,--no-warn-execstack -Os -g ${PRIMELOAD_LTO_FLAGS} ${PRIMELOAD_PREFIX_MAP_FLAGS})
target_link_libraries(primeload.elf PRIVATE ${LIBFDT_ARMHF}/usr/lib/arm-linux-gnueabihf/libfdt.a
  ${LIBMD_ARMHF}/usr/lib/arm-linux-gnueabihf/libmd.a)
set_target_properties(primeload.elf PROPERTIES LINK_DEPENDS ${PRIMELOAD_LD}
  RUNTIME_OUTPUT_DIRECTORY ${PRIMELOAD_BIN_DIR} SUFFIX "")
add_custom_command(TARGET primeload.elf POST_BUILD
  COMMAND ${CMAKE_SIZE} $<TARGET_FILE:primeload.elf>)
