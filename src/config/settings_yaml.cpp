#include "config/settings_yaml.hpp"

#include <functional>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "utils/fs.hpp"

namespace tavrel::config {

namespace yaml = utils::yaml;
using yaml::Error;
using yaml::Node;
using yaml::YamlResult;

namespace {

template <class T>
YamlResult<T> read_int(const Node& n) {
    constexpr auto name = yaml::int_type_name<T>();
    if (!n.is_scalar() || n.scalar_type() != yaml::ScalarType::Int) return fail(yaml::invalid_type(n, name));
    auto v = n.as_int<T>();
    if (!v.ok())
        return fail(yaml::error_at(n, fmt::format("invalid value: {}, expected {}", yaml::describe_found(n), name)));
    return v.value();
}

// A window position: absent for the empty value and the null words, else a signed 32-bit integer.
YamlResult<std::optional<std::int32_t>> read_position(const Node& n) {
    if (n.kind() == yaml::Kind::Null || (n.is_scalar() && n.style() == yaml::ScalarStyle::Plain &&
                                         n.tag().empty() && yaml::is_null_word(n.text())))
        return std::optional<std::int32_t>{};
    auto v = read_int<std::int32_t>(n);
    if (!v.ok()) return fail(std::move(v).error());
    return std::optional<std::int32_t>{v.value()};
}

// One field of a section: its key and how its value is read into the section.
template <class S>
struct Field {
    std::string_view name;
    std::function<std::optional<Error>(const Node&, S&)> read;
};

template <class R, class S, class M>
std::optional<Error> assign(YamlResult<R> r, S& s, M S::*member) {
    if (!r.ok()) return std::move(r).error();
    s.*member = std::move(r).value();
    return std::nullopt;
}

template <class S>
Field<S> text(std::string_view name, std::string S::*m) {
    return {name, [m](const Node& n, S& s) { return assign(yaml_read_string(n), s, m); }};
}
template <class S>
Field<S> flag(std::string_view name, bool S::*m) {
    return {name, [m](const Node& n, S& s) { return assign(yaml_read_bool(n), s, m); }};
}
template <class S>
Field<S> list(std::string_view name, std::vector<std::string> S::*m) {
    return {name, [m](const Node& n, S& s) { return assign(yaml_read_string_list(n), s, m); }};
}
template <class S, class T>
Field<S> integer(std::string_view name, T S::*m) {
    return {name, [m](const Node& n, S& s) { return assign(read_int<T>(n), s, m); }};
}
template <class S>
Field<S> position(std::string_view name, std::optional<std::int32_t> S::*m) {
    return {name, [m](const Node& n, S& s) { return assign(read_position(n), s, m); }};
}

// Reads a nested record into `out`, which holds the defaults. The empty value stands for an empty
// mapping; a written-out null, a scalar or a sequence is refused.
template <class S>
std::optional<Error> read_record(const Node& node, std::string_view record_name, const std::vector<Field<S>>& fields,
                                 S& out) {
    if (node.is_empty_plain()) return std::nullopt;
    if (!node.is_mapping()) return yaml::invalid_type(node, record_name);
    std::set<std::string_view> seen;
    for (const auto& entry : node.entries()) {
        if (!entry.key.is_scalar()) continue;
        const std::string& key = entry.key.text();
        const Field<S>* field = nullptr;
        for (const auto& f : fields)
            if (f.name == key) field = &f;
        if (field == nullptr) continue;  // names no field: skipped, whatever its value
        if (!seen.insert(field->name).second)
            return yaml::error_at(entry.key, fmt::format("duplicate field `{}`", key));
        if (auto e = field->read(entry.value, out)) return e;
    }
    return std::nullopt;
}

const std::vector<Field<WindowState>>& window_state_fields() {
    static const std::vector<Field<WindowState>> fields = {
        integer("width", &WindowState::width),
        integer("height", &WindowState::height),
        position("x", &WindowState::x),
        position("y", &WindowState::y),
        flag("maximized", &WindowState::maximized),
        flag("fullscreen", &WindowState::fullscreen),
    };
    return fields;
}

const std::vector<Field<GeneralSettings>>& general_fields() {
    using S = GeneralSettings;
    static const std::vector<Field<S>> fields = {
        text("language", &S::language),         text("theme_mode", &S::theme_mode),
        flag("auto_launch", &S::auto_launch),   flag("silent_start", &S::silent_start),
        flag("auto_connect", &S::auto_connect), text("log_level", &S::log_level),
        integer("log_retention_days", &S::log_retention_days),
    };
    return fields;
}

const std::vector<Field<ProxySettings>>& proxy_fields() {
    using S = ProxySettings;
    static const std::vector<Field<S>> fields = {
        integer("mixed_port", &S::mixed_port),  integer("controller_port", &S::controller_port),
        flag("allow_lan", &S::allow_lan),       flag("ipv6", &S::ipv6),
        text("mode", &S::mode),                 flag("system_proxy", &S::system_proxy),
        list("bypass_list", &S::bypass_list),   flag("enable_dns_override", &S::enable_dns_override),
    };
    return fields;
}

const std::vector<Field<TunSettings>>& tun_fields() {
    using S = TunSettings;
    static const std::vector<Field<S>> fields = {
        flag("enable", &S::enable),
        text("stack", &S::stack),
        flag("auto_route", &S::auto_route),
        flag("strict_route", &S::strict_route),
        flag("auto_detect_interface", &S::auto_detect_interface),
        list("dns_hijack", &S::dns_hijack),
        text("interface_name", &S::interface_name),
        integer("mtu", &S::mtu),
    };
    return fields;
}

const std::vector<Field<UiSettings>>& ui_fields() {
    using S = UiSettings;
    static const std::vector<Field<S>> fields = {
        text("mode", &S::mode),
        flag("show_traffic_graph", &S::show_traffic_graph),
        flag("show_memory_usage", &S::show_memory_usage),
        flag("show_group_icon", &S::show_group_icon),
        flag("sidebar_collapsed", &S::sidebar_collapsed),
        integer("proxy_layout_column", &S::proxy_layout_column),
        text("notice_position", &S::notice_position),
        {"window_state",
         [](const Node& n, S& s) { return read_record(n, "struct WindowState", window_state_fields(), s.window_state); }},
    };
    return fields;
}

template <class S>
Field<UserSettings> section(std::string_view name, std::string_view record_name, S UserSettings::*m,
                            const std::vector<Field<S>>& (*fields)()) {
    return {name, [=](const Node& n, UserSettings& s) { return read_record(n, record_name, fields(), s.*m); }};
}

const std::vector<Field<UserSettings>>& settings_fields() {
    static const std::vector<Field<UserSettings>> fields = {
        section("general", "struct GeneralSettings", &UserSettings::general, &general_fields),
        section("proxy", "struct ProxySettings", &UserSettings::proxy, &proxy_fields),
        section("tun", "struct TunSettings", &UserSettings::tun, &tun_fields),
        section("ui", "struct UiSettings", &UserSettings::ui, &ui_fields),
    };
    return fields;
}

// ---- writing ----

Node text_list(const std::vector<std::string>& items) {
    Node seq = Node::sequence();
    for (const auto& item : items) seq.push_back(Node::string(item));
    return seq;
}

Node position_node(const std::optional<std::int32_t>& v) { return v ? Node::integer(*v) : Node::null(); }

Node to_node(const UserSettings& s) {
    Node general = Node::mapping();
    general.add("language", Node::string(s.general.language));
    general.add("theme_mode", Node::string(s.general.theme_mode));
    general.add("auto_launch", Node::boolean(s.general.auto_launch));
    general.add("silent_start", Node::boolean(s.general.silent_start));
    general.add("auto_connect", Node::boolean(s.general.auto_connect));
    general.add("log_level", Node::string(s.general.log_level));
    general.add("log_retention_days", Node::uinteger(s.general.log_retention_days));

    Node proxy = Node::mapping();
    proxy.add("mixed_port", Node::uinteger(s.proxy.mixed_port));
    proxy.add("controller_port", Node::uinteger(s.proxy.controller_port));
    proxy.add("allow_lan", Node::boolean(s.proxy.allow_lan));
    proxy.add("ipv6", Node::boolean(s.proxy.ipv6));
    proxy.add("mode", Node::string(s.proxy.mode));
    proxy.add("system_proxy", Node::boolean(s.proxy.system_proxy));
    proxy.add("bypass_list", text_list(s.proxy.bypass_list));
    proxy.add("enable_dns_override", Node::boolean(s.proxy.enable_dns_override));

    Node tun = Node::mapping();
    tun.add("enable", Node::boolean(s.tun.enable));
    tun.add("stack", Node::string(s.tun.stack));
    tun.add("auto_route", Node::boolean(s.tun.auto_route));
    tun.add("strict_route", Node::boolean(s.tun.strict_route));
    tun.add("auto_detect_interface", Node::boolean(s.tun.auto_detect_interface));
    tun.add("dns_hijack", text_list(s.tun.dns_hijack));
    tun.add("interface_name", Node::string(s.tun.interface_name));
    tun.add("mtu", Node::uinteger(s.tun.mtu));

    const WindowState& w = s.ui.window_state;
    Node window = Node::mapping();
    window.add("width", Node::uinteger(w.width));
    window.add("height", Node::uinteger(w.height));
    window.add("x", position_node(w.x));
    window.add("y", position_node(w.y));
    window.add("maximized", Node::boolean(w.maximized));
    window.add("fullscreen", Node::boolean(w.fullscreen));

    Node ui = Node::mapping();
    ui.add("mode", Node::string(s.ui.mode));
    ui.add("show_traffic_graph", Node::boolean(s.ui.show_traffic_graph));
    ui.add("show_memory_usage", Node::boolean(s.ui.show_memory_usage));
    ui.add("show_group_icon", Node::boolean(s.ui.show_group_icon));
    ui.add("sidebar_collapsed", Node::boolean(s.ui.sidebar_collapsed));
    ui.add("proxy_layout_column", Node::uinteger(s.ui.proxy_layout_column));
    ui.add("notice_position", Node::string(s.ui.notice_position));
    ui.add("window_state", std::move(window));

    Node root = Node::mapping();
    root.add("general", std::move(general));
    root.add("proxy", std::move(proxy));
    root.add("tun", std::move(tun));
    root.add("ui", std::move(ui));
    return root;
}

}  // namespace

YamlResult<std::string> yaml_read_string(const Node& node) {
    if (node.kind() == yaml::Kind::Null) return std::string();
    if (!node.is_scalar()) return fail(yaml::invalid_type(node, "a string"));
    return node.text();
}

YamlResult<bool> yaml_read_bool(const Node& node) {
    if (node.is_scalar() && node.style() == yaml::ScalarStyle::Plain && node.tag().empty()) {
        if (auto b = yaml::parse_bool_word(node.text())) return *b;
    }
    return fail(yaml::invalid_type(node, "a boolean"));
}

YamlResult<std::vector<std::string>> yaml_read_string_list(const Node& node) {
    if (node.is_empty_plain()) return std::vector<std::string>{};
    return yaml::read_sequence(node, yaml_read_string);
}

AppResult<UserSettings> settings_from_yaml(std::string_view text) {
    yaml::ParseOptions options;
    // Repeated keys are judged here: a repeated field is an error, a repeated unknown key is not.
    options.duplicates = yaml::DuplicateKeys::Keep;
    auto doc = yaml::parse(text, options);
    if (!doc.ok()) return fail(yaml::to_app_error(doc.error()));
    UserSettings settings;
    if (auto e = read_record(doc.value(), "struct UserSettings", settings_fields(), settings))
        return fail(yaml::to_app_error(*e));
    return settings;
}

AppResult<std::string> settings_to_yaml(const UserSettings& settings) {
    auto text = yaml::emit(to_node(settings));
    if (!text.ok()) return fail(AppError::runtime("Failed to serialize settings: " + text.error().describe()));
    return std::move(text).value();
}

AppResult<UserSettings> parse_settings_yaml(const std::filesystem::path& path) {
    auto content = utils::read_file(path, utils::kSmallFileLimit);
    if (!content.ok()) {
        // The reader's text is "cannot read <path>: <cause>"; the error names the path once.
        std::string cause = content.error();
        const std::string prefix = "cannot read " + path.string() + ": ";
        if (cause.starts_with(prefix)) cause.erase(0, prefix.size());
        return fail(AppError::config_read(path.string() + ": " + cause));
    }
    return parse_settings_text(path, content.value());
}

AppResult<UserSettings> parse_settings_text(const std::filesystem::path& path, std::string_view content) {
    if (!detail::valid_utf8(content))
        return fail(AppError::config_read(path.string() + ": stream did not contain valid UTF-8"));
    auto settings = settings_from_yaml(content);
    if (!settings.ok()) return settings;
    if (auto v = validate_settings(settings.value()); !v.ok()) return fail(std::move(v).error());
    return settings;
}

}  // namespace tavrel::config
