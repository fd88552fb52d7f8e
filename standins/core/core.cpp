/*
 * Runs one proxy core: a configuration, the routing model built from it, an event loop carrying up
 * to three inbound listeners, and the HTTP controller. The constructor starts the loop on its own
 * thread; start_inbounds and start_controller then open the ports, and shutdown takes it all down
 * in a fixed order. Configuration changes arrive through apply, which replaces everything, or
 * patch, which edits single keys, and both end by swapping config_ under mutex_. Listener slots
 * are opened, closed and read through run_on_io, so that work is done on the loop's thread while
 * it lives. Code that hands work to the loop first copies what it needs and releases mutex_.
 */
#include "core.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "controller.hpp"
#include "log.hpp"
#include "mixed_proxy.hpp"

namespace tavrel::standins::core {

namespace asio = boost::asio;

// Declaration order matters here: the guard and ticker are built from the context, so it comes
// first, and since members are destroyed in reverse, the listeners go before the context they were
// built on. The guard keeps run() from returning while no handler is pending.
struct Core::Io {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    asio::steady_timer ticker{context};
    std::thread thread;
    std::thread::id thread_id;
    std::unique_ptr<ProxyListener> mixed, http, socks;
};

namespace {

// One traffic sample a second, as mihomo's statistics do.
void schedule_tick(asio::steady_timer& ticker, ConnectionTracker& tracker) {
    // The wait is armed again only from its own completion, so one is pending at a time. The next
    // second counts from the end of the last tick.
    ticker.expires_after(std::chrono::seconds(1));
    ticker.async_wait([&ticker, &tracker](boost::system::error_code ec) {
        // Cancelling the timer, as shutdown does, completes the wait with an error, and returning
        // here ends the chain.
        if (ec) return;
        tracker.tick();
        schedule_tick(ticker, tracker);
    });
}

// An empty host counts as loopback and passes without a warning. The result is only a log line;
// the caller carries on either way.
void warn_if_not_loopback(const std::string& what, const std::string& host) {
    if (!host.empty() && host != "127.0.0.1" && host != "localhost" && host != "::1") {
        log_warn("[Stand-in] {} asks for {}; the stand-in listens on 127.0.0.1 only", what, host);
    }
}

// Whether this process may make a TUN device: CAP_NET_ADMIN (bit 12) in its effective set.
bool may_make_tun() {
    // If the file cannot be opened, or has no CapEff line, the loop ends without a match and the
    // answer is no.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("CapEff:", 0) != 0) continue;
        try {
            // The value is hexadecimal after the seven characters of the label, and stoull skips
            // the tab before it. For example, a mask of 1000 shifted by 12 leaves 1, so true; 25fb
            // leaves 2, whose lowest bit is 0, so false.
            return (std::stoull(line.substr(7), nullptr, 16) >> 12) & 1U;
        } catch (const std::exception&) {
            return false;
        }
    }
    return false;
}

// As mihomo does when the TUN listener cannot start (no CAP_NET_ADMIN): the error is logged, the
// core keeps running, and its configuration reports TUN off. With the right, the switch is
// recorded; the stand-in makes no device and forwards nothing through one.
void settle_tun(CoreConfig& config) {
    if (!config.tun_enable) return;
    if (!may_make_tun()) {
        log_error("Start TUN listening error: configure tun interface: operation not permitted");
        config.tun_enable = false;
        return;
    }
    log_warn("[Stand-in] TUN is permitted but not made by the stand-in; the switch is only recorded");
}

}  // namespace

// model_ is built from config_, not from the moved-from parameter, so config_ has to be
// initialised first.
Core::Core(std::string home_dir, std::string config_path, CoreConfig config)
    : home_dir_(std::move(home_dir)),
      config_path_(std::move(config_path)),
      config_(std::move(config)),
      model_(std::make_shared<ProxyModel>(config_)),
      io_(std::make_unique<Io>()) {
    settle_tun(config_);
    // Armed before the thread starts, so the loop has its first wait ready when run() begins.
    schedule_tick(io_->ticker, tracker_);
    io_->thread = std::thread([this] { io_->context.run(); });
    io_->thread_id = io_->thread.get_id();
}

