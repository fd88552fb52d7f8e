// Remote-configuration load time: one fast link and three slow ones fetched at once (the answer
// should come in the fast link's time plus a few milliseconds), then a load answered by the
// 300 s cache in the state record. Prints figures; asserts nothing.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "api/oss.hpp"
#include "utils/text.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback HTTP server that answers one path after a fixed delay, on a thread of its own. That
// thread holds `this`, so the object must stay at one address; main therefore keeps each server
// behind a unique_ptr, and the vector can grow without moving it.
struct LinkServer {
    httplib::Server server;
    std::thread thread;
    int port = 0;

    LinkServer(std::string body, std::chrono::milliseconds delay) {
        // Body and delay are captured by value, because the handler runs long after the
        // constructor's parameters are gone.
        server.Get("/oss/config.txt", [body, delay](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(delay);
            res.set_content(body, "text/plain");
        });
        // Binding happens here and not on the thread, so the port is known, and url() valid, once
        // the constructor returns.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::yield();
    }
    ~LinkServer() {
        // stop() makes the listening call return; without it the join would wait forever.
        server.stop();
        thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/oss/config.txt"; }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
    using namespace tavrel;
    // All four servers give the same answer, so the result does not depend on which link wins.
    const std::string copy = utils::base64_encode(
        R"({"domain":["https://panel.example.com","https://panel2.example.com"],"api_path":"api/v1"})");
    constexpr auto kFast = 100ms;
    constexpr auto kSlow = 1500ms;
    constexpr int kRounds = 5;

    std::vector<std::unique_ptr<LinkServer>> servers;
    // The slow links come first and the fast one last: trying them in turn would take 3 × 1500 +
    // 100 = 4600 ms, so a time near 100 ms shows that they are fetched at once.
    for (int i = 0; i < 3; ++i) servers.push_back(std::make_unique<LinkServer>(copy, kSlow));
    servers.push_back(std::make_unique<LinkServer>(copy, kFast));
    std::vector<std::string> links;
    for (const auto& s : servers) links.push_back(s->url());

    const auto dir = std::filesystem::temp_directory_path() / "tavrel-bench-oss";
    std::filesystem::create_directories(dir);
    api::OssClient client;
    client.proxy = utils::ProxyChoice::none();

    double total = 0, worst = 0;
    for (int round = 0; round < kRounds; ++round) {
        config::StateFile state(dir / "state.json");
        const auto start = Clock::now();
        auto config = api::load_oss_config_from(client, links, state, utils::real_clock());
        const double took = ms(Clock::now() - start);
        if (!config.ok()) {
            std::printf("load failed: %s\n", config.error().display().c_str());
            return 1;
        }
        total += took;
        worst = std::max(worst, took);
    }
    std::printf("remote configuration, 1 fast link (%lld ms) + 3 slow (%lld ms), %d rounds:\n",
                static_cast<long long>(kFast.count()), static_cast<long long>(kSlow.count()), kRounds);
    // The last figure is the mean less the fast link's delay: a mean of 104 ms leaves 4 ms of
    // overhead.
    std::printf("  load: mean %.1f ms, worst %.1f ms, over the fast link: mean %.1f ms\n", total / kRounds, worst,
                total / kRounds - static_cast<double>(kFast.count()));

    // One load, not timed, puts a fresh answer in the state record for the loop below, whose calls
    // pass no links.
    config::StateFile state(dir / "state.json");
    (void)api::load_oss_config_from(client, links, state, utils::real_clock());
    constexpr int kHits = 1000;
    const auto start = Clock::now();
    for (int i = 0; i < kHits; ++i) {
        if (!api::load_oss_config(client, state, utils::real_clock()).ok()) return 1;
    }
    // Milliseconds times 1000 over the number of loads gives microseconds each: 50 ms for 1000
    // loads is 50 us.
    std::printf("  cache hit: %.1f us per load (%d loads)\n", ms(Clock::now() - start) * 1000.0 / kHits, kHits);
    std::filesystem::remove_all(dir);
    return 0;
}
