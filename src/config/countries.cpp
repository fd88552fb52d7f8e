/*
 * Finds the country a piece of text points to by walking a keyword table in order, and returns its
 * code, Chinese name and flag. The tables hold string literals; on first use they are joined into
 * prepared rows, each with a lower-cased keyword and a finished guess, and those rows are then
 * shared read-only by later calls. A look-up lower-cases its input with the same function that
 * lowered the keywords, so both sides compare byte by byte. Text that matches no row gets a fixed
 * fallback guess.
 */
#include "config/countries.hpp"

#include <array>
#include <vector>

namespace tavrel::config {

namespace {
// One keyword and the code it stands for. Several rows may share a code: "UK" and "GB" both give
// GB, and "Dubai" and "UAE" both give AE. Put long keywords before short ones that they contain:
// "Australia" holds "us", and gives AU because its English row comes before the "US" row.
struct Row {
    std::string_view keyword;
    std::string_view code;
};

// Chinese names, then English names, then two-letter codes: the order decides.
constexpr Row kRows[] = {
    {"中国", "CN"},
    {"香港", "HK"},
    {"台湾", "TW"},
    {"日本", "JP"},
    {"韩国", "KR"},
    {"新加坡", "SG"},
    {"马来西亚", "MY"},
    {"泰国", "TH"},
    {"越南", "VN"},
    {"印尼", "ID"},
    {"菲律宾", "PH"},
    {"印度", "IN"},
    {"巴基斯坦", "PK"},
    {"孟加拉国", "BD"},
    {"斯里兰卡", "LK"},
    {"缅甸", "MM"},
    {"柬埔寨", "KH"},
    {"老挝", "LA"},
    {"蒙古", "MN"},
    {"尼泊尔", "NP"},
    {"哈萨克斯坦", "KZ"},
    {"乌兹别克斯坦", "UZ"},
    {"英国", "GB"},
    {"德国", "DE"},
    {"法国", "FR"},
    {"荷兰", "NL"},
    {"俄罗斯", "RU"},
    {"意大利", "IT"},
    {"西班牙", "ES"},
    {"瑞士", "CH"},
    {"瑞典", "SE"},
    {"挪威", "NO"},
    {"丹麦", "DK"},
    {"芬兰", "FI"},
    {"波兰", "PL"},
    {"比利时", "BE"},
    {"奥地利", "AT"},
    {"爱尔兰", "IE"},
    {"葡萄牙", "PT"},
    {"捷克", "CZ"},
    {"希腊", "GR"},
    {"乌克兰", "UA"},
    {"匈牙利", "HU"},
    {"罗马尼亚", "RO"},
    {"土耳其", "TR"},
    {"美国", "US"},
    {"加拿大", "CA"},
    {"墨西哥", "MX"},
    {"巴拿马", "PA"},
    {"哥斯达黎加", "CR"},
    {"波多黎各", "PR"},
    {"巴西", "BR"},
    {"阿根廷", "AR"},
    {"智利", "CL"},
    {"哥伦比亚", "CO"},
    {"秘鲁", "PE"},
    {"委内瑞拉", "VE"},
    {"厄瓜多尔", "EC"},
    {"乌拉圭", "UY"},
    {"阿联酋", "AE"},
    {"迪拜", "AE"},
    {"以色列", "IL"},
    {"沙特", "SA"},
    {"伊朗", "IR"},
    {"澳大利亚", "AU"},
    {"新西兰", "NZ"},
    {"南非", "ZA"},
    {"埃及", "EG"},
    {"尼日利亚", "NG"},
    {"肯尼亚", "KE"},
    {"摩洛哥", "MA"},
    {"China", "CN"},
    {"Hong Kong", "HK"},
    {"Taiwan", "TW"},
    {"Japan", "JP"},
    {"Korea", "KR"},
    {"Singapore", "SG"},
    {"Malaysia", "MY"},
    {"Thailand", "TH"},
    {"Vietnam", "VN"},
    {"Indonesia", "ID"},
    {"Philippines", "PH"},
    {"India", "IN"},
    {"Pakistan", "PK"},
    {"Bangladesh", "BD"},
    {"United States", "US"},
    {"United Kingdom", "GB"},
    {"Germany", "DE"},
    {"France", "FR"},
    {"Netherlands", "NL"},
    {"Russia", "RU"},
    {"Italy", "IT"},
    {"Spain", "ES"},
    {"Switzerland", "CH"},
    {"Sweden", "SE"},
    {"Norway", "NO"},
    {"Denmark", "DK"},
    {"Finland", "FI"},
    {"Poland", "PL"},
    {"Belgium", "BE"},
    {"Austria", "AT"},
    {"Ireland", "IE"},
    {"Portugal", "PT"},
    {"Czech", "CZ"},
    {"Greece", "GR"},
    {"Ukraine", "UA"},
    {"Hungary", "HU"},
    {"Romania", "RO"},
    {"Turkey", "TR"},
    {"Canada", "CA"},
    {"Mexico", "MX"},
    {"Brazil", "BR"},
    {"Argentina", "AR"},
    {"Chile", "CL"},
    {"Colombia", "CO"},
    {"Peru", "PE"},
    {"Australia", "AU"},
    {"New Zealand", "NZ"},
    {"UAE", "AE"},
    {"Dubai", "AE"},
    {"Israel", "IL"},
    {"Saudi", "SA"},
    {"Iran", "IR"},
    {"South Africa", "ZA"},
    {"Egypt", "EG"},
    {"Nigeria", "NG"},
    {"Kenya", "KE"},
    {"Morocco", "MA"},
    {"CN", "CN"},
    {"HK", "HK"},
    {"TW", "TW"},
    {"JP", "JP"},
    {"KR", "KR"},
    {"SG", "SG"},
    {"MY", "MY"},
    {"TH", "TH"},
    {"VN", "VN"},
    {"ID", "ID"},
    {"PH", "PH"},
    {"IN", "IN"},
    {"PK", "PK"},
    {"BD", "BD"},
    {"US", "US"},
    {"UK", "GB"},
    {"GB", "GB"},
    {"DE", "DE"},
    {"FR", "FR"},
    {"NL", "NL"},
    {"RU", "RU"},
    {"IT", "IT"},
    {"ES", "ES"},
    {"CH", "CH"},
    {"SE", "SE"},
    {"NO", "NO"},
    {"DK", "DK"},
    {"FI", "FI"},
    {"PL", "PL"},
    {"BE", "BE"},
    {"AT", "AT"},
    {"IE", "IE"},
    {"PT", "PT"},
    {"CZ", "CZ"},
    {"GR", "GR"},
    {"UA", "UA"},
    {"HU", "HU"},
    {"RO", "RO"},
    {"TR", "TR"},
    {"CA", "CA"},
    {"MX", "MX"},
    {"BR", "BR"},
    {"AR", "AR"},
    {"CL", "CL"},
    {"CO", "CO"},
    {"PE", "PE"},
    {"AU", "AU"},
    {"NZ", "NZ"},
    {"AE", "AE"},
    {"IL", "IL"},
    {"SA", "SA"},
    {"IR", "IR"},
    {"ZA", "ZA"},
    {"EG", "EG"},
    {"NG", "NG"},
    {"KE", "KE"},
    {"MA", "MA"},
};

// One display name per code, kept apart from the keywords because the two can differ: the keyword
// for SA is the shorter "沙特", while the name shown is "沙特阿拉伯".
struct Country {
    std::string_view code;
    std::string_view name;
};

// Each code used in kRows has an entry here. A code added there without one would show the bare
// code as its name.
constexpr Country kNames[] = {
    {"CN", "中国"},       {"HK", "香港"},         {"TW", "台湾"},     {"JP", "日本"},     {"KR", "韩国"},
    {"SG", "新加坡"},     {"MY", "马来西亚"},     {"TH", "泰国"},     {"VN", "越南"},     {"ID", "印尼"},
    {"PH", "菲律宾"},     {"IN", "印度"},         {"PK", "巴基斯坦"}, {"BD", "孟加拉国"}, {"LK", "斯里兰卡"},
    {"MM", "缅甸"},       {"KH", "柬埔寨"},       {"LA", "老挝"},     {"MN", "蒙古"},     {"NP", "尼泊尔"},
    {"KZ", "哈萨克斯坦"}, {"UZ", "乌兹别克斯坦"}, {"GB", "英国"},     {"DE", "德国"},     {"FR", "法国"},
    {"NL", "荷兰"},       {"RU", "俄罗斯"},       {"IT", "意大利"},   {"ES", "西班牙"},   {"CH", "瑞士"},
    {"SE", "瑞典"},       {"NO", "挪威"},         {"DK", "丹麦"},     {"FI", "芬兰"},     {"PL", "波兰"},
    {"BE", "比利时"},     {"AT", "奥地利"},       {"IE", "爱尔兰"},   {"PT", "葡萄牙"},   {"CZ", "捷克"},
    {"GR", "希腊"},       {"UA", "乌克兰"},       {"HU", "匈牙利"},   {"RO", "罗马尼亚"}, {"TR", "土耳其"},
    {"US", "美国"},       {"CA", "加拿大"},       {"MX", "墨西哥"},   {"PA", "巴拿马"},   {"CR", "哥斯达黎加"},
    {"PR", "波多黎各"},   {"BR", "巴西"},         {"AR", "阿根廷"},   {"CL", "智利"},     {"CO", "哥伦比亚"},
    {"PE", "秘鲁"},       {"VE", "委内瑞拉"},     {"EC", "厄瓜多尔"}, {"UY", "乌拉圭"},   {"AE", "阿联酋"},
    {"IL", "以色列"},     {"SA", "沙特阿拉伯"},   {"IR", "伊朗"},     {"AU", "澳大利亚"}, {"NZ", "新西兰"},
    {"ZA", "南非"},       {"EG", "埃及"},         {"NG", "尼日利亚"}, {"KE", "肯尼亚"},   {"MA", "摩洛哥"},
};

// Builds the flag from one regional indicator per letter. The code must be upper-case A to Z: 'H'
// is offset 7 and 'K' offset 10, so "HK" ends its two four-byte groups in AD and B0.
std::string flag_of(std::string_view code) {
    std::string flag;
    for (char letter : code) {
        // U+1F1E6 + (letter - 'A'), in UTF-8: F0 9F 87 A6+n.
        const unsigned offset = static_cast<unsigned>(letter - 'A');
        flag += "\xF0\x9F\x87";
        // 'Z' gives A6 + 25 = BF, the highest UTF-8 continuation byte, so the three leading bytes
        // are the same for the whole alphabet. A lower-case 'a' would give C6, which is not a
        // continuation byte.
        flag.push_back(static_cast<char>(0xA6 + offset));
    }
    return flag;
}

// Linear search, run once per row while the prepared table is built. The result views either a
// literal in kNames or the caller's own `code`, so it must not outlive that argument.
std::string_view display_name(std::string_view code) {
    for (const auto& c : kNames)
        if (c.code == code) return c.name;
    return code;
}

// A row of kRows with the work done in advance, so that a look-up neither lower-cases keywords nor
// builds flags. `keyword` views the literal in kRows; the other fields own their text.
struct PreparedRow {
    std::string_view keyword;
    std::string lowered;
    CountryGuess guess;
};

// A function-local static: the first call builds the rows, and C++ makes concurrent first calls
// wait for it. The vector is never changed afterwards, so the reference stays valid. Rows keep the
// order of kRows, on which precedence rests.
const std::vector<PreparedRow>& prepared_rows() {
    static const std::vector<PreparedRow> rows = [] {
        std::vector<PreparedRow> out;
        out.reserve(std::size(kRows));
        for (const auto& r : kRows) {
            out.push_back({r.keyword, lower_for_matching(r.keyword),
                           CountryGuess{std::string(r.code), std::string(display_name(r.code)), flag_of(r.code)}});
        }
        return out;
    }();
    return rows;
}

}  // namespace

// One pass over the bytes. Text that is not valid UTF-8 is accepted and copied through, apart from
// the replacements below.
std::string lower_for_matching(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Bytes of multi-byte characters fall outside this range whether char is signed or not, so
        // Chinese text is untouched. Below, substr shortens itself at the end of the text, so a
        // cut-off sequence simply fails to compare equal.
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (text.substr(i, 2) == "\xC4\xB0") {  // U+0130 capital I with dot above
            // Two bytes become three, so the output can outgrow the reserved size. The combining
            // dot stays in the text: "İran" does not come to hold "iran".
            out += "i\xCC\x87";
            // Skips the second byte; the loop's own increment skips the first.
            i += 1;
        } else if (text.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A Kelvin sign
            out.push_back('k');
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The name is lowered once, then tried against each row until one matches. "HK 01" passes the
// Chinese and English rows and stops at the "HK" row. An empty name reaches the fallback, since no
// keyword is empty.
CountryGuess detect_country(std::string_view name) {
    const std::string lowered = lower_for_matching(name);
    for (const auto& row : prepared_rows()) {
        if (name.find(row.keyword) != std::string_view::npos || lowered.find(row.lowered) != std::string::npos)
            return row.guess;
    }
    return CountryGuess{"OTHER", "\xE5\x85\xB6\xE4\xBB\x96", "\xF0\x9F\x8C\x90"};
}

}  // namespace tavrel::config