Core::~Core() { shutdown(); }

// Runs the task on the loop's thread and returns when it is done. Do not call it with mutex_ held:
// a loop handler waiting for that mutex would keep the task from ever running.
void Core::run_on_io(const std::function<void()>& task) const {
    // On the loop's own thread, posting and then waiting would block the very thread that has to
    // run the task, so it runs inline. It also does so after shutdown has joined the thread, when
    // no loop is left to serve a post.
    if (!io_->thread.joinable() || std::this_thread::get_id() == io_->thread_id) {
        task();
        return;
    }
    std::promise<void> done;
    // Capturing by reference works because this frame stays blocked until the promise is set.
    asio::post(io_->context, [&] {
        task();
        done.set_value();
    });
    done.get_future().wait();
}

void Core::start_inbounds() { reconcile_inbounds(true); }

// Brings the three listeners in line with the configured ports. With force each one is closed and
// opened again, even on an unchanged port; without it only those that differ are touched.
void Core::reconcile_inbounds(bool force) {
    CoreConfig config;
    {
        std::lock_guard lock(mutex_);
        config = config_;
    }
    if (config.allow_lan) log_warn("[Stand-in] allow-lan is set; the stand-in listens on 127.0.0.1 only");
    if (config.bind_address != "*") warn_if_not_loopback("bind-address", config.bind_address);

    ProxyServices services;
    services.tracker = &tracker_;
    // These callbacks read the current state at each call, so a new mode, model or credential list
    // needs no new listener. Here mode and model are taken under one lock, and the shared pointer
    // keeps that model alive if apply replaces it while route runs.
    services.route = [this](const std::string& host, const std::string& ip, std::uint16_t port) {
        std::shared_ptr<ProxyModel> model;
        std::string mode;
        {
            std::lock_guard lock(mutex_);
            model = model_;
            mode = config_.mode;
        }
        return model->route(mode, host, ip, port);
    };
    services.credentials = [this] {
        std::lock_guard lock(mutex_);
        return config_.authentication;
    };
    services.allow_remote = [this] {
        std::lock_guard lock(mutex_);
        return config_.standin.allow_remote;
    };

    // An unset port and port 0 both mean no listener. Unforced, a listener on 7890 asked for 7890
    // is left alone, asked for 7891 it is replaced, and asked for 0 it is closed.
    auto reconcile = [&](std::unique_ptr<ProxyListener>& slot, InboundKind kind, std::optional<std::uint16_t> want) {
        const std::uint16_t port = want.value_or(0);
        if (!force && slot && slot->port() == port) return;
        if (!force && !slot && port == 0) return;
        // The old listener must go before the new one binds, or a forced reload to the same port
        // would find it taken.
        if (slot) {
            slot->close();
            slot.reset();
        }
        if (port == 0) return;
        auto listener = std::make_unique<ProxyListener>(io_->context, services, kind);
        auto bound = listener->listen(port);
        // On failure the slot stays empty while config_ keeps the wanted port. The other listeners
        // are still handled, and a later unforced pass tries this one again, because an empty slot
        // with a nonzero port does not return early.
        if (!bound) {
            log_error("Start {} server error: {}", inbound_title(kind), bound.error());
            return;
        }
        log_info("{} proxy listening at: 127.0.0.1:{}", inbound_title(kind), bound.value());
        slot = std::move(listener);
    };
    run_on_io([&] {
        reconcile(io_->mixed, InboundKind::mixed, config.mixed_port);
        reconcile(io_->http, InboundKind::http, config.http_port);
        reconcile(io_->socks, InboundKind::socks, config.socks_port);
    });
}

