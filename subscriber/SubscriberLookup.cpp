// The subscriber lookups: a login by name and realm, a login by value-added-service order.
#include <string>

#include "StorageMessages.h"
#include "StorageSettings.h"
#include "StorageSql.h"
#include "StoredText.h"
#include "logstream.h"

using namespace storagesql;

// Returns 0 when the lookup could not be made. Otherwise it returns 1, and a subscriber that was
// not found or may not log in comes back with username and password emptied.
int RadiusStorage::LookupUser(RWCString& username, const RWCString& realm, RWCString& password,
                              int& actStatus, RWCString& authAttrId, int& numConcurrentSessions,
                              RWCString& userId, RWCString& realmId, RWCString& dealAuthAttrId,
                              char& useAuthAttr) {
    // The users file fills only the first six outputs; userId, realmId, dealAuthAttrId and
    // useAuthAttr keep what the caller passed.
    if (usersDb)
        return LookupUserBerkDB(username, realm, password, actStatus, authAttrId,
                                numConcurrentSessions);
    ensureConnected();
    if (!connected) {
        // When refused is set, no report is written, but the result is still 0.
        if (!refused) {
            logReport(log, LEVEL_ERROR, msg::storage::NoDatabase,
                      "No database available, incorrect configuration", "");
        }
        return 0;
    }
    return LookupUserSQV(username, realm, password, actStatus, authAttrId, numConcurrentSessions,
                         userId, realmId, dealAuthAttrId, useAuthAttr);
}

int RadiusStorage::LookupVasUser(const RWCString& orderId, RWCString& username, RWCString& password,
                                 RWCString& userId, RWCString& dealAuthAttrId, char& useAuthAttr,
                                 RWCString& hurlRadius) {
    // With the users file no connection is tried, and the test below always fails then; that case
    // is reported even when refused is set.
    if (!usersDb) ensureConnected();
    // The users file has no orders: no SQL store to ask.
    if (!connected || usersDb) {
        if (usersDb || !refused) {
            logReport(log, LEVEL_ERROR, msg::storage::NoDatabase,
                      "No database available, incorrect configuration", "");
        }
        return 0;
    }
    return LookupVasUserSQV(orderId, username, password, userId, dealAuthAttrId, useAuthAttr,
                            hurlRadius);
}

// Returns 1 when the password was decrypted in place. Otherwise it returns 0 after logging the
// user id and the escaped username.
int RadiusStorage::decryptOrReport(const RWCString& userId, const RWCString& username,
                                   RWCString& password) {
    if (DecryptPassword(userId, password) == 1) return 1;
    logReport(log, LEVEL_ERROR, msg::storage::NotDecrypted,
              "Error while decrypting password for the following user_id and username: {}/{}",
              "{}/{}", userId, storedtext::forLog(username));
    return 0;
}

