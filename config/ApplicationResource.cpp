/*
 * Wraps one configMgr, created with an empty name and group and shared by copies of the handle.
 * setApplicationName and addDefault register built-in defaults at PriorityBuiltInDefault.
 * loadConfig then passes argc and argv to the manager, and getResource reads the values back.
 * exitTimeoutSeconds reads one resource as a count of seconds.
 */
#include "ApplicationResource.h"

#include <charconv>

ApplicationResource::ApplicationResource() : manager(std::make_shared<configMgr>("", "")) {}

void ApplicationResource::setApplicationName(const char* name) {
    const RWCString app(name);
    manager->setApplicationName(app);
    manager->addDefault("application-name", 0, 1, lispObject(app), PriorityBuiltInDefault, "");
    // The file name is derived from the application name: "radiusd" gives "radiusd.cf". Letter C
    // lets the command line override it.
    manager->addDefault("config-file", 'C', 1, lispObject(app + ".cf"), PriorityBuiltInDefault, "");
    manager->addDefault("defaults-file", 0, 1, lispObject(app + ".defaults"),
                        PriorityBuiltInDefault, "");
}

int ApplicationResource::addDefault(const char* name, char letter, char takesArgument,
                                    const char* value) {
    manager->addDefault(name, letter, takesArgument, lispObject(value), PriorityBuiltInDefault, "");
    return 1;
}

int ApplicationResource::addDefault(const char* name, const char* value) {
    return addDefault(name, 0, 1, value);
}

int ApplicationResource::loadConfig(int argc, char** argv) {
    manager->loadConfig(argc, argv);
    return 1;
}

lispObject ApplicationResource::getResource(const char* name) const {
    // A null name is looked up as the empty string.
    return manager->getResourceInt(std::string_view(name ? name : ""));
}

void ApplicationResource::dumpResources(std::ostream& os) const { manager->dumpResources(os); }
void ApplicationResource::dumpDefaults(std::ostream& os) const { manager->dumpDefaults(os); }

int exitTimeoutSeconds(const ApplicationResource& res, const char* key) {
    const RWCString s = res.getResource(key).asString();
    const char* first = s.data();
    const char* last = first + s.size();
    while (first < last && (*first == ' ' || *first == '\t')) ++first;
    while (last > first && (last[-1] == ' ' || last[-1] == '\t')) --last;
    int v = 0;
    // Parsing must take the whole trimmed text. " 12 " gives 12, but "5s" stops at 's' so end !=
    // last and the result is 0. A blank value or one out of int range also gives 0.
    auto [end, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || end != last || first == last) return 0;
    return v;
}
