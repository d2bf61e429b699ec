// Shared pieces of the user-exit tests: a server object with a recorded server log and
// catalogue log, the project dictionary, a clients table and request/reply packets.
#ifndef TESTS_CORE_EXIT_SUPPORT_H
#define TESTS_CORE_EXIT_SUPPORT_H

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Clients.h"
#include "FileClients.h"
#include "FileDictionary.h"
#include "Globals.h"
#include "InetText.h"
#include "Log.h"
#include "MessageLogger.h"
#include "RadiusExit.h"
#include "RadiusPacket.h"
#include "RadiusStorage.h"
#include "RadiusUser.h"
#include "UDPServerMgr.h"
#include "argv.h"
#include "logstream.h"
#include "temp_dir.h"

namespace exittest {

using testsupport::Argv;
using testsupport::readFile;
using testsupport::TempDir;

// Keeps every message of the stream it is attached to.
class RecordingSink : public Log {
public:
    RecordingSink() : Log(0, 0, 100000, nullptr, nullptr, nullptr) {}
    // Opening, closing, managing and unmanaging do nothing and dump discards its input, so the
    // sink only collects what write hands it.
    void open() override {}
    void close() override {}
    void manage() override {}
    void unmanage() override {}
    Log& dump(const char*, const int, const char*, const int) override { return *this; }
    // Each write keeps one message as its own entry, taken by messageLength rather than up to a
    // terminator, so bytes past a zero are kept too.
    void write() override { messages.emplace_back(messageText(), messageLength()); }
    // Joins the messages in arrival order with no separator added, so a search can span two
    // messages.
    std::string all() const {
        std::string s;
        for (const auto& m : messages) s += m;
        return s;
    }
    std::vector<std::string> messages;
};

// A symbol of a test exit library (loaded, and kept loaded, as the server loads it).
template <typename T>
T* symbolOf(const char* library, const char* name) {
    // RTLD_NOW resolves every symbol at load, and the handle is never closed, so the library stays
    // loaded and each lookup in the same library reaches the same globals.
    void* lib = dlopen(library, RTLD_NOW | RTLD_GLOBAL);
    // Null when the library cannot be loaded; dlsym likewise gives null for a missing symbol, so
    // callers check before use.
    if (!lib) return nullptr;
    return static_cast<T*>(dlsym(lib, name));
}

// The test exit libraries, built beside the tests.
inline const char* const rewriteLib = RAD_EXIT_LIB_EXIT_REWRITE;
inline const char* const rejectLib = RAD_EXIT_LIB_EXIT_REJECT;
inline const char* const sleepLib = RAD_EXIT_LIB_EXIT_SLEEP;
inline const char* const crashLib = RAD_EXIT_LIB_EXIT_CRASH;
inline const char* const stopLib = RAD_EXIT_LIB_EXIT_STOP;
inline const char* const probeLib = RAD_EXIT_LIB_EXIT_PROBE;

// What the probe library saw on its last call.
struct Probe {
    // Each pointer is looked up when a Probe is made and points at the library's own global, so
    // reading through it after a call shows what that call left there.
    int* calls = symbolOf<int>(probeLib, "probeCalls");
    int* answer = symbolOf<int>(probeLib, "probeAnswer");
    int* returnCodeOnEntry = symbolOf<int>(probeLib, "probeReturnCodeOnEntry");
    int* errorTextWasNull = symbolOf<int>(probeLib, "probeErrorTextWasNull");
    int* timerArmed = symbolOf<int>(probeLib, "probeTimerArmed");
    char* received = symbolOf<char>(probeLib, "probeReceived");
    int* receivedLength = symbolOf<int>(probeLib, "probeReceivedLength");
    char* response = symbolOf<char>(probeLib, "probeResponse");
    int* responseLength = symbolOf<int>(probeLib, "probeResponseLength");
    char* nasAddress = symbolOf<char>(probeLib, "probeNasAddress");
    int* nasAddressNull = symbolOf<int>(probeLib, "probeNasAddressNull");
    int* nasVendorId = symbolOf<int>(probeLib, "probeNasVendorId");
    char* userID = symbolOf<char>(probeLib, "probeUserID");
    int* userIDNull = symbolOf<int>(probeLib, "probeUserIDNull");
    char* userName = symbolOf<char>(probeLib, "probeUserName");
    int* userNameNull = symbolOf<int>(probeLib, "probeUserNameNull");
    char* realm = symbolOf<char>(probeLib, "probeRealm");
    int* realmNull = symbolOf<int>(probeLib, "probeRealmNull");
    SQLHDBC** dbConnection = symbolOf<SQLHDBC*>(probeLib, "probeDbConnection");
    SQLHDBC* dbHandle = symbolOf<SQLHDBC>(probeLib, "probeDbHandle");

