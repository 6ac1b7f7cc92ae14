# What `cmake --install BUILD --prefix DIR` (make install PREFIX=DIR) puts
# under DIR:
#   bin/primeload-mkimage, bin/primeload-dryrun (when the build has it)
#   share/man/man1/primeload-mkimage.1 (help2man, from --help and --version)
#   share/primeload/         every primeload*.elf of the virt board (build/bin)
#   share/primeload/BOARD/   every primeload*.elf of another board built
#                            (PRIMELOAD_BOARDS)
include(GNUInstallDirs)

foreach(tool primeload-mkimage primeload-dryrun)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

find_program(HELP2MAN help2man)
if(HELP2MAN AND TARGET primeload-mkimage)
  set(MKIMAGE_MAN ${CMAKE_BINARY_DIR}/man/primeload-mkimage.1)
  add_custom_command(OUTPUT ${MKIMAGE_MAN}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${HELP2MAN} --no-info --section=1
            "--name=build and inspect primeload boot images"
            --output=${MKIMAGE_MAN} $<TARGET_FILE:primeload-mkimage>
    DEPENDS primeload-mkimage
    COMMENT "Man page of primeload-mkimage"
    VERBATIM)
  add_custom_target(man ALL DEPENDS ${MKIMAGE_MAN})
  install(FILES ${MKIMAGE_MAN} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "help2man not found: no man page (scripts/setup.sh installs it)")
endif()

# Each board's loaders, looked for when installing: the default board's
# (virt, whose products are build/bin's) straight under share/primeload/,
# another board's in share/primeload/BOARD/.
foreach(board ${PRIMELOAD_BOARDS})
  primeload_board_bin_dir(${board} dir)
  set(dest ${CMAKE_INSTALL_DATADIR}/primeload)
  if(NOT board STREQUAL "virt")
    string(APPEND dest /${board})
  endif()
  install(CODE "
    file(GLOB loaders \"${dir}/primeload*.elf\")
    if(loaders)
      file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${dest}\" TYPE FILE FILES \${loaders})
    endif()")
endforeach()
