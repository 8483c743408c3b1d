# voxtera_install_application(TARGET <executable> ID <app id> NAME <name> ICONS <folder>)
# Installs the application where the updater can replace it: the executable in
# <prefix>/lib/voxtera/ and a link to it in <prefix>/bin/. The updater replaces the file the
# running process was started from, so the installing user must be able to write that folder
# (a per-user prefix such as ~/.local, or a folder owned by the user). A copy run from the
# build folder refuses to update itself.
# With ID, the application menu gets it too: <prefix>/share/applications/<app id>.desktop
# starting the link in bin/, and the icon <app id> in the hicolor theme, from ICONS/app-icon.svg
# and ICONS/app-icon-<N>.png.
include(GNUInstallDirs)
function(voxtera_install_application)
    cmake_parse_arguments(I "" "TARGET;ID;NAME;ICONS" "" ${ARGN})
    install(TARGETS ${I_TARGET} RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR}/voxtera)
    install(CODE "
        file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
        file(CREATE_LINK \"../${CMAKE_INSTALL_LIBDIR}/voxtera/$<TARGET_FILE_NAME:${I_TARGET}>\"
             \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${I_TARGET}>\" SYMBOLIC)
    ")
    if(NOT I_ID)
        return()
    endif()
    # (Only the cached GNUInstallDirs values reach a caller in another folder.)
    set(hicolor ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor)
    install(FILES ${I_ICONS}/app-icon.svg DESTINATION ${hicolor}/scalable/apps RENAME ${I_ID}.svg)
    foreach(size 16 22 24 32 48 64 128 256 512)
        install(FILES ${I_ICONS}/app-icon-${size}.png DESTINATION ${hicolor}/${size}x${size}/apps RENAME ${I_ID}.png)
    endforeach()
    # The entry names the installed program, known only now (the prefix may be given to
    # `cmake --install`); DESTDIR stages the files but is no part of the paths they hold.
    install(CODE "
        execute_process(COMMAND \"$<TARGET_FILE:voxtera_desktop_entry>\"
            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/applications/${I_ID}.desktop\"
            \"${I_NAME}\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:${I_TARGET}>\"
            \"${I_ID}\" \"${I_ID}\" RESULT_VARIABLE entry_written)
        if(NOT entry_written EQUAL 0)
            message(FATAL_ERROR \"the desktop entry could not be written\")
        endif()
        message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/applications/${I_ID}.desktop\")
        # An icon cache of the theme, where there is one, must learn of the new icon.
        set(cache \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${hicolor}/icon-theme.cache\")
        find_program(update_icon_cache gtk-update-icon-cache)
        if(EXISTS \"\${cache}\" AND update_icon_cache)
            execute_process(COMMAND \"\${update_icon_cache}\" -q -t -f \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${hicolor}\")
        endif()
    ")
endfunction()
