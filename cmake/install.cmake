# What `cmake --install BUILD --prefix DIR` (make install PREFIX=DIR) puts
# under DIR:
#   bin/primeload-mkimage, bin/primeload-dryrun   plain optimised builds,
#                            no sanitizer and no build path inside (the
#                            sanitized twins in build/bin are the tests')
#   share/man/man1/primeload-mkimage.1, primeload-dryrun.1
#                            help2man, from --help and --version and the
#                            sections of tools/man/*.h2m
#   share/primeload/         every primeload*.elf of the virt board (build/bin)
#   share/primeload/BOARD/   every primeload*.elf of another board built
#                            (PRIMELOAD_BOARDS)
include(GNUInstallDirs)

# The installed name of each tool and the target that builds it.
set(installed_tools)
if(TARGET primeload-mkimage-plain)
  list(APPEND installed_tools primeload-mkimage primeload-mkimage-plain
    "build and inspect primeload boot images")
endif()
if(TARGET primeload-dryrun)
  list(APPEND installed_tools primeload-dryrun primeload-dryrun
    "boot a primeload image on the host, as a board would")
endif()

find_program(HELP2MAN help2man)
if(NOT HELP2MAN)
  message(STATUS "help2man not found: no man pages (scripts/setup.sh installs it)")
endif()
set(man_pages)
while(installed_tools)
  list(POP_FRONT installed_tools name target what)
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(HELP2MAN)
    set(page ${CMAKE_BINARY_DIR}/man/${name}.1)
    set(include ${CMAKE_SOURCE_DIR}/tools/man/${name}.h2m)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${HELP2MAN} --no-info --section=1 --name=${what} --include=${include}
              --output=${page} $<TARGET_FILE:${target}>
      DEPENDS ${target} ${include}
      COMMENT "Man page of ${name}"
      VERBATIM)
    list(APPEND man_pages ${page})
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endwhile()
if(man_pages)
  add_custom_target(man ALL DEPENDS ${man_pages})
endif()

# Each board's loaders, looked for when installing: the default board's
# (virt, whose products are build/bin's) straight under share/primeload/,
# another board's in share/primeload/BOARD/.
foreach(board ${PRIMELOAD_BOARDS})
  primeload_board_bin_dir(${board} dir)
  set(dest ${CMAKE_INSTALL_DATADIR}/primeload)
  if(NOT board STREQUAL PRIMELOAD_DEFAULT_BOARD)
    string(APPEND dest /${board})
  endif()
  install(CODE "
    file(GLOB loaders \"${dir}/primeload*.elf\")
    if(loaders)
      file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${dest}\" TYPE FILE FILES \${loaders})
    endif()")
endforeach()
