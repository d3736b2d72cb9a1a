# Precompiled headers: the large third-party headers (JSON, Asio, GoogleTest) compiled once
# per tree, each set shared by the targets of the layers that may use it (REUSE_FROM).
# Sources still include what they use (scripts/check-includes holds the layer rule);
# PK_PRECOMPILE_HEADERS=OFF builds without them. On by default with clang only: GCC reads the
# whole precompiled file (100-200 MB with debug information) into every unit, which on top of
# the unity batches costs more than it saves.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(pk_pch_default ON)
else()
  set(pk_pch_default OFF)
endif()
option(PK_PRECOMPILE_HEADERS "Share precompiled third-party headers between targets" ${pk_pch_default})

set(pk_pch_json_headers <nlohmann/json.hpp>)
set(pk_pch_asio_headers ${pk_pch_json_headers}
    <asio/any_io_executor.hpp> <asio/async_result.hpp> <asio/awaitable.hpp> <asio/co_spawn.hpp>
    <asio/detached.hpp> <asio/execution_context.hpp> <asio/post.hpp> <asio/steady_timer.hpp>
    <asio/this_coro.hpp> <asio/thread_pool.hpp> <asio/use_awaitable.hpp>)
set(pk_pch_tests_headers ${pk_pch_asio_headers} <gtest/gtest.h> <gmock/gmock.h>)

# pk_add_pch(<set> <libraries>...): the target pk_pch_<set> that compiles the set's headers
# with the usage requirements of <libraries>; a target that reuses it needs at least their
# compile definitions.
function(pk_add_pch set)
  if(NOT PK_PRECOMPILE_HEADERS)
    return()
  endif()
  set(source ${CMAKE_BINARY_DIR}/pch/${set}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// The owner of the precompiled headers of the set ${set}.\n")
  add_library(pk_pch_${set} OBJECT ${source})
  target_link_libraries(pk_pch_${set} PRIVATE ${ARGN})
  pk_warnings(pk_pch_${set})
  target_precompile_headers(pk_pch_${set} PRIVATE ${pk_pch_${set}_headers})
endfunction()

# pk_use_pch(<set> <targets>...): the targets compile with the set's precompiled headers.
function(pk_use_pch set)
  if(NOT PK_PRECOMPILE_HEADERS)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM pk_pch_${set})
    # GCC passes over a precompiled header that does not fit and parses the text; here that
    # is an error, so a set that stops fitting its users shows.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Winvalid-pch)
    endif()
  endforeach()
endfunction()

# pk_use_pch_by_links(<targets>...): each target gets the set its direct libraries allow:
# GoogleTest -> tests (Asio added, whose definitions the set needs), a library on Asio -> asio,
# the context alone -> json. Targets that link none of these keep their own parsing.
function(pk_use_pch_by_links)
  set(asio_users pk_asio pk_async pk_http pk_desktop pk_desktop_memory pk_desktop_gtk pk_desktop_gtk_ui
                 pk_updater pk_shell_reporting pk_shell_updating pk_shell pages_host)
  foreach(target IN LISTS ARGN)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$" OR target MATCHES "^pk_(variant|pch)_")
      continue()
    endif()
    get_target_property(libs ${target} LINK_LIBRARIES)
    if(NOT libs)
      continue()
    endif()
    set(set "")
    foreach(lib IN LISTS libs)
      if(lib MATCHES "^GTest::")
        set(set tests)
        break()
      elseif(lib IN_LIST asio_users)
        set(set asio)
      elseif(NOT set AND lib MATCHES "^(nlohmann_json::nlohmann_json|pk_context|pk_context_app|pk_variant_.*)$")
        set(set json)
      endif()
    endforeach()
    if(set STREQUAL "tests")
      target_link_libraries(${target} PRIVATE pk_asio)
    endif()
    if(set)
      pk_use_pch(${set} ${target})
    endif()
  endforeach()
endfunction()
