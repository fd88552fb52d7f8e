// The stand-in V2Board panel: serves the panel API, the subscription, a "pay" page and the
// remote-configuration link server on 127.0.0.1, from the demo data built into it (or a file),
// and prints its address on standard output once it listens. Stops on SIGTERM or SIGINT.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "panel.hpp"
#include "server.hpp"

namespace panel = tavrel::standins::panel;

// A const object at namespace scope has internal linkage unless it is declared extern, so the
// defining file has to say extern as well. The text is the JSON that main parses when --data is
// not given.
extern const char* const kTavrelStandinPanelDemoData;

namespace {

constexpr const char* kUsage =
    "usage: tavrel-standin-panel [--port N] [--data FILE] [--publish URL[,URL...]] [--delay-ms N]\n"
    "                            [--session-rejection 401|403] [--giftcard present|absent] [--quiet]\n"
    "  --port N            listen on 127.0.0.1:N (default 0: the system picks)\n"
    "  --data FILE         demo data (default: the demo.json built into the program)\n"
    "  --publish URLS      panel base addresses named by the published remote configuration\n"
    "                      (default: this panel's own address)\n"
    "  --delay-ms N        wait N ms before every /api/v1 reply (a slow panel)\n"
    "  --session-rejection 401|403   status of a rejected sign-in (default 403, as V2Board)\n"
    "  --giftcard present|absent     absent answers /user/redeemgiftcard as V2Board 1.7 (HTML 404)\n"
    "  --quiet             no request lines on standard error\n";

// Drops empty parts: "a,,b," gives {"a", "b"}, and an empty text gives an empty list, which main
// takes to mean this panel's own address.
std::vector<std::string> split_commas(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto comma = s.find(',', start);
        std::string part = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!part.empty()) out.push_back(part);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // Blocked before the listener thread starts, because new threads inherit the signal mask. If a
    // thread had these signals unblocked, SIGTERM would end the process there and never reach the
    // sigwait below.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    // Without this, writing to a connection the client has already closed would kill the whole
    // process.
    signal(SIGPIPE, SIG_IGN);

    panel::ServerOptions options;
    std::string data_file, publish, giftcard = "present";
    int rejection = 403;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Steps i past the option's value, so the loop does not read that value as an option
        // itself. With nothing after the option it ends the program with status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n%s", arg.c_str(), kUsage);
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--port")
            options.port = std::atoi(value().c_str());
        else if (arg == "--data")
            data_file = value();
        else if (arg == "--publish")
            publish = value();
        else if (arg == "--delay-ms")
            options.delay_ms = std::atoll(value().c_str());
        else if (arg == "--session-rejection")
            rejection = std::atoi(value().c_str());
        else if (arg == "--giftcard")
            giftcard = value();
        else if (arg == "--quiet")
            options.log_requests = false;
        else if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            std::fprintf(stderr, "unknown option %s\n%s", arg.c_str(), kUsage);
            return 2;
        }
    }
    // Checked after the loop, so the last use of a repeated option counts. A rejection that is not
    // a number becomes 0 in atoi and is refused here.
    if ((rejection != 401 && rejection != 403) || (giftcard != "present" && giftcard != "absent")) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    std::string text = kTavrelStandinPanelDemoData;
    if (!data_file.empty()) {
        std::ifstream in(data_file, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", data_file.c_str());
            return 1;
        }
        std::stringstream s;
        s << in.rdbuf();
        text = s.str();
    }
    // With exceptions turned off, broken JSON gives a discarded value, which is not an object, so
    // the check below covers syntax errors and wrong top-level types alike.
    const auto demo = panel::ojson::parse(text, nullptr, false);
    if (!demo.is_object()) {
        std::fprintf(stderr, "the demo data is not a JSON object\n");
        return 1;
    }

    panel::Panel state(demo);
    panel::Server server(state, options);
    // Binding comes before the base address is built, since with --port 0 the real port is known
    // only from here on.
    const int port = server.bind();
    if (port <= 0) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", options.port);
        return 1;
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    auto domains = split_commas(publish);
    if (domains.empty()) domains.push_back(base);
    // Both setters run before the listener thread starts, so the first request already sees the
    // chosen domains and knobs.
    state.set_published_domains(domains);
    state.set_startup_knobs(rejection, giftcard == "present");

    std::thread listener([&] { server.listen(); });
    const auto [email, password] = state.demo_account();
    std::printf("listening on %s\n", base.c_str());
    std::printf("demo account: %s %s\n", email.c_str(), password.c_str());
    std::printf("remote configuration: %s/oss/config\n", base.c_str());
    // Standard output is fully buffered when it is a pipe, so without the flush a program waiting
    // for these lines would not see them while the panel runs.
    std::fflush(stdout);

    int sig = 0;
    sigwait(&blocked, &sig);
    // Stopping comes first so that listen can return; join would otherwise wait on a running
    // server. The join is needed too, as destroying a joinable std::thread terminates the process.
    server.stop();
    listener.join();
    return 0;
}
