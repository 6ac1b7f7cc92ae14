# Host build: the loader core as a library (with the host stand-in for the
# ARM layer), the image tool, the host tests, the QEMU tests, and the ARM
# sub-build that produces the loader itself.
include(CTest)
include(ExternalProject)

option(PRIMELOAD_SANITIZE "Build host code with AddressSanitizer and UBSan" ON)
if(PRIMELOAD_SANITIZE)
  # vptr checks need RTTI, which the loader core is built without.
  set(PRIMELOAD_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_compile_options(${PRIMELOAD_SAN_FLAGS})
  add_link_options(${PRIMELOAD_SAN_FLAGS})
endif()

find_package(PkgConfig REQUIRED)
# Debian's libfdt-dev ships no pkg-config file: find it directly.
find_library(LIBFDT_LIBRARY NAMES libfdt.a fdt REQUIRED)
find_path(LIBFDT_INCLUDE_DIR libfdt.h REQUIRED)
add_library(host_libfdt INTERFACE)
target_link_libraries(host_libfdt INTERFACE ${LIBFDT_LIBRARY})
target_include_directories(host_libfdt INTERFACE ${LIBFDT_INCLUDE_DIR})
add_library(PkgConfig::LIBFDT ALIAS host_libfdt)
pkg_check_modules(LIBMD REQUIRED IMPORTED_TARGET libmd)

file(GLOB PRIMELOAD_HOST_ARCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/arch/host/*.cc)
set(PRIMELOAD_CORE_SOURCES ${PRIMELOAD_PORTABLE_SOURCES})
list(REMOVE_ITEM PRIMELOAD_CORE_SOURCES ${PRIMELOAD_LOWER_SOURCES})
add_library(primeload_lower OBJECT ${PRIMELOAD_LOWER_SOURCES})
target_include_directories(primeload_lower PRIVATE ${PRIMELOAD_LOWER_INCLUDES}
  ${CMAKE_SOURCE_DIR}/src/arch/host/include)
target_compile_options(primeload_lower PRIVATE ${PRIMELOAD_CORE_FLAGS})
add_library(primeload_core STATIC ${PRIMELOAD_CORE_SOURCES} ${PRIMELOAD_HOST_ARCH_SOURCES}
  $<TARGET_OBJECTS:primeload_lower>)
target_include_directories(primeload_core PUBLIC ${PRIMELOAD_PORTABLE_INCLUDES}
  ${CMAKE_SOURCE_DIR}/src/arch/host/include)
target_compile_options(primeload_core PRIVATE ${PRIMELOAD_CORE_FLAGS})
target_link_libraries(primeload_core PUBLIC PkgConfig::LIBFDT PkgConfig::LIBMD)

# The simulated machine for host programs: device models that the host
# tests and the dry run attach where the core expects the devices.
file(GLOB PRIMELOAD_SIM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/sim/*.cc)
add_library(primeload_sim STATIC ${PRIMELOAD_SIM_SOURCES})
target_include_directories(primeload_sim PUBLIC ${CMAKE_SOURCE_DIR}/src/sim)
target_compile_options(primeload_sim PRIVATE -fno-rtti)
target_link_libraries(primeload_sim PUBLIC primeload_core)

# The boards this build makes loaders for (PRIMELOAD_BOARDS): every board,
# unless PRIMELOAD_BOARD names one (or a list).
set(PRIMELOAD_BOARD all CACHE STRING
    "Board(s) to build the loader for: all, or of ${PRIMELOAD_ALL_BOARDS}")
if(PRIMELOAD_BOARD STREQUAL "all")
  set(PRIMELOAD_BOARDS ${PRIMELOAD_ALL_BOARDS})
else()
  set(PRIMELOAD_BOARDS ${PRIMELOAD_BOARD})
endif()

# Each board's platform code as a host library of its own, with the board's
# build facts (host tests and tools may link every board; the loader links
# one). primeload_boards links them all.
add_library(primeload_boards INTERFACE)
foreach(board ${PRIMELOAD_ALL_BOARDS})
  primeload_board(${board})
  add_library(primeload_board_${board} STATIC ${BOARD_SOURCES})
  target_compile_options(primeload_board_${board} PRIVATE ${PRIMELOAD_CORE_FLAGS})
  target_include_directories(primeload_board_${board} PRIVATE ${BOARD_INCLUDE_DIR})
  target_link_libraries(primeload_board_${board} PUBLIC primeload_core)
  target_link_libraries(primeload_boards INTERFACE primeload_board_${board})
endforeach()

# Where a board's products land: build/BOARD/bin, for every board.
function(primeload_board_bin_dir board out)
  set(${out} ${CMAKE_BINARY_DIR}/${board}/bin PARENT_SCOPE)
endfunction()

# Arguments of every ARM build below (each adds its board and products
# folder); the reproducibility test (tests/) builds a second copy with them.
set(PRIMELOAD_ARM_CMAKE_ARGS
  -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/arm-none-eabi.cmake
  -DCMAKE_BUILD_TYPE=MinSizeRel)

add_subdirectory(tools)
add_subdirectory(tests)
if(EXISTS ${CMAKE_SOURCE_DIR}/fuzz/CMakeLists.txt)
  add_subdirectory(fuzz)
endif()

# The ARM builds, one a board: loader and demo payloads, cross-compiled
# in build/arm-<board>, and each board's
# demo image, packed by the image tool. demo/demo.list.in names the
# payloads; paths in it are filled in here. The files it names from the ARM
# build are that build's by-products, so the image is packed again only
# when one of its inputs changed.
foreach(board ${PRIMELOAD_BOARDS})
  primeload_board(${board})
  primeload_board_bin_dir(${board} bin)
  set(arm_target arm-${board})
  set(arm_dir ${CMAKE_BINARY_DIR}/arm-${board})
  set(demo_target demo_image-${board})

  set(demo_inputs ${bin}/primeload.elf)
  set(arm_products ${bin}/primeload.elf)
  if(EXISTS ${CMAKE_SOURCE_DIR}/demo/demo.list.in)
    file(MAKE_DIRECTORY ${bin})
    # The list names the board's products: PRIMELOAD_BIN_DIR of this board
    # while it is configured (a normal variable over the cache entry).
    set(PRIMELOAD_BIN_DIR ${bin})
    configure_file(${CMAKE_SOURCE_DIR}/demo/demo.list.in ${CMAKE_BINARY_DIR}/${board}/demo.list @ONLY)
    unset(PRIMELOAD_BIN_DIR)
    file(STRINGS ${CMAKE_BINARY_DIR}/${board}/demo.list demo_lines REGEX "^[a-z0-9]+[ \t]+/")
    foreach(line ${demo_lines})
      string(REGEX REPLACE "^[a-z0-9]+[ \t]+([^ \t]+).*" "\\1" path "${line}")
      list(APPEND demo_inputs ${path})
      get_filename_component(dir ${path} DIRECTORY)
      if(dir STREQUAL bin)
        list(APPEND arm_products ${path})
      endif()
    endforeach()
  endif()

  ExternalProject_Add(${arm_target}
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${arm_dir}
    CMAKE_GENERATOR Ninja
    CMAKE_ARGS ${PRIMELOAD_ARM_CMAKE_ARGS}
               -DPRIMELOAD_BIN_DIR=${bin}
               -DPRIMELOAD_BOARD=${board}
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${arm_products}
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD ON)

  if(EXISTS ${CMAKE_SOURCE_DIR}/demo/demo.list.in)
    add_custom_command(OUTPUT ${bin}/demo.img ${bin}/demo.elf
      COMMAND $<TARGET_FILE:primeload-mkimage>
              --loader ${bin}/primeload.elf
              --list ${CMAKE_BINARY_DIR}/${board}/demo.list
              -o ${bin}/demo.img --elf ${bin}/demo.elf
      DEPENDS primeload-mkimage ${CMAKE_BINARY_DIR}/${board}/demo.list ${demo_inputs}
      WORKING_DIRECTORY ${bin}
      COMMENT "Packing the ${board} demo image"
      VERBATIM)
    add_custom_target(${demo_target} ALL DEPENDS ${bin}/demo.img ${bin}/demo.elf)
    add_dependencies(${demo_target} ${arm_target})
  endif()

  # The default board's products, where users and the docs look for them:
  # a link in build/bin to each file of its products folder, made after
  # every build (a product added to the board's build gets one too).
  if(board STREQUAL PRIMELOAD_DEFAULT_BOARD)
    add_custom_target(default_board_links ALL
      COMMAND ${CMAKE_COMMAND} -DFROM=${bin} -DTO=${PRIMELOAD_BIN_DIR}
              -P ${CMAKE_SOURCE_DIR}/cmake/link_products.cmake
      COMMENT "Links to the ${board} products in ${PRIMELOAD_BIN_DIR}"
      VERBATIM)
    add_dependencies(default_board_links ${arm_target})
    if(TARGET ${demo_target})
      add_dependencies(default_board_links ${demo_target})
    endif()
  endif()
endforeach()

include(${CMAKE_SOURCE_DIR}/cmake/install.cmake)
