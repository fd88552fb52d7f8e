/*
 * Carries out the page's commands on the running core and reads facts out of its YAML config. The
 * handlers reach the CoreManager through the app state and ask the controller through its current
 * API client; the config helpers work on text and give defaults, an empty list or nothing when the
 * YAML is unusable. Restarting has a fixed order: find the binary, prepare the config, install a
 * client for it, restart the process, then record and publish the new state. The VPN config
 * command rewrites the DNS part of a copy in memory.
 */
#include "commands/core.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/core_start.hpp"
#include "commands/declare.hpp"
#include "commands/registry.hpp"
#include "core/lookup.hpp"
#include "core/manager.hpp"
#include "events/status.hpp"
#include "state/app_state.hpp"
#include "system/services.hpp"
#include "utils/fs.hpp"
#include "utils/log_targets.hpp"
#include "utils/logger.hpp"
#include "utils/runtime.hpp"
#include "utils/text.hpp"
#include "utils/yaml.hpp"

namespace tavrel::commands {

namespace fs = std::filesystem;
namespace yaml = utils::yaml;

namespace {

constexpr std::string_view kTarget = utils::log_target::kCommandsCore;

// Digits only, one optional leading "+", 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    // std::from_chars does not accept a leading plus, so one is removed here. "+8080" gives 8080,
    // while "++8080" still fails the digit test.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // all_of is true for empty text, so emptiness needs its own test; "" and "+" both end here.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // Read into a type wider than 16 bits, so 70000 parses and is then refused by the range test
    // and not cut short. A number too big even for this type sets ec.
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The port after the last ":" of an address text ("127.0.0.1:9090", "[::1]:9091", ":53").
std::optional<std::uint16_t> port_of_address(std::string_view address) {
    // Without a colon the whole text is taken as the port, so "9090" gives 9090. "localhost:"
    // leaves empty text and "[::1]" leaves "1]", and both give no port.
    const auto colon = address.rfind(':');
    return parse_port(colon == std::string_view::npos ? address : address.substr(colon + 1));
}

// Drops the parse error on purpose of its callers' contract: they treat broken YAML like a
// document without the keys they look for.
std::optional<yaml::Node> parse_document(std::string_view text) {
    auto doc = yaml::parse(text);
    if (!doc.ok()) return std::nullopt;
    return std::move(doc).value();
}

yaml::Node default_vpn_dns() {
    // A function and not one shared list, so each of the two keys below gets a node of its own.
    auto servers = [] {
        yaml::Node list = yaml::Node::sequence();
        for (const char* s : {"223.5.5.5", "119.29.29.29", "8.8.8.8"}) list.push_back(yaml::Node::string(s));
        return list;
    };
    yaml::Node dns = yaml::Node::mapping();
    dns.add("enable", yaml::Node::boolean(true));
    dns.add("listen", yaml::Node::string("0.0.0.0:1053"));
    dns.add("enhanced-mode", yaml::Node::string("fake-ip"));
    dns.add("fake-ip-range", yaml::Node::string("198.18.0.1/16"));
    dns.add("default-nameserver", servers());
    dns.add("nameserver", servers());
    return dns;
}

// Keeps a listen address that is already there and adds one only if it is missing. enable is set
// either way, so "enable: false" becomes true. The other keys stay untouched.
void complete_dns_section(yaml::Node& dns) {
    if (dns.find("listen") == nullptr) dns.add("listen", yaml::Node::string("0.0.0.0:1053"));
    dns.set("enable", yaml::Node::boolean(true));
}

HandlerResult status_reply(const core::CoreStatus& status) { return core::status_to_json(status); }

// The path as text for the controller; a path that is not valid UTF-8 becomes the empty text.
std::string path_text(const fs::path& p) {
    std::string s = p.string();
    return utils::is_valid_utf8(s) ? s : std::string();
}

// ---- the commands ----------------------------------------------------------------------------

HandlerResult get_core_status(const Args& args) { return status_reply(args.state().core().get_status()); }

HandlerResult check_core_alive(const Args& args) { return nlohmann::ordered_json(args.state().core().is_alive()); }

HandlerResult get_core_version(const Args& args) {
    auto version = core::health_check(args.state().core().current_api_client());
    // A failed health check is answered with null and not a rejection, so the page sees a missing
    // version and not an error.
    if (!version.ok()) return nlohmann::ordered_json(nullptr);
    return nlohmann::ordered_json(version.value().version);
}

// Shared body of reload_config and force_reload_config; force changes the log texts and is handed
// on to the controller.
HandlerResult reload(const Args& args, bool force) {
    TLOG_INFO(kTarget, force ? "Force reloading Mihomo config..." : "Reloading Mihomo config...");
    const core::CoreApiClient client = args.state().core().current_api_client();
    auto path = core::choose_core_config(args.state().folders());
    if (!path.ok()) return reject(path.error().display());
    // The controller is given the file's path and not its contents, which is why the path has to
    // become text first.
    if (auto reloaded = core::reload_core_config(client, path_text(path.value()), force); !reloaded.ok()) {
        return reject(reloaded.error().display());
    }
    TLOG_INFO(kTarget, force ? "Mihomo config force reloaded" : "Mihomo config reloaded");
    return nlohmann::ordered_json(nullptr);
}

HandlerResult restart_core(const Args& args) {
    TLOG_INFO(kTarget, "=== Restarting Mihomo core ===");
    core::CoreManager& manager = args.state().core();
    // The binary and the config are both settled before manager.restart is called, so a failure in
    // either rejects before the restart is attempted.
    auto executable =
        core::locate_core_binary(core::process_core_lookup(args.state().folders(), args.state().services().core_dir()));
    if (!executable.ok()) {
        TLOG_ERROR(kTarget, "Failed to find Mihomo binary: " + executable.error().display());
        return reject(executable.error().display());
    }
    auto config = prepare_core_config(args.state());
    if (!config.ok()) return reject(config.error());
    // The restarted core listens where its file says, which may differ from the core before.
    install_controller_client(manager, config.value());
    TLOG_INFO(kTarget, "Restarting Mihomo process...");
    if (auto restarted = manager.restart(executable.value(), config.value()); !restarted.ok()) {
        // Noted only when the restart itself fails; the earlier rejections return without it.
        note_core_failed(args.state());
        TLOG_ERROR(kTarget, "Failed to restart Mihomo process: " + restarted.error().display());
        return reject(restarted.error().display());
    }
    note_core_started(args.state(), config.value());
    args.state().set_connected(true);
    TLOG_INFO(kTarget, "App state updated: connected = true");
    // One status reading, taken after the restart, serves the log, the published event and the
    // answer, so the page cannot get an event and a reply that disagree.
    const core::CoreStatus status = manager.get_status();
    TLOG_INFO(kTarget, "Core status: " + core::debug_text(status));
    args.state().status_events().publish(status.running);
    TLOG_INFO(kTarget, "Emitted core status change event");
    TLOG_INFO(kTarget, "=== Mihomo core restarted ===");
    return status_reply(status);
}

HandlerResult get_fastest_node(const Args& args) {
    core::CoreManager& manager = args.state().core();
    // With no running core the answer is null at once, and no request goes to the controller.
    if (!manager.get_status().running) return nlohmann::ordered_json(nullptr);
    return fastest_node_json(find_fastest_node(manager.current_api_client()));
}

HandlerResult get_config_content(const Args& args) {
    TLOG_INFO(kTarget, "Getting config content for Android VPN...");
    auto path = core::choose_core_config(args.state().folders());
    if (!path.ok()) return reject(path.error().display());
    TLOG_INFO(kTarget, "Config path: " + path.value().string());
    std::error_code ec;
    // The overload with an error code does not throw; a path that cannot be examined counts as not
    // found.
    if (!fs::exists(path.value(), ec)) return reject("Config file not found");
    auto text = utils::run_blocking([&] { return utils::read_file(path.value()); });
    if (!text.ok()) return reject("Failed to read config: " + text.error());
    // Checked before parsing because the text ends up in a JSON string, and nlohmann's default
    // dump throws on invalid UTF-8.
    if (!utils::is_valid_utf8(text.value())) return reject("Failed to read config: stream did not contain valid UTF-8");
    auto document = yaml::parse(text.value());
    if (!document.ok()) return reject("Failed to parse config: " + document.error().describe());
    yaml::Node root = std::move(document).value();
    // Changes only the parsed tree, never the file on disk. A root that is not a mapping is
    // written back out without DNS changes.
    if (root.is_mapping()) apply_vpn_dns(root);
    auto written = yaml::emit(root);
    if (!written.ok()) return reject("Failed to serialize config: " + written.error().describe());
    TLOG_INFO(kTarget, fmt::format("Config content loaded and DNS applied, size: {} bytes", written.value().size()));
    return nlohmann::ordered_json(std::move(written).value());
}

}  // namespace

// ---- helpers ---------------------------------------------------------------------------------

ControllerEndpoint controller_endpoint_of(std::string_view yaml_text) {
    // Starts from the struct's defaults, and each field is replaced only by a usable value. A bad
    // controller address therefore does not stop the secret from being read.
    ControllerEndpoint endpoint;
    auto doc = parse_document(yaml_text);
    if (!doc || !doc->is_mapping()) return endpoint;
    if (const yaml::Node* controller = doc->find("external-controller")) {
        if (auto text = controller->as_string(); text.ok()) {
            if (auto port = port_of_address(text.value())) endpoint.port = *port;
        }
    }
    // Takes scalars other than null by their text. A null or empty secret leaves the default in
    // place.
    if (const yaml::Node* secret = doc->find("secret");
        secret != nullptr && secret->is_scalar() && !secret->is_null()) {
        if (auto text = secret->scalar_text(); text.ok() && !text.value().empty()) endpoint.secret = text.value();
    }
    return endpoint;
}

ControllerEndpoint read_controller_endpoint(const fs::path& config) {
    auto text = utils::read_file(config);
    // An unreadable file gives the same default endpoint as a file that names no controller, so
    // callers cannot tell the two apart.
    if (!text.ok()) return {};
    return controller_endpoint_of(text.value());
}

std::uint16_t read_controller_port(const fs::path& config) { return read_controller_endpoint(config).port; }

std::vector<std::uint16_t> core_ports_of(std::string_view yaml_text) {
    std::vector<std::uint16_t> ports;
    auto add = [&](std::optional<std::uint16_t> p) {
        // Drops missing ports, zeros and repeats while keeping first-seen order: mixed-port 7890,
        // port 7890 and socks-port 7891 give 7890, 7891.
        if (p && *p != 0 && std::find(ports.begin(), ports.end(), *p) == ports.end()) ports.push_back(*p);
    };
    auto doc = parse_document(yaml_text);
    if (!doc || !doc->is_mapping()) return ports;
    for (const char* key : {"mixed-port", "port", "socks-port", "redir-port", "tproxy-port"}) {
        if (const yaml::Node* n = doc->find(key)) {
            // A value that does not convert to a 16-bit number is skipped, and the other ports are
            // still collected.
            if (auto v = n->as_int<std::uint16_t>(); v.ok()) add(v.value());
        }
    }
    // The endpoint keeps its default port when the file names none, so that default can be listed
    // too. Text that is not a mapping has already returned with an empty list.
    add(controller_endpoint_of(yaml_text).port);
    if (const yaml::Node* dns = doc->find("dns"); dns != nullptr && dns->is_mapping()) {
        if (const yaml::Node* listen = dns->find("listen")) {
            if (auto text = listen->as_string(); text.ok()) add(port_of_address(text.value()));
        }
    }
    return ports;
}

std::optional<state::CoreListenPorts> listen_ports_of(std::string_view yaml_text) {
    auto doc = parse_document(yaml_text);
    if (!doc || !doc->is_mapping()) return std::nullopt;
    // Gives 0 for a missing key as well as for a value that does not convert, so 0 means "not set"
    // in the rest of this function.
    auto port = [&](const char* key) -> std::uint16_t {
        const yaml::Node* n = doc->find(key);
        if (n == nullptr) return 0;
        auto v = n->as_int<std::uint16_t>();
        return v.ok() ? v.value() : 0;
    };
    state::CoreListenPorts ports;
    ports.mixed = port("mixed-port");
    const std::uint16_t http = port("port");
    const std::uint16_t socks = port("socks-port");
    // A missing port falls back to the mixed one: mixed-port 7890 with socks-port 7891 gives http
    // 7890 and socks 7891. Without a mixed-port, a missing one stays 0.
    ports.http = http != 0 ? http : ports.mixed;
    ports.socks = socks != 0 ? socks : ports.mixed;
    // Nothing is returned only when none of the three keys gives a port; redir-port and
    // tproxy-port do not count here, unlike in core_ports_of.
    if (ports.mixed == 0 && ports.http == 0 && ports.socks == 0) return std::nullopt;
    return ports;
}

// Three cases in order of precedence: a dns under mixin replaces the top-level one, an existing
// top-level mapping is completed in place, and anything else is replaced by the default section.
void apply_vpn_dns(yaml::Node& root) {
    if (!root.is_mapping()) return;
    const yaml::Node* mixin = root.find("mixin");
    if (mixin != nullptr && mixin->is_mapping() && mixin->find("dns") != nullptr) {
        TLOG_INFO(kTarget, "Found mixin.dns, promoting to top-level");
        // Copied out before root is changed, since the original lives inside root. The set below
        // may move root's entries, so mixin must not be used after it and the key is searched for
        // again.
        yaml::Node dns = *mixin->find("dns");
        if (dns.is_mapping()) complete_dns_section(dns);
        root.set("dns", std::move(dns));
        // The last key takes the removed key's place; the others keep theirs.
        auto& entries = root.entries();
        const auto it = std::find_if(entries.begin(), entries.end(),
                                     [](const yaml::Entry& e) { return e.key.is_scalar() && e.key.text() == "mixin"; });
        if (it != entries.end()) {
            // Keys a, mixin, b, c become a, c, b. If mixin is already last it is only popped,
            // which avoids moving an entry onto itself. The whole mixin goes, with whatever else
            // it held.
            if (std::next(it) != entries.end()) *it = std::move(entries.back());
            entries.pop_back();
        }
        return;
    }
    if (yaml::Node* dns = root.find("dns"); dns != nullptr && dns->is_mapping()) {
        complete_dns_section(*dns);
        return;
    }
    root.set("dns", default_vpn_dns());
}

const std::vector<std::string>& fastest_node_groups() {
    // The order is the search order of find_fastest_node, so an earlier name wins when several of
    // these groups exist.
    static const std::vector<std::string> groups = {"\u2665\uFE0F \u81EA\u52A8\u9009\u62E9", "\u81EA\u52A8\u9009\u62E9",
                                                    "auto", "Auto", "url-test"};
    return groups;
}

std::optional<FastestNode> find_fastest_node(const core::CoreApiClient& client) {
    for (const std::string& group : fastest_node_groups()) {
        auto info = core::get_core_proxy(client, group);
        // Whatever the reason for a failed lookup, the next name is tried; if all of them fail,
        // the result is the same as finding no group.
        if (!info.ok()) continue;
        // Accepts both spellings of the type. A group that has one of the names but another type,
        // or no current node, is passed over.
        if ((info->type == "url-test" || info->type == "URLTest") && info->now) {
            FastestNode node{*info->now, std::nullopt, group};
            // The delay is that of the last history entry; with an empty history the node is still
            // returned, without a delay.
            if (!info->history.empty()) node.delay = info->history.back().delay;
            return node;
        }
    }
    return std::nullopt;
}

const utils::json::Record<FastestNode>& FastestNode::json_record() {
    namespace json = utils::json;
    // The strings are the JSON keys of the reply and must stay as they are when a member is
    // renamed.
    static const json::Record<FastestNode> r{"FastestNode",
                                             {
                                                 json::field("name", &FastestNode::name),
                                                 json::field("delay", &FastestNode::delay),
                                                 json::field("group", &FastestNode::group),
                                             }};
    return r;
}

nlohmann::ordered_json fastest_node_json(const std::optional<FastestNode>& node) {
    return utils::json::to_ordered_json(node);
}

namespace {

std::vector<CommandSpec> own_rows() {
    using namespace param;
    constexpr Mode T = Mode::Task;
    // The order differs from that of the registrations below; the command name is what links a row
    // to its handler.
    return {
        {"get_config_content", T, {}}, {"get_fastest_node", T, {}},    {"force_reload_config", T, {}},
        {"reload_config", T, {}},      {"get_core_version", T, {}},    {"check_core_alive", T, {}},
        {"get_core_status", T, {}},    {"restart_core", T, {state()}},
    };
}

}  // namespace

// Start and stop are declared with the start-up steps they run, and come first.
std::vector<CommandSpec> core_rows() {
    std::vector<CommandSpec> table = core_start_rows();
    append_rows(table, own_rows());
    return table;
}

void register_core_commands(CommandRegistry& registry) {
    registry.add("get_core_status", get_core_status);
    registry.add("check_core_alive", check_core_alive);
    registry.add("get_core_version", get_core_version);
    registry.add("reload_config", [](const Args& args) { return reload(args, false); });
    registry.add("force_reload_config", [](const Args& args) { return reload(args, true); });
    // The restart blocks, so it runs through run_blocking_async and answers later through respond.
    // Args and respond are moved into the inner closure because this handler's own parameters end
    // when it returns, and captured references would dangle.
    registry.add_async("restart_core", [](Args args, Respond respond) {
        (void)utils::run_blocking_async(
            [args = std::move(args), respond = std::move(respond)] { respond(restart_core(args)); });
    });
    registry.add("get_fastest_node", get_fastest_node);
    registry.add("get_config_content", get_config_content);
    // The start and stop handlers are added here, just as core_rows adds their rows, so a caller
    // needs only this one function for the whole family.
    register_core_start_commands(registry);
}

}  // namespace tavrel::commands
