// The command edge: AppError values become the page's rejection in the form each command declares,
// record arguments are read by the reader their row's type names, and the page's typed contract
// is written from the same table.
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/v2board_records.hpp"
#include "commands/call.hpp"
#include "commands/declare.hpp"
#include "commands/dispatcher.hpp"
#include "commands/page_contract.hpp"
#include "commands/registry.hpp"
#include "config/settings.hpp"
#include "config/settings_json.hpp"
#include "lib.hpp"

namespace tavrel::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Runs commands through a Dispatcher and compares the flag and text that come back, then checks
// argument readers, panel wording and the generated page contract against the command rows. The
// helper's task runner executes each task at once on the calling thread, so the answer is already
// stored when invoke_handler returns; the callback holds that local by reference and must run
// before then. If it never runs, the pair keeps "<no answer>", which no expectation here accepts.
// The contract tests search page_contract_ts's text for exact fragments, so spacing and
// punctuation count.
std::pair<bool, std::string> call(const std::shared_ptr<CommandRegistry>& registry, std::string name,
                                  json payload = json::object()) {
    Dispatcher d(registry, [](std::function<void()> task) { task(); });
    std::pair<bool, std::string> answer{false, "<no answer>"};
    Call c{std::move(name), std::move(payload),
           [&](bool ok, std::string text) {
               answer = {ok, std::move(text)};
           },
           nullptr};
    EXPECT_TRUE(d.invoke_handler(c));
    return answer;
}

// The row picks the error form, and a rejection can override it. "plain" names no form and gets
// display text; "panel_local" and "own_words" sit on Structured rows but still answer in bare text
// because their rejections are made with plain() and own_text().
TEST(CommandEdge, RejectsInTheDeclaredFormOrTheOneARejectionNames) {
    std::vector<CommandSpec> table = {
        {"plain", Mode::Task, {}},
        {"panel", Mode::Task, {}, ErrorForm::Structured},
        {"panel_local", Mode::Task, {}, ErrorForm::Structured},
        {"own_words", Mode::Task, {}, ErrorForm::Structured},
        {"fine", Mode::Task, {}},
    };
    auto registry = std::make_shared<CommandRegistry>(table);
    registry->add_checked("plain", [](const Args&) -> Answer { return fail(AppError::api("refused")); });
    registry->add_checked("panel", [](const Args&) -> Answer { return fail(AppError::session_expired()); });
    registry->add_checked("panel_local",
                          [](const Args&) -> Answer { return fail(plain(AppError::runtime("no sign-in"))); });
    registry->add_checked(
        "own_words", [](const Args&) -> Answer { return fail(Rejection::own_text("Failed to parse settings: x")); });
    registry->add_checked("fine", [](const Args&) -> Answer { return ordered_json{{"a", 1}}; });

    // A rejection's text is itself JSON, so a bare message arrives with its quotes: "API error:
    // refused" is compared after dump(). A success is the dumped value alone.
    EXPECT_EQ(call(registry, "plain"), std::make_pair(false, json("API error: refused").dump()));
    EXPECT_EQ(call(registry, "panel_local"), std::make_pair(false, json("Runtime error: no sign-in").dump()));
    EXPECT_EQ(call(registry, "own_words"), std::make_pair(false, json("Failed to parse settings: x").dump()));
    EXPECT_EQ(call(registry, "fine"), std::make_pair(true, std::string(R"({"a":1})")));

    // The structured form is a JSON string holding the CommandError record.
    auto [ok, text] = call(registry, "panel");
    EXPECT_FALSE(ok);
    // The inner parse strips the string quoting and escapes, the outer one reads the object. With
    // a single parse the result would be a string, and indexing it by "code" would throw.
    json record = json::parse(json::parse(text).get<std::string>());
    EXPECT_EQ(record["code"], "E4005");
    EXPECT_EQ(record["category"], "network");
    EXPECT_EQ(record["details"], AppError::session_expired().display());
}

