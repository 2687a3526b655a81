# The plug-in collection: every plug-in folder plugins/<name>/ has the same contents (see
# plugins/CMakeLists.txt for the list of plug-ins and the folder shape), is made with
# knarvel_plugin() and tested by one program made with knarvel_plugin_test().
#
# knarvel_plugin(<name> SOURCES <files>... [LIBS <targets>...] [NEEDED <libs>...]
#                [EXPORT <C names>...] [EXPORT_CXX <patterns>...] [TEST_ONLY])
#
# Makes the metric plug-in <name> (for example probe-datadog) the way the engine loads it:
# - <name>_obj: an OBJECT library with the sources, compiled position independent with hidden
#   visibility; whatever links it also gets the contract's base code (knarvel_plugin_sdk,
#   compiled once for all plug-ins). The plug-in's test program links it together
#   with the engine stand-in (knarvel_engine) to exercise the plug-in class directly. Its
#   headers are included from the plugins/ folder: "<folder>/<file>.h" ("datadog/datadog_metrics.h").
# - <name>: a MODULE built from those objects into the product directory. A version script
#   exports only create_object and destroy_object (plus the C names of EXPORT, for the data
#   objects a plug-in's description names, and the C++ patterns of EXPORT_CXX, for the plug-in
#   that carries the spk layer). Nothing from the engine or third-party libraries
#   is linked: LIBS may only name the shared plug-in libraries (knarvel_plugin_common,
#   knarvel_plugin_http, knarvel_plugin_json, made with knarvel_plugin_library()), header/flag
#   targets (deps::spdlog_headers, deps::httplib_headers, nlohmann_json::nlohmann_json, Boost::headers ...)
#   or product libraries that the plug-in's own description names; those product libraries
#   must be listed in NEEDED (file names such as libpvtc-driver.so) so the ABI test accepts them.
# - TEST_ONLY: a plug-in of the tests themselves (probe-test): built beside probe-host in the
#   product directory, never installed.
#
# Every plug-in is recorded in the global property KNARVEL_PLUGINS (target names) with its
# extra NEEDED entries in KNARVEL_PLUGIN_NEEDED_<name>, its EXPORT names in
# KNARVEL_PLUGIN_EXPORT_<name> and its EXPORT_CXX patterns in KNARVEL_PLUGIN_EXPORT_CXX_<name>;
# the ABI test in tests/plugins checks them all.
#
# knarvel_plugin_library(<target> SOURCES <files>... [LIBS <targets>...])
#
# Code shared by several plug-ins (plugins/common): a static library compiled the way plug-in
# code is (position independent, hidden visibility), linked into each plug-in that names it in
# LIBS and into the tests of that code. LIBS are its public usage requirements (header/flag
# targets only, as above).
#
# knarvel_plugin_test(<name> SOURCES <files>... [LIBS <targets>...])
#
# The test program of the plug-in probe-<name>, in tests/plugins/<name>/: probe-<name>_tests,
# a GoogleTest program of SOURCES linked with probe-<name>_obj, the engine stand-in, the plug-in
# test helpers (knarvel_plugin_test_support: EngineFixture, RecordingSink, TempDir, RunProgram,
# SplitLines, see tests/support) and LIBS (for example knarvel_test_fakes for the in-process
# HTTPS services). Its label is "plugins/<name>": `ctest -L plugins` runs every plug-in test,
# `ctest -L <name>` those of one plug-in. It is built after probe-<name> and
# probe-host, so its tests may also run the plug-in file the way a user does:
#   PROBE_HOST       path of probe-host
#   PLUGIN_FILE      path of probe-<name>.so in the product directory
#   PLUGIN_FIXTURES  tests/fixtures/plugins/<name> (recorded replies, captured trees, golden
#                    cases, which the golden runner of tests/plugins runs by itself)
# plus KNARVEL_SOURCE_DIR, KNARVEL_BINARY_DIR and KNARVEL_PRODUCT_DIR as in every test program.
include_guard(GLOBAL)

