#include "core/ConfigStore.h"

#include "platform/win32/MachineFolder.h"
#include "platform/win32/ProcessLauncher.h"

#include <wx/convauto.h>
#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cwchar>
#include <string>

namespace {

constexpr const char* kAppName = "qocl";

// Reads a settings file in whatever encoding its mark (or its bytes) show, and writes UTF-8.
// The framework's automatic converter writes in the encoding it read, but without the mark:
// a file that began with a UTF-16 mark came back as UTF-16 the next start could not read,
// and every setting in it was lost at the first write.
// A character UTF-8 cannot carry (a surrogate, or a value past U+10FFFF, which the framework's
// UTF-8 reader takes from a four-byte sequence starting F4 90 to F4 BF) is written as U+FFFD:
// refused, it failed the whole write, and no setting changed from then on reached the file.
class ReadAnyWriteUtf8 : public wxMBConv {
public:
    size_t ToWChar(wchar_t* dst, size_t dstLen, const char* src, size_t srcLen = wxNO_LEN) const override
    {
        // A converter of its own for each text: the mark of one file says nothing of the next.
        return wxConvAuto().ToWChar(dst, dstLen, src, srcLen);
    }
    size_t FromWChar(char* dst, size_t dstLen, const wchar_t* src, size_t srcLen = wxNO_LEN) const override
    {
        // With wxNO_LEN the terminator is converted too; so it is with its length given.
        const size_t length = srcLen == wxNO_LEN ? std::wcslen(src) + 1 : srcLen;
        std::wstring text(src, length);
        for (wchar_t& c : text) {
            const auto unit = static_cast<uint32_t>(c);
            if (unit > 0x10FFFF || (unit >= 0xD800 && unit <= 0xDFFF)) c = static_cast<wchar_t>(0xFFFD);
        }
        return wxMBConvStrictUTF8().FromWChar(dst, dstLen, text.data(), text.size());
    }
    wxMBConv* Clone() const override { return new ReadAnyWriteUtf8; }
};

wxString inFolder(const wxString& folder, const char* name)
{
    wxFileName file(folder, name);
    file.MakeAbsolute();
    return file.GetFullPath();
}

}  // namespace

ConfigStore::Choice ConfigStore::choose(const wxString& configPath, const wxString& executablePath,
                                        const wxString& userDir, const wxString& commonDir)
{
    Choice choice;
    if (!configPath.empty()) {
        wxFileName file(configPath);
        // Long names and shortcuts have no meaning here; the flags keep the intent.
        file.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_ABSOLUTE | wxPATH_NORM_LONG |
                       wxPATH_NORM_SHORTCUT);
        choice.source = Source::CommandLine;
        choice.path = file.GetFullPath();
        return choice;
    }
    if (!executablePath.empty()) {
        const wxString besideExecutable = inFolder(wxFileName(executablePath).GetPath(), kFileName);
        if (wxFileName::FileExists(besideExecutable)) {
            choice.source = Source::ExecutableFolder;
            choice.path = besideExecutable;
            return choice;
        }
    }
    choice.source = Source::PerUser;
    choice.path = inFolder(userDir, kFileName);
    choice.globalPath = inFolder(commonDir, kFileName);
    return choice;
}

ConfigStore::Choice ConfigStore::chooseForThisProcess(const wxString& configPath)
{
    return choose(configPath, wxString::FromUTF8(platform::executablePath()),
                  wxString::FromUTF8(platform::userAppDataDir()), wxString::FromUTF8(platform::commonAppDataDir()));
}

ConfigStore::ConfigStore() = default;

ConfigStore::~ConfigStore()
{
    close();
}

void ConfigStore::open(const Choice& choice)
{
    std::unique_ptr<wxFileConfig> config;
    if (choice.source == Source::PerUser) {
        // The per-user folder may not exist on a fresh account; the first flush needs it.
        platform::ensureDirectory(std::string(wxFileName(choice.path).GetPath().utf8_str()), 0700);
        config = std::make_unique<wxFileConfig>(kAppName, wxEmptyString, choice.path, choice.globalPath,
                                                wxCONFIG_USE_LOCAL_FILE | wxCONFIG_USE_GLOBAL_FILE, ReadAnyWriteUtf8());
    } else {
        config = std::make_unique<wxFileConfig>(kAppName, wxEmptyString, choice.path, wxEmptyString,
                                                wxCONFIG_USE_LOCAL_FILE, ReadAnyWriteUtf8());
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The file object being replaced still writes its changes as it goes.
        if (config_) createMissingFile();
        config_ = std::move(config);
        path_ = choice.path;
        changed_ = false;
    }
    if (choice.source == Source::ExecutableFolder)
        wxLogMessage("Found config in executable path, using %s", choice.path);
    else
        wxLogMessage("Using config at %s", choice.path);
}

