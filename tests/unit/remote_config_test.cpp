// The remote configuration: the enciphered link list, copies fetched all at once (first valid
// wins), the 300 s cache in the state record, the address probe, masking and the three commands.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <thread>

#include "api/oss.hpp"
#include "api/panel_state.hpp"
#include "api/v2board.hpp"
#include "commands/config_oss.hpp"
#include "support/ports.hpp"
#include "support/temp_env.hpp"
#include "support/test_panel.hpp"
#include "utils/json.hpp"
#include "utils/text.hpp"

namespace {

using namespace tavrel;
using namespace tavrel::api;
using namespace std::chrono_literals;
using tavrel::testing::TempDir;
using tavrel::testing::TestPanel;
using utils::ManualClock;

// The inverse of the recovery steps, as tools/make_link_blob does it.
struct OwnedBlob {
    // The two vectors have the same length, because each stored byte is one base64 character XORed
    // with the mask byte at the same index.
    std::vector<std::uint8_t> stored, mask;
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 12> nonce{};
    // A temporary blob lives to the end of the full expression, so make_blob(...).view() can be
    // passed straight into recover_links. A test that alters a field must do so on a named blob,
    // before it takes the view.
    LinkBlob view() const { return LinkBlob{stored, mask, key, nonce}; }
};

// Builds the layers from the inside out: AES-256-GCM with the tag behind the ciphertext, then
// base64, then an XOR mask, so recovery has to unmask, decode and decrypt in that order. Key,
// nonce and mask are random, so equal texts give different blobs. For "x", 1 + 16 bytes are
// sealed, which makes 24 base64 characters and therefore 24 stored and 24 mask bytes.
OwnedBlob make_blob(const std::string& plain) {
    OwnedBlob b;
    RAND_bytes(b.key.data(), 32);
    RAND_bytes(b.nonce.data(), 12);
    // GCM ciphertext is as long as the plain text; the 16 further bytes are room for the tag.
    std::string sealed(plain.size() + 16, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, b.key.data(), b.nonce.data());
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(sealed.data()), &len,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    // GCM adds no bytes here, but the call finishes the tag, which cannot be read before it. It
    // also overwrites len, so the write offset has to be taken from the value the update step
    // left.
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(sealed.data()) + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + plain.size());
    EVP_CIPHER_CTX_free(ctx);
    const std::string b64 = utils::base64_encode(sealed);
    b.mask.resize(b64.size());
    RAND_bytes(b.mask.data(), static_cast<int>(b.mask.size()));
    // XOR undoes itself, so applying the same mask byte again gives the base64 character back.
    for (std::size_t i = 0; i < b64.size(); ++i) b.stored.push_back(static_cast<std::uint8_t>(b64[i]) ^ b.mask[i]);
    return b;
}

// The newline after the base64 text makes each test that reads such a copy also cover white space
// at its end.
std::string copy_of(const std::string& json) { return utils::base64_encode(json) + "\n"; }

TEST(MaskUrlTest, AddressesShowSchemeAndAShortenedHostOnly) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Text without a scheme stays whole at 10 characters, while 16 are cut to the first five and
    // last five. A host of six characters is shown in full and one of seven becomes abc***efg. A
    // scheme with no host gives the fixed unk***own. The long address shows that user, port, path,
    // query and fragment are all dropped and that scheme and host are lowercased before
    // shortening.
    const Case cases[] = {
        {"short", "short"},
        {"abcdefghij", "abcdefghij"},
        {"abcdefghijklmnop", "abcde...lmnop"},
        {"data:abcdef", "data://unk***own/..."},
        {"abc:80", "abc://unk***own/..."},
        {"https://abcdef/x", "https://abcdef/..."},
        {"https://abcdefg/x", "https://abc***efg/..."},
        {"HTTPS://user:pw@Panel.Example.COM:8443/api?token=secret#f", "https://pan***com/..."},
        {"http://[::1]:80/", "http://[::1]/..."},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_url(c.in), c.out) << c.in;

    EXPECT_TRUE(is_https_or_loopback("https://panel.example.com"));
    EXPECT_TRUE(is_https_or_loopback("http://127.0.0.1:8080"));
    EXPECT_TRUE(is_https_or_loopback("http://localhost/"));
    EXPECT_FALSE(is_https_or_loopback("http://panel.example.com"));
    // The host has to be compared as a whole: this one begins with the loopback address but is an
    // ordinary name, so a prefix test would wrongly accept plain http to it.
    EXPECT_FALSE(is_https_or_loopback("http://127.0.0.1.evil.example/"));
}

