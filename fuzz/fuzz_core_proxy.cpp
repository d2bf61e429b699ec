// A remote server's answer and a NAS's request, as any octets: the answer is rebuilt for the
// NAS and checked, the request is forwarded (onto no socket). A rebuilt answer has exactly one
// attribute fewer, and only when its last Proxy-State was 22 octets.
#include <arpa/inet.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>

#include "ClientEntry.h"
#include "FLog.h"
#include "FileDictionary.h"
#include "Globals.h"
#include "Proxy.h"
#include "ProxyAnswerCheck.h"
#include "ProxyList.h"
#include "ProxyListEntry.h"
#include "RadiusPacket.h"
#include "UDPServerMgr.h"
#include "fuzz_file.h"
#include "logstream.h"

namespace {

const char* kDictionary =
    "VENDOR 0 Standard\nVENDOR 2352 Redback\n"
    "ATTRIBUTE 0 User-Name 1 string P\nATTRIBUTE 0 User-Password 2 string P\n"
    "ATTRIBUTE 0 CHAP-Password 3 string P\nATTRIBUTE 0 NAS-Port 5 integer P\n"
    "ATTRIBUTE 0 Framed-IP-Address 8 ipaddr P\nATTRIBUTE 0 Reply-Message 18 string P\n"
    "ATTRIBUTE 0 Class 25 string P\nATTRIBUTE 0 Vendor-Specific 26 string P\n"
    "ATTRIBUTE 0 Proxy-State 33 string P\n"
    "ATTRIBUTE 2352 Redback-PPPoE-HURL 27 string S\n";

// The realm table with the one remote server, so answers are checked against its secret.
struct OneServerList : ProxyList {
    using ProxyList::ProxyList;
    int load() override { return 1; }
};

std::ostringstream* logText;
UDPServerMgr* server;
ClientEntry* nas;
ProxyListEntry* remote;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string path = fuzzfile::create("dictionary");
    fuzzfile::write(path, kDictionary, strlen(kDictionary));
    logText = new std::ostringstream;
    auto* d = new FileDictionary(path, *logText);
    if (d->load() != 1) abort();
    unlink(path.c_str());
    dictionary = d;
    auto* log = new logstream;
    log->manage(new FLog(1, *logText, 0, 100000, 0));
    errlog = log;
    server = new UDPServerMgr("radiusd-fuzz", "fuzz", 0);
    nas =
        new ClientEntry("127.0.0.1", "", RWTime(), "nas", "nas-secret", 'Y', 'Y', 0, RWTime(), 'L');
    remote = new ProxyListEntry("FAR", "127.0.0.2", 1812, 1813, "remote-secret");
    auto* list = new OneServerList(*logText);
    list->entries.insert(remote);
    proxylist = list;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    logText->str("");
    if (size == 0) return 0;
    // An exact-size copy, so any read past the datagram is caught.
    std::unique_ptr<char[]> buf(new char[size]);
    memcpy(buf.get(), data, size);
    RadiusPacket answer(buf.get(), uint32_t(size), 0, 0);
    if (!answer.unpackAttributes(*dictionary, *logText, 0)) return 0;

    ProxyStruct ps;
    std::unique_ptr<RadiusPacket> reply = handleProxyResponse(*server, &answer, &ps);
    size_t count = 0;
    const ValuePair* last = nullptr;
    for (RWCollectable* c : answer.attributes) {
        ++count;
        auto* vp = static_cast<ValuePair*>(c);
        if (vp->attrCode == RAD_PROXY_STATE && vp->vendorId == 0) last = vp;
    }
    const bool usable = last && last->strValue.size() == PROXY_STATE_LENGTH;
    if (bool(reply) != usable) abort();
    if (reply) {
        if (reply->attributes.entries() + 1 != count) abort();
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(0x7F000002);
        source.sin_port = htons(answer.getCode() == RAD_ACCOUNTING_RESPONSE ? 1813 : 1812);
        checkProxyResponse(&answer, ps, source);
        reply->setAuthenticator(ps.authenticator);
        reply->packAttributes(*logText);
        if (!reply->isValidDatagram()) abort();
    }

    // The same octets as a NAS's request, forwarded both ways.
    for (int accounting = 0; accounting < 2; ++accounting) {
        auto out = std::make_unique<RadiusPacket>(nullptr, 0, 1, 0);
        out->setIdentifier(answer.getIdentifier());
        out->setAuthenticator(answer.getAuthenticator());
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(0x7F000001);
        from.sin_port = htons(4000);
        forwardProxyRequest(*server, &answer, nas, remote, &from, std::move(out), accounting, -1);
    }
    return 0;
}
