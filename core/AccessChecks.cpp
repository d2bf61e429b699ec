/*
 * Runs the authorization steps an Access-Request takes after its password. checkAttributes walks
 * one attribute set, matching its check items against the request's attributes and copying its
 * reply items into the reply. checkConcurrentSessionsLimit counts the user's stored sessions
 * through rs. When the limit is reached and pinging is enabled, it counts only the addresses in
 * vPingIPs, which the lookup is given, that answer pingUser. pingUser splits the configured ping
 * program into words, forks, runs it with -c 1 and the address, and reads the exit status.
 */
#include "AccessChecks.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "AuthAttr.h"
#include "ClientEntry.h"
#include "CoreMessages.h"
#include "Globals.h"
#include "InetText.h"
#include "MessageLogger.h"
#include "RadiusPacket.h"
#include "RadiusStorage.h"
#include "RadiusUser.h"
#include "Report.h"
#include "log_util.h"

int checkAttributes(RWSlistCollectables* set, const RadiusUser*, const ClientEntry* client,
                    RadiusPacket* request, RadiusPacket* reply) {
    // A null set imposes nothing, and the request passes.
    if (!set) return 1;
    const uint32_t nasVendorId = client ? client->vendorId : 0;
    for (RWCollectable* c : *set) {
        auto* item = static_cast<AuthAttrEntry*>(c);
        // Vendor-specific items apply only when the client's vendor matches. With no client the
        // vendor is 0, so only vendor-0 items apply.
        if (item->vendorId != 0 && item->vendorId != nasVendorId) continue;

        // Resolved when the sets were loaded; a set built by hand is resolved here once.
        const AuthAttrEntry::Resolved& prepared = item->resolvedFor(*dictionary);
        // An item the dictionary does not know is logged and skipped; it neither fails the check
        // nor adds to the reply.
        if (!prepared.known) {
            logReport(serverLog(), SameLevel, msg::core::AttrNotInDictionary,
                      "Attribute not found in dictionary (code={} Vendor={}) ... ignored", "{}/ {}",
                      item->attrCode, item->vendorId);
            continue;
        }
        const bool valueOk = prepared.valueOk;
        const ValuePair* vp = &prepared.pair;
        if (item->role() == AuthAttrEntry::Role::Check) {
            if (!item->plainAttribute()) {
                logReport(serverLog(), SameLevel, msg::core::CheckOnSubAttr,
                          "Check flag on sub_attr is not supported", "");
                continue;
            }
            // Takes the first request attribute with the same code; later duplicates are not
            // looked at.
            ValuePair* got = nullptr;
            ValuePairListIterator it(request->attributes);
            while (ValuePair* r = it()) {
                if (r->attrCode == item->attrCode) {
                    got = r;
                    break;
                }
            }
            // A missing attribute fails the check. A found one whose type is not listed below
            // matches on presence alone.
            bool match = got != nullptr;
            if (got) {
                switch (got->attrType) {
                case RAD_TYPE_STRING:
                    // Strings compare ignoring case.
                    match = got->strValue.equals(vp->strValue, RWCString::ignoreCase);
                    break;
                case RAD_TYPE_IPADDR:
                    // An address the set cannot read matches nothing.
                    match = valueOk && got->intValue == vp->intValue;
                    break;
                case RAD_TYPE_INTEGER:
                case RAD_TYPE_DATE:
                case RAD_TYPE_ENUM: match = got->intValue == vp->intValue; break;
                default: break;
                }
            }
            // The first failed check ends the set with 0, and reply items already appended stay in
            // the reply.
            if (!match) return 0;
        } else if (item->role() == AuthAttrEntry::Role::Reply) {
            if (!valueOk) {
                serverLog() << "Reply item of set " << item->attrId << " (code=" << item->attrCode
                            << ") has no IPv4 address: \"" << item->sval << "\" ... ignored"
                            << std::endl;
                continue;
            }
            // The prepared pair is copied, so the set's own entry never becomes part of the reply.
            auto* pair = new ValuePair(*vp);
            pair->setNasVendorId(nasVendorId);
            if (item->plainAttribute()) {
                reply->attributes.append(pair);
            } else {
                // A sub-attribute goes into a fresh copy of its prepared container, one container
                // for each item.
                ValuePair* container = new ValuePair(prepared.container);
                container->setNasVendorId(nasVendorId);
                container->subAttributes.append(pair);
                reply->attributes.append(container);
            }
        }
    }
    return 1;
}