void ConfigStore::close()
{
    std::unique_ptr<wxFileConfig> config;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (config_) flushLocked();
        config = std::move(config_);
    }
}

bool ConfigStore::isOpen() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return config_ != nullptr;
}

bool ConfigStore::isStorableKey(const wxString& key)
{
    if (key.find_first_of("\r\n") != wxString::npos) return false;
    const wxString name = key.AfterLast('/');
    return !name.empty() && name != "." && name != "..";
}

bool ConfigStore::writeString(const wxString& key, const wxString& value, bool flush)
{
    if (!isStorableKey(key)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!config_ || !config_->Write(key, value)) return false;
    changed_ = true;
    return !flush || flushLocked();
}

bool ConfigStore::writeBool(const wxString& key, bool value, bool flush)
{
    if (!isStorableKey(key)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!config_ || !config_->Write(key, value ? 1L : 0L)) return false;
    changed_ = true;
    return !flush || flushLocked();
}

bool ConfigStore::writeLong(const wxString& key, long value, bool flush)
{
    if (!isStorableKey(key)) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!config_ || !config_->Write(key, value)) return false;
    changed_ = true;
    return !flush || flushLocked();
}

bool ConfigStore::readString(const wxString& key, wxString& value, Expansion expansion) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    wxString found;
    if (!config_) return false;
    // The switch is the file object's own, and every access holds the lock.
    config_->SetExpandEnvVars(expansion == Expansion::Expanded);
    const bool read = config_->Read(key, &found);
    config_->SetExpandEnvVars(true);
    if (!read) return false;
    value = found;
    return true;
}

bool ConfigStore::readLong(const wxString& key, long& value, Expansion expansion) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    long found = 0;
    if (!config_) return false;
    config_->SetExpandEnvVars(expansion == Expansion::Expanded);
    const bool read = config_->Read(key, &found);
    config_->SetExpandEnvVars(true);
    if (!read) return false;
    value = found;
    return true;
}

std::map<wxString, wxString> ConfigStore::readGroup(const wxString& group) const
{
    std::map<wxString, wxString> entries;
    std::lock_guard<std::mutex> lock(mutex_);
    // Entering a missing group would create it, and the next flush would write it.
    if (!config_ || !config_->HasGroup(group)) return entries;
    const wxString oldPath = config_->GetPath();
    config_->SetPath(group);
    wxString name;
    long index = 0;
    for (bool more = config_->GetFirstEntry(name, index); more; more = config_->GetNextEntry(name, index)) {
        wxString value;
        if (config_->Read(name, &value)) entries[name.Lower()] = value;
    }
    config_->SetPath(oldPath);
    return entries;
}

bool ConfigStore::deleteEntry(const wxString& key, bool flush, bool deleteEmptyGroup)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!config_ || !config_->DeleteEntry(key, deleteEmptyGroup)) return false;
    changed_ = true;
    return !flush || flushLocked();
}

bool ConfigStore::deleteGroup(const wxString& group, bool flush)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!config_ || !config_->DeleteGroup(group)) return false;
    changed_ = true;
    return !flush || flushLocked();
}

bool ConfigStore::flush()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return config_ && flushLocked();
}

bool ConfigStore::deleteAll()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!config_ || !config_->DeleteAll()) return false;
    changed_ = false;
    return true;
}

bool ConfigStore::flushLocked()
{
    createMissingFile();
    if (!config_->Flush()) return false;
    changed_ = false;
    return true;
}

void ConfigStore::createMissingFile() const
{
    if (!changed_ || path_.empty()) return;
    const int fd = ::open(path_.fn_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // One that exists keeps its mode; any other failure is the flush's to report.
    if (fd < 0) return;
    ::fchmod(fd, 0600);
    ::close(fd);
}
