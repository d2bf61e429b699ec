#include "odbc_sanitizer.h"
