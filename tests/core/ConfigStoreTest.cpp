/*
 * Checks how the configuration store picks its file, reads and writes it, and keeps values through
 * failed flushes, odd encodings and parallel threads. A test either builds a Choice from made-up
 * paths and hands it to ConfigStore::open, or sets configPath on a LocalApplication and calls
 * openConfiguration, which must come before a write can succeed. Checks then compare two views of
 * the same setting: what a read returns from the open store and what the file on disk holds.
 * Opening the same path a second time shows what the next start would find. Current folder, umask
 * and environment belong to the whole process, so tests that change them restore them at their
 * end.
 */
#include "LogCapture.h"
#include "core/ConfigStore.h"
#include "core/LocalApplication.h"
#include "support/TestMachine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/app.h>
#include <atomic>
#include <thread>
#include <vector>

namespace {

// Joins with a slash and tidies nothing, so an expected path has to be spelled in its final form:
// "a/c.ini" for a given "./a/./b/../c.ini".
std::string joinPath(const std::string& folder, const std::string& name)
{
    return folder + "/" + name;
}

// Runs a body with another current folder, and goes back.
class CurrentFolder {
public:
    explicit CurrentFolder(const std::string& folder)
    {
        char buffer[4096];
        // When getcwd fails, previous_ stays empty and the destructor's chdir to an empty path
        // fails its check, so a lost start folder shows up as a test failure.
        if (getcwd(buffer, sizeof buffer)) previous_ = buffer;
        // EXPECT and not ASSERT, because gtest's ASSERT macros return from the function with a
        // value, which a constructor does not allow.
        EXPECT_EQ(chdir(folder.c_str()), 0);
    }
    ~CurrentFolder() { EXPECT_EQ(chdir(previous_.c_str()), 0); }

private:
    std::string previous_;
};

// A fake machine for the file choice: an executable folder and both settings folders.
struct Folders {
    // Members are initialised in the order they are declared, so root has to stay above the three
    // folders built from it.
    std::string root = qotest::newScratchDir("choice");
    std::string exeDir = joinPath(root, "bin");
    std::string userDir = joinPath(root, "user");
    std::string commonDir = joinPath(root, "common");
    Folders()
    {
        // The marker has a name other than qocl.ini, so no folder starts out with a configuration
        // file that could sway the choice.
        for (const std::string& dir : {exeDir, userDir, commonDir}) qotest::writeFile(joinPath(dir, ".keep"), "");
    }
    // The executable itself is not created here. Only its path is passed on, from which the folder
    // to search for qocl.ini follows.
    wxString exePath() const { return wxString::FromUTF8(joinPath(exeDir, "qocl32")); }
    ConfigStore::Choice choose(const wxString& configPath) const
    {
        return ConfigStore::choose(configPath, exePath(), wxString::FromUTF8(userDir), wxString::FromUTF8(commonDir));
    }
};

// Walks the order of precedence: a path given with -c, then qocl.ini beside the executable, then
// the per-user file with the machine-wide one beneath it.
TEST(ConfigStoreChoice, FirstMatchWins)
{
    Folders f;
    const std::string home = qotest::homeDir();
    struct Case {
        const char* what;
        wxString configPath;
        // True together with a -c path shows that the given path wins even though a file beside
        // the executable exists.
        bool iniBesideExecutable;
        ConfigStore::Source source;
        std::string path;
        // The machine-wide file expected to be read beneath the chosen one. It is empty for the
        // choices that stand alone.
        std::string globalPath;
    };
    // The test creates neither the files named by -c nor the folders "sub" and "a", so a given
    // path counts whether or not it exists, and its dots are resolved as text: "sub/../given.ini"
    // becomes given.ini in the current folder. The per-user case also runs without either settings
    // file present.
    const Case cases[] = {
        {"-c relative, against the current folder", "sub/../given.ini", true, ConfigStore::Source::CommandLine,
         joinPath(f.root, "given.ini"), ""},
        {"-c with dots", "./a/./b/../c.ini", false, ConfigStore::Source::CommandLine, joinPath(f.root, "a/c.ini"), ""},
        {"-c with a leading tilde", "~/home.ini", false, ConfigStore::Source::CommandLine, joinPath(home, "home.ini"),
         ""},
        {"-c absolute", wxString::FromUTF8(joinPath(f.commonDir, "abs.ini")), true, ConfigStore::Source::CommandLine,
         joinPath(f.commonDir, "abs.ini"), ""},
        {"qocl.ini beside the executable", "", true, ConfigStore::Source::ExecutableFolder,
         joinPath(f.exeDir, "qocl.ini"), ""},
        {"the per-user file over the machine-wide one", "", false, ConfigStore::Source::PerUser,
         joinPath(f.userDir, "qocl.ini"), joinPath(f.commonDir, "qocl.ini")},
    };
    // Relative -c paths resolve against the current folder, so it has to be the scratch root
    // before the first choose.
    CurrentFolder here(f.root);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one executable folder, so the file is created or removed afresh for
        // each. Unlinking an absent file only returns an error, which is ignored.
        const std::string beside = joinPath(f.exeDir, "qocl.ini");
        if (c.iniBesideExecutable)
            qotest::writeFile(beside, "");
        else
            unlink(beside.c_str());
        const ConfigStore::Choice choice = f.choose(c.configPath);
        EXPECT_EQ(choice.source, c.source);
        EXPECT_EQ(choice.path.utf8_string(), c.path);
        EXPECT_EQ(choice.globalPath.utf8_string(), c.globalPath);
    }
}

