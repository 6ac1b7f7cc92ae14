# Writes build_info.cc: the build number (one more than last time), the date
# and time of this build and the compiler version, for the banner.
set(n 0)
if(EXISTS ${COUNTER})
  file(READ ${COUNTER} n)
  string(STRIP "${n}" n)
endif()
math(EXPR n "${n} + 1")
file(WRITE ${COUNTER} "${n}\n")
string(TIMESTAMP stamp "%Y-%m-%d %H:%M:%S" UTC)
file(WRITE ${OUT}.tmp
"// Generated at build time.\n"
"extern \"C\" const char primeload_build_number[] = \"${n}\";\n"
"extern \"C\" const char primeload_build_date[] = \"${stamp}\";\n"
"extern \"C\" const char primeload_build_compiler[] = \"gcc \" __VERSION__;\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.tmp ${OUT})
