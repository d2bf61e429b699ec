// The catalogue reader: file format, bounds checks, the open-catalogue cache, the NLSPATH
// search, conversion into the default code set, and reading from forked children.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "cs_support.h"
#include "mc_cat.h"
#include "qel_cs.h"

using namespace cstest;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

namespace {

const char* const kDef = "default text";

// Three sets with ids 1, 2 and 7 and gaps in their message ids, so lookups can miss inside a set
// (1.3, 7.5) as well as past its end (7.10); message 2.2 carries the third field true, and the
// lookup test expects the default text for it.
std::vector<CatSet> sampleSets() {
    return {
        {1, {{1, "one-one"}, {2, "one-two"}, {4, "one-four"}}},
        {2, {{1, "two-one"}, {2, "x", true}, {3, "two-three"}}},
        {7, {{1, "seven-one"}, {9, "seven-nine"}}},
    };
}

// Each test starts uninitialised, with the locale and search variables removed and QEL_CODESET set
// to UTF8. TearDown closes every descriptor returned through open(), uninitialises again and
// clears MCAppPath, so application templates set by one test do not reach the next.
class Catalog : public ::testing::Test {
protected:
    void SetUp() override { qel_uninit(); }
    void TearDown() override {
        for (vkr_catd d : opened_) vkr_catclose(d);
        qel_uninit();
        MCAppPath.clear();
    }
    // Only real descriptors are kept. 0 and -1 are the two failure values these tests see from
    // vkr_catopen, and they are never passed to vkr_catclose.
    vkr_catd open(const std::string& path, int oflag = 0) {
        vkr_catd d = vkr_catopen(path.c_str(), oflag);
        if (d != 0 && d != -1) opened_.push_back(d);
        return d;
    }
    std::string write(const std::string& name, const std::string& bytes) {
        return dir_.write(name, bytes);
    }
    // Copies the returned text into a std::string, so the tests compare content, not pointers; any
    // miss yields kDef.
    std::string get(vkr_catd d, int set, int msg) { return vkr_catgets(d, set, msg, kDef); }

    EnvGuard nlspath_{"NLSPATH", std::nullopt};
    EnvGuard lang_{"LANG", std::nullopt};
    EnvGuard lcall_{"LC_ALL", std::nullopt};
    EnvGuard lcmsg_{"LC_MESSAGES", std::nullopt};
    EnvGuard codeset_{"QEL_CODESET", "UTF8"};
    EnvGuard qeldir_{"QELDIR", std::nullopt};
    TempDir dir_;
    std::vector<vkr_catd> opened_;
};

}  // namespace

// Runs the same lookups with oflag 0, 1 and 3. Value 2 in the flags reads every set at open, which
// is why the file can be unlinked right after opening and still give texts.
TEST_F(Catalog, FindsTextsBySetAndNumberLazilyAndEagerly) {
    std::string bytes = buildCatalog(sampleSets()).bytes;
    for (int oflag : {0, 1, 3}) {
        std::string path = write("c" + std::to_string(oflag) + ".cat", bytes);
        vkr_catd d = open(path, oflag);
        ASSERT_GT(d, 0) << oflag;
        if (oflag & 2) unlink(path.c_str());  // all read at open: the file is no longer needed
        struct {
            int set, msg;
            std::string want;
        } cases[] = {
            {1, 1, "one-one"},   {1, 2, "one-two"},    {1, 4, "one-four"}, {1, 3, kDef},
            {2, 1, "two-one"},   {2, 3, "two-three"},  {2, 2, kDef},  // the invalid record
            {7, 1, "seven-one"}, {7, 9, "seven-nine"}, {7, 10, kDef},      {7, 5, kDef},
            {3, 1, kDef},        {8, 1, kDef},         {0, 1, kDef},       {-1, 1, kDef},
            {1, 0, kDef},        {1, -3, kDef},
        };
        // Hits, gaps inside a set, ids past the last one, absent sets and ids of zero or below;
        // every miss must come back as kDef.
        for (const auto& c : cases)
            EXPECT_EQ(get(d, c.set, c.msg), c.want)
                << "oflag " << oflag << " " << c.set << "." << c.msg;
    }
    // The two failure values of vkr_catopen are accepted as descriptors and only return the
    // default.
    EXPECT_EQ(get(-1, 1, 1), kDef);
    EXPECT_EQ(get(0, 1, 1), kDef);
}

