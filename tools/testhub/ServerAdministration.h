#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testhub {

// What an administered server keeps: its administration bundle (the layout with its script,
// in plain text), its administrator password, and the rules by which it answers requests. The
// cipher is this server's own code over the library (Blowfish CFB-64 with the password's key
// and the client's fixed vector), written from the wire format, not taken from the client.
class ServerAdministration {
public:
    // A request whose first text is command is answered by calling function with (text1, text3).
    struct ReplyRule {
        std::string command, function, text1, text3;
    };
    struct Request {
        std::string text1, text2, text3;
    };

    std::string bundle;    // empty: the server has no administration bundle
    std::string password;  // UTF-8
    std::vector<ReplyRule> replies;

    bool enabled() const { return !bundle.empty(); }

    // The bundle encrypted with the current password.
    std::vector<uint8_t> encryptedBundle() const;
    // A request decrypted; nothing when it is no request block.
    std::optional<Request> request(const std::vector<uint8_t>& encrypted) const;
    // The encrypted reply to request by the first rule for its command; nothing without one.
    std::optional<std::vector<uint8_t>> reply(const Request& request) const;
    // A password change decrypted with the current password, which it then replaces. False when
    // it does not decrypt to a terminated text.
    bool changePassword(const std::vector<uint8_t>& encrypted);

    // "COMMAND=FUNCTION,TEXT1,TEXT3" (TEXT1 and TEXT3 may be empty).
    static std::optional<ReplyRule> parseReplyRule(const std::string& text);

    // Blowfish CFB-64 of bytes under password's key; nothing when the password cannot key it.
    static std::optional<std::vector<uint8_t>> cipher(bool encrypt, const std::vector<uint8_t>& bytes,
                                                      const std::string& password);
};

}  // namespace testhub
