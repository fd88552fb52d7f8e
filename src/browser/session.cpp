/*
 * Keeps the in-app browser's current session and the ended ones in memory, and builds the script
 * that wipes a page's storage. start_session() installs a fresh record, record_visit() updates it,
 * and end_session() or the next start_session() moves it to the history. The current session and
 * the history have separate locks; readers take them shared and return copies.
 * clear_session_data() logs and sets a flag, while build_clear_session_script() just returns text,
 * which the caller has to run in the page.
 */
#include "browser/session.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <random>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "utils/log_targets.hpp"
#include "utils/logger.hpp"

namespace tavrel::browser {
namespace {

constexpr std::string_view kTarget = utils::log_target::kBrowserSession;

// Cache and IndexedDB test for their interface first: a page without it skips the step instead of
// throwing, which would also skip the fragments after it. All yields nothing because
// build_clear_session_script() expands it beforehand.
std::string fragment_for(BrowserDataType t) {
    switch (t) {
        case BrowserDataType::Cookies:
            return R"JS(document.cookie.split(";").forEach(function(c){document.cookie=c.replace(/^ +/,"").replace(/=.*/,"=;expires="+new Date().toUTCString()+";path=/");});)JS";
        case BrowserDataType::LocalStorage: return "localStorage.clear();";
        case BrowserDataType::SessionStorage: return "sessionStorage.clear();";
        case BrowserDataType::Cache:
            return R"JS(if(window.caches){caches.keys().then(function(names){names.forEach(function(n){caches.delete(n);});});})JS";
        case BrowserDataType::IndexedDB:
            return R"JS(if(window.indexedDB&&indexedDB.databases){indexedDB.databases().then(function(dbs){dbs.forEach(function(db){indexedDB.deleteDatabase(db.name);});});})JS";
        case BrowserDataType::History: return "// History cannot be cleared from script";
        case BrowserDataType::All: return "";
    }
    return "";
}

}  // namespace

nlohmann::ordered_json session_to_json(const BrowserSession& s) {
    nlohmann::ordered_json out;
    out["id"] = s.id;
    out["created_at"] = utils::format_rfc3339_auto(s.created_at);
    out["last_activity"] = utils::format_rfc3339_auto(s.last_activity);
    out["domains"] = s.domains;
    out["cleared"] = s.cleared;
    return out;
}

std::string_view data_type_name(BrowserDataType t) {
    switch (t) {
        case BrowserDataType::Cookies: return "Cookies";
        case BrowserDataType::LocalStorage: return "LocalStorage";
        case BrowserDataType::SessionStorage: return "SessionStorage";
        case BrowserDataType::Cache: return "Cache";
        case BrowserDataType::IndexedDB: return "IndexedDB";
        case BrowserDataType::History: return "History";
        case BrowserDataType::All: return "All";
    }
    return "?";
}

// Matching is exact, so "Cookies" gives nullopt until it is lower-cased. The spellings without an
// underscore match data_type_name() in lower case: "LocalStorage" becomes "localstorage".
std::optional<BrowserDataType> parse_data_type(std::string_view name) {
    if (name == "cookies") return BrowserDataType::Cookies;
    if (name == "localstorage" || name == "local_storage") return BrowserDataType::LocalStorage;
    if (name == "sessionstorage" || name == "session_storage") return BrowserDataType::SessionStorage;
    if (name == "cache") return BrowserDataType::Cache;
    if (name == "indexeddb" || name == "indexed_db") return BrowserDataType::IndexedDB;
    if (name == "history") return BrowserDataType::History;
    if (name == "all") return BrowserDataType::All;
    return std::nullopt;
}

std::string data_types_text(const std::vector<BrowserDataType>& kinds) {
    std::string out = "[";
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (i != 0) out += ", ";
        out += data_type_name(kinds[i]);
    }
    return out + "]";
}

std::string build_clear_session_script(const std::vector<BrowserDataType>& kinds) {
    std::vector<BrowserDataType> list = kinds;
    // All anywhere replaces the whole list, so {History, All} becomes the five kinds without
    // History. Otherwise order and duplicates are kept, and an empty list gives a script that just
    // logs.
    if (std::find(kinds.begin(), kinds.end(), BrowserDataType::All) != kinds.end()) {
        list = {BrowserDataType::Cookies, BrowserDataType::LocalStorage, BrowserDataType::SessionStorage,
                BrowserDataType::Cache, BrowserDataType::IndexedDB};
    }
    std::string body;
    for (std::size_t i = 0; i < list.size(); ++i) {
        // The line breaks here and around the body below are needed: the History fragment is a //
        // comment and would swallow anything after it on the same line.
        if (i != 0) body += "\n";
        body += fragment_for(list[i]);
    }
    return "(function(){\"use strict\";try{\n" + body +
           "\nconsole.log(\"[Brimvale] Session data cleared\");}catch(e){console.error(\"[Brimvale] Failed to clear "
           "session data:\",e);}})();";
}

