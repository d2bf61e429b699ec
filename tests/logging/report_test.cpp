// The one call that writes a report to both logs: the free-text line at its level, then the
// catalogue line with the catalogue's text (or the message's own), built from one set of
// values; the forms' placeholders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Report.h"
#include "cs_support.h"
#include "log_fixture.h"

namespace {

using logtest::LogTest;
using logtest::readFile;
using logtest::RecordingSink;

// The prefix expected before each catalogue-log line, carrying the process name and pid that SetUp
// gives the logger.
const std::string STAMP = "[03.15.2001 14:02:07][radiusd][4711]";
// Both messages are in set 3. openCatalogue supplies text only for message 1, so InCatalogue shows
// catalogue text replacing the default and NotInCatalogue shows the fallback to its own text.
constexpr CatalogueMessage InCatalogue{3, 1, "Cannot bind port "};
constexpr CatalogueMessage NotInCatalogue{3, 2, "Lost on "};

// The server log's sink: records each line with its level and what the catalogue log held
// when the line arrived.
class OrderSink : public RecordingSink {
public:
    // Keeps the catalogue log's path so every write can take a snapshot of that file.
    explicit OrderSink(std::string catalogueLog)
        : RecordingSink(0, 0, 1000), catalogueLog_(std::move(catalogueLog)) {}
    // The base records the line first, then the catalogue log is read. catalogueBefore[i]
    // therefore holds what the catalogue log contained when free-text line i arrived, and an empty
    // entry means no catalogue line had been written yet.
    void write() override {
        RecordingSink::write();
        catalogueBefore.push_back(readFile(catalogueLog_));
    }
    // Grows in step with the recorded messages and levels, one entry per write.
    std::vector<std::string> catalogueBefore;

private:
    std::string catalogueLog_;
};

class Report : public LogTest {
protected:
    // The name and pid must be set before the catalogue log is opened, because they go into every
    // stamp. The sink is attached last, and TearDown detaches it before the base cleans up.
    void SetUp() override {
        LogTest::SetUp();
        logger.setpname("radiusd");
        logger.setpid(4711);
        ASSERT_EQ(logger.openLogfile(catalogueLog.c_str()), 0);
        log.manage(&sink);
    }
    void TearDown() override {
        log.unmanage(&sink);
        LogTest::TearDown();
    }
    // A catalogue that holds InCatalogue's text and not NotInCatalogue's.
    void openCatalogue() {
        // The catalogue holds only set 3, message 1, with text that replaces InCatalogue's "Cannot
        // bind port ". It is written into the temporary directory and opened from there.
        const std::string bytes = cstest::buildCatalog({{3, {{1, "Port taken: "}}}}).bytes;
        ASSERT_EQ(logger.openCatalog(tmp_.write("radiusd.cat", bytes).c_str()), 0);
    }

