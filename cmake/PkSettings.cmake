# The settings compiled into the application. Each variant of the application (the
# shipping one, and the loopback ones that tests and the demo build) is one generated
# translation unit of settings plus the asset table built with them; the rest of the
# code is shared and reads the values through context/settings.hpp.
set(PK_WEB_APP_ORIGIN "https://app.pebblekin.example" CACHE STRING "Origin of the remote web application shown in main")
set(PK_WEB_SERVICE_ORIGIN "https://api.pebblekin.example" CACHE STRING "Origin of the web service that receives the install report")
set(PK_DEV_HOST "localhost" CACHE STRING "Host of the local development origin")
set(PK_DEV_PORT "3000" CACHE STRING "Port of the local development origin")
# Any program on the machine can listen on the development origin's port: only a build made
# to develop the web application against one of its own gives that origin's pages the bridge.
option(PK_DEV_BRIDGE "Give pages of the development origin (PK_DEV_HOST:PK_DEV_PORT) the page bridge" OFF)
set(PK_RELEASE_MANIFEST_URL "https://storage.pebblekin.example/wispenhollow/app/latest.json" CACHE STRING "Release manifest address (https only)")
set(PK_UPDATER_PUBKEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMTNDQjM5RjY2RjlFMDFCRQpSV1MrQVo1djlqbkxFeWFXR2h0eCtMZGlVUjE4TGlIV3QvTS9vOWZESStPL3R0QUxsMm1uVy91OAo=" CACHE STRING "Base64 of the two-line minisign public key that signs updates")
set(PK_ALERT_SOUND_URL "https://media.pebblekin.example/active_storage/sfx/2026/2026-preview.mp3" CACHE STRING "Alert sound played by the summons page")
set(PK_EXTRA_CA_FILE "" CACHE STRING "Extra trusted CA file for HTTPS (tests only; empty ships)")
set(PK_REVEAL_LIMIT_MS "3000" CACHE STRING "How long a local window shown again waits for its page's fresh frames (tests raise it to see what reveals it)")
set(PK_ANSWER_TIMEOUT_MS "30000" CACHE STRING "How long the shell's own load of main's page waits for an answer before it is stopped and tried again (tests lower it)")

# The application's version (ProductInfo) is the project's, from project() alone: a cache
# value would keep an older version in a tree configured before the project's was raised.
unset(PK_APP_VERSION CACHE)
set(PK_APP_VERSION "${PROJECT_VERSION}")

set(PK_SETTINGS_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/settings.cpp.in)

# pk_add_variant(<name> [WEB_APP_ORIGIN v] [WEB_SERVICE_ORIGIN v] [DEV_HOST v] [DEV_PORT v]
#                [DEV_BRIDGE ON|OFF] [RELEASE_MANIFEST_URL v] [UPDATER_PUBKEY v] [ALERT_SOUND_URL v] [EXTRA_CA_FILE v]
#                [REVEAL_LIMIT_MS v] [ANSWER_TIMEOUT_MS v] [APP_VERSION v])
# makes the object library pk_variant_<name>: the settings (cache values unless overridden)
# and the embedded asset table built with them.
function(pk_add_variant name)
  set(keys WEB_APP_ORIGIN WEB_SERVICE_ORIGIN DEV_HOST DEV_PORT DEV_BRIDGE RELEASE_MANIFEST_URL
           UPDATER_PUBKEY ALERT_SOUND_URL EXTRA_CA_FILE REVEAL_LIMIT_MS ANSWER_TIMEOUT_MS APP_VERSION)
  cmake_parse_arguments(PARSE_ARGV 1 V "" "${keys}" "")
  foreach(k IN LISTS keys)
    if(DEFINED V_${k})
      set(S_${k} "${V_${k}}")
    else()
      set(S_${k} "${PK_${k}}")
    endif()
  endforeach()
  if(S_DEV_BRIDGE)
    set(S_DEV_BRIDGE true)
  else()
    set(S_DEV_BRIDGE false)
  endif()
  set(out ${CMAKE_BINARY_DIR}/variants/${name})
  configure_file(${PK_SETTINGS_TEMPLATE} ${out}/settings.cpp @ONLY)
  # An object library: its settings are always linked, whatever the order of the static
  # libraries that call them (pk_context among them) on the link line.
  add_library(pk_variant_${name} OBJECT ${out}/settings.cpp)
  target_link_libraries(pk_variant_${name} PUBLIC pk_context_app)
  pk_warnings(pk_variant_${name})
  pk_web_asset_table(pk_variant_${name} ALERT_SOUND_URL "${S_ALERT_SOUND_URL}")
endfunction()

# pk_add_app_executable(<target> <variant>): the application linked with one variant.
function(pk_add_app_executable target variant)
  add_executable(${target} ${PROJECT_SOURCE_DIR}/shell/main.cpp)
  target_link_libraries(${target} PRIVATE pk_shell pk_variant_${variant})
  pk_warnings(${target})
endfunction()
