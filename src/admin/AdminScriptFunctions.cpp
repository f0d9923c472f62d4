#include "admin/AdminScriptFunctions.h"

#include "admin/AdminRequests.h"
#include "admin/NarrowText.h"
#include "admin/ServerAdminController.h"
#include "core/MessageBoxEvent.h"
#include "core/ThreadEventBus.h"
#include "core/ThreadEventIds.h"
#include "core/Version.h"

#include <wx/arrstr.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
// after its base class's header
#include <wx/generic/msgdlgg.h>
#include <wx/textctrl.h>
#include <wx/textdlg.h>
#include <wx/tokenzr.h>
#include <wx/xrc/xmlres.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <filesystem>
#include <memory>

namespace {

constexpr const char* kCaption = "Velantra";
constexpr long kErrorBoxStyle = 0x204, kInfoBoxStyle = 0x804, kYesNoBoxStyle = 0x40A, kPromptStyle = 0x15;
constexpr long kSaveDialogStyle = 6, kOpenDialogStyle = 0x11;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

AdminScriptFunctions::AdminScriptFunctions(ServerAdminController& controller) : controller_(controller) {}

AdminScriptFunctions::~AdminScriptFunctions()
{
    // The script owns its tokenizers; those it left are freed with the run.
    for (wxStringTokenizer* tokenizer : tokenizers_) delete tokenizer;
}

wxWindow* AdminScriptFunctions::findControl(const std::string& name)
{
    wxDialog& dialog = controller_.dialog();
    const wxString wide = fromNarrow(name);
    if (wxWindow* window = wxWindow::FindWindowByName(wide, &dialog)) return window;
    return wxWindow::FindWindowByLabel(wide, &dialog);
}

void AdminScriptFunctions::remoteExec(const std::string& text1, const std::string& text2, const std::string& text3)
{
    controller_.requests().remoteExec(text1, text2, text3);
}

void AdminScriptFunctions::errorMessageBox(const std::string& text)
{
    ThreadEventBus::postPayload(EVT_MESSAGE_BOX, MessageBoxEvent(fromNarrow(text), kErrorBoxStyle));
}

void AdminScriptFunctions::infoMessageBox(const std::string& text)
{
    ThreadEventBus::postPayload(EVT_MESSAGE_BOX, MessageBoxEvent(fromNarrow(text), kInfoBoxStyle));
}

bool AdminScriptFunctions::yesNoMessageBox(const std::string& text)
{
    // The toolkit's own box cannot be ended from outside; this one can, when the run ends.
    wxGenericMessageDialog box(nullptr, fromNarrow(text), kCaption, kYesNoBoxStyle);
    box.SetEscapeId(wxID_NO);  // Escape answers No, as it does in the toolkit's own box
    return waitIn(box) == wxID_YES;
}

namespace {

// The toolkit's prompt takes the field's text only when OK closes it; the script is given the
// field as the user left it, whichever way it was closed.
class TextPrompt : public wxTextEntryDialog {
public:
    using wxTextEntryDialog::wxTextEntryDialog;
    wxString fieldText() const { return m_textctrl != nullptr ? m_textctrl->GetValue() : GetValue(); }
};

// The wildcard of a file dialog as the toolkit can take it. It reads "pattern" or pairs of
// "description|pattern"; a pattern left empty makes it lose count of its filters (and crash
// once the dialog shows), and a description without a pattern makes it complain. An empty
// pattern matches everything ("*"), and a description without one goes.
wxString usableWildcard(const wxString& wildcard)
{
    if (!wildcard.Contains("|")) return wildcard.empty() ? wxString("*") : wildcard;
    wxArrayString parts = wxSplit(wildcard, '|', '\0');
    if (parts.size() % 2 != 0) parts.pop_back();
    for (size_t i = 1; i < parts.size(); i += 2)
        if (parts[i].empty()) parts[i] = "*";
    return wxJoin(parts, '|', '\0');
}

}  // namespace

std::string AdminScriptFunctions::textInput(const std::string& message, const std::string& initial)
{
    TextPrompt prompt(&controller_.dialog(), fromNarrow(message), kCaption, fromNarrow(initial), kPromptStyle);
    waitIn(prompt);
    return toNarrow(prompt.fieldText());
}

std::string AdminScriptFunctions::selectFileForSave(const std::string& defaultName, const std::string& wildcard)
{
    // The server suggests a name, never the folder: the dialog opens where it would without one.
    const wxString name = wxFileName(fromNarrow(defaultName)).GetFullName();
    wxFileDialog chooser(controller_.parentWindow(), "Save File", wxString(), name, usableWildcard(fromNarrow(wildcard)),
                         kSaveDialogStyle);
    if (waitIn(chooser) != wxID_OK) return std::string();
    const std::string path = toNarrow(chooser.GetPath());
    if (const std::string key = grantKey(path); !key.empty()) writable_.insert(key);
    return path;
}

std::string AdminScriptFunctions::selectFileForOpen(const std::string& wildcard)
{
    wxFileDialog chooser(controller_.parentWindow(), "Select File", wxString(), wxString(),
                         usableWildcard(fromNarrow(wildcard)), kOpenDialogStyle);
    if (waitIn(chooser) != wxID_OK) return std::string();
    const std::string path = toNarrow(chooser.GetPath());
    if (const std::string key = grantKey(path); !key.empty()) readable_.insert(key);
    return path;
}

int AdminScriptFunctions::waitIn(wxDialog& dialog)
{
    if (controller_.ended()) return wxID_CANCEL;  // an ended run asks nothing more
    waiting_.push_back(&dialog);
    const int answer = dialog.ShowModal();
    waiting_.pop_back();
    if (controller_.ended()) {
        endInnermost();
    } else if (closePutOff_ && waiting_.empty()) {
        closePutOff_ = false;
        if (controller_.dialog().IsModal()) controller_.dialog().EndModal(wxID_CANCEL);
    }
    return answer;
}

bool AdminScriptFunctions::putOffClose()
{
    if (waiting_.empty()) return false;
    closePutOff_ = true;
    return true;
}

void AdminScriptFunctions::endInnermost()
{
    wxDialog* innermost = waiting_.empty() ? &controller_.dialog() : waiting_.back();
    if (innermost->IsModal()) innermost->EndModal(wxID_CANCEL);
}

std::string AdminScriptFunctions::decodeHex(const std::string& hex)
{
    std::string bytes(hex.size() / 2, '\0');
    for (size_t i = 0; i < 2 * bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(hex[i]);
        unsigned value;
        if (c >= '0' && c <= '9')
            value = c - '0';
        else if (c >= 'A' && c <= 'F')
            value = c - 'A' + 10;
        else
            value = c - 87u;
        auto& byte = reinterpret_cast<unsigned char&>(bytes[i / 2]);
        byte = static_cast<unsigned char>(byte + (i % 2 == 0 ? 16 * value : value));
    }
    return bytes;
}

std::string AdminScriptFunctions::escapeBytes(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(5 * bytes.size());
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        text += "\\\\x";
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

bool AdminScriptFunctions::appendFile(const std::string& path, const std::string& hex)
{
    if (!granted("AppendFile", path, {Access::write})) return false;
    // A name that is a pipe nobody reads would hold the open, and with it the whole client, for
    // as long as nobody comes: it is not opened then. Once open, writes wait as usual.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    if (descriptor < 0) return false;
    const int flags = ::fcntl(descriptor, F_GETFL);
    File file(flags != -1 && ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != -1 ? ::fdopen(descriptor, "ab") : nullptr);
    if (!file) {
        ::close(descriptor);
        return false;
    }
    const std::string bytes = decodeHex(hex);
    // A script saving a backup deletes the old file first: it must hear when the disk took
    // less than it was given (most often only the close finds out).
    const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
    const bool closed = std::fclose(file.release()) == 0;
    return written && closed;
}

bool AdminScriptFunctions::deleteFile(const std::string& path)
{
    if (!granted("DeleteFile", path, {Access::write})) return false;
    // Whatever the name holds goes, a pipe or a link as much as a file; only its absence (or a
    // folder, which is no file to delete) is taken as nothing to do.
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
    if (!std::filesystem::exists(status) || std::filesystem::is_directory(status)) return true;
    if (std::filesystem::remove(path, error)) return true;
    wxLogError("DeleteFile could not remove \"%s\": %s", fromNarrow(path), wxString::FromUTF8(error.message()));
    return false;
}

uint32_t AdminScriptFunctions::fileSize(const std::string& path)
{
    if (!granted("GetFileSize", path, {Access::read, Access::write})) return 0;
    const wxULongLong size = wxFileName::GetSize(fromNarrow(path));
    if (size == wxInvalidSize) return 0;
    return size.GetLo();
}

std::string AdminScriptFunctions::fileData(const std::string& path)
{
    if (!granted("GetFileData", path, {Access::read})) return std::string();
    const wxULongLong size = wxFileName::GetSize(fromNarrow(path));
    if (size == wxInvalidSize) return std::string();
    if (size > kMaxFileDataBytes) {
        wxLogError("GetFileData refused for %s: its %s bytes are more than one request carries (%u)", fromNarrow(path),
                   size.ToString(), unsigned(kMaxFileDataBytes));
        return std::string();
    }
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) return std::string();
    std::string bytes(size.GetLo(), '\0');
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file.get()));
    return escapeBytes(bytes);
}