// Three of the 46 set records are marked invalid. They are left out of numSets (46 - 3 = 43) and
// their texts cannot be reached. The 40 extra sets lengthen the chain that open follows.
TEST_F(Catalog, InvalidSetRecordsInTheChainArePassedOver) {
    std::vector<CatSet> sets = {
        {1, {{1, "a"}}},         {2, {{1, "bad"}}, true}, {3, {{1, "c"}}},
        {4, {{1, "bad"}}, true}, {5, {{1, "bad"}}, true}, {6, {{1, "f"}}},
    };
    for (int i = 0; i < 40; ++i) sets.push_back({10 + i, {{1, "m" + std::to_string(i)}}});
    vkr_catd d = open(write("inv.cat", buildCatalog(sets).bytes));
    ASSERT_GT(d, 0);
    // A descriptor is the address of the loaded MCCatT, so the header fields can be read directly.
    auto* cat = reinterpret_cast<MCCatT*>(d);
    EXPECT_EQ(cat->numSets, 43);
    EXPECT_EQ(get(d, 1, 1), "a");
    EXPECT_EQ(get(d, 2, 1), kDef);
    EXPECT_EQ(get(d, 3, 1), "c");
    EXPECT_EQ(get(d, 6, 1), "f");
    for (int i = 0; i < 40; ++i) EXPECT_EQ(get(d, 10 + i, 1), "m" + std::to_string(i));
}