// Returns false both when no address is configured and when the bind fails. controller_ is set
// only after a successful listen; the configured host serves for the warning alone, and just the
// port is passed on.
bool Core::start_controller() {
    std::optional<ListenAddress> address;
    {
        std::lock_guard lock(mutex_);
        address = config_.controller;
    }
    if (!address) {
        log_warn("[Stand-in] no external-controller in the configuration; the controller stays closed");
        return false;
    }
    warn_if_not_loopback("external-controller", address->host);
    auto controller = std::make_unique<Controller>(*this);
    auto bound = controller->listen(address->port);
    if (!bound) {
        log_error("External controller listen error: {}", bound.error());
        return false;
    }
    log_info("RESTful API listening at: 127.0.0.1:{}", bound.value());
    controller_ = std::move(controller);
    return true;
}

// May be called again, as the destructor does after an explicit call: once the thread is joined,
// the early return applies. It must not run on the loop's thread, which cannot join itself.
void Core::shutdown() {
    {
        std::lock_guard lock(stop_mutex_);
        if (stopping_ && !io_->thread.joinable()) return;
        stopping_ = true;
    }
    stop_cv_.notify_all();
    // The controller stops while the loop still turns, since a caller waiting inside run_on_io
    // needs the loop to finish its task.
    if (controller_) {
        controller_->stop();
        controller_.reset();
    }
    if (io_->thread.joinable()) {
        run_on_io([&] {
            io_->ticker.cancel();
            if (io_->mixed) io_->mixed->close();
            if (io_->http) io_->http->close();
            if (io_->socks) io_->socks->close();
        });
        tracker_.close_all();
        // Dropping the guard alone would let run() return only once all handlers had finished;
        // stop() makes it return without waiting for those still pending.
        io_->guard.reset();
        io_->context.stop();
        io_->thread.join();
    }
}

// Returns true once shutdown has begun, at once if it already had, and false when the time runs
// out first. The predicate keeps a spurious wake-up from ending the wait.
bool Core::wait_for_stop(std::chrono::milliseconds duration) {
    std::unique_lock lock(stop_mutex_);
    return stop_cv_.wait_for(lock, duration, [this] { return stopping_; });
}

bool Core::stopping() const {
    std::lock_guard lock(stop_mutex_);
    return stopping_;
}

// The caller shares ownership, so a model obtained here stays valid after apply, but it is then no
// longer the one in use.
std::shared_ptr<ProxyModel> Core::model() const {
    std::lock_guard lock(mutex_);
    return model_;
}

std::string Core::secret() const {
    std::lock_guard lock(mutex_);
    return config_.secret;
}

// An empty setting gives an empty result. A relative path is taken from the home directory:
// logs/r.txt with home /h becomes /h/logs/r.txt.
std::string Core::request_log_path() const {
    std::lock_guard lock(mutex_);
    if (config_.standin.request_log.empty()) return {};
    const std::filesystem::path p(config_.standin.request_log);
    return (p.is_absolute() ? p : std::filesystem::path(home_dir_) / p).string();
}

bool Core::unknown_connection_404() const {
    std::lock_guard lock(mutex_);
    return config_.standin.unknown_connection_404;
}

std::string Core::version() const {
    std::lock_guard lock(mutex_);
    return config_.standin.version.empty() ? kDefaultVersion : config_.standin.version;
}

