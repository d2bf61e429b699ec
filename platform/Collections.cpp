#include "Collections.h"

#include <algorithm>

#include "VStream.h"

RWCollectable* RWCollection::insert(RWCollectable* c) {
    items_.push_back(c);
    return c;
}

RWCollectable* RWCollection::prepend(RWCollectable* c) {
    items_.insert(items_.begin(), c);
    return c;
}

RWCollectable* RWCollection::find(const RWCollectable* probe) const {
    for (RWCollectable* c : items_)
        if (c->isEqual(probe)) return c;
    return nullptr;
}

RWCollectable* RWCollection::remove(const RWCollectable* probe) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
        if ((*it)->isEqual(probe)) {
            RWCollectable* c = *it;
            items_.erase(it);
            return c;
        }
    }
    return nullptr;
}

bool RWCollection::removeReference(const RWCollectable* element) {
    auto it = std::find(items_.begin(), items_.end(), element);
    if (it == items_.end()) return false;
    items_.erase(it);
    return true;
}

RWCollectable* RWCollection::get() {
    if (items_.empty()) return nullptr;
    RWCollectable* c = items_.front();
    items_.erase(items_.begin());
    return c;
}

void RWCollection::clearAndDestroy() {
    // Take the elements out first: a destructor that looks at this collection sees it empty.
    std::vector<RWCollectable*> doomed;
    doomed.swap(items_);
    clear();
    for (RWCollectable* c : doomed) delete c;
}

RWCollectable* RWSet::insert(RWCollectable* c) {
    auto& chain = chains_[c->hash()];
    for (RWCollectable* e : chain)
        if (e->isEqual(c)) return nullptr;
    chain.push_back(c);
    items_.push_back(c);
    return c;
}

RWCollectable* RWSet::find(const RWCollectable* probe) const {
    auto it = chains_.find(probe->hash());
    if (it == chains_.end()) return nullptr;
    for (RWCollectable* e : it->second)
        if (e->isEqual(probe)) return e;
    return nullptr;
}

RWCollectable* RWSet::remove(const RWCollectable* probe) {
    auto it = chains_.find(probe->hash());
    if (it == chains_.end()) return nullptr;
    auto& chain = it->second;
    for (auto e = chain.begin(); e != chain.end(); ++e) {
        if ((*e)->isEqual(probe)) {
            RWCollectable* c = *e;
            chain.erase(e);
            if (chain.empty()) chains_.erase(it);
            items_.erase(std::find(items_.begin(), items_.end(), c));
            return c;
        }
    }
    return nullptr;
}

void RWSet::clear() {
    chains_.clear();
    items_.clear();
}

RWClassID RWCollectableString::isA() const {
    static const RWClassID id = rwRegisterClass("RWCollectableString", []() -> RWCollectable* {
        return new RWCollectableString;
    });
    return id;
}

bool RWCollectableString::isEqual(const RWCollectable* other) const {
    auto* s = dynamic_cast<const RWCollectableString*>(other);
    return s && static_cast<const RWCString&>(*s) == static_cast<const RWCString&>(*this);
}

int RWCollectableString::compareTo(const RWCollectable* other) const {
    auto* s = dynamic_cast<const RWCollectableString*>(other);
    return s ? RWCString::compareTo(*s) : RWCollectable::compareTo(other);
}

void RWCollectableString::saveGuts(RWvostream& out) const { out.putString(*this); }
void RWCollectableString::restoreGuts(RWvistream& in) { in.getString(*this); }