// Reads into columns->user, the buffers that prepareOnce binds as the statement's result columns
// in table order.
int RadiusStorage::LookupUserSQV(RWCString& username, const RWCString& realm, RWCString& password,
                                 int& actStatus, RWCString& authAttrId, int& numConcurrentSessions,
                                 RWCString& userId, RWCString& realmId, RWCString& dealAuthAttrId,
                                 char& useAuthAttr) {
    ResultColumns::User& c = columns->user;
    SQLLEN userInd = 0, realmInd = 0;
    // Copies: the bound buffers must not change while the statement runs.
    const RWCString user = username, realmText = realm;
    // The escaped form for the log, made only when something is said.
    const auto shown = [&user, &realmText] {
        return storedtext::forLog(user) + "/" + storedtext::forLog(realmText);
    };
    // Checked before any statement is touched. A NUL in either text is answered as an unknown
    // subscriber (1), not as a failure.
    if (!storedtext::isSearchable(user) || !storedtext::isSearchable(realmText)) {
        if (log)
            log->level(LEVEL_WARNING)
                << "Not a value the database can hold, no such subscriber: " << shown()
                << std::endl;
        username = "";
        password = "";
        return 1;
    }

    StatementScope scope(finduserhp);
    if (prepareOnce(__LINE__, finduserhp, finduser,
                    {column(c.password), column(c.actStatus), column(c.authAttr),
                     column(c.sessions), column(c.userId), column(c.realmId), column(c.dealAttr),
                     column(c.useAttr)}) != Prepared::Ready)
        return 0;
    // Assignment keeps the buffers at the addresses prepareOnce bound; only their contents go back
    // to empty with SQL_NULL_DATA, so no earlier subscriber's values remain.
    c = ResultColumns::User{};
    SQLHSTMT st = finduserhp.get();
    // A nonzero result from bindParams ends the lookup as a failure.
    if (bindParams(finduserhp, {text(user, &userInd), text(realmText, &realmInd)}) != 0) return 0;

    SQLRETURN rc = SQLExecute(st);
    // SQL_NO_DATA from execute counts as no such subscriber, and the statement ends as having run
    // cleanly.
    if (rc == SQL_NO_DATA) {
        if (log) log->level(LEVEL_WARNING) << "Failure  Finding user! " << shown() << std::endl;
        scope.keep();
        endCall(__LINE__, finduserhp, true);
        username = "";
        password = "";
        return 1;
    }
    // fetchFailed leads to a return of 0. unknown is set when notInDatabase accepts the error;
    // that case skips check() and is answered like an unknown subscriber.
    bool fetchFailed = false, unknown = false;
    // Any result but SQL_SUCCESS, SQL_SUCCESS_WITH_INFO included, takes this path.
    if (rc != SQL_SUCCESS) {
        // A failed execution is reported with its own diagnostics (a lost connection shows
        // here, not in the fetch that would follow).
        if (!(unknown = notInDatabase(finduserhp, rc, shown()))) check(__LINE__, finduserhp, rc);
        fetchFailed = !unknown;
    } else {
        rc = SQLFetch(st);
        if (rc == SQL_NO_DATA) {
            if (log)
                log->level(LEVEL_WARNING)
                    << "Failure  Finding Fetch Data: " << shown() << std::endl;
            username = "";
            password = "";
        } else if (rc != SQL_SUCCESS) {
            if (!(unknown = notInDatabase(finduserhp, rc, shown())))
                check(__LINE__, finduserhp, rc);
            fetchFailed = !unknown;
        }
    }
    if (fetchFailed) {
        logReport(log, LEVEL_ERROR, msg::storage::UserNotFetched, "Failure  Fetching user! {}",
                  "{}", shown());
    }
    // A statement that failed is freed and prepared again by the next call.
    scope.keep();
    // endCall is told the statement ran cleanly only when neither a failure nor an unknown value
    // was met.
    endCall(__LINE__, finduserhp, !fetchFailed && !unknown);

    if (fetchFailed) return 0;
    // username is also empty here when the fetch found no row.
    if (unknown) username = "";
    if (username.empty()) {
        password = "";
        return 1;
    }
    // An inactive account looks like an unknown one; so does one whose status or password
    // was never filled in, which must not let anybody in.
    if (c.actStatus.isNull() || c.actStatus.get() != 0) {
        // actStatus is the only output filled for a refused account. It is -1 for a NULL status;
        // otherwise it is the stored value, so a status of 3 comes back as 3.
        actStatus = c.actStatus.isNull() ? -1 : c.actStatus.get();  // tells it from unknown
        username = "";
        password = "";
        return 1;
    }
    // Only a NULL password ends the lookup; an empty but non-NULL one is passed on.
    if (c.password.isNull()) {
        if (log)
            log->level(LEVEL_WARNING)
                << "Subscriber has no stored password: " << shown() << std::endl;
        username = "";
        password = "";
        return 1;
    }
    // The password is read as up to 128 raw bytes and may hold any octet. The other texts are cut
    // to their column size less one, so an id keeps at most 18 characters.
    password = c.password.bytes();
    authAttrId = c.authAttr.text();
    userId = c.userId.text();
    realmId = c.realmId.text();
    dealAuthAttrId = c.dealAttr.text();
    numConcurrentSessions = c.sessions.get();
    actStatus = c.actStatus.get();
    // A NULL or empty column gives '\0'.
    useAuthAttr = c.useAttr.first();

    // With encryption off the stored password is returned as it is. Otherwise the result is
    // decryptOrReport's 0 or 1, and its report names the username copied at entry.
    if (!settingOn(*resources, subscriber_keys::ENCRYPT)) return 1;
    return decryptOrReport(userId, user, password);
}

