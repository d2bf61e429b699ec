// The leak check's view of the ODBC drivers for the whole tests_faults program (defined once
// per program: no other file of tests/faults may include this header).
#include "odbc_sanitizer.h"