TEST(LinkBlobTest, TheStoredListRecoversToItsLinks) {
    // Splitting at the bar gives "a", two spaces, "b" and a last piece with nothing in it. The
    // blank pieces are dropped and two links remain.
    auto blob = make_blob("a|  |b|");
    auto links = recover_links(blob.view());
    ASSERT_TRUE(links.ok()) << links.error().display();
    EXPECT_EQ(links.value(), (std::vector<std::string>{"a", "b"}));

    // A list made of blanks alone is a success with no links, not an error; a caller has to check
    // for that separately.
    auto empty = recover_links(make_blob(" | \t|").view());
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());

    auto tampered = make_blob("http://127.0.0.1/x");
    // One flipped key bit leaves the mask and the base64 layer intact, so the failure can only
    // come from the GCM tag check.
    tampered.key[0] ^= 1;
    EXPECT_EQ(recover_links(tampered.view()).error().text().rfind("Decryption failed: ", 0), 0u);
    auto unmasked = make_blob("x");
    // Base64 characters are ASCII with the top bit clear. Flipping that bit in the mask sets it in
    // the unmasked character, so decoding fails before decryption is reached.
    unmasked.mask[0] ^= 0x80;
    EXPECT_EQ(recover_links(unmasked.view()).error().text().rfind("Failed to decode base64: ", 0), 0u);

    // The build's own list (the stand-in's loopback links in a default build) recovers.
    auto builtin = recover_links(builtin_link_blob());
    ASSERT_TRUE(builtin.ok()) << builtin.error().display();
    EXPECT_FALSE(builtin->empty());
    // The same trimming and dropping of blank pieces holds for another separator: three pieces go
    // in and two links come out.
    EXPECT_EQ(split_links(" http://a , ,http://b ", ','), (std::vector<std::string>{"http://a", "http://b"}));
}

