#include "configMgrParser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>

#include "Ascii.h"

namespace {

// Escape letters and the bytes they stand for.
const struct {
    char byte;
    char letter;
} funnyChars[] = {
    {'\a', 'a'}, {'\b', 'b'},  {'\f', 'f'}, {'\n', 'n'},  {'\r', 'r'}, {'\t', 't'},
    {'\v', 'v'}, {'\\', '\\'}, {'?', '?'},  {'\'', '\''}, {'"', '"'},  {0, 0},
};

bool isOctal(int c) { return c >= '0' && c <= '7'; }

const char kMask[] = "********";

std::string tooLargeReason() {
    return "larger than " + std::to_string(configMaxInputBytes / (size_t{1024} * 1024)) + " MiB";
}

// Appends what read(buffer, size) gives, chunk by chunk, until it gives 0 (the end) or less (a
// failure, reason set by read); input past configMaxInputBytes is refused with a reason.
template <class Read>
void appendCapped(std::string& text, std::string& reason, Read read) {
    char buffer[65536];
    for (;;) {
        const std::ptrdiff_t n = read(buffer, sizeof buffer);
        if (n <= 0) return;
        if (text.size() + static_cast<size_t>(n) > configMaxInputBytes) {
            reason = tooLargeReason();
            return;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

bool isSecretResourceName(std::string_view name) {
    auto has = [name](std::string_view word) {
        if (name.size() < word.size()) return false;
        for (size_t i = 0; i + word.size() <= name.size(); ++i)
            if (ascii::equalsIgnoreCase(name.substr(i, word.size()), word)) return true;
        return false;
    };
    return has("password") || has("secret");
}

std::string maskSecretAssignment(const std::string& word) {
    const size_t cut = word.find_first_of("=:");
    if (cut == std::string::npos || !isSecretResourceName(std::string_view(word).substr(0, cut)))
        return word;
    return word.substr(0, cut + 1) + kMask;
}

ConfigReadResult readConfigText(const std::string& path, std::string& text, std::string& reason) {
    text.clear();
    reason.clear();
    // Non-blocking open: opening a FIFO without a writer must not hang a start or a reload.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int e = errno;
        if (e == ENOENT) return ConfigReadResult::Missing;
        reason = std::strerror(e);
        return ConfigReadResult::Failed;
    }
    // A FIFO or socket would hold the reader until its writer lets go: a start or a reload must
    // not wait on someone else.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
        ::close(fd);
        reason = "not a regular file";
        return ConfigReadResult::Failed;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    appendCapped(text, reason, [fd, &reason](char* buffer, size_t size) {
        ssize_t n;
        do n = ::read(fd, buffer, size);
        while (n < 0 && errno == EINTR);
        if (n < 0) reason = std::strerror(errno);
        return std::ptrdiff_t(n);
    });
    ::close(fd);
    if (reason.empty()) return ConfigReadResult::Read;
    text.clear();
    text.shrink_to_fit();
    return ConfigReadResult::Failed;
}

// ---------------------------------------------------------------------------------------------
// configMgrLexer

configMgrLexer::configMgrLexer(std::istream& in, RWCString name) : fileName(std::move(name)) {
    if (!in) return;
    std::streambuf* source = in.rdbuf();
    if (!source) return;
    try {
        appendCapped(input, failure, [source](char* buffer, size_t size) {
            return std::ptrdiff_t(source->sgetn(buffer, std::streamsize(size)));
        });
    } catch (const std::exception& e) {
        // A stream that fails mid-read (a directory, an I/O error) is no input at all.
        failure = e.what();
    }
    if (!failure.empty()) {
        input.clear();
        input.shrink_to_fit();
    }
}

configMgrLexer::configMgrLexer(std::string text, RWCString name)
    : fileName(std::move(name)), input(std::move(text)) {
    if (input.size() > configMaxInputBytes) {
        failure = tooLargeReason();
        input.clear();
        input.shrink_to_fit();
    }
}

int configMgrLexer::peek() const {
    return position < input.size() ? static_cast<unsigned char>(input[position]) : -1;
}

int configMgrLexer::next() {
    if (position >= input.size()) return -1;
    const int c = static_cast<unsigned char>(input[position++]);
    if (c == '\n') ++lineNumber;  // every line feed consumed counts once, wherever it is
    return c;
}

size_t configMgrLexer::getPos() {
    savedPosition = position;
    savedLineNumber = lineNumber;
    return position;
}

void configMgrLexer::setPos(size_t pos) {
    position = pos < input.size() ? pos : input.size();
    lineNumber = savedLineNumber;
}

void configMgrLexer::putBackToken(int type, RWCString& text) {
    hasPutBack = 1;
    putBackType = type;
    putBackText = text;
}

void configMgrLexer::getToken(int& type, RWCString& text, int inList, int wantName) {
    if (hasPutBack) {
        hasPutBack = 0;
        type = putBackType;
        text = putBackText;
        return;
    }
    getNewToken(type, text, inList, wantName);
}

bool configMgrLexer::isResourceChar(char c) {
    return ascii::isAlnum(c) || c == '_' || c == '-' || c == '.';
}

bool configMgrLexer::isResourceName(const RWCString& text) {
    if (text.size() < 2) return false;
    for (size_t i = 0; i + 1 < text.size(); ++i)
        if (!isResourceChar(text[i])) return false;
    return isResourceChar(text.back()) || text.back() == ':';
}

bool configMgrLexer::isHexDigit(char c) { return ascii::isXDigit(c); }

int configMgrLexer::hexDigitToInt(char c) {
    if (ascii::isDigit(c)) return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

void configMgrLexer::getNewToken(int& type, RWCString& text, int inList, int wantName) {
    text.clear();
    type = -1;
    while (type == -1) {
        tokenLine = lineNumber;
        const int c = next();
        switch (c) {
        case -1:
            type = EndOfInput;
            text = "NO TOKEN";
            return;
        case 0:
        case '\b':
        case '\t':
        case '\r':
        case ' ':
        case '\v':
        case '\f':
        case '\n': break;
        case '#': {
            int d;
            do d = next();
            while (d != -1 && d != '\n');
            break;
        }
        case '(':
            type = OpenParen;
            text = "(";
            break;
        case ')':
            type = CloseParen;
            text = ")";
            break;
        case ':':
            type = Colon;
            text = ":";
            break;
        default:
            doReadToken(static_cast<char>(c), type, text, inList, wantName);
            if (type == EndOfInput) text = "NO TOKEN";
            break;
        }
    }
}

void configMgrLexer::doReadToken(char first, int& type, RWCString& text, int inList, int wantName) {
    if (first == '"') {
        for (;;) {
            const int c = next();
            if (c == -1) {
                type = EndOfInput;  // an unterminated string is lost
                return;
            }
            if (c == '"') {
                type = QuotedString;
                return;
            }
            if (c == '\\') {
                if (readEscapeSequence(text) < 0) {
                    type = EndOfInput;
                    return;
                }
                continue;
            }
            text += static_cast<char>(c);
        }
    }
    if (first == '\\') {
        if (readEscapeSequence(text) < 0) {
            type = EndOfInput;
            return;
        }
    } else {
        text += first;
    }
    for (;;) {
        const int c = peek();
        if (c == -1) {
            type = Word;
            return;
        }
        if (c == ':' && wantName && isResourceName(text)) {
            type = ResourceName;  // the colon stays in the input for the next token
            return;
        }
        if (c == ')' && inList) {
            type = Word;
            return;
        }
        next();
        if (ascii::isSpace(static_cast<char>(c))) {
            type = wantName && isResourceName(text) ? ResourceName : Word;
            return;
        }
        if (c == '\\') {
            if (readEscapeSequence(text) < 0) {
                type = EndOfInput;
                return;
            }
            continue;
        }
        text += static_cast<char>(c);
    }
}

int configMgrLexer::readEscapeSequence(RWCString& text) {
    const int c = next();
    if (c == -1) return -1;
    for (int i = 0; funnyChars[i].letter; ++i) {
        if (funnyChars[i].letter == c) {
            text += funnyChars[i].byte;
            return 0;
        }
    }
    if (isOctal(c)) {
        int value = c - '0';
        // An octal escape right at the end of the input keeps the digits it has.
        for (int i = 0; i < 2 && isOctal(peek()); ++i) value = value * 8 + (next() - '0');
        text += static_cast<char>(value & 0xFF);
        return 0;
    }
    if (c == 'x') {
        const int h1 = next();
        if (h1 == -1) return -1;
        const int h2 = next();
        if (h2 == -1) return -1;
        text += static_cast<char>(16 * hexDigitToInt(static_cast<char>(h1)) +
                                  hexDigitToInt(static_cast<char>(h2)));
        return 0;
    }
    text += static_cast<char>(c);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// configMgrParser

void configMgrParser::report(const RWCString& message) {
    // One write per line, so the messages of several processes do not mix.
    std::string line;
    if (!lexer->getFileName().empty())
        line = lexer->getFileName() + "(" + std::to_string(lexer->getTokenLine()) + "):";
    line += message;
    reports_.push_back(line);
    line += '\n';
    std::cerr << line << std::flush;
}

void configMgrParser::noteToken(int type, const RWCString& text) {
    previousNamedSecret = lastNamedSecret;
    lastNamedSecret = false;
    if (type == Word || type == ResourceName) {
        std::string_view key(text);
        if (!key.empty() && key.back() == ':') key.remove_suffix(1);
        if (isSecretResourceName(key)) {
            lastNamedSecret = true;
            secretLine = lexer->getTokenLine();
        }
    }
}

void configMgrParser::readToken(int& type, RWCString& text, int inList, int wantName) {
    lexer->getToken(type, text, inList, wantName);
    noteToken(type, text);
}

void configMgrParser::reportToken(const char* message, const RWCString& token) {
    // The word after a secret's key, or any other word on that key's line, may be the secret.
    const bool mask = previousNamedSecret ||
                      (lexer->getTokenLine() == secretLine && !lastNamedSecret);
    report(RWCString(message) + (mask ? RWCString(kMask) : token) + "'");
}

void configMgrParser::begin(configMgrLexer& lex, const std::string& readFailure) {
    lexer = &lex;
    listDepth = 0;
    nesting = 0;
    secretLine = 0;
    lastNamedSecret = previousNamedSecret = false;
    if (!readFailure.empty()) report("ERROR! cannot read input: " + readFailure);
}

void configMgrParser::run(configMgrLexer& lex, configMgrCallback callback, void* userData) {
    begin(lex, lex.readFailure());
    while (getLine(callback, userData) != 0) {
    }
    lexer = nullptr;
}

void configMgrParser::parseValue(configMgrLexer& lex, const std::string& readFailure,
                                 lispObject& value) {
    begin(lex, readFailure);
    getValue(value);
    lexer = nullptr;
}

void configMgrParser::parseFile(std::istream& input, const RWCString& fileName,
                                configMgrCallback callback, void* userData) {
    configMgrLexer lex(input, fileName);
    run(lex, callback, userData);
}

void configMgrParser::parseText(std::string text, const RWCString& fileName,
                                configMgrCallback callback, void* userData) {
    configMgrLexer lex(std::move(text), fileName);
    run(lex, callback, userData);
}

void configMgrParser::parseString(const RWCString& text, const RWCString& name,
                                  configMgrCallback callback, void* userData) {
    std::istringstream input(text);
    parseFile(input, name, callback, userData);
}

void configMgrParser::parseIstream(std::istream& input, const RWCString& name, lispObject& value) {
    configMgrLexer lex(input, name);
    parseValue(lex, lex.readFailure(), value);
}

void configMgrParser::parseStringVal(const RWCString& text, const RWCString&, lispObject& value) {
    std::istringstream input(text);
    parseIstream(input, "", value);  // no file name: messages carry no prefix
}

void configMgrParser::parseFile(const RWCString& fileName, lispObject& value) {
    std::string text, reason;
    // A file that is not there holds nothing, as for the entry files; a failed read is said.
    if (readConfigText(fileName, text, reason) == ConfigReadResult::Missing) return;
    configMgrLexer lex(std::move(text), fileName);
    parseValue(lex, reason, value);
}

void configMgrParser::takeColon(lispObject& value, const RWCString& text) {
    const size_t pos = lexer->getPos();
    const bool last = lastNamedSecret, previous = previousNamedSecret;
    const int line = secretLine;
    int type;
    RWCString next;
    readToken(type, next, listDepth, 0);
    if (type == Colon) {
        value = text + ":";
    } else {
        lexer->setPos(pos);
        lastNamedSecret = last;
        previousNamedSecret = previous;
        secretLine = line;
    }
}

int configMgrParser::getLine(configMgrCallback callback, void* userData) {
    int type;
    RWCString text;
    readToken(type, text, 0, 1);
    if (type == EndOfInput) return 0;
    if (type != ResourceName) {
        reportToken("ERROR! expecting resource name - got `", text);
        return -1;
    }
    const RWCString name = text;
    entryLine_ = lexer->getTokenLine();
    readToken(type, text, listDepth, 0);
    if (type == EndOfInput) return 0;
    if (type != Colon) {
        reportToken("ERROR! expecting colon - got `", text);
        return -1;
    }
    lispObject value;
    readToken(type, text, listDepth, 0);
    switch (type) {
    case EndOfInput: report("ERROR! unexpected end of input"); return -1;
    case OpenParen: {
        const int result = getTopList(value);
        if (result != 1) return result;
        listDepth = 0;
        break;
    }
    case QuotedString:
        value = text;
        value.setQuoted();
        takeColon(value, text);
        break;
    case Word:
        value = text;
        takeColon(value, text);
        break;
    default:  // a ')' or ':' leaves the value NIL
        break;
    }
    if (callback) callback(userData, name, value);
    return 1;
}

int configMgrParser::getValue(lispObject& value) {
    int type;
    RWCString text;
    readToken(type, text, 0, 0);
    switch (type) {
    case EndOfInput: return 0;
    case QuotedString:
        value = text;
        value.setQuoted();
        break;
    case Word: value = text; break;
    case OpenParen: {
        lispObject list;  // an unterminated list leaves the value as it was
        const int result = getTopList(list);
        if (result != 1) return result;
        value = list;
        break;
    }
    default: break;
    }
    return 1;
}

void configMgrParser::skipList(int open) {
    int type;
    RWCString text;
    while (open > 0) {
        readToken(type, text, 1, 0);
        if (type == EndOfInput) return;
        if (type == OpenParen) ++open;
        if (type == CloseParen) --open;
    }
}

int configMgrParser::getTopList(lispObject& list) {
    ++listDepth;
    if (++nesting > maxListDepth) {
        report("ERROR! lists nested too deeply");
        skipList(nesting);
        nesting = 0;
        return -1;
    }
    int type;
    RWCString text;
    for (;;) {
        readToken(type, text, listDepth, 0);
        switch (type) {
        case QuotedString: {
            lispObject atom(text);
            atom.setQuoted();
            list.insert(atom);
            break;
        }
        case Word:
        case Colon: list.insert(text); break;
        case OpenParen: {
            lispObject sub;
            if (getTopList(sub) != 1) return -1;
            list.insert(sub);
            break;
        }
        case CloseParen: --nesting; return 1;
        default:
            report("ERROR! unexpected end of input");
            nesting = 0;
            return -1;
        }
    }
}
