// Code-set objects: table search and redirection, aliases, the locale's code set and the
// default code set's lifecycle.
#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstring>

#include "cs_support.h"
#include "qel_conv.h"
#include "qel_cs.h"

using namespace cstest;

namespace {

const std::string& latin1Table() {
    static const std::string img = buildTable(probeIconv("ISO-8859-1", 1));
    return img;
}

const std::string& latin9Table() {
    static const std::string img = buildTable(probeIconv("ISO-8859-15", 1));
    return img;
}

std::string convert(qel_cs_t* cs, const std::string& u8) {
    char buf[32];
    int n = qel_from_utf8(cs, u8.c_str(), -1, buf, sizeof buf);
    return std::string(buf, size_t(n > 0 ? n - 1 : 0));
}

// Every test starts and ends uninitialised, with the code-set environment cleared.
class CodeSet : public ::testing::Test {
protected:
    void SetUp() override { qel_uninit(); }
    void TearDown() override { qel_uninit(); }
    EnvGuard qeldir_{"QELDIR", std::nullopt};
    EnvGuard bindir_{"BINDIR", std::nullopt};
    EnvGuard codeset_{"QEL_CODESET", std::nullopt};
    TempDir dir_;
};

class WorkingDir {
public:
    explicit WorkingDir(const std::string& to) {
        char buf[4096];
        old_ = getcwd(buf, sizeof buf) ? buf : "/";
        if (chdir(to.c_str()) != 0) ADD_FAILURE() << "chdir " << to;
    }
    ~WorkingDir() {
        if (chdir(old_.c_str()) != 0) ADD_FAILURE() << "chdir back";
    }

private:
    std::string old_;
};

}  // namespace

TEST_F(CodeSet, Utf8CodeSetNameGivesBuiltInObject) {
    EnvGuard cs("QEL_CODESET", "utf-8");
    char name[128];
    qel_os_cs_name(name, sizeof name);
    EXPECT_STREQ(name, "UTF8");
    qel_cs_t* def = qel_get_def_cs();
    EXPECT_EQ(def->kind, QEL_UTF8);
    EXPECT_EQ(os_loc_cs, def);
    unsigned size = 7;
    EXPECT_EQ(qel_cs_table(nullptr, &size), nullptr);
    EXPECT_EQ(size, 0u);
}

TEST_F(CodeSet, TableSearchOrder) {
    // Latin-1 and Latin-9 tell apart by the euro sign.
    dir_.mkdir("q/codeset");
    dir_.mkdir("bin");
    dir_.mkdir("generic/codeset");
    dir_.mkdir("cwd");
    std::string places[] = {dir_.file("q/codeset/T"), dir_.file("q/T"),
                            dir_.file("generic/codeset/T"), dir_.file("cwd/T")};
    EnvGuard q("QELDIR", dir_.file("q"));
    EnvGuard b("BINDIR", dir_.file("bin"));
    WorkingDir wd(dir_.file("cwd"));
    for (int winner = 0; winner < 4; ++winner) {
        for (int i = 0; i < 4; ++i) {
            unlink(places[i].c_str());
            if (i >= winner)
                dir_.write(places[i].substr(dir_.path().size() + 1),
                           i == winner ? latin9Table() : latin1Table());
        }
        qel_cs_t* cs = qel_cs_new("T");
        ASSERT_TRUE(cs) << winner;
        EXPECT_EQ(convert(cs, "\xE2\x82\xAC"), "\xA4") << "the table in " << places[winner];
        EXPECT_EQ(cs->kind, QEL_ASCII_SBCS);
        EXPECT_EQ(cs->tableSize, latin9Table().size());
        qel_cs_free(cs);
    }
    EXPECT_EQ(qel_cs_new("MISSING"), nullptr);
    EXPECT_EQ(qel_cs_new(std::string(300, 'A').c_str()), nullptr);
}

TEST_F(CodeSet, RedirectionsAreFollowedUpToFiveFiles) {
    EnvGuard q("QELDIR", dir_.path());
    dir_.write("LATIN9", latin9Table());
    // A file naming another, with blanks and line end around the name.
    dir_.write("EURO", "  LATIN9 \r\n");
    qel_cs_t* cs = qel_cs_new("EURO");
    ASSERT_TRUE(cs);
    EXPECT_EQ(convert(cs, "\xE2\x82\xAC"), "\xA4");
    qel_cs_free(cs);

    // R1 -> R2 -> ... -> LATIN9: R4 needs five files, R5 six, R6 seven.
    for (int i = 1; i <= 6; ++i)
        dir_.write("R" + std::to_string(i),
                   i == 1 ? "LATIN9\n" : "R" + std::to_string(i - 1) + "\n");
    for (int i = 1; i <= 6; ++i) {
        cs = qel_cs_new(("R" + std::to_string(i)).c_str());
        EXPECT_EQ(cs != nullptr, i <= 4) << "R" << i;
        qel_cs_free(cs);
    }
    // A loop ends too, and so does an empty redirection.
    dir_.write("LOOP", "LOOP\n");
    EXPECT_EQ(qel_cs_new("LOOP"), nullptr);
    dir_.write("EMPTY", " \n");
    EXPECT_EQ(qel_cs_new("EMPTY"), nullptr);
}

