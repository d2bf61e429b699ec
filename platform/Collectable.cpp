#include "Collectable.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "VStream.h"

RWCollectable* RWCollectable::newSpecies() const { return rwCreate(isA()); }
RWCollectable* RWCollectable::copy() const { return nullptr; }

int RWCollectable::compareTo(const RWCollectable* other) const {
    const std::less<const RWCollectable*> less;
    if (this == other) return 0;
    return less(this, other) ? -1 : 1;
}

unsigned RWCollectable::hash() const {
    return static_cast<unsigned>(std::hash<const void*>{}(this));
}

namespace {
struct Registry {
    std::vector<std::pair<std::string, RWUserCreator>> classes;  // index + 1 is the class id
};
Registry& registry() {
    static Registry r;
    return r;
}
}  // namespace

RWClassID rwRegisterClass(const char* name, RWUserCreator creator) {
    auto& classes = registry().classes;
    for (size_t i = 0; i < classes.size(); ++i) {
        if (classes[i].first == name) {
            if (creator) classes[i].second = creator;
            return static_cast<RWClassID>(i + 1);
        }
    }
    classes.emplace_back(name, creator);
    return static_cast<RWClassID>(classes.size());
}

RWClassID rwClassId(const char* name) {
    const auto& classes = registry().classes;
    for (size_t i = 0; i < classes.size(); ++i)
        if (classes[i].first == name) return static_cast<RWClassID>(i + 1);
    return RW_COLLECTABLE_ID;
}

const char* rwClassName(RWClassID id) {
    const auto& classes = registry().classes;
    if (id == 0 || id > classes.size()) return nullptr;
    return classes[id - 1].first.c_str();
}

RWCollectable* rwCreate(RWClassID id) {
    const auto& classes = registry().classes;
    if (id == 0 || id > classes.size() || !classes[id - 1].second) return nullptr;
    return classes[id - 1].second();
}

RWCollectable* rwCreate(const char* name) { return rwCreate(rwClassId(name)); }

void rwSaveObject(RWvostream& out, const RWCollectable* object) {
    const char* name = object ? rwClassName(object->isA()) : nullptr;
    out.putString(name ? name : "");
    if (name) object->saveGuts(out);
}

RWCollectable* rwRestoreObject(RWvistream& in) {
    RWCString name;
    if (!in.getString(name) || name.empty()) return nullptr;
    RWCollectable* object = rwCreate(name.c_str());
    if (!object) return nullptr;
    object->restoreGuts(in);
    if (!in.good()) {
        delete object;
        return nullptr;
    }
    return object;
}