get_filename_component(KNARVEL_PLUGIN_SDK_DIR "${CMAKE_CURRENT_LIST_DIR}/../plugins" ABSOLUTE CACHE)

# Plug-in code is compiled position independent with hidden visibility.
function(_knarvel_plugin_code target)
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${target} PUBLIC "${KNARVEL_PLUGIN_SDK_DIR}")
  target_link_libraries(${target} PUBLIC deps::spdlog_headers)
endfunction()

# The contract's base code (destroy_object), compiled once and linked into every plug-in.
add_library(knarvel_plugin_sdk OBJECT "${KNARVEL_PLUGIN_SDK_DIR}/sdk/metrics_plugin.cpp")
_knarvel_plugin_code(knarvel_plugin_sdk)

function(knarvel_plugin name)
  cmake_parse_arguments(P "TEST_ONLY" "" "SOURCES;LIBS;NEEDED;EXPORT;EXPORT_CXX" ${ARGN})
  if(NOT P_SOURCES)
    message(FATAL_ERROR "knarvel_plugin(${name}): SOURCES missing")
  endif()

  add_library(${name}_obj OBJECT ${P_SOURCES})
  _knarvel_plugin_code(${name}_obj)
  # The base code's object goes to everything that links the plug-in's objects (the MODULE and
  # the test programs), as an object file, so destroy_object is always in.
  target_link_libraries(${name}_obj PRIVATE ${P_LIBS} INTERFACE $<TARGET_OBJECTS:knarvel_plugin_sdk>)

  set(_script "${CMAKE_CURRENT_BINARY_DIR}/${name}.exports")
  set(_cxx "")
  if(P_EXPORT_CXX)
    list(JOIN P_EXPORT_CXX ";\n      " _patterns)
    set(_cxx "    extern \"C++\" {\n      ${_patterns};\n    };\n")
  endif()
  set(_c "")
  foreach(_export IN LISTS P_EXPORT)
    string(APPEND _c "    ${_export};\n")
  endforeach()
  file(WRITE "${_script}" "{\n  global:\n    create_object;\n    destroy_object;\n${_c}${_cxx}  local:\n    *;\n};\n")

  add_library(${name} MODULE)
  target_link_libraries(${name} PRIVATE ${name}_obj)
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    OUTPUT_NAME "${name}"
    BUILD_RPATH "\$ORIGIN"
    INSTALL_RPATH "\$ORIGIN"
    LINK_DEPENDS "${_script}")
  target_link_options(${name} PRIVATE "LINKER:--version-script=${_script}")
  if(P_TEST_ONLY)
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${KNARVEL_PRODUCT_DIR}")
  else()
    knarvel_product_library(${name})
  endif()

  set_property(GLOBAL APPEND PROPERTY KNARVEL_PLUGINS ${name})
  set_property(GLOBAL PROPERTY KNARVEL_PLUGIN_NEEDED_${name} "${P_NEEDED}")
  set_property(GLOBAL PROPERTY KNARVEL_PLUGIN_EXPORT_${name} "${P_EXPORT}")
  set_property(GLOBAL PROPERTY KNARVEL_PLUGIN_EXPORT_CXX_${name} "${P_EXPORT_CXX}")
endfunction()

function(knarvel_plugin_library target)
  cmake_parse_arguments(L "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${target} STATIC ${L_SOURCES})
  _knarvel_plugin_code(${target})
  target_link_libraries(${target} PUBLIC ${L_LIBS})
endfunction()

function(knarvel_plugin_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  set(_target probe-${name}_tests)
  knarvel_test(${_target}
    SOURCES ${T_SOURCES}
    LABELS plugins/${name}
    LIBS probe-${name}_obj knarvel_plugin_test_support ${T_LIBS})
  target_compile_definitions(${_target} PRIVATE
    PROBE_HOST="$<TARGET_FILE:probe-host>"
    PLUGIN_FILE="$<TARGET_FILE:probe-${name}>"
    PLUGIN_FIXTURES="${CMAKE_SOURCE_DIR}/tests/fixtures/plugins/${name}")
  add_dependencies(${_target} probe-${name} probe-host)
endfunction()
