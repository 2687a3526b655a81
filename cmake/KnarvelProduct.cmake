# knarvel_product_program(target): put an executable into the product directory and install it.
function(knarvel_product_program target)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${KNARVEL_PRODUCT_DIR}")
  install(TARGETS ${target} RUNTIME DESTINATION "${KNARVEL_INSTALL_DIR}")
endfunction()

# knarvel_product_library(target): a shared library or module of the product.
function(knarvel_product_library target)
  set_target_properties(${target} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${KNARVEL_PRODUCT_DIR}"
    RUNTIME_OUTPUT_DIRECTORY "${KNARVEL_PRODUCT_DIR}")
  install(TARGETS ${target} LIBRARY DESTINATION "${KNARVEL_INSTALL_DIR}")
endfunction()

# knarvel_test(target sources... LABELS label... LIBS lib... [PROCESSORS n]): one GoogleTest
# program per area. PROCESSORS is what each of its tests takes of ctest's -j slots: tests that
# run whole process trees against a clock of the product's own (the controller's 300 ms server
# wait) set it, so that a parallel run cannot starve them.
function(knarvel_test target)
  cmake_parse_arguments(T "" "PROCESSORS" "SOURCES;LABELS;LIBS" ${ARGN})
  if(NOT T_PROCESSORS)
    set(T_PROCESSORS 1)
  endif()
  add_executable(${target} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${target} PRIVATE
    KNARVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    KNARVEL_BINARY_DIR="${CMAKE_BINARY_DIR}"
    KNARVEL_PRODUCT_DIR="${KNARVEL_PRODUCT_DIR}")
  knarvel_test_code(${target})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}" PROCESSORS ${T_PROCESSORS})
endfunction()

# knarvel_add_subfolders([FIRST folder...]): adds every subfolder of the current folder that
# has a CMakeLists.txt, the FIRST ones (shared libraries the others use) before the rest in
# name order, so a new area needs no edit here.
function(knarvel_add_subfolders)
  cmake_parse_arguments(A "" "" "FIRST" ${ARGN})
  file(GLOB _dirs LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT _dirs)
  if(A_FIRST)
    list(REMOVE_ITEM _dirs ${A_FIRST})
  endif()
  foreach(d IN LISTS A_FIRST _dirs)
    if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${d}" AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${d}/CMakeLists.txt")
      add_subdirectory(${d})
    endif()
  endforeach()
endfunction()

# knarvel_test_code(target): with KNARVEL_TEST_PCH, one precompiled header of the test framework
# and the standard library for the test program: most of a test unit's compile time is parsing
# them.
function(knarvel_test_code target)
  if(KNARVEL_TEST_PCH)
    # C++ only: a test program may hold C sources (layout checks).
    foreach(_header IN ITEMS
        gtest/gtest.h gmock/gmock.h
        algorithm atomic chrono condition_variable cstdint cstring filesystem fstream functional
        map memory mutex optional set sstream string thread unordered_map vector)
      target_precompile_headers(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:<${_header}$<ANGLE-R>>")
    endforeach()
  endif()
endfunction()
