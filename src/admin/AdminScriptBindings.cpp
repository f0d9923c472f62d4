// Built as C++14 with the script engine's headers (see src/script/CMakeLists.txt).
#include "admin/AdminScriptBindings.h"

#include "admin/AdminScriptHost.h"
#include "admin/NarrowText.h"
#include "script/ScriptEngine.h"

#include <chaiscript/chaiscript.hpp>

#include <wx/bookctrl.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/log.h>
#include <wx/radiobut.h>
#include <wx/simplebook.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tokenzr.h>
#include <wx/window.h>

#include <memory>
#include <stdexcept>

namespace {

using chaiscript::fun;

// The toolkit's text holds code points here; scripts count in UTF-16 units.
int utf16Length(const wxString& text)
{
    // Counts as AdminCipher::utf16Units does, so a script can hold a new password against the
    // cipher's limit of 56 units before it calls SetAdminPassword. One letter and one character
    // above 0xFFFF make 3.
    int units = 0;
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) units += wxUint32(*it) > 0xFFFF ? 2 : 1;
    return units;
}

// Position and length count bytes, while wxStringLen counts UTF-16 units, so for text outside
// ASCII the two may not agree.
std::string subStr(const std::string& text, int position, int length)
{
    // The end itself is a valid position: for "abc", 3 gives an empty text and 4 throws. The sign
    // is tested first because a negative position would turn into a huge one in the cast.
    if (position < 0 || std::size_t(position) > text.size())
        throw std::out_of_range("SubStr: position " + std::to_string(position) + " is beyond the end of a text of " +
                                std::to_string(text.size()) + " bytes");
    // A negative length means the rest of the text, so ("backup", 2, -1) gives "ckup"; a length
    // past the end is cut to what is there.
    return text.substr(std::size_t(position), length < 0 ? std::string::npos : std::size_t(length));
}

// Trim takes line breaks at both ends along with the other white space, so the two Replace calls
// only find those inside the text. These go without a space in their place: "one\r\ntwo" becomes
// "onetwo", while blanks beside an inner break stay.
std::string removeCRLFAndTrim(const std::string& text)
{
    wxString wide = fromNarrow(text);
    wide.Trim(true);
    wide.Trim(false);
    wide.Replace("\r", "");
    wide.Replace("\n", "");
    return toNarrow(wide);
}

// The engine's base-class conversions turn a null control into an error, not into a null
// container; Append and SetStringSelection take a null container and do nothing, so they take
// the value as it comes and convert only what is there.
wxItemContainer* itemContainer(chaiscript::ChaiScript& chai, const chaiscript::Boxed_Value& value)
{
    // The engine's own boxed_cast knows the relations of addRelations, which is how a wxChoice or
    // wxComboBox becomes its wxItemContainer. A value with no such conversion throws, and the
    // script gets that as an error.
    return chai.boxed_cast<wxItemContainer*>(value);
}

// A control for the script, null when there is none. The engine boxes a plain pointer by
// binding a reference to what it points to, which a null pointer must not meet; an empty
// shared pointer is the engine's null of that type (and owns nothing).
template <class Control>
chaiscript::Boxed_Value boxedControl(Control* control)
{
    return control != nullptr ? chaiscript::Boxed_Value(control) : chaiscript::Boxed_Value(std::shared_ptr<Control>());
}

template <class Control>
chaiscript::Boxed_Value typedControl(AdminScriptHost& host, const std::string& name)
{
    // The cast gives null for a control of another class as well as for none, so a script that
    // asks for a CheckBox by a button's name gets a null and not a wrongly typed object.
    return boxedControl(dynamic_cast<Control*>(host.findControl(name)));
}