// Content that is not a catalogue (wrong magic, short header, empty file) gives 0. A readable
// catalogue of the wrong version or with no sets gives -1, as does a file that cannot be opened.
// Each refusal writes a message starting "Message Catalog System: " to stderr.
TEST_F(Catalog, FilesThatAreNotCataloguesGiveDefaults) {
    std::string good = buildCatalog(sampleSets()).bytes;
    std::string badMagic = good;
    badMagic[1] = 'N';
    std::string v2 = good;
    // Offset 8 is majorVer and offset 20 is numSets in the big-endian header laid out in the
    // ByteOrder test.
    putBe32(v2, 8, 2);
    std::string noSets = good;
    putBe32(noSets, 20, 0);
    struct Case {
        const char* what;
        std::string bytes;
        vkr_catd want;
        const char* message;
    } cases[] = {
        {"wrong magic", badMagic, 0, "which is not a valid QOZ message catalog"},
        {"short header", good.substr(0, 20), 0, "Attempted to use QOZ message catalog software"},
        {"empty file", "", 0, "Moving the QOZ message catalog directory"},
        {"version 2", v2, -1, "is version 2, we need 1.\n"},
        {"no sets", noSets, -1, "has 0 sets!\n"},
    };
    for (const Case& c : cases) {
        std::string path = write(std::string(c.what) + ".cat", c.bytes);
        CaptureStderr();
        vkr_catd d = open(path);
        std::string err = GetCapturedStderr();
        EXPECT_EQ(d, c.want) << c.what;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
        EXPECT_NE(err.find("Message Catalog System: "), std::string::npos) << c.what;
        EXPECT_EQ(get(d, 1, 1), kDef);
    }
    EXPECT_EQ(open(dir_.file("missing.cat")), -1);
    // A FIFO without a writer is refused at once; a waiting open would be ended by the alarm.
    const std::string fifo = dir_.file("pipe.cat");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Flushing before fork keeps buffered output from being written by both processes.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // If the open blocked waiting for a writer, SIGALRM would end the child abnormally, and
        // the test would fail instead of hanging.
        alarm(10);
        _exit(vkr_catopen(fifo.c_str(), 0) == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(vkr_catopen(nullptr, 0), -1);
    EXPECT_EQ(vkr_catopen("", 0), -1);
    EXPECT_EQ(vkr_catopen(write("ok.cat", good).c_str(), 2), -1);  // bit 1 missing
}

// Offsets, counts and lengths from the file are checked before use: a damaged catalogue
// gives default texts (or is refused), never a read outside the file or an endless loop.
TEST_F(Catalog, DamagedCataloguesNeverReadOutOfBounds) {
    std::vector<CatSet> sets = {{1, {{1, "first"}, {2, "second"}}}, {2, {{1, "other"}}}};
    // setRecord and msgArray give the byte offsets of each set record and message array, so single
    // fields can be patched. s1+8 is the message array offset, s1+12 the string block offset,
    // s1+16 its length and s1+20 the message count.
    CatLayout base = buildCatalog(sets);
    size_t s1 = base.setRecord[0], s2 = base.setRecord[1];
    struct Case {
        const char* what;
        size_t off;
        int32_t value;
        const char* m11;  // expected texts of 1.1, 1.2 and 2.1 when opened lazily
        const char* m12;
        const char* m21;
        bool eagerRefused;  // opened with every set loaded: refused as not a catalogue
    } cases[] = {
        {"set with no messages", s1 + 20, 0, kDef, kDef, "other", false},
        {"negative message count", s1 + 20, -5, kDef, kDef, "other", true},
        {"message count past the file", s1 + 20, 0x7FFFFFFF, kDef, kDef, "other", true},
        {"text offset outside its block", base.msgArray[0] + 12 + 4, 4000, "first", kDef, "other",
         false},
        {"negative text offset", base.msgArray[0] + 4, -1, kDef, "second", "other", false},
        {"block without a NUL", s1 + 16, 5, kDef, kDef, "other", false},
        {"string block past the file", s1 + 16, 0x7FFFFFF0, kDef, kDef, "other", true},
        {"negative string block", s1 + 12, -8, kDef, kDef, "other", true},
        {"message array past the file", s1 + 8, 0x7FFFFF00, kDef, kDef, "other", true},
    };
    // Every opened file gets a fresh name because the cache returns an already-open catalogue for
    // a known path without reading the file again.
    int n = 0;
    for (const Case& c : cases) {
        std::string bytes = base.bytes;
        putBe32(bytes, c.off, c.value);
        // A lazy open checks a set only when it is first looked up, so damage in set 1 still
        // leaves 2.1 readable. With oflag 3 the same damage is either found at open (eagerRefused,
        // result 0) or handled exactly like the lazy case.
        for (int oflag : {0, 3}) {
            std::string path = write("dmg" + std::to_string(n++) + ".cat", bytes);
            CaptureStderr();
            vkr_catd d = open(path, oflag);
            // The warnings are discarded; only the results matter here.
            GetCapturedStderr();
            if (oflag == 3 && c.eagerRefused) {
                EXPECT_EQ(d, 0) << c.what;
                continue;
            }
            ASSERT_GT(d, 0) << c.what << " oflag " << oflag;
            EXPECT_EQ(get(d, 1, 1), c.m11) << c.what << " oflag " << oflag;
            EXPECT_EQ(get(d, 1, 2), c.m12) << c.what << " oflag " << oflag;
            EXPECT_EQ(get(d, 2, 1), c.m21) << c.what << " oflag " << oflag;
            vkr_catclose(d);
        }
    }

    // Set chains that cannot be followed: refused with the warning.
    struct Chain {
        const char* what;
        std::vector<std::pair<size_t, int32_t>> patches;
    } chains[] = {
        {"first set past the file", {{24, 1 << 30}}},
        {"negative first set", {{24, -28}}},
        {"more sets than the file holds", {{20, 1000000000}}},
        // Three valid sets wanted; the second record is invalid and points at itself.
        {"looping chain", {{20, 3}, {s2 + 24, 1}, {s2 + 4, int32_t(s2)}}},
        {"chain loops through valid records", {{20, 3}, {s2 + 4, int32_t(s1)}}},
    };
    for (const Chain& c : chains) {
        std::string bytes = base.bytes;
        // Patches are applied in order onto a fresh copy of the sound catalogue.
        for (auto [off, v] : c.patches) putBe32(bytes, off, v);
        CaptureStderr();
        vkr_catd d = open(write("chain" + std::to_string(n++) + ".cat", bytes));
        std::string err = GetCapturedStderr();
        // Closing first is enough; as the cache test shows, a closed catalogue stays cached and
        // can still be read through d.
        vkr_catclose(d);
        // numSets 3 with set 2 linking back to set 1 reads records 1, 2, 1. All three are valid,
        // so the count is met and the walk stops without looping.
        if (std::string(c.what) == "chain loops through valid records") {
            // Every record read is sound, so the catalogue opens with set 1 twice; the ids
            // are out of order, so a lookup may miss, but it ends.
            ASSERT_GT(d, 0);
            EXPECT_EQ(get(d, 1, 1), "first");
            std::string t = get(d, 2, 1);
            EXPECT_TRUE(t == "other" || t == kDef) << t;
            continue;
        }
        EXPECT_EQ(d, 0) << c.what;
        EXPECT_NE(err.find("not a valid QOZ message catalog"), std::string::npos) << c.what;
    }
}

// QELDIR points at dir_, where the table for ISO-8859-1 is stored under the name ISO88591. The
// stored UTF-8 text is converted on lookup: the e-acute becomes byte E9, and the euro sign, which
// has no Latin-1 byte, becomes '?'.
TEST_F(Catalog, TextsComeInTheDefaultCodeSet) {
    EnvGuard q("QELDIR", dir_.path());
    EnvGuard cs("QEL_CODESET", "ISO-8859-1");
    dir_.write("ISO88591", buildTable(probeIconv("ISO-8859-1", 1)));
    vkr_catd d =
        open(write("l1.cat", buildCatalog({{1, {{1, "caf\xC3\xA9 \xE2\x82\xAC"}}}}).bytes));
    ASSERT_GT(d, 0);
    EXPECT_EQ(get(d, 1, 1), "caf\xE9 ?");
}

// The set's text block is 30 bytes, and conversion gives it twice that, 60. Message 1 is three
// characters of 16 bytes each: 48 bytes plus its NUL is 49, leaving 11. Messages 2 to 6 each need
// 17, so none fits. They still come back as found texts, but empty.
TEST_F(Catalog, AFullTextBlockGivesEmptyTerminatedTexts) {
    // A code set that writes 16 bytes for U+4E00: the doubled block cannot hold the texts.
    Charset wide;
    wide.kind = 3;
    wide.fromUcs[0x4E00] = "ABCDEFGHIJKLMN\x81\x82";
    qel_cs_t* cs = nullptr;
    {
        std::string img = buildTable(wide);
        cs = qel_cs_from_image(reinterpret_cast<const unsigned char*>(img.data()), img.size());
    }
    ASSERT_TRUE(cs);
    // Catalogue texts are converted through whatever code set is the default when the set is
    // loaded, so this must come before the open.
    qel_set_def_cs(cs);
    std::string kanji3 = "\xE4\xB8\x80\xE4\xB8\x80\xE4\xB8\x80";
    std::vector<CatMsg> msgs;
    for (int i = 1; i <= 6; ++i) msgs.push_back({i, i == 1 ? kanji3 : std::string("\xE4\xB8\x80")});
    // Block: 10 + 5 * 4 = 30 bytes; texts: 60 bytes.
    vkr_catd d = open(write("full.cat", buildCatalog({{1, msgs}}).bytes));
    ASSERT_GT(d, 0);
    auto* set = MCGetSet(reinterpret_cast<MCCatT*>(d), 1);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->textsLen, 60u);
    std::string all;
    for (int i = 1; i <= 6; ++i) {
        const char* t = vkr_catgets(d, 1, i, kDef);
        ASSERT_NE(t, kDef) << i;
        size_t len = strlen(t);
        all += t;
        // A non-empty text must lie inside the converted block together with its terminating NUL.
        bool inBlock = t >= set->texts && t + len < set->texts + set->textsLen;
        EXPECT_TRUE(inBlock || len == 0) << i;
    }
    EXPECT_EQ(all,
              "ABCDEFGHIJKLMN\x81\x82"
              "ABCDEFGHIJKLMN\x81\x82"
              "ABCDEFGHIJKLMN\x81\x82");
    // A second lookup of an overflowed message gives the same empty text, not the default.
    EXPECT_EQ(vkr_catgets(d, 1, 6, kDef), std::string());
}

