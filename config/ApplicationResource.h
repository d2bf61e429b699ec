// The configuration handle the rest of the system holds. Register defaults, load once (and
// again on reload), then read keys:
//
//   ApplicationResource res;
//   res.setApplicationName("radiusd");
//   res.addDefault("port", 'p', 1, "1812");
//   res.loadConfig(argc, argv);
//   int port = res.getResource("port").asInt();
//
// Copies and assignments share one manager; it lives until the last handle on it is gone.
#ifndef CONFIG_APPLICATIONRESOURCE_H
#define CONFIG_APPLICATIONRESOURCE_H

#include <iosfwd>
#include <memory>

#include "configMgr.h"
#include "lispObject.h"

class ApplicationResource {
public:
    ApplicationResource();  // its own manager, empty application name and group
    ApplicationResource(const ApplicationResource& other) = default;
    ApplicationResource& operator=(const ApplicationResource& other) = default;
    ~ApplicationResource() = default;

    // Registers "application-name", "config-file" (letter C) and "defaults-file" for name.
    void setApplicationName(const char* name);
    // A built-in default: letter 0 for none; takesArgument 0 makes it a switch. Gives 1.
    int addDefault(const char* name, char letter, char takesArgument, const char* value);
    int addDefault(const char* name, const char* value);
    // Defaults, defaults files, the command line and the configuration files. Gives 1.
    int loadConfig(int argc, char** argv);
    // The resource's value (shared), or NIL when there is none of that exact name.
    lispObject getResource(const char* name) const;
    void dumpResources(std::ostream& os) const;
    void dumpDefaults(std::ostream& os) const;

    configMgr& getManager() const { return *manager; }

private:
    std::shared_ptr<configMgr> manager;
};

// A user exit's timeout key: a whole number of seconds, blanks around it allowed. Anything
// else, "5s" too, is 0: no alarm. The exit call and the supervisor's stop grace both read
// the key through this.
int exitTimeoutSeconds(const ApplicationResource& res, const char* key);

#endif