TEST_F(CodeSet, TableNamesAndAliases) {
    char out[64];
    // No aliases file anywhere: names stay as they are.
    EnvGuard q("QELDIR", dir_.path());
    WorkingDir wd(dir_.path());
    strcpy(out, "X");
    EXPECT_EQ(get_alias(out, sizeof out), 1);
    get_table_name("qel-iso8859-1", out, sizeof out);
    EXPECT_STREQ(out, "ISO88591");
    get_table_name("ANSI_X3.4-1968", out, 8);
    EXPECT_STREQ(out, "ANSIX34");

    dir_.mkdir("codeset");
    dir_.write("codeset/aliases",
               "# ANSIX341968 WRONG\n"
               "#X Y\n"
               "PAD" +
                   std::string(130, ' ') +
                   "FOO BAR\n"
                   "LONG " +
                   std::string(140, 'Z') +
                   "\n"
                   "ANSIX341968\tISO88591 trailing words\n"
                   "ANSIX341968 SECOND\n"
                   "LAST ONE");
    get_table_name("ANSI_X3.4-1968", out, sizeof out);
    EXPECT_STREQ(out, "ISO88591");
    struct Case {
        const char* name;
        const char* want;
    } cases[] = {
        {"#X", "#X"},      // a comment never matches
        {"FOO", "FOO"},    // the tail of an overlong line is not a line of its own
        {"LONG", "LONG"},  // a second word cut by the line limit is passed over
        {"LAST", "ONE"},   // the last line needs no line end
    };
    for (const Case& c : cases) {
        strcpy(out, c.name);
        EXPECT_EQ(get_alias(out, sizeof out), 0);
        EXPECT_STREQ(out, c.want) << c.name;
    }
    // An alias that does not fit leaves the name alone.
    char small[4] = "FOO";
    strcpy(small, "LAS");
    dir_.write("codeset/aliases", "LAS LONGALIAS\n");
    get_alias(small, sizeof small);
    EXPECT_STREQ(small, "LAS");
}

TEST_F(CodeSet, LocaleCodeSetIsReadWithoutChangingTheProcessLocale) {
    char out[64];
    EXPECT_EQ(get_cs_name(out, 0), 1);
    {
        EnvGuard cs("QEL_CODESET", "IBM-037");
        get_cs_name(out, sizeof out);
        EXPECT_STREQ(out, "IBM-037");
        get_cs_name(out, 4);
        EXPECT_STREQ(out, "IBM");
    }
    std::string before = setlocale(LC_ALL, nullptr);
    {
        EnvGuard all("LC_ALL", "C.UTF-8");
        get_cs_name(out, sizeof out);
        EXPECT_STREQ(out, "UTF-8");
    }
    {
        EnvGuard all("LC_ALL", std::nullopt);
        EnvGuard ctype("LC_CTYPE", std::nullopt);
        EnvGuard lang("LANG", "C");
        get_cs_name(out, sizeof out);
        EXPECT_STREQ(out, "ANSI_X3.4-1968");
    }
    {
        // A locale that is not installed: the process locale's code set.
        EnvGuard all("LC_ALL", "xx_YY.NOSUCH");
        get_cs_name(out, sizeof out);
        EXPECT_STREQ(out, "ANSI_X3.4-1968");
    }
    EXPECT_EQ(before, setlocale(LC_ALL, nullptr));
}

TEST_F(CodeSet, DefaultCodeSetLifecycle) {
    EnvGuard q("QELDIR", dir_.path());
    dir_.write("LATIN1", latin1Table());
    {
        EnvGuard cs("QEL_CODESET", "latin1");
        qel_init();
        ASSERT_NE(def_cs, os_cs);
        EXPECT_EQ(def_cs, os_loc_cs);
        EXPECT_EQ(convert(nullptr, "caf\xC3\xA9"), "caf\xE9");
        // Shared by both globals, freed once (the sanitizer build checks).
        qel_uninit();
        EXPECT_EQ(def_cs, os_cs);
        EXPECT_EQ(os_loc_cs, os_cs);
        EXPECT_EQ(qel_initialized, 0);
    }
    {
        // No table of the locale's name: "DEFAULT" is tried.
        EnvGuard cs("QEL_CODESET", "NOSUCH");
        dir_.write("DEFAULT", "LATIN1\n");
        EXPECT_EQ(qel_get_def_cs()->kind, QEL_ASCII_SBCS);
        qel_uninit();
        unlink(dir_.file("DEFAULT").c_str());
        // Neither: bytes pass through.
        EXPECT_EQ(qel_get_def_cs(), os_cs);
        EXPECT_EQ(convert(nullptr, "caf\xC3\xA9"), "caf\xC3\xA9");
        qel_uninit();
    }
    {
        // Freeing the default falls back to the pass-through object.
        EnvGuard cs("QEL_CODESET", "NOSUCH");
        qel_cs_t* mine = qel_cs_new("LATIN1");
        qel_set_def_cs(mine);
        EXPECT_EQ(qel_get_def_cs(), mine);
        unsigned size = 0;
        EXPECT_EQ(qel_cs_table(nullptr, &size), mine->table);
        EXPECT_EQ(size, latin1Table().size());
        qel_cs_free(mine);
        EXPECT_EQ(def_cs, os_cs);
        qel_set_def_cs(utf8_cs);
        qel_set_def_cs(nullptr);
        EXPECT_EQ(def_cs, os_cs);
        qel_cs_free(utf8_cs);  // the static objects are never freed
        qel_cs_free(os_cs);
        EXPECT_EQ(utf8_cs->kind, QEL_UTF8);
    }
}

TEST_F(CodeSet, EbcdicMarkerMakesTheKind) {
    std::string img = latin1Table();
    img[50] = 0x00;
    img[51] = 0x11;
    qel_cs_t* cs =
        qel_cs_from_image(reinterpret_cast<const unsigned char*>(img.data()), img.size());
    ASSERT_TRUE(cs);
    EXPECT_EQ(cs->kind, QEL_EBCDIC_SBCS);
    EXPECT_EQ(cs->tableBased, 1);
    EXPECT_EQ(convert(cs, "A"), "\xC1");
    qel_cs_free(cs);
}
