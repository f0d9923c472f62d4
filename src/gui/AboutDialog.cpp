/*
 * Fills the About box from its XRC layout, shows it modally and, if the statistics button ended
 * it, posts the request for the statistics window. The button's handler only sets a flag and ends
 * the modal loop; run reads the flag after ShowModal has returned. Each control is looked up and
 * skipped when the layout lacks it.
 */
#include "gui/AboutDialog.h"

#include "core/Application.h"
#include "core/ThreadEventBus.h"
#include "core/Version.h"
#include "gui/GUIController.h"
#include "gui/GUIFrame.h"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/hyperlink.h>
#include <wx/stattext.h>
#include <wx/xrc/xmlres.h>

AboutController::AboutController(wxWindow* parent, bool serviceFrontEnd)
{
    dialog_ = wxXmlResource::Get()->LoadDialog(parent, "aboutDialog");
    // Without the layout dialog_ stays null; run then returns at once and the destructor has
    // nothing to destroy.
    if (dialog_ == nullptr) return;
    if (auto* button = XRCCTRL(*dialog_, "statisticsButton", wxButton)) {
        dialog_->Bind(wxEVT_BUTTON, &AboutController::onStatistics, this, button->GetId());
        if (serviceFrontEnd) button->Hide();
    }
    if (auto* label = XRCCTRL(*dialog_, "applicationLabel", wxStaticText))
        label->SetLabel(wxString::Format("%s %s", core::kProductDisplayName, core::kVersionText));
    if (auto* label = XRCCTRL(*dialog_, "descriptionLabel", wxStaticText)) label->SetLabel(core::kProductDisplayName);
    if (auto* label = XRCCTRL(*dialog_, "noticeLabel", wxStaticText)) label->SetLabel(kAboutNotice);
    if (auto* link = XRCCTRL(*dialog_, "websiteLabel", wxHyperlinkCtrl)) {
        link->SetLabel(kAboutWebsite);
        link->SetURL(kAboutWebsite);
    }
    dialog_->SetEscapeId(wxID_CANCEL);
    // The keyboard starts on Close, not on the web address, so that Enter closes the box.
    if (auto* close = dynamic_cast<wxButton*>(dialog_->FindWindow(wxID_CANCEL))) {
        close->SetDefault();
        close->SetFocus();
    }
}

AboutController::~AboutController()
{
    if (dialog_ != nullptr) dialog_->Destroy();
}

void AboutController::run()
{
    if (dialog_ == nullptr) return;
    dialog_->Layout();
    dialog_->SetSize(dialog_->FromDIP(wxSize(450, 450)));
    dialog_->Centre(wxBOTH);
    // Cleared before each showing, so that a second run does not repeat the request of the first.
    statisticsRequested_ = false;
    dialog_->ShowModal();
    // The statistics window opens only once this box is gone.
    if (statisticsRequested_) ThreadEventBus::post(EVT_SHOW_STATISTICS);
}

void AboutController::onStatistics(wxCommandEvent&)
{
    statisticsRequested_ = true;
    dialog_->EndModal(0);
}

void showAbout(GUIController& controller)
{
    // Lives on the stack until run returns, so the dialog is destroyed when this function ends.
    AboutController about(controller.frame(), controller.application()->attachedToService);
    about.run();
}