// Each pair names the base first and the derived class second; with it a function that takes the
// base accepts the derived object. A pair may skip levels of the hierarchy, as wxWindow and
// wxChoice do.
void addRelations(chaiscript::ChaiScript& chai)
{
    chai.add(chaiscript::base_class<wxWindowBase, wxWindow>());
    chai.add(chaiscript::base_class<wxWindow, wxBookCtrlBase>());
    chai.add(chaiscript::base_class<wxBookCtrlBase, wxSimplebook>());
    chai.add(chaiscript::base_class<wxWindow, wxControl>());
    chai.add(chaiscript::base_class<wxWindow, wxChoice>());
    chai.add(chaiscript::base_class<wxControl, wxTextCtrl>());
    // wxComboBox has several bases, and its address as one of them can differ from its own. The
    // relations let the engine convert the pointer properly for each base listed here.
    chai.add(chaiscript::base_class<wxTextEntry, wxComboBox>());
    chai.add(chaiscript::base_class<wxControl, wxComboBox>());
    chai.add(chaiscript::base_class<wxWindow, wxComboBox>());
    chai.add(chaiscript::base_class<wxItemContainer, wxComboBox>());
    chai.add(chaiscript::base_class<wxItemContainerImmutable, wxComboBox>());
    chai.add(chaiscript::base_class<wxItemContainer, wxChoice>());
    chai.add(chaiscript::base_class<wxItemContainerImmutable, wxChoice>());
    chai.add(chaiscript::base_class<wxWindow, wxCheckBoxBase>());
    chai.add(chaiscript::base_class<wxCheckBoxBase, wxCheckBox>());
    chai.add(chaiscript::base_class<wxTextCtrlBase, wxTextCtrl>());
}

// Gives each class the name a script uses for it, for instance as a parameter type. No
// constructors come with them: scripts get their objects from the functions below.
void addTypes(chaiscript::ChaiScript& chai)
{
    chai.add(chaiscript::user_type<wxWindow>(), "wxWindow");
    chai.add(chaiscript::user_type<wxChoice>(), "wxChoice");
    chai.add(chaiscript::user_type<wxString>(), "wxString");
    chai.add(chaiscript::user_type<wxBookCtrlBase>(), "wxBookCtrlBase");
    chai.add(chaiscript::user_type<wxSimplebook>(), "wxSimplebook");
    chai.add(chaiscript::user_type<wxTextEntry>(), "wxTextEntry");
    chai.add(chaiscript::user_type<wxTextCtrlBase>(), "wxTextCtrlBase");
    chai.add(chaiscript::user_type<wxTextCtrl>(), "wxTextCtrl");
    chai.add(chaiscript::user_type<wxStaticText>(), "wxStaticText");
    chai.add(chaiscript::user_type<wxComboBox>(), "wxComboBox");
    chai.add(chaiscript::user_type<wxButton>(), "wxButton");
    chai.add(chaiscript::user_type<wxControl>(), "wxControl");
    chai.add(chaiscript::user_type<wxCheckBoxBase>(), "wxCheckBoxBase");
    chai.add(chaiscript::user_type<wxCheckBox>(), "wxCheckBox");
    chai.add(chaiscript::user_type<wxItemContainer>(), "wxItemContainer");
    chai.add(chaiscript::user_type<wxItemContainerImmutable>(), "wxItemContainerImmutable");
    chai.add(chaiscript::user_type<wxStringTokenizer>(), "wxStringTokenizer");
    chai.add(chaiscript::user_type<wxRadioButton>(), "wxRadioButton");
}

