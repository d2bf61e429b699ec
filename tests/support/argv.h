// A writable argument vector from a list of words, for exec and for code that takes argc/argv.
#ifndef TESTS_SUPPORT_ARGV_H
#define TESTS_SUPPORT_ARGV_H

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// argv[argc] is null, as the system gives it; the words live as long as the object.
class Argv {
public:
    Argv(std::initializer_list<std::string> words) : Argv(std::vector<std::string>(words)) {}
    explicit Argv(std::vector<std::string> words) : words_(std::move(words)) {
        for (auto& w : words_) ptrs_.push_back(w.data());
        ptrs_.push_back(nullptr);
    }
    // The program name followed by the words.
    Argv(const std::string& program, const std::vector<std::string>& words)
        : Argv(withProgram(program, words)) {}
    Argv(const Argv&) = delete;
    Argv& operator=(const Argv&) = delete;
    int argc() const { return static_cast<int>(words_.size()); }
    char** argv() { return ptrs_.data(); }

private:
    static std::vector<std::string> withProgram(const std::string& program,
                                                const std::vector<std::string>& words) {
        std::vector<std::string> all{program};
        all.insert(all.end(), words.begin(), words.end());
        return all;
    }

    std::vector<std::string> words_;
    std::vector<char*> ptrs_;
};

}  // namespace testsupport

#endif
