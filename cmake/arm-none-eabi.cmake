# Cross toolchain for the loader and the demo payloads: bare-metal ARMv7-A,
# Thumb-2 with a hard-float ABI, picolibc as the C library.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_OBJCOPY arm-none-eabi-objcopy CACHE FILEPATH "")
set(CMAKE_SIZE arm-none-eabi-size CACHE FILEPATH "")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(PRIMELOAD_ARM_FLAGS "-mthumb -march=armv7-a+fp -mfloat-abi=hard -mno-unaligned-access")
set(CMAKE_C_FLAGS_INIT "${PRIMELOAD_ARM_FLAGS} --specs=picolibc.specs")
set(CMAKE_CXX_FLAGS_INIT "${PRIMELOAD_ARM_FLAGS} --specs=picolibcpp.specs")
set(CMAKE_ASM_FLAGS_INIT "${PRIMELOAD_ARM_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-nostartfiles -Wl,--gc-sections -Wl,--no-enum-size-warning")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
