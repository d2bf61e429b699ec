// A private directory for one test, and whole-file reading and writing.
#ifndef TESTS_SUPPORT_TEMP_DIR_H
#define TESTS_SUPPORT_TEMP_DIR_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport {

// Made under $RAD_TEST_TMP when set (ctest), else under /tmp; removed with all it holds.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("RAD_TEST_TMP");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/test-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) {
            path_ = buf.data();
        } else {
            ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
            path_ = "/nonexistent";
        }
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes the file (replacing it) and gives its path.
    std::string write(const std::string& name, const std::string& content) const;
    void mkdir(const std::string& name) const { std::filesystem::create_directories(file(name)); }

private:
    std::string path_;
};

// The whole file; empty when it cannot be read. Never throws: a /proc file whose process
// ends between the open and the read fails the read with ESRCH.
inline std::string readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            text.clear();
            break;
        }
    }
    ::close(fd);
    return text;
}

// Replaces the file by the text; throws when it cannot be written.
inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::string TempDir::write(const std::string& name, const std::string& content) const {
    const std::string p = file(name);
    writeFile(p, content);
    return p;
}

}  // namespace testsupport

#endif
