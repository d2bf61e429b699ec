// The resource-file language: entries "name: value", where a value is a word, a quoted string
// with backslash escapes, or a parenthesised list of values. Syntax errors are reported on
// standard output with the file name and line, and the rest of the input is still read.
#ifndef CONFIG_CONFIGMGRPARSER_H
#define CONFIG_CONFIGMGRPARSER_H

#include <cstddef>
#include <iosfwd>
#include <string>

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

class configMgrLexer {
public:
    // The whole input is read into memory, so a lookahead can always be taken back.
    configMgrLexer(std::istream& input, RWCString fileName);

    // The pending put-back token if there is one, else the next token of the input. inList
    // makes a ')' end a word; wantName allows a ResourceName.
    void getToken(int& type, RWCString& text, int inList, int wantName);
    void putBackToken(int type, RWCString& text);

    // The read position; setPos also restores the line number counted up to that position.
    size_t getPos();
    void setPos(size_t pos);

    const RWCString& getFileName() const { return fileName; }
    int getLineNumber() const { return lineNumber; }
    int getTokenLine() const { return tokenLine; }   // the line the last token began on

    static bool isResourceChar(char c);
    static bool isResourceName(const RWCString& text);
    static bool isHexDigit(char c);
    static int hexDigitToInt(char c);

private:
    void getNewToken(int& type, RWCString& text, int inList, int wantName);
    void doReadToken(char first, int& type, RWCString& text, int inList, int wantName);
    int readEscapeSequence(RWCString& text);   // 0 done, -1 end of input
    int next();                                 // the next byte, or -1 at the end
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
    void parseStringVal(const RWCString& text, const RWCString& name, lispObject& value);
    void parseString(const RWCString& text, const RWCString& name, configMgrCallback callback,
                     void* userData);
    void parseFile(const RWCString& fileName, lispObject& value);
    void parseIstream(std::istream& input, const RWCString& name, lispObject& value);

private:
    void run(configMgrLexer& lex, configMgrCallback callback, void* userData);
    int getLine(configMgrCallback callback, void* userData);
    int getValue(lispObject& value);
    int getTopList(lispObject& list);
    void takeColon(lispObject& value, const RWCString& text);
    void skipList(int open);
    void report(const RWCString& message);

    configMgrLexer* lexer = nullptr;
    int listDepth = 0;   // nonzero makes a ')' end a word; raised per list, reset per entry
    int nesting = 0;     // the lists open right now
};

#endif
