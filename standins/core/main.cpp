// The mihomo stand-in: takes mihomo's command line, reads the configuration it is given, serves
// the controller API and the proxy ports on 127.0.0.1 and stops on SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "config.hpp"
#include "core.hpp"
#include "log.hpp"

namespace core = tavrel::standins::core;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
    std::string home_dir;
    std::string config_file;
    std::string external_controller;
    // Optional so that an empty secret on the command line can replace the configured one, while
    // an absent flag leaves it alone.
    std::optional<std::string> secret;
    bool version = false;
    bool test = false;
};

constexpr const char* kUsage =
    "Usage of mihomo (Tavrel stand-in):\n"
    "  -d string\n        set configuration directory\n"
    "  -f string\n        specify configuration file\n"
    "  -ext-ctl string\n        override external controller address\n"
    "  -ext-ui string\n        override external ui directory (ignored)\n"
    "  -secret string\n        override secret for RESTful API\n"
    "  -t\ttest configuration and exit\n"
    "  -v\tshow current version of mihomo\n";

// Go's flag syntax: -name value, --name value, -name=value; booleans take no value.
std::optional<Options> parse_args(int argc, char** argv, int& exit_code) {
    Options options;
    // The table points into `options`, so storing through `target` fills the field directly.
    const std::map<std::string, std::string*> text_flags = {
        {"d", &options.home_dir}, {"f", &options.config_file}, {"ext-ctl", &options.external_controller}};
    std::string secret, ignored;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.size() < 2 || arg[0] != '-') break;  // the first non-flag ends the flags, as in Go
        if (arg == "--") break;
        // One or two leading dashes are accepted. The split below is at the first '=', so
        // "--secret=a=b" gives the name "secret" and the value "a=b".
        std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
        std::optional<std::string> value;
        if (const auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        // These flags do not take the next argument: in "-t -d dir", "-d" is still read as a flag.
        // "-t=false" switches the test off again, and "-m" is accepted without effect.
        if (name == "v" || name == "t" || name == "m") {
            const bool on = !value || *value == "true" || *value == "1";
            if (name == "v") options.version = on;
            if (name == "t") options.test = on;
            continue;
        }
        if (name == "h" || name == "help") {
            std::fputs(kUsage, stderr);
            exit_code = 0;
            return std::nullopt;
        }
        std::string* target = nullptr;
        if (const auto it = text_flags.find(name); it != text_flags.end())
            target = it->second;
        else if (name == "secret")
            target = &secret;
        else if (name == "ext-ui" || name == "ext-ctl-unix" || name == "ext-ctl-pipe" || name == "config") {
            // Flags without effect still consume their value; otherwise that value would count as
            // the first non-flag and end the parsing.
            target = &ignored;
        }
        if (target == nullptr) {
            std::fprintf(stderr, "flag provided but not defined: -%s\n%s", name.c_str(), kUsage);
            exit_code = 2;
            return std::nullopt;
        }
        if (!value) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "flag needs an argument: -%s\n%s", name.c_str(), kUsage);
                exit_code = 2;
                return std::nullopt;
            }
            // The next argument is taken as it stands, even when it begins with a dash.
            value = argv[++i];
        }
        *target = *value;
        if (name == "secret") options.secret = secret;
    }
    return options;
}

// Waits for SIGTERM or SIGINT (blocked in every thread) until `deadline`; the signal, or 0.
int wait_for_signal(std::optional<Clock::time_point> deadline) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    for (;;) {
        // Without a deadline the wait runs in slices of one second and starts over; with one, it
        // covers all the time left.
        timespec wait{1, 0};
        if (deadline) {
            const auto left = *deadline - Clock::now();
            if (left <= Clock::duration::zero()) return 0;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            wait = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        }
        const int sig = sigtimedwait(&set, nullptr, &wait);
        // A timeout or an interrupted wait returns -1, and the loop then checks the deadline
        // again, so waking early does not end the wait.
        if (sig > 0) return sig;
    }
}

// A stop that hangs (a client holding a stream, a delay test in flight) must not keep the
// process alive: the exit happens anyway after a grace period.
void arm_exit_watchdog(int code) {
    // Detached, so a shutdown that finishes in time lets main return and end the process without
    // waiting for this thread. _exit does not flush stdio, hence the flush before it.
    std::thread([code] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        std::fflush(stdout);
        _exit(code);
    }).detach();
}

}  // namespace

