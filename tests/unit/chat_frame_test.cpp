// The support chat's frame document: which origin a remote configuration's chat may be framed
// from, and that the document frames exactly an address on that origin and nothing else.
#include "shell/chat_frame.hpp"

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/oss.hpp"
#include "config/state_file.hpp"
#include "state/support_chat.hpp"
#include "support/temp_env.hpp"

namespace tavrel::shell {
namespace {

// Checks chat_frame_origin, chat_frame_document, is_chat_frame_request and saved_chat_id against
// fixed inputs and exact expected results. The document tests wrap a chat address into a request
// through request_for, which relies on encode, and pass it along with the configured chat value.
// They then search the returned body and security policy as text. The last test stores a
// configuration in a temporary state file and reads the chat identifier back from it.
std::string encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Taking each byte as unsigned keeps std::isalnum defined and the index into kHex non-negative
    // for bytes above 127.
    for (unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High half first, then low: '/' is 0x2F, so it becomes "%2F".
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The address must be encoded whole, or its own '&' and '?' would mix with the request's query. An
// existing "%40" travels as "%2540" and is "%40" again after one decoding.
std::string request_for(std::string_view address) { return "/support-chat?address=" + encode(address); }

struct OriginCase {
    std::string crisp_id;
    // Empty when the configured value yields no origin that could be framed.
    std::optional<std::string> origin;
};

TEST(ChatFrameOrigin, FollowsTheConfiguredChatAndRefusesWhatAPolicyCannotHold) {
    // An expected origin is scheme, host and port in lower case, without user name, path or query.
    // Port 443 is dropped for https as its default, while 5123 stays. A value that is no web
    // address, even "mailto:", counts as a site identifier and gets the chat service's origin.
    const std::vector<OriginCase> cases = {
        {"8f2e4c1a-site", "https://go.crisp.chat"},
        {"https://chat.example/room", "https://chat.example"},
        {"HTTPS://Chat.Example:443/room?x=1", "https://chat.example"},
        {"http://127.0.0.1:5123/chat", "http://127.0.0.1:5123"},
        {"http://[::1]:8080/", "http://[::1]:8080"},
        {"https://helper@chat.example/", "https://chat.example"},
        {"mailto:help@chat.example", "https://go.crisp.chat"},
        {"", std::nullopt},
        {"https://chat.example';script-src*/x", std::nullopt},
        {"https://chat.example,https://evil.example/", std::nullopt},
        {"https://ch*at.example/", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(chat_frame_origin(c.crisp_id), c.origin) << c.crisp_id;
}

TEST(ChatFrameDocument, FramesAnAddressOnTheConfiguredOriginUnderAPolicyNamingOnlyIt) {
    const std::string address = "https://chat.example/room?email=demo%40tavrel.test&uuid=u-1";
    auto doc = chat_frame_document(request_for(address), std::string("https://chat.example/room"));
    ASSERT_TRUE(doc.frames_chat);
    EXPECT_EQ(doc.security_policy,
              "default-src 'none'; style-src 'unsafe-inline'; frame-src https://chat.example; base-uri 'none'; "
              "form-action 'none'");
    // The body repeats the policy inside a content attribute, so its single quotes appear there as
    // &#39;.
    EXPECT_NE(doc.body.find("content=\"default-src &#39;none&#39;; style-src &#39;unsafe-inline&#39;; frame-src "
                            "https://chat.example;"),
              std::string::npos)
        << doc.body;
    // '&' is escaped for the attribute, while "%40" comes through unchanged: the address is
    // decoded once, not twice.
    EXPECT_NE(doc.body.find("<iframe src=\"https://chat.example/room?email=demo%40tavrel.test&amp;uuid=u-1\""),
              std::string::npos)
        << doc.body;
    EXPECT_EQ(doc.body.find("<script"), std::string::npos);

    // A site identifier's chat is the chat service's embed page.
    auto embed =
        chat_frame_document(request_for("https://go.crisp.chat/chat/embed/?website_id=site-1"), std::string("site-1"));
    EXPECT_TRUE(embed.frames_chat);
    EXPECT_NE(embed.security_policy.find("frame-src https://go.crisp.chat;"), std::string::npos);
}

TEST(ChatFrameDocument, MarkupInTheAddressStaysInsideTheAttribute) {
    auto doc = chat_frame_document(request_for("https://chat.example/room?x=\"><script>alert(1)</script>'"),
                                   std::string("https://chat.example"));
    ASSERT_TRUE(doc.frames_chat);
    EXPECT_EQ(doc.body.find("<script"), std::string::npos) << doc.body;
    // The text searched for is 13 characters long, so src + 13 is where the address begins.
    const auto src = doc.body.find("<iframe src=\"");
    ASSERT_NE(src, std::string::npos);
    const auto end = doc.body.find('"', src + 13);
    // The first raw quote after the address must be the one closing src, directly followed by the
    // 17 characters of the title attribute. A quote from the address left unescaped would be found
    // earlier and fail the comparison.
    EXPECT_EQ(doc.body.substr(end, 17), "\" title=\"Support\"") << doc.body;
}

struct RefusalCase {
    std::string name;
    std::string request;
    std::optional<std::string> crisp_id;
};

TEST(ChatFrameDocument, RefusedAddressesGiveAnEmptyDocumentThatFramesNothing) {
    const std::optional<std::string> chat = "https://chat.example/room";
    // The first five requests are measured against the same configured chat. In the last case
    // request and configuration name the same host, so a mismatch cannot explain the refusal: the
    // host itself has to be rejected.
    const std::vector<RefusalCase> cases = {
        {"another origin", request_for("https://elsewhere.example/room"), chat},
        {"a longer host that starts alike", request_for("https://chat.example.evil.example/room"), chat},
        {"another scheme on the host", request_for("http://chat.example/room"), chat},
        {"another port", request_for("https://chat.example:8443/room"), chat},
        {"script", request_for("javascript:alert(1)"), chat},
        {"no address", "/support-chat", chat},
        {"no chat configured", request_for("https://chat.example/room"), std::nullopt},
        {"a configured host a policy cannot hold", request_for("https://chat.example';x/room"),
         std::string("https://chat.example';x/")},
    };
    // A refusal still returns a document, whose policy must forbid frames explicitly.
    for (const auto& c : cases) {
        auto doc = chat_frame_document(c.request, c.crisp_id);
        EXPECT_FALSE(doc.frames_chat) << c.name;
        EXPECT_EQ(doc.body.find("<iframe"), std::string::npos) << c.name;
        EXPECT_NE(doc.security_policy.find("frame-src 'none'"), std::string::npos) << c.name;
    }
}

// The path must end right after "/support-chat" or continue with '?'; a shared prefix is not
// enough.
TEST(ChatFrameRequest, OnlyTheFramePathItself) {
    EXPECT_TRUE(is_chat_frame_request("/support-chat"));
    EXPECT_TRUE(is_chat_frame_request("/support-chat?address=x"));
    EXPECT_FALSE(is_chat_frame_request("/support-chat.html"));
    EXPECT_FALSE(is_chat_frame_request("/support-chat/x"));
    EXPECT_FALSE(is_chat_frame_request("/"));
}

TEST(SavedChatId, ReadsTheRemoteConfigurationThisRunSaved) {
    testing::TempDir dir;
    config::StateFile file(dir.path() / "state.json");
    // Nothing has been saved in the new folder yet, which reads as no chat rather than as an
    // error.
    EXPECT_EQ(tavrel::state::saved_chat_id(file), std::nullopt);

    api::OssConfig config;
    config.domain = {"https://panel.example"};
    config.crisp_id = "site-1";
    // Saving through serialize_oss_config makes this a round trip: saved_chat_id must understand
    // the format the serializer writes.
    ASSERT_TRUE(file.set_metadata("oss_config", api::serialize_oss_config(config)).ok());
    EXPECT_EQ(tavrel::state::saved_chat_id(file), std::optional<std::string>("site-1"));

    // A cleared cache, and a damaged copy, name no chat.
    ASSERT_TRUE(file.set_metadata("oss_config", "").ok());
    // "site-1" was read a moment ago, so an empty result also shows that the earlier value is not
    // remembered.
    EXPECT_EQ(tavrel::state::saved_chat_id(file), std::nullopt);
    ASSERT_TRUE(file.set_metadata("oss_config", "{not json").ok());
    EXPECT_EQ(tavrel::state::saved_chat_id(file), std::nullopt);
}

}  // namespace
}  // namespace tavrel::shell