// The table of the administration script's functions; the position in it is each one's number.
void addFunctions(chaiscript::ChaiScript& chai, AdminScriptHost& host)
{
    // The lambdas copy these two pointers. The engine keeps the lambdas that hold c, so c is good
    // for as long as they can be called. An entry put in the middle of the table changes the
    // number of all that follow, and each overload counts as one entry.
    AdminScriptHost* h = &host;
    chaiscript::ChaiScript* c = &chai;
    // AdminScriptFunctions looks for a window of that name first and then for one with that label.
    // The typed lookups below go the same way and test the class only on the window found.
    chai.add(fun([h](const std::string& name) { return boxedControl(h->findControl(name)); }), "GetControl");  // 1
    // A book's SetSelection takes a size_t where a choice's takes an int; this gives a script the
    // former type. A negative value wraps to a huge one.
    chai.add(fun([](int value) { return std::size_t(value); }), "SizeT");
    // Append and the text forms of SetValue take a wxString, while most host calls take a
    // std::string; this and StdString convert between them.
    chai.add(fun([](const std::string& text) { return fromNarrow(text); }), "wxString");
    chai.add(fun([h](const std::string& name) { return typedControl<wxCheckBox>(*h, name); }), "CheckBox");
    chai.add(fun([h](const std::string& name) { return typedControl<wxComboBox>(*h, name); }), "ComboBox");  // 5
    chai.add(fun([h](const std::string& name) { return typedControl<wxRadioButton>(*h, name); }), "RadioButton");
    chai.add(fun([h](const std::string& name) { return typedControl<wxButton>(*h, name); }), "Button");
    chai.add(fun([h](const std::string& name) { return typedControl<wxChoice>(*h, name); }), "Choice");
    chai.add(fun([h](const std::string& name) { return typedControl<wxTextCtrl>(*h, name); }), "TextCtrl");
    chai.add(fun([h](const std::string& name) { return typedControl<wxBookCtrlBase>(*h, name); }), "Book");  // 10
    chai.add(fun([](const wxString& text) { return toNarrow(text); }), "StdString");
    chai.add(fun([](const wxString& text) { return utf16Length(text); }), "wxStringLen");
    chai.add(fun(&subStr), "SubStr");
    // The text is passed as an argument and not as the format, so a percent sign in it is printed
    // as it stands.
    chai.add(fun([](const std::string& text) { wxLogMessage("%s", fromNarrow(text)); }), "Log");
    chai.add(fun([](const std::string& text) { wxLogError("%s", fromNarrow(text)); }), "LogError");  // 15
    chai.add(fun([h](const std::string& a, const std::string& b, const std::string& c) { h->remoteExec(a, b, c); }),
             "RemoteExec");
    // The shorter forms fill up with empty texts, so the host gets three in every case.
    chai.add(fun([h](const std::string& a, const std::string& b) { h->remoteExec(a, b, std::string()); }),
             "RemoteExec");
    chai.add(fun([h](const std::string& a) { h->remoteExec(a, std::string(), std::string()); }), "RemoteExec");
    chai.add(fun([h](const std::string& text, const std::string& delimiters) {
                 return h->newTokenizer(fromNarrow(text), fromNarrow(delimiters));
             }),
             "StringTokenizer");
    // AdminScriptFunctions first looks the pointer up among the tokenizers it holds. One that is
    // not there has no more tokens and an empty next token, and deleting it does nothing.
    chai.add(fun([h](wxStringTokenizer* tokenizer) { return h->hasMoreTokens(tokenizer); }), "HasMoreTokens");  // 20
    chai.add(fun([h](wxStringTokenizer* tokenizer) { return h->nextToken(tokenizer); }), "GetNextToken");
    chai.add(fun([h](wxStringTokenizer* tokenizer) { h->deleteTokenizer(tokenizer); }), "DeleteStringTokenizer");
    // The error and information boxes are only posted, so the script runs on at once; YesNoMsgBox
    // waits for the user, and in a run that has ended it answers false without showing.
    chai.add(fun([h](const std::string& text) { h->errorMessageBox(text); }), "ErrorMsgBox");
    chai.add(fun([h](const std::string& text) { h->infoMessageBox(text); }), "InfoMsgBox");
    chai.add(fun([h](const std::string& text) { return h->yesNoMessageBox(text); }), "YesNoMsgBox");  // 25
    // The result does not tell the script whether the user confirmed or cancelled.
    chai.add(fun([h](const std::string& message, const std::string& initial) { return h->textInput(message, initial); }),
             "GetTextInput");
    chai.add(fun(&removeCRLFAndTrim), "RemoveCRLFAndTrim");
    // Takes two hex digits a byte and drops an odd last one: "414" appends the single byte 0x41.
    // The path must be one the user picked in SelectFileForSave during this run, and the same
    // holds for DeleteFile.
    chai.add(fun([h](const std::string& path, const std::string& hex) { return h->appendFile(path, hex); }), "AppendFile");
    chai.add(fun([h](const std::string& path) { return h->deleteFile(path); }), "DeleteFile");
    chai.add(fun([h](const std::string& name, const std::string& wildcard) { return h->selectFileForSave(name, wildcard); }),
             "SelectFileForSave");  // 30
    chai.add(fun([h](const std::string& wildcard) { return h->selectFileForOpen(wildcard); }), "SelectFileForOpen");
    // Accepts a file chosen for saving or for opening, while GetFileData accepts only one chosen
    // for opening. A refused or absent file gives 0, just as an empty one does.
    chai.add(fun([h](const std::string& path) { return h->fileSize(path); }), "GetFileSize");
    // The data comes back escaped, five characters a byte (two backslashes, an x and two digits),
    // which is not the plain hex that AppendFile reads.
    chai.add(fun([h](const std::string& path) { return h->fileData(path); }), "GetFileData");
    chai.add(fun([h](const std::string& menu) { return h->showPopupMenu(menu); }), "ShowPopupMenu");
    chai.add(fun([h]() { return h->adminPassword(); }), "GetAdminPassword");  // 35
    // Returns nothing: after a refusal the script can only see that GetAdminPassword still gives
    // the old password.
    chai.add(fun([h](const std::string& password) { h->setAdminPassword(password); }), "SetAdminPassword");
    // Each cast picks one overload and also fixes the class the engine asks for, even where the
    // member is inherited. Functions that share a script name are told apart by the object and the
    // arguments.
    chai.add(fun(static_cast<void (wxChoice::*)(int)>(&wxChoice::SetSelection)), "SetSelection");
    chai.add(fun(static_cast<int (wxChoice::*)() const>(&wxChoice::GetSelection)), "GetSelection");
    chai.add(fun(static_cast<int (wxBookCtrlBase::*)(size_t)>(&wxBookCtrlBase::SetSelection)), "SetSelection");
    chai.add(fun(static_cast<bool (wxCheckBoxBase::*)() const>(&wxCheckBoxBase::IsChecked)), "IsChecked");  // 40
    chai.add(fun(static_cast<void (wxCheckBox::*)(bool)>(&wxCheckBox::SetValue)), "SetValue");
    chai.add(fun(static_cast<bool (wxWindowBase::*)(bool)>(&wxWindowBase::Enable)), "Enable");
    // The argument is the toolkit's force flag: with true, a close handler cannot veto.
    chai.add(fun(static_cast<bool (wxWindowBase::*)(bool)>(&wxWindowBase::Close)), "Close");
    chai.add(fun(static_cast<void (wxComboBox::*)()>(&wxComboBox::Clear)), "Clear");
    chai.add(fun([c](const chaiscript::Boxed_Value& container, const wxString& item) {
                 if (!container.is_null()) itemContainer(*c, container)->Append(item);
             }),
             "Append");  // 45
    chai.add(fun([c](const chaiscript::Boxed_Value& container, const wxString& item) {
                 if (!container.is_null()) itemContainer(*c, container)->SetStringSelection(item);
             }),
             "SetStringSelection");
    chai.add(fun([h]() { return h->clientVersion(); }), "GetClientVersion");
    chai.add(fun(static_cast<void (wxComboBox::*)(const wxString&)>(&wxComboBox::SetValue)), "SetValue");
    chai.add(fun(static_cast<wxString (wxComboBox::*)() const>(&wxComboBox::GetValue)), "GetValue");
    chai.add(fun(static_cast<void (wxRadioButton::*)(bool)>(&wxRadioButton::SetValue)), "SetValue");  // 50
    chai.add(fun(static_cast<bool (wxRadioButton::*)() const>(&wxRadioButton::GetValue)), "GetValue");
    chai.add(fun(static_cast<wxString (wxTextCtrl::*)() const>(&wxTextCtrl::GetValue)), "GetValue");
    chai.add(fun(static_cast<void (wxTextCtrl::*)(const wxString&)>(&wxTextCtrl::SetValue)), "SetValue");
    // Button gives null for a name it does not find; the label is then dropped without an error.
    chai.add(fun([](wxButton* button, const std::string& label) {
                 if (button != nullptr) button->SetLabel(fromNarrow(label));
             }),
             "SetLabel");
    chai.add(fun([]() { return false; }), "isMR3040");  // 55
}

}  // namespace

// A registration that throws leaves the earlier ones in the engine.
void addAdminScriptBindings(ScriptEngine& engine, AdminScriptHost& host)
{
    chaiscript::ChaiScript& chai = engine.chai();
    addRelations(chai);
    addTypes(chai);
    addFunctions(chai, host);
}