// The log message tells the two sources apart. Each block has a capture of its own, so the second
// check cannot be met by a message from the first.
TEST(ConfigStoreChoice, LogsTheFileInUse)
{
    Folders f;
    qotest::writeFile(joinPath(f.exeDir, "qocl.ini"), "");
    {
        // The capture is in place before choose and open run, so a message from either of them is
        // seen.
        LogCapture log;
        ConfigStore store;
        store.open(f.choose(""));
        EXPECT_TRUE(log.contains("Found config in executable path, using " + joinPath(f.exeDir, "qocl.ini")));
    }
    {
        LogCapture log;
        ConfigStore store;
        // The path is given as "rel.ini" but expected in full in the log, which ties the message
        // to the resolved path and not to the text that was typed.
        CurrentFolder here(f.root);
        store.open(f.choose("rel.ini"));
        EXPECT_TRUE(log.contains("Using config at " + joinPath(f.root, "rel.ini")));
    }
}

TEST(ConfigStoreChoice, PerUserFileOverridesTheReadOnlyMachineFile)
{
    Folders f;
    const std::string common = joinPath(f.commonDir, "qocl.ini");
    const std::string user = joinPath(f.userDir, "qocl.ini");
    // Language stands only in the machine-wide file and SSLPort in both, so reading DE-DE shows
    // the fall-through and reading 2 instead of 1 shows the override.
    qotest::writeFile(common, "[General]\nLanguage=DE-DE\nSSLPort=1\n");
    qotest::writeFile(user, "[General]\nSSLPort=2\n");
    ConfigStore store;
    store.open(f.choose(""));
    wxString value;
    EXPECT_TRUE(store.readString("/General/Language", value));
    EXPECT_EQ(value, "DE-DE");
    EXPECT_TRUE(store.readString("/General/SSLPort", value));
    EXPECT_EQ(value, "2");

    // Language came from the machine-wide file, yet changing it must land in the per-user file.
    // The first file is compared as a whole, so even a reformatting would be noticed.
    EXPECT_TRUE(store.writeString("/General/Language", "FR-FR", true));
    EXPECT_EQ(qotest::readFile(common), "[General]\nLanguage=DE-DE\nSSLPort=1\n");
    EXPECT_NE(qotest::readFile(user).find("Language=FR-FR"), std::string::npos);
}

// Each of the three files holds a different key. Only SSLPort is found, so a file beside the
// executable has neither of the others as a fallback, unlike the per-user choice.
TEST(ConfigStoreChoice, FileBesideTheExecutableIgnoresThePerUserFile)
{
    Folders f;
    qotest::writeFile(joinPath(f.userDir, "qocl.ini"), "[General]\nLanguage=DE-DE\n");
    qotest::writeFile(joinPath(f.commonDir, "qocl.ini"), "[General]\nHotKeys=x\n");
    qotest::writeFile(joinPath(f.exeDir, "qocl.ini"), "[General]\nSSLPort=7\n");
    ConfigStore store;
    store.open(f.choose(""));
    wxString value;
    EXPECT_FALSE(store.readString("/General/Language", value));
    EXPECT_FALSE(store.readString("/General/HotKeys", value));
    EXPECT_TRUE(store.readString("/General/SSLPort", value));
    EXPECT_EQ(value, "7");
}

