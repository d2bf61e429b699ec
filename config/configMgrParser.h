// The resource-file language: entries "name: value", where a value is a word, a quoted string
// with backslash escapes, or a parenthesised list of values. Syntax errors are reported on
// standard error with the file name and line, and the rest of the input is still read.
#ifndef CONFIG_CONFIGMGRPARSER_H
#define CONFIG_CONFIGMGRPARSER_H

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "RWCString.h"
#include "lispObject.h"

enum ConfigTokenType {
    OpenParen = 0,
    CloseParen = 1,
    QuotedString = 2,
    Word = 3,
    ResourceName = 4,
    Colon = 5,
    EndOfInput = 6,
};

// Called once per entry read from a file.
typedef void (*configMgrCallback)(void* userData, const RWCString& name, lispObject& value);

// No real configuration file comes near this; a larger (or endless) input is refused whole.
constexpr size_t configMaxInputBytes = size_t{16} * 1024 * 1024;

// True when a key may hold a password or secret: its value is never echoed or dumped.
bool isSecretResourceName(std::string_view name);
// The word as it may be shown: a secret key's value after '=' or ':' becomes "********".
std::string maskSecretAssignment(const std::string& word);

enum class ConfigReadResult { Read, Missing, Failed };
// Reads a whole file of at most configMaxInputBytes. Missing: the file does not exist.
// Failed: it exists but cannot be read (reason says why). text is empty unless Read.
ConfigReadResult readConfigText(const std::string& path, std::string& text, std::string& reason);

class configMgrLexer {
public:
    // The whole input is read into memory, so a lookahead can always be taken back. An input
    // that cannot be read, or is larger than configMaxInputBytes, reads as empty (readFailure
    // says why).
    configMgrLexer(std::istream& input, RWCString fileName);
    configMgrLexer(std::string text, RWCString fileName);

    // The pending put-back token if there is one, else the next token of the input. inList
    // makes a ')' end a word; wantName allows a ResourceName.
    void getToken(int& type, RWCString& text, int inList, int wantName);
    void putBackToken(int type, RWCString& text);

    // The read position; setPos also restores the line number counted up to that position.
    size_t getPos();
    void setPos(size_t pos);

    const RWCString& getFileName() const { return fileName; }
    int getLineNumber() const { return lineNumber; }
    int getTokenLine() const { return tokenLine; }  // the line the last token began on
    const std::string& readFailure() const { return failure; }

    static bool isResourceChar(char c);
    static bool isResourceName(const RWCString& text);
    static bool isHexDigit(char c);
    static int hexDigitToInt(char c);

private:
    void getNewToken(int& type, RWCString& text, int inList, int wantName);
    void doReadToken(char first, int& type, RWCString& text, int inList, int wantName);
    int readEscapeSequence(RWCString& text);  // 0 done, -1 end of input
    int next();                               // the next byte, or -1 at the end
    int peek() const;

    RWCString fileName;
    int lineNumber = 1;
    std::string input;
    size_t position = 0;
    int hasPutBack = 0;
    int putBackType = -1;
    RWCString putBackText;
    size_t savedPosition = 0;
    int savedLineNumber = 1;
    int tokenLine = 1;
    std::string failure;
};

class configMgrParser {
public:
    // Lists deeper than this are reported as a syntax error and skipped.
    static constexpr int maxListDepth = 256;

    configMgrParser() = default;
    configMgrParser(const configMgrParser&) = delete;
    configMgrParser& operator=(const configMgrParser&) = delete;

    void parseFile(std::istream& input, const RWCString& fileName, configMgrCallback callback,
                   void* userData);
    // The same over text already read (readConfigText).
    void parseText(std::string text, const RWCString& fileName, configMgrCallback callback,
                   void* userData);
    void parseStringVal(const RWCString& text, const RWCString& name, lispObject& value);
    void parseString(const RWCString& text, const RWCString& name, configMgrCallback callback,
                     void* userData);
    void parseFile(const RWCString& fileName, lispObject& value);
    void parseIstream(std::istream& input, const RWCString& name, lispObject& value);

    // The line the entry being handed to the callback began on.
    int entryLine() const { return entryLine_; }
    // Each syntax error reported so far, as written on standard error (without the newline).
    const std::vector<std::string>& reports() const { return reports_; }

private:
    // Starts on lex, reporting a read failure first.
    void begin(configMgrLexer& lex, const std::string& readFailure);
    void run(configMgrLexer& lex, configMgrCallback callback, void* userData);
    // One value from lex; the value stays as it was when there is none.
    void parseValue(configMgrLexer& lex, const std::string& readFailure, lispObject& value);
    int getLine(configMgrCallback callback, void* userData);
    int getValue(lispObject& value);
    int getTopList(lispObject& list);
    void takeColon(lispObject& value, const RWCString& text);
    void skipList(int open);
    void report(const RWCString& message);
    // A syntax error that echoes the token just read, masked when it may be a secret's value.
    void reportToken(const char* message, const RWCString& token);
    void noteToken(int type, const RWCString& text);
    void readToken(int& type, RWCString& text, int inList, int wantName);

    configMgrLexer* lexer = nullptr;
    int listDepth = 0;   // nonzero makes a ')' end a word; raised per list, reset per entry
    int nesting = 0;     // the lists open right now
    int secretLine = 0;  // the line of the last key naming a secret; its words are not echoed
    bool lastNamedSecret = false;      // the token just read names a secret
    bool previousNamedSecret = false;  // the token before it did
    int entryLine_ = 0;
    std::vector<std::string> reports_;
};

#endif