// The exit code is 0 after a signal, a passed -t, -v or help, 1 for a configuration that cannot be
// used, 2 for a bad command line, and the scripted code when exit-after-ms runs out.
int main(int argc, char** argv) {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    // Must come before any thread starts, because threads inherit the mask. A thread with these
    // signals unblocked could take one with its default action and end the process before
    // wait_for_signal sees it.
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    // Writing to a connection the other side has closed then returns an error instead of killing
    // the process.
    signal(SIGPIPE, SIG_IGN);

    int exit_code = 0;
    auto parsed = parse_args(argc, argv, exit_code);
    if (!parsed) return exit_code;
    Options options = std::move(*parsed);

    if (options.version) {
        std::printf("Mihomo Meta %s linux amd64 with C++20 (Tavrel stand-in, not the real mihomo)\n",
                    core::kDefaultVersion);
        return 0;
    }

    std::error_code ec;
    fs::path home = options.home_dir.empty()
                        ? fs::path(std::getenv("HOME") != nullptr ? std::getenv("HOME") : ".") / ".config" / "mihomo"
                        : fs::path(options.home_dir);
    home = fs::absolute(home, ec).lexically_normal();
    // A relative -f path is resolved against the working directory, not against the -d directory.
    fs::path config_file = options.config_file.empty() ? home / "config.yaml" : fs::path(options.config_file);
    config_file = fs::absolute(config_file, ec).lexically_normal();

    auto config = core::load_config_file(config_file.string());
    // Handled before the command-line overrides are applied, so -t judges the file alone. Both
    // results go to standard output, and no port is opened.
    if (options.test) {
        if (config) {
            std::printf("configuration file %s test is successful\n", config_file.c_str());
            return 0;
        }
        std::printf("configuration file %s test failed\n%s\n", config_file.c_str(), config.error().c_str());
        return 1;
    }
    if (!config) {
        core::write_fatal("Parse config error: " + config.error());
        return 1;
    }
    // Applied after loading, so the command line wins over the file, and before the configuration
    // is handed to Core.
    if (!options.external_controller.empty()) {
        auto overridden = core::parse_listen_address(options.external_controller);
        if (!overridden) {
            core::write_fatal("Parse config error: " + overridden.error());
            return 1;
        }
        config->controller = overridden.value();
    }
    if (options.secret) config->secret = *options.secret;

    // Stays at info when the configured word is unknown, since parse_log_level then leaves it as
    // it was.
    core::LogLevel level = core::LogLevel::info;
    core::parse_log_level(config->log_level, level);
    core::set_log_level(level);

    const auto started = Clock::now();
    // Copied because `config` is moved into Core further down, while the knobs are still read
    // after that.
    const core::StandinKnobs knobs = config->standin;
    std::optional<Clock::time_point> exit_at;
    // Counted from the same moment as the start delay, not from the end of it.
    if (knobs.exit_after_ms) exit_at = started + std::chrono::milliseconds(*knobs.exit_after_ms);
    const std::string version = knobs.version.empty() ? core::kDefaultVersion : knobs.version;

    core::log_info("Start initial configuration in progress");
    core::log_warn("[Stand-in] this is Tavrel's stand-in for mihomo ({}), not the real core: traffic leaves directly",
                   version);
    core::log_info("[Stand-in] home directory {}, configuration {}", home.string(), config_file.string());

    auto finish = [&](int code, const char* why) {
        core::log_info("[Stand-in] {}", why);
        return code;
    };

    if (knobs.start_delay_ms > 0) {
        core::log_info("[Stand-in] holding the start back for {}ms (x-standin: start-delay-ms)", knobs.start_delay_ms);
        const auto ready_at = started + std::chrono::milliseconds(knobs.start_delay_ms);
        // With an exit after 500 ms and a start delay of 2000, the wait ends at 500 and the
        // process leaves without having opened a port. When both fall together, the exit wins.
        const bool exit_first = exit_at && *exit_at <= ready_at;
        const int sig = wait_for_signal(exit_first ? exit_at : ready_at);
        if (sig != 0) return finish(0, "stopped by a signal before the start");
        if (exit_first) {
            core::write_log(core::LogLevel::error,
                            fmt::format("[Stand-in] exiting with code {} (x-standin: exit-after-ms)", knobs.exit_code));
            return knobs.exit_code;
        }
    }

    core::Core running(home.string(), config_file.string(), std::move(config).value());
    running.start_inbounds();
    core::log_info("Initial configuration complete, total time: {}ms",
                   std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
    // The proxy ports are open by now, so in this mode clients can use the proxy while the
    // controller port stays closed.
    if (knobs.never_ready) {
        core::log_warn("[Stand-in] the controller is held back (x-standin: never-ready)");
    } else {
        running.start_controller();
    }

    // Without exit_at this returns just for a signal, so a result of 0 below means that the
    // scripted lifetime has run out.
    const int sig = wait_for_signal(exit_at);
    int code = 0;
    if (sig == 0) {
        code = knobs.exit_code;
        core::write_log(core::LogLevel::error,
                        fmt::format("[Stand-in] exiting with code {} (x-standin: exit-after-ms)", code));
    } else {
        core::log_info("[Stand-in] received {}, shutting down", sig == SIGTERM ? "SIGTERM" : "SIGINT");
    }
    // Armed before the shutdown, because the shutdown is the step that may hang.
    arm_exit_watchdog(code);
    running.shutdown();
    return finish(code, "stopped");
}