TEST_F(Catalog, CacheReusesAndEvictsByLeastRecentUse) {
    std::string good = buildCatalog(sampleSets()).bytes;
    std::string path = write("same.cat", good);
    vkr_catd d1 = open(path, 3);
    ASSERT_GT(d1, 0);
    // The second open reads nothing: the file may be gone to garbage meanwhile.
    write("same.cat", "garbage");
    // The repeat open is answered from the cache by path, even though the file now holds garbage.
    EXPECT_EQ(open(path, 3), d1);
    EXPECT_EQ(get(d1, 1, 1), "one-one");
    // Reopening did not add a second reference: the first close succeeds and the second returns
    // -1, as does an unknown descriptor.
    EXPECT_EQ(vkr_catclose(d1), 0);
    EXPECT_EQ(vkr_catclose(d1), -1);
    EXPECT_EQ(vkr_catclose(12345), -1);
    // A closed catalogue remains cached and readable.
    EXPECT_EQ(get(d1, 1, 1), "one-one");  // closed but still cached

    // Ten catalogues in use fill the cache (evicting everything of earlier tests).
    std::vector<std::string> paths;
    std::vector<vkr_catd> ds;
    for (int i = 0; i < 10; ++i) {
        auto sets = sampleSets();
        sets[0].msgs[0].text = "cat" + std::to_string(i);
        paths.push_back(write("lru" + std::to_string(i) + ".cat", buildCatalog(sets).bytes));
        ds.push_back(open(paths.back()));
        ASSERT_GT(ds.back(), 0);
    }
    std::string eleventh = write("eleventh.cat", good);
    // All ten cached entries are still in use, so there is no room and the open fails with -1.
    EXPECT_EQ(vkr_catopen(eleventh.c_str(), 0), -1);

    // 3 and 6 not in use; 6 was used more recently, so 3 goes.
    EXPECT_EQ(open(paths[6]), ds[6]);
    EXPECT_EQ(open(paths[6]), ds[6]);
    vkr_catclose(ds[3]);
    vkr_catclose(ds[6]);
    vkr_catclose(ds[6]);
    // The new catalogue takes the place of the least recently used entry not in use, which is 3.
    vkr_catd d11 = open(eleventh);
    ASSERT_GT(d11, 0);
    EXPECT_EQ(MCCacheLookup(paths[3].c_str()), nullptr);
    EXPECT_NE(MCCacheLookup(paths[6].c_str()), nullptr);
    EXPECT_EQ(get(d11, 7, 9), "seven-nine");
    // The entry for 6 survived, with its own first text set in the loop above.
    EXPECT_EQ(get(ds[6], 1, 1), "cat6");
    for (vkr_catd d : ds) vkr_catclose(d);
}

