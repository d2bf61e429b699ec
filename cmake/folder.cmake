# rad_folder_library(<name> [DEPS <targets>...])
# Builds every source file of the current folder into the library rad_<name>. Its headers are
# visible only to targets that link it, so an include across subsystems needs a link line.
function(rad_folder_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(sources)
    add_library(rad_${name} STATIC ${sources})
    target_include_directories(rad_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(rad_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(rad_${name} INTERFACE)
    target_include_directories(rad_${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(rad_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# rad_folder_tests(<name> <libraries>...)
# Builds tests/<name>/*.cpp into one GoogleTest program, tests_<name>, and registers its cases
# with the labels the program gives them (tests/support/suite_labels.h).
function(rad_folder_tests name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(tests_${name} ${sources} ${CMAKE_CURRENT_SOURCE_DIR}/support/suite_labels.cpp)
  target_link_libraries(tests_${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(tests_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
  target_compile_definitions(tests_${name} PRIVATE
    RAD_SOURCE_DIR="${PROJECT_SOURCE_DIR}" RAD_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(tests_${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 ENVIRONMENT "RAD_TEST_TMP=${PROJECT_BINARY_DIR}/testtmp")
  # The labels, written by the program once it is built and read by ctest after its cases.
  set(labels ${CMAKE_CURRENT_BINARY_DIR}/tests_${name}_labels.cmake)
  add_custom_command(TARGET tests_${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E rm -f ${labels}
    COMMAND ${CMAKE_COMMAND} -E env RAD_SUITE_LABELS_FILE=${labels}
            $<TARGET_FILE:tests_${name}> --gtest_filter=-*
    VERBATIM)
  set(include ${CMAKE_CURRENT_BINARY_DIR}/tests_${name}_labels_include.cmake)
  file(WRITE ${include} "set(rad_program tests_${name})\nset(rad_labels_file \"${labels}\")\n"
                        "include(\"${PROJECT_SOURCE_DIR}/tests/labels.cmake\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
endfunction()
