#pragma once
// The panel response cache: the panel's answers kept in memory for a short time per key, so the
// account screens open at once. Entries hold compact JSON text (the record's one written form)
// and are read back into whatever record the caller asks for; nothing is written to disk.
//
//     ApiCache& cache = panel.cache();                 // one per application context (PanelState)
//     if (auto plans = cache.get_stale<std::vector<Plan>>(CacheKey::Plans)) { ... plans->stale ... }
//     cache.set(CacheKey::Plans, plans);
//
// Background refreshes take a RefreshSlot, which allows one refresh per key at a time and stores
// its result only when no cache_clear happened since it began (a sign-out or an expired session
// must not be refilled with the old account's data by a refresh that was already under way):
//
//     if (auto slot = RefreshSlot::begin(CacheKey::Orders, cache)) {
//         if (auto orders = fetch(); orders.ok()) slot->store(orders.value());
//     }   // the slot ends the refresh whatever happened
//
// Freshness uses the monotonic clock: an entry is fresh while its age is at most the key's
// lifetime, to the nanosecond. Stale entries stay until replaced, invalidated or cleared.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "utils/clock.hpp"
#include "utils/json.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"
#include "utils/runtime.hpp"

namespace tavrel::api {

inline constexpr std::string_view kCacheTarget = utils::log_target::kApiCache;

class CacheKey {
public:
    enum class Kind : std::uint8_t { Plans, PaymentMethods, Notices, TrafficLog, UserInfo, InviteInfo, Orders, Custom };
    using enum Kind;

    CacheKey(Kind kind) : kind_(kind) {}  // NOLINT: the variants read as values
    static CacheKey custom(std::string name) { return CacheKey(Kind::Custom, std::move(name)); }

    Kind kind() const { return kind_; }
    // "plans", "payment_methods", ... "custom": the "key" of "cache_updated" and of the page's
    // request to drop an entry.
    std::string_view as_str() const;
    std::chrono::seconds ttl() const;
    // The variant name for log lines ("Plans"; Custom("name") for a custom key).
    std::string log_form() const;
    // The key a page's text names, for the command that drops an entry; "custom" and unknown texts
    // give nothing.
    static std::optional<CacheKey> from_str(std::string_view text);

    bool operator==(const CacheKey&) const = default;
    const std::string& custom_name() const { return custom_; }

private:
    CacheKey(Kind kind, std::string custom) : kind_(kind), custom_(std::move(custom)) {}
    Kind kind_;
    std::string custom_;
};

struct CacheKeyHash {
    std::size_t operator()(const CacheKey& k) const noexcept;
};

template <class T>
struct CachedValue {
    T value;
    bool stale = false;
};

class ApiCache {
public:
    // Ages are measured on `clock`, which outlives the cache.
    explicit ApiCache(utils::Clock& clock = utils::real_clock()) : clock_(&clock) {}

    // Stores compact JSON text under `key` (a cache_set that comes from a refresh passes the
    // generation it began in; the text is then dropped when a clear came in between). Returns
    // whether it was stored.
    bool set_text(const CacheKey& key, std::string text, std::optional<std::uint64_t> generation = std::nullopt);

    template <class T>
    void set(const CacheKey& key, const T& record) {
        set_text(key, utils::json::write_text(record));
    }

    // Fresh entries only; a text that no longer reads as T logs a warning and counts as a miss.
    template <class T>
    std::optional<T> get(const CacheKey& key) const {
        std::optional<T> out;
        read(key, false, [&](std::string_view text, bool) -> std::optional<std::string> {
            auto r = utils::json::read_text<T>(text);
            if (!r.ok()) return std::move(r).error();
            out = std::move(r).value();
            return std::nullopt;
        });
        return out;
    }

    // Fresh or stale, with the flag; an unreadable text is a silent miss.
    template <class T>
    std::optional<CachedValue<T>> get_stale(const CacheKey& key) const {
        std::optional<CachedValue<T>> out;
        read(key, true, [&](std::string_view text, bool stale) -> std::optional<std::string> {
            auto r = utils::json::read_text<T>(text);
            if (!r.ok()) return std::move(r).error();
            out = CachedValue<T>{std::move(r).value(), stale};
            return std::nullopt;
        });
        return out;
    }

    void invalidate(const CacheKey& key);
    // Removes every entry and starts a new generation. Running refreshes keep their marks.
    void clear();
    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

    bool begin_refresh(const CacheKey& key);
    void end_refresh(const CacheKey& key);

    std::size_t size() const;

private:
    // Parses under the read lock; `parse` answers the reader's error text on failure.
    using Parse = std::function<std::optional<std::string>(std::string_view text, bool stale)>;
    void read(const CacheKey& key, bool allow_stale, const Parse& parse) const;

    struct Entry {
        std::string data;
        utils::Clock::SteadyTime created_at;
        std::chrono::seconds ttl;
    };

    utils::Clock* const clock_;
    mutable std::shared_mutex entries_mutex_;
    std::unordered_map<CacheKey, Entry, CacheKeyHash> entries_;
    std::atomic<std::uint64_t> generation_{0};
    mutable std::shared_mutex refreshing_mutex_;
    std::unordered_set<CacheKey, CacheKeyHash> refreshing_;
};

// One running background refresh of a key. Movable, not copyable; ends the refresh when destroyed.
class RefreshSlot {
public:
    // Nothing when a refresh of `key` is already running.
    static std::optional<RefreshSlot> begin(CacheKey key, ApiCache& cache);

    RefreshSlot(RefreshSlot&& other) noexcept;
    RefreshSlot& operator=(RefreshSlot&&) = delete;
    RefreshSlot(const RefreshSlot&) = delete;
    ~RefreshSlot();

    // Stores the refreshed record unless the cache was cleared since begin(); true when stored.
    template <class T>
    bool store(const T& record) {
        return cache_->set_text(key_, utils::json::write_text(record), generation_);
    }
    const CacheKey& key() const { return key_; }

private:
    RefreshSlot(CacheKey key, ApiCache& cache, std::uint64_t generation)
        : key_(std::move(key)), cache_(&cache), generation_(generation) {}
    CacheKey key_;
    ApiCache* cache_;
    std::uint64_t generation_;
    bool active_ = true;
};

}  // namespace tavrel::api
