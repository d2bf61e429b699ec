/*
 * Allocates and frees one owned ODBC handle; a failed allocation leaves it null, so release and
 * the destructor free nothing.
 */
#include "OdbcHandle.h"

SQLRETURN OdbcHandle::allocate(SQLHANDLE parent) {
    release();
    SQLRETURN rc = SQLAllocHandle(type_, parent, &handle_);
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) handle_ = SQL_NULL_HANDLE;
    return rc;
}

SQLRETURN OdbcHandle::release() {
    if (handle_ == SQL_NULL_HANDLE) return SQL_SUCCESS;
    // A connected connection handle is disconnected before the free, and that disconnect's result
    // is ignored.
    if (type_ == SQL_HANDLE_DBC && connected_) SQLDisconnect(handle_);
    connected_ = false;
    SQLRETURN rc = SQLFreeHandle(type_, handle_);
    handle_ = SQL_NULL_HANDLE;
    return rc;
}