TEST(CommandEdge, RecordArgumentsAreReadByTheTypeTheirRowNames) {
    // record_of takes both the record's name and its reader from the template type, so the two
    // cannot drift apart in a row.
    const Param p = param::record_of<config::WindowState>("state");
    EXPECT_EQ(p.record, "WindowState");
    EXPECT_EQ(param::record_of<config::SettingsPatch>("patch").record, "SettingsPatch");
    ASSERT_NE(p.read, nullptr);
    auto good = p.read(json{{"width", 800}});
    ASSERT_TRUE(good.ok());
    // any_cast throws unless the stored type matches exactly, so this line also proves that the
    // reader yields a WindowState and not some other form of the data. The height left out of the
    // input does not make the read fail.
    EXPECT_EQ(std::any_cast<config::WindowState>(good.value()).width, 800u);
    // A negative width cannot fit the unsigned field; the reader reports this as an error naming
    // u32 instead of wrapping the value.
    auto bad = p.read(json{{"width", -1}});
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().find("u32"), std::string::npos) << bad.error();

    // No registered reader is needed: the row carries it.
    auto registry = std::make_shared<CommandRegistry>(std::vector<CommandSpec>{{"take", Mode::Task, {p}}});
    // The handler asks for the argument by the row's key and by the type its reader produced. With
    // {"height":9} it answers the number 9, which is dumped as the text 9.
    registry->add_checked(
        "take", [](const Args& a) -> Answer { return ordered_json(a.get<config::WindowState>("state").height); });
    EXPECT_EQ(call(registry, "take", json{{"state", {{"height", 9}}}}), std::make_pair(true, std::string("9")));
    // The rejection wraps the reader's own reason with the argument key and the command name, so
    // the page can tell which argument of which call was wrong.
    EXPECT_EQ(call(registry, "take", json{{"state", "x"}}).second,
              json("invalid args `state` for command `take`: invalid type: string \"x\", expected struct WindowState")
                  .dump());
}

TEST(CommandEdge, PanelFailuresReadInThePanelsOwnWordsWithoutANativePrefix) {
    struct Case {
        AppError error;
        std::string text;
    };
    // Api and Http errors lose their prefix, an empty Api message falls back to a fixed text so
    // the user never gets a blank one, and a timeout has its own wording. The remaining kinds keep
    // what display() gives.
    const std::vector<Case> cases = {
        {AppError::api("余额不足"), "余额不足"},
        {AppError::api(""), "请求失败"},
        {AppError::http("无法连接到服务器"), "无法连接到服务器"},
        {AppError::http("服务器错误: 维护中"), "服务器错误: 维护中"},
        {AppError::timeout(), "请求超时"},
        // Not the panel's words: the display text as every other command gives it.
        {AppError::session_expired(), AppError::session_expired().display()},
        {AppError::runtime("no sign-in"), "Runtime error: no sign-in"},
        {AppError::config_parse("bad"), "Config parse error: bad"},
    };
    for (const auto& c : cases) EXPECT_EQ(panel_display(c.error), c.text) << c.error.display();
}

TEST(CommandEdge, EveryRecordArgumentOfTheApplicationHasAReader) {
    auto registry = build_command_registry();
    for (const CommandSpec& def : registry->table()) {
        for (const Param& p : def.params) {
            if (p.type != ArgType::Record) continue;
            // A record argument can be decoded in two ways, by the reader in its row or by one
            // registered under the record's name. Either is enough; a row with neither fails here,
            // named by command and record.
            EXPECT_TRUE(p.read != nullptr || registry->record_reader(p.record) != nullptr)
                << def.name << " " << p.record;
        }
    }
}

TEST(PageContract, NamesEveryCommandWithItsArgumentsAndEveryEvent) {
    const std::string ts = page_contract_ts();
    for (const CommandSpec& def : command_table()) {
        // The newline, the two-space indent and the colon anchor the search to a whole entry, so a
        // longer command name that merely contains this one cannot satisfy it.
        EXPECT_NE(ts.find("\n  " + std::string(def.name) + ": "), std::string::npos) << def.name;
    }
    EXPECT_NE(ts.find("  save_settings: { settings: UserSettings };\n"), std::string::npos);
    EXPECT_NE(ts.find("  patch_settings: { patch: SettingsPatch };\n"), std::string::npos);
    // An optional argument may be left out or be null, hence both the question mark and "| null".
    // A command without arguments gets Record<string, never>, as get_version shows below.
    EXPECT_NE(ts.find("  open_browser: { url?: string | null };\n"), std::string::npos);
    EXPECT_NE(ts.find("  check_proxy: { host: string; port: number };\n"), std::string::npos);
    EXPECT_NE(ts.find("  get_version: Record<string, never>;\n"), std::string::npos);
    for (std::string_view e : page_event_names())
        EXPECT_NE(ts.find("'" + std::string(e) + "'"), std::string::npos) << e;
}

