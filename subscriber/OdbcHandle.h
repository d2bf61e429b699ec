// Owning wrappers for ODBC handles. A handle is freed exactly once, by whoever holds it last;
// a connection handle that was connected is disconnected before it is freed.
#ifndef SUBSCRIBER_ODBCHANDLE_H
#define SUBSCRIBER_ODBCHANDLE_H

#include <sql.h>
#include <sqlext.h>

class OdbcHandle {
public:
    explicit OdbcHandle(SQLSMALLINT type) : type_(type) {}
    ~OdbcHandle() { release(); }
    OdbcHandle(const OdbcHandle&) = delete;
    OdbcHandle& operator=(const OdbcHandle&) = delete;

    // Frees what is held, then allocates a new handle of this type under parent.
    SQLRETURN allocate(SQLHANDLE parent);
    // Disconnects (a connected connection handle) and frees; gives SQLFreeHandle's result,
    // or SQL_SUCCESS when nothing was held.
    SQLRETURN release();
    // Forgets the handle without freeing it (for a handle that its parent already took along).
    void abandon() {
        handle_ = SQL_NULL_HANDLE;
        connected_ = false;
    }

    void setConnected(bool connected) { connected_ = connected; }
    bool isConnected() const { return connected_; }

    SQLHANDLE get() const { return handle_; }
    SQLHANDLE* address() { return &handle_; }
    SQLSMALLINT type() const { return type_; }
    explicit operator bool() const { return handle_ != SQL_NULL_HANDLE; }

private:
    SQLSMALLINT type_;
    SQLHANDLE handle_ = SQL_NULL_HANDLE;
    bool connected_ = false;
};

// Frees a per-call statement on every way out of a scope, unless it was released already or
// the scope was told to keep it (prepared once per connection, reused by the next call).
class StatementScope {
public:
    explicit StatementScope(OdbcHandle& statement) : statement_(statement) {}
    ~StatementScope() {
        if (!kept_) statement_.release();
    }
    StatementScope(const StatementScope&) = delete;
    StatementScope& operator=(const StatementScope&) = delete;

    void keep() { kept_ = true; }

private:
    OdbcHandle& statement_;
    bool kept_ = false;
};

#endif