TEST_F(Catalog, NlspathSearchTriesLanguageCandidatesInOrder) {
    dir_.mkdir("de_DE");
    dir_.mkdir("de");
    dir_.mkdir("C");
    dir_.mkdir("alt");
    std::string cat = buildCatalog({{1, {{1, "found"}}}}).bytes;
    EnvGuard lang("LANG", "de_DE.UTF-8");
    // Two elements: a directory per candidate language name, then the alt directory using the
    // two-letter %l.
    EnvGuard nls("NLSPATH", dir_.path() + "/%L/%N.cat:" + dir_.path() + "/alt/%N.%l");
    // Each candidate in turn: the canonical locale, its two letters, then "C".
    struct {
        const char* file;
        const char* label;
    } steps[] = {{"de_DE/msgs.cat", "de_DE"},
                 {"de/msgs.cat", "de"},
                 {"C/msgs.cat", "C"},
                 {"alt/msgs.de", "second element"}};
    // Each file holds a different text, so the result shows which candidate won.
    for (auto& s : steps) write(s.file, buildCatalog({{1, {{1, s.label}}}}).bytes);
    for (auto& s : steps) {
        vkr_catd d = open("msgs");
        EXPECT_EQ(get(d, 1, 1), s.label);
        vkr_catclose(d);
        // Evict it from the cache's view of existence by removing the file and the entry.
        MCCacheEntry* e = MCCacheLookup(dir_.file(s.file).c_str());
        ASSERT_TRUE(e) << s.file;
        unlink(dir_.file(s.file).c_str());
        free(e->path);
        e->path = strdup("/nonexistent/evicted");
    }
    // With all four files gone, every candidate fails.
    EXPECT_EQ(open("msgs"), -1);
}

