#include "Proxy.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include "ClientEntry.h"
#include "CoreMessages.h"
#include "ForwardLedger.h"
#include "Globals.h"
#include "MessageAuthenticator.h"
#include "MessageLogger.h"
#include "ProxyListEntry.h"
#include "RadiusPacket.h"
#include "Report.h"
#include "RequestFields.h"
#include "RequestTrace.h"
#include "log_util.h"

namespace {

// A request that is not sent: the reason on the server log and the catalogue log.
void refuseForward(const sockaddr_in& nas, const char* reason) {
    const std::string address = dotted(nas);
    requesttrace::note(std::string("not forwarded: ") + reason);
    logReport(serverLog(), SameLevel, msg::core::NotForwarded,
              "Request from [{}] not forwarded to remote server: {}", "{}/ {}", address, reason);
}

// The NAS's hidden User-Password (unhidden with the request's authenticator) hidden again under
// the remote server's secret with out's, at the same length. False when the value is no hidden
// password (length not 16 to 128 in steps of 16) or there is no NAS secret to unhide it with.
bool rehidePassword(const RadiusPacket* request, const RadiusPacket* out, const ClientEntry* client,
                    const ProxyListEntry* proxy, ValuePair& vp) {
    if (!client) return false;
    const int length = int(vp.strValue.size());
    char plain[AUTH_MAX_PASS_LEN + 1];
    char hidden[AUTH_MAX_PASS_LEN];
    if (!request->decryptPassword(client->secret.data(), int(client->secret.size()),
                                  vp.strValue.data(), length, plain))
        return false;
    const int written = out->encryptPassword(proxy->sharedSecret.data(),
                                             int(proxy->sharedSecret.size()), hidden, length,
                                             plain);
    explicit_bzero(plain, sizeof plain);
    if (written != length) return false;
    vp.setValue(hidden, uint32_t(length));
    return true;
}

// A Proxy-State pair holding value exactly, whatever the dictionary says of attribute 33.
ValuePair* makeProxyState(const char* value, uint32_t length) {
    ValuePair* vp = dictionary
                        ? ValuePair::makeVP(*dictionary, RAD_PROXY_STATE, value, length, 0, 0, 1)
                        : new ValuePair;
    if (vp->attrType != RAD_TYPE_STRING) {
        vp->setAttrCode(RAD_PROXY_STATE);
        vp->attrName = "Proxy-State";
        vp->attrType = RAD_TYPE_STRING;
        vp->typeName = "string";
        vp->vendorId = 0;
        vp->attrLookupPending = 0;
    }
    vp->setValue(value, length);
    return vp;
}

bool isProxyState(const ValuePair* vp) {
    return vp->attrCode == RAD_PROXY_STATE && vp->vendorId == 0;
}

}  // namespace

