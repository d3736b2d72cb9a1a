# Run at install time (see PkInstall.cmake): writes the polkit action that lets pkexec start
# the installer of this prefix's application folder. Needs PK_BUNDLE_ID, PK_APP_FOLDER and
# PK_ACTION_TEMPLATE.
set(pk_installer "${CMAKE_INSTALL_PREFIX}/${PK_APP_FOLDER}/pebblekin-installer")
foreach(c "<" ">" "&" "\"" "\n")
  string(FIND "${pk_installer}" "${c}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the install prefix may not hold the character `${c}`: ${CMAKE_INSTALL_PREFIX}")
  endif()
endforeach()
set(action "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/polkit-1/actions/${PK_BUNDLE_ID}.install-update.policy")
message(STATUS "Installing: ${action}")
configure_file("${PK_ACTION_TEMPLATE}" "${action}" @ONLY)
