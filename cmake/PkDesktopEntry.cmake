# Run at install time (see PkInstall.cmake): writes the desktop entry naming the launcher by
# its installed path. Needs PK_DESCRIPTION, PK_BUNDLE_ID and PK_ENTRY_TEMPLATE.
set(pk_exec "${CMAKE_INSTALL_PREFIX}/bin/pebblekin")
foreach(c "\"" "`" "$" "\\" "\n" "%")
  string(FIND "${pk_exec}" "${c}" at)
  if(NOT at EQUAL -1)
    message(FATAL_ERROR "the install prefix may not hold the character `${c}`: ${CMAKE_INSTALL_PREFIX}")
  endif()
endforeach()
set(entry "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/${PK_BUNDLE_ID}.desktop")
message(STATUS "Installing: ${entry}")
configure_file("${PK_ENTRY_TEMPLATE}" "${entry}" @ONLY)
