#include "ProxyAnswerCheck.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <ostream>
#include <string>

#include "ConstantTime.h"
#include "CoreMessages.h"
#include "ForwardLedger.h"
#include "Globals.h"
#include "MessageLogger.h"
#include "ProxyList.h"
#include "ProxyListEntry.h"
#include "RadiusPacket.h"
#include "Report.h"
#include "RequestFields.h"
#include "RequestTrace.h"
#include "SharedState.h"

namespace {

// Why an answer found no forward to relay it for, in the order the checks run; the log tells
// the furthest any forward got. Past NoForward the answer was signed right.
enum class Unmatched { NoForward, WrongCode, Superseded, Expired, Answered };

// The request went to an entry with this address and the port of its kind, for its realm;
// several realms may share the server, each with its own secret, and only the secret of the
// realm it was forwarded for signs its answer.
// messageAuthenticator: see verifyProxyResponse; left alone unless an entry's secret gives the
// Response Authenticator.
bool signedByServer(const RadiusPacket* response, const Forward& f, uint32_t server, uint16_t port,
                    MessageAuthenticatorCheck* messageAuthenticator = nullptr) {
    if (!proxylist) return false;
    for (RWCollectable* c : proxylist->entries) {
        const auto* entry = static_cast<const ProxyListEntry*>(c);
        if (!entry->hasRemoteServerIPaddress() || entry->remoteServerIPaddress != server ||
            forwardRealmKey(entry->realm) != f.realm ||
            (f.code == RAD_ACCOUNTING_REQUEST ? entry->remoteServerAcctPort
                                              : entry->remoteServerAuthPort) != port)
            continue;
        if (verifyProxyResponse(response, f.authenticator.data(), entry->sharedSecret.data(),
                                int(entry->sharedSecret.size()), messageAuthenticator))
            return true;
    }
    return false;
}

bool answersCode(uint32_t requestCode, uint32_t answerCode) {
    if (requestCode == RAD_ACCOUNTING_REQUEST) return answerCode == RAD_ACCOUNTING_RESPONSE;
    return answerCode == RAD_AUTHENTICATION_ACCEPT || answerCode == RAD_AUTHENTICATION_REJECT ||
           answerCode == RAD_ACCESS_CHALLENGE;
}

// What the forwards found for an answer came to.
struct Verdict {
    bool relayed = false;
    Unmatched why = Unmatched::NoForward;
    uint32_t forwardedCode = 0;  // of the request the furthest forward was for
    // Signed right but for its Message-Authenticator: what is wrong with that one.
    MessageAuthenticatorCheck badSignature = MessageAuthenticatorCheck::Absent;
};

// The first forward the answer is signed for, fits, is in time for and was not answered yet
// takes it; the others that it is signed for are settled.
Verdict judge(const RadiusPacket* response, const ForwardsOfAnswer& forwards, uint32_t server,
              uint16_t port) {
    Verdict v;
    const uint32_t code = response->getCode();
    const int64_t now = sharedstate::nowMs();
    for (const Forward& f : forwards.there) {
        if (!signedByServer(response, f, server, port, &v.badSignature)) continue;
        // Only what fits the request, while the NAS may still wait for it, once.
        Unmatched outcome = Unmatched::NoForward;
        if (!answersCode(f.code, code))
            outcome = Unmatched::WrongCode;
        else if ((forwards.newestOther && int32_t(*forwards.newestOther - f.ticket) > 0) ||
                 f.superseded())
            outcome = Unmatched::Superseded;
        else if (now - f.forwardedAt > FORWARD_LIFETIME_MS)
            outcome = Unmatched::Expired;
        else if (!claimAnswer(f))
            outcome = Unmatched::Answered;
        else {
            v.relayed = true;
            return v;
        }
        // Answered, though not relayed: its end is no forward without an answer.
        settleForward(f);
        if (outcome > v.why) {
            v.why = outcome;
            v.forwardedCode = f.code;
        }
    }
    return v;
}

// Why an answer no forward was signed for is dropped, when more is known than that: a wrong
// Message-Authenticator, or a request that went to another address or port.
std::string unsignedReason(const RadiusPacket* response, const ForwardsOfAnswer& forwards,
                           MessageAuthenticatorCheck badSignature) {
    if (badSignature != MessageAuthenticatorCheck::Absent &&
        badSignature != MessageAuthenticatorCheck::Valid)
        return messageAuthenticatorProblem(badSignature);
    // Signed for a request that went to another address or port: an answer is taken only
    // from where its request was sent.
    for (const Forward& f : forwards.elsewhere) {
        if (!signedByServer(response, f, f.server, f.port)) continue;
        in_addr to{htonl(f.server)};
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &to, text, sizeof text);
        return "it came from an address and port no request was forwarded to (the request went "
               "to " +
               std::string(text) + " port " + std::to_string(f.port) + ")";
    }
    return {};
}

