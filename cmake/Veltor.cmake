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
# with subfolders calls it once per subfolder (DIR capture/tests) with the same label. The sources of
# <DIR>/support/ make the folder's support library, which the tests link with LINK; it links SUPPORT_LINK
# when given, else LINK: a folder whose tests use a support library that in turn uses this folder's names
# SUPPORT_LINK without it, so that no two libraries link each other.
#   veltor_folder_tests(<label> [DIR tests] LINK libs... [SUPPORT_LINK libs...])
function(veltor_folder_tests label)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(ARG "" "DIR" "LINK;SUPPORT_LINK" ${ARGN})
  if(NOT ARG_SUPPORT_LINK)
    set(ARG_SUPPORT_LINK ${ARG_LINK})
  endif()
  if(NOT ARG_DIR)
    set(ARG_DIR tests)
  endif()
  string(REPLACE "/" "_" tag "${label}_${ARG_DIR}")
  string(REGEX REPLACE "_tests$" "" tag "${tag}")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/*_test.cc)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/support/*.cc)
  if(support)
    add_library(${tag}_testsupport STATIC ${support})
    target_link_libraries(${tag}_testsupport PUBLIC ${ARG_SUPPORT_LINK} GTest::gtest)
    set_property(GLOBAL APPEND PROPERTY VELTOR_TEST_SUPPORT ${tag}_testsupport)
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
  # OPTIONAL: a tree built for some targets only (the sanitizer preset) still installs what it has.
  install(TARGETS ${name} RUNTIME DESTINATION bin OPTIONAL)
endfunction()

# Writes "<library> <linked target>..." per line for every library of the system and every test support
# library into FILE, for cmake/CheckLinkCycles.cmake. Call once, after every folder is added.
function(veltor_write_link_graph file)
  get_property(libs GLOBAL PROPERTY VELTOR_LIBRARIES)
  get_property(support GLOBAL PROPERTY VELTOR_TEST_SUPPORT)
  set(text "")
  foreach(lib ${libs} ${support})
    get_target_property(deps ${lib} LINK_LIBRARIES)
    set(line ${lib})
    foreach(dep ${deps})
      # Only the project's own targets can close a loop.
      if(TARGET ${dep} AND NOT dep MATCHES "::")
        list(APPEND line ${dep})
      endif()
    endforeach()
    list(JOIN line " " line)
    string(APPEND text "${line}\n")
  endforeach()
  file(WRITE ${file} "${text}")
endfunction()
