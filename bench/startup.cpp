// Start-up, idle and memory of the real application on the screens users see, side by side with
// the least a GTK 3 + WebKitGTK program can be (bench_bare_page: one window, one static page from a
// custom scheme), rendering the way the application renders (compositing off where it turns it
// off: no GPU). The screens:
//   - sign-in: a fresh start against the stand-in panel (--links), which ends on the sign-in form;
//   - connected: the demo account signed in and its subscription stored beforehand (as
//     scripts/screenshot-connected does, through scripts/prepare-connected), then the first
//     country of the node list double-clicked and the connection left idle (no traffic).
// All are started alternately under the same display and session bus, each run with fresh data
// and configuration folders, and measured the same way:
//   - exec to first paint: the page's first contentful paint, on the page's own clock;
//   - exec to version shown: the page shows the version text, two frames later;
//   - script work (with --work): a fixed piece of script work (a node list parsed, sorted and
//     drawn) run by the probe right after, on the page's clock: what the script JIT buys during
//     interaction (its garbage then counts in the memory and CPU figures, so it is off by default);
//   - PSS after the idle wait: the program and every process under it (WebKit's web and network
//     processes, not the proxy core), summed from smaps_rollup, and split by process; beside it the
//     tree's private memory, which other programs mapping the same libraries do not move;
//   - idle CPU with the window shown, then after the window was asked to close (Tavrel hides its
//     main window to the tray; the bare page hides its window the same way), in % of one core.
// Absolute times move with the machine's load; the ratios are the figures that count.
//
//   bench_startup [--runs N] [--idle S] [--cpu S] [--hidden S] [--work] [--no-connected]
//                 [--variant NAME=VALUE]...
//     defaults: 7 runs, 5 s idle before the memory sample, 30 s of shown and 30 s of hidden CPU;
//     --variant adds a subject, the sign-in with those environment variables (for example
//     --variant JSC_useJIT=0), run in turn with the others
//   bench_startup --smoke      one short run of the bare page and the sign-in, for the test run
//   bench_startup --long S [--every S] [--long-hidden]
//     the connected screen alone, left at rest for S seconds (shown, or hidden to the tray): PSS
//     per process (native, web, network) and CPU over each interval (default 60 s), then first
//     against last and the growth in KiB per minute
//   --child-log FILE           the programs' own output (stderr), each line stamped with the time
//
// Runs on the current display, or on an Xvfb of its own; with a private session bus so the tray
// is built as on a desktop. Figures only: nothing here fails on a figure.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef TAVREL_BENCH_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../tests/support/spawn.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using Child = tavrel::testing::SpawnedChild;

Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int capture_fd) {
    return tavrel::testing::spawn_capturing(args, env, capture_fd);
}

// One line from `fd`, waiting at most until `deadline`.
std::optional<std::string> read_line(int fd, std::string& buffer, Clock::time_point deadline) {
    for (;;) {
        if (auto nl = buffer.find('\n'); nl != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        buffer.append(buf, static_cast<std::size_t>(n));
    }
}

// Where the programs' own output goes (--child-log), each line stamped with the seconds since the
// bench began; nowhere when null.
FILE* g_child_log = nullptr;
const Clock::time_point g_bench_start = Clock::now();

// Keeps reading a child's output until `until`, so it never blocks on a full pipe.
void drain(int fd, std::string& buffer, Clock::time_point until) {
    while (Clock::now() < until) {
        if (auto line = read_line(fd, buffer, until); line && g_child_log != nullptr) {
            std::fprintf(g_child_log, "%9.3f %s\n", std::chrono::duration<double>(Clock::now() - g_bench_start).count(),
                         line->c_str());
            continue;
        } else if (!line) {
            const auto left = until - Clock::now();
            if (left > 0ms)
                poll(nullptr, 0, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        }
        buffer.clear();
    }
}

std::vector<std::string> environment_without(std::initializer_list<const char*> names) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string v(*e);
        bool drop = false;
        for (const char* n : names) drop = drop || v.rfind(std::string(n) + "=", 0) == 0;
        if (!drop) env.push_back(v);
    }
    return env;
}

