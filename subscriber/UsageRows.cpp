// The usage rows: one row a finished session, under the subscriber and its parent.
#include <cstdint>
#include <ctime>

#include "StorageMessages.h"
#include "StorageSql.h"
#include "StoredText.h"
#include "logstream.h"

using namespace storagesql;

// Finds the row's owner and writes the row in one call. The two steps can also be called apart,
// with the second taking the owner that the first returned.
RadiusStorage::UsageWrite RadiusStorage::RecordUsage(
    const RWCString& username, const RWCString& realm, int isVas, const RWCString& orderId,
    time_t& startTime, int sessionLength, const RWCString& userIp, const RWCString& nasIp,
    const RWCString& dialInPhone, const RWCString& callingStationId, const RWCString& sessionId,
    AcctCounter inputBytes, AcctCounter inputPkts, AcctCounter outputBytes,
    AcctCounter outputPkts) {
    return RecordUsage(FindUsageOwner(username, realm, isVas, orderId), startTime, sessionLength,
                       userIp, nasIp, dialInPhone, callingStationId, sessionId, inputBytes,
                       inputPkts, outputBytes, outputPkts);
}

// The owner's found field carries the outcome. Written means the ids were read. NotRecordable
// covers the users file, a text with NUL, no such subscriber, an error that notInDatabase accepts,
// and no configured SQL store. Failed covers other database errors and a configured database that
// cannot be reached.
RadiusStorage::UsageOwner RadiusStorage::FindUsageOwner(const RWCString& username,
                                                        const RWCString& realm, int isVas,
                                                        const RWCString& orderId) {
    constexpr UsageWrite NOT_RECORDABLE = UsageWrite::NotRecordable, FAILED = UsageWrite::Failed;
    UsageOwner owner;
    owner.username = username;
    owner.realm = realm;
    // outcome sets found and returns owner, so every result carries the username and realm that
    // were given.
    auto outcome = [&owner](UsageWrite found) {
        owner.found = found;
        return owner;
    };
    // Nothing is tried against the users file.
    if (usersDb) return outcome(NOT_RECORDABLE);
    ensureConnected();
    if (!connected) {
        if (!refused) logLine(LEVEL_ERROR, "No database available, incorrect configuration");
        // A configured database that cannot be reached now may be reached by the retransmission.
        return outcome(sqlStore() ? FAILED : NOT_RECORDABLE);
    }
    // These copies are the bound parameters, so the caller's texts are never themselves bound.
    const RWCString user = username, realmText = realm, order = orderId;
    const RWCString shown = isVas ? storedtext::forLog(order)
                                  : storedtext::forLog(user) + "@" + storedtext::forLog(realmText);
    // No subscriber can be found under a text the database cannot hold (a driver would cut it
    // at its NUL and charge someone else).
    if (isVas ? !storedtext::isSearchable(order)
              : !storedtext::isSearchable(user) || !storedtext::isSearchable(realmText)) {
        if (log)
            log->level(LEVEL_WARNING)
                << "Not a value the database can hold, no such subscriber: " << shown << std::endl;
        return outcome(NOT_RECORDABLE);
    }
    OdbcHandle& find = isVas ? findvassubscriberhp : findsubscriberhp;
    ResultColumns::Subscriber& c = columns->subscriber;
    // There is one indicator per text parameter; the order lookup uses only the first.
    SQLLEN pind[2] = {};
    {
        StatementScope scope(find);
        if (prepareOnce(__LINE__, find, isVas ? findvassubscriber : findsubscriber,
                        {column(c.userId), column(c.parentId)}) != Prepared::Ready)
            return outcome(FAILED);
        // Cleared after prepare, keeping the bound addresses.
        c = ResultColumns::Subscriber{};
        SQLHSTMT st = find.get();
        if ((isVas ? bindParams(find, {text(order, &pind[0])})
                   : bindParams(find, {text(user, &pind[0]), text(realmText, &pind[1])})) != 0)
            return outcome(FAILED);
        SQLRETURN rc = SQLExecute(st);
        // SQL_NO_DATA from execute returns without scope.keep() or endCall.
        if (rc == SQL_NO_DATA) return outcome(NOT_RECORDABLE);
        if (rc != SQL_SUCCESS) {
            if (notInDatabase(find, rc, shown)) return outcome(NOT_RECORDABLE);
            check(__LINE__, find, rc);
            return outcome(FAILED);
        }
        rc = SQLFetch(st);
        if (rc != SQL_SUCCESS) {
            // A fetch with no row counts as lasting, like an error that notInDatabase accepts.
            // Each fetch failure is logged at error level, but only a lasting one makes the owner
            // NotRecordable.
            bool lasting = rc == SQL_NO_DATA || notInDatabase(find, rc, shown);
            if (!lasting) check(__LINE__, find, rc);
            logReport(log, LEVEL_ERROR, msg::storage::SubscriberNotFetched, "{}{}", "",
                      isVas ? "Failure fetching subscriber record for VAS user with order ID: "
                            : "Failure  Fetching subscriber for ",
                      shown);
            return outcome(lasting ? NOT_RECORDABLE : FAILED);
        }
        scope.keep();
        // A failure to end the statement is only logged; the ids already fetched are still used.
        if (endCall(__LINE__, find, true) != SQL_SUCCESS)
            logLine(LEVEL_ERROR,
                    isVas ? "Failure  Unable to free DB handle when fetching VAS user  "
                          : "Failure  Unable to free DB handle when fetching subscriber ");
    }

    owner.subscriberId = c.userId.text();
    // A subscriber without a parent is its own parent. A NULL PARENT_ID with USER_ID 42 writes 42
    // into both columns.
    owner.parentId = c.parentId.isNull() ? owner.subscriberId : c.parentId.text();
    return outcome(UsageWrite::Written);
}