// Runs findorder for one order id into columns->order. It returns Row, None (no row, or an error
// that notInDatabase accepts) or Failed. Failures to allocate, prepare or bind are logged here,
// each with its own line.
RadiusStorage::OrderFetch RadiusStorage::fetchOrder(const RWCString& order,
                                                    const RWCString& shownOrder,
                                                    const RWCString& shownUser) {
    ResultColumns::Order& c = columns->order;
    SQLLEN orderInd = 0;
    StatementScope scope(findvasuserhp);
    switch (
        prepareOnce(__LINE__, findvasuserhp, findorder,
                    {column(c.userId), column(c.orderState), column(c.authStatus), column(c.hurl),
                     column(c.dealAttr), column(c.useAttr), column(c.password)})) {
    case Prepared::Ready: break;
    case Prepared::NotAllocated:
        logLine(LEVEL_ERROR, "Failure on SQL Alloc handle for findvasuserhp");
        return OrderFetch::Failed;
    case Prepared::NotPrepared:
        logLine(LEVEL_ERROR, "Failure on SQL Prepare for findvasuserhp");
        return OrderFetch::Failed;
    // A column that could not be bound is not logged here.
    case Prepared::NotBound: return OrderFetch::Failed;
    }
    // Cleared after binding, as in LookupUserSQV, so the buffer addresses stay bound.
    c = ResultColumns::Order{};
    SQLHSTMT st = findvasuserhp.get();
    if (bindParams(findvasuserhp, {text(order, &orderInd)}) != 0) {
        logLine(LEVEL_ERROR, "Failure on SQL Bind Parameter for findvasuserhp");
        return OrderFetch::Failed;
    }

    SQLRETURN rc = SQLExecute(st);
    if (rc == SQL_NO_DATA) {
        logReport(log, LEVEL_WARNING, msg::storage::OrderNotFound,
                  "Failure: Order not found for VAS username {}", "{}", shownUser);
        scope.keep();
        endCall(__LINE__, findvasuserhp, true);
        return OrderFetch::None;
    }
    bool fetchFailed = false, unknown = false, none = false;
    if (rc != SQL_SUCCESS) {
        if (!(unknown = notInDatabase(findvasuserhp, rc, shownUser)))
            check(__LINE__, findvasuserhp, rc);
        fetchFailed = !unknown;
    } else {
        rc = SQLFetch(st);
        if (rc == SQL_NO_DATA) {
            logReport(log, LEVEL_WARNING, msg::storage::OrderDataNotFound,
                      "Failure: Order data not found for VAS user associated with order id {}",
                      "{1}", shownOrder, shownUser);
            // A missing row still lets the statement end as cleanly run, unlike an unknown value
            // or a failed fetch.
            none = true;
        } else if (rc != SQL_SUCCESS) {
            if (!(unknown = notInDatabase(findvasuserhp, rc, shownUser)))
                check(__LINE__, findvasuserhp, rc);
            fetchFailed = !unknown;
        }
    }
    if (fetchFailed) {
        logReport(log, LEVEL_ERROR, msg::storage::OrderNotFetched,
                  "Failure fetching VAS user order {}", "{}", shownOrder);
    }
    // A statement that failed is freed and prepared again by the next call.
    scope.keep();
    // A failure to end the statement is only logged; the fetched row is still used.
    if (endCall(__LINE__, findvasuserhp, !fetchFailed && !unknown) != SQL_SUCCESS && log)
        log->level(LEVEL_ERROR) << "Failure  Unable to free DB handle when fetching customer order "
                                << shownOrder << std::endl;
    if (fetchFailed) return OrderFetch::Failed;
    // Row results only when both execute and fetch gave SQL_SUCCESS.
    return unknown || none ? OrderFetch::None : OrderFetch::Row;
}

