/*
 * Implements configuration values as reference-counted tree nodes (lispObjectShell) reached
 * through copy-on-write handles (lispObject). A node holds one reference on each child and deletes
 * itself when its count reaches zero. Handle mutators call unshare first, so a node with other
 * holders is shallow-copied before it changes. A list's printed text is cached and rebuilt lazily
 * after inserts, and insert refuses any element that would make a node contain itself. Both
 * classes are registered with the RW persistence layer at start-up and save or restore themselves
 * through saveGuts and restoreGuts, with restore nesting capped per thread.
 */
#include "lispObject.h"

#include <cerrno>
#include <cfloat>
#include <charconv>
#include <climits>
#include <cstring>
#include <ostream>
#include <sstream>
#include <unordered_set>
#include <vector>

#include "Ascii.h"
#include "RWxmsg.h"
#include "VStream.h"

namespace {

// Registration runs once, on the first call: the language makes initialization of a function-local
// static happen exactly once, even when threads call at the same time.
RWClassID shellClassId() {
    static const RWClassID id =
        rwRegisterClass("lispObjectShell", []() -> RWCollectable* { return new lispObjectShell; });
    return id;
}

RWClassID handleClassId() {
    static const RWClassID id =
        rwRegisterClass("lispObject", []() -> RWCollectable* { return new lispObject; });
    return id;
}

// Registered at start-up, so a stream can be restored before any value was made.
[[maybe_unused]] const RWClassID registeredShell = shellClassId();
[[maybe_unused]] const RWClassID registeredHandle = handleClassId();

// sizeof counts the terminating NUL, hence the minus one; binaryStoreSize adds this length once
// for each object saved through rwSaveObject.
constexpr unsigned kShellClassNameLength =
    sizeof "lispObjectShell" - 1;  // as rwSaveObject writes it
// Past this nesting depth a restoring node reads no children, which bounds the recursion through
// rwRestoreObject.
constexpr int kMaxRestoreDepth = 256;
// Kept per thread, so restores running on different threads count their nesting separately.
thread_local int restoreDepth = 0;

// The cast is unchecked because every path that fills children (insert, copyFrom, restoreGuts
// after its dynamic_cast) puts only lispObjectShell nodes there.
const lispObjectShell* childAt(const RWOrdered& children, size_t i) {
    return static_cast<const lispObjectShell*>(children.at(i));
}

// An empty text passes. Example: "-12" with allowed "-" passes, while "1e3" fails on the 'e'.
bool allOf(const RWCString& text, const char* allowed) {
    for (char c : text)  // a NUL would match strchr's terminator
        if (!ascii::isDigit(c) && (c == '\0' || std::strchr(allowed, c) == nullptr)) return false;
    return true;
}

// atoi over a text of digits and '-': the leading number, 0 when there is none; a number
// outside int is not a valid value.
int leadingInt(const RWCString& text) {
    const char* first = text.data();
    const char* last = first + text.size();
    int value = 0;
    // from_chars reads a leading '-' and digits and stops at the first other character. Example:
    // "12-3" gives 12, "-" gives 0, and a value too large for int gives -1.
    auto [ptr, ec] = std::from_chars(first, last, value);
    // Out of range becomes -1, the same value operator int gives for an unreadable word, so
    // callers see a single invalid marker.
    if (ec == std::errc::result_out_of_range) return -1;
    if (ec != std::errc()) return 0;
    (void)ptr;
    return value;
}

// atof over a text of digits, '.' and '-', without the locale's decimal point.
double leadingDouble(const RWCString& text) {
    const char* first = text.data();
    const char* last = first + text.size();
    double value = 0.0;
    // Fixed format reads no exponent and ignores the locale. Example: "1.5-2" gives 1.5, and "."
    // fails to parse and gives 0.0.
    auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::fixed);
    if (ec == std::errc::result_out_of_range) return -1.0;
    if (ec != std::errc()) return 0.0;
    (void)ptr;
    return value;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// lispObjectShell

lispObjectShell::lispObjectShell() : self(this), null(1), quoted(0), referenceCount(1), atom(1) {}

lispObjectShell::lispObjectShell(RWCString t)
    : self(this), null(0), quoted(0), referenceCount(1), atom(1), text(std::move(t)) {}

// Starts as an empty NIL with its own count of 1, then takes other's state. Children are shared
// rather than cloned, and each gains one reference.
lispObjectShell::lispObjectShell(const lispObjectShell& other)
    : RWCollectable(other), self(this), null(1), quoted(0), referenceCount(1), atom(1) {
    copyFrom(other);
}

lispObjectShell& lispObjectShell::operator=(const lispObjectShell& other) {
    if (this == &other) return *this;
    // Copying a list that holds this node into it would make the node contain itself.
    if (other.inRecursiveList(this)) throw RWxmsg("lispObject: would cause loop");
    // Take the new elements before letting go of the old ones: other may live below this node.
    lispObjectShell copy(other);
    // clearIt releases the old children only after copy holds its own references, so a node shared
    // with other cannot reach 0 and be deleted in between.
    clearIt();
    copyFrom(copy);
    return *this;  // the reference count stays: the handles that share this node still do
}

// The copy is shallow: each child of other gains a reference and is appended, so copying a deep
// list costs one pass over its top level. It appends, so callers clear first.
void lispObjectShell::copyFrom(const lispObjectShell& other) {
    null = other.null;
    quoted = other.quoted;
    atom = other.atom;
    text = other.text;
    // The cached form's state comes along, so a list's text is reprinted later only if other's
    // text was stale.
    textStale = other.textStale;
    for (RWCollectable* c : other.children) {
        auto* child = static_cast<lispObjectShell*>(c);
        child->incReferenceCount();
        children.insert(child);
    }
}

lispObjectShell::~lispObjectShell() { clearIt(); }

void lispObjectShell::clearIt() {
    // The release loop runs over a snapshot of the pointers taken after the list is emptied,
    // because a release may delete a child and run that child's own clearIt.
    std::vector<RWCollectable*> doomed(children.begin(), children.end());
    children.clear();
    for (RWCollectable* c : doomed) static_cast<lispObjectShell*>(c)->decReferenceCount();
    null = 1;
    atom = 1;
    text.clear();
    textStale = false;
}

// Every constructor starts the count at 1 for the creator. Because the node deletes itself, it
// must have been created with new.
void lispObjectShell::decReferenceCount() {
    if (--referenceCount == 0) delete this;
}

// Checks only what lies below this node, never the node itself. Example: for L = (A (B)) and node
// B, the walk pops L, pushes (B), pops it and finds B among its children.
bool lispObjectShell::inRecursiveList(const lispObjectShell* node) const {
    // Iterative, with a visited set: shared sub-lists are searched once, and depth costs no stack.
    std::vector<const lispObjectShell*> pending{this};
    std::unordered_set<const lispObjectShell*> seen;
    while (!pending.empty()) {
        const lispObjectShell* list = pending.back();
        pending.pop_back();
        if (list->atom) continue;
        for (RWCollectable* c : list->children) {
            const auto* child = static_cast<const lispObjectShell*>(c);
            if (child == node) return true;
            // Atoms are never pushed because they contain nothing; the seen set keeps a shared
            // sub-list from being walked twice.
            if (!child->atom && seen.insert(child).second) pending.push_back(child);
        }
    }
    return false;
}

void lispObjectShell::insert(lispObjectShell* p) {
    // Both checks run before anything changes, so a throw leaves the node as it was.
    if (p == this) throw RWxmsg("lispObject: cannot insert self into self");
    if (p->inRecursiveList(this)) throw RWxmsg("lispObject: would cause loop");
    null = 0;
    if (atom) text.clear();  // an atom's own text does not survive becoming a list
    atom = 0;
    // This reference belongs to the list; the caller keeps its own.
    p->incReferenceCount();
    children.insert(p);
    // Reprinting is deferred until getText is called, so a run of inserts costs no printing.
    textStale = true;
}

// text is mutable so that a const read can store the printed list. An atom's text is returned as
// it is.
const RWCString& lispObjectShell::getText() const {
    if (!atom && textStale) {
        std::ostringstream os;
        printAsList(os, 0);
        text = os.str();
        textStale = false;
    }
    return text;
}

// The new atom starts with a count of 1. insert adds the list's reference, and the decrement below
// leaves the list as its only holder. On a throw, the same decrement deletes the atom.
void lispObjectShell::insert(RWCString t) {
    null = 0;
    auto* element = new lispObjectShell(std::move(t));
    try {
        insert(element);
    } catch (...) {
        element->decReferenceCount();
        throw;
    }
    element->decReferenceCount();
}

// An atom or NIL counts as one element.
int lispObjectShell::entries() const { return atom ? 1 : static_cast<int>(children.entries()); }

// A negative or out-of-range index returns the node itself instead of throwing.
const lispObjectShell* lispObjectShell::operator[](int i) const {
    if (!atom && i >= 0 && static_cast<size_t>(i) < children.entries())
        return childAt(children, static_cast<size_t>(i));
    return this;
}

void lispObjectShell::printElement(std::ostream& os, int level) const {
    // A NIL element inside a list prints nothing, leaving only its separating space.
    if (null) return;
    if (atom)
        os << reEscapeIt(text, quoted);
    else
        printAsList(os, level);
}

// Example: a list of atoms a and b prints "( a b ) ", with every element followed by a space.
// level is passed down unchanged.
void lispObjectShell::printAsList(std::ostream& os, int level) const {
    os << "( ";
    for (RWCollectable* c : children) {
        static_cast<const lispObjectShell*>(c)->printElement(os, level);
        os << " ";
    }
    os << ") ";
}

// Emits the seven C control escapes by name and any other byte outside space to tilde as \x with
// two uppercase hex digits (byte 0x1B becomes \x1B). When q is set, the result is wrapped in
// double quotes.
RWCString lispObjectShell::reEscapeIt(const RWCString& t, int q) {
    static const char digits[] = "0123456789ABCDEF";
    RWCString out;
    if (q) out += '"';
    for (char ch : t) {
        const unsigned char b = static_cast<unsigned char>(ch);
        switch (b) {
        case 0x07: out += "\\a"; continue;
        case 0x08: out += "\\b"; continue;
        case 0x0C: out += "\\f"; continue;
        case 0x0A: out += "\\n"; continue;
        case 0x0D: out += "\\r"; continue;
        case 0x09: out += "\\t"; continue;
        case 0x0B: out += "\\v"; continue;
        default: break;
        }
        if (b >= 0x20 && b <= 0x7E) {
            out += ch;
        } else {
            out += "\\x";
            // The high nibble comes first, then the low one.
            out += digits[b >> 4];
            out += digits[b & 0x0F];
        }
    }
    if (q) out += '"';
    return out;
}

// Yes words are tried before no words, both ignoring case. Example: "NIL" is No, and "2" is
// Neither.
YesNoWord yesNoWord(std::string_view text) {
    for (const char* w : {"y", "t", "yes", "true"})
        if (ascii::equalsIgnoreCase(text, w)) return YesNoWord::Yes;
    for (const char* w : {"n", "f", "no", "nil", "false"})
        if (ascii::equalsIgnoreCase(text, w)) return YesNoWord::No;
    return YesNoWord::Neither;
}

// Returns 1 or 0 for the digit strings "1" and "0" and for the yes/no words, and -1 otherwise.
// Example: "True" gives 1, and "10" gives -1.
int lispObjectShell::boolify(const RWCString& t) {
    if (t == "1") return 1;
    if (t == "0") return 0;
    switch (yesNoWord(std::string_view(t.data(), t.size()))) {
    case YesNoWord::Yes: return 1;
    case YesNoWord::No: return 0;
    case YesNoWord::Neither: break;
    }
    return -1;
}

// NIL yields one shared empty string; a list yields its printed form.
lispObjectShell::operator const RWCString&() const {
    static const RWCString empty;
    return null ? empty : getText();
}

// The pointer is into the node's text, so it stays valid only while the node lives and does not
// change.
lispObjectShell::operator const char*() const { return null ? "" : getText().c_str(); }

// NIL gives 0 and a list its element count. A number-like atom gives its leading int, and any
// other atom goes through boolify. Example: "42" gives 42, "yes" gives 1, "abc" gives -1, and ""
// passes allOf and gives 0.
lispObjectShell::operator int() const {
    if (null) return 0;
    if (!atom) return entries();
    if (allOf(text, "-")) return leadingInt(text);
    return boolify(text);
}

// Unlike operator int, a word is never read as a boolean. Any atom with characters other than
// digits, '.' and '-' gives -1.0, while "3.5" gives 3.5.
lispObjectShell::operator double() const {
    if (null) return 0.0;
    if (!atom) return entries();
    if (allOf(text, ".-")) return leadingDouble(text);
    return -1.0;
}

lispObjectShell::operator float() const {
    const double d = static_cast<double>(*this);
    // Example: a value such as 1e39 is beyond FLT_MAX and becomes -1.0f instead of infinity.
    if (d > FLT_MAX || d < -FLT_MAX) return -1.0f;  // beyond float: not a valid value
    return static_cast<float>(d);
}

RWCollectable* lispObjectShell::newSpecies() const { return new lispObjectShell; }
RWCollectable* lispObjectShell::copy() const { return new lispObjectShell(*this); }
RWClassID lispObjectShell::isA() const { return shellClassId(); }

// Adds up what saveGuts writes: each child's class name and its own size, this node's text, and
// fixed amounts for the integer fields.
unsigned lispObjectShell::binaryStoreSize() const {
    unsigned childrenSize = 4;  // the element count
    for (RWCollectable* c : children)
        childrenSize += 4 + kShellClassNameLength + c->binaryStoreSize();
    return childrenSize + static_cast<unsigned>(getText().size()) + 4 + 12;
}

// Orders by text alone, so a list compares by its printed form. An object of another class
// compares as 0.
int lispObjectShell::compareTo(const RWCollectable* other) const {
    if (!other || other->isA() != isA()) return 0;
    return getText().compareTo(static_cast<const lispObjectShell*>(other)->getText());
}

// Hashes the same text that compareTo orders by.
unsigned lispObjectShell::hash() const { return getText().hash(); }

// Wraps both nodes in sharing handles so that lispObject::operator== does the comparison. The
// handles add a reference and then drop it, leaving the counts as they were.
bool lispObjectShell::isEqual(const RWCollectable* other) const {
    if (!other || other->isA() != isA()) return false;
    lispObject a(const_cast<lispObjectShell*>(this));
    lispObject b(const_cast<lispObjectShell*>(static_cast<const lispObjectShell*>(other)));
    return a == b;
}

// Fields are written in this order, with children inline, and restoreGuts reads them back in the
// same order.
void lispObjectShell::saveGuts(RWvostream& out) const {
    RWCollectable::saveGuts(out);
    out.putInt32(null);
    out.putInt32(quoted);
    out.putUint32(static_cast<uint32_t>(children.entries()));
    for (RWCollectable* c : children) rwSaveObject(out, c);
    out.putInt32(atom);
    // A list also saves its printed form, which getText reprints first if it is stale.
    out.putString(getText());
}

void lispObjectShell::restoreGuts(RWvistream& in) {
    RWCollectable::restoreGuts(in);
    // Drops any current elements, so restoring into a node that is already in use starts from NIL.
    clearIt();
    // These defaults stand when a read fails: NIL, unquoted, no elements.
    int32_t n = 1, q = 0, a = 1;
    uint32_t count = 0;
    in.getInt32(n);
    in.getInt32(q);
    in.getUint32(count);
    if (restoreDepth < kMaxRestoreDepth) {
        ++restoreDepth;
        for (uint32_t i = 0; i < count && in.good(); ++i) {
            RWCollectable* o = rwRestoreObject(in);
            auto* child = dynamic_cast<lispObjectShell*>(o);
            // An object that is not a shell ends the element loop, so fewer elements than count
            // may remain.
            if (!child) {
                delete o;
                break;
            }
            children.insert(child);  // the new node's one reference now belongs to the list
        }
        --restoreDepth;
    }
    in.getInt32(a);
    RWCString t;
    in.getString(t);
    // Keep the three kinds consistent whatever the stream said.
    quoted = q ? 1 : 0;
    // The kind follows the elements actually restored. Any element makes a list. Otherwise a NIL
    // flag or a cleared atom flag makes NIL, and only in the remaining case is the text kept as an
    // atom. Example: n=0 and a=1 with no elements gives an atom.
    if (!children.isEmpty()) {
        null = 0;
        atom = 0;
        // The list keeps its saved printed form. clearIt left textStale false, so the form is not
        // reprinted.
        text = std::move(t);
    } else if (n || !a) {
        null = 1;
        atom = 1;
    } else {
        null = 0;
        atom = 1;
        text = std::move(t);
    }
}

void lispObjectShell::restoreGuts(RWFile& f) { restoreGuts(static_cast<RWvistream&>(f)); }
void lispObjectShell::saveGuts(RWFile& f) const { saveGuts(static_cast<RWvostream&>(f)); }

// Unlike printElement, NIL prints as NIL, and an atom's text is written without escaping or
// quotes.
std::ostream& operator<<(std::ostream& os, const lispObjectShell& node) {
    if (node.null)
        os << "NIL";
    else if (node.atom)
        os << node.text;
    else
        node.printAsList(os, 0);
    return os;
}

// ---------------------------------------------------------------------------------------------
// lispObject

lispObject::lispObject() : node(new lispObjectShell) {}
lispObject::lispObject(const char* t) : node(new lispObjectShell(RWCString(t))) {}
lispObject::lispObject(const RWCString& t) : node(new lispObjectShell(t)) {}

// Both handles see one node until one of them changes it, which goes through unshare.
lispObject::lispObject(const lispObject& other) : RWCollectable(other), node(other.node) {
    node->incReferenceCount();
}

// A null node gives a fresh NIL. Every constructor, operator= and restoreGuts leave node non-null,
// so no handle ever holds null.
lispObject::lispObject(lispObjectShell* n) : node(n) {
    if (node)
        node->incReferenceCount();
    else
        node = new lispObjectShell;
}

// The copy is new only at the top; the node's children are shared with the original.
lispObject::lispObject(const lispObjectShell* n)
    : node(n ? new lispObjectShell(*n) : new lispObjectShell) {}

lispObject::~lispObject() { node->decReferenceCount(); }

// Incrementing before decrementing keeps a node shared by both handles from reaching 0 in between.
lispObject& lispObject::operator=(const lispObject& other) {
    if (this != &other) {
        other.node->incReferenceCount();
        node->decReferenceCount();
        node = other.node;
    }
    return *this;
}

lispObject& lispObject::operator=(const char* t) { return *this = RWCString(t); }

lispObject& lispObject::operator=(const RWCString& t) {
    // The new node is made before the old one is released, so a throw from new leaves the handle
    // unchanged.
    auto* fresh = new lispObjectShell(t);
    node->decReferenceCount();
    node = fresh;
    return *this;
}

// Copy-on-write. A node with a count of 1 is changed in place. Otherwise this handle takes a
// shallow copy and drops its reference on the shared node. Every mutator calls this first.
void lispObject::unshare() {
    if (node->getReferenceCount() != 1) {
        auto* own = new lispObjectShell(*node);
        node->decReferenceCount();
        node = own;
    }
}

void lispObject::insert(const lispObject& value) {
    lispObject before;  // holds the value as it was when it is inserted into itself
    const lispObject* source = &value;
    // Example: x.insert(x) on the list (a) gives (a (a)). before keeps the old node alive while
    // unshare gives x a copy, and the old node is what gets inserted. Without before, the node
    // would be inserted into itself and throw.
    if (&value == this) {
        before = *this;
        source = &before;
    }
    unshare();
    node->insert(source->node);
}

void lispObject::insert(lispObject* value) {
    // A null pointer inserts nothing.
    if (value) insert(*value);
}

void lispObject::insert(RWCString t) {
    unshare();
    node->insert(std::move(t));
}

int lispObject::entries() const { return node->entries(); }

lispObject lispObject::operator[](int i) const {
    return lispObject(static_cast<const lispObjectShell*>((*node)[i]));
}

bool lispObject::isAtom() const { return node->isAtom(); }
bool lispObject::isNull() const { return node->isNull(); }

void lispObject::setQuoted() {
    // unshare comes first, so other handles on the same node keep their quoting.
    unshare();
    node->quoted = 1;
}

void lispObject::setUnQuoted() {
    unshare();
    node->quoted = 0;
}

int lispObject::getQuoted() const { return node->quoted; }

lispObject::operator const RWCString&() const { return static_cast<const RWCString&>(*node); }
lispObject::operator const char*() const { return static_cast<const char*>(*node); }
lispObject::operator int() const { return static_cast<int>(*node); }
lispObject::operator float() const { return static_cast<float>(*node); }
lispObject::operator double() const { return static_cast<double>(*node); }

// Example: "yes" gives 1 and so true, and "0" gives false. "maybe" gives -1 and so the fallback,
// and a list is true when it has elements.
bool lispObject::asBool(bool fallback) const {
    const int v = asInt();
    if (v > 0) return true;
    if (v == 0) return false;
    return fallback;
}

bool lispObject::operator==(const lispObject& other) const {
    const lispObjectShell* a = node;
    const lispObjectShell* b = other.node;
    if (a->atom != b->atom) return false;
    if (a->atom) return a->text == b->text;
    if (a->null != b->null || a->entries() != b->entries()) return false;
    // List elements compare by node identity, not content, so two lists are equal only when they
    // hold the same child nodes, as copies made by unshare do.
    for (size_t i = 0; i < a->children.entries(); ++i)
        if (a->children.at(i) != b->children.at(i)) return false;
    return true;
}

void lispObject::printAsList(std::ostream& os) const { node->printAsList(os, 0); }

RWCollectable* lispObject::newSpecies() const { return new lispObject; }
RWCollectable* lispObject::copy() const { return new lispObject(*this); }
RWClassID lispObject::isA() const { return handleClassId(); }

unsigned lispObject::binaryStoreSize() const {
    // The handle saves only its node through rwSaveObject, hence one class-name length plus the
    // node's own size.
    return 4 + kShellClassNameLength + node->binaryStoreSize();
}

int lispObject::compareTo(const RWCollectable* other) const {
    if (!other || other->isA() != isA()) return 0;
    // Uses the node's printed text, the same ordering as lispObjectShell::compareTo.
    return node->getText().compareTo(static_cast<const lispObject*>(other)->node->getText());
}

unsigned lispObject::hash() const { return node->hash(); }

bool lispObject::isEqual(const RWCollectable* other) const {
    if (!other || other->isA() != isA()) return false;
    return *this == *static_cast<const lispObject*>(other);
}

void lispObject::saveGuts(RWvostream& out) const {
    RWCollectable::saveGuts(out);
    rwSaveObject(out, node);
}

void lispObject::restoreGuts(RWvistream& in) {
    RWCollectable::restoreGuts(in);
    RWCollectable* o = rwRestoreObject(in);
    auto* restored = dynamic_cast<lispObjectShell*>(o);
    // A stream holding anything other than a shell gives NIL. The old node is released only once
    // the new one is in hand.
    if (!restored) {
        delete o;
        restored = new lispObjectShell;
    }
    node->decReferenceCount();
    node = restored;
}

void lispObject::restoreGuts(RWFile& f) { restoreGuts(static_cast<RWvistream&>(f)); }
void lispObject::saveGuts(RWFile& f) const { saveGuts(static_cast<RWvostream&>(f)); }

std::ostream& operator<<(std::ostream& os, const lispObject& value) { return os << *value.node; }

std::ostream& operator<<(std::ostream& os, const lispObject* value) {
    // A null pointer prints NULL instead of being dereferenced.
    if (!value) return os << "NULL";
    return os << *value;
}
