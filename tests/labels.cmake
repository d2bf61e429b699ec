# Read by ctest after the cases of one test program: gives each case the labels the program
# wrote when it was built (rad_labels_file; see tests/support/suite_labels.h).
#   rad_program      the program, whose cases are listed in ${rad_program}_TESTS
#   rad_labels_file  set("rad_labels.<suite>.<case>" "<label>;...") for each labelled case
if(NOT EXISTS "${rad_labels_file}")
  return()
endif()
include("${rad_labels_file}")
foreach(rad_test IN LISTS ${rad_program}_TESTS)
  # A case with a parameter is listed with it: "<suite>.<case>/<name>  # GetParam() = ...".
  string(REGEX REPLACE " +#.*" "" rad_case "${rad_test}")
  if(DEFINED "rad_labels.${rad_case}")
    set_tests_properties("${rad_test}" PROPERTIES LABELS "${rad_labels.${rad_case}}")
  endif()
endforeach()