TEST_F(Catalog, LanguageFromFlagsAndTemplateSyntax) {
    dir_.mkdir("fr");
    dir_.mkdir("ja_JP");
    dir_.mkdir("pt");
    write("fr/m.cat", buildCatalog({{1, {{1, "fr"}}}}).bytes);
    write("ja_JP/m.cat", buildCatalog({{1, {{1, "ja"}}}}).bytes);
    write("pt/m.cat", buildCatalog({{1, {{1, "pt"}}}}).bytes);
    // The first element starts with a letter and a colon and is one element; ';' also splits.
    EnvGuard nls("NLSPATH", "D:/nonexistent/%N;" + dir_.path() + "/%L/%N.cat");
    EnvGuard lang("LANG", "pt_PT");
    EnvGuard all("LC_ALL", "fr_FR.UTF-8");
    EnvGuard msgs("LC_MESSAGES", "japanese");
    // With oflag 0 only LANG counts. There is no pt_PT directory, so "pt_PT" is found under its
    // two letters, "pt".
    EXPECT_EQ(get(open("m", 0), 1, 1), "pt");  // oflag 0: LANG
    EXPECT_EQ(get(open("m", 1), 1, 1), "fr");  // LC_ALL first
    {
        EnvGuard none("LC_ALL", std::nullopt);
        // Without LC_ALL, oflag 1 falls to LC_MESSAGES, and "japanese" is found in the ja_JP
        // directory.
        EXPECT_EQ(get(open("m", 1), 1, 1), "ja");
    }
    // The application's own templates come after NLSPATH.
    dir_.mkdir("app");
    write("app/other.cat", buildCatalog({{1, {{1, "app"}}}}).bytes);
    // Before MCAppPath is set, only NLSPATH and the default templates are searched.
    EXPECT_EQ(open("other"), -1);
    MCAppPath = dir_.path() + "/app/%N.cat";
    EXPECT_EQ(get(open("other"), 1, 1), "app");
    // A name with "/" is a path; no template applies.
    EXPECT_EQ(open("./m"), -1);
    EXPECT_EQ(get(open(dir_.file("fr/m.cat")), 1, 1), "fr");
}

// A last element of one character is a relative path of its own, tried like any other.
TEST_F(Catalog, OneCharacterLastElementIsTried) {
    char* old = getcwd(nullptr, 0);
    ASSERT_NE(old, nullptr);
    // Relative template elements resolve against the working directory, so the test moves into
    // dir_ and moves back at the end.
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    struct Case {
        const char* file;
        std::string nlspath;
    } cases[] = {
        {"x", "/nonexistent/%N:x"},
        {"y", "/nonexistent/%N;y"},
        {"z", "z"},
    };
    for (const Case& c : cases) {
        write(c.file, buildCatalog({{1, {{1, c.file}}}}).bytes);
        // The guard lives for one iteration, so each case sees only its own NLSPATH.
        EnvGuard nls("NLSPATH", c.nlspath);
        EXPECT_EQ(get(open("m"), 1, 1), c.file) << c.nlspath;
    }
    EXPECT_EQ(chdir(old), 0);
    free(old);
}

TEST_F(Catalog, DefaultTemplatesAreUnderNlslib) {
    EnvGuard lang("LANG", "de_DE");
    // Nothing is installed under /nlslib here.
    struct stat st;
    // Skipped where /nlslib exists, since a catalogue there could make the open succeed.
    if (stat("/nlslib", &st) == 0) GTEST_SKIP() << "/nlslib exists";
    EXPECT_EQ(vkr_catopen("x", 0), -1);
}

// From the cases below: for "de_DE.UTF-8", %l gives "de", %t gives "DE" and %c gives "UTF-8". An
// unknown directive emits its '%' and rereads the next character, so "%q%%N" becomes "%q", then
// "%", then %N as "msg". A trailing '%' is kept.
TEST(CatalogPaths, ExpansionDirectives) {
    struct Case {
        const char* tmpl;
        const char* lang;
        const char* want;
    } cases[] = {
        {"/a/%L/%N.cat", "de_DE.UTF-8", "/a/de_DE.UTF-8/msg.cat"},
        {"%l|%t|%c", "de_DE.UTF-8", "de|DE|UTF-8"},
        {"%l|%t|%c", "fr.ISO8859-1", "fr||ISO8859-1"},
        {"%l|%t|%c", "C", "C||"},
        {"%l|%t|%c", "xx.yy_zz", "xx.yy||yy_zz"},  // "." before "_": no territory
        {"%q%%N", "C", "%q%msg"},
        {"100%%", "C", "100%%"},
        {"end%", "C", "end%"},
        {"D:/dir/%N", "C", "D:/dir/msg"},
    };
    char out[MC_PATH_MAX];
    for (const Case& c : cases) {
        ASSERT_TRUE(MCExpandPath(c.tmpl, strlen(c.tmpl), c.lang, "msg", out, sizeof out)) << c.tmpl;
        EXPECT_STREQ(out, c.want) << c.tmpl;
    }
    // Bounded by the path buffer.
    std::string lang(600, 'x');
    // 600 + 1 + 600 = 1201 characters do not fit MC_PATH_MAX, but 600 alone does.
    EXPECT_FALSE(MCExpandPath("%L/%L", 5, lang.c_str(), "n", out, sizeof out));
    EXPECT_TRUE(MCExpandPath("%L", 2, lang.c_str(), "n", out, sizeof out));
    // "abcd" needs 5 bytes with its NUL, one more than the buffer gives.
    EXPECT_FALSE(MCExpandPath("abcd", 4, "C", "n", out, 4));
}

