// callUserExit with real packets: configuration, the effect of each result on the request and
// the reply, and the packets taken back from a routine.
#include <signal.h>

#include "exit_support.h"

using namespace exittest;

namespace {

// The exit keys of the auth point, as the access path passes them.
ExitOutcome callAuth(ExitWorld& w, std::unique_ptr<RadiusPacket>& request,
                     std::unique_ptr<RadiusPacket>& reply, RadiusUser& user,
                     uint32_t acceptCode = RAD_AUTHENTICATION_ACCEPT) {
    return callUserExit("auth-exit-dll-name", "auth-exit-function-name", "auth-exit-timeout",
                        *w.server, request, reply, w.client("192.0.2.7"), user, acceptCode);
}

// Builds the three "key:value" setting lines an ExitWorld is made from; the timeout defaults to
// "5", a positive whole number, which TimeoutKeyDecidesTheAlarm shows arms the alarm.
std::vector<std::string> authExit(const char* library, const char* routine,
                                  const char* timeout = "5") {
    return {std::string("auth-exit-dll-name:") + library,
            std::string("auth-exit-function-name:") + routine,
            std::string("auth-exit-timeout:") + timeout};
}

// One request and its reply as the access path holds them; requestBytes and requestAuth are taken
// before any call, so a test can show that the request's octets, identifier and authenticator
// survived or were put back.
struct Exchange {
    std::unique_ptr<RadiusPacket> request;
    std::unique_ptr<RadiusPacket> reply;
    std::string requestBytes;
    char requestAuth[16];

    Exchange() {
        // Identifier 0x21, two text attributes, then NAS-Port 7 as the last attribute; being last,
        // its 6 octets (2 of type and length, 4 of value) are what ShortenedRequestKeepsItsLength
        // expects the routine to cut.
        request = makeRequest(RAD_AUTHENTICATION_REQUEST, 0x21,
                              {{RAD_USER_NAME, "alice@west"}, {RAD_NAS_ID, "nas-west"}},
                              {{RAD_NAS_PORT, 7}});
        requestBytes = bytesOf(*request);
        std::memcpy(requestAuth, request->getAuthenticator(), 16);
        // The reply carries the request's identifier and authenticator, as the dispatcher
        // builds it.
        reply = std::make_unique<RadiusPacket>(nullptr, 0, 1);
        // The reply starts as a reject with the request's identifier and authenticator; that
        // reject is the baseline the tests check stays (Continue, Failed, Stop) or becomes the
        // accept code (Done).
        reply->setPacketHeader(RAD_AUTHENTICATION_REJECT, request->getIdentifier(), requestAuth);
        // Attributes 18 and 27, which replyMessage and sessionTimeout read back, so a routine's
        // rewrite shows as "WELCOME ABOARD" and 3600.
        addString(*reply, 18, "welcome aboard");
        addInteger(*reply, 27, 60);
    }
    // The "(none)" and 0 fallbacks make a lost attribute fail a comparison instead of
    // dereferencing null.
    std::string replyMessage() const {
        ValuePair* vp = reply->attributes.findVP(18, 0);
        return vp ? vp->strValue : "(none)";
    }
    uint32_t sessionTimeout() const {
        ValuePair* vp = reply->attributes.findVP(27, 0);
        return vp ? vp->intValue : 0;
    }
    std::string userName() const {
        ValuePair* vp = request->attributes.findVP(RAD_USER_NAME, 0);
        return vp ? vp->strValue : "(none)";
    }
};

// A heap user bound to w's resources, log stream and storage, with the login split into name and
// realm; tests keep the pointer alive and work through a reference.
std::unique_ptr<RadiusUser> userFor(ExitWorld& w, const char* login) {
    auto user =
        std::make_unique<RadiusUser>(&w.server->Resources(), &w.server->LogStream(), &w.storage);
    user->setUsernameAndRealm(login);
    return user;
}

}  // namespace

// With no complete exit configured (none, library only, routine only, or a routine of a quoted
// empty string) the routine is never called: the result is Continue, both packet objects stay, the
// reply stays a reject and the server log gains nothing.
TEST(CallUserExit, NoExitConfigured) {
    Probe probe;
    ASSERT_TRUE(probe.loaded());
    struct {
        std::vector<std::string> settings;
    } cases[] = {
        {{}},
        {{std::string("auth-exit-dll-name:") + probeLib}},  // library without routine
        {{"auth-exit-function-name:probeExit"}},            // routine without library
        {{std::string("auth-exit-dll-name:") + probeLib, "auth-exit-function-name:\"\""}},
    };
    for (auto& c : cases) {
        ExitWorld w(c.settings);
        Exchange x;
        RadiusUser user(&w.server->Resources(), &w.server->LogStream(), &w.storage);
        // The probe's call counter lives across cases, so only its change during this call is
        // checked.
        const int calls = *probe.calls;
        const std::string logBefore = w.serverLog();
        RadiusPacket* req = x.request.get();
        RadiusPacket* rep = x.reply.get();
        EXPECT_EQ(callAuth(w, x.request, x.reply, user), ExitOutcome::Continue);
        EXPECT_EQ(*probe.calls, calls);
        EXPECT_EQ(x.request.get(), req);
        EXPECT_EQ(x.reply.get(), rep);
        EXPECT_EQ(x.reply->getCode(), RAD_AUTHENTICATION_REJECT);
        EXPECT_EQ(w.serverLog(), logBefore);
    }
}

