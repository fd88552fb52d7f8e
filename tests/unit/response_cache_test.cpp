// The panel response cache on a manual clock: lifetimes to the nanosecond, stale reads, one
// refresh per key, and a clear that keeps a running refresh from refilling the cache.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "api/cache.hpp"
#include "api/panel_state.hpp"
#include "api/v2board_records.hpp"

namespace {

using namespace tavrel::api;
using namespace std::chrono_literals;
using tavrel::utils::ManualClock;

// Each row pairs a key with its text, its lifetime and its log form. The log form escapes a quote
// inside a custom name, so the name a"b is logged as Custom("a\"b").
TEST(CacheKeyTest, TextLifetimeAndLogForms) {
    struct Case {
        CacheKey key;
        const char* text;
        std::chrono::seconds ttl;
        const char* log;
    };
    const Case cases[] = {
        {CacheKey::Plans, "plans", 60s, "Plans"},
        {CacheKey::PaymentMethods, "payment_methods", 300s, "PaymentMethods"},
        {CacheKey::Notices, "notices", 300s, "Notices"},
        {CacheKey::TrafficLog, "traffic_log", 300s, "TrafficLog"},
        {CacheKey::UserInfo, "user_info", 60s, "UserInfo"},
        {CacheKey::InviteInfo, "invite_info", 300s, "InviteInfo"},
        {CacheKey::Orders, "orders", 60s, "Orders"},
        {CacheKey::custom("a\"b"), "custom", 60s, "Custom(\"a\\\"b\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.key.as_str(), c.text);
        EXPECT_EQ(c.key.ttl(), c.ttl);
        EXPECT_EQ(c.key.log_form(), c.log);
        // The text of a custom key is the bare word "custom" without its name, so it cannot be
        // turned back into a key. from_str refuses that word below instead of returning a key with
        // the name lost.
        if (c.key.kind() != CacheKey::Custom) {
            EXPECT_EQ(CacheKey::from_str(c.text), c.key);
        }
    }
    EXPECT_FALSE(CacheKey::from_str("custom"));
    // Both keys have the same text, so equality has to compare the names; otherwise two custom
    // entries would overwrite each other.
    EXPECT_NE(CacheKey::custom("a"), CacheKey::custom("b"));
}

// The clock moves only through advance, so the boundary is exact: a Plans entry lives 60s, still
// counts as fresh at an age of 60s, and is stale at 60s plus 1ns.
TEST(ResponseCacheTest, AnEntryIsFreshUpToItsLifetimeAndStaleOneNanosecondLater) {
    ManualClock clock;
    ApiCache cache(clock);
    Plan plan;
    plan.id = 7;
    plan.name = "Basic";
    cache.set(CacheKey::Plans, std::vector<Plan>{plan});

    clock.advance(60s);
    ASSERT_TRUE(cache.get<std::vector<Plan>>(CacheKey::Plans));
    auto fresh = cache.get_stale<std::vector<Plan>>(CacheKey::Plans);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(fresh->stale);

    clock.advance(1ns);
    // get hides an expired entry but does not remove it, which is why get_stale can still return
    // the old value with its flag set.
    EXPECT_FALSE(cache.get<std::vector<Plan>>(CacheKey::Plans));
    auto stale = cache.get_stale<std::vector<Plan>>(CacheKey::Plans);
    ASSERT_TRUE(stale);
    EXPECT_TRUE(stale->stale);
    EXPECT_EQ(stale->value.front(), plan);

    // A second set starts the lifetime again.
    cache.set(CacheKey::Plans, std::vector<Plan>{});
    // An empty list is a hit, not a miss: the outer optional tells whether there is an entry, the
    // vector inside how many plans it holds.
    EXPECT_TRUE(cache.get<std::vector<Plan>>(CacheKey::Plans)->empty());
    EXPECT_EQ(cache.size(), 1u);
}

TEST(ResponseCacheTest, ATextOfAnotherRecordIsAMiss) {
    ManualClock clock;
    ApiCache cache(clock);
    cache.set(CacheKey::Orders, std::vector<int>{1, 2});
    // set does not tie a key to a record type; the type asked for on reading decides. Numbers do
    // not read as order details, so both getters report a miss instead of failing.
    EXPECT_FALSE(cache.get<std::vector<OrderDetail>>(CacheKey::Orders));
    EXPECT_FALSE(cache.get_stale<std::vector<OrderDetail>>(CacheKey::Orders));
    EXPECT_EQ(cache.size(), 1u);  // the entry stays until replaced
    cache.invalidate(CacheKey::Orders);
    // The second call finds no entry and must do nothing.
    cache.invalidate(CacheKey::Orders);
    EXPECT_EQ(cache.size(), 0u);
}

TEST(ResponseCacheTest, OneRefreshPerKeyAndAClearKeepsItFromStoring) {
    ManualClock clock;
    ApiCache cache(clock);
    EXPECT_TRUE(cache.begin_refresh(CacheKey::Plans));
    EXPECT_FALSE(cache.begin_refresh(CacheKey::Plans));
    EXPECT_TRUE(cache.begin_refresh(CacheKey::Orders));
    cache.end_refresh(CacheKey::Plans);
    cache.end_refresh(CacheKey::Notices);  // not marked: nothing happens
    // Ending a refresh frees that key alone; Orders is still marked here.
    EXPECT_TRUE(cache.begin_refresh(CacheKey::Plans));
    cache.end_refresh(CacheKey::Plans);
    cache.end_refresh(CacheKey::Orders);

    {
        // The slot holds the mark for Plans until the end of this block, where its destructor ends
        // the refresh.
        auto slot = RefreshSlot::begin(CacheKey::Plans, cache);
        ASSERT_TRUE(slot);
        EXPECT_FALSE(RefreshSlot::begin(CacheKey::Plans, cache));
        cache.clear();                                             // a sign-out while the refresh is on its way
        EXPECT_FALSE(RefreshSlot::begin(CacheKey::Plans, cache));  // the mark outlives the clear
        // The slot began before the clear, so its store is refused and writes nothing. Otherwise
        // data fetched for the signed-out user would return to the emptied cache.
        EXPECT_FALSE(slot->store(std::vector<Plan>{}));
        EXPECT_FALSE(cache.get_stale<std::vector<Plan>>(CacheKey::Plans));
    }
    auto next = RefreshSlot::begin(CacheKey::Plans, cache);
    ASSERT_TRUE(next);  // the slot ended the refresh
    EXPECT_TRUE(next->store(std::vector<Plan>{}));
    EXPECT_TRUE(cache.get<std::vector<Plan>>(CacheKey::Plans));
}

// No thread calls end_refresh, so the mark stays once taken and exactly one of the eight calls can
// return true. Ending it inside the thread would let a later thread win as well.
TEST(ResponseCacheTest, RacingRefreshesOfOneKeyGetExactlyOneSlot) {
    ManualClock clock;
    ApiCache cache(clock);
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] { winners += cache.begin_refresh(CacheKey::Notices) ? 1 : 0; });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
}

