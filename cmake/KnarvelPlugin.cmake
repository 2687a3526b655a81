# knarvel_plugin(<name> SOURCES <files>... [LIBS <interface targets>...] [NEEDED <libs>...]
#                [EXPORT_CXX <patterns>...])
#
# Makes the metric plug-in <name> (for example probe-datadog) the way the engine loads it:
# - <name>_obj: an OBJECT library with the sources plus the contract's base code, compiled
#   position independent with hidden visibility. Tests link it together with the engine
#   stand-in (knarvel_engine) to exercise the plug-in class directly.
# - <name>: a MODULE built from those objects into the product directory. A version script
#   exports only create_object and destroy_object (plus the C++ patterns of EXPORT_CXX, for
#   the plug-in that carries the spk layer). Nothing from the engine or third-party libraries
#   is linked: LIBS may only name header/flag targets (deps::spdlog_headers,
#   deps::httplib_headers, nlohmann_json::nlohmann_json ...) or product libraries that the
#   plug-in's own description names; those product libraries go into NEEDED and must be
#   listed in NEEDED (file names such as libpvtc-driver.so) so the ABI test accepts them.
#
# Every plug-in is recorded in the global property KNARVEL_PLUGINS (target names) with its
# allowed extra NEEDED entries in KNARVEL_PLUGIN_NEEDED_<name> and its EXPORT_CXX patterns in
# KNARVEL_PLUGIN_EXPORT_CXX_<name>; tests/plugins checks them all.
include_guard(GLOBAL)

get_filename_component(KNARVEL_PLUGIN_SDK_DIR "${CMAKE_CURRENT_LIST_DIR}/../plugins" ABSOLUTE CACHE)

function(knarvel_plugin name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS;NEEDED;EXPORT_CXX" ${ARGN})
  if(NOT P_SOURCES)
    message(FATAL_ERROR "knarvel_plugin(${name}): SOURCES missing")
  endif()

  add_library(${name}_obj OBJECT ${P_SOURCES} "${KNARVEL_PLUGIN_SDK_DIR}/sdk/metrics_plugin.cpp")
  set_target_properties(${name}_obj PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${name}_obj PUBLIC "${KNARVEL_PLUGIN_SDK_DIR}")
  # LIBS stay private: interface sources (knarvel_plugin_common) must be compiled once, here.
  target_link_libraries(${name}_obj PUBLIC deps::spdlog_headers PRIVATE ${P_LIBS})

  set(_script "${CMAKE_CURRENT_BINARY_DIR}/${name}.exports")
  set(_cxx "")
  if(P_EXPORT_CXX)
    list(JOIN P_EXPORT_CXX ";\n      " _patterns)
    set(_cxx "    extern \"C++\" {\n      ${_patterns};\n    };\n")
  endif()
  file(WRITE "${_script}" "{\n  global:\n    create_object;\n    destroy_object;\n${_cxx}  local:\n    *;\n};\n")

  add_library(${name} MODULE)
  target_link_libraries(${name} PRIVATE ${name}_obj)
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    OUTPUT_NAME "${name}"
    BUILD_RPATH "\$ORIGIN"
    INSTALL_RPATH "\$ORIGIN"
    LINK_DEPENDS "${_script}")
  target_link_options(${name} PRIVATE "LINKER:--version-script=${_script}")
  knarvel_product_library(${name})

  set_property(GLOBAL APPEND PROPERTY KNARVEL_PLUGINS ${name})
  set_property(GLOBAL PROPERTY KNARVEL_PLUGIN_NEEDED_${name} "${P_NEEDED}")
  set_property(GLOBAL PROPERTY KNARVEL_PLUGIN_EXPORT_CXX_${name} "${P_EXPORT_CXX}")
endfunction()
