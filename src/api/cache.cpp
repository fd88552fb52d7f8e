/*
 * Keeps JSON texts in a map under a reader-writer lock and passes them to a caller's parser while
 * their age permits. A generation number, raised by clear() under the same lock, lets set_text()
 * refuse the result of a refresh that began before the clear. A second set under its own lock
 * marks keys being refreshed; RefreshSlot adds the mark in begin() and removes it in its
 * destructor. Log lines about entries are written after the entries lock is released.
 */
#include "api/cache.hpp"

#include <fmt/format.h>

namespace tavrel::api {

namespace {

struct KeyInfo {
    CacheKey::Kind kind;
    std::string_view text;
    std::string_view name;
    int ttl_secs;
};

// Rows must stand in the order of CacheKey::Kind, because info() uses the enum value as the index:
// Orders is 6 and takes the seventh row. A new kind needs its row at the same position.
constexpr KeyInfo kKeys[] = {
    {CacheKey::Plans, "plans", "Plans", 60},
    {CacheKey::PaymentMethods, "payment_methods", "PaymentMethods", 300},
    {CacheKey::Notices, "notices", "Notices", 300},
    {CacheKey::TrafficLog, "traffic_log", "TrafficLog", 300},
    {CacheKey::UserInfo, "user_info", "UserInfo", 60},
    {CacheKey::InviteInfo, "invite_info", "InviteInfo", 300},
    {CacheKey::Orders, "orders", "Orders", 60},
    {CacheKey::Custom, "custom", "Custom", 60},
};

const KeyInfo& info(CacheKey::Kind k) { return kKeys[static_cast<std::size_t>(k)]; }

std::string ttl_text(std::chrono::seconds s) { return std::to_string(s.count()) + "s"; }

}  // namespace

std::string_view CacheKey::as_str() const { return info(kind_).text; }
std::chrono::seconds CacheKey::ttl() const { return std::chrono::seconds(info(kind_).ttl_secs); }

std::string CacheKey::log_form() const {
    if (kind_ != Kind::Custom) return std::string(info(kind_).name);
    std::string out = "Custom(\"";
    for (const char c : custom_) {
        // Bytes from 0x80 up would be negative where char is signed and would pass the u < 0x20
        // test; as unsigned they are copied through, which keeps UTF-8 names intact.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", u);
        } else {
            out.push_back(c);
        }
    }
    return out + "\")";
}

std::optional<CacheKey> CacheKey::from_str(std::string_view text) {
    for (const auto& k : kKeys) {
        // Custom is skipped because its text carries no name to build the key from.
        if (k.kind != Kind::Custom && k.text == text) return CacheKey(k.kind);
    }
    return std::nullopt;
}

std::size_t CacheKeyHash::operator()(const CacheKey& k) const noexcept {
    // Built-in keys share the same empty custom name, so the added kind is what tells their hashes
    // apart.
    return std::hash<std::string>{}(k.custom_name()) * 31 + static_cast<std::size_t>(k.kind());
}

bool ApiCache::set_text(const CacheKey& key, std::string text, std::optional<std::uint64_t> generation) {
    const auto ttl = key.ttl();
    {
        std::unique_lock lock(entries_mutex_);
        // Compared under the exclusive lock that clear() also holds while it raises the number, so
        // no clear can fall between this test and the insert.
        if (generation && *generation != generation_.load(std::memory_order_acquire)) {
            lock.unlock();
            TLOG_DEBUG(kCacheTarget, fmt::format("[Cache] DROP {} (cleared during refresh)", key.log_form()));
            return false;
        }
        // Overwriting also renews created_at, so a replaced entry starts its lifetime again.
        entries_.insert_or_assign(key, Entry{std::move(text), clock_->steady_now(), ttl});
    }
    TLOG_DEBUG(kCacheTarget, fmt::format("[Cache] SET {} (ttl: {})", key.log_form(), ttl_text(ttl)));
    return true;
}

void ApiCache::read(const CacheKey& key, bool allow_stale, const Parse& parse) const {
    std::optional<std::string> error;
    bool stale = false;
    {
        // Held while parse runs, because the text it receives is a view into the entry. The
        // callback must not call set_text(), invalidate() or clear() on this cache: they would
        // wait for this lock.
        std::shared_lock lock(entries_mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return;
        const auto now = clock_->steady_now();
        const auto age = now > it->second.created_at ? now - it->second.created_at : utils::Clock::Duration::zero();
        stale = age > it->second.ttl;
        if (stale && !allow_stale) return;
        error = parse(it->second.data, stale);
    }
    if (error) {
        if (!allow_stale)
            TLOG_WARN(kCacheTarget, fmt::format("[Cache] Deserialize error for {}: {}", key.log_form(), *error));
        return;
    }
    if (allow_stale) {
        TLOG_DEBUG(kCacheTarget,
                   fmt::format("[Cache] GET_STALE {} (stale: {})", key.log_form(), stale ? "true" : "false"));
    } else {
        TLOG_DEBUG(kCacheTarget, fmt::format("[Cache] HIT {}", key.log_form()));
    }
}

void ApiCache::invalidate(const CacheKey& key) {
    bool removed = false;
    {
        std::unique_lock lock(entries_mutex_);
        removed = entries_.erase(key) > 0;
    }
    if (removed) TLOG_DEBUG(kCacheTarget, fmt::format("[Cache] INVALIDATE {}", key.log_form()));
}

void ApiCache::clear() {
    std::size_t count = 0;
    {
        std::unique_lock lock(entries_mutex_);
        count = entries_.size();
        entries_.clear();
        generation_.fetch_add(1, std::memory_order_acq_rel);
    }
    TLOG_INFO(kCacheTarget, fmt::format("[Cache] CLEAR all ({} entries)", count));
}

bool ApiCache::begin_refresh(const CacheKey& key) {
    std::unique_lock lock(refreshing_mutex_);
    // Does not wait: a key already in the set gives false at once.
    return refreshing_.insert(key).second;
}

void ApiCache::end_refresh(const CacheKey& key) {
    std::unique_lock lock(refreshing_mutex_);
    refreshing_.erase(key);
}

std::size_t ApiCache::size() const {
    std::shared_lock lock(entries_mutex_);
    return entries_.size();
}

std::optional<RefreshSlot> RefreshSlot::begin(CacheKey key, ApiCache& cache) {
    // The generation is taken first: a clear that lands between the two steps still stops the
    // store, never the other way round.
    const auto generation = cache.generation();
    if (!cache.begin_refresh(key)) return std::nullopt;
    return RefreshSlot(std::move(key), cache, generation);
}

RefreshSlot::RefreshSlot(RefreshSlot&& other) noexcept
    : key_(other.key_), cache_(other.cache_), generation_(other.generation_), active_(other.active_) {
    // Disarms the source. begin() moves a temporary into the optional, and that temporary's
    // destructor would otherwise end the refresh at once.
    other.active_ = false;
}

RefreshSlot::~RefreshSlot() {
    if (active_) cache_->end_refresh(key_);
}

}  // namespace tavrel::api
