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
target_compile_definitions(primeload_lower PRIVATE PRIMELOAD_HOST=1)
add_library(primeload_core STATIC ${PRIMELOAD_CORE_SOURCES} ${PRIMELOAD_HOST_ARCH_SOURCES}
  $<TARGET_OBJECTS:primeload_lower>)
target_include_directories(primeload_core PUBLIC ${PRIMELOAD_PORTABLE_INCLUDES}
  ${CMAKE_SOURCE_DIR}/src/arch/host/include)
target_compile_options(primeload_core PRIVATE ${PRIMELOAD_CORE_FLAGS})
target_compile_definitions(primeload_core PUBLIC PRIMELOAD_HOST=1)
target_link_libraries(primeload_core PUBLIC PkgConfig::LIBFDT PkgConfig::LIBMD)

# The simulated machine for host programs: device models that the host
# tests and the dry run attach where the core expects the devices.
file(GLOB PRIMELOAD_SIM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/sim/*.cc)
add_library(primeload_sim STATIC ${PRIMELOAD_SIM_SOURCES})
target_include_directories(primeload_sim PUBLIC ${CMAKE_SOURCE_DIR}/src/sim)
target_compile_options(primeload_sim PRIVATE -fno-rtti)
target_link_libraries(primeload_sim PUBLIC primeload_core)

add_subdirectory(tools)
add_subdirectory(tests)
if(EXISTS ${CMAKE_SOURCE_DIR}/fuzz/CMakeLists.txt)
  add_subdirectory(fuzz)
endif()

# The ARM build: loader and demo payloads, cross-compiled.
ExternalProject_Add(arm
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${CMAKE_BINARY_DIR}/arm
  CMAKE_GENERATOR Ninja
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/arm-none-eabi.cmake
             -DPRIMELOAD_BIN_DIR=${PRIMELOAD_BIN_DIR}
             -DCMAKE_BUILD_TYPE=MinSizeRel
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD ON)

# The demo image: the loader with the demo payloads packed by the image tool.
# demo/demo.list.in names the payloads; paths in it are filled in here.
if(EXISTS ${CMAKE_SOURCE_DIR}/demo/demo.list.in)
  configure_file(${CMAKE_SOURCE_DIR}/demo/demo.list.in ${CMAKE_BINARY_DIR}/demo.list @ONLY)
  add_custom_target(demo_image ALL
    COMMAND $<TARGET_FILE:primeload-mkimage>
            --loader ${PRIMELOAD_BIN_DIR}/primeload.elf
            --list ${CMAKE_BINARY_DIR}/demo.list
            -o ${PRIMELOAD_BIN_DIR}/demo.img --elf ${PRIMELOAD_BIN_DIR}/demo.elf
    WORKING_DIRECTORY ${PRIMELOAD_BIN_DIR}
    COMMENT "Packing the demo image"
    VERBATIM)
  add_dependencies(demo_image arm primeload-mkimage)
endif()
