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
# Builds tests/<name>/*.cpp into one GoogleTest program, tests_<name>, and registers its cases.
function(rad_folder_tests name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(tests_${name} ${sources})
  target_link_libraries(tests_${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(tests_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support)
  target_compile_definitions(tests_${name} PRIVATE
    RAD_SOURCE_DIR="${PROJECT_SOURCE_DIR}" RAD_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(tests_${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 ENVIRONMENT "RAD_TEST_TMP=${PROJECT_BINARY_DIR}/testtmp")
endfunction()
