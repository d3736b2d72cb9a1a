# Source positions in failure reports name files relative to the project root.
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)

# Warnings as errors for the project's own targets only.
function(pk_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Wunused -Woverloaded-virtual -Wnull-dereference -Wdouble-promotion
    -Wformat=2 -Wimplicit-fallthrough -Werror)
  # Clang only: the tests assign a handle to itself on purpose, and a lambda capture that
  # GCC needs is one clang calls unused.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Wno-self-assign-overloaded -Wno-unused-lambda-capture)
  endif()
  # GCC takes a source inside a unity batch for a header, and so warns of its classes' members of
  # internal-linkage types (pimpl states, coroutine frames); each source is still compiled once.
  if(PK_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
