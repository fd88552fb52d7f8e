#pragma once
// The support chat's frame.
//
// The page's own content security policy frames nothing from elsewhere, and a policy can never be
// widened once its document has loaded. The chat's address is only known once the remote
// configuration has arrived, which is after the page loaded (state.json is never read back at
// start). So the page frames a small document of its own origin, kChatFramePath, answered when
// the chat is opened: its policy allows exactly the chat's origin that the remote configuration in
// hand names, and it frames the chat. It runs no script.
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::shell {

// Request path of the chat's frame document; the chat address is its "address" query value.
inline constexpr std::string_view kChatFramePath = "/support-chat";

// Where a chat named by a site identifier lives: the chat service's embed page is on this origin.
inline constexpr std::string_view kChatServiceOrigin = "https://go.crisp.chat";

// The origin the remote configuration's chat (`crispId`) is framed from: a full http or https
// address gives its own origin (as a browser serialises it: lower case, no default port); any
// other non-empty text is a chat site identifier, served from kChatServiceOrigin. nullopt for no
// chat, and for an address whose host is anything but letters, digits, dots and dashes (or a
// bracketed IPv6 literal): only such an origin may go into a policy.
std::optional<std::string> chat_frame_origin(std::string_view crisp_id);

// Whether a page request target ("/support-chat?address=...") asks for the chat's frame document.
bool is_chat_frame_request(std::string_view request_target);

struct ChatFrameDocument {
    std::string body;             // text/html
    std::string security_policy;  // also in the body's meta tag; a server sends it as a header too
    bool frames_chat = false;     // false: the address was refused and the document is empty
};

// The frame document for a request target of kChatFramePath. The address is framed only when it
// is an http or https address on exactly chat_frame_origin(crisp_id); otherwise the document is
// empty and its policy frames nothing.
ChatFrameDocument chat_frame_document(std::string_view request_target, const std::optional<std::string>& crisp_id);

}  // namespace tavrel::shell