nlohmann::ordered_json clear_result_to_json(const ClearSessionResult& r) {
    nlohmann::ordered_json out;
    out["success"] = r.success;
    // Set up front so that an empty list comes out as [] and not null.
    out["cleaned_types"] = nlohmann::ordered_json::array();
    for (auto t : r.cleaned_types) out["cleaned_types"].push_back(data_type_name(t));
    out["timestamp"] = utils::format_rfc3339_auto(r.timestamp);
    out["errors"] = r.errors;
    return out;
}

std::string new_session_id() {
    std::array<unsigned char, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        // The OS random source failing is not something a browsing record can recover from
        // meaningfully; a fixed pattern would collide, so fall back to the C++ random device.
        std::random_device rd;
        for (auto& x : b) x = static_cast<unsigned char>(rd());
    }
    // Byte 6 takes version 4 in its high half and byte 8 the variant bits 10 at its top: 0xAB
    // becomes 0x4B and 0xFF becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    std::string hex;
    for (std::size_t i = 0; i < b.size(); ++i) {
        // These positions give groups of 8, 4, 4, 4 and 12 digits, 36 characters with the hyphens.
        if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
        hex += fmt::format("{:02x}", b[i]);
    }
    return hex;
}

BrowserSession BrowserSessionManager::start_session() {
    {
        std::unique_lock current(current_mutex_);
        // A session still open is moved to the history first, without the log line end_session()
        // writes.
        if (current_) {
            std::unique_lock history(history_mutex_);
            history_.push_back(std::move(*current_));
        }
        // Moving from *current_ leaves the optional engaged with a moved-from session, so it has
        // to be reset.
        current_.reset();
    }
    const auto now = clock_->system_now();
    BrowserSession session{new_session_id(), now, now, {}, false};
    {
        std::unique_lock current(current_mutex_);
        // A copy is stored, so the returned session is a snapshot that later visits do not change.
        current_ = session;
    }
    TLOG_INFO(kTarget, "Browser session started: " + session.id);
    return session;
}

// Takes the session out under the current lock and files it after releasing that lock, so the two
// are not held together here. With no session open, nothing is logged or stored.
void BrowserSessionManager::end_session() {
    std::optional<BrowserSession> ended;
    {
        std::unique_lock current(current_mutex_);
        ended = std::move(current_);
        current_.reset();
    }
    if (!ended) return;
    // Logged before the move below, which takes the id along.
    TLOG_INFO(kTarget, "Browser session ended: " + ended->id);
    std::unique_lock history(history_mutex_);
    history_.push_back(std::move(*ended));
}

// Hosts are compared exactly as given: visits to a, b and a leave domains as [a, b], while
// last_activity moves on with all three. Without an open session the visit is dropped.
void BrowserSessionManager::record_visit(std::string_view host) {
    std::unique_lock current(current_mutex_);
    if (!current_) return;
    if (std::find(current_->domains.begin(), current_->domains.end(), host) == current_->domains.end()) {
        current_->domains.emplace_back(host);
    }
    current_->last_activity = clock_->system_now();
}

std::optional<BrowserSession> BrowserSessionManager::current_session() const {
    std::shared_lock current(current_mutex_);
    return current_;
}

// Sessions come in the order they were filed, oldest first; the open one is not among them.
std::vector<BrowserSession> BrowserSessionManager::session_history() const {
    std::shared_lock history(history_mutex_);
    return history_;
}

void BrowserSessionManager::clear_session_history() {
    {
        std::unique_lock history(history_mutex_);
        history_.clear();
    }
    TLOG_INFO(kTarget, "Browser session history cleared");
}

void BrowserSessionManager::clear_session_data(const std::vector<BrowserDataType>& kinds) {
    TLOG_INFO(kTarget, "Clearing browser session data: " + data_types_text(kinds));
    {
        std::unique_lock current(current_mutex_);
        // Set whatever the kinds are, even for an empty list; the next session starts with the
        // flag false.
        if (current_) current_->cleared = true;
    }
    // Unlike in the script, All is not expanded here and logs a single line.
    for (auto k : kinds) {
        switch (k) {
            case BrowserDataType::Cookies: TLOG_DEBUG(kTarget, "Clearing cookies"); break;
            case BrowserDataType::LocalStorage: TLOG_DEBUG(kTarget, "Clearing local storage"); break;
            case BrowserDataType::SessionStorage: TLOG_DEBUG(kTarget, "Clearing session storage"); break;
            case BrowserDataType::Cache: TLOG_DEBUG(kTarget, "Clearing cache"); break;
            case BrowserDataType::IndexedDB: TLOG_DEBUG(kTarget, "Clearing IndexedDB"); break;
            case BrowserDataType::History: TLOG_DEBUG(kTarget, "Clearing history"); break;
            case BrowserDataType::All: TLOG_DEBUG(kTarget, "Clearing all session data"); break;
        }
    }
}

}  // namespace tavrel::browser