// Every record a command takes or answers is declared once, nested records too, and each declared
// answer is listed under its command.
TEST(PageContract, DeclaresTheRecordsAndAnswersOfTheCommands) {
    const std::string ts = page_contract_ts();
    // The fragments cover each shape of answer: a record, null, a plain type, a nullable one and
    // an array. The interface fragments include the first field, so they also fix which field
    // comes first.
    for (const char* line : {
             "  login: User;\n",
             "  logout: null;\n",
             "  check_session: boolean;\n",
             "  get_current_api_url: string | null;\n",
             "  fetch_plans: Plan[];\n",
             "  get_settings: UserSettings;\n",
             "  take_settings_notice: SettingsNotice | null;\n",
             "export interface UserSettings {\n  general: GeneralSettings;\n",
             "export interface SettingsPatch {\n  general?: GeneralSettingsPatch | null;\n",
             "export interface UiSettings {\n  mode: string;\n",
             "  window_state: WindowState;\n",
             "export interface OrderDetail {\n  id: number | null;\n",
             "  plan: Plan | null;\n",
         })
        EXPECT_NE(ts.find(line), std::string::npos) << line;

    // Reachable records, each with exactly one interface.
    std::vector<const utils::json::RecordInfo*> pending;
    // Collects the starting records from the answers and arguments of the table. Rows without a
    // declared result and parameters without a type description are skipped, as their function
    // pointers are null.
    for (const CommandSpec& def : command_table()) {
        if (def.result != nullptr)
            for (auto* r : def.result().records) pending.push_back(r);
        for (const Param& p : def.params)
            if (p.ts != nullptr)
                for (auto* r : p.ts().records) pending.push_back(r);
    }
    std::set<const utils::json::RecordInfo*> seen;
    while (!pending.empty()) {
        const auto* info = pending.back();
        pending.pop_back();
        // Records are told apart by address. Checking before the fields are expanded visits each
        // one once, which also ends the walk if records refer to each other.
        if (!seen.insert(info).second) continue;
        const std::string head = "export interface " + std::string(utils::json::record_ts_name(*info)) + " {\n";
        const auto at = ts.find(head);
        EXPECT_NE(at, std::string::npos) << head;
        // Looks for a second declaration after the first. If the first search found nothing, npos
        // + 1 wraps to 0 and the whole text is searched again, so only the expectation above
        // fails.
        EXPECT_EQ(ts.find(head, at + 1), std::string::npos) << head;
        for (const auto& f : info->fields)
            for (auto* r : f.ts().records) pending.push_back(r);
    }
    // A lower bound, so that a walk which found few or no records cannot pass unnoticed.
    EXPECT_GE(seen.size(), 15u);
    // A second call must give identical text, so the output may not depend on state left by the
    // first.
    EXPECT_EQ(ts, page_contract_ts());
}

TEST(PageContract, TwoRecordsUnderOneNameFailTheBuild) {
    // The panel's account plan is read under the shop plan's name ("struct Plan") for its error
    // texts, but its table differs: the page cannot be given both.
    const std::vector<CommandSpec> clash = {
        returns<api::Plan>({"fetch_plans", Mode::Task, {}}),
        returns<api::SubscribePlan>({"get_plan", Mode::Task, {}}),
    };
    EXPECT_THROW(page_contract_ts(clash), std::logic_error);
    // The same record reached twice, once directly and once as a vector's element, counts as one
    // declaration; only differing records under one name are refused.
    const std::vector<CommandSpec> twice = {
        returns<api::Plan>({"fetch_plans", Mode::Task, {}}),
        returns<std::vector<api::Plan>>({"more_plans", Mode::Task, {}}),
    };
    EXPECT_NO_THROW(page_contract_ts(twice));
}

}  // namespace
}  // namespace tavrel::commands