// configPath is both input and output: openConfiguration reads "settings.ini" from it and leaves
// the absolute path there, so later use no longer depends on the current folder.
TEST(ConfigStoreChoice, OpenConfigurationStoresTheAbsolutePathBack)
{
    const std::string dir = qotest::newScratchDir("openconfig");
    CurrentFolder here(dir);
    LocalApplication app(wxApp::GetInstance());
    app.configPath = "settings.ini";
    app.openConfiguration();
    EXPECT_EQ(app.configPath.utf8_string(), joinPath(dir, "settings.ini"));
    // This write flushes at once, which is why the file can be read on the next line with the
    // store still open.
    EXPECT_TRUE(app.configWriteString("/General/Language", "IT-IT"));
    EXPECT_NE(qotest::readFile(joinPath(dir, "settings.ini")).find("Language=IT-IT"), std::string::npos);
}

TEST(ConfigStoreChoice, WithoutConfigPathThePerUserFolderIsCreated)
{
    // The test machine's per-user settings folder is $XDG_CONFIG_HOME: it may not exist yet.
    LocalApplication app(wxApp::GetInstance());
    // With configPath left empty, opening picks the file and stores its path back, and the last
    // check relies on that to know where to look.
    app.openConfiguration();
    EXPECT_TRUE(app.configWriteBool("/General/AlwaysOnTop", true));
    EXPECT_TRUE(qotest::fileExists(app.configPath.utf8_string()));
}

// A LocalApplication on a file of its own in the scratch folder.
class LocalConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        // gtest builds a new fixture for each test, so each gets its own folder and application.
        // The file does not exist yet, and configPath has to be set before openConfiguration,
        // which reads it.
        path = joinPath(qotest::newScratchDir("config"), "qocl.ini");
        app.configPath = wxString::FromUTF8(path);
        app.openConfiguration();
    }
    // A missing file counts as empty text, so checks that something is not yet written also hold
    // before the first flush has created the file.
    std::string fileText() const { return qotest::fileExists(path) ? qotest::readFile(path) : std::string(); }

    std::string path;
    LocalApplication app{wxApp::GetInstance()};
};

TEST_F(LocalConfig, StringAndBoolWritesFlushAtOnceIntWritesOnlyWhenAsked)
{
    EXPECT_TRUE(app.configWriteString("/General/Language", "RU-RU"));
    EXPECT_NE(fileText().find("Language=RU-RU"), std::string::npos);
    EXPECT_TRUE(app.configWriteBool("/General/AlwaysOnTop", true));
    EXPECT_NE(fileText().find("AlwaysOnTop=1"), std::string::npos);
    // The last argument asks for the flush. With false the number is only held by the store:
    // absent from the file, but already visible to the read two lines down.
    EXPECT_TRUE(app.configWriteInt("/General/MainFrameWidth", 812, false));
    EXPECT_EQ(fileText().find("MainFrameWidth"), std::string::npos);
    EXPECT_EQ(app.configReadLong("/General/MainFrameWidth", 0), 812);
    // A flush writes everything held, not just the entry that asked for it, so 812 reaches the
    // file together with 333.
    EXPECT_TRUE(app.configWriteInt("/General/MainFrameHeight", 333, true));
    EXPECT_NE(fileText().find("MainFrameWidth=812"), std::string::npos);
    EXPECT_NE(fileText().find("MainFrameHeight=333"), std::string::npos);
}

// The file keeps one entry per line and writes a name's line break as it is: a key holding one
// would put whatever follows it on a line of its own, an entry of the key's group when the
// file is read again. Such keys are refused, so no write can add another entry.
TEST_F(LocalConfig, AKeyWithALineBreakIsRefusedAndAddsNoEntryForTheNextRead)
{
    // The first three keys break inside the entry name, so "SSLCAFile=" and the value would form
    // their own line. The last one breaks inside the group name, where the header would end early
    // and its remainder would read as an entry.
    const wxString keys[] = {
        "/General/x\nSSLCAFile", "/General/x\rSSLCAFile", "/General/x\r\nSSLCAFile", "/General\nSSLCAFile=/tmp/evil.pem]/x",
    };
    for (const wxString& key : keys) {
        // Each kind of write has to refuse the key by itself, so all three are tried, with the
        // flush asked for where it is an option.
        EXPECT_FALSE(app.configWriteString(key, "/tmp/evil.pem")) << key;
        EXPECT_FALSE(app.configWriteBool(key, true)) << key;
        EXPECT_FALSE(app.configWriteInt(key, 1, true)) << key;
    }
    // An accepted write forces a flush. Had a refused key been held in memory after all, it would
    // reach the file here and be found by the next check.
    EXPECT_TRUE(app.configWriteString("/General/Language", "FR-FR"));
    EXPECT_EQ(fileText().find("SSLCAFile"), std::string::npos) << fileText();

    // A second application parses the file from scratch, so its answers come from the stored lines
    // and not from what the first one holds.
    LocalApplication again{wxApp::GetInstance()};
    again.configPath = wxString::FromUTF8(path);
    again.openConfiguration();
    wxString value;
    EXPECT_FALSE(again.configReadString("/General/SSLCAFile", value)) << value;
    EXPECT_EQ(again.configReadString("/General/Language", "EN-US"), "FR-FR");
}

