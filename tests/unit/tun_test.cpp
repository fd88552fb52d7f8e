// The TUN record and its consent step.
#include <gtest/gtest.h>

#include "platform/elevation.hpp"
#include "platform/linux/core_capabilities.hpp"
#include "system/tun.hpp"
#include "utils/clock.hpp"

namespace {

using tavrel::platform::FakeElevation;
using tavrel::system::TunState;

// The fake is given outcome 1, which would count as a refusal if a prompt were shown. Success
// together with a prompt count of 0 therefore shows that enable() looks at the elevated flag first
// and leaves the outcome unread.
TEST(TunState, AnElevatedProcessSwitchesOnWithoutAPrompt) {
    auto elevation = std::make_shared<FakeElevation>(true, tavrel::Result<int, std::string>(1));
    // Nobody advances this clock, so started_at can be compared with one exact number below.
    tavrel::utils::ManualClock clock;
    TunState tun(elevation, clock);
    EXPECT_FALSE(tun.enabled());
    ASSERT_TRUE(tun.enable().ok());
    EXPECT_EQ(elevation->prompts(), 0);
    const auto runtime = tun.runtime();
    EXPECT_TRUE(runtime.enabled);
    EXPECT_TRUE(runtime.elevated);
    EXPECT_EQ(runtime.interface, "utun");
    EXPECT_EQ(runtime.started_at, 1704067200u);
}

// Each outcome gets its own FakeElevation and TunState, so the prompt count is 1 per case and an
// earlier success cannot leave the record switched on. Outcome 0 is consent, another exit code is
// a refusal, and a failed Result means the prompt could not be run at all.
TEST(TunState, PromptOutcomesDecideTheError) {
    struct Case {
        tavrel::Result<int, std::string> outcome;
        std::optional<std::string> error;
        std::string shown;  // what the page is told: the code and the reason, each once
    };
    std::vector<Case> cases;
    cases.push_back({0, std::nullopt, ""});
    cases.push_back({1, "E2001: Permission denied", "E2001: Permission denied"});
    // Here the error text lacks the words "Permission denied", so display() puts them in front. In
    // the case above the text already carries them and display() adds nothing.
    cases.push_back({tavrel::fail(std::string("pkexec is not installed")),
                     "Failed to request elevation: pkexec is not installed",
                     "Permission denied: Failed to request elevation: pkexec is not installed"});
    for (auto& c : cases) {
        auto elevation = std::make_shared<FakeElevation>(false, c.outcome);
        TunState tun(elevation);
        auto r = tun.enable();
        EXPECT_EQ(elevation->prompts(), 1);
        // Consent to the prompt does not make this process elevated, so the flag stays false even
        // in the case that succeeds.
        EXPECT_FALSE(tun.runtime().elevated);
        if (!c.error) {
            EXPECT_TRUE(r.ok());
            EXPECT_TRUE(tun.enabled());
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().code(), "E2001");
            EXPECT_EQ(r.error().text(), *c.error);
            EXPECT_EQ(r.error().display(), c.shown);
            EXPECT_FALSE(tun.enabled());
        }
    }
}

TEST(TunState, SwitchingOffClearsTheRecordAndTakesNoTime) {
    tavrel::utils::ManualClock clock;
    TunState tun(std::make_shared<FakeElevation>(true, tavrel::Result<int, std::string>(0)), clock);
    // The record has to be filled first, otherwise the empty interface and start time below would
    // prove nothing about disable().
    ASSERT_TRUE(tun.enable().ok());
    EXPECT_EQ(tun.disable().count(), 0);
    const auto runtime = tun.runtime();
    EXPECT_FALSE(runtime.enabled);
    EXPECT_FALSE(runtime.interface.has_value());
    EXPECT_FALSE(runtime.started_at.has_value());
}

// getcap's report, in the forms libcap prints (the current one and the older "= ...+ep"), read for
// the two rights TUN mode needs in both the effective and the permitted set.
TEST(CoreCapabilities, GetcapReportsAreReadForBothRightsInBothSets) {
    // The blank in the directory name rules out splitting the report at its first blank, which
    // would give "/opt/tav" as the path.
    const std::filesystem::path core = "/opt/tav rel-1/mihomo";
    struct Row {
        std::string output;
        bool grants;
    };
    // Clauses apply from left to right. "=eip cap_net_admin-e" first grants both rights and then
    // takes cap_net_admin out of the effective set, so the row is false, while "=ep
    // cap_net_admin+ep" adds the second right to the first and is true.
    const std::vector<Row> rows = {
        {"/opt/tav rel-1/mihomo cap_net_bind_service,cap_net_admin=ep\n", true},
        {"/opt/tav rel-1/mihomo = cap_net_admin,cap_net_bind_service+ep\n", true},
        {"/opt/tav rel-1/mihomo cap_net_admin,cap_net_bind_service+ep", true},
        {"/opt/tav rel-1/mihomo =ep\n", true},  // every right
        {"/opt/tav rel-1/mihomo cap_net_admin=ep\n", false},
        {"/opt/tav rel-1/mihomo cap_net_bind_service,cap_net_admin=p\n", false},
        {"/opt/tav rel-1/mihomo cap_net_bind_service,cap_net_admin=eip cap_net_admin-e\n", false},
        {"/opt/tav rel-1/mihomo cap_net_bind_service=ep cap_net_admin+ep\n", true},
        {"", false},  // no file capabilities: getcap prints nothing
        {"/opt/other/mihomo cap_net_bind_service,cap_net_admin=ep\n", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(tavrel::platform::grants_core_capabilities(core, row.output), row.grants) << row.output;
    }
    // The path stays one element of the vector, blank included, so it carries no quotes of its
    // own.
    EXPECT_EQ(tavrel::platform::capability_prompt_args("/usr/sbin/setcap", core),
              (std::vector<std::string>{"/usr/sbin/setcap", "cap_net_admin,cap_net_bind_service+ep",
                                        "/opt/tav rel-1/mihomo"}));
}

}  // namespace
