/*
 * Tests FileAuthAttr, which reads a text file of attribute lines into sets keyed by the first
 * field, and AuthAttrEntry, the entry made from one line. The table test calls the static
 * parseLine directly on single lines. The fixture tests write a file into a fresh temporary
 * directory, construct FileAuthAttr with that path and a log stream, call load(), and then query
 * groups with find(AuthAttrEntry::key(...)). Bad lines are expected on the log with file name and
 * line number while the rest of the file still loads. The last tests cover deep copies, the class
 * factory and the sample file in the source tree.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "AuthAttr.h"
#include "odbc_fixture.h"

namespace {

// The nval expected for a value that is not a plain unsigned 32-bit number; sval still holds the
// text.
constexpr uint32_t NaN = AuthAttrEntry::NOT_A_NUMBER;

// One row of the parser table: the input line, the expected return of parseLine, and the fields
// the entry must hold, which are only checked when that return is 1.
struct LineCase {
    const char* line;
    int result;
    const char* attrId;
    uint32_t vendor, code;
    char sub, cr;
    uint32_t nval;
    const char* sval;
};

TEST(AuthAttrFile, ParsesLinesAsTheFileFormatSays) {
    // Returns are 1 for a kept line, 0 for a line skipped without complaint (# in column 1, empty,
    // fewer than six fields) and -1 for a refused one. Values follow C prefixes: 0x1F and 037 both
    // give 31, and 017 gives 15. 4294967295 is the largest value kept as nval; 4294967296
    // overflows, so nval is NaN but the line stays. A negative or overflowing vendor or code
    // refuses the whole line. One blank after the fifth field leaves no value and the line is
    // skipped, while three blanks give an empty value.
    const LineCase cases[] = {
        {"10 0 6 P R 2", 1, "10", 0, 6, 'P', 'R', 2, "2"},
        {"10\t0\t6\tP\tR\t2", 1, "10", 0, 6, 'P', 'R', 2, "2"},
        {"7 0 8 P C 0x1F", 1, "7", 0, 8, 'P', 'C', 31, "0x1F"},
        {"7 0 8 P C 037", 1, "7", 0, 8, 'P', 'C', 31, "037"},  // octal
        {"7 0 8 P C 017", 1, "7", 0, 8, 'P', 'C', 15, "017"},
        {"7 0 8 P C 31", 1, "7", 0, 8, 'P', 'C', 31, "31"},
        {"7 0 8 P C 12abc", 1, "7", 0, 8, 'P', 'C', NaN, "12abc"},
        {"7 0 8 P C -1", 1, "7", 0, 8, 'P', 'C', NaN, "-1"},
        {"7 0 8 P C 4294967295", 1, "7", 0, 8, 'P', 'C', 4294967295u, "4294967295"},
        {"7 0 8 P C 4294967296", 1, "7", 0, 8, 'P', 'C', NaN, "4294967296"},
        {"7 0 8 P C   ", 1, "7", 0, 8, 'P', 'C', 0, ""},          // white space only
        {"7 0 8 P C  42  \t", 1, "7", 0, 8, 'P', 'C', 42, "42"},  // trimmed both sides
        {"3 2352 27 S R http://portal.example/x y", 1, "3", 2352, 27, 'S', 'R', NaN,
         "http://portal.example/x y"},
        {"  #x 0 1 P R v", 1, "#x", 0, 1, 'P', 'R', NaN, "v"},  // "#" not in column 1
        {"9 abc 1x P R v", 1, "9", 0, 1, 'P', 'R', NaN, "v"},   // atol reading
        {"#10 0 6 P R 2", 0, nullptr, 0, 0, 0, 0, 0, nullptr},
        {"", 0, nullptr, 0, 0, 0, 0, 0, nullptr},
        {"10 0 6 P R", 0, nullptr, 0, 0, 0, 0, 0, nullptr},
        {"10 0 6 P R ", 0, nullptr, 0, 0, 0, 0, 0, nullptr},
        {"10 0 6 P", 0, nullptr, 0, 0, 0, 0, 0, nullptr},
        {"10 4294967296 6 P R 1", -1, nullptr, 0, 0, 0, 0, 0, nullptr},
        {"10 0 99999999999999999999 P R 1", -1, nullptr, 0, 0, 0, 0, 0, nullptr},
        {"10 -5 6 P R 1", -1, nullptr, 0, 0, 0, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        AuthAttrEntry e;
        std::string why;
        // ASSERT_EQ ends the whole test at the first wrong return, so later rows are not run;
        // SCOPED_TRACE names the failing line.
        ASSERT_EQ(FileAuthAttr::parseLine(c.line, e, why), c.result);
        // A refused line must come with a reason; a skipped line needs none.
        if (c.result < 0) {
            EXPECT_FALSE(why.empty());
        }
        // Entries from skipped or refused lines are not inspected.
        if (c.result != 1) continue;
        EXPECT_EQ(e.attrId, c.attrId);
        EXPECT_EQ(e.vendorId, c.vendor);
        EXPECT_EQ(e.attrCode, c.code);
        EXPECT_EQ(e.subAttrFlag, c.sub);
        EXPECT_EQ(e.checkReplyFlag, c.cr);
        EXPECT_EQ(e.nval, c.nval);
        EXPECT_EQ(e.sval, c.sval);
    }
}

// Gives each test its own temporary directory, removed with everything in it after the test.
class AuthAttrFileTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = radtest::makeTempDir("authattr"); }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Writes the text as the file authattributes in that directory, replacing any earlier one, and
    // returns its path.
    std::string write(const std::string& text) {
        std::string p = dir_ + "/authattributes";
        radtest::writeFile(p, text);
        return p;
    }
    // Collects the sval of each member of one group in list order; every member is taken to be an
    // AuthAttrEntry.
    static std::vector<std::string> svals(const RWSlistCollectables* g) {
        std::vector<std::string> out;
        for (auto* e : *g) out.push_back(static_cast<AuthAttrEntry*>(e)->sval);
        return out;
    }
    std::string dir_;
};

TEST_F(AuthAttrFileTest, GroupsBySetInFileOrderAndSkipsBadLinesWithTheirNumbers) {
    // 11 characters of fields plus 1100 of value: 1111 characters, over the length limit.
    std::string longLine = "5 0 11 P R " + std::string(1100, 'a');
    std::string file = write(
        "# sets\n"
        "10 0 6 P R 2\r\n"
        "20 0 7 P R 1\n"
        "\n"
        "10 0 8 P C 192.0.2.7\n" +
        longLine +
        "\n"
        "5 0 4294967296 P R 1\n"
        "20 2352 27 S R http://x\n"
        "10 0 12 P R 1500");  // no line end at the end of the file
    std::ostringstream log;
    FileAuthAttr sets(file, log);
    // Bad lines do not fail the load.
    ASSERT_EQ(sets.load(), 1);
    ASSERT_EQ(sets.groupCount(), 2u);

    auto* ten = sets.find(AuthAttrEntry::key("10"));
    ASSERT_NE(ten, nullptr);
    EXPECT_EQ(svals(ten), (std::vector<std::string>{"2", "192.0.2.7", "1500"}));
    auto* first = static_cast<AuthAttrEntry*>(ten->first());
    EXPECT_EQ(first->attrCode, 6u);
    EXPECT_EQ(first->nval, 2u);  // the CR before the line end is not part of the value
    EXPECT_EQ(static_cast<AuthAttrEntry*>(ten->at(1))->checkReplyFlag, 'C');

    auto* twenty = sets.find(AuthAttrEntry::key("20"));
    ASSERT_NE(twenty, nullptr);
    EXPECT_EQ(svals(twenty), (std::vector<std::string>{"1", "http://x"}));
    EXPECT_EQ(sets.getGroups().first(), ten);  // groups in order of first appearance

    EXPECT_EQ(sets.find(AuthAttrEntry::key("5")), nullptr);  // both of its lines were bad
    EXPECT_EQ(sets.find(AuthAttrEntry::key("1")), nullptr);
    // Keys match the id exactly: no prefix match and no trimming.
    EXPECT_EQ(sets.find(AuthAttrEntry::key("10 ")), nullptr);

    std::string report = log.str();
    EXPECT_NE(report.find(file + " line 6: longer than 1023 characters"), std::string::npos)
        << report;
    EXPECT_NE(report.find(file + " line 7: attribute code 4294967296 out of range"),
              std::string::npos)
        << report;
}

TEST_F(AuthAttrFileTest, LineOfExactlyTheLimitIsKept) {
    std::string head = "4 0 11 P R ";
    // The head plus the value make exactly MAX_LINE characters before the newline.
    std::string value(FileAuthAttr::MAX_LINE - head.size(), 'v');
    std::ostringstream log;
    FileAuthAttr sets(write(head + value + "\n"), log);
    ASSERT_EQ(sets.load(), 1);
    auto* g = sets.find(AuthAttrEntry::key("4"));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(static_cast<AuthAttrEntry*>(g->first())->sval, value);
    EXPECT_EQ(log.str(), "");
}

TEST_F(AuthAttrFileTest, MissingOrUnreadableFileIsReportedAndFails) {
    // A directory can be opened but reading it fails, which produces the second report.
    std::filesystem::create_directory(dir_ + "/a-directory");
    struct Case {
        std::string path;
        std::string report;
    } cases[] = {
        {dir_ + "/nope", "Could not open file " + dir_ + "/nope\n"},
        // Opens, but every read fails: no sets, not an empty set of sets.
        {dir_ + "/a-directory", "Could not read file " + dir_ + "/a-directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::ostringstream log;
        FileAuthAttr sets(c.path, log);
        EXPECT_EQ(sets.load(), 0);
        EXPECT_EQ(log.str(), c.report);
        EXPECT_EQ(sets.groupCount(), 0u);
    }
}

TEST_F(AuthAttrFileTest, CopiesAreDeepAndTheFactoryKnowsTheClasses) {
    std::ostringstream log;
    auto sets = std::make_unique<FileAuthAttr>(write("1 0 6 P R 2\n2 0 7 P R 3\n"), log);
    ASSERT_EQ(sets->load(), 1);
    // copy() returns a new object owned here; destroying the original next shows that the copy
    // shares none of its groups or entries.
    std::unique_ptr<RWCollectable> copy(sets->copy());
    sets.reset();  // the copy must not share anything the original destroyed
    auto* c = dynamic_cast<FileAuthAttr*>(copy.get());
    ASSERT_NE(c, nullptr);
    auto* g = c->find(AuthAttrEntry::key("2"));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(static_cast<AuthAttrEntry*>(g->first())->nval, 3u);

    // The factory builds an object from its class name; a default entry has id "-1" and no number.
    std::unique_ptr<RWCollectable> made(rwCreate("AuthAttrEntry"));
    auto* e = dynamic_cast<AuthAttrEntry*>(made.get());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->attrId, "-1");
    EXPECT_EQ(e->nval, NaN);
    EXPECT_EQ(e->isA(), AuthAttrEntry::classId());
    EXPECT_NE(AuthAttrEntry::classId(), AuthAttr::classId());
    EXPECT_EQ(rwClassId("FileAuthAttr"), FileAuthAttr::classId());
    std::unique_ptr<RWCollectable> fileSets(rwCreate("FileAuthAttr"));
    EXPECT_NE(dynamic_cast<FileAuthAttr*>(fileSets.get()), nullptr);

    // Equality is by set id alone, byte for byte.
    AuthAttrEntry a("7", 1, 2, 'P', 'R', 3, "x"), b("7", 9, 9, 'S', 'C', 9, "y"),
        d(RWCString(std::string("7\0", 2)), 0, 0, 'P', 'R', 0, "");
    // The two-byte string keeps its NUL, so d's id is "7" followed by NUL, not "7".
    ASSERT_EQ(d.attrId.size(), 2u);
    // a and b differ in every field except the id and still compare equal.
    EXPECT_TRUE(a.isEqual(&b));
    EXPECT_FALSE(a.isEqual(&d));
    EXPECT_FALSE(d.isEqual(&a));
}

}  // namespace

namespace {

TEST(AuthAttrFile, SampleFileLoadsWhole) {
    std::ostringstream log;
    // Reads raddb/authattributes under RAD_SOURCE_DIR; it must load with no report and hold four
    // sets, and the third member of set 30 must have nval 7200.
    FileAuthAttr sets(std::string(RAD_SOURCE_DIR) + "/raddb/authattributes", log);
    ASSERT_EQ(sets.load(), 1);
    EXPECT_EQ(log.str(), "");
    EXPECT_EQ(sets.groupCount(), 4u);
    auto* thirty = sets.find(AuthAttrEntry::key("30"));
    ASSERT_NE(thirty, nullptr);
    EXPECT_EQ(static_cast<AuthAttrEntry*>(thirty->at(2))->nval, 7200u);
}

}  // namespace