// A key whose last part is empty, "." or ".." names a group: the file has no entry for it to
// hold a value, so the write is refused instead of reporting a value that no read finds.
TEST_F(LocalConfig, AKeyThatNamesAGroupIsRefusedAndWritesNothing)
{
    // The list covers a key with no name at all, a trailing slash, and a last part of "." or "..",
    // both with and without a leading slash.
    const wxString keys[] = {"", "/", "/General/", "/General/..", "/General/x/.", "General/"};
    for (const wxString& key : keys) {
        EXPECT_FALSE(app.configWriteString(key, "v")) << key;
        EXPECT_FALSE(app.configWriteBool(key, true)) << key;
        EXPECT_FALSE(app.configWriteInt(key, 5, true)) << key;
    }
    // Dots are refused only as the last part. Here ".." in the middle leads from General back to
    // the root, giving /Settings/x.y, and the dot within "x.y" is an ordinary character of the
    // name.
    EXPECT_TRUE(app.configWriteString("/General/../Settings/x.y", "kept"));
    // Flushing before the file is searched makes sure that a refused value still held in memory
    // would show up as "=v" or "=5".
    app.configStore().flush();
    EXPECT_EQ(app.configReadString("/Settings/x.y", wxString()), "kept");
    EXPECT_EQ(fileText().find("=v"), std::string::npos) << fileText();
    EXPECT_EQ(fileText().find("=5"), std::string::npos) << fileText();
}

TEST_F(LocalConfig, ReadFormsAndMissingKeys)
{
    wxString text = "untouched";
    // Without a fallback a failed read leaves the caller's variable alone. With one, as in the
    // next read, it still returns false but stores the fallback in the variable.
    EXPECT_FALSE(app.configReadString("/General/Nothing", text));
    EXPECT_EQ(text, "untouched");
    EXPECT_FALSE(app.configReadString("/General/Nothing", text, "fallback"));
    EXPECT_EQ(text, "fallback");
    EXPECT_EQ(app.configReadString("/General/Nothing", wxString("fb")), "fb");
    long number = 5;
    EXPECT_FALSE(app.configReadLong("/General/Nothing", number, 9));
    EXPECT_EQ(number, 9);
    // No read writes its fallback back.
    app.configStore().flush();
    EXPECT_EQ(fileText().find("Nothing"), std::string::npos);

    app.configWriteString("/General/Text", "value");
    // Group and entry names match regardless of case: /general/TEXT finds what was written as
    // /General/Text.
    EXPECT_TRUE(app.configReadString("/general/TEXT", text));
    EXPECT_EQ(text, "value");
}

