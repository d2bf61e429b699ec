/*
 * Runs configMgrParser over small texts and checks both what it yields and what it prints on
 * standard error. parse() feeds a string through an istringstream into parseFile and hands
 * collect() as the callback, so every name and value the parser reports lands in order in a
 * vector. Standard error is captured around that one call. summary() flattens the entries into one
 * string so a table of cases can compare results with single literals. Later tests reach
 * parseStringVal, parseString, parseIstream, the path form of parseFile and configMgrLexer
 * directly.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ConfigTestUtil.h"
#include "configMgrParser.h"

using cfgtest::str;
using cfgtest::TempDir;

namespace {

// One callback result, kept exactly as the parser passed it.
struct Entry {
    std::string name;
    lispObject value;
};

// Has the parser's callback shape; userData must point to a std::vector<Entry>, and each call
// appends one copy, so the vector keeps the order in which entries were reported.
void collect(void* userData, const RWCString& name, lispObject& value) {
    static_cast<std::vector<Entry>*>(userData)->push_back({name, value});
}

struct Parsed {
    std::vector<Entry> entries;
    // Checked whole, so any extra message fails a case.
    std::string output;  // what went to standard error
};

// The default file name "f" is why every expected message below begins with "f(line):".
Parsed parse(const std::string& text, const std::string& fileName = "f") {
    Parsed p;
    std::istringstream in(text);
    configMgrParser parser;
    // Capture brackets only parseFile, so output holds nothing but the parser's own messages.
    testing::internal::CaptureStderr();
    parser.parseFile(in, fileName, collect, &p.entries);
    p.output = testing::internal::GetCapturedStderr();
    return p;
}

// name=value pairs, a quoted atom marked with q, NIL as NIL.
std::string summary(const Parsed& p) {
    std::string s;
    for (const auto& e : p.entries) {
        if (!s.empty()) s += "|";
        // A quoted atom gets a leading "q" before its text, so the case `qq: "a\tb..."` expects
        // "qq=qa\tb...", where the first q is only the marker.
        s += e.name + "=" + (e.value.isAtom() && e.value.getQuoted() ? "q" : "") + str(e.value);
    }
    return s;
}

// Each case gives the input text, the expected summary and the exact standard error. One bad token
// does not end the parse: an error skips only as far as the next name, so later good entries still
// appear, as in the "bad entry" and "(c: d" cases.
TEST(ConfigParser, EntryTable) {
    struct Case {
        const char* input;
        const char* entries;
        const char* output;
    } cases[] = {
        {"name: word # comment\n", "name=word", ""},
        {"name: w#x\n", "name=w#x", ""},
        {"# only a comment", "", ""},
        {"a.b-c_d: 12\n", "a.b-c_d=12", ""},
        {"a.b-c_d : 12\n", "a.b-c_d=12", ""},
        {"ab:12", "ab=12", ""},  // a last line without a line feed
        {"x: 1\n", "", "f(1):ERROR! expecting colon - got `1'\n"},
        {"qq: \"a\\tb\\x41\\101\\q\"\n", "qq=qa\tbAAq", ""},
        {"tt: 12:30\n", "tt=12:30", ""},
        {"tt: 12 :\nuu: v\n", "tt=12:|uu=v", ""},
        {"tt: \"a b\" :\n", "tt=a b:", ""},
        {"tt: \"a b\"\n:x: 1\n", "tt=a b:", "f(2):ERROR! expecting colon - got `1'\n"},
        {"ee: ()\nff: )\n", "ee=NIL|ff=NIL", ""},
        {"ee: :\n", "ee=NIL", ""},
        {"ll: (a \"b c\" (d e) :)\n", "ll=( a \"b c\" ( d e )  : ) ", ""},
        {"ll: (a(b)c)\n", "ll=( a(b ) ", "f(1):ERROR! expecting resource name - got `c)'\n"},
        {"ww: a)b\n", "ww=a)b", ""},  // outside a list a ')' is part of the word
        {"ww: \\x41BC \\101\n", "ww=ABC", "f(1):ERROR! expecting resource name - got `A'\n"},
        {"oo: \\101", "oo=A", ""},  // an octal escape at the very end keeps its value
        {"\v\faa:\fb\v\n", "aa=b", ""},
        {"aa: \"x", "", "f(1):ERROR! unexpected end of input\n"},
        {"aa: \"", "", "f(1):ERROR! unexpected end of input\n"},
        {"aa: x\\", "", "f(1):ERROR! unexpected end of input\n"},
        {"aa: \\x4", "", "f(1):ERROR! unexpected end of input\n"},
        {"aa: (b (c\n", "", "f(2):ERROR! unexpected end of input\n"},
        {"a:", "", "f(1):ERROR! expecting resource name - got `a:'\n"},
        {"abc", "", "f(1):ERROR! expecting resource name - got `abc'\n"},
        {"abc ", "", ""},  // a name at the very end is dropped without a message
        {"abc:", "", "f(1):ERROR! unexpected end of input\n"},
        {"aa:\n", "", "f(2):ERROR! unexpected end of input\n"},
        {"aa: b\n(c: d\nee: f\n", "aa=b|ee=f",
         "f(2):ERROR! expecting resource name - got `('\n"
         "f(2):ERROR! expecting colon - got `d'\n"},
        {"bad entry\nkk: v\n", "kk=v", "f(1):ERROR! expecting colon - got `entry'\n"},
        {"kk: v", "kk=v", ""},
        {"hi: \"\xFF\"\n", "hi=q\xFF", ""},
        {"h\xE9: 1\n", "",
         "f(1):ERROR! expecting resource name - got `h\xE9:'\n"
         "f(1):ERROR! expecting resource name - got `1'\n"},
    };
    // The input is streamed after each check so a failure shows which case broke.
    for (const auto& c : cases) {
        Parsed p = parse(c.input);
        EXPECT_EQ(summary(p), c.entries) << c.input;
        EXPECT_EQ(p.output, c.output) << c.input;
    }
}

TEST(ConfigParser, ListElementsKeepTheirKinds) {
    Parsed p = parse("ll: (a \"b c\" (d e) :)\n");
    ASSERT_EQ(p.entries.size(), 1u);
    const lispObject& l = p.entries[0].value;
    // The four elements are a, "b c", (d e) and a lone ":". A colon inside a list is an ordinary
    // word atom, not a separator.
    ASSERT_EQ(l.entries(), 4);
    EXPECT_EQ(l[0].getQuoted(), 0);
    EXPECT_EQ(l[1].getQuoted(), 1);
    EXPECT_EQ(l[1].asString(), "b c");
    EXPECT_FALSE(l[2].isAtom());
    EXPECT_EQ(l[2].entries(), 2);
    EXPECT_EQ(l[3].asString(), ":");
}

TEST(ConfigParser, LineNumbersStayExactAcrossCommentsStringsAndLookahead) {
    const std::string input =
        "# comment\n"
        "aa: b\n"  // the colon lookahead reads past the line feed and takes it back
        "qq: \"one\n"
        "two\"\n"  // a string over two lines
        "cc: d # trailing\n"
        "\n"
        "bad!\n"    // line 7
        "ee: \\\n"  // an escaped line feed counts once
        "f\n"
        "gg x\n";  // line 10
    Parsed p = parse(input, "cfg");
    // Both the quoted string and the escaped line feed keep their line feed in the value.
    EXPECT_EQ(summary(p), "aa=b|qq=qone\ntwo|cc=d|ee=\nf");
    EXPECT_EQ(p.output,
              "cfg(7):ERROR! expecting resource name - got `bad!'\n"
              "cfg(10):ERROR! expecting colon - got `x'\n");
}

// Nesting has a limit: 256 levels pass silently, while 300 are refused with one message. The
// refused entry is skipped as a whole, yet parsing goes on at the next line.
TEST(ConfigParser, DeepListsAreRefusedAndSkipped) {
    const std::string ok = std::string(256, '(') + "x" + std::string(256, ')');
    Parsed p = parse("deep: " + ok + "\n");
    ASSERT_EQ(p.entries.size(), 1u);
    EXPECT_EQ(p.output, "");

    const std::string tooDeep = std::string(300, '(') + "x" + std::string(300, ')');
    p = parse("deep: " + tooDeep + "\nnext: 1\n");
    EXPECT_EQ(summary(p), "next=1");
    EXPECT_EQ(p.output, "f(1):ERROR! lists nested too deeply\n");

    // Many sibling lists are not deep.
    std::string wide = "ww: (";
    // 1000 empty lists side by side sit at depth one, so width must not count toward the depth
    // limit.
    for (int i = 0; i < 1000; ++i) wide += "() ";
    p = parse(wide + ")\n");
    EXPECT_EQ(p.output, "");
    ASSERT_EQ(p.entries.size(), 1u);
    // Each "()" counts as one element, giving 1000.
    EXPECT_EQ(p.entries[0].value.entries(), 1000);

    // Unterminated and too deep at the end of the input.
    p = parse("deep: " + std::string(1000, '('));
    EXPECT_EQ(p.output, "f(1):ERROR! lists nested too deeply\n");
}

// A stream that cannot be read yields no entries and one message, as if the input were empty.
TEST(ConfigParser, UnreadableStreamsAreEmptyInput) {
    TempDir dir;
    struct Case {
        const char* what;
        std::function<std::unique_ptr<std::istream>()> open;
        const char* output;
    } cases[] = {
        {"a directory",
         [&dir] { return std::unique_ptr<std::istream>(new std::ifstream(dir.path())); },
         "ERROR! cannot read input: "},
        {"an endless source",
         [] {
             // /dev/zero never ends, so the read has to stop at a size bound; the expected message
             // names 16 MiB.
             return std::unique_ptr<std::istream>(new std::ifstream("/dev/zero", std::ios::binary));
         },
         "ERROR! cannot read input: larger than 16 MiB"},
    };
    for (const auto& c : cases) {
        auto in = c.open();
        configMgrParser parser;
        std::vector<Entry> entries;
        testing::internal::CaptureStderr();
        parser.parseFile(*in, "f", collect, &entries);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(entries.empty()) << c.what;
        // Position 5 is just past "f(1):", so the message follows the prefix at once. The
        // directory case checks only the start, since the system's reason text follows.
        EXPECT_EQ(err.find(c.output), 5u) << c.what << ": " << err;  // after "f(1):"
    }
}

// After a name that looks like a password or secret, such as "db-password" or "Shared-Secret", the
// next offending tokens print as "********". The masking holds across a line feed. "colour red"
// shows that an ordinary name's neighbour still prints as is, and once a full entry is read, a
// later token (the "z") is shown plainly.
TEST(ConfigParser, SecretsAreNotEchoedInSyntaxErrors) {
    struct Case {
        const char* input;
        const char* output;
    } cases[] = {
        {"db-password hunter2\nport: 1\n", "f(1):ERROR! expecting colon - got `********'\n"},
        {"Shared-Secret hunter2 x\n",
         "f(1):ERROR! expecting colon - got `********'\n"
         "f(1):ERROR! expecting resource name - got `********'\n"},
        {"oops\ndb-password: \"hunter2\"\n",
         "f(2):ERROR! expecting colon - got `db-password:'\n"
         "f(2):ERROR! expecting resource name - got `********'\n"},
        {"db-password: hunter2 :\nz\n", "f(2):ERROR! expecting resource name - got `z'\n"},
        {"db-password\nhunter2\n", "f(2):ERROR! expecting colon - got `********'\n"},
        {"colour red\n", "f(1):ERROR! expecting colon - got `red'\n"},
    };
    for (const auto& c : cases) {
        Parsed p = parse(c.input);
        EXPECT_EQ(p.output, c.output) << c.input;
        // A second guard: the value must appear nowhere in the output, not just be missing from
        // the expected spot.
        EXPECT_EQ(p.output.find("hunter2"), std::string::npos) << c.input;
    }
}

// parseStringVal reads one value with no "name:" before it and does not look for a trailing colon,
// so "word :" gives just "word". Empty text, an unclosed quote and a lone ")" give NIL without a
// message. Only an unclosed list prints, and without the file and line prefix.
TEST(ConfigParser, ParseStringValHasNoPrefixAndNoLookahead) {
    configMgrParser parser;
    struct Case {
        const char* text;
        const char* printed;
        int quoted;
        const char* output;
    } cases[] = {
        {"(a b)", "( a b ) ", 0, ""},
        {"\"x y\"", "x y", 1, ""},
        {"word :", "word", 0, ""},
        {"", "NIL", 0, ""},
        {"\"open", "NIL", 0, ""},
        {")", "NIL", 0, ""},
        {"(a", "NIL", 0, "ERROR! unexpected end of input\n"},
    };
    for (const auto& c : cases) {
        lispObject v;
        testing::internal::CaptureStderr();
        parser.parseStringVal(c.text, "name", v);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.output) << c.text;
        EXPECT_EQ(str(v), c.printed) << c.text;
        EXPECT_EQ(v.getQuoted(), c.quoted) << c.text;
    }
}

TEST(ConfigParser, ParseStringRoundTrip) {
    lispObject original;
    // Quotes and backslashes print unescaped, so only texts without them read back the same.
    lispObject q("tab\there \x01\xE9\n#(x):");
    q.setQuoted();
    original.insert(q);
    original.insert(RWCString("plain"));
    lispObject inner;
    inner.insert(RWCString("in"));
    original.insert(inner);
    // The "kk: " prefix and the line feed make the printed list a complete entry for parseString.
    const std::string text = "kk: " + str(original) + "\n";
    std::vector<Entry> entries;
    configMgrParser parser;
    parser.parseString(text, "text", collect, &entries);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(str(entries[0].value), str(original));
    // The atom's own text must match, not only the printed form, so escapes read back to the same
    // bytes.
    EXPECT_EQ(entries[0].value[0].asString(), q.asString());
    EXPECT_EQ(entries[0].value[0].getQuoted(), 1);
    EXPECT_FALSE(entries[0].value[2].isAtom());
}

// Both readers take only the first value; the "ignored: rest" line after it is never reported.
TEST(ConfigParser, ParseIstreamAndParseFileReadOneValue) {
    cfgtest::TempDir dir;
    const std::string path = dir.write("value", "(a \"b\" (c))\nignored: rest\n");
    configMgrParser parser;
    lispObject fromFile;
    parser.parseFile(RWCString(path), fromFile);
    // Inside a list a quoted atom prints with its quotes, so this printed text can itself be
    // parsed again.
    EXPECT_EQ(str(fromFile), "( a \"b\" ( c )  ) ");

    std::istringstream in(str(fromFile));
    lispObject fromStream;
    parser.parseIstream(in, "stream", fromStream);
    EXPECT_EQ(str(fromStream), str(fromFile));

    // A missing file leaves the target untouched, so it still prints "keep".
    lispObject missing("keep");
    parser.parseFile(RWCString(dir.file("none")), missing);
    EXPECT_EQ(str(missing), "keep");
}

// A file that could not be read is said on standard error, as a stream that could not be; a
// missing one holds nothing and says nothing. The value stays as it was.
TEST(ConfigParser, ParseFileSaysWhyAFileCouldNotBeRead) {
    cfgtest::TempDir dir;
    dir.mkdir("sub");
    const struct {
        std::string path;
        const char* said;  // expected on standard error; "" for nothing
    } cases[] = {
        {dir.file("sub"), "cannot read input: Is a directory\n"},
        {"/dev/zero", "cannot read input: larger than 16 MiB\n"},
        {dir.file("none"), ""},
    };
    // Each case gets a fresh parser and a value preset to "keep", so any change to it would show.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        configMgrParser parser;
        lispObject value("keep");
        testing::internal::CaptureStderr();
        parser.parseFile(RWCString(c.path), value);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(str(value), "keep");
        // Only a substring is checked, because text such as a prefix may come before the reason.
        if (*c.said)
            EXPECT_NE(said.find(c.said), std::string::npos) << said;
        else
            EXPECT_EQ(said, "");
    }
}

// The third argument of getToken, when 1, makes ")" a CloseParen; at 0, ")" stays inside a word.
// The fourth, when 1, lets "abc:" come back as a ResourceName "abc" followed by a separate Colon.
TEST(ConfigLexer, TokensNamesAndPositions) {
    std::istringstream in("abc: (x)\n\"s\" ab");
    configMgrLexer lex(in, "f");
    int type;
    RWCString text;
    lex.getToken(type, text, 0, 1);
    EXPECT_EQ(type, ResourceName);
    EXPECT_EQ(text, "abc");
    lex.getToken(type, text, 0, 0);
    EXPECT_EQ(type, Colon);
    // The position saved after the colon lets setPos rewind later. The line number rewinds with
    // it, from 2 back to 1.
    const size_t pos = lex.getPos();
    lex.getToken(type, text, 0, 0);
    EXPECT_EQ(type, OpenParen);
    lex.getToken(type, text, 1, 0);
    EXPECT_EQ(type, Word);
    EXPECT_EQ(text, "x");
    lex.getToken(type, text, 1, 0);
    EXPECT_EQ(type, CloseParen);
    lex.getToken(type, text, 0, 0);
    EXPECT_EQ(type, QuotedString);
    EXPECT_EQ(lex.getLineNumber(), 2);
    lex.setPos(pos);
    EXPECT_EQ(lex.getLineNumber(), 1);
    lex.getToken(type, text, 0, 0);
    EXPECT_EQ(type, OpenParen);
    RWCString back = "pushed";
    // A pushed-back token is what the next getToken returns, ahead of the stream.
    lex.putBackToken(Word, back);
    lex.getToken(type, text, 0, 0);
    EXPECT_EQ(type, Word);
    EXPECT_EQ(text, "pushed");
    lex.getToken(type, text, 0, 0);
    // The stream resumes after "(", reading "x)" as one word because the list flag is 0.
    EXPECT_EQ(text, "x)");  // outside a list the ')' stays in the word
    // This consumes the quoted "s" again on the way to "ab".
    lex.getToken(type, text, 0, 0);
    lex.getToken(type, text, 0, 1);
    EXPECT_EQ(type, Word);  // a name at the end of the input is a word
    EXPECT_EQ(text, "ab");
    lex.getToken(type, text, 0, 1);
    EXPECT_EQ(type, EndOfInput);
    // At the end, type is EndOfInput and the text is set to "NO TOKEN".
    EXPECT_EQ(text, "NO TOKEN");
}

TEST(ConfigLexer, NameCharactersAndHexDigits) {
    // A resource name needs a trailing colon and may not start with one; letters, digits, '.', '-'
    // and '_' pass, while a space or a high byte fails the whole name.
    EXPECT_TRUE(configMgrLexer::isResourceName("a.b-c_D9"));
    EXPECT_TRUE(configMgrLexer::isResourceName("x:"));
    EXPECT_FALSE(configMgrLexer::isResourceName("x"));
    EXPECT_FALSE(configMgrLexer::isResourceName(":x"));
    EXPECT_FALSE(configMgrLexer::isResourceName("a b"));
    EXPECT_FALSE(configMgrLexer::isResourceName("a\xE9"));
    EXPECT_FALSE(configMgrLexer::isResourceChar('/'));
    EXPECT_TRUE(configMgrLexer::isHexDigit('f'));
    EXPECT_FALSE(configMgrLexer::isHexDigit('g'));
    // hexDigitToInt ignores case and gives 0 for a non-hex character rather than failing.
    EXPECT_EQ(configMgrLexer::hexDigitToInt('b'), 11);
    EXPECT_EQ(configMgrLexer::hexDigitToInt('B'), 11);
    EXPECT_EQ(configMgrLexer::hexDigitToInt('z'), 0);
}

}  // namespace