// Judges the row that fetchOrder left in columns->order, so it is meaningful only after a Row
// result. An order admits a login when its status is 'C', its state is neither 4 nor 5, and its
// password is not NULL. For example, 'C' with state 3 admits, while 'C' with state 5 is refused.
bool RadiusStorage::orderAdmits(const RWCString& shownOrder, const RWCString& shownUser) {
    const ResultColumns::Order& c = columns->order;
    const int orderState = c.orderState.get();
    const char authStatus = c.authStatus.first();
    if (authStatus == 'C' && orderState != 4 && orderState != 5) {
        if (!c.password.isNull()) return true;
        // The order's subscriber has no password yet: it matches nothing.
        if (log)
            log->level(LEVEL_WARNING) << "Subscriber of order " << shownOrder
                                      << " has no stored password: " << shownUser << std::endl;
        return false;
    }
    logReport(log, LEVEL_WARNING, msg::storage::OrderNotComplete,
              "Authentication failed for a session associated with a value-added service order. "
              "Either the order's authorization status is not in the complete state or the order "
              "failed or was cancelled. The order number is {} and the order state and "
              "authorization status are {}/{}",
              "{0}", shownOrder, orderState,
              authStatus ? std::string(1, authStatus) : std::string());
    return false;
}

// Looks up a value-added-service login by its order id. username is only kept or emptied, never
// replaced by a stored name. Results follow LookupUser: 0 for a failure, and 1 otherwise, with
// username and password emptied on refusal.
int RadiusStorage::LookupVasUserSQV(const RWCString& orderId, RWCString& username,
                                    RWCString& password, RWCString& userId,
                                    RWCString& dealAuthAttrId, char& useAuthAttr,
                                    RWCString& hurlRadius) {
    // Copies are taken before any output changes. user is the name used in the logs and in the
    // decryption report.
    const RWCString order = orderId, user = username;
    const RWCString shownOrder = storedtext::forLog(order), shownUser = storedtext::forLog(user);
    if (!storedtext::isSearchable(order)) {
        if (log)
            log->level(LEVEL_WARNING)
                << "Not a value the database can hold, no such order: " << shownOrder << std::endl;
        username = "";
        password = "";
        return 1;
    }
    switch (fetchOrder(order, shownOrder, shownUser)) {
    case OrderFetch::Row: break;
    // Emptying username sends the lookup to the not-found return below, which also clears the
    // password.
    case OrderFetch::None: username = ""; break;
    case OrderFetch::Failed: return 0;
    }
    // A username that was already empty also ends here, even when the order row was found.
    if (username.empty()) {
        password = "";
        return 1;
    }

    const ResultColumns::Order& c = columns->order;
    // The outputs are filled before orderAdmits decides. A refused order therefore leaves userId,
    // hurlRadius, dealAuthAttrId and useAuthAttr set, and only username and password are emptied.
    userId = c.userId.text();
    hurlRadius = c.hurl.text();
    dealAuthAttrId = c.dealAttr.text();
    useAuthAttr = c.useAttr.first();
    password = c.password.bytes();
    if (!orderAdmits(shownOrder, shownUser)) {
        username = "";
        password = "";
        return 1;
    }
    if (!settingOn(*resources, subscriber_keys::ENCRYPT)) return 1;
    return decryptOrReport(userId, user, password);
}