// A routine that answers 0 and touches nothing: both packets stay, the reply gets the point's
// code (an auth exit turns a reject into an accept).
TEST(CallUserExit, DoneWithoutChangesAppliesTheAcceptCode) {
    ExitWorld w(authExit(probeLib, "probeExit"));
    Probe probe;
    ASSERT_TRUE(probe.loaded());
    *probe.answer = 0;
    Exchange x;
    auto userp = userFor(w, "alice@west");
    RadiusUser& user = *userp;
    RadiusPacket* req = x.request.get();
    RadiusPacket* rep = x.reply.get();
    // Done with neither packet touched still applies the accept code to the same reply object.
    EXPECT_EQ(callAuth(w, x.request, x.reply, user), ExitOutcome::Done);
    EXPECT_EQ(x.request.get(), req);
    EXPECT_EQ(x.reply.get(), rep);
    EXPECT_EQ(x.reply->getCode(), RAD_AUTHENTICATION_ACCEPT);
    EXPECT_EQ(bytesOf(*x.request), x.requestBytes);
    // The routine saw the request's datagram and the encoded reply.
    EXPECT_EQ(probe.receivedBytes(), x.requestBytes);
    // substr(1) skips the first octet, the code, since the routine saw the reply before the accept
    // code was put on it.
    EXPECT_EQ(probe.responseBytes().substr(1), bytesOf(*x.reply).substr(1));  // all but the code

    // Accept code 0 leaves the code alone.
    x.reply->setCode(RAD_AUTHENTICATION_REJECT);
    // An accept code of 0 means a Done result leaves the reply's code as it was.
    EXPECT_EQ(callAuth(w, x.request, x.reply, user, 0), ExitOutcome::Done);
    EXPECT_EQ(x.reply->getCode(), RAD_AUTHENTICATION_REJECT);
}

// The world is configured again with log-all-packets set, which the "Reply packet changed in user
// exit" log line below depends on.
TEST(CallUserExit, RewrittenReplyIsTakenBackWithRoomToGrow) {
    ExitWorld w(authExit(rewriteLib, "rewriteReply"));
    w.configure({std::string("auth-exit-dll-name:") + rewriteLib,
                 "auth-exit-function-name:rewriteReply", "log-all-packets:yes"});
    Exchange x;
    auto userp = userFor(w, "alice@west");
    RadiusUser& user = *userp;
    RadiusPacket* oldReply = x.reply.get();
    EXPECT_EQ(callAuth(w, x.request, x.reply, user), ExitOutcome::Done);

    // A different object means the reply was rebuilt from the buffer the routine handed back.
    ASSERT_NE(x.reply.get(), oldReply);
    EXPECT_EQ(x.replyMessage(), "WELCOME ABOARD");
    EXPECT_EQ(x.sessionTimeout(), 3600u);
    EXPECT_EQ(x.reply->getCode(), RAD_AUTHENTICATION_ACCEPT);
    // The routine scrambled identifier and authenticator; the server's are kept.
    EXPECT_EQ(x.reply->getIdentifier(), 0x21);
    EXPECT_EQ(std::string(x.reply->getAuthenticator(), 16), std::string(x.requestAuth, 16));
    EXPECT_EQ(w.exit->getUserID(), "4711");
    EXPECT_NE(w.serverLog().find("Reply packet changed in user exit: "), std::string::npos)
        << w.serverLog();

    // Reply items and Proxy-States added afterwards still fit.
    for (int i = 0; i < 15; ++i) addString(*x.reply, 18, std::string(200, char('a' + i)));
    EXPECT_EQ(x.reply->packAttributes(), 1);
    EXPECT_GT(x.reply->getPacketLength(), 3000u);
    std::ostringstream log;
    // Parsing the packed payload afresh shows the grown reply is well formed, not only that
    // packing reported success.
    RadiusPacket check(x.reply->getPayload(), x.reply->getPacketLength(), 0);
    ASSERT_EQ(check.unpackAttributes(*dictionary, log, 0), 1);
    EXPECT_EQ(check.attributes.entries(), 17u);
}

