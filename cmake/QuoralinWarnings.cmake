include_guard(GLOBAL)
function(quoralin_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
endfunction()

# Qt-free libraries take the sanitizers when QUORALIN_SANITIZE is on; Qt code does not
# (Qt's own libraries are not instrumented).
# They and the test programs also compile in batches of files: their Beast, JSON and
# GoogleTest code instantiates the same templates in file after file, and a batch does it once.
option(QUORALIN_UNITY_BUILD "Compile the Qt-free libraries and the test programs in batches of their files" ON)
function(quoralin_batched target)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ${QUORALIN_UNITY_BUILD})
    # In a batch a file's private types count as a header's, which GCC warns of for every
    # coroutine frame that holds one.
    if(QUORALIN_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
endfunction()
function(quoralin_core_library target)
    quoralin_warnings(${target})
    quoralin_batched(${target})
endfunction()

# The library of the core folder `dir` (target quoralin_<folder name>) warns of a function defined
# with no declaration before it: most often one defined into the wrong namespace (a plain one where
# its header has an inline one), which would otherwise fail only at link. Clang's
# -Wmissing-declarations is about something else; its -Wmissing-prototypes is this one.
function(quoralin_declarations_checked dir)
    get_filename_component(name ${dir} NAME)
    if(NOT TARGET quoralin_${name})
        return()
    endif()
    get_target_property(type quoralin_${name} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
        target_compile_options(quoralin_${name} PRIVATE -Wmissing-declarations
                               $<$<CXX_COMPILER_ID:Clang>:-Wmissing-prototypes>)
    endif()
endfunction()
