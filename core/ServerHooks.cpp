#include "ServerHooks.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "AccessRequest.h"
#include "Accounting.h"
#include "AuthAttr.h"
#include "CoreKeys.h"
#include "CoreMessages.h"
#include "DurableCommits.h"
#include "FLog.h"
#include "FileClients.h"
#include "FileDictionary.h"
#include "FileProxyList.h"
#include "ForwardLedger.h"
#include "Globals.h"
#include "HeldAnswers.h"
#include "MessageAuthenticator.h"
#include "Proxy.h"
#include "ProxyAnswerCheck.h"
#include "RadiusExit.h"
#include "RadiusPacket.h"
#include "RadiusStorage.h"
#include "RadiusUser.h"
#include "RecentRequests.h"
#include "RecordedRequest.h"
#include "Report.h"
#include "RequestFields.h"
#include "RequestTrace.h"
#include "ServerKeys.h"
#include "SqliteConnection.h"
#include "StorageSettings.h"
#include "SysLog.h"
#include "UDPServerMgr.h"

void registerRadiusDefaults(ApplicationResource& r) {
    for (std::span<const ConfigKey> table : daemonKeyTables()) registerKeys(r.getManager(), table);
}

namespace {

bool isExitKey(std::string_view name) {
    return name.size() > 13 && name.substr(name.size() - 13) == "-exit-timeout";
}

}  // namespace

bool exitRoutinesLoad(logstream& log) {
    bool all = true;
    for (const char* point : exitPoints) {
        const std::string p = point;
        const RWCString library = ar.getResource((p + "-exit-dll-name").c_str()).asString();
        const RWCString function = ar.getResource((p + "-exit-function-name").c_str()).asString();
        if (library.empty() || function.empty()) continue;
        void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (!handle) {
            const char* why = dlerror();
            log.level(400) << "Unable to load DLL: " << library << " (" << p
                           << "-exit-dll-name): " << (why ? why : "") << std::endl;
            all = false;
            continue;
        }
        if (!dlsym(handle, function.c_str())) {
            log.level(400) << "Unable to load function: " << function << " (" << p
                           << "-exit-function-name) in " << library << std::endl;
            all = false;
        }
    }
    return all;
}

std::vector<KeyRule> radiusKeyRules() {
    // The order is that of the reports: the framework's keys, the numbers and words, the exit
    // points, the yes/no keys, then the texts nothing registers.
    std::vector<KeyRule> rules;
    for (const ConfigKey& k : serverKeys()) rules.push_back(ruleOf(k));
    const auto tables = daemonKeyTables();
    for (const KeyKind kind : {KeyKind::Number, KeyKind::Word})
        for (std::span<const ConfigKey> table : tables)
            for (const ConfigKey& k : table)
                if (k.kind == kind && !isExitKey(k.name)) rules.push_back(ruleOf(k));
    for (const char* point : exitPoints) {
        const std::string p = point;
        rules.push_back(ruleOf(*findKey(coreKeys(), p + "-exit-timeout")));
        rules.push_back(textKey(p + "-exit-dll-name"));
        rules.push_back(textKey(p + "-exit-function-name"));
    }
    for (std::span<const ConfigKey> table : tables)
        for (const ConfigKey& k : table)
            if (k.kind == KeyKind::YesNo) rules.push_back(ruleOf(k));
    for (std::span<const ConfigKey> table : tables)
        for (const ConfigKey& k : table)
            if (k.kind == KeyKind::Text && !k.registered) rules.push_back(ruleOf(k));
    return rules;
}

namespace {

// Attaches the accounting log's file sink (anew: a rotated file is left behind). False when
// it cannot be opened; the sink stays attached and disabled, and that is said now rather than
// lines lost silently.
bool openAccountingLog() {
    acctlog.resetLogLists();
    const RWCString acctFile = ar.getResource("accounting-log-file").asString();
    auto* sink = new FLog(1, acctFile.c_str(), 0, 1000, std::ios::app, 0644, -1, -1, 0, 0);
    acctlog.manage(sink);
    if (sink->isOpen()) return true;
    logReport(serverLog(), 400, msg::core::AccountingLogNotOpened,
              "Unable to open accounting log [{}]: {}", "{0}", acctFile, std::strerror(errno));
    return false;
}

}  // namespace

