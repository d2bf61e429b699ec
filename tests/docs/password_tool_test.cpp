// radiusd-password against an independent DES (openssl), and its refusals.
#include <gtest/gtest.h>

#include "docs_support.h"

namespace {

const std::string tool = std::string(RAD_BINARY_DIR) + "/tools/radiusd-password";

class PasswordTool : public ::testing::Test {
protected:
    // Exit status of the tool with stdin from a file holding input; its output in out.
    int run(const std::vector<std::string>& args, const std::string& input, std::string& out) {
        radtest::writeFile(dir_ + "/in", input);
        std::string cmd = "'" + tool + "'";
        for (const auto& a : args) cmd += " '" + a + "'";
        const int rc =
            radtest::runCommand({"sh", "-c", cmd + " < '" + dir_ + "/in'"}, dir_ + "/out");
        out = radtest::readFile(dir_ + "/out");
        std::filesystem::remove(dir_ + "/out");
        return rc;
    }

    // DES-ECB by openssl under the given key, zero-padded, as hex.
    std::string openssl(const std::string& keyHex, std::string clear) {
        clear.resize((clear.size() + 7) / 8 * 8, '\0');
        radtest::writeFile(dir_ + "/clear", clear);
        const int rc = radtest::runCommand({"sh", "-c",
                                            "openssl enc -des-ecb -nopad -provider legacy "
                                            "-provider default -K " +
                                                keyHex + " -in '" + dir_ +
                                                "/clear' | od -An -v -tx1 | tr -d ' \\n'"},
                                           dir_ + "/ossl");
        EXPECT_EQ(rc, 0);
        const std::string hex = radtest::readFile(dir_ + "/ossl");
        std::filesystem::remove(dir_ + "/ossl");  // the runner appends
        return hex;
    }

    const testsupport::TempDir tmp_;
    const std::string dir_ = tmp_.path();
};

TEST_F(PasswordTool, MatchesIndependentDes) {
    // The keys worked out by hand from the user ids: the last eight digits and the eight before
    // them, each as a number whose 7-bit groups fill four bytes above an odd-parity bit.
    struct Case {
        std::string userId, key, password;
    } cases[] = {
        {"1001", "0101010101010ed3", "wonderland"},               // two blocks, padded
        {"7", "010101010101010e", "12345678"},                    // exactly one block
        {"123456789", "01010102162fb02a", "x"},                   // wider than eight digits
        {"12345678901234567", "162fb02a01975b0e", "pass word!"},  // the first digit is ignored
        {"42", "0101010101010154", std::string(128, 'p')},        // the longest the daemon reads
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.userId + " / " + c.password);
        std::string out;
        ASSERT_EQ(run({c.userId}, c.password + "\n", out), 0) << out;
        EXPECT_EQ(out, openssl(c.key, c.password) + "\n");
    }
    std::string out;
    ASSERT_EQ(run({"5"}, "", out), 0);
    EXPECT_EQ(out, "\n");  // an empty password is stored empty
}

TEST_F(PasswordTool, RefusesWhatTheDaemonCouldNotDecrypt) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
    } cases[] = {
        {{}, "pw\n"},
        {{"10a1"}, "pw\n"},
        {{"1234567890123456789"}, "pw\n"},  // ids have at most 18 characters
        {{"1", "2"}, "pw\n"},
        {{"1"}, std::string(129, 'p') + "\n"},
        {{"1"}, std::string("p\0w\n", 4)},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(run(c.args, c.input, out), 2) << out;
        EXPECT_NE(out.find("usage:"), std::string::npos) << out;
    }
}

}  // namespace
