// Reading the operator's README as the tests use it: blocks marked with a comment line
//   <!-- doc-test: tag tag ... -->   (a shell block run by the README test for each tag)
//   <!-- doc-sample: name -->       (an example data file loaded by the sample test)
// directly before a fenced block.
#ifndef TESTS_DOCS_DOCS_SUPPORT_H
#define TESTS_DOCS_DOCS_SUPPORT_H

#include <sstream>
#include <string>
#include <vector>

#include "odbc_fixture.h"

namespace doctest {

struct MarkedBlock {
    std::string kind;               // "doc-test" or "doc-sample"
    std::vector<std::string> tags;  // the words after the colon
    std::string text;               // the block's lines, each ending in '\n'
};

inline std::string readme() { return radtest::readFile(radtest::sourceDir() + "/README.md"); }

// Every marked block, in file order. A marker not followed by a fenced block is an error in the
// README and is returned with an empty text, so a test fails on it.
inline std::vector<MarkedBlock> markedBlocks(const std::string& markdown) {
    std::vector<MarkedBlock> out;
    std::istringstream in(markdown);
    std::string line;
    while (std::getline(in, line)) {
        const std::string open = "<!-- ";
        if (line.rfind(open, 0) != 0) continue;
        const size_t colon = line.find(':');
        const size_t close = line.find(" -->");
        if (colon == std::string::npos || close == std::string::npos || close < colon) continue;
        MarkedBlock b;
        b.kind = line.substr(open.size(), colon - open.size());
        if (b.kind != "doc-test" && b.kind != "doc-sample") continue;
        std::istringstream words(line.substr(colon + 1, close - colon - 1));
        for (std::string w; words >> w;) b.tags.push_back(w);
        if (std::getline(in, line) && line.rfind("```", 0) == 0) {
            while (std::getline(in, line) && line.rfind("```", 0) != 0) b.text += line + "\n";
        }
        out.push_back(std::move(b));
    }
    return out;
}

// The blocks of one kind that carry tag, joined in file order.
inline std::string blocksFor(const std::string& markdown, const std::string& kind,
                             const std::string& tag) {
    std::string joined;
    for (const MarkedBlock& b : markedBlocks(markdown)) {
        if (b.kind != kind) continue;
        for (const std::string& t : b.tags)
            if (t == tag) joined += b.text;
    }
    return joined;
}

inline std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace doctest

#endif
