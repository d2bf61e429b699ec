#include "RequestTrace.h"

#include <time.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "RadiusPacket.h"
#include "RequestFields.h"
#include "StoredText.h"

namespace requesttrace {
namespace {

struct Trace {
    sockaddr_in from{};
    bool decoded = false;
    bool hasIdentifier = false;  // a header without the rest
    uint8_t identifier = 0;
    uint32_t code = 0;
    RWCString user;
    bool hasUser = false;
    std::vector<std::string> reasons;
    std::string outcome;
    bool replied = false;
    uint32_t replyCode = 0;
    bool silenced = false;
    bool judged = false;  // admitFromSender has decided for this datagram
    std::string leftOutNote;
    bool handedOver = false;  // its line is written when its held answer leaves or is dropped
    // Reasons given after the datagram was served (its batch's commit), shared with its copies.
    std::shared_ptr<std::vector<std::string>> late;
};

// Per sender address (by hash; a collision starts the other sender afresh).
struct SenderSlot {
    uint32_t address = 0;
    long long lineAt = -1;  // milliseconds: when its last line was let through
    unsigned long leftOut = 0;
};
constexpr size_t SENDER_SLOTS = 256;
SenderSlot senders[SENDER_SLOTS];

Trace current;

std::string codeText(uint32_t code) {
    const char* name = code < RAD_PACKET_TYPE_COUNT ? packettypes[code] : "Unknown-Type";
    return std::string(name) + "(" + std::to_string(code) + ")";
}

}  // namespace

void begin(const sockaddr_in& from) {
    current = Trace{};
    current.from = from;
}

std::shared_ptr<std::vector<std::string>> lateReasons() {
    if (!current.late) current.late = std::make_shared<std::vector<std::string>>();
    return current.late;
}

void request(uint8_t identifier, uint32_t code, const RWCString& userName) {
    current.decoded = true;
    current.identifier = identifier;
    current.code = code;
    current.user = userName;
    current.hasUser = true;
}

void received(const char* data, size_t length) {
    constexpr size_t HEADER = 20;
    if (!data || length < HEADER) return;
    const auto* octets = reinterpret_cast<const unsigned char*>(data);
    current.hasIdentifier = true;
    current.identifier = octets[1];
    // Well formed: the length field within what arrived, the attributes exactly filling it.
    const size_t declared = size_t(octets[2]) << 8 | octets[3];
    if (declared < HEADER || declared > length || declared > 4096) return;
    RWCString user;
    bool named = false;  // the first User-Name names it, an empty one too
    for (size_t at = HEADER; at < declared;) {
        if (declared - at < 2) return;
        const size_t attrLength = octets[at + 1];
        if (attrLength < 2 || attrLength > declared - at) return;
        if (octets[at] == 1 && !named) {
            user = RWCString(std::string(data + at + 2, attrLength - 2));
            named = true;
        }
        at += attrLength;
    }
    request(octets[1], octets[0], user);
}

void note(const std::string& reason) {
    for (const std::string& r : current.reasons)
        if (r == reason) return;
    current.reasons.push_back(reason);
}

void outcome(const std::string& what) { current.outcome = what; }

void noteReject(const char* traceText) {
    static const struct {
        const char* text;
        const char* reason;
    } reasons[] = {
        {"REJECT:Username length is 0, user invalid or inactive.", "unknown subscriber"},
        {"REJECT:Invalid CHAP password or bad shared secret", "wrong password (CHAP)"},
        {"REJECT:Invalid password or bad shared secret", "wrong password"},
        {"REJECT:Null password", "no password"},
        {"REJECT:Exceed concurrent Session Limit", "session limit"},
        {"REJECT:Required Attribute not present", "attribute check"},
    };
    if (!traceText) {
        note("address allocation failed");
        return;
    }
    for (const auto& r : reasons) {
        if (std::string(traceText) == r.text) {
            // An inactive subscriber is said before its reject and is the better word.
            if (current.reasons.empty() || std::string(r.reason) != "unknown subscriber")
                note(r.reason);
            return;
        }
    }
    note(traceText);
}

void replied(uint32_t code) {
    current.replied = true;
    current.replyCode = code;
}

bool admitSender(uint32_t address, long long nowMs, unsigned long& leftOut) {
    SenderSlot& slot = senders[(address * 2654435761U) >> 24 & (SENDER_SLOTS - 1)];
    leftOut = 0;
    if (slot.address != address || slot.lineAt < 0) {
        slot = SenderSlot{address, nowMs, 0};
        return true;
    }
    // A whole second since its last line, wherever the clock's seconds turn.
    if (nowMs - slot.lineAt < 1000) {
        ++slot.leftOut;
        return false;
    }
    leftOut = slot.leftOut;
    slot.lineAt = nowMs;
    slot.leftOut = 0;
    return true;
}

bool admitFromSender() {
    // Once per datagram: it may pass several causes on its way.
    if (current.judged) return !current.silenced;
    current.judged = true;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long leftOut = 0;
    if (!admitSender(ntohl(current.from.sin_addr.s_addr),
                     static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000, leftOut)) {
        current.silenced = true;
        return false;
    }
    if (leftOut > 0) {
        current.leftOutNote =
            std::to_string(leftOut) + " more from this sender left out since its last line";
        note(current.leftOutNote);
    }
    return true;
}

const std::string& leftOutNote() { return current.leftOutNote; }

namespace {

bool refusedOrDroppedOf(const Trace& current) {
    if (current.silenced) return false;
    for (const std::string& r : current.reasons)
        if (r.rfind("retransmission", 0) == 0) return false;
    if (current.replied) return current.replyCode == RAD_AUTHENTICATION_REJECT;
    return current.outcome.empty();
}

std::string lineOf(const Trace& current) {
    const bool answer =
        current.decoded &&
        (current.code == RAD_AUTHENTICATION_ACCEPT || current.code == RAD_AUTHENTICATION_REJECT ||
         current.code == RAD_ACCOUNTING_RESPONSE || current.code == RAD_ACCESS_CHALLENGE);
    std::string text = std::string(answer ? "Response from " : "Request from ") +
                       dotted(current.from) + ":" + std::to_string(ntohs(current.from.sin_port));
    if (current.decoded) {
        text += " id " + std::to_string(current.identifier) + " " + codeText(current.code);
        text += " user \"" + std::string(storedtext::forLog(current.user).c_str()) + "\"";
    } else if (current.hasIdentifier) {
        text += " id " + std::to_string(current.identifier);
    }
    text += ": ";
    if (current.replied)
        text += "answered " + codeText(current.replyCode);
    else if (!current.outcome.empty())
        text += current.outcome;
    else
        text += "dropped";
    std::vector<std::string> reasons = current.reasons;
    if (current.late)
        for (const std::string& r : *current.late)
            if (std::find(reasons.begin(), reasons.end(), r) == reasons.end()) reasons.push_back(r);
    if (!reasons.empty()) {
        text += " (";
        for (size_t i = 0; i < reasons.size(); ++i) text += (i ? "; " : "") + reasons[i];
        text += ")";
    }
    return text;
}

}  // namespace

bool refusedOrDropped() { return refusedOrDroppedOf(current); }

std::string line() { return lineOf(current); }

struct Kept {
    Trace trace;
};

std::shared_ptr<Kept> keep() { return std::make_shared<Kept>(Kept{current}); }

void handedOver() { current.handedOver = true; }

bool isHandedOver() { return current.handedOver; }

void settle(Kept& kept, bool sent, const std::string& reason) {
    if (sent) return;
    Trace& t = kept.trace;
    t.replied = false;
    t.outcome.clear();
    // What the failure itself said, where it did, is the reason.
    if (t.late && !t.late->empty()) return;
    for (const std::string& r : t.reasons)
        if (r == reason) return;
    t.reasons.push_back(reason);
}

std::string line(const Kept& kept) { return lineOf(kept.trace); }

bool refusedOrDropped(const Kept& kept) { return refusedOrDroppedOf(kept.trace); }

}  // namespace requesttrace
