# cmake --install: the command in bin/, the native plug-in and its GDI layer in lib/veltrane/
# (cmake/layout.cmake), the public headers in include/veltrane/, the man page veltrane(1), bash
# completion, and the license, changelog and example host under share/doc/veltrane/. On Windows
# the two DLLs go beside veltrane.exe, where the command and hosts look for them.
if(WIN32)
  install(TARGETS veltrane_host veltrane veltrane_scalar RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
else()
  # Run paths relative to each file: the tree works wherever it is installed or moved to; the
  # absolute folder serves a command copied on its own.
  set_target_properties(veltrane_host PROPERTIES
                        INSTALL_RPATH "$ORIGIN/${VELTRANE_PLUGIN_FROM_PROGRAM};${VELTRANE_INSTALL_FULL_PLUGINDIR}")
  set_target_properties(veltrane veltrane_scalar veltrane_gdi PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS veltrane_host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(TARGETS veltrane veltrane_scalar veltrane_gdi
          LIBRARY DESTINATION ${VELTRANE_INSTALL_PLUGINDIR} NAMELINK_SKIP)
  install(FILES ${PROJECT_SOURCE_DIR}/host/completion.bash
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME veltrane)

  # The man page from the command's own help, made when the command changes (Debian's help2man).
  find_program(VELTRANE_HELP2MAN help2man)
  if(VELTRANE_HELP2MAN)
    set(man_page ${CMAKE_BINARY_DIR}/man/veltrane.1)
    add_custom_command(OUTPUT ${man_page}
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:veltrane_host> -DOUTPUT=${man_page}
              -DHELP2MAN=${VELTRANE_HELP2MAN} -P ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
      DEPENDS veltrane_host veltrane ${PROJECT_SOURCE_DIR}/cmake/manpage.cmake
      COMMENT "Writing the man page veltrane(1)" VERBATIM)
    add_custom_target(veltrane_man ALL DEPENDS ${man_page})
    install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    message(STATUS "help2man not found: no man page (scripts/setup installs it)")
  endif()
endif()

install(FILES ${PROJECT_SOURCE_DIR}/include/veltrane/plugin.h
              ${PROJECT_SOURCE_DIR}/include/veltrane/parameters.h
              ${VELTRANE_GENERATED_INCLUDE}/veltrane/version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/veltrane)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/host.c ${PROJECT_SOURCE_DIR}/examples/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