int ServerReopenLogs(UDPServerMgr&) {
    openAccountingLog();
    return 0;
}

int ServerInit(UDPServerMgr& server) {
    server.SetProcTitle("initializing");
    ml << ml.getLogMessage(msg::core::ServerInitializing) << std::endl;
    {
        // Each process's copy is for debugging: the supervisor logs the values in force once
        // per start and reload.
        std::ostringstream dump;
        ar.dumpResources(dump);
        serverLog().level(100) << dump.str() << std::flush;
    }
    logstream& log = serverLog();

    const RWCString dir = ar.getResource("raddb-directory").asString();
    if (chdir(dir.c_str()) != 0) {
        logReport(log, 400, msg::core::ChdirFailed, "Failed to chdir to{}", "{}", dir);
        return 1;
    }
    durablecommits::reportFailure = [](const char* what, int error) {
        serverLog().level(500) << "Sync of " << what << " failed: " << std::strerror(error)
                               << std::endl;
    };
    RadiusStorage::onBatchEnd = heldanswers::batchEnded;
    heldanswers::endBatch = [] { return rs.EndBatch(); };
    heldanswers::syncTo = [](uint64_t ticket) { return rs.MakeDurable(ticket); };
    durablecommits::reportStall = [](long pid, int waitedMs) {
        serverLog().level(300) << "The process syncing the SQLite log (pid " << pid
                               << ") has not finished in " << waitedMs
                               << " ms: the others sync it themselves while it holds on"
                               << std::endl;
    };
    if (!rs.Initialize(ar, serverLog())) {
        logReport(log, 400, msg::core::StorageNotInitialized, "Failed to Initialize Radius Storage",
                  "");
        return 2;
    }
    // A trial: a store without its subscriber table would drop every login.
    if (server.Checking() && !rs.SubscriberTableReadable()) {
        log.level(400) << "The subscriber table QXAUTHUSER cannot be read through the data source "
                       << ar.getResource("db-service").asString()
                       << ": it names no subscriber database" << std::endl;
        return 2;
    }
    const RWCString dictFile = ar.getResource("dictionary-file").asString();
    dictionary = new FileDictionary(dictFile, log);
    log.level(300);  // what the loader says about a line is a warning
    if (!dictionary->load()) {
        logReport(log, 400, msg::core::DictionaryNotLoaded, "Failed to load dictionary [{}]", "{}",
                  dictFile);
        return 3;
    }
    const RWCString clientsFile = ar.getResource("clients-file").asString();
    clients = new FileClients(clientsFile.c_str(), log);
    log.level(300);  // what the loader says about a line is a warning
    if (!clients->load()) {
        logReport(log, 400, msg::core::ClientsNotLoaded, "Failed to load clients [{}]", "{}",
                  clientsFile);
        return 4;
    }
    const RWCString authFile = ar.getResource("authattr-file").asString();
    authattr = new FileAuthAttr(authFile, log);
    log.level(300);  // what the loader says about a line is a warning
    if (!authattr->load()) {
        logReport(log, 400, msg::core::AuthAttrNotLoaded, "Failed to load authattr [{}]", "{}",
                  authFile);
        return 5;
    }
    const RWCString proxyFile = ar.getResource("proxy-list-file").asString();
    proxylist = new FileProxyList(proxyFile.c_str(), log);
    log.level(300);  // what the loader says about a line is a warning
    if (!proxylist->load()) {
        logReport(log, 400, msg::core::ProxyListNotLoaded, "Unable to load proxy list [{}]", "{}",
                  proxyFile);
    }
    // Every Accounting-Request would go unanswered: not a start.
    if (!openAccountingLog() && server.Checking()) return 6;
    // An exit that cannot be called fails every request that passes its point.
    if (server.Checking() && !exitRoutinesLoad(log)) return 7;
    loadSettings();
    ml << ml.getLogMessage(msg::core::ServerInitialized) << std::endl;
    rexit = new RadiusExit(&server, rs);
    return 0;
}

