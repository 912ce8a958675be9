# Installation for host applications: console where a host looks for a
# helper program, libscanout.so.1 with its C header, a pkg-config file and
# the link for -lscanout, the host tool as rivo-host with the page its view
# serves, and the manual pages.
# debian/ splits the same installation into the Debian packages
# (scripts/package.sh builds them).
install(TARGETS console RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/rivo)
install(TARGETS scanout LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES native/scanout.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/rivo)
install(PROGRAMS $<TARGET_FILE:host> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME rivo-host)
install(FILES tools/view/index.html tools/view/view.js tools/view/view.css
  DESTINATION ${CMAKE_INSTALL_DATADIR}/rivo/view)
install(FILES docs/man/rivo-host.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES docs/man/rivo_drm_rgba.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)

# The prefix is found from the file's own place, so the same file serves
# /usr, /usr/local and a staging folder alike.
file(RELATIVE_PATH pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/rivo-scanout.pc @ONLY CONTENT [[
prefix=${pcfiledir}/@pc_to_prefix@
libdir=${prefix}/@CMAKE_INSTALL_LIBDIR@
includedir=${prefix}/@CMAKE_INSTALL_INCLUDEDIR@

Name: rivo-scanout
Description: DRM framebuffer to scaled RGBA with a cursor blended in (rivo_drm_rgba)
Version: @PROJECT_VERSION@
Cflags: -I${includedir}
Libs: -L${libdir} -lscanout
]])
install(FILES ${CMAKE_BINARY_DIR}/rivo-scanout.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Release builds only: sanitizer builds link their runtime into everything.
if(RIVO_TESTS AND NOT RIVO_SANITIZE AND NOT RIVO_FUZZ)
  string(JOIN " " emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
  add_test(NAME install.staged COMMAND bash ${PROJECT_SOURCE_DIR}/tests/host/install_test.sh
    ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER} "${emulator}")
  set_tests_properties(install.staged PROPERTIES TIMEOUT 300)
endif()