TEST_F(LocalConfig, NumbersAndBoolsParseTheStoredDecimalText)
{
    struct Case {
        const char* stored;
        long asLong;  // fallback 77
        int asInt;    // fallback 66
        bool asBool;  // fallback false
    };
    // The whole text must be a number, so "12abc" gives the fallback and not 12. 4294967296 is 2
    // to the power of 32: it fits a 64-bit long but not an int, so only configReadInt falls back.
    // A bool is true for any non-zero number, -3 included, while the word "true" is no number and
    // gives the fallback.
    const Case cases[] = {
        {"0", 0, 0, false},      {"1", 1, 1, true},
        {"2", 2, 2, true},       {"-3", -3, -3, true},
        {"abc", 77, 66, false},  {"12abc", 77, 66, false},
        {"true", 77, 66, false}, {"4294967296", 4294967296L, 66, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        app.configWriteString("/General/Value", c.stored);
        EXPECT_EQ(app.configReadLong("/General/Value", 77), c.asLong);
        EXPECT_EQ(app.configReadInt("/General/Value", 66), c.asInt);
        EXPECT_EQ(app.configReadBool("/General/Value", false), c.asBool);
    }
    // In the table "abc" reads as false, which is also the fallback used there. Asking again with
    // true shows that the fallback decides and that bad text does not simply mean false.
    app.configWriteString("/General/Value", "abc");
    EXPECT_TRUE(app.configReadBool("/General/Value", true));
}

// The reference is replaced when the value is read, so the variable must be set at that moment.
TEST_F(LocalConfig, TextsExpandEnvironmentReferences)
{
    setenv("QO_CONFIG_TEST_VAR", "expanded", 1);
    app.configWriteString("/General/Path", "$QO_CONFIG_TEST_VAR/x");
    EXPECT_EQ(app.configReadString("/General/Path", wxString()), "expanded/x");
    unsetenv("QO_CONFIG_TEST_VAR");
}

TEST_F(LocalConfig, TextsAndNumbersReadAsStoredKeepTheirReferences)
{
    setenv("QO_CONFIG_TEST_VAR", "expanded", 1);
    setenv("QO_CONFIG_TEST_NUMBER", "7", 1);
    app.configWriteString("/General/Path", "$QO_CONFIG_TEST_VAR/x");
    app.configWriteString("/General/Number", "${QO_CONFIG_TEST_NUMBER}");
    ConfigStore& store = app.configStore();
    wxString text;
    // AsStored returns the text with its reference untouched, which also shows that the write did
    // not expand it.
    ASSERT_TRUE(store.readString("/General/Path", text, ConfigStore::Expansion::AsStored));
    EXPECT_EQ(text, "$QO_CONFIG_TEST_VAR/x");
    long number = -1;
    // Unexpanded, "${QO_CONFIG_TEST_NUMBER}" is not a number, so the read fails and leaves -1 in
    // place. The expanding read further down gets 7 from the same entry.
    EXPECT_FALSE(store.readLong("/General/Number", number, ConfigStore::Expansion::AsStored));
    EXPECT_EQ(number, -1);
    // The program's own reads still expand, before and after.
    EXPECT_EQ(app.configReadString("/General/Path", wxString()), "expanded/x");
    EXPECT_EQ(app.configReadLong("/General/Number", -1), 7);
    unsetenv("QO_CONFIG_TEST_VAR");
    unsetenv("QO_CONFIG_TEST_NUMBER");
}

// Runs a body under another umask, and puts the old one back.
class Umask {
public:
    // umask sets the new mask and returns the old one in a single call, so the initialiser does
    // both jobs.
    explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
    ~Umask() { ::umask(previous_); }

private:
    mode_t previous_;
};

// Keeps the permission bits and drops the file type. A file that cannot be examined gives 0, which
// equals none of the modes expected here.
mode_t fileMode(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(ConfigStoreFile, ANewFileIsTheUsersAloneWhateverTheUmaskAndAnExistingOneKeepsItsMode)
{
    // A mask of 0 removes no permission bits, so a result of 0600 has to come from the store
    // itself and not from the environment.
    Umask everyoneMayRead(0);
    const std::string folder = qotest::newScratchDir("modes");
    struct Case {
        const char* how;  // how the first change reaches the file
        // A plain function pointer is enough because the lambdas capture nothing. They get the
        // store as their argument.
        void (*write)(ConfigStore&);
    };
    // Each case makes the file appear by a different route, since each route could create it with
    // its own mode. The close case also shows that closing stores a number that was only held.
    const Case cases[] = {
        {"a text", [](ConfigStore& s) { s.writeString("/Events/onClientBeforeBind", "cmd", true); }},
        {"a bool", [](ConfigStore& s) { s.writeBool("/General/AutoFind", false, true); }},
        {"a number flushed", [](ConfigStore& s) { s.writeLong("/General/MainFrameX", 3, true); }},
        {"a number, then the flush",
         [](ConfigStore& s) {
             s.writeLong("/General/MainFrameX", 3, false);
             s.flush();
         }},
        {"a number, then the close",
         [](ConfigStore& s) {
             s.writeLong("/General/MainFrameX", 3, false);
             s.close();
         }},
        {"a deletion",
         [](ConfigStore& s) {
             // Neither number is flushed, so the deletion is the first thing to reach the disk,
             // and /A/B remains as an entry for the file to hold.
             s.writeLong("/A/B", 1, false);
             s.writeLong("/A/C", 1, false);
             s.deleteEntry("/A/C", true);
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // A fresh name for each case means the file does not exist beforehand, so its mode is the
        // one given at creation.
        const std::string path = folder + "/new" + std::to_string(n++) + ".ini";
        ConfigStore store;
        store.open(ConfigStore::choose(wxString::FromUTF8(path), "", "", ""));
        c.write(store);
        // Makes sure the file is complete before its mode is read. In the close case the store is
        // closed already, so a second close has to be accepted too.
        store.close();
        EXPECT_EQ(fileMode(path), 0600u);
    }

    // Nothing written: no file, as before.
    {
        // Opening and reading alone must not create the file, even when the key is missing.
        ConfigStore store;
        store.open(ConfigStore::choose(wxString::FromUTF8(folder + "/untouched.ini"), "", "", ""));
        wxString value;
        store.readString("/General/AutoFind", value);
    }
    EXPECT_FALSE(qotest::fileExists(folder + "/untouched.ini"));

    // A file that exists keeps the mode it has, narrower or wider.
    for (mode_t mode : {0644u, 0640u, 0600u, 0660u}) {
        // to_string prints the mode in decimal, so 0644 gives existing420.ini. The name only has
        // to differ between the modes.
        const std::string path = folder + "/existing" + std::to_string(mode) + ".ini";
        qotest::writeFile(path, "[General]\nAutoFind=1\n");
        // chmod sets the exact mode, without the umask having a say. Replacing the file with a
        // newly created one on write would turn 0644 into 0600, which the check below would catch.
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ConfigStore store;
        store.open(ConfigStore::choose(wxString::FromUTF8(path), "", "", ""));
        store.writeString("/General/Language", "DE-DE", true);
        store.close();
        EXPECT_EQ(fileMode(path), mode);
        EXPECT_NE(qotest::readFile(path).find("Language=DE-DE"), std::string::npos);
    }
}

// A file an editor saved with a byte-order mark (or in Latin-1) reads as it was written, and
// keeps every setting through a write and the next start: the file is UTF-8 from then on.
TEST(ConfigStoreFile, AFileInAnyEncodingKeepsItsSettingsThroughAWriteAndIsUtf8Afterwards)
{
    const std::string folder = qotest::newScratchDir("encodings");
    // Puts the byte-order mark first and then splits each 16-bit unit: U+00E9 becomes 00 E9 in
    // big-endian and E9 00 in little-endian order. The braces build a two-character string, so a
    // zero byte is kept and does not end the text.
    auto utf16 = [](bool bigEndian, const std::u16string& text) {
        std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
        for (char16_t c : text) {
            const char high = static_cast<char>(c >> 8), low = static_cast<char>(c & 0xFF);
            bytes += bigEndian ? std::string{high, low} : std::string{low, high};
        }
        return bytes;
    };
    const std::u16string text = u"[General]\nServerName=Caf\u00e9\n";
    struct Case {
        const char* encoding;
        std::string bytes;
    };
    // All five hold the same two lines. In the Latin-1 case the lone byte E9 before a line break
    // is not valid UTF-8, so reading the file as UTF-8 alone would not be enough.
    const Case cases[] = {
        {"UTF-16 big-endian with its mark", utf16(true, text)},
        {"UTF-16 little-endian with its mark", utf16(false, text)},
        {"UTF-8 with its mark", "\xEF\xBB\xBF[General]\nServerName=Caf\xC3\xA9\n"},
        {"UTF-8", "[General]\nServerName=Caf\xC3\xA9\n"},
        {"Latin-1", "[General]\nServerName=Caf\xE9\n"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoding);
        const std::string path = folder + "/file" + std::to_string(n++) + ".ini";
        qotest::writeFile(path, c.bytes);
        const ConfigStore::Choice choice = ConfigStore::choose(wxString::FromUTF8(path), "", "", "");
        wxString value;
        {
            // The inner scope ends this store before the second one opens the same file, so the
            // later reads depend on what was written to disk.
            ConfigStore store;
            store.open(choice);
            ASSERT_TRUE(store.readString("/General/ServerName", value));
            EXPECT_EQ(value, wxString::FromUTF8("Caf\xC3\xA9"));
            ASSERT_TRUE(store.writeString("/General/Language", wxString::FromUTF8("D\xC3\xA9"), true));
        }
        ConfigStore again;
        again.open(choice);
        EXPECT_TRUE(again.readString("/General/ServerName", value) && value == wxString::FromUTF8("Caf\xC3\xA9"));
        EXPECT_TRUE(again.readString("/General/Language", value) && value == wxString::FromUTF8("D\xC3\xA9"));
        // Looks at the raw bytes: C3 A9 right before the line break is UTF-8, including for the
        // files that began as UTF-16 or Latin-1.
        EXPECT_NE(qotest::readFile(path).find("Language=D\xC3\xA9\n"), std::string::npos);
    }
}

// A character UTF-8 cannot carry, read from the file (the framework reads F4 90 80 80 as a
// value past U+10FFFF) or written by the program, is stored as U+FFFD; every other setting,
// old and new, reaches the file and reads back after a reopen.
TEST(ConfigStoreFile, ACharacterUtf8CannotCarryIsStoredAsAReplacementAndTheWriteGoesThrough)
{
    const std::string folder = qotest::newScratchDir("unwritable");
    // The literal is split before "b" because b is a hex digit and would otherwise be taken into
    // the \xBD escape.
    const wxString replaced = wxString::FromUTF8("a\xEF\xBF\xBD" "b");
    struct Case {
        const char* what;
        std::string file;
        wxString written;  // written to /General/Odd when not empty
    };
    // F4 90 80 80 works out as 4 * 0x40000 + 0x10 * 0x1000 = 0x110000, one past the last code
    // point. The second case writes that same value from the program, and the third writes 0xD800,
    // half of a surrogate pair without its partner.
    const Case cases[] = {
        {"read from the file", "[General]\nOdd=a\xF4\x90\x80\x80" "b\nServerName=Hub\n", wxString()},
        {"written by the program", "[General]\nServerName=Hub\n",
         wxString("a") + wxString(wxUniChar(0x110000)) + wxString("b")},
        {"a lone surrogate written", "[General]\nServerName=Hub\n",
         wxString("a") + wxString(wxUniChar(0xD800)) + wxString("b")},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = folder + "/file" + std::to_string(n++) + ".ini";
        qotest::writeFile(path, c.file);
        const ConfigStore::Choice choice = ConfigStore::choose(wxString::FromUTF8(path), "", "", "");
        {
            ConfigStore store;
            store.open(choice);
            // The first case leaves this empty because its odd character is in the file from the
            // start. The write of Language then makes the store save it again.
            if (!c.written.empty()) {
                ASSERT_TRUE(store.writeString("/General/Odd", c.written, false));
            }
            ASSERT_TRUE(store.writeString("/General/Language", "DE-DE", false));
            // Nothing was flushed before, so one flush has to carry the odd text and the ordinary
            // setting together. A failure over the one character would lose both.
            EXPECT_TRUE(store.flush());
        }
        ConfigStore again;
        again.open(choice);
        wxString value;
        EXPECT_TRUE(again.readString("/General/Language", value) && value == "DE-DE") << value;
        EXPECT_TRUE(again.readString("/General/ServerName", value) && value == "Hub") << value;
        // The comparison is exact: the four bytes read from the file become a single U+FFFD
        // between a and b, not one for each byte.
        EXPECT_TRUE(again.readString("/General/Odd", value) && value == replaced) << value;
    }
}

// The test opens no connection, so 4711 is an unknown id, and both lookups answer with an empty
// string.
TEST_F(LocalConfig, UnknownConnectionHasNoAddressAndNoCertificate)
{
    EXPECT_TRUE(app.getConnectionIPAsString(4711).empty());
    EXPECT_TRUE(app.getSSLPeerInfoString(4711).empty());
}

// openConfiguration is deliberately not called. Writes report failure, and reads return the
// fallback they were given.
TEST(ConfigStoreLifecycle, NothingOpenGivesFallbacksAndFailedWrites)
{
    LocalApplication app(wxApp::GetInstance());
    EXPECT_FALSE(app.configWriteString("/General/Language", "DE-DE"));
    EXPECT_FALSE(app.configWriteInt("/General/MainFrameX", 1, true));
    EXPECT_EQ(app.configReadString("/General/Language", wxString("EN-US")), "EN-US");
    EXPECT_TRUE(app.configReadBool("/General/KickUserPrompt", true));
}

TEST_F(LocalConfig, ManyThreadsLoseNothing)
{
    constexpr int kThreads = 8;
    constexpr int kKeysPerThread = 60;
    // Two long values of equal length and different letters make a mixture of both recognisable by
    // comparing the whole text.
    const wxString longA(wxUniChar('A'), 2000);
    const wxString longB(wxUniChar('B'), 2000);
    // Several threads count into these at the same time, hence atomics. The totals are compared
    // once the threads have ended.
    std::atomic<int> torn{0};
    std::atomic<int> wrongReadBack{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop changes it while threads are running. The rest is captured
        // by reference and stays alive until the join below.
        threads.emplace_back([&, t] {
            for (int k = 0; k < kKeysPerThread; ++k) {
                const wxString key = wxString::Format("/Thread%d/Key%d", t, k);
                // The remainder picks the kind of write: 0 is a text, 1 a flushed number, 2 a
                // number only held. Thread 3 with key 7 stores 3 * 1000 + 7 = 3007 and flushes it,
                // as 7 % 3 is 1.
                if (k % 3 == 0)
                    app.configWriteString(key, wxString::Format("text-%d-%d", t, k));
                else
                    app.configWriteInt(key, t * 1000 + k, k % 3 == 1);
                // No other thread touches this key, so a number must read back as written. Texts
                // such as "text-3-6" are no numbers and give -1, so they are left out of the
                // comparison.
                const long back = app.configReadLong(key, -1);
                if (k % 3 != 0 && back != t * 1000 + k) ++wrongReadBack;
                // A shared key that two threads keep rewriting is always one whole value.
                app.configWriteString("/Shared/Long", (t % 2) ? longA : longB);
                const wxString shared = app.configReadString("/Shared/Long", wxString());
                if (shared != longA && shared != longB) ++torn;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(wrongReadBack.load(), 0);

    // Closing comes after the join, when no thread can still write, and before the second store
    // reads the file.
    app.configStore().close();
    ConfigStore reopened;
    reopened.open(ConfigStore::choose(wxString::FromUTF8(path), "", "", ""));
    int missing = 0;
    for (int t = 0; t < kThreads; ++t)
        for (int k = 0; k < kKeysPerThread; ++k) {
            wxString value;
            // Counts the missing keys instead of failing for each, so a large loss among the 480
            // shows as one number.
            if (!reopened.readString(wxString::Format("/Thread%d/Key%d", t, k), value)) {
                ++missing;
                continue;
            }
            // Repeats the writers' formula. Numbers are compared as text because the file stores
            // them in decimal.
            const wxString expected =
                (k % 3 == 0) ? wxString::Format("text-%d-%d", t, k) : wxString::Format("%d", t * 1000 + k);
            EXPECT_EQ(value, expected);
        }
    EXPECT_EQ(missing, 0);
}

// A file that cannot be written (a full disk, a folder the program may not write; here the
// file's name taken by a folder, which stops root too) fails every write that asked for the
// flush. The value stays held, and the next flush that works stores it.
TEST_F(LocalConfig, AWriteWhoseFlushFailsReportsItAndTheValueReachesTheFileLater)
{
    ASSERT_TRUE(app.configWriteString("/General/Language", "RU-RU"));
    // The file has to go before mkdir can take over its name. Every flush then meets a folder
    // where it needs a file.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    {
        LogCapture log;
        EXPECT_FALSE(app.configWriteString("/General/Language", "FR-FR"));
        EXPECT_FALSE(app.configWriteBool("/General/AlwaysOnTop", true));
        EXPECT_FALSE(app.configWriteInt("/General/MainFrameHeight", 333, true));
        EXPECT_FALSE(app.configStore().deleteEntry("/General/Language", true));
        EXPECT_FALSE(app.configStore().flush());
        // Not asked to flush, a write has nothing to fail.
        EXPECT_TRUE(app.configWriteInt("/General/MainFrameWidth", 812, false));
    }
    // The write returned false, but only for the flush: its value is already what reads return.
    EXPECT_TRUE(app.configReadBool("/General/AlwaysOnTop", false));
    // rmdir removes only an empty folder, so this also shows that the failed flushes left nothing
    // inside it.
    ASSERT_EQ(::rmdir(path.c_str()), 0);
    // This one successful flush also brings along the bool whose flush failed and the width that
    // never asked for one.
    EXPECT_TRUE(app.configWriteString("/General/Language", "DE-DE"));
    EXPECT_NE(fileText().find("Language=DE-DE"), std::string::npos) << fileText();
    EXPECT_NE(fileText().find("AlwaysOnTop=1"), std::string::npos) << fileText();
    EXPECT_NE(fileText().find("MainFrameWidth=812"), std::string::npos) << fileText();
}

TEST_F(LocalConfig, DirectUsesDeleteEntriesGroupsAndEverything)
{
    app.configWriteString("/AutoShare/All", "1");
    app.configWriteString("/AutoShare/hub", "1");
    app.configWriteString("/Events/onClientBeforeBind.hub", "cmd");
    EXPECT_TRUE(app.configStore().deleteEntry("/Events/onClientBeforeBind.hub", true));
    // The group is named without a leading slash here, and both of its entries go with it. The
    // checks below look at the open store and at the file, since the flush was asked for.
    EXPECT_TRUE(app.configStore().deleteGroup("AutoShare", true));
    wxString value;
    EXPECT_FALSE(app.configReadString("/AutoShare/All", value));
    EXPECT_EQ(fileText().find("AutoShare"), std::string::npos);
    EXPECT_EQ(fileText().find("onClientBeforeBind"), std::string::npos);
    // Gives the store an entry again, so deleteAll has something to remove. Afterwards the setting
    // is gone from reads and the file itself no longer exists, rather than being left empty.
    app.configWriteString("/General/Language", "DE-DE");
    EXPECT_TRUE(app.configStore().deleteAll());
    EXPECT_FALSE(app.configReadString("/General/Language", value));
    EXPECT_FALSE(qotest::fileExists(path));
}

}  // namespace
