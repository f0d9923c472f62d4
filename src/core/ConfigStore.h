#pragma once

#include <wx/string.h>
#include <map>
#include <memory>
#include <mutex>

class wxFileConfig;

// The configuration file of the application core: which file is used, and every access to
// it under one lock. The framework's INI file class does the reading and writing; it is not
// safe for threads, so no access bypasses the lock.
//
// The lock is held only while the file object is used. The file object may log (a parse
// problem, a failed flush) while the lock is held, so a log target must never read or write
// settings, or it would wait for itself.
class ConfigStore {
public:
    // Where the settings come from, first match wins.
    enum class Source {
        CommandLine,       // -c names the file; it is the only file
        ExecutableFolder,  // "qocl.ini" beside the executable; it is the only file
        PerUser,           // the user's "qocl.ini", over the machine-wide read-only "qocl.ini"
    };

    struct Choice {
        Source source = Source::PerUser;
        wxString path;        // the file that is read and written, absolute
        wxString globalPath;  // the read-only machine-wide file; empty unless PerUser
    };

    // The file name used beside the executable and in both settings folders.
    static constexpr const char* kFileName = "qocl.ini";

    // Chooses the files. configPath is the -c text (may be empty or relative: it is made
    // absolute against the current folder, with "." and ".." removed and a leading "~"
    // expanded). executablePath is the running program's full path; userDir and commonDir
    // are the per-user and the machine-wide settings folders.
    static Choice choose(const wxString& configPath, const wxString& executablePath, const wxString& userDir,
                         const wxString& commonDir);
    // The same with this machine's executable and settings folders.
    static Choice chooseForThisProcess(const wxString& configPath);

    ConfigStore();
    ~ConfigStore();
    ConfigStore(const ConfigStore&) = delete;
    ConfigStore& operator=(const ConfigStore&) = delete;

    // Opens the chosen files, replacing any open ones without flushing them, and logs which
    // file is used ("Using config at %s" or "Found config in executable path, using %s").
    // A file that does not exist yet is not an error: it is created at the first flush.
    void open(const Choice& choice);
    // Flushes and closes. Afterwards reads give their fallbacks and writes fail.
    void close();
    bool isOpen() const;

    // Whether key can be written: the file writes the line break of a name as it is, so a key
    // holding one would add whatever follows it as an entry of its own when the file is read
    // again. A key whose last part is empty, "." or ".." names a group, not an entry: written,
    // it would store nothing, or an entry that no read of the same key finds.
    static bool isStorableKey(const wxString& key);

    // One locked access each. Writes return false when nothing is open, the key cannot be
    // stored, the write failed or the flush asked for did not reach the file (the value is
    // then held for the next flush); flush only follows a successful write.
    bool writeString(const wxString& key, const wxString& value, bool flush);
    bool writeBool(const wxString& key, bool value, bool flush);
    bool writeLong(const wxString& key, long value, bool flush);
    // Whether a read expands environment references ("$HOME") in the stored text, as the
    // program's own reads do, or gives the text as stored.
    enum class Expansion { Expanded, AsStored };

    // True when found: value holds the text. value is untouched otherwise.
    bool readString(const wxString& key, wxString& value, Expansion expansion = Expansion::Expanded) const;
    // True when found and a decimal integer; value is untouched otherwise.
    bool readLong(const wxString& key, long& value, Expansion expansion = Expansion::Expanded) const;
    // Every entry directly in `group` ("/AutoShare"), in one locked pass: the entry's name
    // in lower case (the file's names ignore case) to its text, environment references
    // expanded as readString does. Empty when nothing is open or the group is missing.
    std::map<wxString, wxString> readGroup(const wxString& group) const;

    // The core's direct uses of the file, each under the same lock.
    // deleteEmptyGroup also removes the entry's group when nothing is left in it.
    bool deleteEntry(const wxString& key, bool flush, bool deleteEmptyGroup = false);
    bool deleteGroup(const wxString& group, bool flush);
    bool flush();
    // Removes every setting, and the file itself.
    bool deleteAll();

private:
    // Makes the file, readable and writable by this user only, when it does not exist yet
    // and changes are to be written: the framework would create it as the umask allows. An
    // existing file keeps its mode. Called with the lock held.
    void createMissingFile() const;
    // Flushes the file object, with the lock held.
    bool flushLocked();

    mutable std::mutex mutex_;
    std::unique_ptr<wxFileConfig> config_;
    wxString path_;         // the file that is written
    bool changed_ = false;  // written to since the last flush
};
