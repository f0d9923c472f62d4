// The script's file functions reach only the files that the user chose in this run's file
// dialogs, and within those, only what the choice was for.

#include "AdminTestSupport.h"

#include "admin/AdminScriptFunctions.h"

#include <wx/filedlg.h>
#include <wx/timer.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using admintest::AdminRun;
using admintest::DialogDriver;
using admintest::LogLines;

std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// The script's text literal for text.
std::string quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

class AdminFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(run.start());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    struct Shown {
        wxString title, name, wildcard;
        long style;
        wxString folder;
    };

    // Calls the script's file dialog function call, and the user picks path (cancels when empty).
    std::string choose(const std::string& call, const std::string& path)
    {
        DialogDriver driver([&](wxDialog* dialog) {
            auto* chooser = dynamic_cast<wxFileDialog*>(dialog);
            if (chooser == nullptr) return int(wxID_CANCEL);
            shown.push_back({chooser->GetMessage(), chooser->GetFilename(), chooser->GetWildcard(), chooser->GetWindowStyle(),
                             chooser->GetDirectory()});
            if (path.empty()) return int(wxID_CANCEL);
            // The native chooser takes a path in its own time.
            const wxString wanted = wxString::FromUTF8(path);
            chooser->SetPath(wanted);
            runEventLoopUntil([&] { return chooser->GetPath() == wanted; }, std::chrono::seconds(20));
            return int(wxID_OK);
        });
        return run.eval(call);
    }
    std::string refusal(const char* function, const std::string& path) const
    {
        return std::string(function) + " refused for \"" + path +
               "\": the user did not choose that file in this administration run";
    }

    const std::string dir = admintest::scratchPath("files");
    std::vector<Shown> shown;
    LogLines log;
    AdminRun run{admintest::sourcePath("tests/admin/fixtures/AdminBundle.xrc")};
};

TEST_F(AdminFilesTest, AFileTheUserDidNotChooseIsNeitherReadNorWritten)
{
    const std::string path = dir + "/private.txt";
    writeFile(path, "key");
    struct Row {
        std::string script, result;
        const char* function;
    } rows[] = {
        {"AppendFile(" + quoted(path) + ", \"41\")", "false", "AppendFile"},
        {"DeleteFile(" + quoted(path) + ")", "false", "DeleteFile"},
        {"GetFileSize(" + quoted(path) + ")", "0", "GetFileSize"},
        {"GetFileData(" + quoted(path) + ")", "", "GetFileData"},
        {"GetFileData(" + quoted(dir + "/../files/private.txt") + ")", "", "GetFileData"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(run.eval(row.script), row.result) << row.script;
        EXPECT_FALSE(log.errors(row.function).empty()) << row.script;
    }
    EXPECT_EQ(log.errors("AppendFile")[0], refusal("AppendFile", path));
    EXPECT_EQ(contents(path), "key");
}

TEST_F(AdminFilesTest, OpeningAFileGrantsReadingIt)
{
    const std::string path = dir + "/firmware.bin";
    writeFile(path, std::string("a\x00\xff", 3));
    EXPECT_EQ(choose("SelectFileForOpen(\"Firmware (*.bin)|*.bin\")", path), path);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Select File");
    EXPECT_EQ(shown[0].wildcard, "Firmware (*.bin)|*.bin");
    EXPECT_EQ(shown[0].style & 0x1F, 0x11);

    EXPECT_EQ(run.eval("GetFileSize(" + quoted(path) + ")"), "3");
    EXPECT_EQ(run.eval("GetFileData(" + quoted(path) + ")"), "\\\\x61\\\\x00\\\\xff");
    EXPECT_EQ(run.eval("GetFileData(" + quoted(path) + ").size()"), "15");
    // Reading only.
    EXPECT_EQ(run.eval("AppendFile(" + quoted(path) + ", \"41\")"), "false");
    EXPECT_EQ(run.eval("DeleteFile(" + quoted(path) + ")"), "false");
    EXPECT_EQ(contents(path), std::string("a\x00\xff", 3));
}

TEST_F(AdminFilesTest, SavingAFileGrantsAppendingDeletingAndMeasuringIt)
{
    const std::string path = dir + "/backup.cfg";
    EXPECT_EQ(choose("SelectFileForSave(\"backup.cfg\", \"*.cfg\")", path), path);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Save File");
    EXPECT_EQ(shown[0].name, "backup.cfg");
    EXPECT_EQ(shown[0].style & 0x1F, 6);

    struct Row {
        const char* hex;
        std::string appended;
    } rows[] = {
        {"", ""},                       // creates the file, appends nothing
        {"41a", "\x41"},                // an unpaired last digit is dropped
        {"ff", "\xff"},
        {"FF", "\xff"},                 // upper-case digits are digits
        {"0aB9", "\x0a\xb9"},
        {"0g", "\x10"},                 // not a digit: c - 87
    };
    std::string expected;
    for (const Row& row : rows) {
        EXPECT_EQ(run.eval("AppendFile(" + quoted(path) + ", " + quoted(row.hex) + ")"), "true") << row.hex;
        expected += row.appended;
        EXPECT_EQ(contents(path), expected) << row.hex;
    }
    EXPECT_EQ(run.eval("GetFileSize(" + quoted(path) + ")"), std::to_string(expected.size()));
    EXPECT_EQ(run.eval("GetFileData(" + quoted(path) + ")"), "") << "writing does not grant reading";
    EXPECT_EQ(run.eval("DeleteFile(" + quoted(path) + ")"), "true");
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(run.eval("DeleteFile(" + quoted(path) + ")"), "true") << "no such file";
    EXPECT_EQ(run.eval("GetFileSize(" + quoted(path) + ")"), "0");
}

// The server's suggested name is a name: a folder in it does not choose where the save dialog
// opens (there, a file the user would only have to confirm could be one the server picked).
TEST_F(AdminFilesTest, AFolderInTheSuggestedNameIsNotWhereTheSaveDialogOpens)
{
    for (const char* suggested : {"/etc/passwd", "../../etc/passwd", "sub/dir/passwd"}) {
        SCOPED_TRACE(suggested);
        shown.clear();
        EXPECT_EQ(choose("SelectFileForSave(" + quoted(suggested) + ", \"*\")", ""), "");
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].name, "passwd");
        EXPECT_NE(shown[0].folder, "/etc");
        EXPECT_FALSE(shown[0].folder.Contains("etc") || shown[0].folder.Contains("sub")) << shown[0].folder;
    }
}