    // Declared first so QEL_CODESET is already UTF8 when the logger below is constructed, since
    // members initialise in declaration order.
    cstest::EnvGuard codeset_{"QEL_CODESET", "UTF8"};
    std::string catalogueLog = path("nls.log");
    MessageLogger logger;
    // Declared after catalogueLog because its initializer reads that path.
    OrderSink sink{catalogueLog};
    logstream log;
};

TEST_F(Report, WritesTheFreeTextLineAtItsLevelAndThenTheCatalogueLine) {
    const std::string address = "10.0.0.9";
    logReport({log, &logger}, 400, InCatalogue, "Unable to bind [{}]:{}: {}", "{}/ {}", address,
              1812, "in use");
    ASSERT_EQ(sink.messages.size(), 1u);
    EXPECT_EQ(sink.messages[0], "Unable to bind [10.0.0.9]:1812: in use\n");
    EXPECT_EQ(sink.levels[0], 400u);
    // An empty snapshot shows the catalogue log was still empty when the free-text line was
    // written.
    EXPECT_EQ(sink.catalogueBefore[0], "") << "the catalogue line came first";
    EXPECT_EQ(readFile(catalogueLog), STAMP + "Cannot bind port 10.0.0.9/ 1812\n");
}

// SameLevel takes the level of the previous message on the stream. The first report inherits 250
// from the direct write, and the last inherits the 100 of the report before it, giving 250, 250,
// 100, 100.
TEST_F(Report, SameLevelKeepsTheLevelOfTheMessageBefore) {
    log.level(250) << "before" << std::endl;
    logReport({log, &logger}, SameLevel, NotInCatalogue, "plain", "");
    logReport({log, &logger}, 100, NotInCatalogue, "named", "");
    logReport({log, &logger}, SameLevel, NotInCatalogue, "after", "");
    EXPECT_EQ(sink.levels, (std::vector<unsigned>{250, 250, 100, 100}));
}

TEST_F(Report, TheCatalogueTextReplacesTheDefaultOnlyWhereTheCatalogueHasIt) {
    openCatalogue();
    // With the catalogue open, 1812 lands in "Port taken: ", while NotInCatalogue still uses "Lost
    // on ". The free-text lines are the same either way.
    logReport({log, &logger}, 300, InCatalogue, "bind {}", "{}", 1812);
    logReport({log, &logger}, 300, NotInCatalogue, "lost {}", "{}", "eth0");
    EXPECT_EQ(readFile(catalogueLog), STAMP + "Port taken: 1812\n" + STAMP + "Lost on eth0\n");
    EXPECT_EQ(sink.messages, (std::vector<std::string>{"bind 1812\n", "lost eth0\n"}));
}

// A tag prefixes the free-text line and appears in brackets in the catalogue line. A null logger
// writes no catalogue line. A null stream, or a plain ostringstream, sends nothing to the sink.
TEST_F(Report, WhereTheLinesGo) {
    struct Case {
        const char* name;
        ReportTo to;
        std::vector<std::string> free;
        std::string catalogue;
    };
    std::ostringstream plain;
    logstream* noLog = nullptr;
    const Case cases[] = {
        {"both", {log, &logger}, {"text 7\n"}, STAMP + "Lost on 7\n"},
        {"tagged", {log, &logger, "Load: "}, {"Load: text 7\n"}, STAMP + "[Load: ]Lost on 7\n"},
        {"no catalogue logger", {log, nullptr}, {"text 7\n"}, ""},
        {"no stream", {noLog, &logger}, {}, STAMP + "Lost on 7\n"},
        {"a plain stream", {plain, &logger}, {}, STAMP + "Lost on 7\n"},
    };
    for (const Case& c : cases) {
        sink.messages.clear();
        // Each case opens its own catalogue file, so a case that writes nothing can be checked by
        // its file staying empty.
        ASSERT_EQ(logger.openLogfile(path(std::string(c.name) + ".log").c_str()), 0);
        logReport(c.to, 400, NotInCatalogue, "text {}", "{}", 7);
        EXPECT_EQ(sink.messages, c.free) << c.name;
        EXPECT_EQ(readFile(path(std::string(c.name) + ".log")), c.catalogue) << c.name;
    }
    // Only the "a plain stream" case writes to plain, so it holds exactly one line.
    EXPECT_EQ(plain.str(), "text 7\n");
}

// Value 0 is "a" and value 1 is 2. "{}" takes the next value in order, "{n}" takes value n, and
// doubled braces are literal. For example, "{{{}}} {{}}" gives "{", then a, then "}", then " {}".
TEST(ReportForms, PlaceholdersTakeTheValuesInOrderOrByNumber) {
    struct Case {
        const char* form;
        std::string want;
    } cases[] = {
        {"", ""},         {"no values", "no values"},
        {"{}/{}", "a/2"}, {"{1} before {0}", "2 before a"},
        {"{0}{0}", "aa"}, {"{{{}}} {{}}", "{a} {}"},
        {"[{}]", "[a]"},
    };
    const std::string a = "a";
    const int two = 2;
    for (const Case& c : cases) {
        std::ostringstream out;
        const reportform::Value values[] = {reportform::Value(a), reportform::Value(two)};
        reportform::write(out, c.form, values, 2);
        EXPECT_EQ(out.str(), c.want) << c.form;
    }
}

// A form that names a value not given does not compile; these are the forms it refuses.
static_assert(reportform::valid("{}{}", 2));
// One numbered placeholder plus an escaped brace is accepted.
static_assert(reportform::valid("{1}{{", 2));
// Three automatic placeholders need three values, but only two are given.
static_assert(!reportform::valid("{}{}{}", 2));
static_assert(!reportform::valid("{2}", 2));
// Unmatched braces, a non-digit inside braces and an unclosed number are all refused.
static_assert(!reportform::valid("{", 2));
static_assert(!reportform::valid("}", 2));
static_assert(!reportform::valid("{x}", 2));
static_assert(!reportform::valid("{0", 2));

}  // namespace