TEST(CatalogRecords, ByteOrder) {
    // Big-endian fields: magic (8 bytes), majorVer 1, minorVer 2, flags 0xFFFFFFFE = -2, numSets
    // 0x100 = 256 and firstSet 0x01020304, at offsets 8, 12, 16, 20 and 24.
    const unsigned char raw[28] = {'*', 'n', 'a', 'z', 'g',  'u',  'l',  '*',  0,    0,
                                   0,   1,   0,   0,   0,    2,    0xFF, 0xFF, 0xFF, 0xFE,
                                   0,   0,   1,   0,   0x01, 0x02, 0x03, 0x04};
    MCHeaderT h;
    ntoh_MCHeaderT(raw, &h);
    EXPECT_EQ(memcmp(h.magic, "*nazgul*", 8), 0);
    EXPECT_EQ(h.majorVer, 1);
    EXPECT_EQ(h.minorVer, 2);
    EXPECT_EQ(h.flags, -2);
    EXPECT_EQ(h.numSets, 256);
    EXPECT_EQ(h.firstSet, 0x01020304);
    unsigned char back[28];
    hton_MCHeaderT(&h, back);
    EXPECT_EQ(memcmp(raw, back, 28), 0);

    MCSetT s;
    // The set record reads its invalid flag from offset 24, the same four bytes as firstSet.
    ntoh_MCSetT(raw, &s);
    EXPECT_EQ(s.invalid, 0x01020304);
    hton_MCSetT(&s, back);
    EXPECT_EQ(memcmp(raw, back, 28), 0);
    MCMsgT m;
    // A message record is 12 bytes. Starting at offset 16, msgId is the -2 of flags and textOff is
    // the 256 of numSets.
    ntoh_MCMsgT(raw + 16, &m);
    EXPECT_EQ(m.msgId, -2);
    EXPECT_EQ(m.textOff, 256);
    hton_MCMsgT(&m, back);
    EXPECT_EQ(memcmp(raw + 16, back, 12), 0);

    MCCatT c{2, 5, 0x01020304, nullptr, 0};
    hton_MCCatT(&c);
    // After hton_MCCatT, numSets sits in memory in big-endian order, while loadType and fd survive
    // the round trip unchanged.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&c.numSets);
    EXPECT_EQ(p[0], 0x01);
    EXPECT_EQ(p[3], 0x04);
    ntoh_MCCatT(&c);
    EXPECT_EQ(c.loadType, 2);
    EXPECT_EQ(c.fd, 5);
    EXPECT_EQ(c.numSets, 0x01020304);
}

