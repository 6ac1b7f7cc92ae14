# Post-link checks of a demo program (cmake -P):
#   -DELF=file -DPIE=ON|OFF -DNOLIBC=ON|OFF -DKIPHDR=ON|OFF -DREADELF=tool
# A position-independent program must carry PT_DYNAMIC and only relocations
# its start code applies (R_ARM_RELATIVE; none at all for pivot0, which is
# PC-relative throughout); a fixed one must not carry PT_DYNAMIC, or the
# loader would feel free to move it. A kernel with KIPHDR carries the
# program headers of type 16 (KIP) and 17 (options page).
execute_process(COMMAND ${READELF} -lW ${ELF} OUTPUT_VARIABLE phdrs RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "${ELF}: readelf failed")
endif()
execute_process(COMMAND ${READELF} -rW ${ELF} OUTPUT_VARIABLE relocs)

string(REGEX MATCH "\n  DYNAMIC " has_dynamic "${phdrs}")
string(REGEX MATCH "\n  INTERP " has_interp "${phdrs}")
if(has_interp)
  message(FATAL_ERROR "${ELF}: has a PT_INTERP header")
endif()

if(PIE)
  if(NOT has_dynamic)
    message(FATAL_ERROR "${ELF}: position-independent build without PT_DYNAMIC")
  endif()
  string(REGEX MATCHALL "\n[0-9a-f]+ +[0-9a-f]+ +R_ARM_[A-Z0-9_]+" entries "${relocs}")
  foreach(e ${entries})
    if(NOT e MATCHES "R_ARM_RELATIVE$")
      string(STRIP "${e}" e)
      message(FATAL_ERROR "${ELF}: relocation the start code cannot apply: ${e}")
    endif()
    if(NOLIBC)
      string(STRIP "${e}" e)
      message(FATAL_ERROR "${ELF}: must run unrelocated, has relocation ${e}")
    endif()
  endforeach()
else()
  if(has_dynamic)
    message(FATAL_ERROR "${ELF}: fixed build with PT_DYNAMIC")
  endif()
endif()

if(KIPHDR)
  string(REGEX MATCH "\n  (LOPROC\\+|<unknown>: |0x)0*10 " kip "${phdrs}")
  string(REGEX MATCH "\n  (LOPROC\\+|<unknown>: |0x)0*11 " kopts "${phdrs}")
  if(NOT kip OR NOT kopts)
    message(FATAL_ERROR "${ELF}: program headers of type 16 and 17 missing:\n${phdrs}")
  endif()
endif()