// The routine shortens both packets: the request taken back keeps its true length and the
// server's identifier and authenticator.
TEST(CallUserExit, ShortenedRequestKeepsItsLength) {
    ExitWorld w({std::string("auth-exit-dll-name:") + rewriteLib,
                 "auth-exit-function-name:shortenBoth", "trace-reply:yes"});
    Exchange x;
    auto userp = userFor(w, "alice@west");
    RadiusUser& user = *userp;
    RadiusPacket* oldRequest = x.request.get();
    EXPECT_EQ(callAuth(w, x.request, x.reply, user), ExitOutcome::Done);

    ASSERT_NE(x.request.get(), oldRequest);
    // The last attribute (NAS-Port, 6 octets) is gone.
    EXPECT_EQ(x.request->getPacketLength(), x.requestBytes.size() - 6);
    EXPECT_EQ(x.request->attributes.findVP(RAD_NAS_PORT, 0), nullptr);
    EXPECT_EQ(x.userName(), "alice@west");
    // After the 20-octet header the attributes match the original's up to the removed last 6
    // octets.
    EXPECT_EQ(bytesOf(*x.request).substr(20),
              x.requestBytes.substr(20, x.requestBytes.size() - 26));
    EXPECT_EQ(x.request->getIdentifier(), 0x21);
    EXPECT_EQ(std::string(x.request->getAuthenticator(), 16), std::string(x.requestAuth, 16));
    // The request taken back has the full payload size as capacity, so it can still grow.
    EXPECT_EQ(x.request->getCapacity(), x.request->getMaxPayloadSize());
    EXPECT_EQ(x.sessionTimeout(), 0u);  // the reply lost its last attribute too
    EXPECT_EQ(x.replyMessage(), "welcome aboard");
    EXPECT_NE(w.serverLog().find("Received packet changed in user exit.\n"), std::string::npos)
        << w.serverLog();
}

// "Stop": the rewritten reply is sent as the routine left it (without the accept code), a
// rewritten request is not taken.
TEST(CallUserExit, StopTakesTheReplyOnly) {
    // A Stop result takes the reply as the routine left it but leaves the request object and its
    // octets alone.
    ExitWorld w(authExit(stopLib, "stopExit"));
    Exchange x;
    auto userp = userFor(w, "alice@west");
    RadiusUser& user = *userp;
    RadiusPacket* oldRequest = x.request.get();
    EXPECT_EQ(callAuth(w, x.request, x.reply, user), ExitOutcome::Stop);
    EXPECT_EQ(x.replyMessage(), std::string(14, 'Z'));
    // No accept code is applied on Stop, so the reply keeps the reject code.
    EXPECT_EQ(x.reply->getCode(), RAD_AUTHENTICATION_REJECT);
    EXPECT_EQ(x.reply->getIdentifier(), 0x21);
    EXPECT_EQ(std::string(x.reply->getAuthenticator(), 16), std::string(x.requestAuth, 16));
    EXPECT_EQ(x.request.get(), oldRequest);
    EXPECT_EQ(bytesOf(*x.request), x.requestBytes);
    EXPECT_EQ(x.userName(), "alice@west");
}

// Failures and codes of its own leave both packets alone.
TEST(CallUserExit, FailureAndUnknownCodesChangeNothing) {
    // Each routine's expected outcome: an explicit reject, a crash and a missing routine give
    // Failed; a code the server does not know gives OwnCode.
    struct {
        const char* library;
        const char* routine;
        ExitOutcome rc;
    } cases[] = {
        {rejectLib, "rejectExit", ExitOutcome::Failed},
        {rewriteLib, "unknownCode", ExitOutcome::OwnCode},
        {crashLib, "crashExit", ExitOutcome::Failed},
        {rewriteLib, "noSuchRoutine", ExitOutcome::Failed},
    };
    for (auto& c : cases) {
        ExitWorld w(authExit(c.library, c.routine));
        Exchange x;
        // The comma operator packs the reply's attributes first, so the snapshot holds the encoded
        // octets that later comparisons use.
        const std::string replyBytes = (x.reply->packAttributes(), bytesOf(*x.reply));
        auto userp = userFor(w, "alice@west");
        RadiusUser& user = *userp;
        RadiusPacket* req = x.request.get();
        RadiusPacket* rep = x.reply.get();
        EXPECT_EQ(callAuth(w, x.request, x.reply, user), c.rc) << c.routine;
        EXPECT_EQ(x.request.get(), req) << c.routine;
        EXPECT_EQ(x.reply.get(), rep) << c.routine;
        EXPECT_EQ(bytesOf(*x.request), x.requestBytes) << c.routine;
        EXPECT_EQ(bytesOf(*x.reply), replyBytes) << c.routine;
        EXPECT_EQ(x.reply->getCode(), RAD_AUTHENTICATION_REJECT) << c.routine;
    }
}