TEST_F(AdminFilesTest, CancellingGrantsNothingAndAMissingFolderCannotBeAppendedTo)
{
    EXPECT_EQ(choose("SelectFileForOpen(\"*\")", ""), "");
    EXPECT_EQ(choose("SelectFileForSave(\"x\", \"*\")", ""), "");
    EXPECT_EQ(run.eval("GetFileSize(\"\")"), "0");
    // The chosen file's folder is gone by the time the script appends.
    const std::string folder = dir + "/gone", missing = folder + "/x.cfg";
    std::filesystem::create_directories(folder);
    EXPECT_EQ(choose("SelectFileForSave(\"x.cfg\", \"*\")", missing), missing);
    std::filesystem::remove_all(folder);
    EXPECT_EQ(run.eval("AppendFile(" + quoted(missing) + ", \"41\")"), "false");
    EXPECT_FALSE(std::filesystem::exists(folder));
}

// The wildcard is the server's text: one the toolkit cannot read as it stands (an empty
// pattern, a description without one) still opens the dialog, which shows and is cancelled.
TEST_F(AdminFilesTest, AWildcardTheToolkitCannotReadStillOpensTheDialog)
{
    struct Row {
        const char* wildcard;
        const char* shown;
    } rows[] = {
        {"|", "|*"}, {"x|", "x|*"}, {"a|b|c", "a|b"}, {"||||", "|*||*"}, {"", "*"},
        {"Backups|*.cfg|All|*", "Backups|*.cfg|All|*"}, {"*.bin", "*.bin"},
    };
    for (const Row& row : rows) {
        for (const bool save : {true, false}) {
            SCOPED_TRACE(std::string(row.wildcard) + (save ? " (save)" : " (open)"));
            std::vector<wxString> wildcards;
            wxTimer closer;  // cancels the dialog once it runs modally
            DialogDriver driver([&](wxDialog* dialog) {
                auto* chooser = dynamic_cast<wxFileDialog*>(dialog);
                if (chooser == nullptr) return int(wxID_CANCEL);
                wildcards.push_back(chooser->GetWildcard());
                closer.Bind(wxEVT_TIMER, [dialog, &closer](wxTimerEvent&) {
                    if (!dialog->IsModal()) return;
                    closer.Stop();
                    dialog->EndModal(wxID_CANCEL);
                });
                closer.Start(20);
                return int(wxID_NONE);  // shown for real, then cancelled
            });
            const std::string call = save ? "SelectFileForSave(\"chosen.cfg\", " : "SelectFileForOpen(";
            EXPECT_EQ(run.eval(call + quoted(row.wildcard) + ")"), "");
            ASSERT_FALSE(wildcards.empty());
            EXPECT_EQ(wildcards.front(), row.shown);
        }
    }
}

