// Include in exactly one source file of a test program that connects to SQLite through ODBC.
// Two driver leaks the leak check is told about, with full stacks at allocation time so that
// the driver's frames can be seen: the SQLite ODBC driver keeps a few strings of every
// connection (about 1.8 KB), and the PostgreSQL driver loses the error object of a prepared
// statement executed on a connection the server has closed.
#ifndef TESTS_SUPPORT_ODBC_SANITIZER_H
#define TESTS_SUPPORT_ODBC_SANITIZER_H

// Matched by the driver manager's entry points, so a handle the tests fail to free (allocated
// in SQLAllocHandle) is still reported.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:SQLConnect\n"
           "leak:SQLExecute\n";
}
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

#endif