int ServerDeInit(UDPServerMgr&) { return 0; }

namespace {

// An Access-Reject carries Reply-Message and Proxy-State only (RFC 2865): items of an accept
// decided earlier (attribute sets, an allocated address) never reach the NAS with a reject.
void keepOnlyRejectAttributes(RadiusPacket* reply) {
    std::vector<RWCollectable*> doomed;
    for (RWCollectable* c : reply->attributes) {
        const auto* vp = static_cast<const ValuePair*>(c);
        if (vp->vendorId != 0 ||
            (vp->attrCode != RAD_PORT_MESSAGE && vp->attrCode != RAD_PROXY_STATE))
            doomed.push_back(c);
    }
    for (RWCollectable* c : doomed) {
        reply->attributes.removeReference(c);
        delete c;
    }
}

void refuseReply(const sockaddr_in& to, const RadiusPacket& reply) {
    const std::string address = dotted(to);
    requesttrace::note("reply longer than 4096 octets");
    logReport(serverLog(), 400, msg::core::ReplyTooLong,
              "Reply (code {}, id {}) to [{}]:{} not sent: its attributes do not fit in 4096 "
              "octets",
              "{2}", reply.getCode(), unsigned(uint8_t(reply.getIdentifier())), address,
              ntohs(to.sin_port));
}

// A failed send is said: the NAS retransmits, and a retransmission answered from the table
// of recent requests gets its answer again.
void sendAnswer(int socket, const char* data, uint32_t length, const sockaddr_in& to) {
    if (sendto(socket, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0)
        return;
    const int err = errno;
    serverLog().level(400) << "Reply to [" << dotted(to) << "]:" << ntohs(to.sin_port)
                           << " not sent: " << std::strerror(err) << std::endl;
}

// A request's Message-Authenticator, when it carries one, must be right under the NAS's
// secret; a NAS marked for it must send one in every Access-Request. False: drop it.
bool messageAuthenticatorAccepted(const RadiusPacket& request, const ClientEntry& client,
                                  const sockaddr_in& from) {
    const uint32_t code = request.getCode();
    if (code != RAD_AUTHENTICATION_REQUEST && code != RAD_ACCOUNTING_REQUEST) return true;
    // An Accounting-Request is signed before its Request Authenticator is computed.
    static const char zeros[VECTOR_SIZE] = {};
    const MessageAuthenticatorCheck check =
        checkMessageAuthenticator(request.getPayload(), request.getPacketLength(),
                                  code == RAD_ACCOUNTING_REQUEST ? zeros : nullptr,
                                  client.secret.data(), client.secret.size());
    if (check == MessageAuthenticatorCheck::Valid) return true;
    if (check == MessageAuthenticatorCheck::Absent &&
        (code != RAD_AUTHENTICATION_REQUEST || !client.requireMessageAuthenticator))
        return true;
    const char* problem = messageAuthenticatorProblem(check);
    const std::string address = dotted(from);
    requesttrace::note(problem);
    requesttrace::outcome("dropped");
    if (!requesttrace::admitFromSender()) return false;
    logReport(serverLog(), 300, msg::core::BadMessageAuthenticator,
              "{} from [{}]:{} id {} dropped: {}{}", "{1}/ {4}",
              code == RAD_AUTHENTICATION_REQUEST ? "Access-Request" : "Accounting-Request", address,
              ntohs(from.sin_port), unsigned(uint8_t(request.getIdentifier())), problem,
              requesttrace::leftOutNote().empty() ? std::string()
                                                  : " (" + requesttrace::leftOutNote() + ")");
    return false;
}

// An answer to an Access-Request carries a Message-Authenticator first (RFC 3579), filled in
// once it is encoded; no other answer carries one.
void placeMessageAuthenticator(RadiusPacket& reply) {
    const uint32_t code = reply.getCode();
    if (code == RAD_AUTHENTICATION_ACCEPT || code == RAD_AUTHENTICATION_REJECT ||
        code == RAD_ACCESS_CHALLENGE)
        reply.putMessageAuthenticatorFirst();
    else
        reply.dropMessageAuthenticators();
}

// The octets of a datagram that its Length field counts (the rest is padding), at least a
// header's.
uint32_t datagramLength(UDPPacket& datagram) {
    const auto* p = reinterpret_cast<const uint8_t*>(datagram.GetData());
    const uint32_t received = uint32_t(std::max(datagram.GetLength(), 0));
    if (received < RAD_HEADER_LENGTH) return received;
    const uint32_t stated = uint32_t(p[2]) << 8 | p[3];
    return stated >= RAD_HEADER_LENGTH && stated < received ? stated : received;
}

// A retry of an Accounting-Request answered lately: the answer is remade for its Identifier,
// authenticator and Proxy-State (for an identical copy that gives the same octets) and sent.
// False when it cannot be.
bool answerRetry(RadiusPacket& request, const RecentRequest& recent, const ClientEntry& client,
                 int socket, const sockaddr_in& from) {
    std::unique_ptr<RadiusPacket> reply = answerAgain(recent.answer(), recent.answerLength(),
                                                      request.getIdentifier(),
                                                      request.getAuthenticator(), client.vendorId);
    if (!reply) return false;
    std::vector<RWCollectable*> doomed;
    for (RWCollectable* c : reply->attributes) {
        const auto* vp = static_cast<const ValuePair*>(c);
        if (vp->attrCode == RAD_PROXY_STATE && vp->vendorId == 0) doomed.push_back(c);
    }
    for (RWCollectable* c : doomed) {
        reply->attributes.removeReference(c);
        delete c;
    }
    echoProxyState(&request, reply.get());
    placeMessageAuthenticator(*reply);
    if (!reply->packAttributes(serverLog())) {
        refuseReply(from, *reply);
        return false;
    }
    const RWCString& secret = client.secret;
    reply->signMessageAuthenticator(secret.data(), int(secret.size()));
    char digest[VECTOR_SIZE];
    reply->calcSignatureDigest(secret.data(), int(secret.size()), digest);
    reply->setAuthenticator(digest);
    sendAnswer(socket, reply->getPayload(), reply->getPacketLength(), from);
    return true;
}

void dropUnknownSender(const sockaddr_in& from) {
    requesttrace::note("unknown NAS");
    // Anyone can send these: a flood leaves a line a second per sender address.
    if (!requesttrace::admitFromSender()) return;
    const std::string address = dotted(from);
    // The request's own line says it at the installed level.
    logReport(serverLog(), 100, msg::core::UnknownNas, "Packet from unknown nas [{}]", "{}",
              address);
}

// Free-text lines of a datagram are informational unless they say otherwise; never inherit
// the level of an earlier line, of this datagram or before.
struct PlainLevel {
    PlainLevel() {
        if (errlog) errlog->baseLevel(200);
    }
    ~PlainLevel() {
        if (errlog) errlog->noBaseLevel();
    }
    PlainLevel(const PlainLevel&) = delete;
    PlainLevel& operator=(const PlainLevel&) = delete;
};

// One line per datagram, however it ends, with the trace on; else one for each refused or
// dropped.
struct TraceLine {
    TraceLine() = default;
    ~TraceLine() {
        // A held answer's line is written when it leaves or is dropped (heldTrace).
        if (requesttrace::isHandedOver()) return;
        if (settings.traceReply || settings.logAllPackets || requesttrace::refusedOrDropped())
            serverLog().level(200) << requesttrace::line() << std::endl;
    }
    TraceLine(const TraceLine&) = delete;
    TraceLine& operator=(const TraceLine&) = delete;
};

// An identical datagram seen lately is a retransmission: it gets the answer the original got,
// or none while the original is still being served, and is recorded nothing again. The table
// is looked at once the sender is known; its memory is fetched meanwhile.
void prepareRecent(RecentRequest& recent, UDPPacket& datagram, const sockaddr_in& from) {
    const uint8_t firstOctet = datagram.GetLength() >= 20 ? uint8_t(datagram.GetData()[0]) : 0;
    if (firstOctet == RAD_AUTHENTICATION_REQUEST) {
        recent.prepare(from, datagram.GetData(), size_t(datagram.GetLength()));
    } else if (firstOctet == RAD_ACCOUNTING_REQUEST) {
        // A retry counts its Acct-Delay-Time up under a new Identifier: the same request.
        unsigned char content[16];
        requestDigest(from, datagram.GetData(), datagramLength(datagram), content);
        recent.prepare(from, datagram.GetData(), size_t(datagram.GetLength()), content);
    }
}

// Who sent a datagram: a NAS of the clients file or else a remote server of the proxy list.
struct Sender {
    const ClientEntry* client = nullptr;
    const ProxyListEntry* proxy = nullptr;
};
// Empty (and said) for a sender that is neither.
std::optional<Sender> knownSender(const sockaddr_in& from) {
    const uint32_t fromHost = ntohl(from.sin_addr.s_addr);
    Sender sender;
    sender.client = clients ? clients->findByAddress(fromHost) : nullptr;
    if (sender.client) return sender;
    sender.proxy = proxylist ? proxylist->findByAddress(fromHost) : nullptr;
    if (sender.proxy) return sender;
    dropUnknownSender(from);
    return std::nullopt;
}

// The datagram decoded for the NAS's vendor; null (and said) when it is no RADIUS packet.
std::unique_ptr<RadiusPacket> decodedRequest(UDPPacket& datagram, const sockaddr_in& from,
                                             uint32_t nasVendorId) {
    auto request =
        std::make_unique<RadiusPacket>(datagram.GetData(), uint32_t(datagram.GetLength()), 0, 0);
    if (!request->isValidDatagram()) {
        requesttrace::note("malformed datagram");
        if (!requesttrace::admitFromSender()) return nullptr;
        const std::string address = dotted(from);
        logReport(serverLog(), 100, msg::core::MalformedPacket,
                  "Malformed packet from [{}] of {} octets dropped", "{0}", address,
                  datagram.GetLength());
        return nullptr;
    }
    // What the decoding says of single attributes is for debugging: anyone can send them, and
    // the request's own line says what became of it.
    request->unpackAttributes(*dictionary, serverLog().level(100), nasVendorId);
    serverLog().level(200);
    {
        const ValuePair* name = attribute(request.get(), RAD_USER_NAME);
        requesttrace::request(uint8_t(request->getIdentifier()), request->getCode(),
                              name ? name->strValue : RWCString());
    }
    if (settings.logAllPackets) serverLog() << *request << std::endl;
    return request;
}

// A request of a NAS seen lately: true when it is done with here (answered again, or left
// while the original is being served).
bool retransmissionHandled(RadiusPacket& request, RecentRequest& recent, const ClientEntry& client,
                           int socket, UDPPacket& datagram, const sockaddr_in& from) {
    const uint32_t code = request.getCode();
    // Whatever becomes of it, the NAS has moved on from any older request with its
    // Identifier: an answer to one forwarded is not relayed.
    noteRequest(from, datagram.GetData(), size_t(datagram.GetLength()));
    switch (recent.begin()) {
    case RecentRequest::Seen::New: return false;
    case RecentRequest::Seen::InProgress:
        requesttrace::note("retransmission while the original is being served");
        return true;
    case RecentRequest::Seen::Answered: break;
    }
    if (code == RAD_ACCOUNTING_REQUEST) {
        // Answered again only when signed; one that is not is dropped, and said, in full
        // processing.
        if (!request.accountingAuthenticatorValid(client.secret.data(), int(client.secret.size())))
            return false;
        if (!answerRetry(request, recent, client, socket, from)) return true;
    } else {
        sendAnswer(socket, recent.answer(), recent.answerLength(), from);
    }
    requesttrace::replied(uint8_t(recent.answer()[0]));
    requesttrace::note("retransmission answered again");
    return true;
}

// A reply to send: to whom, signed with which NAS's secret.
struct Outgoing {
    std::unique_ptr<RadiusPacket> reply;
    const ClientEntry* client = nullptr;
    sockaddr_in to{};
};

// An answer of a remote server to a request we forwarded, made the reply to the NAS that sent
// the request; no reply when it cannot be.
Outgoing relayedAnswer(UDPServerMgr& server, std::unique_ptr<RadiusPacket>& request,
                       const ProxyListEntry* proxy, const sockaddr_in& from) {
    Outgoing out;
    if (!proxy) proxy = proxylist ? proxylist->findByAddress(ntohl(from.sin_addr.s_addr)) : nullptr;
    if (!proxy) {
        const std::string address = dotted(from);
        logReport(serverLog(), SameLevel, msg::core::ResponseFromUnknownServer,
                  "Response packet received from unknown RADIUS server: {}", "{}", address);
        requesttrace::note("unknown remote server");
        return out;
    }
    ProxyStruct ps;
    std::unique_ptr<RadiusPacket> reply = handleProxyResponse(server, request.get(), &ps);
    if (!reply) {
        logReport(serverLog(), SameLevel, msg::core::NoProxyState,
                  "No proxy state attribute in response packet from remote server.", "");
        requesttrace::note("no Proxy-State");
        return out;
    }
    // The NAS trusts whatever we relay: only what the remote server signed goes on.
    if (!checkProxyResponse(request.get(), ps, from)) return out;
    // The remote server's signature is no use to the NAS: ours is made when it is sent.
    reply->dropMessageAuthenticators();
    reply->setAuthenticator(ps.authenticator);
    out.to.sin_family = AF_INET;
    out.to.sin_addr.s_addr = ps.nasAddress;
    out.to.sin_port = ps.nasPort;
    out.client = clients ? clients->findByAddress(ntohl(ps.nasAddress)) : nullptr;
    if (!out.client) {
        const std::string address = dotted(out.to);
        logReport(serverLog(), SameLevel, msg::core::UnknownProxyClient,
                  "Unknown client for proxy response: {}", "{}", address);
        requesttrace::note("unknown NAS in Proxy-State");
        return out;
    }
    RadiusUser user(&ar, &serverLog(), &rs);
    {
        ValuePair* name = attribute(request.get(), RAD_USER_NAME);
        user.setUsernameAndRealm(name ? name->strValue : RWCString());
    }
    if (callUserExit("proxy-post-auth-exit-dll-name", "proxy-post-auth-exit-function-name",
                     "proxy-post-auth-exit-timeout", server, request, reply, out.client, user,
                     0) == ExitOutcome::Failed)
        reply.reset();
    out.reply = std::move(reply);
    return out;
}

// The reply to a datagram by its code: a request of a NAS served, an answer of a remote server
// relayed; none for anything else.
Outgoing replyTo(UDPServerMgr& server, std::unique_ptr<RadiusPacket>& request, const Sender& sender,
                 int socket, sockaddr_in& from) {
    const uint32_t code = request->getCode();
    Outgoing out;
    out.client = sender.client;
    out.to = from;
    switch (code) {
    case RAD_AUTHENTICATION_REQUEST:
    case RAD_ACCOUNTING_REQUEST:
        // A remote server may answer us, but it has no secret to make requests with.
        if (!sender.client) {
            dropUnknownSender(from);
            break;
        }
        out.reply = code == RAD_AUTHENTICATION_REQUEST
                        ? processAccessRequest(server, request, socket, sender.client, &from)
                        : processAccountingRequest(server, request, socket, sender.client, &from);
        if (out.reply) echoProxyState(request.get(), out.reply.get());
        break;
    case RAD_AUTHENTICATION_ACCEPT:
    case RAD_AUTHENTICATION_REJECT:
    case RAD_ACCOUNTING_RESPONSE:
    case RAD_ACCESS_CHALLENGE: return relayedAnswer(server, request, sender.proxy, from);
    default:
        logReport(serverLog(), SameLevel, msg::core::UnknownCode, "Unknown packet type code={}",
                  "{}", code);
        requesttrace::note("unknown code");
        break;
    }
    return out;
}

// The line of a request whose answer is held, written once the answer left or was dropped.
heldanswers::Done heldTrace(std::shared_ptr<requesttrace::Kept> kept) {
    return [kept = std::move(kept)](bool sent) {
        requesttrace::settle(*kept, sent, "subscriber store failed");
        if (settings.traceReply || settings.logAllPackets || requesttrace::refusedOrDropped(*kept))
            serverLog().level(200) << requesttrace::line(*kept) << std::endl;
    };
}

// Signs the reply to a datagram of code and sends it, or holds it until the commits it promises
// are on the disk.
void sendReply(UDPServerMgr& server, Outgoing& out, uint32_t code, RecentRequest& recent,
               int socket) {
    RadiusPacket& reply = *out.reply;
    const sockaddr_in& to = out.to;
    // A reply nobody decided fails closed.
    if (reply.getCode() == 0)
        reply.setCode(code == RAD_ACCOUNTING_REQUEST ? RAD_ACCOUNTING_RESPONSE
                                                     : RAD_AUTHENTICATION_REJECT);
    if (code == RAD_AUTHENTICATION_REQUEST && reply.getCode() == RAD_AUTHENTICATION_REJECT)
        keepOnlyRejectAttributes(&reply);
    placeMessageAuthenticator(reply);
    const RWCString& secret = out.client->secret;
    // A reply missing an attribute it was decided with (a proxy in front needs every
    // Proxy-State back) is not the answer: better none, and the NAS tries again.
    if (!reply.packAttributes(serverLog())) {
        refuseReply(to, reply);
        return;
    }
    // The reply's authenticator field holds the request's: both signatures are over it, the
    // Message-Authenticator first since the Response Authenticator covers it.
    reply.signMessageAuthenticator(secret.data(), int(secret.size()));
    char digest[16];
    reply.calcSignatureDigest(secret.data(), int(secret.size()), digest);
    reply.setAuthenticator(digest);
    if (settings.traceReply) serverLog() << "Response packet: " << reply << std::endl;
    // An answer promising a commit not yet on the disk waits for its sync. An
    // Accounting-Request found recorded by another process also waits, for a sync that
    // starts after this one read it.
    // On PostgreSQL the same, for the flush that covers the commits.
    const bool acct = code == RAD_ACCOUNTING_REQUEST;
    const uint64_t ticket = rs.SharesFlushes() ? rs.FlushTicket(acct)
                            : durablecommits::inUse() && rs.isConnected() &&
                                    sqliteconnection::isSqlite(*rs.connectionHandle())
                                ? durablecommits::ticket(acct)
                                : 0;
    if (code == RAD_AUTHENTICATION_REQUEST || code == RAD_ACCOUNTING_REQUEST)
        requesttrace::replied(reply.getCode());
    else
        requesttrace::outcome("relayed to NAS " + dotted(to) + ":" +
                              std::to_string(ntohs(to.sin_port)));
    // A held answer is dropped when its batch or the sync fails: its line says so then.
    heldanswers::Done done;
    if (ticket != 0 || rs.BatchOpen()) done = heldTrace(requesttrace::keep());
    if (!heldanswers::hold(ticket, rs.BatchOpen(), recent, reply.getPayload(),
                           reply.getPacketLength(), to, socket, sendAnswer, std::move(done))) {
        // Kept before it leaves: a copy sent the moment the NAS sees it gets it again.
        recent.answered(reply.getPayload(), reply.getPacketLength());
        sendAnswer(socket, reply.getPayload(), reply.getPacketLength(), to);
        return;
    }
    requesttrace::handedOver();
    // No serving loop to send it later (a single run): synced and sent now.
    if (!server.ReleasesHeldAnswers()) ServerReleaseAnswers(socket);
}

// Customer code cut off here may have left locks or the heap broken: this process serves no
// further datagram (the supervisor forks a clean one).
void stopIfExitCutOff(UDPServerMgr& server) {
    if (!rexit || !rexit->isTainted()) return;
    serverLog().level(400) << "User exit was cut off: serving process " << long(getpid()) << " ends"
                           << std::endl;
    server.RequestStop();
}

// The value of the datagram's first Acct-Status-Type, 0 when it has none of four octets.
uint32_t statusTypeOf(const char* p, uint32_t length) {
    for (uint32_t at = RAD_HEADER_LENGTH; at + 2 <= length;) {
        const uint32_t type = uint8_t(p[at]), size = uint8_t(p[at + 1]);
        if (size < 2 || at + size > length) break;
        if (type == RAD_ACCT_STATUS_TYPE) {
            if (size != 6) return 0;
            const auto* v = reinterpret_cast<const uint8_t*>(p + at + 2);
            return uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 | uint32_t(v[2]) << 8 | v[3];
        }
        at += size;
    }
    return 0;
}

// Whether a request may join a batch of the store's writes: not when it may call a user exit,
// ask for an address or run the ping program, any of which can wait long while the batch holds
// the database's write lock.
bool joinsBatches(UDPPacket& datagram) {
    if (rs.usersFileOpen() || datagram.GetLength() < int(RAD_HEADER_LENGTH)) return false;
    if (settings.allocateIp || settings.pingConcurrentUsers) return false;
    const char* p = datagram.GetData();
    std::vector<const char*> keys;
    switch (uint8_t(p[0])) {
    case RAD_AUTHENTICATION_REQUEST:
        keys = {"pre-auth-exit-dll-name", "proxy-pre-auth-exit-dll-name", "auth-exit-dll-name"};
        break;
    case RAD_ACCOUNTING_REQUEST: {
        keys = {"pre-acct-exit-dll-name", "proxy-acct-exit-dll-name"};
        const uint32_t status = statusTypeOf(p, datagramLength(datagram));
        if (status == 1) keys.push_back("acct-start-exit-dll-name");
        if (status == 2) keys.push_back("acct-stop-exit-dll-name");
        break;
    }
    default: return false;
    }
    return std::none_of(keys.begin(), keys.end(),
                        [](const char* key) { return !ar.getResource(key).asString().empty(); });
}

}  // namespace

bool ServerAnswersMayWait() { return heldanswers::mayWait() && rs.BatchMayGrow(); }

void ServerReleaseAnswers(int socket) {
    // The answers of a batch wait for its commit.
    rs.EndBatch();
    const size_t held = heldanswers::held();
    if (held == 0) return;
    if (!heldanswers::release(socket, sendAnswer))
        serverLog().level(400) << held << " answers not sent: the rows they promise may not be "
                               << "on the disk" << std::endl;
}

int ServerRun(UDPServerMgr& server, UDPPacket& datagram, int socket) {
    const PlainLevel plainLevel;
    // The title is "Processing packet ..." already: the serving loop set it for this datagram.
    sockaddr_in from = datagram.GetSender();
    durablecommits::forgetCommits();
    // A request that may wait long stays out of batches: what is held is committed, synced and
    // sent before it.
    const bool joins = server.ReleasesHeldAnswers() && joinsBatches(datagram);
    if (!joins && server.ReleasesHeldAnswers()) ServerReleaseAnswers(socket);
    rs.JoinBatches(joins);
    // On PostgreSQL the load decides whether commits wait for the disk each.
    rs.NoteLoad(server.TookQueued());
    requesttrace::begin(from);
    requesttrace::received(datagram.GetData(), size_t(std::max(datagram.GetLength(), 0)));
    const TraceLine traceLine;
    RecentRequest recent;
    // A few of the forwards' records at each datagram: those whose wait ended unanswered are
    // logged.
    noteExpiredForwards(64);
    prepareRecent(recent, datagram, from);
    const std::optional<Sender> sender = knownSender(from);
    if (!sender) return 0;
    std::unique_ptr<RadiusPacket> request =
        decodedRequest(datagram, from, sender->client ? sender->client->vendorId : 0);
    if (!request) return 0;
    const uint32_t code = request->getCode();
    if (sender->client && !messageAuthenticatorAccepted(*request, *sender->client, from)) return 0;
    if (sender->client && (code == RAD_AUTHENTICATION_REQUEST || code == RAD_ACCOUNTING_REQUEST) &&
        retransmissionHandled(*request, recent, *sender->client, socket, datagram, from))
        return 0;

    if (settings.allocateIp) allocationClient();
    Outgoing out = replyTo(server, request, *sender, socket, from);
    if (out.reply) sendReply(server, out, code, recent, socket);
    stopIfExitCutOff(server);
    return 0;
}
