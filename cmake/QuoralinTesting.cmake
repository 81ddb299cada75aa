# quoralin_add_gtest(<name> SOURCES ... LIBS ... [LABELS ...] [SANITIZE])
# A GoogleTest binary registered with CTest. Tests marked SANITIZE are Qt-free and are
# built again with ASan+UBSan when QUORALIN_SANITIZE is on.
include_guard(GLOBAL)
find_package(GTest REQUIRED)

# Test programs and their helpers compile at -O1 in optimised builds: their time goes in the
# libraries they call, and -O2 costs test code a third more to compile for nothing they measure.
# Sanitized, they keep every check but UBSan's null and alignment checks on each member access,
# which double an unoptimised test file's compile time and guard only the test's own code; the
# libraries under test keep them.
function(quoralin_test_code target)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
    if(QUORALIN_SANITIZE)
        target_compile_options(${target} PRIVATE -fno-sanitize=alignment,null)
    endif()
endfunction()

function(quoralin_add_gtest name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    quoralin_warnings(${name})
    quoralin_test_code(${name})
    quoralin_batched(${name})
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
    # Sanitized binaries run several times slower; the bound is for a hung test, not for speed.
    set(timeout 300)
    if(QUORALIN_SANITIZE)
        set(timeout 900)
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} LABELS "${T_LABELS}")
endfunction()
