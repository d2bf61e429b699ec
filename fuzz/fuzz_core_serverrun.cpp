// The datagram hook on arbitrary datagrams from a known client (127.0.0.1), with the real
// start-up over a users file, attribute sets with check, reply and vendor items, and a proxy
// list whose server is the same address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "FLog.h"
#include "Globals.h"
#include "ServerHooks.h"
#include "UDPServerMgr.h"

namespace {

void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct World {
    UDPServerMgr server{"radiusd", "radiusd-session", 1812};
    int sock = -1;
    sockaddr_in self{};
    bool ok = false;

    World() {
        char tmpl[] = "/tmp/fuzz-serverrun-XXXXXX";
        const std::string dir = mkdtemp(tmpl);
        const std::string source = std::filesystem::path(__FILE__).parent_path().parent_path();
        std::filesystem::copy_file(source + "/raddb/dictionary", dir + "/dictionary");
        write(dir + "/clients", "127.0.0.1 localhost 0 loopback xyzzy5461 Y Y 2352\n");
        write(dir + "/proxylist", "proxied.example 127.0.0.1 1812 1813 realmsecret\n");
        write(dir + "/authattributes",
              "2 0 6 P R 1\n2 0 14 P R 192.168.1.3\n2 2352 27 S R http://portal/\n"
              "2 0 61 P C 0\n2 0 30 P C station\n");
        write(dir + "/users.txt", "NEMO@LOCAL\narctangent 0 2 1\nBOB@LOCAL\nbuilder 0 3 0\n");
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            execlp("db5.3_load", "db5.3_load", "-T", "-t", "hash", "-f",
                   (dir + "/users.txt").c_str(), (dir + "/users.db").c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);

        ar = server.Resources();
        registerRadiusDefaults(ar);
        setenv("ZAD_MASTER_CF", "/dev/null", 1);
        setenv("ZAD_MASTER_DEFAULTS", "/dev/null", 1);
        static char name[] = "radiusd";
        static char* argv[] = {name, nullptr};
        ar.loadConfig(1, argv);
        auto set = [](const char* k, const std::string& v) {
            ar.getManager().setResourceInt(k, lispObject(v.c_str()), 0);
        };
        set("raddb-directory", dir);
        set("database", "BerkeleyDB");
        set("users-db-file", "users.db");
        set("default-realm", "LOCAL");
        set("accounting-log-file", "/dev/null");
        set("trace-reply", "yes");
        set("log-all-packets", "yes");
        errlog = &server.LogStream();
        errlog->manage(new FLog(1, "/dev/null", 0, 1000, std::ios::app, 0644, -1, -1, 0, 0));
        // Start-up changes into the raddb directory; libFuzzer reads relative corpus paths.
        const std::string cwd = std::filesystem::current_path();
        const int rc = ServerInit(server);
        if (chdir(cwd.c_str()) != 0) return;
        if (rc != 0) {
            std::fprintf(stderr, "fuzz_core_serverrun: start-up failed with %d in %s\n", rc,
                         dir.c_str());
            return;
        }

        sock = socket(AF_INET, SOCK_DGRAM, 0);
        self.sin_family = AF_INET;
        self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof self;
        bind(sock, reinterpret_cast<sockaddr*>(&self), sizeof self);
        getsockname(sock, reinterpret_cast<sockaddr*>(&self), &len);
        ok = true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* world = new World;
    if (!world->ok || size > UDPPacket::MAX_DATAGRAM) return 0;
    static UDPPacket* packet = new UDPPacket;
    std::memcpy(packet->data, data, size);
    packet->length = int(size);
    packet->sender = world->self;  // the known client answers itself
    ServerRun(world->server, *packet, world->sock);
    char drain[4096];
    while (recv(world->sock, drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
    return 0;
}