// The process and every descendant of it, leaving out the proxy core (and what runs under it): its
// cost is the core's, not the application's.
std::vector<pid_t> process_tree(pid_t root) {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::string> name;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* e = readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
            if (pid <= 0) continue;
            std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
            std::string line;
            std::getline(stat, line);
            auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            parent[pid] = static_cast<pid_t>(std::atoi(line.c_str() + close + 4));
            if (auto open = line.find('('); open != std::string::npos && open < close)
                name[pid] = line.substr(open + 1, close - open - 1);
        }
        closedir(proc);
    }
    std::vector<pid_t> tree = {root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& [pid, pp] : parent) {
            if (pp == tree[i] && name[pid] != "mihomo") tree.push_back(pid);
        }
    }
    return tree;
}

// The processes a figure is split by: the program itself, WebKit's web and network processes, and
// anything else under it (other than the core).
enum Part { Native, Web, Network, Other, kParts };
constexpr const char* kPartNames[kParts] = {"native", "web", "network", "other"};

Part part_of(pid_t pid, pid_t root) {
    if (pid == root) return Native;
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    // The kernel keeps 15 characters of a name: "WebKitWebProces", "WebKitNetworkPr".
    if (name.rfind("WebKitWebProc", 0) == 0) return Web;
    if (name.rfind("WebKitNetwork", 0) == 0) return Network;
    return Other;
}

long kib_field(const std::string& file, const std::string& key) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
    }
    return 0;
}

// CPU time (user + system) of one process, in clock ticks (0 once it is gone).
long long process_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    // Fields after the name: state(3) ppid ... utime(14) stime(15).
    std::vector<std::string> f;
    std::size_t pos = close + 2;
    while (pos < line.size() && f.size() < 13) {
        const std::size_t end = line.find(' ', pos);
        f.push_back(line.substr(pos, end - pos));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return f.size() == 13 ? std::atoll(f[11].c_str()) + std::atoll(f[12].c_str()) : 0;
}

// PSS and CPU time of the tree, split by part. CPU is kept per process, so that a process that
// ends between two readings does not count as negative time.
struct TreeReading {
    long pss_kib[kParts] = {};
    // Memory no other process shares (Private_Clean + Private_Dirty), all parts together: PSS moves
    // whenever another program on the machine starts or ends a user of the same libraries.
    long private_kib = 0;
    std::map<pid_t, std::pair<Part, long long>> ticks;
};

TreeReading read_tree(pid_t root) {
    TreeReading r;
    for (pid_t pid : process_tree(root)) {
        const Part part = part_of(pid, root);
        const std::string rollup = "/proc/" + std::to_string(pid) + "/smaps_rollup";
        r.pss_kib[part] += kib_field(rollup, "Pss:");
        r.private_kib += kib_field(rollup, "Private_Clean:") + kib_field(rollup, "Private_Dirty:");
        r.ticks[pid] = {part, process_ticks(pid)};
    }
    return r;
}

// % of one core per part between two readings `seconds` apart (new processes count from zero).
std::array<double, kParts> cpu_between(const TreeReading& before, const TreeReading& after, double seconds) {
    std::array<double, kParts> out{};
    for (const auto& [pid, now] : after.ticks) {
        auto was = before.ticks.find(pid);
        const long long spent = now.second - (was != before.ticks.end() ? was->second.second : 0);
        out[now.first] +=
            100.0 * static_cast<double>(std::max(0LL, spent)) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
    }
    return out;
}

// % of one core used by each part of the tree over `span`, reading its output meanwhile.
std::array<double, kParts> cpu_percent(const Child& child, std::string& buffer, std::chrono::milliseconds span) {
    const TreeReading before = read_tree(child.pid);
    const auto start = Clock::now();
    drain(child.out, buffer, start + span);
    const TreeReading after = read_tree(child.pid);
    return cpu_between(before, after, std::chrono::duration<double>(Clock::now() - start).count());
}

double sum(const std::array<double, kParts>& parts) {
    double total = 0;
    for (double p : parts) total += p;
    return total;
}

