# One static library per folder, from every source file of the folder (and its subfolders, tests and
# programs excepted), so that adding a unit needs no edit here.
#   veltor_folder_library(<target> [SUBDIRS d1 d2 ...] [LINK deps...])
function(veltor_folder_library target)
  cmake_parse_arguments(ARG "" "" "SUBDIRS;LINK" ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(d ${ARG_SUBDIRS})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.c)
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${globs})
  list(FILTER srcs EXCLUDE REGEX "_main\\.cc$")
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_LINK} Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY VELTOR_LIBRARIES ${target})
endfunction()

# One GoogleTest program per <DIR>/*_test.cc (DIR defaults to tests), labelled with the folder name. A folder
# with subfolders calls it once per subfolder (DIR capture/tests) with the same label.
#   veltor_folder_tests(<label> [DIR tests] LINK libs...)
function(veltor_folder_tests label)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(ARG "" "DIR" "LINK" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR tests)
  endif()
  string(REPLACE "/" "_" tag "${label}_${ARG_DIR}")
  string(REGEX REPLACE "_tests$" "" tag "${tag}")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/*_test.cc)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/support/*.cc)
  if(support)
    add_library(${tag}_testsupport STATIC ${support})
    target_link_libraries(${tag}_testsupport PUBLIC ${ARG_LINK} GTest::gtest)
    target_include_directories(${tag}_testsupport PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_compile_definitions(${tag}_testsupport PRIVATE
      VELTOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      VELTOR_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/data"
      VELTOR_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
    list(APPEND ARG_LINK ${tag}_testsupport)
  endif()
  foreach(t ${tests})
    get_filename_component(name ${t} NAME_WE)
    set(exe ${tag}_${name})
    add_executable(${exe} ${t})
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_link_libraries(${exe} PRIVATE ${ARG_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${exe} PRIVATE
      VELTOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      VELTOR_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/data"
      VELTOR_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${label} TIMEOUT 300)
  endforeach()
endfunction()

# A program of the system, installed into bin/.
#   veltor_program(<name> <sources...> LINK libs...)
function(veltor_program name)
  cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${ARG_LINK})
  install(TARGETS ${name} RUNTIME DESTINATION bin)
endfunction()
