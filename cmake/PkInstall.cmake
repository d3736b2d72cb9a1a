# The install step: the application folder <prefix>/lib/pebblekin (the executable, the
# installer an administrator approves and the marker naming the bundle identifier, the one
# folder an update replaces), a launcher <prefix>/bin/pebblekin, the desktop entry, the
# bundle icons in the icon theme and the polkit action of the installer.
set(PK_BUNDLE_ID "com.nerb.school.app")
set(PK_DESCRIPTION "Pebblekin桌面版")
set(PK_APP_FOLDER lib/pebblekin)

set(pk_install_dir ${CMAKE_BINARY_DIR}/install)
file(WRITE ${pk_install_dir}/bundle-identifier "${PK_BUNDLE_ID}\n")
# Relative, so the launcher works under any prefix; the running executable is the one
# inside the folder, which is what an update replaces.
file(CREATE_LINK ../${PK_APP_FOLDER}/pebblekin ${pk_install_dir}/pebblekin SYMBOLIC)

# pk_install_app(<target> COMPONENT <component> INSTALLER <installer> [VERSION <version>]
#                [EXCLUDE_FROM_ALL])
# installs <target> as the application and <installer> (pk_add_installer) beside it under
# <component>, and writes
# <build>/release/<component>.json (version and platform key) for scripts/make-release.
function(pk_install_app target)
  cmake_parse_arguments(PARSE_ARGV 1 A "EXCLUDE_FROM_ALL" "COMPONENT;INSTALLER;VERSION" "")
  if(NOT A_VERSION)
    set(A_VERSION ${PROJECT_VERSION})
  endif()
  set(opts COMPONENT ${A_COMPONENT})
  if(A_EXCLUDE_FROM_ALL)
    list(APPEND opts EXCLUDE_FROM_ALL)
  endif()
  install(PROGRAMS $<TARGET_FILE:${target}> DESTINATION ${PK_APP_FOLDER} RENAME pebblekin ${opts})
  install(PROGRAMS $<TARGET_FILE:${A_INSTALLER}> DESTINATION ${PK_APP_FOLDER} RENAME pebblekin-installer ${opts})
  install(FILES ${pk_install_dir}/bundle-identifier DESTINATION ${PK_APP_FOLDER} ${opts})
  install(FILES ${pk_install_dir}/pebblekin DESTINATION bin ${opts})
  foreach(size 32x32 128x128 128x128@2)
    set(png ${size})
    if(size STREQUAL "128x128@2")
      set(png 128x128@2x)
    endif()
    install(FILES ${PROJECT_SOURCE_DIR}/icons/${png}.png DESTINATION share/icons/hicolor/${size}/apps
            RENAME ${PK_BUNDLE_ID}.png ${opts})
  endforeach()
  install(CODE "set(PK_DESCRIPTION \"${PK_DESCRIPTION}\")
set(PK_BUNDLE_ID \"${PK_BUNDLE_ID}\")
set(PK_ENTRY_TEMPLATE \"${PROJECT_SOURCE_DIR}/packaging/pebblekin.desktop.in\")
include(\"${PROJECT_SOURCE_DIR}/cmake/PkDesktopEntry.cmake\")" ${opts})
  install(CODE "set(PK_BUNDLE_ID \"${PK_BUNDLE_ID}\")
set(PK_APP_FOLDER \"${PK_APP_FOLDER}\")
set(PK_ACTION_TEMPLATE \"${PROJECT_SOURCE_DIR}/packaging/install-update.policy.in\")
include(\"${PROJECT_SOURCE_DIR}/cmake/PkPolkitAction.cmake\")" ${opts})
  string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" arch)
  if(arch STREQUAL "amd64")
    set(arch x86_64)
  endif()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/release/${A_COMPONENT}.json CONTENT
       "{\"version\": \"${A_VERSION}\", \"platform\": \"linux-${arch}-bundle\", \"folder\": \"${PK_APP_FOLDER}\"}\n")
endfunction()