TEST(CatalogSearch, SetAndMessageLookupOnSparseAndDamagedArrays) {
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        // Seed 7 makes the rounds repeatable. Each round builds 1 to 30 ascending ids starting at
        // 0, 1 or 2, stepping by 1 in odd rounds and by 1 to 4 in even ones, so gaps appear.
        int n = 1 + int(rng() % 30);
        std::vector<MCSetT> sets(static_cast<size_t>(n));
        std::vector<MCMsgT> msgs(static_cast<size_t>(n));
        int id = int(rng() % 3);
        for (int i = 0; i < n; ++i) {
            sets[size_t(i)] = MCSetT{id, 0, 0, 0, 0, 0, 0};
            msgs[size_t(i)] = MCMsgT{id + 1, 0, 0, "t"};
            id += 1 + int(rng() % (round % 2 ? 1 : 4));
        }
        // In shuffled rounds presence is not checked, only that a set that is found carries the
        // wanted id.
        if (round % 10 == 9) std::shuffle(sets.begin(), sets.end(), rng);  // garbage order
        MCCatT cat{0, -1, n, sets.data(), 0};
        // The holder carries n messages whose ids are one above the set ids, so MCGetMsg is
        // searched over the same sparse pattern.
        MCSetT holder{1, 0, 0, 0, 0, n, 0, msgs.data(), nullptr, 0};
        for (int want = -1; want <= id + 2; ++want) {
            bool present = std::any_of(sets.begin(), sets.end(),
                                       [&](const MCSetT& s) { return s.setId == want; });
            MCSetT* s = MCGetSet(&cat, want);
            if (round % 10 != 9) {
                EXPECT_EQ(s != nullptr, present && want >= 0) << round << " set " << want;
            }
            if (s) {
                EXPECT_EQ(s->setId, want);
            }
            MCMsgT* m = MCGetMsg(&holder, want + 1);
            bool mpresent = std::any_of(msgs.begin(), msgs.end(),
                                        [&](const MCMsgT& x) { return x.msgId == want + 1; });
            // A message is expected only if its id is present and at least 1; set ids are expected
            // from 0 upwards.
            EXPECT_EQ(m != nullptr, mpresent && want + 1 >= 1) << round << " msg " << want + 1;
        }
    }
    EXPECT_EQ(MCGetSet(nullptr, 1), nullptr);
    EXPECT_EQ(MCGetMsg(nullptr, 1), nullptr);
}

// A catalogue opened lazily before fork is loaded by four children at once through the one
// shared descriptor.
TEST_F(Catalog, ForkedChildrenReadConcurrently) {
    std::vector<CatSet> sets;
    for (int s = 1; s <= 60; ++s) {
        CatSet set{s, {}};
        for (int m = 1; m <= 50; ++m)
            set.msgs.push_back({m, "set " + std::to_string(s) + " message " + std::to_string(m) +
                                       std::string(size_t((s * m) % 40), '.')});
        sets.push_back(set);
    }
    vkr_catd d = open(write("big.cat", buildCatalog(sets).bytes));
    ASSERT_GT(d, 0);
    fflush(nullptr);
    std::vector<pid_t> kids;
    for (int k = 0; k < 4; ++k) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::vector<int> order;
            for (int s = 1; s <= 60; ++s) order.push_back(s);
            std::mt19937 rng(unsigned(k + 1));
            std::shuffle(order.begin(), order.end(), rng);
            int bad = 0;
            for (int rep = 0; rep < 3; ++rep)
                for (int s : order)
                    for (int m = 1; m <= 50; ++m) {
                        std::string want = "set " + std::to_string(s) + " message " +
                                           std::to_string(m) +
                                           std::string(size_t((s * m) % 40), '.');
                        if (want != vkr_catgets(d, s, m, kDef)) ++bad;
                    }
            _exit(bad == 0 ? 0 : 1);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << pid;
    }
    // The parent loaded nothing before the fork, so it still reads set 60 itself. 60 * 50 = 3000
    // and 3000 % 40 = 0, so there are no dots.
    EXPECT_EQ(get(d, 60, 50), "set 60 message 50" + std::string(size_t(3000 % 40), '.'));
}

// A fresh process finds a catalogue through "NLSPATH" and "LANG" and gets its texts.
TEST_F(Catalog, FreshProcessFindsCatalogueThroughNlspath) {
    dir_.mkdir("en_US");
    write("en_US/radiusd.cat", buildCatalog({{7, {{12, "Server gestartet "}}}}).bytes);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        // The variables are set only in the child, so the parent and later tests keep their
        // environment, and the child's first lookup starts from an uninitialised search.
        setenv("NLSPATH", (dir_.path() + "/%L/%N.cat").c_str(), 1);
        setenv("LANG", "en_US.UTF-8", 1);
        vkr_catd d = vkr_catopen("radiusd", 0);
        std::string t = vkr_catgets(d, 7, 12, "Server started ");
        t += "|";
        t += vkr_catgets(d, 7, 13, "missing");
        ssize_t w = ::write(fds[1], t.data(), t.size());
        _exit(w == ssize_t(t.size()) ? 0 : 1);
    }
    // The parent closes its write end so that read sees end-of-file once the child exits;
    // otherwise the loop would block forever.
    close(fds[1]);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // 7.12 comes from the catalogue, and the absent 7.13 gives the caller's default.
    EXPECT_EQ(got, "Server gestartet |missing");
}