// begin hands out the signal that its loop watches; stop sets that signal and lowers the running
// flag, and a second stop changes nothing.
TEST(ResponseCacheTest, StoppingTheUserRefreshClearsTheFlagAndSignalsTheLoop) {
    UserRefreshRun run;
    auto stop = run.begin();
    ASSERT_TRUE(stop);
    EXPECT_TRUE(run.running());
    EXPECT_FALSE(run.begin()) << "one loop at a time";
    run.stop();
    EXPECT_FALSE(run.running());
    EXPECT_TRUE(stop->is_set());
    run.stop();
    EXPECT_FALSE(run.running());
    auto next = run.begin();
    ASSERT_TRUE(next);
    EXPECT_FALSE(next->is_set()) << "a new loop has a signal of its own";
    run.stop();
}

TEST(ResponseCacheTest, EachPanelStateHasItsOwnCacheAddressAndRefreshRun) {
    ManualClock clock;
    auto one = PanelState::create(clock);
    auto two = PanelState::create(clock);
    one->cache().set(CacheKey::Plans, std::vector<Plan>{});
    one->set_current_api("http://127.0.0.1:1", "api/v1");
    ASSERT_TRUE(one->user_refresh().begin());
    EXPECT_EQ(two->cache().size(), 0u);
    EXPECT_FALSE(two->current_api_url());
    // Without an address there is no client, only this error code; setting the address on the
    // other state must not change that.
    EXPECT_EQ(two->client().error(), "E_API_NOT_INIT");
    EXPECT_FALSE(two->user_refresh().running());
    ASSERT_TRUE(one->client().ok());
    EXPECT_EQ(one->client()->url("/user/info"), "http://127.0.0.1:1/api/v1/user/info");
    // One second past the 60s lifetime of Plans.
    clock.advance(61s);
    EXPECT_TRUE(one->cache().get_stale<std::vector<Plan>>(CacheKey::Plans)->stale) << "ages on the state's clock";
    one->user_refresh().stop();
}

}  // namespace
