/*
 * Builds the demo configuration document and derives from it a set of bodies, good and
 * deliberately broken, that exercise a client's parser. A body normally goes from a JSON value
 * through compact serialisation to base64; the broken ones change the document or skip a stage.
 * Decoding reverses only the base64 step and leaves JSON parsing to the caller. No state is
 * shared, so each call rebuilds its result from the arguments.
 */
#include "remote_config_codec.hpp"

namespace tavrel::standins::panel {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

ojson domain_list(const std::vector<std::string>& domains) {
    // Starting from array() makes an empty input serialise as [] rather than null.
    ojson list = ojson::array();
    for (const auto& d : domains) list.push_back(d);
    return list;
}

// Non-ASCII text stays as raw UTF-8, and the replace handler puts U+FFFD for invalid bytes where
// dump() would otherwise throw.
std::string compact(const ojson& doc) { return doc.dump(-1, ' ', false, ojson::error_handler_t::replace); }

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        // One byte left over gives two characters and two pads: "M" (0x4D) splits into 19 and 16,
        // hence "TQ==". Missing bytes count as zero bits.
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode_strict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Padding counts only in the last group; '=' anywhere else reaches sextet() and is
        // refused. Empty text skips the loop and decodes to an empty string, not to nullopt.
        const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
        int v[4];
        for (int k = 0; k < 4; ++k) {
            v[k] = k >= 4 - pad ? 0 : sextet(text[i + k]);
            if (v[k] < 0) return std::nullopt;
        }
        const unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += static_cast<char>(n >> 16);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(n & 0xff);
        // Bits left over by padding must be zero, so a byte string has just one accepted spelling:
        // "TQ==" passes, while "TR==" has v[1] = 17, whose low four bits are 1, and is refused.
        if ((pad == 1 && (v[2] & 3) != 0) || (pad == 2 && (v[1] & 15) != 0)) return std::nullopt;
    }
    return out;
}

std::string encode_published_copy(std::string_view json_text) { return base64_encode(json_text); }

// Trims only the ends; white space between characters still makes the strict decoder refuse the
// body.
std::optional<std::string> decode_published_copy(std::string_view body) {
    while (!body.empty() && is_space(body.front())) body.remove_prefix(1);
    while (!body.empty() && is_space(body.back())) body.remove_suffix(1);
    return base64_decode_strict(body);
}

// Insertion order matters: the array form drops the keys, so a value's position is all that
// identifies it there.
ojson demo_remote_config(const std::vector<std::string>& domains) {
    ojson doc;
    doc["domain"] = domain_list(domains);
    doc["version"] = {{"windows", "0.1.6"}, {"macos", "0.1.6"}, {"android", "0.1.6"}, {"ios", nullptr}};
    doc["download"] = "http://127.0.0.1/download/tavrel";
    doc["notes"] = "演示面板 / demo panel: everything runs on this machine";
    doc["crisp_id"] = nullptr;
    doc["api_path"] = "api/v1";
    doc["app_name_note"] = "Tavrel (stand-in panel)";
    doc["invite_code"] = "DEMO2026";
    doc["cust_domain"] = {{"status", false}, {"ip_domain", ""}, {"domain", ""}, {"openNotSafe", false}};
    return doc;
}

std::vector<PublishedVariant> published_variants(const std::vector<std::string>& domains) {
    const ojson full = demo_remote_config(domains);
    std::vector<PublishedVariant> out;
    const std::string full_copy = encode_published_copy(compact(full));
    out.push_back({"config", full_copy, true, "every field, plain base64"});
    out.push_back({"config-newline", "  " + full_copy + "\r\n", true, "white space around the base64"});
    out.push_back({"config-minimal", encode_published_copy(compact(ojson{{"domain", domain_list(domains)}})), true,
                   "only domain: api_path defaults to api/v1, the rest absent"});

    ojson lenient = full;
    lenient["version"] = nullptr;
    lenient["cust_domain"] = {{"status", "YES"}, {"domain", "panel.example"}, {"openNotSafe", 0}};
    lenient["x_unknown"] = {{"nested", ojson::array({1, 2})}};
    out.push_back({"config-lenient", encode_published_copy(compact(lenient)), true,
                   "null version, flags as text and number, no ip_domain, an unknown key"});

    ojson array = ojson::array();
    for (const auto& [key, value] : full.items()) array.push_back(value);
    out.push_back({"config-array", encode_published_copy(compact(array)), true, "the array form, nine values"});

    ojson empty = full;
    empty["domain"] = ojson::array();
    out.push_back({"empty-domains", encode_published_copy(compact(empty)), false, "no panel address"});
    ojson null_path = full;
    null_path["api_path"] = nullptr;
    out.push_back({"null-api-path", encode_published_copy(compact(null_path)), false, "api_path null"});
    // Served without encoding; its 19 characters already fail the decoder's multiple-of-four
    // check.
    out.push_back({"not-base64", "this is not base64!", false, "a body that is not base64"});
    // These bytes bypass compact(), whose replace handler would turn them into valid UTF-8.
    out.push_back({"not-utf8", encode_published_copy("\xff\xfe{}"), false, "decodes to bytes that are not UTF-8"});
    out.push_back({"not-json", encode_published_copy("{domain: [oops"), false, "decodes to text that is not JSON"});
    return out;
}

// Builds the whole set on each call and returns a copy of the match, since the list is gone once
// the loop is left. An unknown name gives nullopt.
std::optional<PublishedVariant> find_published_variant(const std::vector<std::string>& domains, std::string_view name) {
    for (auto& v : published_variants(domains))
        if (v.name == name) return v;
    return std::nullopt;
}

// {"a", "b"} gives "a|b", and an empty list gives an empty string. Links are joined as they are,
// without escaping.
std::string join_link_list(const std::vector<std::string>& links) {
    std::string out;
    for (const auto& l : links) {
        if (!out.empty()) out += '|';
        out += l;
    }
    return out;
}

}  // namespace tavrel::standins::panel
