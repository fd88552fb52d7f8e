#pragma once
// The remote configuration: where the panel lives.
//
// Tavrel carries no panel address. It carries a list of links (enciphered in the executable, or
// given with --links) to published copies of one small JSON document, `OssConfig`, that names the
// panel's base addresses (`domain`) and API path. At start the page calls init_oss_config, which:
//
//   1. load_oss_config: a fresh copy cached in state.json (oss_config / oss_cache_time, 300 s) or
//      every link fetched at once on one curl multi handle, the first valid copy winning;
//   2. select_best_api: every panel address probed at once with its public configuration
//      (GET <base>/<api_path>/guest/comm/config), the fastest readable answer winning;
//   3. PanelState::set_current_api (api/panel_state.hpp): from then on panel requests can be made.
//
// Links and panel addresses are logged only through mask_url. Everything here takes the state
// record and the clock it works on, so tests run on their own.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/state_file.hpp"
#include "error.hpp"
#include "utils/clock.hpp"
#include "utils/http.hpp"
#include "utils/json.hpp"
#include "utils/log_targets.hpp"

namespace tavrel::api {

class PanelState;

inline constexpr std::string_view kOssTarget = utils::log_target::kApiOss;
inline constexpr std::chrono::seconds kOssCacheLifetime{300};

// ---- records ---------------------------------------------------------------------------------

struct VelmoorVersion {
    std::optional<std::string> windows, macos, android, ios;
    std::optional<std::string> linux_;  // "linux": absent from most published copies
    bool operator==(const VelmoorVersion&) const = default;
    static const utils::json::Record<VelmoorVersion>& json_record();
};

struct CustDomain {
    bool status = false;
    std::string ip_domain;
    std::string domain;
    bool openNotSafe = false;  // NOLINT: the document's own key
    bool operator==(const CustDomain&) const = default;
    static const utils::json::Record<CustDomain>& json_record();
};

struct OssConfig {
    std::vector<std::string> domain;  // panel base addresses
    std::optional<VelmoorVersion> version;
    std::optional<std::string> download;
    std::optional<std::string> notes;
    std::optional<std::string> crisp_id;
    std::string api_path = "api/v1";
    std::optional<std::string> app_name_note;
    std::optional<std::string> invite_code;
    std::optional<CustDomain> cust_domain;

    bool operator==(const OssConfig&) const = default;
    static const utils::json::Record<OssConfig>& json_record();
};

// The panel's public configuration ("data" of GET .../guest/comm/config).
struct V2bConfig {
    std::optional<std::string> tos_url;
    std::int64_t is_email_verify = 0;
    std::int64_t is_invite_force = 0;
    std::vector<std::string> email_whitelist_suffix;  // V2Board sends 0 when the list is off
    std::int64_t is_recaptcha = 0;
    std::optional<std::string> recaptcha_site_key;
    std::optional<std::string> app_description;
    std::optional<std::string> app_url;
    std::optional<std::string> logo;

    bool operator==(const V2bConfig&) const = default;
    static const utils::json::Record<V2bConfig>& json_record();
};

std::string serialize_oss_config(const OssConfig& config);
Result<OssConfig, std::string> read_oss_config(std::string_view text);

// ---- the client ------------------------------------------------------------------------------

struct OssClient {
    std::string user_agent = "Brimvale/1.0";
    std::chrono::milliseconds timeout{30000};
    // The limit of each copy download and each panel probe (in place of `timeout`).
    std::chrono::milliseconds request_timeout{10000};
    std::size_t max_body_bytes = 1u << 20;
    utils::ProxyChoice proxy = utils::ProxyChoice::environment();
    // The links to load from in place of the built-in list (the --links option); empty: the
    // built-in list.
    std::vector<std::string> links;

