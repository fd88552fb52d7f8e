#pragma once
// Browsing sessions of the in-app browser: each open starts one, close ends it into a history, and
// navigation records the hosts visited. In memory only. Data clearing is two halves: the
// bookkeeping here (mark the session cleared) and the script that deletes the data in the page.
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/clock.hpp"
#include "utils/text.hpp"

namespace tavrel::browser {

struct BrowserSession {
    std::string id;  // random version-4 UUID
    utils::SystemTime created_at;
    utils::SystemTime last_activity;
    std::vector<std::string> domains;  // first-visit order, each once
    bool cleared = false;
};

nlohmann::ordered_json session_to_json(const BrowserSession& s);

enum class BrowserDataType { Cookies, LocalStorage, SessionStorage, Cache, IndexedDB, History, All };

std::string_view data_type_name(BrowserDataType t);
// Lower-cased input names ("cookies", "local_storage", ...); nullopt for any other.
std::optional<BrowserDataType> parse_data_type(std::string_view name);
// "[Cookies, Cache]"
std::string data_types_text(const std::vector<BrowserDataType>& kinds);

// The script that clears the kinds in the page; All stands for the five kinds a page can clear.
std::string build_clear_session_script(const std::vector<BrowserDataType>& kinds);

struct ClearSessionResult {
    bool success = true;
    std::vector<BrowserDataType> cleaned_types;
    utils::SystemTime timestamp;
    std::vector<std::string> errors;
};

nlohmann::ordered_json clear_result_to_json(const ClearSessionResult& r);

// Lock order: current before history; only start_session holds both.
class BrowserSessionManager {
public:
    explicit BrowserSessionManager(utils::Clock& clock = utils::real_clock()) : clock_(&clock) {}

    BrowserSession start_session();
    void end_session();
    void record_visit(std::string_view host);
    std::optional<BrowserSession> current_session() const;
    std::vector<BrowserSession> session_history() const;
    void clear_session_history();
    // The bookkeeping half of clearing: logs the kinds and marks the current session cleared.
    void clear_session_data(const std::vector<BrowserDataType>& kinds);

private:
    utils::Clock* clock_;
    mutable std::shared_mutex current_mutex_;
    std::optional<BrowserSession> current_;
    mutable std::shared_mutex history_mutex_;
    std::vector<BrowserSession> history_;
};

// A random version-4 UUID in its lower-case hyphenated form.
std::string new_session_id();

}  // namespace tavrel::browser