// Why an answer signed right for a forward is dropped.
std::string signedReason(const Verdict& v) {
    switch (v.why) {
    case Unmatched::WrongCode:
        return std::string("no answer to an ") + (v.forwardedCode == RAD_ACCOUNTING_REQUEST
                                                      ? "Accounting-Request"
                                                      : "Access-Request");
    case Unmatched::Superseded: return "a newer request from the NAS has taken the Identifier";
    case Unmatched::Expired:
        return "its request was forwarded more than " + std::to_string(FORWARD_LIFETIME_MS / 1000) +
               " seconds ago";
    case Unmatched::Answered: return "its request was answered already";
    case Unmatched::NoForward: break;
    }
    return {};
}

}  // namespace

int verifyProxyResponse(const RadiusPacket* response, const char* requestAuthenticator,
                        const char* secret, int secretLen,
                        MessageAuthenticatorCheck* messageAuthenticator) {
    if (!response || !requestAuthenticator || !secret || secretLen < 0 ||
        !response->isValidDatagram())
        return 0;
    const uint32_t length = response->getPacketLength();
    const uint32_t authOffset = response->getAuthenticatorOffset();
    const char* received = response->getPayload() + authOffset;
    std::string signed_(response->getPayload(), length);
    signed_.replace(authOffset, VECTOR_SIZE, requestAuthenticator, VECTOR_SIZE);
    signed_.append(secret, size_t(secretLen));
    char digest[VECTOR_SIZE];
    md5_calc(digest, signed_.data(), signed_.size());
    explicit_bzero(signed_.data(), signed_.size());
    if (!constantTimeEqual(digest, VECTOR_SIZE, received, VECTOR_SIZE)) return 0;
    // A Message-Authenticator it carries is signed over the same authenticator.
    const MessageAuthenticatorCheck check = checkMessageAuthenticator(response->getPayload(),
                                                                      length, requestAuthenticator,
                                                                      secret, size_t(secretLen));
    if (messageAuthenticator) *messageAuthenticator = check;
    return check == MessageAuthenticatorCheck::Absent || check == MessageAuthenticatorCheck::Valid
               ? 1
               : 0;
}

int checkProxyResponse(const RadiusPacket* response, const ProxyStruct& ps,
                       const sockaddr_in& source) {
    if (!response) return 0;
    const uint32_t server = ntohl(source.sin_addr.s_addr);
    const uint16_t port = ntohs(source.sin_port);

    // What the answer must be signed over: the authenticator of a request we forwarded to this
    // server and port (the NAS's own for an Access-Request, ours for an Accounting-Request).
    char state[PROXY_STATE_LENGTH];
    sockaddr_in nas{};
    nas.sin_addr.s_addr = ps.nasAddress;
    nas.sin_port = ps.nasPort;
    toProxyState(nas, ps.authenticator, state);
    const ForwardsOfAnswer forwards =
        forwardsOfAnswer(server, port, uint8_t(response->getIdentifier()), state);
    const Verdict verdict = judge(response, forwards, server, port);
    if (verdict.relayed) return 1;

    // One signed right names what it failed; any other has a bad authenticator.
    const bool signedRight = verdict.why != Unmatched::NoForward;
    const std::string reason = signedRight
                                   ? signedReason(verdict)
                                   : unsignedReason(response, forwards, verdict.badSignature);
    const std::string address = dotted(source);
    requesttrace::note(reason.empty() ? std::string("bad authenticator from remote server")
                                      : "answer from remote server dropped: " + reason);
    const uint32_t code = response->getCode();
    const unsigned id = uint8_t(response->getIdentifier());
    const std::string because = reason.empty() ? std::string() : ": " + reason;
    if (signedRight)
        logReport(serverLog(), 300, msg::core::ProxyAnswerDropped,
                  "Response packet from remote server: {} port {} (code {}, id {}) dropped{}",
                  "{0}/ {5}", address, port, code, id, because, reason);
    else
        logReport(serverLog(), 300, msg::core::ProxyBadAuthenticator,
                  "Response packet with bad authenticator from remote server: {} port {} (code "
                  "{}, id {}) dropped{}",
                  "{0}", address, port, code, id, because);
    return 0;
}
