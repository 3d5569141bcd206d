include(GoogleTest)

# corvane_add_test(<target> LABEL <label> SOURCES <files...> LIBS <libs...>)
# One GoogleTest binary per library; every case carries the library's label so
# `ctest -L <label>` runs one library's tests alone.
function(corvane_add_test target)
    cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    add_executable(${target} ${T_SOURCES})
    target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    add_dependencies(${target} corvane_lang)
    gtest_discover_tests(${target}
        DISCOVERY_MODE PRE_TEST
        WORKING_DIRECTORY ${CORVANE_BIN_DIR}
        PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
endfunction()
