/*
 * Builds the two administration requests as plain bytes, encrypts them with the controller's
 * current password and posts them on the event bus under the controller's connection id. Both
 * methods check their limit first, then encrypt, then post through one helper; a check or an
 * encryption that fails ends the method with no request sent. The password change also updates the
 * controller, as its last step.
 */
#include "admin/AdminRequestPoster.h"

#include "admin/AdminCipher.h"
#include "admin/NarrowText.h"
#include "admin/RemoteExecBlock.h"
#include "admin/ServerAdminController.h"
#include "core/EncryptedRequest.h"
#include "core/MessageBoxEvent.h"
#include "core/ThreadEventBus.h"
#include "core/ThreadEventIds.h"

#include <wx/log.h>

#include <cstring>

namespace {

void post(int id, const std::vector<uint8_t>& bytes, uint16_t connectionId)
{
    EncryptedRequest request;
    request.assign(bytes.data(), uint32_t(bytes.size()));
    request.connectionId = connectionId;
    ThreadEventBus::postPayload(id, request);
}

}  // namespace

void AdminRequestPoster::remoteExec(const std::string& text1, const std::string& text2, const std::string& text3)
{
    const std::vector<uint8_t> block = RemoteExecBlock{text1, text2, text3}.encode();
    // The cipher keeps the length, so the plain block's size is also the size that is sent.
    if (block.size() > kMaxRequestBytes) {
        wxLogError("RemoteExec refused: its request of %zu bytes is more than one message to the server carries (%zu)",
                   block.size(), kMaxRequestBytes);
        return;
    }
    std::vector<uint8_t> encrypted;
    if (!AdminCipher::encrypt(block.data(), block.size(), controller_.adminPassword(), encrypted)) return;
    post(EVT_REMOTE_EXEC, encrypted, controller_.connectionId());
}

void AdminRequestPoster::setAdminPassword(const std::string& password)
{
    const wxString next = fromNarrow(password);
    if (AdminCipher::utf16Units(next) > AdminCipher::kMaxPasswordUnits) {
        ThreadEventBus::postPayload(EVT_MESSAGE_BOX,
                                    MessageBoxEvent("The new password is too long (at most 56 characters)", 0x204));
        return;
    }
    // The password's bytes up to a zero byte it may hold, then zeros up to its length plus one.
    std::vector<uint8_t> plain(password.size() + 1, 0);
    // For "ab", a zero byte and "cd", plain is 6 bytes: "ab" and four zeros.
    std::memcpy(plain.data(), password.data(), std::strlen(password.c_str()));
    std::vector<uint8_t> encrypted;
    if (!AdminCipher::encrypt(plain.data(), plain.size(), controller_.adminPassword(), encrypted)) return;
    post(EVT_SET_ADMIN_PASSWORD, encrypted, controller_.connectionId());
    // Only now, since the encryption above needs the password in force until the change.
    controller_.setAdminPassword(next);
}