LimitCheck checkConcurrentSessionsLimit(const RadiusUser& user, const RWCString& userId) {
    const int limit = user.getNumConcurrentSessions();
    // A limit of 0 means unlimited.
    if (limit == 0) return LimitCheck::Allowed;
    // The users file keeps no sessions to count (said once at start).
    if (rs.usersFileOpen()) return LimitCheck::Allowed;
    int count = 0;
    if (!rs.FindConcurrentSessions(userId, count, vPingIPs)) {
        logReport(serverLog(), SameLevel, msg::core::SessionCountFailed,
                  "Error finding concurrent sessions", "");
        return LimitCheck::Failed;
    }
    // Example: with a limit of 2, a count of 1 is allowed, while a count of 2 goes on to pinging.
    if (uint32_t(limit) > uint32_t(count)) return LimitCheck::Allowed;
    if (settings.pingConcurrentUsers) {
        uint32_t reachable = 0;
        // Only answering addresses count. Example: with a limit of 2 and three stored sessions of
        // which one answers, reachable is 1 and the session is allowed.
        for (const RWCString& ip : vPingIPs) reachable += uint32_t(pingUser(ip));
        if (uint32_t(limit) > reachable) return LimitCheck::Allowed;
    }
    // The catalogue line joins four catalogue messages.
    logReport(serverLog(), SameLevel, msg::core::LimitOf,
              "Concurrent session limit of {} is exceeded for user {}/{}. The user already has {} "
              "active sessions",
              "{0}{4}{1}/{2}{5}{3}{6}", limit, user.getUsername(), user.getRealm(), count,
              ml.getMessage(msg::core::LimitExceededFor), ml.getMessage(msg::core::LimitAlreadyHas),
              ml.getMessage(msg::core::LimitActiveSessions));
    // With logViolationsOnly, the breach is logged but the session is let through.
    return settings.logViolationsOnly ? LimitCheck::Allowed : LimitCheck::Refused;
}

int validateConcurrentSessionsLimit(const RadiusUser& user) {
    // A failed count gives 0 here, the same as a refusal.
    return checkConcurrentSessionsLimit(user, user.getUserId()) == LimitCheck::Allowed ? 1 : 0;
}

int pingUser(const RWCString& ip) {
    uint32_t address = 0;
    if (!inet::ipv4FromText(ip, address)) {
        serverLog() << "User ip \"" << ip << "\" is no IPv4 address; not pinged" << std::endl;
        return 0;
    }
    // "ping_program" may carry its own options: its words, then -c 1 and the address.
    std::vector<std::string> words;
    {
        const std::string& prog = settings.pingProgram;
        // Splits on runs of spaces and tabs, with no quoting. Example: "/bin/ping -q" gives the
        // words /bin/ping and -q, and then -c, 1 and the address are appended.
        size_t i = 0;
        while (i < prog.size()) {
            while (i < prog.size() && (prog[i] == ' ' || prog[i] == '\t')) ++i;
            size_t j = i;
            while (j < prog.size() && prog[j] != ' ' && prog[j] != '\t') ++j;
            if (j > i) words.emplace_back(prog, i, j - i);
            i = j;
        }
    }
    if (words.empty()) {
        serverLog() << "ping_program is not configured; ping failed for user ip " << ip
                    << std::endl;
        return 0;
    }
    words.insert(words.end(), {"-c", "1", ip});
    std::vector<char*> argv;
    // argv points into words, so words must outlive execvp. The trailing null ends the list.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    // Flushing before fork keeps buffered log text from being written twice, once by each process.
    flushAllStreams(&serverLog(), &ml);
    const pid_t pid = fork();
    if (pid < 0) {
        serverLog() << "fork of " << words[0] << " failed for user ip " << ip << std::endl;
        return 0;
    }
    if (pid == 0) {
        const int devnull = open("/dev/null", O_WRONLY);
        // Only stdout goes to /dev/null; stderr stays as the server has it.
        if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
        execvp(argv[0], argv.data());
        // _exit skips the parent's exit handlers and stream flushes in the child; 127 marks a
        // failed exec.
        _exit(127);
    }
    int status = 0;
    pid_t r;
    // The wait is retried when a signal interrupts it.
    do r = waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
    if (r < 0) {
        serverLog() << words[0] << " failed for user ip " << ip << std::endl;
        return 0;
    }
    // Exit 0 means an answer. Exit 1 is logged as unreachable. Any other status, including death
    // by a signal (logged as 128 plus its number), counts as no answer.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 1) {
        serverLog() << "User ip " << ip << " was unreachable" << std::endl;
        return 0;
    }
    serverLog() << words[0] << " for user ip " << ip << " return unexpected status of "
                << (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) << std::endl;
    return 0;
}
