// Configuration values: NIL, an atom (a text) or a list of values, like an s-expression.
// A lispObject is a cheap handle on a reference-counted lispObjectShell node; handles share
// nodes and take a private copy only before changing one (copy-on-write).
#ifndef CONFIG_LISPOBJECT_H
#define CONFIG_LISPOBJECT_H

#include <iosfwd>
#include <string_view>

#include "Collectable.h"
#include "Collections.h"
#include "RWCString.h"

class RWvistream;
class RWvostream;
class RWFile;

enum class YesNoWord { Yes, No, Neither };
// The one reading of a yes/no word, case aside: y, t, yes, true are yes; n, f, no, nil, false
// are no; any other text (a number included) is neither.
YesNoWord yesNoWord(std::string_view text);

class lispObjectShell : public RWCollectable {
public:
    lispObjectShell();                         // NIL
    explicit lispObjectShell(RWCString text);  // an unquoted atom
    lispObjectShell(const lispObjectShell& other);
    lispObjectShell& operator=(const lispObjectShell& other);
    ~lispObjectShell() override;

    // Appends p as the last element; throws RWxmsg when p is this node or contains it.
    void insert(lispObjectShell* p);
    void insert(RWCString text);  // appends a new unquoted atom
    int entries() const;
    // Element i of a list, or this node itself for an atom, NIL or an index out of range.
    const lispObjectShell* operator[](int i) const;
    // True when node occurs anywhere below this list.
    bool inRecursiveList(const lispObjectShell* node) const;

    void incReferenceCount() { ++referenceCount; }
    void decReferenceCount();  // deletes the node at 0
    int getReferenceCount() const { return referenceCount; }
    void clearIt();  // releases the elements and becomes NIL

    void printAsList(std::ostream& os, int level) const;
    static RWCString reEscapeIt(const RWCString& text, int quoted);
    static int boolify(const RWCString& text);

    bool isNull() const { return null != 0; }
    bool isAtom() const { return atom != 0; }
    int getQuoted() const { return quoted; }
    void setQuoted(int q) { quoted = q ? 1 : 0; }
    // An atom's text, or a list's printed form (made when first asked for).
    const RWCString& getText() const;

    operator const RWCString&() const;
    operator const char*() const;
    operator int() const;
    operator float() const;
    operator double() const;

    RWCollectable* newSpecies() const override;
    RWCollectable* copy() const override;
    RWClassID isA() const override;
    unsigned binaryStoreSize() const override;
    int compareTo(const RWCollectable* other) const override;
    unsigned hash() const override;
    bool isEqual(const RWCollectable* other) const override;
    void restoreGuts(RWFile& f) override;
    void restoreGuts(RWvistream& in) override;
    void saveGuts(RWFile& f) const override;
    void saveGuts(RWvostream& out) const override;

    friend std::ostream& operator<<(std::ostream& os, const lispObjectShell& node);
    friend class lispObject;

private:
    void copyFrom(const lispObjectShell& other);
    void printElement(std::ostream& os, int level) const;

    lispObjectShell* self;
    int null;
    int quoted;
    int referenceCount;
    RWOrdered children;  // elements, each holding one reference; never deleted by the collection
    int atom;
    // An atom's text, or a list's printed form. A list's form is printed only when asked for:
    // keeping it current on every insert would hold a copy of each element's text in every
    // list around it.
    mutable RWCString text;
    mutable bool textStale = false;
};

class lispObject : public RWCollectable {
public:
    lispObject();                  // NIL
    lispObject(const char* text);  // an unquoted atom
    lispObject(const RWCString& text);
    lispObject(const lispObject& other);               // shares other's node
    explicit lispObject(lispObjectShell* node);        // shares node
    explicit lispObject(const lispObjectShell* node);  // a private copy of node
    ~lispObject() override;

    lispObject& operator=(const lispObject& other);
    lispObject& operator=(const char* text);
    lispObject& operator=(const RWCString& text);

    void insert(lispObject* value);
    void insert(const lispObject& value);  // also takes temporaries: never a text conversion
    void insert(RWCString text);
    int entries() const;
    // A handle on a copy of element i, or a copy of the whole value when there is no such element.
    lispObject operator[](int i) const;
    bool isAtom() const;
    bool isNull() const;

    void setQuoted();
    void setUnQuoted();
    int getQuoted() const;

    // The conversions hand out references into the node: they stay valid only while some
    // handle holds it. Prefer the by-value helpers below.
    operator const RWCString&() const;
    operator const char*() const;
    operator int() const;
    operator float() const;
    operator double() const;

    // By-value conversions that cannot dangle.
    RWCString asString() const { return static_cast<const RWCString&>(*node); }
    int asInt() const { return static_cast<int>(*node); }
    double asDouble() const { return static_cast<double>(*node); }
    // A yes/no setting: true for a positive number or a yes word, false for 0 or a no word,
    // fallback for anything that is not a valid value.
    bool asBool(bool fallback = false) const;

    bool operator==(const lispObject& other) const;
    bool operator!=(const lispObject& other) const { return !(*this == other); }

    void printAsList(std::ostream& os) const;
    const lispObjectShell* getNode() const { return node; }

    RWCollectable* newSpecies() const override;
    RWCollectable* copy() const override;
    RWClassID isA() const override;
    unsigned binaryStoreSize() const override;
    int compareTo(const RWCollectable* other) const override;
    unsigned hash() const override;
    bool isEqual(const RWCollectable* other) const override;
    void restoreGuts(RWFile& f) override;
    void restoreGuts(RWvistream& in) override;
    void saveGuts(RWFile& f) const override;
    void saveGuts(RWvostream& out) const override;

    friend std::ostream& operator<<(std::ostream& os, const lispObject& value);

private:
    void unshare();

    lispObjectShell* node;
};

std::ostream& operator<<(std::ostream& os, const lispObject* value);

#endif
