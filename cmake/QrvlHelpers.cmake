# Warnings and sanitizers for every target of ours.
function(qrvl_target_defaults target)
  target_compile_features(${target} PUBLIC cxx_std_20)
  # A local that hides another local: each compiler has its own name for that warning.
  target_compile_options(${target} PRIVATE -Wall -Wextra
    $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>
    $<$<CXX_COMPILER_ID:Clang>:-Wshadow-uncaptured-local>)
  if(QRVL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(QRVL_SANITIZE STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QRVL_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QRVL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QRVL_SANITIZE must be asan, tsan or empty")
endif()

# qrvl_add_gtest(name LABEL label SOURCES ... LIBS ...)
# Each test case becomes its own ctest entry carrying the label, so the sanitizer
# runs can pick the suites they cover with -L.
function(qrvl_add_gtest name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  qrvl_target_defaults(${name})
  # The code under test keeps the build's optimisation; the suites' own code needs little,
  # and optimising and describing GoogleTest's expansions in full was most of a build's time.
  # Line tables (-g1) are all a failure's or a sanitizer's stack trace needs.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Og> -g1)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QRVL_TESTDATA_DIR="${QRVL_TESTDATA_DIR}"
    QRVL_PROGRAM_DIR="${QRVL_PROGRAM_DIR}"
    QRVL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # qrvl_suites_<label> builds only the suites of one label (the thread sanitizer's run).
  if(NOT TARGET qrvl_suites_${T_LABEL})
    add_custom_target(qrvl_suites_${T_LABEL})
  endif()
  add_dependencies(qrvl_suites_${T_LABEL} ${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABEL}" ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()

# Adds every subfolder of the current folder that has a CMakeLists.txt.
function(qrvl_add_subfolders)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