// Writes one DCUSERSESSIONLOG row for an owner found by FindUsageOwner. An owner that was not
// found returns its own outcome, and nothing is written.
RadiusStorage::UsageWrite RadiusStorage::RecordUsage(
    const UsageOwner& owner, time_t& startTime, int sessionLength, const RWCString& userIp,
    const RWCString& nasIp, const RWCString& dialInPhone, const RWCString& callingStationId,
    const RWCString& sessionId, AcctCounter inputBytes, AcctCounter inputPkts,
    AcctCounter outputBytes, AcctCounter outputPkts) {
    constexpr UsageWrite NOT_RECORDABLE = UsageWrite::NotRecordable, FAILED = UsageWrite::Failed;
    if (owner.found != UsageWrite::Written) return owner.found;
    const RWCString& subscriberId = owner.subscriberId;
    const RWCString& parentId = owner.parentId;
    const RWCString &user = owner.username, &realmText = owner.realm;

    // logonTime holds HHMMSS, so 13:05:09 gives "130509"; logonDate holds the full date and time.
    char logonTime[28] = {}, logonDate[28] = {};
    tm local{};
    // startTime is only read. It becomes the server's local time, not UTC.
    time_t start = startTime;
    // The form both databases read as the same timestamp; a year too long for the buffers is
    // out of range like one localtime cannot give.
    if (!localtime_r(&start, &local) ||
        strftime(logonTime, sizeof logonTime, "%H%M%S", &local) == 0 ||
        strftime(logonDate, sizeof logonDate, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        logLine(LEVEL_ERROR, "Failure  start time out of range for dcusersessionlog");
        return NOT_RECORDABLE;
    }
    const RWCString logonTimeText(logonTime), logonDateText(logonDate);
    // Texts from the wire go into the row made valid for the database (see StoredText.h).
    const RWCString rowUserIp = storedtext::storable(userIp),
                    rowNasIp = storedtext::storable(nasIp),
                    rowPhone = storedtext::storable(dialInPhone),
                    rowCalling = storedtext::storable(callingStationId),
                    rowSession = storedtext::storable(sessionId),
                    rowUser = storedtext::storable(user),
                    rowRealm = storedtext::storable(realmText);

    SQLINTEGER length = sessionLength;
    SQLBIGINT counters[4] = {};
    // Each parameter has one indicator slot, in statement order. Slots 0 to 11 are the ids, texts
    // and times, and slots 12 to 15 are the four counters.
    SQLLEN ind[16] = {};
    const AcctCounter* given[4] = {&inputBytes, &inputPkts, &outputBytes, &outputPkts};
    // An absent counter is bound as NULL. A value above INT64_MAX cannot be held in a BIGINT, so
    // it makes the row NotRecordable: 2^63 is refused, and 2^63-1 is written.
    for (int i = 0; i < 4; ++i) {
        if (!given[i]->has_value()) {
            ind[12 + i] = SQL_NULL_DATA;
        } else if (**given[i] > uint64_t(INT64_MAX)) {
            logLine(LEVEL_ERROR, "Failure  counter out of range for dcusersessionlog");
            return NOT_RECORDABLE;
        } else {
            counters[i] = SQLBIGINT(**given[i]);
        }
    }
    // Under the subscriber's lock, as every write of the subscriber's rows.
    if (!beginWrite(subscriberId)) return endWrite(false), FAILED;
    // runWrite binds the sixteen parameters in table order, so the table must follow the column
    // order of insertdcsess. Empty texts from the wire are stored as NULL.
    const SQLRETURN rc =
        runWrite(__LINE__, insertdcsesshp, insertdcsess,
                 {text(subscriberId, &ind[0]), text(parentId, &ind[1]),
                  text(logonTimeText, &ind[2]), integer(&length, &ind[3]),
                  textOrNull(rowUserIp, &ind[4]), textOrNull(rowNasIp, &ind[5]),
                  textOrNull(rowPhone, &ind[6]), textOrNull(rowCalling, &ind[7]),
                  textOrNull(rowSession, &ind[8]), timestamp(logonDateText, &ind[9]),
                  textOrNull(rowUser, &ind[10]), textOrNull(rowRealm, &ind[11]),
                  counter(&counters[0], &ind[12]), counter(&counters[1], &ind[13]),
                  counter(&counters[2], &ind[14]), counter(&counters[3], &ind[15])});
    // The result is Written only when the insert gave SQL_SUCCESS and endWrite returns true;
    // otherwise it is Failed.
    return endWrite(rc == SQL_SUCCESS) ? UsageWrite::Written : FAILED;
}
