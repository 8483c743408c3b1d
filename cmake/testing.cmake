# voxtera_add_test(NAME name SOURCES ... LIBS ... [LABELS unit|integration ...] [TIMEOUT s])
# One executable per test file group; ctest runs each executable as one test.
# Label "unit": no display, no sound server, no network beyond loopback servers the test starts itself.
# Label "integration": needs the services scripts/with-test-services.sh starts (Xvfb, PulseAudio, D-Bus).
function(voxtera_add_test)
    cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
    voxtera_strict(${T_NAME})
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    if(NOT T_LABELS)
        set(T_LABELS unit)
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()