// Ports come from the live listeners, not the configuration, so one that failed to bind shows as
// 0. Credentials are masked, one entry each: two users give two "*:*" strings. version() locks
// mutex_ itself, so it is called after the snapshot's lock has ended.
nlohmann::json Core::configs_json() const {
    CoreConfig config;
    {
        std::lock_guard lock(mutex_);
        config = config_;
    }
    std::uint16_t mixed = 0, http = 0, socks = 0;
    run_on_io([&] {
        if (io_->mixed) mixed = io_->mixed->port();
        if (io_->http) http = io_->http->port();
        if (io_->socks) socks = io_->socks->port();
    });
    return {{"port", http},
            {"socks-port", socks},
            {"redir-port", 0},
            {"tproxy-port", 0},
            {"mixed-port", mixed},
            {"tun",
             {{"enable", config.tun_enable},
              {"stack", config.tun_stack},
              {"device", ""},
              {"auto-route", false},
              {"auto-detect-interface", false},
              {"dns-hijack", nlohmann::json::array()}}},
            {"authentication", config.authentication.empty()
                                   ? nlohmann::json::array()
                                   : nlohmann::json(std::vector<std::string>(config.authentication.size(), "*:*"))},
            {"skip-auth-prefixes", nlohmann::json::array()},
            {"lan-allowed-ips", nlohmann::json::array()},
            {"lan-disallowed-ips", nlohmann::json::array()},
            {"allow-lan", config.allow_lan},
            {"bind-address", config.bind_address},
            {"inbound-tfo", false},
            {"inbound-mptcp", false},
            {"mode", config.mode},
            {"unified-delay", config.unified_delay},
            {"log-level", config.log_level},
            {"ipv6", config.ipv6},
            {"interface-name", ""},
            {"routing-mark", 0},
            {"geo-auto-update", false},
            {"geo-update-interval", 24},
            {"geodata-mode", false},
            {"geodata-loader", "memconservative"},
            {"geosite-matcher", "succinct"},
            {"tcp-concurrent", false},
            {"find-process-mode", "off"},
            {"sniffing", false},
            {"global-client-fingerprint", ""},
            {"global-ua", "clash.meta/" + version()}};
}

// Replaces the whole configuration and model. The model is built before the lock is taken;
// selections are carried over and both members swapped under one lock, so no reader sees the new
// mode with the old model.
void Core::apply(CoreConfig config, bool force) {
    settle_tun(config);
    auto model = std::make_shared<ProxyModel>(config);
    bool controller_moved = false;
    {
        std::lock_guard lock(mutex_);
        model->adopt_selections(*model_);
        // Compared before the old address is copied back over the new one. Going from 9090 to 9091
        // counts as a move, as does adding or removing the address; a different host alone does
        // not, since it never affects the bind.
        controller_moved = config.controller.has_value() != config_.controller.has_value() ||
                           (config.controller && config.controller->port != config_.controller->port);
        // As in mihomo, no reload changes the controller's secret (nor its address, below).
        config.secret = config_.secret;
        // What only matters at start keeps its start value.
        config.standin.start_delay_ms = config_.standin.start_delay_ms;
        config.standin.never_ready = config_.standin.never_ready;
        config.standin.exit_after_ms = config_.standin.exit_after_ms;
        config.standin.exit_code = config_.standin.exit_code;
        // As in mihomo: no reload moves the controller or changes its secret, and only a forced
        // one touches the listeners.
        config.controller = config_.controller;
        config.secret = config_.secret;
        // Keeping the old ports lets config_ go on describing the listeners that were left
        // untouched.
        if (!force) {
            config.mixed_port = config_.mixed_port;
            config.http_port = config_.http_port;
            config.socks_port = config_.socks_port;
        }
        config_ = std::move(config);
        model_ = std::move(model);
        LogLevel level = LogLevel::info;
        // A level that does not parse leaves the logger at its current one.
        if (parse_log_level(config_.log_level, level)) set_log_level(level);
    }
    if (controller_moved) {
        log_warn(
            "[Stand-in] a new external-controller takes effect at the next start; the controller stays where it is");
    }
    // Done after the lock has ended, because reconcile_inbounds takes mutex_ itself and then waits
    // for the loop.
    if (force) reconcile_inbounds(true);
    log_info("[Config] configuration applied{}", force ? " (forced)" : "");
}