// "native 1.2, web 3.4, network 0.5" (the parts that have a process).
std::string by_part(const std::array<double, kParts>& parts, const char* format) {
    std::string text;
    for (int p = 0; p < kParts; ++p) {
        if (p == Other && parts[p] == 0) continue;
        char one[64];
        std::snprintf(one, sizeof one, format, parts[p]);
        text += (text.empty() ? "" : ", ") + std::string(kPartNames[p]) + " " + one;
    }
    return text;
}

// Asks the program's shown top-level windows to close, as a window manager's close button does.
bool request_close(pid_t pid, const std::string& display) {
#ifdef TAVREL_BENCH_X11
    Display* dpy = XOpenDisplay(display.c_str());
    if (dpy == nullptr) return false;
    const Atom wm_pid = XInternAtom(dpy, "_NET_WM_PID", False);
    const Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
    const Atom delete_window = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
    Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
    unsigned int count = 0;
    bool sent = false;
    if (XQueryTree(dpy, root, &root, &parent, &children, &count) != 0) {
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes attrs;
            if (XGetWindowAttributes(dpy, children[i], &attrs) == 0 || attrs.map_state != IsViewable) continue;
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(dpy, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                                   &data) != Success) {
                continue;
            }
            const bool ours =
                data != nullptr && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
            if (data != nullptr) XFree(data);
            if (!ours) continue;
            XEvent ev{};
            ev.xclient.type = ClientMessage;
            ev.xclient.window = children[i];
            ev.xclient.message_type = protocols;
            ev.xclient.format = 32;
            ev.xclient.data.l[0] = static_cast<long>(delete_window);
            ev.xclient.data.l[1] = CurrentTime;
            XSendEvent(dpy, children[i], False, NoEventMask, &ev);
            sent = true;
        }
        if (children != nullptr) XFree(children);
    }
    XCloseDisplay(dpy);
    return sent;
#else
    (void)pid;
    (void)display;
    return false;
#endif
}

struct Sample {
    double first_paint_ms = NAN;
    double version_ms = NAN;
    double work_ms = NAN;
    double pss_mib = NAN;
    // The same sum split by process: the program itself, WebKit's web processes, its network processes.
    double pss_native_mib = NAN;
    double pss_web_mib = NAN;
    double pss_network_mib = NAN;
    // Private memory (clean and dirty) of the whole tree: unlike PSS it does not move with the other
    // programs on the machine that map the same libraries.
    double private_mib = NAN;
    double cpu_shown = NAN;
    double cpu_hidden = NAN;
    std::array<double, kParts> pss_parts{};
    std::array<double, kParts> cpu_shown_parts{};
    std::array<double, kParts> cpu_hidden_parts{};
    bool connected = true;
};

struct Options {
    int runs = 7;
    bool connected = true;
    std::chrono::milliseconds idle = 5s;
    std::chrono::milliseconds cpu = 30s;
    std::chrono::milliseconds hidden = 30s;
    bool work = false;
    // The long run: only the connected screen, sampled every `every` over `long_span`.
    std::chrono::milliseconds long_span = 0ms;
    std::chrono::milliseconds every = 60s;
    bool long_hidden = false;
};

enum class ScreenKind { Bare, SignIn, Connected };

struct Subject {
    std::string name;
    fs::path program;
    std::vector<Sample> samples;
    std::vector<std::string> env = {};
    ScreenKind screen = ScreenKind::Bare;
    std::vector<std::string> args = {};
};

