// The leak check's view of the ODBC drivers for the whole tests_core program (defined once
// per program: no other file of tests/core may include this header).
#include "odbc_sanitizer.h"
