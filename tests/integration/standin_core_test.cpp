// The mihomo stand-in as Tavrel meets it: a child process started with -d/-f on a configuration
// file, its controller API (replies, status codes, secret), its mixed proxy port carrying real
// traffic to a local server, its reloads and its scripted exits.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/ports.hpp"
#include "support/standin_core.hpp"
#include "support/temp_env.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Must equal the `secret:` value in standard_config. controller() sends it by default and
// wait_ready relies on it, so a mismatch turns each poll into a 401 and shows up as a readiness
// timeout.
constexpr const char* kSecret = "s3cret";

using tavrel::testing::free_port;
using tavrel::testing::read_text;
using tavrel::testing::standin_core_path;
using tavrel::testing::TempDir;
using tavrel::testing::write_text;

// A local origin server: the destination of proxied requests and of delay tests.
class Origin {
public:
    Origin() {
        server_.Get("/",
                    [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
        server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            // The connection test waits for this body size in the download counter. Response
            // headers count as well, which is why it compares with "at least 200000" and not with
            // equality.
            res.set_content(std::string(200000, 'x'), "application/octet-stream");
        });
        server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.body, "text/plain");
        });
        // Binding is done here and not in the thread, so port() is already valid when the
        // constructor returns. listen_after_bind then blocks in the accept loop, which is why it
        // gets a thread.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~Origin() {
        // stop() makes listen_after_bind return; without it the join would wait forever.
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// The built stand-in as a child process, its output in a file of its temp folder.
class Standin {
public:
    // The configuration is written before the spawn because the child reads it at startup. The
    // constructor does not wait for the child to listen, so callers follow with wait_ready or
    // wait_exit.
    explicit Standin(const std::string& config, std::vector<std::string> extra_args = {}) {
        config_path_ = dir_.path() / "config.yaml";
        write_text(config_path_, config);
        spawn(std::move(extra_args));
    }
    ~Standin() {
        // A child whose status was already collected is left alone, since the system may have
        // given its pid to another process. Otherwise SIGKILL needs no cooperation from the child,
        // and the blocking waitpid reaps it before dir_ is destroyed.
        if (pid_ > 0 && !exit_status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    const fs::path& dir() const { return dir_.path(); }
    // Reads the file anew on each call, so a later call also returns what the child has written
    // since.
    std::string output() const { return read_text(dir_.path() / "output.log"); }

    // The exit status once the process has ended within `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        const auto until = Clock::now() + limit;
        // A child can be reaped only once, so the status is kept: a later call skips the loop and
        // returns the stored value.
        while (!exit_status_) {
            int status = 0;
            // WNOHANG makes this a poll: 0 comes back while the child still runs, its pid once it
            // has ended.
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                // A death by signal is mapped above the normal codes as shells do it: exit code 3
                // stays 3, while SIGKILL (9) becomes 137.
                exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            // The deadline is checked after the poll, so even a limit of 0 ms looks at the child
            // once. ScriptedStartsAndExits uses that to ask whether it is still running.
            if (Clock::now() >= until) break;
            std::this_thread::sleep_for(10ms);
        }
        return exit_status_;
    }

    // Returns at once without waiting for any effect; the tests follow it with wait_exit.
    void signal(int sig) const { kill(pid_, sig); }

private:
    void spawn(std::vector<std::string> extra_args) {
        pid_ = tavrel::testing::spawn_standin_core(dir_.path(), config_path_, dir_.path() / "output.log",
                                                   std::move(extra_args));
        // When this throws from the constructor the destructor does not run, which is fine here
        // because no child exists.
        if (pid_ < 0) throw std::runtime_error("cannot start " + standin_core_path().string());
    }

    TempDir dir_;
    fs::path config_path_;
    // Stays -1 until a spawn succeeds; the destructor takes that as nothing to kill.
    pid_t pid_ = -1;
    // Empty until the child has been reaped. Once it is set, the destructor no longer signals
    // pid_.
    std::optional<int> exit_status_;
};

httplib::Client controller(int port, const std::optional<std::string>& secret = kSecret) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2s);
    client.set_read_timeout(10s);
    if (secret) client.set_default_headers({{"Authorization", "Bearer " + *secret}});
    return client;
}