std::string AdminScriptFunctions::showPopupMenu(const std::string& menuName)
{
    std::unique_ptr<wxMenu> menu(wxXmlResource::Get()->LoadMenu(fromNarrow(menuName)));
    if (!menu) return std::string();
    const int chosen = controller_.dialog().GetPopupMenuSelectionFromUser(*menu);
    menu.reset();
    if (chosen == wxID_NONE) return std::string();
    return toNarrow(wxXmlResource::FindXRCIDById(chosen));
}

std::string AdminScriptFunctions::adminPassword()
{
    return toNarrow(controller_.adminPassword());
}

void AdminScriptFunctions::setAdminPassword(const std::string& password)
{
    controller_.requests().setAdminPassword(password);
}

std::string AdminScriptFunctions::clientVersion()
{
    return core::kVersionText;
}

wxStringTokenizer* AdminScriptFunctions::newTokenizer(const wxString& text, const wxString& delimiters)
{
    auto* tokenizer = new wxStringTokenizer(text, delimiters);
    tokenizers_.insert(tokenizer);
    return tokenizer;
}

bool AdminScriptFunctions::hasMoreTokens(wxStringTokenizer* tokenizer)
{
    return tokenizers_.count(tokenizer) != 0 && tokenizer->HasMoreTokens();
}

wxString AdminScriptFunctions::nextToken(wxStringTokenizer* tokenizer)
{
    return tokenizers_.count(tokenizer) != 0 ? tokenizer->GetNextToken() : wxString();
}

void AdminScriptFunctions::deleteTokenizer(wxStringTokenizer* tokenizer)
{
    if (tokenizers_.erase(tokenizer) != 0) delete tokenizer;
}

std::string AdminScriptFunctions::grantKey(const std::string& path)
{
    if (path.empty()) return std::string();
    std::error_code error;
    const std::filesystem::path key = std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error);
    return error ? std::string() : key.string();
}

bool AdminScriptFunctions::granted(const char* function, const std::string& path, std::initializer_list<Access> accesses) const
{
    const std::string key = grantKey(path);
    if (!key.empty())
        for (Access access : accesses)
            if ((access == Access::read ? readable_ : writable_).count(key) != 0) return true;
    wxLogError("%s refused for \"%s\": the user did not choose that file in this administration run", function,
               fromNarrow(path));
    return false;
}
