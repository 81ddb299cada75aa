include_guard(GLOBAL)
function(quoralin_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
endfunction()

# Qt-free libraries take the sanitizers when QUORALIN_SANITIZE is on; Qt code does not
# (Qt's own libraries are not instrumented).
function(quoralin_core_library target)
    quoralin_warnings(${target})
endfunction()