    // Checks only these three pointers.
    bool loaded() const { return calls && answer && dbHandle; }
    // Uses the length the probe recorded; the library must be loaded and have been called.
    std::string receivedBytes() const { return std::string(received, size_t(*receivedLength)); }
    std::string responseBytes() const { return std::string(response, size_t(*responseLength)); }
    // Gives "(null)" when the probe saw a null pointer, so a null field and an empty string read
    // differently.
    std::string text(const char* s, const int* isNull) const { return *isNull ? "(null)" : s; }
};

// The server object with its logs recorded, the project dictionary and a clients table, and
// rexit built on them (as ServerInit builds it).
class ExitWorld {
public:
    // The log file is opened and the logger and sink are attached before configure, so messages
    // from loading the settings are already recorded.
    explicit ExitWorld(const std::vector<std::string>& settings = {}) {
        server = std::make_unique<UDPServerMgr>("exittest", "exittest-session", 0);
        catalogueLogPath = dir.path() + "/catalogue.log";
        logger.openLogfile(catalogueLogPath.c_str());
        server->SetMessageLogger(&logger);
        server->LogStream().manage(&sink);
        configure(settings);

        dict = std::make_unique<FileDictionary>(std::string(RAD_SOURCE_DIR) + "/raddb/dictionary",
                                                dictLog);
        // Each load is expected to return 1.
        EXPECT_EQ(dict->load(), 1);
        // The previous global is kept so the destructor can put it back.
        savedDictionary = dictionary;
        dictionary = dict.get();

        // Two NAS entries, one per line; client() finds them again by address.
        const std::string clientsFile =
            dir.write("clients",
                      "192.0.2.7   nas-west   0  west-nas   secret-west  Y Y 2352\n"
                      "198.51.100.9 nas-east  0  east-nas   secret-east  Y Y 9\n");
        table = std::make_unique<FileClients>(clientsFile.c_str(), dictLog);
        EXPECT_EQ(table->load(), 1);
        savedClients = clients;
        clients = table.get();

        // Storage is initialised before RadiusExit is built, because the exit is constructed with
        // it.
        EXPECT_EQ(storage.Initialize(server->Resources(), server->LogStream()), 1);
        exit = std::make_unique<RadiusExit>(server.get(), storage);
        savedExit = rexit;
        rexit = exit.get();
    }
    // Globals are restored first, and the exit is destroyed while the sink and log file are still
    // attached.
    ~ExitWorld() {
        rexit = savedExit;
        clients = savedClients;
        dictionary = savedDictionary;
        exit.reset();
        server->LogStream().unmanage(&sink);
        logger.closeLogfile();
    }
    // One instance owns the swapped globals; a copy would restore them a second time.
    ExitWorld(const ExitWorld&) = delete;
    ExitWorld& operator=(const ExitWorld&) = delete;

    // Sets keys as "-Skey:value" on the command line would.
    void configure(const std::vector<std::string>& settings) {
        // Example: {"a:1"} becomes the single word "-Sa:1" after the program name "exittest".
        std::vector<std::string> words;
        for (const auto& s : settings) words.push_back("-S" + s);
        Argv argv("exittest", words);
        // Can be called again after construction to change settings on the same server.
        server->Resources().loadConfig(argv.argc(), argv.argv());
    }

    std::string serverLog() const { return sink.all(); }
    std::string catalogueLog() {
        // Flushing first makes messages still buffered in the logger appear in the file that is
        // read.
        logger.flush();
        return readFile(catalogueLogPath);
    }
    const ClientEntry* client(const char* address) const {
        uint32_t a = 0;
        return inet::ipv4FromText(address, a) ? clients->findByAddress(a) : nullptr;
    }

    // Members are built in this order and destroyed in reverse, so the directory exists before the
    // constructor writes into it, and the server is destroyed before the logger, sink and
    // dictionary log it refers to.
    TempDir dir;
    std::ostringstream dictLog;
    RecordingSink sink;
    MessageLogger logger;
    std::string catalogueLogPath;
    std::unique_ptr<UDPServerMgr> server;
    std::unique_ptr<FileDictionary> dict;
    std::unique_ptr<FileClients> table;
    RadiusStorage storage;
    std::unique_ptr<RadiusExit> exit;

private:
    // The globals in place before construction, restored by the destructor.
    Dictionary* savedDictionary = nullptr;
    Clients* savedClients = nullptr;
    RadiusExit* savedExit = nullptr;
};

// A packet to send, built attribute by attribute.
inline std::unique_ptr<RadiusPacket> makePacket(uint32_t code, char identifier, char authFill) {
    auto p = std::make_unique<RadiusPacket>(nullptr, 0, 1);
    // The 16-byte authenticator is authFill repeated.
    std::string auth(16, authFill);
    p->setPacketHeader(code, identifier, auth.data());
    return p;
}

inline void addString(RadiusPacket& p, uint32_t code, const std::string& value) {
    // Uses the global dictionary, so an ExitWorld must be alive while packets are built.
    p.attributes.insert(
        ValuePair::makeVP(*dictionary, code, value.data(), uint32_t(value.size()), 0, 0, 1));
}

inline void addInteger(RadiusPacket& p, uint32_t code, uint32_t value) {
    p.attributes.insert(ValuePair::makeVP(*dictionary, code, value, 0, 0, 1));
}

// A request as the dispatcher holds it: encoded, then decoded from its own bytes.
inline std::unique_ptr<RadiusPacket> makeRequest(
    uint32_t code, char identifier, const std::vector<std::pair<uint32_t, std::string>>& strings,
    const std::vector<std::pair<uint32_t, uint32_t>>& ints = {}) {
    // A fixed authenticator fill, so requests built with the same code, identifier and attributes
    // encode to the same bytes.
    auto built = makePacket(code, identifier, '\x42');
    for (const auto& [c, v] : strings) addString(*built, c, v);
    for (const auto& [c, v] : ints) addInteger(*built, c, v);
    // Packs the attributes to wire form; the bytes are then copied into a second packet that
    // decodes them, so the request looks like one received from the network.
    built->packAttributes();
    const uint32_t n = built->getPacketLength();
    char* copy = new char[n];
    std::memcpy(copy, built->getPayload(), n);
    auto p = std::make_unique<RadiusPacket>(copy, n, 1);
    // The decoding log is discarded.
    std::ostringstream log;
    p->unpackAttributes(*dictionary, log, 0);
    return p;
}

// Payload up to the header's packet length, for comparing with what an exit saw or wrote.
inline std::string bytesOf(const RadiusPacket& p) {
    return std::string(p.getPayload(), p.getPacketLength());
}

}  // namespace exittest

#endif