    utils::HttpRequest get(std::string url) const;
};

// The application's client, on `links` when some are given (the context's oss_links).
OssClient build_oss_client(std::vector<std::string> links = {});

// ---- masking ---------------------------------------------------------------------------------

// "https://panel.example.com/x?y" -> "https://pan***com/..."; a text that is no URL: kept when at
// most 10 bytes, else its first 5 bytes, "..." and its last 5.
std::string mask_url(std::string_view text);
// https, or an http address on a loopback host (127.0.0.0/8, ::1, localhost).
bool is_https_or_loopback(std::string_view url);

// ---- the link list ---------------------------------------------------------------------------

// The stored form of the built-in list (generated at build time by tools/make_link_blob).
struct LinkBlob {
    std::span<const std::uint8_t> stored;  // masked base64 of AES-256-GCM(ciphertext || tag)
    std::span<const std::uint8_t> mask;    // as long as `stored`
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 12> nonce{};
};
LinkBlob builtin_link_blob();  // defined in the generated source

// Unmask, base64-decode, decrypt, split at "|", trim. E5001 with the step's text on failure.
AppResult<std::vector<std::string>> recover_links(const LinkBlob& blob);
// "a|b" or "a,b" into trimmed, non-empty links (the --links option).
std::vector<std::string> split_links(std::string_view text, char separator = '|');

// The client's own links, or the built-in list recovered anew.
AppResult<std::vector<std::string>> oss_links(const OssClient& client);

// ---- loading ---------------------------------------------------------------------------------

// Reads an RFC 3339 date-time with any offset ("2025-01-31T08:05:09.5+02:00", "...Z"); nothing
// when it does not read (the empty text a clear leaves included).
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// One copy: GET, 2xx, trimmed base64, UTF-8, OssConfig, non-empty domain list.
AppResult<OssConfig> fetch_oss_config(const OssClient& client, const std::string& link);
// The body of one downloaded copy read as a configuration (the steps after the status).
AppResult<OssConfig> read_oss_copy(const utils::HttpResult& result);

// The cached copy when fresh (age in whole seconds at most 300 and not more than 300 s in the
// future), else nothing.
std::optional<OssConfig> check_oss_cache(config::StateFile& state, utils::Clock& clock = utils::real_clock());
// The cache, else all `links` at once (first valid wins) and the result cached. E5001 "No OSS
// links available", E4007 "All OSS links failed".
AppResult<OssConfig> load_oss_config(const OssClient& client, config::StateFile& state,
                                     utils::Clock& clock = utils::real_clock());
AppResult<OssConfig> load_oss_config_from(const OssClient& client, const std::vector<std::string>& links,
                                          config::StateFile& state, utils::Clock& clock);

// Empties the cache (both entries set to "", so the cached best address goes with them).
AppResult<Unit> clear_oss_cache(config::StateFile& state);

// ---- the panel's public configuration and the address probe ----------------------------------

// "/guest/comm/config": 18 characters, appended right after the API path.
std::string public_config_path();

AppResult<V2bConfig> fetch_v2b_config(const OssClient& client, const std::string& base, const std::string& api_path);
AppResult<V2bConfig> read_v2b_reply(const utils::HttpResult& result);
inline AppResult<V2bConfig> probe_panel_domain(const OssClient& client, const std::string& base,
                                               const std::string& api_path) {
    return fetch_v2b_config(client, base, api_path);
}

struct ProbeResult {
    std::string domain;
    V2bConfig config;
    std::chrono::nanoseconds elapsed{0};
};
// Every address at once; the first that answers with a readable record, or nothing.
std::optional<ProbeResult> probe_fastest(const OssClient& client, const std::vector<std::string>& domains,
                                         const std::string& api_path);

struct BestApi {
    OssConfig config;
    std::string best_api;
};
// The cached choice while the cached configuration is fresh, else load + probe (one address: a
// plain fetch; none answering: the first address, E4008 when it fails too); stores best_api in the
// state record and sets the current panel address of `panel`.
AppResult<BestApi> select_best_api(const OssClient& client, config::StateFile& state, PanelState& panel,
                                   utils::Clock& clock = utils::real_clock());

}  // namespace tavrel::api
