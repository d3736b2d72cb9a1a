# Third-party libraries, all from Debian packages (scripts/debian-packages.txt).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
# Every unit compiled with -pthread, as GTK's pkg-config asks of its users: precompiled headers
# are shared only between units that agree on the _REENTRANT it defines.
add_compile_options(-pthread)
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(pk_asio INTERFACE)
target_include_directories(pk_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# Asio decides on aligned_alloc from a library macro that a translation unit including Asio
# before any standard header has not seen yet; deciding here keeps its allocation and its
# release the same pair in every unit.
target_compile_definitions(pk_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_HAS_STD_ALIGNED_ALLOC=1)
target_link_libraries(pk_asio INTERFACE Threads::Threads)