TEST_F(AdminFilesTest, AnAppendTheDiskHasNoRoomForIsFalse)
{
    // The chosen name leads to a device that takes no bytes, as a full disk would.
    const std::string path = dir + "/full.cfg";
    std::filesystem::create_symlink("/dev/full", path);
    EXPECT_EQ(choose("SelectFileForSave(\"full.cfg\", \"*.cfg\")", path), path);
    struct Row {
        std::string hex;
        const char* result;
    } rows[] = {
        {"", "true"},                      // nothing to write: nothing is lost
        {"41", "false"},                   // held in the stream's buffer until the close
        {std::string(65536, 'a'), "false"},  // more than the buffer: the write itself fails
    };
    for (const Row& row : rows)
        EXPECT_EQ(run.eval("AppendFile(" + quoted(path) + ", " + quoted(row.hex) + ")"), row.result) << row.hex.size();
}

// A chosen name that holds a pipe: the script's save road (delete, then append) takes it away,
// and an append to a pipe that nobody reads fails at once instead of holding the client.
TEST_F(AdminFilesTest, APipeAtAChosenNameIsDeletedAndNeverWaitedFor)
{
    const std::string pipe = dir + "/backup.cfg";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_EQ(choose("SelectFileForSave(\"backup.cfg\", \"*.cfg\")", pipe), pipe);

    // A reader comes only after a long while, so that an append that waits for one ends (and
    // fails the test) instead of holding it.
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    int reader = -1;
    std::thread rescuer([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!finished.wait_for(lock, std::chrono::seconds(60), [&] { return done; }))
            reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    });
    const std::string appended = run.eval("AppendFile(" + quoted(pipe) + ", \"41\")");
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    finished.notify_all();
    rescuer.join();
    if (reader >= 0) ::close(reader);
    EXPECT_EQ(appended, "false");
    EXPECT_LT(reader, 0) << "the append waited for a reader";

    EXPECT_EQ(run.eval("DeleteFile(" + quoted(pipe) + ")"), "true");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(pipe))) << "the pipe is still there";
    EXPECT_EQ(run.eval("AppendFile(" + quoted(pipe) + ", \"41\")"), "true");
    EXPECT_EQ(contents(pipe), "A");
}

TEST_F(AdminFilesTest, SizesAndDataOfEmptyMissingAndLargeFiles)
{
    const std::string empty = dir + "/empty.bin", missing = dir + "/missing.bin", huge = dir + "/huge.bin",
                      limit = dir + "/limit.bin", over = dir + "/over.bin";
    writeFile(empty, "");
    writeFile(missing, "gone by the time the script reads");
    const uint64_t max = AdminScriptFunctions::kMaxFileDataBytes;
    EXPECT_EQ(max, 10485751u);
    for (auto [path, size] : {std::pair{huge, (uint64_t(1) << 32) + 5}, {limit, max}, {over, max + 1}}) {
        writeFile(path, "");
        std::filesystem::resize_file(path, size);
    }
    for (const std::string& path : {empty, missing, huge, limit, over})
        ASSERT_EQ(choose("SelectFileForOpen(\"*\")", path), path);
    std::filesystem::remove(missing);

    EXPECT_EQ(run.eval("GetFileSize(" + quoted(empty) + ")"), "0");
    EXPECT_EQ(run.eval("GetFileData(" + quoted(empty) + ")"), "");
    EXPECT_EQ(run.eval("GetFileSize(" + quoted(missing) + ")"), "0");
    EXPECT_EQ(run.eval("GetFileData(" + quoted(missing) + ")"), "");
    EXPECT_EQ(run.eval("GetFileSize(" + quoted(huge) + ")"), "5") << "the low 32 bits";
    EXPECT_EQ(run.eval("GetFileData(" + quoted(limit) + ").size()"), std::to_string(5 * max));
    EXPECT_TRUE(log.errors("GetFileData").empty());
    EXPECT_EQ(run.eval("GetFileData(" + quoted(over) + ")"), "");
    ASSERT_EQ(log.errors("GetFileData").size(), 1u);
    EXPECT_EQ(log.errors("GetFileData")[0], "GetFileData refused for " + over +
                                                ": its 10485752 bytes are more than one request carries (10485751)");
}

}  // namespace
