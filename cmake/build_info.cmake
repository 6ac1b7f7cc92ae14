# Writes build_info.cc for the banner: the build number, the build date and
# time and the compiler version. All of it comes from the source, so two
# builds of one commit are the same byte for byte:
#   number  the count of commits up to HEAD, with "-dirty" appended when a
#           tracked file differs from HEAD (untracked files do not count,
#           as with git describe --dirty);
#   date    SOURCE_DATE_EPOCH where it is set, else the time of HEAD (UTC).
# Without git, outside a work tree of this source or in a shallow clone (its
# count would depend on the depth fetched) the number is 0 and the date
# SOURCE_DATE_EPOCH, else 1970-01-01 00:00:00.
#
# Runs on every build; the file is rewritten only when its text changes, so
# a build with nothing changed compiles and links nothing. The git commands
# only read the repository: no optional locks, so the status check leaves
# git's index alone (the boards' builds run it side by side). Where git
# refuses the repository (one owned by another user) the number is 0 too.
#   cmake -DOUT=build_info.cc -DSRC=<source root> [-DGIT=<git>] -P build_info.cmake
set(number 0)
set(epoch 0)
set(dirty "")

function(git_out var)
  execute_process(COMMAND ${GIT} --no-optional-locks -C ${SRC} ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0)
    set(${var} "${out}" PARENT_SCOPE)
  else()
    set(${var} "" PARENT_SCOPE)
  endif()
endfunction()

if(GIT)
  git_out(top rev-parse --show-toplevel)
  git_out(shallow rev-parse --is-shallow-repository)
  file(REAL_PATH "${SRC}" src_real)
  if(top)
    file(REAL_PATH "${top}" top)
  endif()
  if(top STREQUAL src_real AND shallow STREQUAL "false")
    git_out(count rev-list --count HEAD)
    git_out(time log -1 --format=%ct HEAD)
    git_out(changes status --porcelain --untracked-files=no)
    if(count MATCHES "^[0-9]+$" AND time MATCHES "^[0-9]+$")
      set(number ${count})
      set(epoch ${time})
      if(NOT changes STREQUAL "")
        set(dirty "-dirty")
      endif()
    endif()
  endif()
endif()

# string(TIMESTAMP) reads SOURCE_DATE_EPOCH in place of the clock.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()
string(TIMESTAMP stamp "%Y-%m-%d %H:%M:%S" UTC)

file(WRITE ${OUT}.tmp
"// Generated at build time from the source's commit.\n"
"extern \"C\" const char primeload_build_number[] = \"${number}${dirty}\";\n"
"extern \"C\" const char primeload_build_date[] = \"${stamp}\";\n"
"extern \"C\" const char primeload_build_compiler[] = \"gcc \" __VERSION__;\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.tmp ${OUT})
