# Every third-party dependency comes from a Debian package; this file is the one place
# that finds them and names them as targets for the rest of the tree.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(NATS REQUIRED IMPORTED_TARGET GLOBAL libnats)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
pkg_check_modules(SPDLOG REQUIRED IMPORTED_TARGET GLOBAL spdlog)
pkg_check_modules(FMT REQUIRED IMPORTED_TARGET GLOBAL fmt)
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET GLOBAL yaml-cpp)
pkg_check_modules(LIBYAML REQUIRED IMPORTED_TARGET GLOBAL yaml-0.1)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET GLOBAL uuid)

find_package(Boost REQUIRED)
find_package(Protobuf REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)

# Short names used throughout the tree.
add_library(deps::nats ALIAS PkgConfig::NATS)
add_library(deps::httplib ALIAS PkgConfig::HTTPLIB)
add_library(deps::spdlog ALIAS PkgConfig::SPDLOG)
add_library(deps::fmt ALIAS PkgConfig::FMT)
add_library(deps::yamlcpp ALIAS PkgConfig::YAMLCPP)
add_library(deps::libyaml ALIAS PkgConfig::LIBYAML)
add_library(deps::uuid ALIAS PkgConfig::UUID)
# msgpack-cxx is header-only; its CMake package name clashes with the C library's.
if(NOT EXISTS "/usr/include/msgpack.hpp")
  message(FATAL_ERROR "msgpack-cxx headers not found (Debian package libmsgpack-cxx-dev)")
endif()
add_library(deps_msgpack INTERFACE)
target_link_libraries(deps_msgpack INTERFACE Boost::headers)
add_library(deps::msgpack ALIAS deps_msgpack)

# Header-only use of cpp-httplib and spdlog still needs their defines in every unit that
# includes them (the compiled libraries were built with them); this interface target
# carries only the compile flags, for code that must not link the libraries (plug-ins).
add_library(deps_httplib_headers INTERFACE)
target_compile_options(deps_httplib_headers INTERFACE ${HTTPLIB_CFLAGS})
add_library(deps::httplib_headers ALIAS deps_httplib_headers)
add_library(deps_spdlog_headers INTERFACE)
target_compile_options(deps_spdlog_headers INTERFACE ${SPDLOG_CFLAGS})
add_library(deps::spdlog_headers ALIAS deps_spdlog_headers)

if(KNARVEL_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(KNARVEL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
