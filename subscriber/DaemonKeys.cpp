#include "DaemonKeys.h"

const DaemonKey* daemonKey(std::string_view name) {
    for (const DaemonKey& k : daemonKeys)
        if (name == k.name) return &k;
    return nullptr;
}
