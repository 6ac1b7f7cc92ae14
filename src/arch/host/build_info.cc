/**
 * \brief  Build identification of the host build (the target's is generated).
 */
#include <primeload/startup.h>

extern "C" char const primeload_build_number[] = "0";
extern "C" char const primeload_build_date[] = "host";
extern "C" char const primeload_build_compiler[] = "host compiler";