TEST(OssConfigRecordTest, ReadingAndTheWrittenForm) {
    struct Case {
        const char* json;
        const char* error;  // empty: reads
    };
    // A member that is left out and one that is null differ: without api_path the default is used,
    // but null is refused. The array form is read by position and five elements are too few. In
    // the last case the text "YES" and the number 0 are taken for the flags, and the unknown
    // member x is ignored.
    const Case cases[] = {
        {R"({"domain":["https://a"]})", ""},
        {R"({"domain":["https://a"],"api_path":null})", "invalid type: null, expected a string at line 1 column 39"},
        {R"({"domain":[1]})", "invalid type: integer `1`, expected a string at line 1 column 12"},
        {R"({"api_path":"x"})", "missing field `domain` at line 1 column 16"},
        {R"([["a"],null,null,null,null])",
         "invalid length 6, expected struct OssConfig with 9 elements at line 1 column 27"},
        {R"({"domain":["a"],"cust_domain":{"status":"YES","openNotSafe":0},"x":[{}]})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = read_oss_config(c.json);
        if (*c.error) {
            ASSERT_FALSE(r.ok());
            // Both texts are cut before " at line", so the kind of error is compared and the
            // position is not. Without that phrase find gives npos and substr keeps the whole
            // text.
            EXPECT_EQ(r.error().substr(0, r.error().find(" at line")),
                      std::string(c.error).substr(0, std::string(c.error).find(" at line")));
        } else {
            ASSERT_TRUE(r.ok()) << r.error();
            // No readable case names api_path, so this value is the default filled in by the
            // reader.
            EXPECT_EQ(r->api_path, "api/v1");
        }
    }
    auto custom = read_oss_config(R"({"domain":["a"],"cust_domain":{"status":"YES","openNotSafe":0}})");
    EXPECT_TRUE(custom->cust_domain->status);
    EXPECT_EQ(custom->cust_domain->ip_domain, "");
    // The written form has a fixed member order and names unset members as null instead of leaving
    // them out. Since the reader refuses a null api_path, that member is written with its default.
    EXPECT_EQ(serialize_oss_config(OssConfig{}),
              R"({"domain":[],"version":null,"download":null,"notes":null,"crisp_id":null,"api_path":"api/v1",)"
              R"("app_name_note":null,"invite_code":null,"cust_domain":null})");
    // The loose input forms are normalised on the first read, so the record is compared after a
    // write and a second read, not the text.
    EXPECT_EQ(read_oss_config(serialize_oss_config(custom.value())).value(), custom.value());
}

TEST(OssConfigRecordTest, ALinuxVersionReachesThePageOnlyWhenPublished) {
    auto with = read_oss_config(R"({"domain":["a"],"version":{"windows":"0.1.6","linux":"0.2.0"}})");
    ASSERT_TRUE(with.ok()) << with.error();
    const auto shown = commands::oss_init_response(with.value(), "http://a", V2bConfig{});
    EXPECT_EQ(shown.version->linux_, "0.2.0");
    EXPECT_EQ(shown.version->windows, "0.1.6");

    auto without = read_oss_config(R"({"domain":["a"],"version":{"windows":"0.1.6","macos":null}})");
    ASSERT_TRUE(without.ok()) << without.error();
    const auto plain = commands::oss_init_response(without.value(), "http://a", V2bConfig{});
    // The check is on the JSON and not on the record, because an unset linux member has to be
    // missing from the text, where a null would still count as contained.
    EXPECT_FALSE(utils::json::to_ordered_json(plain)["version"].contains("linux"));
    EXPECT_EQ(read_oss_config(serialize_oss_config(with.value())).value(), with.value());
}

// GoogleTest builds a new fixture for each test, so no cached configuration, chosen address or
// clock setting passes from one test to the next.
class RemoteConfigTest : public ::testing::Test {
protected:
    // A link server that answers `body` after `delay`.
    std::unique_ptr<TestPanel> link(std::string body, std::chrono::milliseconds delay = 0ms, int status = 200) {
        auto p = std::make_unique<TestPanel>();
        // The handler runs on requests that arrive after this function has returned, so it
        // captures its values by copy; references to the parameters would dangle.
        p->get("/oss/config.txt", [body, delay, status](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(delay);
            res.status = status;
            res.set_content(body, "text/plain");
        });
        p->start();
        return p;
    }
    // A panel whose public configuration answers after `delay`.
    std::unique_ptr<TestPanel> panel(std::chrono::milliseconds delay = 0ms, int status = 200) {
        auto p = std::make_unique<TestPanel>();
        p->get("/api/v1/guest/comm/config", [delay, status](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(delay);
            res.status = status;
            // The flags come in mixed forms on purpose of coverage: a number, a text "1" and a 0
            // where a list belongs. The command test further down expects false, true and an empty
            // array from them.
            res.set_content(R"({"data":{"tos_url":null,"is_email_verify":0,"is_invite_force":"1",)"
                            R"("email_whitelist_suffix":0,"is_recaptcha":0,"recaptcha_site_key":null,)"
                            R"("app_description":"Demo","app_url":null,"logo":null}})",
                            "application/json");
        });
        p->start();
        return p;
    }
    static std::string url(const TestPanel& p) { return p.base() + "/oss/config.txt"; }
    // Members not set here, such as version and notes, are absent from the copy and turn up as
    // null in the page's answer.
    std::string doc(const std::vector<std::string>& domains) const {
        nlohmann::json j{{"domain", domains}, {"api_path", "api/v1"}, {"crisp_id", "c-1"}};
        return copy_of(j.dump());
    }

    // The timeout of 3000 ms is above the longest delay used in these tests, 1500 ms, so a slow
    // server counts as slow and not as failed. Raising a delay past it would change what a test
    // proves.
    OssClient client_ = [] {
        OssClient c;
        c.proxy = utils::ProxyChoice::none();
        c.request_timeout = 3000ms;
        return c;
    }();
    // Declared before the state file, which takes its path from it; members are built in this
    // order and destroyed in reverse, so the directory outlives the file object.
    TempDir dir_{"tavrel-oss"};
    config::StateFile state_{dir_.path() / "state.json"};
    // Cache ages are measured against this clock, so advance() replaces waiting. Server delays are
    // real time and are not affected by it.
    ManualClock clock_{std::chrono::system_clock::now()};
    std::shared_ptr<PanelState> panel_state_ = PanelState::create();
};

TEST_F(RemoteConfigTest, OneCopyIsReadStepByStep) {
    struct Case {
        std::string body;
        int status;
        const char* code;     // empty: reads
        const char* message;  // prefix of the carried text
    };
    // The cases follow the order of the checks. The 404 carries a good copy, so the status is
    // judged before the body. The bytes ff fe are proper base64 but not UTF-8. A domain that is
    // text instead of a list is reported as invalid JSON, and a list with no entries has its own
    // message.
    const Case cases[] = {
        {copy_of(R"({"domain":["https://a"]})"), 200, "", ""},
        {copy_of(R"({"domain":["https://a"]})"), 404, "E4003", "HTTP error: 404 Not Found"},
        {"not base64!", 200, "E5001", "Invalid base64: "},
        {utils::base64_encode("\xff\xfe"), 200, "E5001", "Invalid UTF-8: "},
        {copy_of(R"({"domain":"a"})"), 200, "E5001", "Invalid JSON: "},
        {copy_of(R"({"domain":[]})"), 200, "E5001", "Empty domain list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto server = link(c.body, 0ms, c.status);
        auto r = fetch_oss_config(client_, url(*server));
        if (!*c.code) {
            ASSERT_TRUE(r.ok()) << r.error().display();
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().code(), c.code);
        // rfind with position 0 can match only at the start, so this is a prefix test; the detail
        // after the prefix is left open.
        EXPECT_EQ(r.error().text().rfind(c.message, 0), 0u) << r.error().text();
    }
    EXPECT_EQ(client_.user_agent, "Brimvale/1.0");
}

TEST_F(RemoteConfigTest, TheFirstValidCopyWinsAndIsCachedWithItsTime) {
    auto slow = link(doc({"https://slow.example"}), 1500ms);
    auto broken = link(copy_of(R"({"domain":[]})"));
    auto fast = link(doc({"https://fast.example"}), 100ms);
    // Real elapsed time is needed here, because the manual clock stands still while the servers
    // sleep.
    const auto started = std::chrono::steady_clock::now();
    auto r = load_oss_config_from(client_, {url(*slow), url(*broken), url(*fast)}, state_, clock_);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(r.ok()) << r.error().display();
    // The broken copy has no delay, yet it does not win: an answer has to pass all checks, so the
    // 100 ms copy is taken before the 1500 ms one.
    EXPECT_EQ(r->domain.front(), "https://fast.example");
    EXPECT_LT(took, 1400ms);  // the slow copy was not waited for

    // The cache holds the record in its written form, not the base64 text that was downloaded.
    EXPECT_EQ(state_.get_metadata("oss_config"), serialize_oss_config(r.value()));
    const auto stamp = state_.get_metadata("oss_cache_time").value();
    EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
    EXPECT_TRUE(api::parse_rfc3339(stamp));
}

TEST_F(RemoteConfigTest, EveryLinkFailingIsOneError) {
    auto bad = link("", 0ms, 500);
    tavrel::testing::DeadPort dead;
    // Three different failures, a status of 500, a connection that yields no copy and a scheme
    // that is not HTTP, are folded into one error.
    auto r = load_oss_config_from(
        client_, {url(*bad), "http://127.0.0.1:" + std::to_string(dead.port()) + "/x", "ftp://x/"}, state_, clock_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "E4007");
    EXPECT_EQ(r.error().text(), "All OSS links failed");
    // A failed load writes no configuration to the cache, so the next call cannot mistake it for a
    // stored one.
    EXPECT_FALSE(state_.get_metadata("oss_config"));
    EXPECT_EQ(load_oss_config_from(client_, {}, state_, clock_).error().text(), "No OSS links available");
}

TEST_F(RemoteConfigTest, TheCacheLivesThreeHundredWholeSeconds) {
    ASSERT_TRUE(state_.set_metadata("oss_config", R"({"domain":["https://a"]})").ok());
    struct Case {
        std::chrono::milliseconds age;  // negative: stored in the future
        bool used;
    };
    // The age is cut to whole seconds, so 300.9 s counts as 300 and is still used, while 301 s is
    // not. The same limit holds for a stamp in the future: 300 s ahead is used and 301 s ahead is
    // not.
    const Case cases[] = {{300s, true}, {300900ms, true}, {301s, false}, {-5s, true}, {-300s, true}, {-301s, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.age.count());
        const auto stored = clock_.system_now() - c.age;
        ASSERT_TRUE(state_.set_metadata("oss_cache_time", utils::format_rfc3339_auto(stored)).ok());
        EXPECT_EQ(check_oss_cache(state_, clock_).has_value(), c.used);
    }
    ASSERT_TRUE(state_.set_metadata("oss_cache_time", utils::format_rfc3339_auto(clock_.system_now())).ok());
    // A fresh time stamp is not enough; text that cannot be read as a configuration counts as no
    // cache.
    ASSERT_TRUE(state_.set_metadata("oss_config", "{not json").ok());
    EXPECT_FALSE(check_oss_cache(state_, clock_));
    ASSERT_TRUE(clear_oss_cache(state_).ok());
    EXPECT_EQ(state_.get_metadata("oss_cache_time"), "");
    EXPECT_FALSE(check_oss_cache(state_, clock_));
}

TEST_F(RemoteConfigTest, TheProbePicksTheFasterPanelAndTheChoiceIsCached) {
    auto slow = panel(800ms);
    auto failing = panel(0ms, 500);
    auto fast = panel(50ms);
    // The failing panel replies at once, so speed alone would pick it; only good answers compete.
    // The trailing slashes on the fast address test that requests still reach the right path.
    auto server = link(doc({slow->base(), failing->base(), fast->base() + "//"}));
    client_.links = {url(*server)};

    auto best = select_best_api(client_, state_, *panel_state_, clock_);
    ASSERT_TRUE(best.ok()) << best.error().display();
    // The chosen address is kept exactly as published, slashes included, in the result, the state
    // file and the shared panel state.
    EXPECT_EQ(best->best_api, fast->base() + "//");
    EXPECT_EQ(state_.get_metadata("best_api"), best->best_api);
    EXPECT_EQ(panel_state_->current_api_url(), (ApiAddress{fast->base() + "//", "api/v1"}));

    // Within 300 s: the cached choice, no request at all.
    const auto requests = slow->seen().size() + fast->seen().size() + server->seen().size();
    // Exactly 300 s is still inside the limit, so the next call must leave the request counts
    // unchanged; the extra second below brings the age to 301.
    clock_.advance(300s);
    auto again = select_best_api(client_, state_, *panel_state_, clock_);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->best_api, best->best_api);
    EXPECT_EQ(slow->seen().size() + fast->seen().size() + server->seen().size(), requests);
    // After 301 s the configuration is downloaded and the panels are probed again.
    clock_.advance(1s);
    ASSERT_TRUE(select_best_api(client_, state_, *panel_state_, clock_).ok());
    EXPECT_EQ(server->count("/oss/config.txt"), 2u);
}

TEST_F(RemoteConfigTest, NoPanelAnsweringFallsBackToTheFirstOnce) {
    auto a = panel(0ms, 500);
    auto b = panel(0ms, 404);
    auto server = link(doc({a->base(), b->base()}));
    client_.links = {url(*server)};
    auto best = select_best_api(client_, state_, *panel_state_, clock_);
    ASSERT_FALSE(best.ok());
    EXPECT_EQ(best.error().code(), "E4008");
    // The first panel is asked once in the probe and once more as the fallback, the second only in
    // the probe: two requests against one.
    EXPECT_EQ(a->count("/api/v1/guest/comm/config"), 2u);
    EXPECT_EQ(b->count("/api/v1/guest/comm/config"), 1u);
    // The address is set only after a panel has answered, so a failed choice leaves none behind.
    EXPECT_FALSE(panel_state_->current_api_url());
}

TEST_F(RemoteConfigTest, RepliesNestedTooDeepAreErrorsNotCrashes) {
    const std::size_t depth = 100'000;
    // The brackets balance, so the text is well-formed JSON and depth is the sole reason to refuse
    // it. Code that recursed once per level could run out of stack.
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    // The copy of the remote configuration itself.
    auto copy = link(copy_of(R"({"domain":)" + deep + "}"));
    auto r = fetch_oss_config(client_, url(*copy));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "E5001");

    // The panel's public configuration, which the page asks for at every start.
    TestPanel hostile;
    hostile.answer("/api/v1/guest/comm/config", 200, R"({"data":{"logo":)" + deep + "}}");
    hostile.start();
    auto reply = fetch_v2b_config(client_, hostile.base(), "api/v1");
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().code(), "E4003");
    EXPECT_NE(reply.error().text().find("nesting is deeper than 256 levels"), std::string::npos)
        << reply.error().text();

    // The whole start: the hostile panel is passed over for the one that answers.
    auto good = panel();
    // The deeply nested reply is listed first, so a good result shows that its failure does not
    // end the probe.
    auto server = link(doc({hostile.base(), good->base()}));
    client_.links = {url(*server)};
    auto init = commands::init_oss_config(client_, state_, *panel_state_, clock_);
    ASSERT_TRUE(init.ok()) << init.error();
    EXPECT_EQ(panel_state_->current_api_url()->best_api, good->base());
}

TEST_F(RemoteConfigTest, TheCommandsAnswerThePageAndRejectWithShortCodes) {
    auto only = panel();
    auto server = link(doc({only->base()}));
    client_.links = {url(*server)};

    auto init = commands::init_oss_config(client_, state_, *panel_state_, clock_);
    ASSERT_TRUE(init.ok()) << init.error();
    const nlohmann::ordered_json expected{{"bestApi", only->base()},
                                          {"apiPath", "api/v1"},
                                          {"crispId", "c-1"},
                                          {"inviteCode", nullptr},
                                          {"isEmailVerify", false},
                                          {"isInviteForce", true},
                                          {"emailWhitelistSuffix", nlohmann::ordered_json::array()},
                                          {"appDescription", "Demo"},
                                          {"version", nullptr},
                                          {"download", nullptr},
                                          {"notes", nullptr}};
    // Comparing the dumped texts checks member order as well, which the ordered JSON type keeps as
    // inserted.
    EXPECT_EQ(init->dump(), expected.dump());
    // One address: fetched twice (choosing, then the answer), no probe line.
    EXPECT_EQ(only->count("/api/v1/guest/comm/config"), 2u);

    auto config = commands::get_oss_config(client_, state_, clock_);
    ASSERT_TRUE(config.ok());
    EXPECT_EQ((*config)["crisp_id"], "c-1");
    EXPECT_EQ(server->count("/oss/config.txt"), 1u);  // from the cache

    ASSERT_TRUE(commands::clear_oss_cache(state_).ok());
    ASSERT_TRUE(commands::init_oss_config(client_, state_, *panel_state_, clock_).ok());
    EXPECT_EQ(server->count("/oss/config.txt"), 2u);  // the cached choice went with the cache

    // The cache has to go before the server stops; otherwise both commands could still answer from
    // it and no failure would show.
    ASSERT_TRUE(commands::clear_oss_cache(state_).ok());
    server->stop();
    // The commands give the page a bare code, without the code and text of the error beneath it.
    EXPECT_EQ(commands::init_oss_config(client_, state_, *panel_state_, clock_).error(), "E_OSS_INIT");
    EXPECT_EQ(commands::get_oss_config(client_, state_, clock_).error(), "E_OSS_FETCH");
}

}  // namespace
