#include "config/runtime_config.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "config/mihomo.hpp"
#include "paths.hpp"
#include "utils/fs.hpp"
#include "utils/json.hpp"
#include "utils/logger.hpp"
#include "utils/text.hpp"
#include "utils/yaml.hpp"

namespace tavrel::config {

namespace fs = std::filesystem;
namespace json = utils::json;
namespace yaml = utils::yaml;

namespace {

constexpr std::string_view kTarget = "brimvale_lib::commands::config";
constexpr std::uint16_t kDefaultControllerPort = 9090;

// A text item of a rules list (tags looked through), or nullptr.
const std::string* rule_text(const yaml::Node& item) {
    if (!item.is_scalar() || item.scalar_type() != yaml::ScalarType::String) return nullptr;
    return &item.text();
}

std::uint16_t controller_port_of(const yaml::Node& document) {
    const yaml::Node* controller = document.find("external-controller");
    if (controller == nullptr) return kDefaultControllerPort;
    auto text = controller->as_string();
    if (!text.ok()) return kDefaultControllerPort;
    MihomoConfig probe;
    probe.external_controller = text.value();
    return probe.controller_port().value_or(kDefaultControllerPort);
}

}  // namespace

const json::Record<CustomRules>& CustomRules::json_record() {
    static const json::Record<CustomRules> r{"CustomRules",
                                             {
                                                 json::field("prepend", &CustomRules::prepend),
                                                 json::field("append", &CustomRules::append),
                                                 json::field("delete", &CustomRules::delete_, json::defaulted),
                                             }};
    return r;
}

Result<CustomRules, std::string> load_custom_rules(const fs::path& data_dir) {
    const fs::path path = data_dir / kCustomRulesFile;
    auto text = utils::read_file_if_exists(path);
    if (!text.ok()) return fail("Failed to read custom rules: " + text.error());
    if (!text.value()) return CustomRules{};
    auto rules = json::read_text<CustomRules>(*text.value());
    if (!rules.ok()) return fail("Failed to parse custom rules: " + rules.error());
    return std::move(rules).value();
}

void apply_custom_rules(yaml::Node& rules, const CustomRules& custom) {
    auto& items = rules.items();
    if (!custom.delete_.empty()) {
        std::erase_if(items, [&](const yaml::Node& item) {
            const std::string* text = rule_text(item);
            return text != nullptr && std::any_of(custom.delete_.begin(), custom.delete_.end(), [&](const std::string& d) {
                       return text->find(d) != std::string::npos;
                   });
        });
    }
    std::vector<yaml::Node> front;
    for (const auto& line : custom.prepend) front.push_back(yaml::Node::string(line));
    items.insert(items.begin(), std::make_move_iterator(front.begin()), std::make_move_iterator(front.end()));

    auto match = std::find_if(items.begin(), items.end(), [](const yaml::Node& item) {
        const std::string* text = rule_text(item);
        return text != nullptr && text->starts_with("MATCH,");
    });
    std::vector<yaml::Node> back;
    for (const auto& line : custom.append) back.push_back(yaml::Node::string(line));
    items.insert(match, std::make_move_iterator(back.begin()), std::make_move_iterator(back.end()));
}

Status<std::string> generate_runtime_config_in(const fs::path& data_dir) {
    const fs::path sub = data_dir / kSubscriptionFile;
    std::error_code ec;
    if (!fs::exists(sub, ec)) return fail(std::string("Subscription config not found"));
    auto text = utils::read_file(sub);
    if (!text.ok()) return fail("Failed to read subscription config: " + text.error());
    if (!utils::is_valid_utf8(text.value())) {
        return fail(std::string("Failed to read subscription config: stream did not contain valid UTF-8"));
    }
    // The subscription comes from a server: bounded nesting and aliases.
    auto parsed = yaml::parse(text.value(), subscription_parse_options());
    if (!parsed.ok()) return fail("Failed to parse subscription config: " + parsed.error().describe());
    yaml::Node document = std::move(parsed).value();

    CustomRules custom = load_custom_rules(data_dir).value_or(CustomRules{});
    if (document.is_mapping()) {
        if (yaml::Node* rules = document.find("rules"); rules != nullptr && rules->is_sequence()) {
            apply_custom_rules(*rules, custom);
        }
        // The core this file starts answers only us: loopback controller with our secret.
        auto secret = controller_secret_in(data_dir);
        if (!secret.ok()) return fail("Failed to get controller secret: " + secret.error().display());
        const std::uint16_t port = find_free_port(controller_port_of(document), {});
        secure_document_for_desktop(document, port, secret.value());
    }

    auto written = yaml::emit(document);
    if (!written.ok()) return fail("Failed to serialize runtime config: " + written.error().describe());
    if (auto saved = utils::write_file_atomic(data_dir / kRuntimeConfigFile, written.value()); !saved.ok()) {
        return fail("Failed to write runtime config: " + saved.error());
    }
    TLOG_INFO(kTarget, fmt::format("Runtime config generated with {} prepend, {} append, {} delete rules",
                                   custom.prepend.size(), custom.append.size(), custom.delete_.size()));
    return Unit{};
}

Status<std::string> generate_runtime_config() {
    auto data = app_data_dir();
    if (!data.ok()) return fail(data.error().display());
    return generate_runtime_config_in(data.value());
}

}  // namespace tavrel::config