// Lengths outside 20..(what was handed out), and a buffer of the routine's own, are refused.
TEST(CallUserExit, BadPacketsFromTheRoutineAreNotTaken) {
    // Replies of a length below 20, above what was handed out, or in a buffer of the routine's own
    // are refused; the call still ends Done with the old reply object and a log line.
    for (const char* routine : {"tooShortReply", "tooLongReply", "foreignReply"}) {
        ExitWorld w(authExit(rewriteLib, routine));
        Exchange x;
        auto userp = userFor(w, "alice@west");
        RadiusUser& user = *userp;
        RadiusPacket* rep = x.reply.get();
        EXPECT_EQ(callAuth(w, x.request, x.reply, user), ExitOutcome::Done) << routine;
        EXPECT_EQ(x.reply.get(), rep) << routine;
        EXPECT_EQ(x.replyMessage(), "welcome aboard") << routine;
        // The refused rewrite does not stop the accept code being put on the old reply.
        EXPECT_EQ(x.reply->getCode(), RAD_AUTHENTICATION_ACCEPT) << routine;
        EXPECT_NE(w.serverLog().find("unusable reply packet"), std::string::npos)
            << routine << ": " << w.serverLog();
    }
}

// The timeout key: a positive whole number arms the alarm; zero, negative numbers and words
// do not.
TEST(CallUserExit, TimeoutKeyDecidesTheAlarm) {
    Probe probe;
    ASSERT_TRUE(probe.loaded());
    struct {
        const char* timeout;
        int armed;
    } cases[] = {{"2", 1}, {"0", 0}, {"-3", 0}, {"abc", 0}, {"yes", 0}, {"3x", 0}, {"\"\"", 0}};
    // Clears any alarm pending in this process before the cases run.
    alarm(0);
    for (auto c : cases) {
        ExitWorld w(authExit(probeLib, "probeExit", c.timeout));
        *probe.answer = 1;
        Exchange x;
        auto userp = userFor(w, "alice@west");
        RadiusUser& user = *userp;
        // A routine answer of 1 gives Continue, so only the timer differs between cases.
        EXPECT_EQ(callAuth(w, x.request, x.reply, user), ExitOutcome::Continue) << c.timeout;
        EXPECT_EQ(*probe.timerArmed, c.armed) << c.timeout;
    }
}

// A routine that sleeps past a timeout of "1" fails the request, leaves the reply object in place,
// marks the exit tainted and logs the timeout to the catalogue log.
TEST(CallUserExit, TimeoutFailsTheRequestAndTaintsTheProcess) {
    ExitWorld w(authExit(sleepLib, "sleepExit", "1"));
    Exchange x;
    auto userp = userFor(w, "alice@west");
    RadiusUser& user = *userp;
    RadiusPacket* rep = x.reply.get();
    EXPECT_FALSE(w.exit->isTainted());
    EXPECT_EQ(callAuth(w, x.request, x.reply, user), ExitOutcome::Failed);
    EXPECT_EQ(x.reply.get(), rep);
    EXPECT_TRUE(w.exit->isTainted());
    EXPECT_NE(w.catalogueLog().find("RADIUS Exit routine failed to respond. timeout:1\n"),
              std::string::npos);
}

// Every point reads its own three keys.
TEST(CallUserExit, EachPointReadsItsOwnKeys) {
    Probe probe;
    ASSERT_TRUE(probe.loaded());
    // Each world configures one point p; calling every point o against it gives Done and the
    // accounting response code only when o is p, and Continue with the reply left a reject
    // otherwise.
    const char* points[] = {"pre-auth", "proxy-pre-auth", "auth",       "proxy-post-auth",
                            "pre-acct", "proxy-acct",     "acct-start", "acct-stop"};
    for (const char* point : points) {
        const std::string p = point;
        ExitWorld w({p + "-exit-dll-name:" + probeLib, p + "-exit-function-name:probeExit",
                     p + "-exit-timeout:5"});
        *probe.answer = 0;
        for (const char* other : points) {
            const std::string o = other;
            Exchange x;
            auto userp = userFor(w, "alice@west");
            RadiusUser& user = *userp;
            // Called with no client and an accounting accept code, so a reply code of
            // RAD_ACCOUNTING_RESPONSE shows that this call, not another, ran the routine.
            const ExitOutcome rc = callUserExit((o + "-exit-dll-name").c_str(),
                                                (o + "-exit-function-name").c_str(),
                                                (o + "-exit-timeout").c_str(), *w.server, x.request,
                                                x.reply, nullptr, user, RAD_ACCOUNTING_RESPONSE);
            EXPECT_EQ(rc, o == p ? ExitOutcome::Done : ExitOutcome::Continue)
                << point << " / " << other;
            EXPECT_EQ(x.reply->getCode(),
                      o == p ? RAD_ACCOUNTING_RESPONSE : RAD_AUTHENTICATION_REJECT)
                << point << " / " << other;
        }
    }
}