// Polls GET /version until the controller answers 200.
bool wait_ready(int port, std::chrono::milliseconds limit = 5s) {
    const auto until = Clock::now() + limit;
    auto client = controller(port);
    // Shortened from the 2 s of controller(), so that one stalled connect uses up little of the
    // limit; the never-ready case allows only 300 ms in all.
    client.set_connection_timeout(200ms);
    while (Clock::now() < until) {
        // A refused connection gives an empty result and an early reply may have another status;
        // both just mean another try 20 ms later.
        if (auto res = client.Get("/version"); res && res->status == 200) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Percent-encodes everything but RFC 3986's unreserved characters, as a controller client does.
std::string encode(const std::string& text) {
    std::string out;
    // The unsigned type matters twice: std::isalnum is undefined for negative values, and a
    // sign-extended byte would print as eight hex digits instead of two.
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            // Room for the percent sign, two hex digits and the terminator. A colon (0x3A) becomes
            // %3A and a slash %2F, so a whole URL fits into one query value.
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

// Never throws: a failed request gives null, and a body that is not JSON gives a discarded value.
// Equality and is_object() checks then simply fail, which lets the polling loops use it before the
// server is up.
json body_of(const httplib::Result& res) { return res ? json::parse(res->body, nullptr, false) : json(); }

// A plain TCP client for the proxy handshakes that httplib does not make itself.
class RawSocket {
public:
    explicit RawSocket(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        // Bounds each recv to 5 s. After that recv returns -1, which the read methods take as the
        // end, so a silent peer fails a test instead of hanging it.
        timeval tv{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connect is recorded and not thrown, because some tests only want to know
        // whether a port accepts connections.
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawSocket() { close(fd_); }
    bool connected() const { return connected_; }
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; the default SIGPIPE would
    // end the whole test process.
    void send_all(const std::string& data) const { ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL); }
    // Reads until `marker` has arrived (or the peer closes); what came up to its end.
    std::string read_until(const std::string& marker) {
        char buf[4096];
        // The search runs over everything buffered so far, so a marker split across two recv calls
        // is still found, and one left over from an earlier read needs no recv at all.
        while (data_.find(marker) == std::string::npos) {
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            data_.append(buf, static_cast<std::size_t>(n));
        }
        const auto at = data_.find(marker);
        // Without the marker, everything received is returned, so a failing test shows what did
        // arrive. With it, the cut falls just after the marker: for "\r\n\r\n" the headers come
        // out and any body bytes stay in data_.
        const std::size_t end = at == std::string::npos ? data_.size() : at + marker.size();
        std::string out = data_.substr(0, end);
        data_.erase(0, end);
        return out;
    }
    // For binary replies of known length that have no end marker. The result is shorter than n
    // when the peer closes or the receive timeout passes first.
    std::string read_exact(std::size_t n) {
        char buf[4096];
        while (data_.size() < n) {
            const ssize_t got = recv(fd_, buf, sizeof buf, 0);
            if (got <= 0) break;
            data_.append(buf, static_cast<std::size_t>(got));
        }
        std::string out = data_.substr(0, std::min(n, data_.size()));
        data_.erase(0, out.size());
        return out;
    }
    // Whether the peer closed the connection (reads to the end).
    bool closed_by_peer() {
        char buf[4096];
        // Pending data is read and dropped until recv reports the end of the stream. A negative
        // result, such as a reset or 5 s of silence, counts as not closed.
        for (;;) {
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n == 0) return true;
            if (n < 0) return false;
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    // Bytes received but not yet handed out. read_until and read_exact share it, so they can be
    // mixed on one connection without losing what a recv brought in beyond the current request.
    std::string data_;
};

// The initializers run for each object, so every plain `Ports ports;` picks new numbers. Listing
// the members instead, as in {ports.controller, free_port()}, keeps one port and replaces the
// other.
struct Ports {
    int controller = free_port();
    int mixed = free_port();
};

// Two nodes, a selector, a url-test group, a group whose name needs escaping, and rules.
std::string standard_config(const Ports& ports, const std::string& extra = "") {
    return "mixed-port: " + std::to_string(ports.mixed) +
           "\n"
           "allow-lan: false\n"
           "mode: rule\n"
           "log-level: debug\n"
           "external-controller: 127.0.0.1:" +
           std::to_string(ports.controller) +
           "\n"
           "secret: s3cret\n"
           "unified-delay: true\n"
           "proxies:\n"
           "  - {name: \"HK 01\", type: ss, server: 198.51.100.1, port: 443, cipher: aes-128-gcm, password: x, udp: "
           "true}\n"
           "  - {name: \"JP 02\", type: vmess, server: 198.51.100.2, port: 443, uuid: u, alterId: 0, cipher: auto}\n"
           "  - {name: \"US 03\", type: trojan, server: 198.51.100.3, port: 443, password: x}\n"
           "proxy-groups:\n"
           "  - {name: Proxy, type: select, proxies: [\"HK 01\", \"JP 02\", \"US 03\", DIRECT]}\n"
           "  - {name: Auto, type: url-test, proxies: [\"HK 01\", \"JP 02\"], url: \"http://127.0.0.1:1/\", interval: "
           "300}\n"
           "  - {name: \"A B/C\", type: select, proxies: [\"HK 01\", REJECT]}\n"
           "rules:\n"
           "  - DOMAIN-SUFFIX,example.com,Proxy\n"
           "  - IP-CIDR,127.0.0.0/8,Proxy,no-resolve\n"
           "  - MATCH,DIRECT\n" +
           extra;
}

class StandinCoreTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so a missing binary is reported
    // once by its path and not as a readiness timeout.
    void SetUp() override { ASSERT_TRUE(fs::exists(standin_core_path())) << standin_core_path() << " is not built"; }
};

TEST_F(StandinCoreTest, VersionNamesTheStandinAndTheSecretGuardsEveryRoute) {
    Ports ports;
    Standin standin(standard_config(ports));
    ASSERT_TRUE(wait_ready(ports.controller)) << standin.output();

    const json version = body_of(controller(ports.controller).Get("/version"));
    EXPECT_EQ(version["meta"], true);
    EXPECT_NE(version["version"].get<std::string>().find("standin"), std::string::npos);

    struct Case {
        std::optional<std::string> header;
        int status;
    };
    // The match is exact: the scheme in lower case, a doubled space, a missing token and another
    // scheme with the right secret all give 401.
    const std::vector<Case> cases = {
        {std::nullopt, 401}, {"Bearer wrong", 401}, {"bearer s3cret", 401}, {"Bearer  s3cret", 401},
        {"Bearer", 401},     {"Basic s3cret", 401}, {"Bearer s3cret", 200},
    };
    for (const auto& path : {"/version", "/proxies", "/connections", "/configs", "/rules"}) {
        for (const auto& c : cases) {
            // A plain client and not controller(), whose default Authorization header would be
            // sent along with the one under test.
            httplib::Client client("127.0.0.1", ports.controller);
            httplib::Headers headers;
            if (c.header) headers.emplace("Authorization", *c.header);
            const auto res = client.Get(path, headers);
            ASSERT_TRUE(res) << path;
            EXPECT_EQ(res->status, c.status) << path << " with " << c.header.value_or("no header");
            if (c.status == 401) EXPECT_EQ(body_of(res), json({{"message", "Unauthorized"}}));
        }
    }
    // The log line is checked last, when the answered requests have already shown that the
    // listener is up.
    EXPECT_NE(standin.output().find(
                  "level=info msg=\"RESTful API listening at: 127.0.0.1:" + std::to_string(ports.controller) + "\""),
              std::string::npos);
}

TEST_F(StandinCoreTest, ListsProxiesGroupsAndBuiltinsAsMihomoDoes) {
    Ports ports;
    Standin standin(standard_config(ports));
    ASSERT_TRUE(wait_ready(ports.controller)) << standin.output();
    auto client = controller(ports.controller);

    const json proxies = body_of(client.Get("/proxies"))["proxies"];
    struct Expected {
        const char* name;
        const char* type;
    };
    for (const auto& e : std::vector<Expected>{{"DIRECT", "Direct"},
                                               {"REJECT", "Reject"},
                                               {"REJECT-DROP", "RejectDrop"},
                                               {"PASS", "Pass"},
                                               {"COMPATIBLE", "Compatible"},
                                               {"GLOBAL", "Selector"},
                                               {"HK 01", "Shadowsocks"},
                                               {"JP 02", "Vmess"},
                                               {"US 03", "Trojan"},
                                               {"Proxy", "Selector"},
                                               {"Auto", "URLTest"},
                                               {"A B/C", "Selector"}}) {
        ASSERT_TRUE(proxies.contains(e.name)) << e.name;
        EXPECT_EQ(proxies[e.name]["type"], e.type) << e.name;
        EXPECT_EQ(proxies[e.name]["name"], e.name);
        EXPECT_TRUE(proxies[e.name]["history"].is_array()) << e.name;
    }
    // Five built-ins, GLOBAL, three nodes and three groups make twelve, so the table above is
    // complete and an extra entry would fail here.
    EXPECT_EQ(proxies.size(), 12u);
    // Order counts in this comparison: DIRECT and REJECT, then the nodes, then the groups, each in
    // configuration order. The other built-ins and GLOBAL itself are not members.
    EXPECT_EQ(proxies["GLOBAL"]["all"],
              json({"DIRECT", "REJECT", "HK 01", "JP 02", "US 03", "Proxy", "Auto", "A B/C"}));
    // Nothing has been selected yet, so each selector stands on its first member.
    EXPECT_EQ(proxies["GLOBAL"]["now"], "DIRECT");
    EXPECT_EQ(proxies["Proxy"]["now"], "HK 01");
    EXPECT_EQ(proxies["Proxy"]["all"], json({"HK 01", "JP 02", "US 03", "DIRECT"}));
    EXPECT_FALSE(proxies["HK 01"].contains("all"));
    EXPECT_EQ(proxies["HK 01"]["udp"], true);

    // One proxy by its percent-encoded name; an unknown one is mihomo's 404.
    EXPECT_EQ(body_of(client.Get("/proxies/A%20B%2FC"))["all"], json({"HK 01", "REJECT"}));
    const auto missing = client.Get("/proxies/Nowhere");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(body_of(missing), json({{"message", "Resource not found"}}));

    const json rules = body_of(client.Get("/rules"))["rules"];
    ASSERT_EQ(rules.size(), 3u);
    // The API spells rule types its own way: DOMAIN-SUFFIX in the file comes back as DomainSuffix,
    // and MATCH as Match.
    EXPECT_EQ(rules[0]["type"], "DomainSuffix");
    EXPECT_EQ(rules[0]["payload"], "example.com");
    EXPECT_EQ(rules[0]["proxy"], "Proxy");
    EXPECT_EQ(rules[2]["type"], "Match");
}

TEST_F(StandinCoreTest, SelectingAMemberAnswersLikeMihomo) {
    Ports ports;
    Standin standin(standard_config(ports));
    ASSERT_TRUE(wait_ready(ports.controller)) << standin.output();
    auto client = controller(ports.controller);

    struct Case {
        std::string path;
        std::string body;
        int status;
        std::string message;  // empty for 204
    };
    // The cases run in order against one process, so selections build up. The three refused
    // updates of Proxy come after its accepted one, and the check at the end that it still stands
    // on JP 02 shows they changed nothing.
    const std::vector<Case> cases = {
        {"/proxies/Proxy", R"({"name":"JP 02"})", 204, ""},
        {"/proxies/A%20B%2FC", R"({"name":"REJECT"})", 204, ""},
        {"/proxies/GLOBAL", R"({"name":"Proxy"})", 204, ""},
        {"/proxies/Auto", R"({"name":"JP 02"})", 204, ""},  // mihomo pins a url-test group's member
        {"/proxies/HK%2001", R"({"name":"JP 02"})", 400, "Must be a Selector"},
        {"/proxies/Nowhere", R"({"name":"JP 02"})", 404, "Resource not found"},
        {"/proxies/Proxy", R"({"name":"Nowhere"})", 400, "Selector update error: proxy not exist"},
        {"/proxies/Proxy", R"(not json)", 400, "Body invalid"},
        {"/proxies/Proxy", R"({"other":1})", 400, "Body invalid"},
    };
    for (const auto& c : cases) {
        const auto res = client.Put(c.path, c.body, "application/json");
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, c.status) << c.path << " " << c.body;
        if (c.message.empty()) {
            EXPECT_TRUE(res->body.empty());
        } else {
            EXPECT_EQ(body_of(res), json({{"message", c.message}})) << c.path << " " << c.body;
        }
    }
    const json proxies = body_of(client.Get("/proxies"))["proxies"];
    EXPECT_EQ(proxies["Proxy"]["now"], "JP 02");
    EXPECT_EQ(proxies["A B/C"]["now"], "REJECT");
    EXPECT_EQ(proxies["GLOBAL"]["now"], "Proxy");
    EXPECT_EQ(proxies["Auto"]["now"], "JP 02");
    // A selector only has `now`; a url-test group also reports the pinned member as `fixed`.
    EXPECT_EQ(proxies["Auto"]["fixed"], "JP 02");
}

TEST_F(StandinCoreTest, DelayTestsMeasureARealRequestAndFollowTheScript) {
    Origin origin;
    Ports ports;
    // Nothing listens on this port, so a delay test against it fails with a refused connection,
    // not by running into its timeout.
    const int closed_port = free_port();
    Standin standin(standard_config(ports,
                                    "x-standin:\n"
                                    "  delays: {\"JP 02\": timeout, \"US 03\": error, DIRECT: 150}\n"));
    ASSERT_TRUE(wait_ready(ports.controller)) << standin.output();
    auto client = controller(ports.controller);

    // The target travels as a query value of the controller's own URL, so its colon and slashes
    // are escaped.
    const std::string live = encode(origin.url());
    const std::string dead = encode("http://127.0.0.1:" + std::to_string(closed_port) + "/");
    struct Case {
        std::string name;  // encoded
        std::string url;
        std::string timeout;
        int status;
        std::string message;  // empty: a delay is expected
    };
    // The timeout is text so that an empty one can be sent too. JP 02 is scripted to time out and
    // gets only 300 ms, which keeps that case short.
    const std::vector<Case> cases = {
        {"HK%2001", live, "2000", 200, ""},
        {"Proxy", live, "2000", 200, ""},  // a group answers through its current member
        {"JP%2002", live, "300", 504, "Timeout"},
        {"US%2003", live, "2000", 503, "An error occurred in the delay test"},
        {"HK%2001", dead, "2000", 503, "An error occurred in the delay test"},
        {"REJECT", live, "2000", 503, "An error occurred in the delay test"},
        {"HK%2001", live, "40000", 400, "Body invalid"},
        {"HK%2001", live, "", 400, "Body invalid"},
        {"Nowhere", live, "2000", 404, "Resource not found"},
    };
    for (const auto& c : cases) {
        const std::string path = "/proxies/" + c.name + "/delay?url=" + c.url + "&timeout=" + c.timeout;
        const auto res = client.Get(path);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, c.status) << path;
        if (c.message.empty()) {
            EXPECT_GT(body_of(res)["delay"].get<int>(), 0) << path;
        } else {
            EXPECT_EQ(body_of(res), json({{"message", c.message}})) << path;
        }
    }

    // The scripted extra delay is added to the measured figure.
    const json direct = body_of(client.Get("/proxies/DIRECT/delay?url=" + live + "&timeout=3000"));
    // The scripted 150 ms are a lower bound, because the time of the real request comes on top.
    EXPECT_GE(direct["delay"].get<int>(), 150);

    // Each test leaves a history entry; a failed one records 0.
    const json hk = body_of(client.Get("/proxies/HK%2001"));
    // The two entries come from the live and the dead case. The two requests answered with 400
    // leave none, and neither does the test through Proxy, although HK 01 is its current member.
    ASSERT_EQ(hk["history"].size(), 2u);
    EXPECT_GT(hk["history"][0]["delay"].get<int>(), 0);
    EXPECT_EQ(hk["history"][1]["delay"], 0);
    EXPECT_EQ(hk["alive"], false);

    // A group test answers the members that answered; url-test moves to the fastest.
    const json group = body_of(client.Get("/group/Auto/delay?url=" + live + "&timeout=500"));
    // Auto holds HK 01 and JP 02. HK 01 was last recorded as not alive but reaches the live URL
    // now, while JP 02 still times out by script and is left out of the answer.
    EXPECT_TRUE(group.contains("HK 01"));
    EXPECT_FALSE(group.contains("JP 02"));
    EXPECT_EQ(body_of(client.Get("/proxies/Auto"))["now"], "HK 01");
    const auto not_group = client.Get("/group/HK%2001/delay?url=" + live + "&timeout=500");
    ASSERT_TRUE(not_group);
    // HK 01 exists under /proxies, yet the /group route does not know a plain node.
    EXPECT_EQ(not_group->status, 404);
}

TEST_F(StandinCoreTest, MixedPortCarriesRealTrafficThatConnectionsShow) {
    Origin origin;
    Ports ports;
    Standin standin(standard_config(ports));
    ASSERT_TRUE(wait_ready(ports.controller)) << standin.output();
    auto client = controller(ports.controller);

    // HTTP CONNECT, held open while the controller is asked.
    RawSocket tunnel(ports.mixed);
    ASSERT_TRUE(tunnel.connected());
    const std::string target = "127.0.0.1:" + std::to_string(origin.port());
    tunnel.send_all("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    EXPECT_EQ(tunnel.read_until("\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
    tunnel.send_all("GET /big HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    // Only the headers are taken. The tunnel stays open with the body still arriving, so the
    // connection is listed while the controller is asked.
    const std::string response = tunnel.read_until("\r\n\r\n");
    EXPECT_EQ(response.rfind("HTTP/1.1 200", 0), 0u) << response;

    json snapshot;
    // The counters move as the proxy relays, so the snapshot is repeated until the whole body has
    // been counted or 3 s have passed.
    const auto until = Clock::now() + 3s;
    do {
        snapshot = body_of(client.Get("/connections"));
        // With no open connection the list is null; empty() is true for that too, so [0] is
        // reached only when an entry exists.
        if (!snapshot["connections"].empty() && snapshot["connections"][0]["download"].get<std::uint64_t>() >= 200000) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    } while (Clock::now() < until);
    ASSERT_EQ(snapshot["connections"].size(), 1u) << snapshot.dump();
    // A reference into snapshot, used again for the DELETE below; snapshot must not be reassigned
    // before then, and the later poll fills `after` instead.
    const json& c = snapshot["connections"][0];
    EXPECT_EQ(c["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(c["metadata"]["network"], "tcp");
    EXPECT_EQ(c["metadata"]["type"], "HTTPS");
    EXPECT_EQ(c["metadata"]["sourceIP"], "127.0.0.1");
    EXPECT_EQ(c["metadata"]["destinationIP"], "127.0.0.1");
    EXPECT_EQ(c["metadata"]["destinationPort"], std::to_string(origin.port()));
    EXPECT_TRUE(c["metadata"]["sourcePort"].is_string());
    // The CONNECT target was a numeric address, so there is no host name to report.
    EXPECT_EQ(c["metadata"]["host"], "");
    // The chain starts at the node that carries the traffic and ends at the group the rule named.
    EXPECT_EQ(c["chains"], json({"HK 01", "Proxy"}));
    EXPECT_EQ(c["rule"], "IPCIDR");
    EXPECT_EQ(c["rulePayload"], "127.0.0.0/8");
    EXPECT_GT(c["upload"].get<std::uint64_t>(), 0u);
    EXPECT_GE(c["download"].get<std::uint64_t>(), 200000u);
    EXPECT_TRUE(c["start"].is_string());
    EXPECT_GE(snapshot["downloadTotal"].get<std::uint64_t>(), 200000u);
    EXPECT_GT(snapshot["uploadTotal"].get<std::uint64_t>(), 0u);
    EXPECT_GT(snapshot["memory"].get<std::uint64_t>(), 0u);

    // DELETE closes it for real.
    const auto closed = client.Delete("/connections/" + c["id"].get<std::string>());
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->status, 204);
    // The unread rest of the body is drained first, then the end of the stream must follow.
    EXPECT_TRUE(tunnel.closed_by_peer());

    // Absolute-form HTTP through the proxy, with a request body going upstream.
    httplib::Client via_proxy("127.0.0.1", origin.port());
    via_proxy.set_proxy("127.0.0.1", ports.mixed);
    // These 5000 bytes are counted again further down, where uploadTotal must have grown by at
    // least that much.
    const auto echoed = via_proxy.Post("/echo", std::string(5000, 'u'), "text/plain");
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->status, 200);
    EXPECT_EQ(echoed->body.size(), 5000u);

    // SOCKS5 without authentication, by name.
    RawSocket socks(ports.mixed);
    // The length is given because the bytes include a zero, at which a plain C string would end.
    // They offer SOCKS version 5 with one method, 0 for no authentication.
    socks.send_all(std::string("\x05\x01\x00", 3));
    EXPECT_EQ(socks.read_exact(2), std::string("\x05\x00", 2));
    const std::string host = "localhost";
    // A CONNECT request with address type 3, a domain name: one length byte (9 for localhost), the
    // name, then the port.
    std::string request = std::string("\x05\x01\x00\x03", 4) + static_cast<char>(host.size()) + host;
    // The port goes high byte first: 8080 is 0x1F90 and is sent as 1F, 90.
    request += static_cast<char>(origin.port() >> 8);
    request += static_cast<char>(origin.port() & 0xFF);
    socks.send_all(request);
    EXPECT_EQ(socks.read_exact(2), std::string("\x05\x00", 2));
    // Skips the rest of a ten-byte reply: reserved byte, address type, four address bytes and two
    // port bytes. Left in the buffer, they would precede the HTTP response.
    socks.read_exact(8);
    // `socks` stays open until the test ends, so the origin has to close its side for the
    // connection to leave the list polled below.
    socks.send_all("GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_NE(socks.read_until("hello").find("hello"), std::string::npos);

    // Every connection is gone once closed; the totals only grow.
    const auto settled = Clock::now() + 3s;
    json after;
    do {
        after = body_of(client.Get("/connections"));
        if (after["connections"].empty()) break;
        std::this_thread::sleep_for(20ms);
    } while (Clock::now() < settled);
    EXPECT_TRUE(after["connections"].empty()) << after.dump();
    EXPECT_GE(after["uploadTotal"].get<std::uint64_t>(), snapshot["uploadTotal"].get<std::uint64_t>() + 5000);
    EXPECT_GT(after["downloadTotal"].get<std::uint64_t>(), snapshot["downloadTotal"].get<std::uint64_t>());

    // /traffic streams JSON lines.
    std::string first_line;
    // The stream does not end by itself. Returning false from the receiver cancels it once a
    // newline has arrived; the result is ignored because a cancelled request counts as failed.
    controller(ports.controller).Get("/traffic", [&](const char* data, std::size_t len) {
        first_line.append(data, len);
        return first_line.find('\n') == std::string::npos;
    });
    // A chunk may hold part of a line or more than one, so the text is collected and cut at the
    // first newline before parsing.
    const json traffic = json::parse(first_line.substr(0, first_line.find('\n')), nullptr, false);
    EXPECT_TRUE(traffic.contains("up") && traffic.contains("down")) << first_line;
    EXPECT_NE(standin.output().find("[TCP] 127.0.0.1:"), std::string::npos);
}

TEST_F(StandinCoreTest, ProxyAuthenticationAndTheLoopbackOnlyRule) {
    Origin origin;
    Ports ports;
    Standin standin(standard_config(ports, "authentication: [\"tavrel:pa55\"]\n"));
    ASSERT_TRUE(wait_ready(ports.controller)) << standin.output();

    httplib::Client anonymous("127.0.0.1", origin.port());
    anonymous.set_proxy("127.0.0.1", ports.mixed);
    const auto refused = anonymous.Get("/");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 407);

    httplib::Client user("127.0.0.1", origin.port());
    user.set_proxy("127.0.0.1", ports.mixed);
    user.set_proxy_basic_auth("tavrel", "pa55");
    const auto accepted = user.Get("/");
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->body, "hello");

    struct SocksCase {
        std::string methods;
        std::string auth;  // empty: no sub-negotiation expected
        std::string method_reply;
        std::string auth_reply;
    };
    // Method 2 is user name and password. The 13 bytes are version 1, length 6, the name, length 4
    // and the password. A hex escape swallows all hex digits after it, so a password starting with
    // a digit or a to f would need its literal split after the length byte.
    const std::vector<SocksCase> socks_cases = {
        {std::string("\x05\x01\x00", 3), "", std::string("\x05\xFF", 2), ""},
        {std::string("\x05\x01\x02", 3), std::string("\x01\x06tavrel\x04pa55", 13), std::string("\x05\x02", 2),
         std::string("\x01\x00", 2)},
        {std::string("\x05\x01\x02", 3), std::string("\x01\x06tavrel\x04nope", 13), std::string("\x05\x02", 2),
         std::string("\x01\x01", 2)},
    };
    for (const auto& c : socks_cases) {
        RawSocket socks(ports.mixed);
        socks.send_all(c.methods);
        EXPECT_EQ(socks.read_exact(2), c.method_reply);
        // When the server accepts none of the offered methods, it answers 0xFF and the exchange
        // ends there.
        if (!c.auth.empty()) {
            socks.send_all(c.auth);
            EXPECT_EQ(socks.read_exact(2), c.auth_reply);
        }
    }

    // Destinations off this machine are refused unless the configuration allows them.
    httplib::Client remote("192.0.2.1", 80);
    remote.set_proxy("127.0.0.1", ports.mixed);
    remote.set_proxy_basic_auth("tavrel", "pa55");
    const auto outside = remote.Get("/");
    ASSERT_TRUE(outside);
    EXPECT_EQ(outside->status, 502);
    EXPECT_NE(standin.output().find("allow-remote"), std::string::npos);
}

TEST_F(StandinCoreTest, ReloadAndPatchChangeTheRunningConfiguration) {
    Ports ports;
    Standin standin(standard_config(ports));
    ASSERT_TRUE(wait_ready(ports.controller)) << standin.output();
    auto client = controller(ports.controller);
    // Chosen before any reload and not the group's default, so finding US 03 afterwards proves
    // that the selection was carried over.
    ASSERT_EQ(client.Put("/proxies/Proxy", R"({"name":"US 03"})", "application/json")->status, 204);

    write_text(standin.dir() / "bad.yaml", "proxies: [\n");
    write_text(standin.dir() / "dangling.yaml", "proxy-groups:\n  - {name: G, type: select, proxies: [Ghost]}\n");
    const int new_mixed = free_port();
    // The controller port stays the same so that `client` keeps working across the reload; only
    // the mixed port is new.
    std::string next = standard_config({ports.controller, new_mixed});
    // 10 is the length of "mode: rule"; the replacement may be longer because the string grows.
    next.replace(next.find("mode: rule"), 10, "mode: global");
    // Still inside the rules list, as the generated text ends with it. It makes the rule count go
    // from three to four, which is how the reload is recognised.
    next += "  - DOMAIN,extra.example,DIRECT\n";
    write_text(standin.dir() / "next.yaml", next);

    struct Case {
        std::string target;
        json body;
        int status;
        std::string message_part;
    };
    const std::string dir = standin.dir().string();
    const std::vector<Case> cases = {
        {"/configs?force=true", {{"path", dir + "/bad.yaml"}, {"payload", ""}}, 400, "line"},
        {"/configs", {{"path", dir + "/dangling.yaml"}, {"payload", ""}}, 400, "'Ghost' not found"},
        {"/configs", {{"path", dir + "/missing.yaml"}, {"payload", ""}}, 400, "missing.yaml"},
        {"/configs", {{"path", "relative.yaml"}, {"payload", ""}}, 400, "path is not a absolute path"},
        {"/configs", {{"path", "/etc/hostname"}, {"payload", ""}}, 400, "path is not subpath of home directory"},
        {"/configs", {{"path", 7}}, 400, "Body invalid"},
        {"/configs?force=true", {{"path", dir + "/next.yaml"}, {"payload", ""}}, 204, ""},
    };
    for (const auto& c : cases) {
        const auto res = client.Put(c.target, c.body.dump(), "application/json");
        ASSERT_TRUE(res) << c.body.dump();
        EXPECT_EQ(res->status, c.status) << c.body.dump();
        // A 204 has no body, so there is no message to look into.
        if (c.status != 204) {
            EXPECT_NE(body_of(res)["message"].get<std::string>().find(c.message_part), std::string::npos) << res->body;
        }
    }
    // The new file is in force; the selection survived; the proxy moved to the new port.
    const json configs = body_of(client.Get("/configs"));
    EXPECT_EQ(configs["mode"], "global");
    EXPECT_EQ(configs["mixed-port"], new_mixed);
    EXPECT_EQ(body_of(client.Get("/rules"))["rules"].size(), 4u);
    EXPECT_EQ(body_of(client.Get("/proxies/Proxy"))["now"], "US 03");
    EXPECT_TRUE(RawSocket(new_mixed).connected());

    struct Patch {
        json body;
        int status;
        std::string mode;
    };
    // The last column is the mode after the request: "Direct" is accepted and reported in lower
    // case, and both refused patches leave it in place.
    for (const auto& p : std::vector<Patch>{{{{"mode", "Direct"}}, 204, "direct"},
                                            {{{"mode", "sideways"}}, 400, "direct"},
                                            {{{"mode", 3}}, 400, "direct"},
                                            {{{"mode", "rule"}, {"log-level", "warning"}}, 204, "rule"}}) {
        const auto res = client.Patch("/configs", p.body.dump(), "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, p.status) << p.body.dump();
        EXPECT_EQ(body_of(client.Get("/configs"))["mode"], p.mode) << p.body.dump();
    }
}

TEST_F(StandinCoreTest, ScriptedStartsAndExits) {
    {
        Ports ports;
        Standin standin(standard_config(ports, "x-standin: {exit-after-ms: 100, exit-code: 3}\n"));
        // wait_ready is not used here: with an exit scripted after 100 ms, the process could be
        // gone before a poll reaches it.
        EXPECT_EQ(standin.wait_exit(5s), 3);
        EXPECT_NE(standin.output().find("exiting with code 3"), std::string::npos);
    }
    {
        Ports ports;
        // Taken before the spawn, so process startup is included. Only the lower bound is checked,
        // which a slow machine cannot break.
        const auto started = Clock::now();
        Standin standin(standard_config(ports, "x-standin: {start-delay-ms: 300}\n"));
        ASSERT_TRUE(wait_ready(ports.controller)) << standin.output();
        EXPECT_GE(Clock::now() - started, 300ms);
    }
    {
        Ports ports;
        Standin standin(standard_config(ports, "x-standin: {never-ready: true}\n"));
        EXPECT_FALSE(wait_ready(ports.controller, 300ms));
        // Tells a core that runs without answering from one that has ended, which wait_ready alone
        // cannot do.
        EXPECT_FALSE(standin.wait_exit(0ms).has_value());
        standin.signal(SIGTERM);
        EXPECT_EQ(standin.wait_exit(5s), 0);
    }
    {
        Ports ports;
        // No controller is configured, so the exit code and the output are the only evidence.
        Standin standin("mixed-port: 1\nproxies:\n  - {name: X, type: teleport}\n");
        EXPECT_EQ(standin.wait_exit(5s), 1);
        EXPECT_NE(
            standin.output().find("level=fatal msg=\"Parse config error: proxy 0: unsupport proxy type: teleport\""),
            std::string::npos)
            << standin.output();
    }
}

TEST_F(StandinCoreTest, StopsCleanlyOnSigtermAndSigint) {
    for (const int sig : {SIGTERM, SIGINT}) {
        Origin origin;
        Ports ports;
        Standin standin(standard_config(ports));
        ASSERT_TRUE(wait_ready(ports.controller)) << standin.output();
        // An open proxied connection does not hold the exit back.
        RawSocket tunnel(ports.mixed);
        tunnel.send_all("CONNECT 127.0.0.1:" + std::to_string(origin.port()) + " HTTP/1.1\r\n\r\n");
        // Waits for the proxy's answer, so that the tunnel is really open when the signal is sent.
        tunnel.read_until("\r\n\r\n");
        const auto asked = Clock::now();
        standin.signal(sig);
        // An unhandled signal would give 143 for SIGTERM or 130 for SIGINT, so 0 shows that the
        // process handled it and exited by itself.
        EXPECT_EQ(standin.wait_exit(5s), 0) << sig;
        EXPECT_LT(Clock::now() - asked, 2s) << sig;
    }
}

TEST_F(StandinCoreTest, CommandLineVersionAndTest) {
    TempDir dir;
    write_text(dir.path() / "good.yaml", "mixed-port: 7890\nrules: [\"MATCH,DIRECT\"]\n");
    write_text(dir.path() / "bad.yaml", "rules: [\"MATCH,Nowhere\"]\n");
    struct Case {
        std::string args;
        int status;
        std::string output_part;
    };
    const std::string d = dir.path().string();
    const std::vector<Case> cases = {
        {"-v", 0, "Mihomo Meta"},
        {"-d " + d + " -f " + d + "/good.yaml -t", 0, "test is successful"},
        {"-d " + d + " -f " + d + "/bad.yaml -t", 1, "proxy [Nowhere] not found"},
        {"-unknown", 2, "flag provided but not defined"},
    };
    for (const auto& c : cases) {
        // popen captures standard output only; the redirection brings the error messages into the
        // same text.
        const std::string command = standin_core_path().string() + " " + c.args + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string out;
        char buf[512];
        while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
        // pclose waits for the command and returns a wait status, from which WEXITSTATUS takes the
        // exit code.
        const int status = pclose(pipe);
        EXPECT_EQ(WEXITSTATUS(status), c.status) << c.args << "\n" << out;
        EXPECT_NE(out.find(c.output_part), std::string::npos) << c.args << "\n" << out;
    }
}

TEST_F(StandinCoreTest, AnswersAsMihomoWhereTheyOnceDiffered) {
    Ports ports;
    // Both members of Auto are scripted to fail, each in its own way, so the group test below has
    // no member left that answers.
    Standin standin(standard_config(ports, "x-standin:\n  delays: {\"HK 01\": timeout, \"JP 02\": error}\n"));
    ASSERT_TRUE(wait_ready(ports.controller)) << standin.output();
    auto client = controller(ports.controller);

    // Nothing open: mihomo writes its empty list as null.
    EXPECT_TRUE(body_of(client.Get("/connections"))["connections"].is_null());
    // A group whose every member fails: 504 with mihomo's message.
    const auto all_failed = client.Get("/group/Auto/delay?url=http%3A%2F%2F127.0.0.1%3A1%2F&timeout=300");
    ASSERT_TRUE(all_failed);
    EXPECT_EQ(all_failed->status, 504);
    EXPECT_EQ(body_of(all_failed), json({{"message", "get delay: all proxies timeout"}}));
    // DELETE of an unknown connection is 204, as in mihomo.
    EXPECT_EQ(client.Delete("/connections/no-such-id")->status, 204);

    // A non-forced reload keeps the listeners; no reload changes the secret.
    std::string next = standard_config({ports.controller, free_port()});
    // Both texts are 14 characters long, so only the secret differs in place.
    next.replace(next.find("secret: s3cret"), 14, "secret: other!");
    write_text(standin.dir() / "next.yaml", next);
    const json body = {{"path", (standin.dir() / "next.yaml").string()}, {"payload", ""}};
    ASSERT_EQ(client.Put("/configs", body.dump(), "application/json")->status, 204);
    // The file names a different mixed port, yet the running one is still reported and still
    // accepts connections.
    EXPECT_EQ(body_of(client.Get("/configs"))["mixed-port"], ports.mixed);
    EXPECT_TRUE(RawSocket(ports.mixed).connected());
    // Sent with the original secret after a reload whose file contains another one, so the 204 is
    // itself the proof.
    ASSERT_EQ(client.Put("/configs?force=true", body.dump(), "application/json")->status, 204)
        << "the old secret still opens the controller";
}

TEST_F(StandinCoreTest, KeptAliveConnectionsAreAnsweredAtOnceAndThePortIsNotShared) {
    Ports ports;
    Standin standin(standard_config(ports));
    ASSERT_TRUE(wait_ready(ports.controller)) << standin.output();
    auto client = controller(ports.controller);
    client.set_keep_alive(true);
    // Opens the connection outside the timed part, so the loop measures only requests on a
    // connection that already exists.
    ASSERT_TRUE(client.Get("/version"));
    const auto started = Clock::now();
    for (int i = 0; i < 20; ++i) ASSERT_EQ(client.Get("/version")->status, 200);
    // With Nagle's delay each answer on a kept-alive connection waited about 40 ms.
    EXPECT_LT(Clock::now() - started, 400ms);

    // A second core on the same controller port cannot listen there.
    Standin second(standard_config({ports.controller, free_port()}));
    const auto until = Clock::now() + 5s;
    // wait_ready cannot be used for the second core, because the first one would answer on the
    // shared port. Its own log is watched instead.
    while (Clock::now() < until && second.output().find("Initial configuration complete") == std::string::npos) {
        std::this_thread::sleep_for(20ms);
    }
    // Gives a listen error that is logged after the awaited line time to reach the file.
    std::this_thread::sleep_for(100ms);
    EXPECT_NE(second.output().find("External controller listen error"), std::string::npos) << second.output();
}

TEST_F(StandinCoreTest, TheRequestLogAndTheUnknownConnectionSwitch) {
    Ports ports;
    Standin standin(
        standard_config(ports, "x-standin:\n  request-log: requests.log\n  unknown-connection-404: true\n"));
    ASSERT_TRUE(wait_ready(ports.controller)) << standin.output();
    auto client = controller(ports.controller);
    const auto missing = client.Delete("/connections/no-such-id");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    ASSERT_EQ(client.Put("/proxies/A%20B%2FC", R"({"name":"REJECT"})", "application/json")->status, 204);
    // A request's line is written once its answer is out.
    std::string log;
    // Waits up to about 1 s for the line of the PUT, which was the last request sent.
    for (int i = 0; i < 100 && log.find("PUT /proxies/") == std::string::npos; ++i) {
        std::this_thread::sleep_for(10ms);
        log = read_text(standin.dir() / "requests.log");
    }
    EXPECT_NE(log.find("DELETE /connections/no-such-id 404\n"), std::string::npos) << log;
    // The path is logged as it was received, with its percent escapes.
    EXPECT_NE(log.find("PUT /proxies/A%20B%2FC 204\n"), std::string::npos) << log;
}

// As mihomo without CAP_NET_ADMIN: the TUN listener's error is logged, the core runs on, and its
// configuration reports TUN off, at start and when a patch asks for it. Run as the user nobody when
// this test is root (as in CI), since root has the right.
TEST(StandinCoreWithoutTheRight, TunFailsAsInMihomoAndTheCoreRunsOn) {
    TempDir dir("tavrel-standin-tun");
    ::chmod(dir.path().c_str(), 0777);
    const int controller = free_port();
    const fs::path config = dir.path() / "config.yaml";
    write_text(config, "mixed-port: " + std::to_string(free_port()) + "\nexternal-controller: 127.0.0.1:" +
                           std::to_string(controller) + "\nsecret: s\ntun:\n  enable: true\n  stack: system\n");
    std::vector<std::string> args;
    // setpriv drops the root user, group and supplementary groups, then runs the rest of the list.
    // The full path is needed because posix_spawn does not search PATH. The folder was opened to
    // everyone so that this user can work in it.
    if (::geteuid() == 0) args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    for (const std::string a :
         {standin_core_path().string(), std::string("-d"), dir.path().string(), std::string("-f"), config.string()})
        args.push_back(a);
    const fs::path output = dir.path() / "output.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The order of the two actions matters: standard error copies whatever standard output is at
    // that moment, so the file must be opened first.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must be complete by now; a later
    // push_back could move them. The list ends with a null pointer, as posix_spawn requires.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number itself, with 0 for success. The child gets this
    // process's environment through environ.
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    httplib::Client client("127.0.0.1", controller);
    // This configuration has the secret "s", so wait_ready, which sends kSecret, would not get its
    // 200 here.
    client.set_bearer_token_auth("s");
    json configs;
    // Polls until the controller answers with a JSON object, for up to 500 tries with 10 ms
    // between them; a refused connection leaves null and counts as not yet.
    for (int i = 0; i < 500 && !configs.is_object(); ++i) {
        configs = body_of(client.Get("/configs"));
        if (!configs.is_object()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(configs.is_object()) << read_text(output);
    EXPECT_EQ(configs["tun"]["enable"], false);
    const std::string refused = "Start TUN listening error: configure tun interface: operation not permitted";
    EXPECT_NE(read_text(output).find(refused), std::string::npos) << read_text(output);

    auto patched = client.Patch("/configs", R"({"tun":{"enable":true}})", "application/json");
    ASSERT_TRUE(patched);
    EXPECT_EQ(patched->status, 204);
    // The patch is accepted with 204 although TUN cannot start, so the configuration is read again
    // to see the actual state.
    EXPECT_EQ(body_of(client.Get("/configs"))["tun"]["enable"], false);
    // 0 means the child is still running; had it ended, its pid would come back.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "the core ended";
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

}  // namespace
