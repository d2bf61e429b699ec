#include "StorageSettings.h"

#include "ApplicationResource.h"

RWCString settingText(const ApplicationResource& resources, const char* key) {
    lispObject value = resources.getResource(key);
    return RWCString(static_cast<const RWCString&>(value));
}

bool settingOn(const ApplicationResource& resources, const char* key) {
    lispObject value = resources.getResource(key);
    return static_cast<int>(value) != 0;
}
