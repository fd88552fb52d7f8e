#pragma once
// The open proxied connections with their byte counts, the running totals, and the per-second
// rates that /traffic reports.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel::standins::core {

struct TrackedConnection {
    std::string id;
    std::string type;  // "HTTP", "HTTPS" (CONNECT), "Socks5"
    std::string source_ip;
    std::uint16_t source_port = 0;
    std::string destination_ip;
    std::uint16_t destination_port = 0;
    std::string host;
    std::uint16_t inbound_port = 0;
    std::string inbound_name;
    std::string inbound_user;
    std::string remote_destination;
    std::string start;  // RFC 3339
    std::vector<std::string> chains;
    std::string rule;
    std::string rule_payload;
    std::atomic<std::uint64_t> upload{0};
    std::atomic<std::uint64_t> download{0};
    // Closes both sockets; safe to call from any thread, any number of times.
    std::function<void()> close;
};

class ConnectionTracker {
public:
    void add(const std::shared_ptr<TrackedConnection>& connection);
    void remove(const std::string& id);

    void count_upload(TrackedConnection& connection, std::uint64_t bytes);
    void count_download(TrackedConnection& connection, std::uint64_t bytes);

    nlohmann::json snapshot_json() const;
    bool close(const std::string& id);
    std::size_t close_all();

    std::uint64_t upload_total() const { return upload_total_.load(); }
    std::uint64_t download_total() const { return download_total_.load(); }

    // Called once a second: the bytes since the previous call become the current rates.
    void tick();
    std::uint64_t upload_rate() const { return upload_rate_.load(); }
    std::uint64_t download_rate() const { return download_rate_.load(); }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<TrackedConnection>> open_;
    std::vector<std::string> order_;  // ids in opening order
    std::atomic<std::uint64_t> upload_total_{0};
    std::atomic<std::uint64_t> download_total_{0};
    std::atomic<std::uint64_t> upload_rate_{0};
    std::atomic<std::uint64_t> download_rate_{0};
    std::uint64_t last_upload_ = 0;
    std::uint64_t last_download_ = 0;
};

// The process's resident memory in bytes (0 when it cannot be read).
std::uint64_t resident_memory();

// A random RFC 4122 version-4 identifier, as mihomo names connections.
std::string new_uuid();

}  // namespace tavrel::standins::core
