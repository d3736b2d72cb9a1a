# pk_use_loopback_https(<target>): the loopback HTTPS test support (tests/support/
# loopback_https.hpp) with the throwaway CA kept at a fixed place in the build tree.
set(PK_TEST_CA_DIR ${CMAKE_BINARY_DIR}/test-ca CACHE INTERNAL "")
function(pk_use_loopback_https target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE
    PK_TEST_SUPPORT_DIR="${PROJECT_SOURCE_DIR}/tests/support" PK_TEST_CA_DIR="${PK_TEST_CA_DIR}")
  target_link_libraries(${target} PRIVATE pk_asio nlohmann_json::nlohmann_json)
endfunction()