void forwardProxyRequest(UDPServerMgr&, RadiusPacket* request, const ClientEntry* client,
                         ProxyListEntry* proxy, sockaddr_in* from,
                         std::unique_ptr<RadiusPacket> out, int accounting, int socket) {
    if (!request || !proxy || !from || !out) return;
    const sockaddr_in nas = *from;
    if (!proxy->hasRemoteServerIPaddress()) {
        refuseForward(nas, "the realm's remote server has no address");
        return;
    }

    // Same code, same attributes in order; the password under the remote server's secret.
    out->setCode(request->getCode());
    ValuePairListIterator it(request->attributes);
    while (ValuePair* vp = it()) {
        auto copy = std::make_unique<ValuePair>(*vp);
        if (vp->attrCode == RAD_PASSWORD && vp->vendorId == 0 &&
            !rehidePassword(request, out.get(), client, proxy, *copy)) {
            refuseForward(nas, "User-Password cannot be unhidden");
            return;
        }
        out->attributes.append(copy.release());
    }

    // Access-Requests always go out signed; an Accounting-Request when the NAS signed its own.
    if (!accounting || request->attributes.findVP(RAD_MESSAGE_AUTHENTICATOR, 0))
        out->putMessageAuthenticatorFirst();
    else
        out->dropMessageAuthenticators();

    // Where the answer goes back to, last, so a chain of proxies stacks its states.
    char state[PROXY_STATE_LENGTH];
    toProxyState(nas, request->getAuthenticator(), state);
    out->attributes.append(makeProxyState(state, PROXY_STATE_LENGTH));

    // The remote server's port for the kind of request.
    from->sin_family = AF_INET;
    from->sin_port = htons(accounting ? proxy->remoteServerAcctPort : proxy->remoteServerAuthPort);
    from->sin_addr.s_addr = htonl(proxy->remoteServerIPaddress);

    // A request that lost attributes (its Proxy-State above all) is not the NAS's request.
    if (!out->packAttributes(serverLog())) {
        refuseForward(nas, "the forwarded packet would exceed 4096 octets");
        return;
    }

    // The Message-Authenticator first, under the remote server's secret: the Request
    // Authenticator of an Accounting-Request, computed over a zero field, covers it.
    static const char zeros[VECTOR_SIZE] = {};
    out->signMessageAuthenticator(proxy->sharedSecret.data(), int(proxy->sharedSecret.size()),
                                  accounting ? zeros : nullptr);

    // Accounting-Requests are signed with the remote server's secret (RFC 2866).
    if (accounting) {
        out->clearAuthenticator();
        char digest[VECTOR_SIZE];
        out->calcSignatureDigest(proxy->sharedSecret.data(), int(proxy->sharedSecret.size()),
                                 digest);
        out->setAuthenticator(digest);
        if (settings.logProxyAccounting) {
            std::ostringstream line;
            line << "Proxied: " << *request;
            writeWholeLine(acctlog, line.str());
        }
    }
    const ValuePair* name = attribute(request, RAD_USER_NAME);
    const RecordedForward recorded =
        recordForward(proxy->remoteServerIPaddress, ntohs(from->sin_port),
                      uint8_t(out->getIdentifier()), out->getCode(), forwardRealmKey(proxy->realm),
                      state, out->getAuthenticator(), name ? name->strValue : RWCString());
    if (!recorded) {
        refuseForward(nas, "no room to record the forward");
        return;
    }

    // A forward that did not go out waits for no answer; the NAS retransmits.
    if (sendto(socket, out->getPayload(), out->getPacketLength(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(from),
               sizeof(sockaddr_in)) != ssize_t(out->getPacketLength())) {
        const int e = errno;
        const std::string why = "it could not be sent to " + dotted(*from) + " port " +
                                std::to_string(ntohs(from->sin_port)) + ": " + std::strerror(e);
        withdrawForward(recorded);
        refuseForward(nas, why.c_str());
        return;
    }
    requesttrace::outcome("proxied to " + dotted(*from) + ":" +
                          std::to_string(ntohs(from->sin_port)));
}

std::unique_ptr<RadiusPacket> handleProxyResponse(UDPServerMgr&, RadiusPacket* response,
                                                  ProxyStruct* ps) {
    if (!response || !ps) return nullptr;
    auto reply = std::make_unique<RadiusPacket>(nullptr, 0, 1, 0);
    reply->setIdentifier(response->getIdentifier());
    reply->setAuthenticator(response->getAuthenticator());
    reply->setCode(response->getCode());

    // Every Proxy-State but the last is relayed at its place; the last one is ours.
    const ValuePair* held = nullptr;
    ValuePairListIterator it(response->attributes);
    while (ValuePair* vp = it()) {
        if (!isProxyState(vp)) {
            reply->attributes.append(new ValuePair(*vp));
            continue;
        }
        if (held) reply->attributes.append(new ValuePair(*held));
        held = vp;
    }
    if (!held) return nullptr;
    if (!fromProxyState(held->strValue.data(), uint32_t(held->strValue.size()), ps)) {
        logReport(serverLog(), SameLevel, msg::core::ProxyStateLength,
                  "Proxy-State of {} octets in response packet from remote server; {} expected",
                  "{0}", held->strValue.size(), PROXY_STATE_LENGTH);
        return nullptr;
    }
    return reply;
}

void echoProxyState(RadiusPacket* request, RadiusPacket* reply) {
    if (!request || !reply) return;
    ValuePairListIterator it(request->attributes);
    while (ValuePair* vp = it()) {
        if (isProxyState(vp)) reply->attributes.append(new ValuePair(*vp));
    }
}