// Runs a helper to its end; false when it could not start or failed.
bool run_to_end(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    Child c = spawn(args, env, STDOUT_FILENO);
    if (c.pid <= 0) return false;
    std::string buf;
    while (read_line(c.out, buf, Clock::now() + 60s)) {}
    int status = 0;
    waitpid(c.pid, &status, 0);
    close(c.out);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The stand-in panel's address (empty when there is none), for the application's --links.
std::string g_panel;

double epoch_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool still_running(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
}

// Least-squares slope of `y` over `x`.
double slope(const std::vector<double>& x, const std::vector<double>& y) {
    const std::size_t n = std::min(x.size(), y.size());
    if (n < 2) return NAN;
    double mx = 0, my = 0;
    for (std::size_t i = 0; i < n; ++i) mx += x[i] / n, my += y[i] / n;
    double sxy = 0, sxx = 0;
    for (std::size_t i = 0; i < n; ++i) sxy += (x[i] - mx) * (y[i] - my), sxx += (x[i] - mx) * (x[i] - mx);
    return sxx > 0 ? sxy / sxx : NAN;
}

// The connected screen left at rest for `long_span`: PSS per process and CPU over each interval,
// then first against last and the growth per minute, over the whole run and its second half (the
// first minutes hold the start's own settling).
void long_run(const Child& child, std::string& buf, const Options& opt, const std::string& display) {
    if (opt.long_hidden) {
        if (!request_close(child.pid, display)) std::printf("  the window could not be asked to close\n");
        drain(child.out, buf, Clock::now() + 1s);
    }
    std::printf("  %s at rest for %.0f s, a sample every %.0f s (PSS in MiB, CPU in %% of a core)\n",
                opt.long_hidden ? "hidden" : "shown", opt.long_span.count() / 1000.0, opt.every.count() / 1000.0);
    const auto start = Clock::now();
    TreeReading last = read_tree(child.pid);
    auto last_at = start;
    std::vector<double> minutes = {0};
    std::array<std::vector<double>, kParts + 1> pss;  // the parts, then the total
    std::vector<double> private_kib;
    auto keep = [&](const TreeReading& r) {
        private_kib.push_back(static_cast<double>(r.private_kib));
        double total = 0;
        for (int p = 0; p < kParts; ++p) {
            pss[p].push_back(r.pss_kib[p]);
            total += r.pss_kib[p];
        }
        pss[kParts].push_back(total);
    };
    keep(last);
    std::array<double, kParts> mib{};
    for (int p = 0; p < kParts; ++p) mib[p] = last.pss_kib[p] / 1024.0;
    std::printf("  %6.0f s  PSS %s, total %.1f\n", 0.0, by_part(mib, "%.1f").c_str(), pss[kParts].back() / 1024.0);
    std::fflush(stdout);
    std::array<double, kParts> cpu_sum{};
    double cpu_seconds = 0;
    while (Clock::now() - start < opt.long_span) {
        drain(child.out, buf, std::min(last_at + opt.every, start + opt.long_span));
        if (!still_running(child.pid)) {
            std::printf("  the program ended\n");
            break;
        }
        const TreeReading now = read_tree(child.pid);
        const auto now_at = Clock::now();
        const double seconds = std::chrono::duration<double>(now_at - last_at).count();
        const auto cpu = cpu_between(last, now, seconds);
        for (int p = 0; p < kParts; ++p) {
            cpu_sum[p] += cpu[p] * seconds;
            mib[p] = now.pss_kib[p] / 1024.0;
        }
        cpu_seconds += seconds;
        keep(now);
        minutes.push_back(std::chrono::duration<double>(now_at - start).count() / 60);
        std::printf("  %6.0f s  PSS %s, total %.1f   CPU %s, total %.2f\n", minutes.back() * 60,
                    by_part(mib, "%.1f").c_str(), pss[kParts].back() / 1024.0, by_part(cpu, "%.2f").c_str(), sum(cpu));
        std::fflush(stdout);
        last = now;
        last_at = now_at;
    }
    if (minutes.size() < 2) return;
    std::printf("\n  %-8s %10s %10s %10s %16s %22s\n", "process", "first MiB", "last MiB", "change", "slope KiB/min",
                "2nd half slope KiB/min");
    const std::size_t half = minutes.size() / 2;
    const std::vector<double> late_minutes(minutes.begin() + static_cast<long>(half), minutes.end());
    for (int p = 0; p <= kParts; ++p) {
        if (p == Other && pss[p].back() == 0 && pss[p].front() == 0) continue;
        const std::vector<double> late(pss[p].begin() + static_cast<long>(half), pss[p].end());
        std::printf("  %-8s %10.1f %10.1f %+10.1f %16.1f %22.1f\n", p == kParts ? "total" : kPartNames[p],
                    pss[p].front() / 1024.0, pss[p].back() / 1024.0, (pss[p].back() - pss[p].front()) / 1024.0,
                    slope(minutes, pss[p]), slope(late_minutes, late));
    }
    const std::vector<double> late_private(private_kib.begin() + static_cast<long>(half), private_kib.end());
    std::printf("  %-8s %10.1f %10.1f %+10.1f %16.1f %22.1f\n", "private", private_kib.front() / 1024.0,
                private_kib.back() / 1024.0, (private_kib.back() - private_kib.front()) / 1024.0,
                slope(minutes, private_kib), slope(late_minutes, late_private));
    std::array<double, kParts> mean{};
    for (int p = 0; p < kParts; ++p) mean[p] = cpu_seconds > 0 ? cpu_sum[p] / cpu_seconds : NAN;
    std::printf("  mean CPU over %.0f s: %s, total %.2f %% of a core\n", cpu_seconds, by_part(mean, "%.2f").c_str(),
                sum(mean));
}

std::optional<Sample> measure(const Subject& subject, const std::vector<std::string>& base_env, const Options& opt,
                              const std::string& display) {
    std::string pattern = (fs::temp_directory_path() / "tavrel-bench-XXXXXX").string();
    const fs::path dir = mkdtemp(pattern.data());
    std::vector<std::string> env = base_env;
    env.insert(env.end(), subject.env.begin(), subject.env.end());
    env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
    env.push_back(opt.work ? "TAVREL_PAGE_PROBE=work" : "TAVREL_PAGE_PROBE=1");
    // The desktop's own proxy settings are never touched: GSettings writes go to a scratch key file.
    env.push_back("GSETTINGS_BACKEND=keyfile");
    // A desktop whose proxy setting Tavrel knows how to switch (into that scratch key file): on an
    // unknown desktop the connect stops at an honest refusal and nothing would be measured connected.
    env.push_back("XDG_CURRENT_DESKTOP=GNOME");
    env.push_back(std::string("TAVREL_BUILD_DIR=") + TAVREL_BUILD_DIR);
    if (subject.screen == ScreenKind::Connected &&
        !run_to_end({"bash", std::string(TAVREL_SOURCE_DIR) + "/scripts/prepare-connected", g_panel}, env)) {
        std::printf("  %s: signing the demo account in failed\n", subject.name.c_str());
        fs::remove_all(dir);
        return std::nullopt;
    }

    std::vector<std::string> args = {subject.program.string()};
    args.insert(args.end(), subject.args.begin(), subject.args.end());
    const double exec_at = epoch_ms();
    const auto started = Clock::now();
    Child child = spawn(args, env, STDERR_FILENO);
    std::optional<Sample> out;
    std::string buf;
    if (child.pid > 0) {
        while (auto line = read_line(child.out, buf, started + 60s)) {
            if (line->rfind("page probe: times ", 0) != 0) continue;
            const double arrived = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
            const auto times = nlohmann::json::parse(line->substr(18), nullptr, false);
            Sample s;
            s.version_ms = arrived;
            if (times.is_object() && times["origin"].is_number() && times["now"].is_number()) {
                const double origin = times["origin"].get<double>();
                s.version_ms = origin + times["now"].get<double>() - exec_at;
                if (times["fcp"].is_number()) s.first_paint_ms = origin + times["fcp"].get<double>() - exec_at;
                if (times["work"].is_number()) s.work_ms = times["work"].get<double>();
            }
            out = s;
            break;
        }
    }
    if (out && subject.screen == ScreenKind::Connected) {
        // The session is restored, the nodes load and the latency tests run; then the card's
        // Connect button (the fastest server) is clicked and the connection comes up.
        drain(child.out, buf, Clock::now() + 8s);
        const std::string pid = std::to_string(child.pid);
        run_to_end({"sh", "-c",
                    "w=$(xdotool search --sync --onlyvisible --pid " + pid +
                        " | head -n1) && xdotool mousemove --window \"$w\" 624 148 click 1"},
                   env);
        drain(child.out, buf, Clock::now() + 8s);
        // Connected means the system proxy switched on (in the scratch GSettings key file).
        std::ifstream keyfile(dir / "config" / "glib-2.0" / "settings" / "keyfile");
        const std::string keys((std::istreambuf_iterator<char>(keyfile)), std::istreambuf_iterator<char>());
        out->connected = keys.find("mode='manual'") != std::string::npos;
        if (!out->connected) std::printf("  %s: the connection did not come up\n", subject.name.c_str());
    }
    if (out && opt.long_span > 0ms) {
        long_run(child, buf, opt, display);
    } else if (out) {
        drain(child.out, buf, Clock::now() + opt.idle);
        const TreeReading tree = read_tree(child.pid);
        double pss = 0;
        for (int p = 0; p < kParts; ++p) {
            out->pss_parts[p] = tree.pss_kib[p] / 1024.0;
            pss += out->pss_parts[p];
        }
        out->pss_mib = pss;
        out->pss_native_mib = out->pss_parts[Native];
        out->pss_web_mib = out->pss_parts[Web];
        out->pss_network_mib = out->pss_parts[Network];
        out->private_mib = tree.private_kib / 1024.0;
        out->cpu_shown_parts = cpu_percent(child, buf, opt.cpu);
        out->cpu_shown = sum(out->cpu_shown_parts);
        if (request_close(child.pid, display)) {
            drain(child.out, buf, Clock::now() + 1s);  // the page hears of it and settles
            out->cpu_hidden_parts = cpu_percent(child, buf, opt.hidden);
            out->cpu_hidden = sum(out->cpu_hidden_parts);
        }
    }
    if (child.pid > 0) {
        kill(child.pid, SIGTERM);
        waitpid(child.pid, nullptr, 0);
        close(child.out);
    }
    fs::remove_all(dir);
    return out;
}

struct Stats {
    double min = NAN, median = NAN, max = NAN;
};

Stats stats(std::vector<double> v) {
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    const double med = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    return {v.front(), med, v.back()};
}

std::chrono::milliseconds seconds_arg(const char* text) {
    return std::chrono::milliseconds(static_cast<long long>(std::atof(text) * 1000));
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    std::vector<std::string> variant;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--smoke") {
            opt = {1, false, 1s, 2s, 2s};
        } else if (a == "--no-connected") {
            opt.connected = false;
        } else if (a == "--runs" && next) {
            opt.runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--idle" && next) {
            opt.idle = seconds_arg(argv[++i]);
        } else if (a == "--cpu" && next) {
            opt.cpu = seconds_arg(argv[++i]);
        } else if (a == "--hidden" && next) {
            opt.hidden = seconds_arg(argv[++i]);
        } else if (a == "--long" && next) {
            opt.long_span = seconds_arg(argv[++i]);
        } else if (a == "--every" && next) {
            opt.every = std::max<std::chrono::milliseconds>(1s, seconds_arg(argv[++i]));
        } else if (a == "--child-log" && next) {
            g_child_log = std::fopen(argv[++i], "w");
        } else if (a == "--long-hidden") {
            opt.long_hidden = true;
        } else if (a == "--work") {
            opt.work = true;
        } else if (a == "--variant" && next && std::strchr(next, '=') != nullptr) {
            variant.push_back(argv[++i]);
        } else if (std::atoi(a.c_str()) > 0) {
            opt.runs = std::atoi(a.c_str());  // the older form: bench_startup RUNS
        } else {
            std::printf(
                "usage: bench_startup [--runs N] [--idle S] [--cpu S] [--hidden S] [--work] [--no-connected] "
                "[--variant NAME=VALUE]... | --long S [--every S] [--long-hidden] | --smoke [--child-log FILE]\n");
            return 0;
        }
    }

    // The bare page renders as the application does: the application turns compositing off when
    // there is no GPU (and leaves the user's own setting alone).
    std::vector<std::string> bare_env;
    if (std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE") == nullptr) {
        bool gpu = false;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/dev/dri", ec))
            gpu = gpu || entry.path().filename().string().rfind("renderD", 0) == 0;
        if (!gpu) bare_env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
    }
    const fs::path tavrel = fs::path(TAVREL_BUILD_DIR) / "tavrel";
    std::vector<Subject> subjects = {{"bare page", fs::path(TAVREL_BUILD_DIR) / "bench_bare_page", {}, bare_env}};
    for (const auto& program : {subjects[0].program, tavrel}) {
        if (!fs::exists(program)) {
            std::printf("bench_startup: %s is not built\n", program.c_str());
            return 0;
        }
    }
    // The connected screen needs a core beside the application, as scripts/screenshot-connected
    // puts it: the stand-in.
    if (std::error_code ec; !fs::exists(fs::path(TAVREL_BUILD_DIR) / "mihomo", ec))
        fs::create_symlink("standin-core/mihomo", fs::path(TAVREL_BUILD_DIR) / "mihomo", ec);

    std::vector<std::string> base_env = environment_without(
        {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "DBUS_SESSION_BUS_ADDRESS", "TAVREL_LOG", "XDG_CURRENT_DESKTOP"});
    Child xvfb;
    std::string display = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
    if (display.empty()) {
        base_env = environment_without({"XDG_DATA_HOME", "XDG_CONFIG_HOME", "DBUS_SESSION_BUS_ADDRESS", "TAVREL_LOG",
                                        "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP"});
        xvfb = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, base_env, 3);
        std::string buf;
        auto number = read_line(xvfb.out, buf, Clock::now() + 10s);
        if (xvfb.pid < 0 || !number) {
            std::printf("bench_startup: no display and no Xvfb\n");
            return 0;
        }
        display = ":" + *number;
        base_env.push_back("DISPLAY=" + display);
    }
    Child bus = spawn({"dbus-daemon", "--session", "--nofork", "--print-address"}, base_env, STDOUT_FILENO);
    if (bus.pid > 0) {
        std::string buf;
        if (auto address = read_line(bus.out, buf, Clock::now() + 10s))
            base_env.push_back("DBUS_SESSION_BUS_ADDRESS=" + *address);
    }

    // The stand-in panel, for the whole bench: the sign-in's remote configuration and the account.
    Child panel;
    const fs::path panel_program = fs::path(TAVREL_BUILD_DIR) / "standin-panel" / "tavrel-standin-panel";
    if (fs::exists(panel_program)) {
        panel = spawn({panel_program.string(), "--port", "0", "--quiet"}, base_env, STDOUT_FILENO);
        std::string buf;
        while (auto line = read_line(panel.out, buf, Clock::now() + 10s)) {
            if (line->rfind("listening on ", 0) == 0) {
                g_panel = line->substr(13);
                break;
            }
        }
    }
    if (g_panel.empty()) {
        std::printf("bench_startup: no stand-in panel; the application starts without --links\n");
        subjects.push_back({"Tavrel", tavrel, {}, {}, ScreenKind::SignIn});
    } else {
        const std::vector<std::string> links = {"--links", g_panel + "/oss/config"};
        subjects.push_back({"sign-in", tavrel, {}, {}, ScreenKind::SignIn, links});
        if (!variant.empty()) {
            std::string name = "sign-in";
            for (const auto& v : variant) name += " " + v;
            subjects.push_back({name, tavrel, {}, variant, ScreenKind::SignIn, links});
        }
        if (opt.connected) subjects.push_back({"connected", tavrel, {}, {}, ScreenKind::Connected, links});
    }
    if (opt.long_span > 0ms) {
        if (g_panel.empty()) {
            std::printf("bench_startup: the long run needs the stand-in panel\n");
        } else {
            std::printf("bench_startup: the connected dashboard over %.0f s\n", opt.long_span.count() / 1000.0);
            Subject connected{"connected", tavrel, {}, {}, ScreenKind::Connected, {"--links", g_panel + "/oss/config"}};
            if (!measure(connected, base_env, opt, display)) std::printf("  the page never showed its version\n");
        }
        for (Child* c : {&panel, &bus, &xvfb}) {
            if (c->pid > 0) {
                kill(c->pid, SIGTERM);
                waitpid(c->pid, nullptr, 0);
            }
        }
        return 0;
    }

    std::printf("bench_startup: %d alternating runs; PSS after %.0f s idle, CPU over %.0f s shown and %.0f s hidden\n",
                opt.runs, opt.idle.count() / 1000.0, opt.cpu.count() / 1000.0, opt.hidden.count() / 1000.0);
    for (int i = 0; i < opt.runs; ++i) {
        for (auto& subject : subjects) {
            auto s = measure(subject, base_env, opt, display);
            if (!s) {
                std::printf("  run %d %-9s: the page never showed its version\n", i + 1, subject.name.c_str());
                continue;
            }
            std::printf(
                "  run %d %-9s: first paint %5.0f ms, version shown %5.0f ms, script work %5.0f ms, "
                "PSS %6.1f MiB, private %6.1f MiB, CPU shown %5.2f %%, hidden %5.2f %%\n",
                i + 1, subject.name.c_str(), s->first_paint_ms, s->version_ms, s->work_ms, s->pss_mib, s->private_mib,
                s->cpu_shown, s->cpu_hidden);
            std::printf("      PSS MiB: %s; CPU shown: %s; hidden: %s\n", by_part(s->pss_parts, "%.1f").c_str(),
                        by_part(s->cpu_shown_parts, "%.2f").c_str(), by_part(s->cpu_hidden_parts, "%.2f").c_str());
            std::fflush(stdout);
            subject.samples.push_back(*s);
        }
    }

    struct Metric {
        const char* name;
        const char* unit;
        double Sample::*field;
    };
    const Metric metrics[] = {{"exec to first paint", "ms", &Sample::first_paint_ms},
                              {"exec to version shown", "ms", &Sample::version_ms},
                              {"script work after start", "ms", &Sample::work_ms},
                              {"PSS after idle, all processes", "MiB", &Sample::pss_mib},
                              {"  of it the program", "MiB", &Sample::pss_native_mib},
                              {"  of it web processes", "MiB", &Sample::pss_web_mib},
                              {"  of it network processes", "MiB", &Sample::pss_network_mib},
                              {"private memory, all processes", "MiB", &Sample::private_mib},
                              {"idle CPU, window shown", "%", &Sample::cpu_shown},
                              {"idle CPU, window hidden", "%", &Sample::cpu_hidden}};
    std::printf("\n%-32s", "min / median / max");
    for (const auto& subject : subjects) std::printf(" %-26s", subject.name.c_str());
    std::printf(" ratio of medians to the bare page\n");
    for (const auto& m : metrics) {
        std::vector<Stats> st;
        for (const auto& subject : subjects) {
            std::vector<double> v;
            for (const auto& s : subject.samples) v.push_back(s.*m.field);
            st.push_back(stats(v));
        }
        auto cell = [&](const Stats& s) {
            char text[64];
            const int prec = std::strcmp(m.unit, "%") == 0 ? 2 : std::strcmp(m.unit, "MiB") == 0 ? 1 : 0;
            std::snprintf(text, sizeof text, "%.*f / %.*f / %.*f %s", prec, s.min, prec, s.median, prec, s.max, m.unit);
            return std::string(text);
        };
        std::printf("%-32s", m.name);
        for (const auto& one : st) std::printf(" %-26s", cell(one).c_str());
        for (std::size_t k = 1; k < st.size(); ++k) {
            if (st[0].median > 0) {
                std::printf(" %.2f", st[k].median / st[0].median);
            } else {
                std::printf(" -");
            }
            if (std::strcmp(m.unit, "MiB") == 0) std::printf(" (%+.1f MiB)", st[k].median - st[0].median);
        }
        std::printf("\n");
    }

    for (Child* c : {&panel, &bus, &xvfb}) {
        if (c->pid > 0) {
            kill(c->pid, SIGTERM);
            waitpid(c->pid, nullptr, 0);
        }
    }
    return 0;
}
