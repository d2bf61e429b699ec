// Collections of RWCollectable pointers. Every collection owns what it holds: its destructor
// deletes the elements. clear() lets go of them without deleting, for a collection that only
// borrowed its elements. Lookups ask each element whether it isEqual to the probe, in
// insertion order, and give the first such element as a borrowed pointer, or null.
#ifndef PLATFORM_COLLECTIONS_H
#define PLATFORM_COLLECTIONS_H

#include <cstddef>
#include <unordered_map>
#include <vector>

#include "Collectable.h"
#include "RWCString.h"

// An ordered, owning sequence; the common body of the list and the ordered vector.
class RWCollection : public RWCollectable {
public:
    RWCollection() = default;
    RWCollection(const RWCollection&) = delete;
    RWCollection& operator=(const RWCollection&) = delete;
    ~RWCollection() override { clearAndDestroy(); }

    virtual RWCollectable* insert(RWCollectable* c);  // appends; gives c
    RWCollectable* append(RWCollectable* c) { return RWCollection::insert(c); }
    RWCollectable* prepend(RWCollectable* c);
    virtual RWCollectable* find(const RWCollectable* probe) const;
    bool contains(const RWCollectable* probe) const { return find(probe) != nullptr; }
    // Takes the first element equal to probe out of the collection and gives it (not deleted).
    virtual RWCollectable* remove(const RWCollectable* probe);
    // Takes out exactly this element (by address); true when it was there.
    bool removeReference(const RWCollectable* element);
    void removeAndDestroy(const RWCollectable* probe) { delete remove(probe); }
    RWCollectable* get();  // takes out the first element, or null

    size_t entries() const { return items_.size(); }
    bool isEmpty() const { return items_.empty(); }
    RWCollectable* first() const { return items_.empty() ? nullptr : items_.front(); }
    RWCollectable* last() const { return items_.empty() ? nullptr : items_.back(); }
    RWCollectable* at(size_t i) const { return i < items_.size() ? items_[i] : nullptr; }
    RWCollectable* operator[](size_t i) const { return at(i); }

    virtual void clear() { items_.clear(); }
    void clearAndDestroy();

    using const_iterator = std::vector<RWCollectable*>::const_iterator;
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

protected:
    std::vector<RWCollectable*> items_;
};

class RWSlistCollectables : public RWCollection {};
class RWOrdered : public RWCollection {};

// A set: lookups go by hash(), then isEqual, visiting one hash chain in insertion order;
// insert refuses an element equal to one already held and gives null for it.
class RWSet : public RWCollection {
public:
    RWCollectable* insert(RWCollectable* c) override;
    RWCollectable* find(const RWCollectable* probe) const override;
    RWCollectable* remove(const RWCollectable* probe) override;
    void clear() override;

private:
    std::unordered_map<unsigned, std::vector<RWCollectable*>> chains_;
};

// A collectable text, as the command line's operands are kept.
class RWCollectableString : public RWCollectable, public RWCString {
public:
    using RWCString::RWCString;
    RWCollectableString() = default;
    RWCollectableString(const RWCString& s) : RWCString(s) {}
    RWClassID isA() const override;
    RWCollectable* newSpecies() const override { return new RWCollectableString; }
    RWCollectable* copy() const override { return new RWCollectableString(*this); }
    bool isEqual(const RWCollectable* other) const override;
    unsigned hash() const override { return RWCString::hash(); }
    int compareTo(const RWCollectable* other) const override;
    void saveGuts(RWvostream& out) const override;
    void restoreGuts(RWvistream& in) override;
};

#endif