// All edits go to a copy, so a bad value returns false with config_ unchanged, even if earlier
// keys were good. Unknown keys are ignored, and an empty object succeeds. The model is not
// rebuilt, since the mode is handed to route at each call.
bool Core::patch(const nlohmann::json& body) {
    if (!body.is_object()) return false;
    CoreConfig next;
    {
        std::lock_guard lock(mutex_);
        next = config_;
    }
    auto port_of = [](const nlohmann::json& v, std::optional<std::uint16_t>& out) {
        // The type is tested first, as get would throw on a string or null. The range is 0 to
        // 65535, so -1 and 65536 are refused, while 0 is accepted and closes the listener.
        if (!v.is_number_integer() || v.get<long long>() < 0 || v.get<long long>() > 65535) return false;
        out = static_cast<std::uint16_t>(v.get<long long>());
        return true;
    };
    bool ports_changed = false;
    for (const auto& [key, value] : body.items()) {
        if (key == "mode") {
            if (!value.is_string()) return false;
            std::string mode = value.get<std::string>();
            // Stored in lower case, so "Global" is accepted and kept as "global". The lambda takes
            // unsigned char because tolower is undefined for negative values.
            std::transform(mode.begin(), mode.end(), mode.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (mode != "rule" && mode != "global" && mode != "direct") return false;
            next.mode = mode;
        } else if (key == "log-level") {
            LogLevel level;
            if (!value.is_string() || !parse_log_level(value.get<std::string>(), level)) return false;
            next.log_level = value.get<std::string>();
        } else if (key == "allow-lan" || key == "ipv6") {
            if (!value.is_boolean()) return false;
            (key == "ipv6" ? next.ipv6 : next.allow_lan) = value.get<bool>();
        } else if (key == "bind-address") {
            if (!value.is_string()) return false;
            next.bind_address = value.get<std::string>();
        } else if (key == "mixed-port" || key == "port" || key == "socks-port") {
            auto& slot = key == "mixed-port" ? next.mixed_port : key == "port" ? next.http_port : next.socks_port;
            if (!port_of(value, slot)) return false;
            ports_changed = true;
        } else if (key == "tun") {
            if (!value.is_object()) return false;
            if (value.contains("enable")) {
                if (!value["enable"].is_boolean()) return false;
                next.tun_enable = value["enable"].get<bool>();
            }
            // Asking for TUN without the capability is not an error: the patch succeeds and the
            // switch is stored as off.
            settle_tun(next);
        }
    }
    {
        std::lock_guard lock(mutex_);
        if (next.mode != config_.mode) log_info("[Config] mode switched to {}", next.mode);
        config_ = next;
        LogLevel level = LogLevel::info;
        if (parse_log_level(config_.log_level, level)) set_log_level(level);
    }
    // Unforced, so a patch of one port leaves the listeners on the other ports running.
    if (ports_changed) reconcile_inbounds(false);
    return true;
}

// Builds the request from one consistent view: settings, scripts and the group's current choice
// are all read under the same lock.
DelayRequest Core::delay_request(const std::string& name, std::string url, std::chrono::milliseconds timeout,
                                 ExpectedStatus expected) const {
    std::lock_guard lock(mutex_);
    DelayRequest request;
    request.node = name;
    request.url = std::move(url);
    request.timeout = timeout;
    request.unified = config_.unified_delay;
    request.expected = std::move(expected);
    request.allow_remote = config_.standin.allow_remote;
    // A script for the name tested wins; a group otherwise takes the script of the node it uses.
    auto script = config_.standin.delays.find(name);
    // For example, if group G has no script and its chain starts with node A, the script for A is
    // used. With no script for either, or an empty chain, request.script keeps its default.
    if (script == config_.standin.delays.end()) {
        const auto chain = model_->resolve_chain(name);
        if (!chain.empty()) script = config_.standin.delays.find(chain.front());
    }
    if (script != config_.standin.delays.end()) request.script = script->second;
    return request;
}

}  // namespace tavrel::standins::core
