# voxtera_install_application(TARGET <executable>)
# Installs the application where the updater can replace it: the executable in
# <prefix>/lib/voxtera/ and a link to it in <prefix>/bin/. The updater replaces the file the
# running process was started from, so the installing user must be able to write that folder
# (a per-user prefix such as ~/.local, or a folder owned by the user). A copy run from the
# build folder refuses to update itself.
include(GNUInstallDirs)
function(voxtera_install_application)
    cmake_parse_arguments(I "" "TARGET" "" ${ARGN})
    install(TARGETS ${I_TARGET} RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR}/voxtera)
    install(CODE "
        file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
        file(CREATE_LINK \"../${CMAKE_INSTALL_LIBDIR}/voxtera/$<TARGET_FILE_NAME:${I_TARGET}>\"
             \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${I_TARGET}>\" SYMBOLIC)
    ")
endfunction()
