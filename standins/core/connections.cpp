/*
 * Keeps the table of open proxied connections and the byte counters read by the controller's
 * connection and traffic routes. An entry lives in a map for lookup by id and in a vector for
 * opening order, and one mutex guards both. Byte counts bypass that mutex through atomics, so
 * relays never wait for a snapshot. A periodic tick turns the growing totals into rates, and the
 * close calls run their callbacks only after releasing the lock.
 */
#include "connections.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>

#include <fmt/format.h>

namespace tavrel::standins::core {

// The id must not be in use already: the map and the order list have to hold the same ids, because
// the snapshot looks up each listed id with at(), which throws on a missing one.
void ConnectionTracker::add(const std::shared_ptr<TrackedConnection>& connection) {
    std::lock_guard lock(mutex_);
    open_[connection->id] = connection;
    order_.push_back(connection->id);
}

// The order list is searched only if the map held the id, so removing an unknown or already
// removed id does nothing.
void ConnectionTracker::remove(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (open_.erase(id) > 0) order_.erase(std::find(order_.begin(), order_.end(), id));
}

// Adds to the connection and to the process-wide total without the mutex; the total keeps these
// bytes after the connection is removed.
void ConnectionTracker::count_upload(TrackedConnection& connection, std::uint64_t bytes) {
    connection.upload += bytes;
    upload_total_ += bytes;
}

void ConnectionTracker::count_download(TrackedConnection& connection, std::uint64_t bytes) {
    connection.download += bytes;
    download_total_ += bytes;
}

// Entries are copied under the lock, while the totals are read after it, so they can already
// include bytes that the listed connections do not show yet.
nlohmann::json ConnectionTracker::snapshot_json() const {
    nlohmann::json list = nlohmann::json::array();
    {
        std::lock_guard lock(mutex_);
        for (const auto& id : order_) {
            const auto& c = *open_.at(id);
            nlohmann::json metadata = {{"network", "tcp"},
                                       {"type", c.type},
                                       {"sourceIP", c.source_ip},
                                       {"destinationIP", c.destination_ip},
                                       {"sourceGeoIP", nullptr},
                                       {"destinationGeoIP", nullptr},
                                       {"sourceIPASN", ""},
                                       {"destinationIPASN", ""},
                                       {"sourcePort", std::to_string(c.source_port)},
                                       {"destinationPort", std::to_string(c.destination_port)},
                                       {"inboundIP", "127.0.0.1"},
                                       {"inboundPort", std::to_string(c.inbound_port)},
                                       {"inboundName", c.inbound_name},
                                       {"inboundUser", c.inbound_user},
                                       {"host", c.host},
                                       {"dnsMode", "normal"},
                                       {"uid", 0},
                                       {"process", ""},
                                       {"processPath", ""},
                                       {"specialProxy", ""},
                                       {"specialRules", ""},
                                       {"remoteDestination", c.remote_destination},
                                       {"dscp", 0},
                                       {"sniffHost", ""}};
            list.push_back({{"id", c.id},
                            {"metadata", std::move(metadata)},
                            {"upload", c.upload.load()},
                            {"download", c.download.load()},
                            {"start", c.start},
                            {"chains", c.chains},
                            {"rule", c.rule},
                            {"rulePayload", c.rule_payload}});
        }
    }
    return {{"downloadTotal", download_total()},
            {"uploadTotal", upload_total()},
            // mihomo's list is a nil slice when nothing is open, written as null.
            {"connections", list.empty() ? nlohmann::json(nullptr) : std::move(list)},
            {"memory", resident_memory()}};
}

// The shared pointer copied under the lock keeps the connection alive if the relay removes it
// meanwhile. True means the id was open, even when it has no close callback.
bool ConnectionTracker::close(const std::string& id) {
    std::shared_ptr<TrackedConnection> connection;
    {
        std::lock_guard lock(mutex_);
        const auto it = open_.find(id);
        if (it == open_.end()) return false;
        connection = it->second;
    }
    // Outside the lock: closing ends the relay, which removes the entry.
    if (connection->close) connection->close();
    return true;
}

// Copies the pointers first, because a callback may lead to remove(), which takes the same mutex
// and changes the map being walked. The result counts the connections found open, with or without
// a callback.
std::size_t ConnectionTracker::close_all() {
    std::vector<std::shared_ptr<TrackedConnection>> all;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, connection] : open_) all.push_back(connection);
    }
    for (const auto& connection : all) {
        if (connection->close) connection->close();
    }
    return all.size();
}

// The first call reports everything since the start. Later ones report the difference: a total
// going from 1000 to 1500 gives a rate of 500.
void ConnectionTracker::tick() {
    const std::uint64_t up = upload_total_.load();
    const std::uint64_t down = download_total_.load();
    std::lock_guard lock(mutex_);
    upload_rate_ = up - last_upload_;
    download_rate_ = down - last_download_;
    last_upload_ = up;
    last_download_ = down;
}

std::uint64_t resident_memory() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    // The second field of statm is the resident size in pages, hence the multiplication: 2500
    // pages of 4096 bytes are 10240000 bytes.
    if (!(statm >> size >> resident)) return 0;
    return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

std::string new_uuid() {
    // One engine per thread, seeded once, so concurrent callers need no lock.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    // The masks clear the version digit and the two variant bits before setting them, so the third
    // group starts with 4 and the fourth with 8, 9, a or b.
    const std::uint64_t hi = (engine() & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;
    const std::uint64_t lo = (engine() & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;
    return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF, hi & 0xFFFF, lo >> 48,
                       lo & 0xFFFFFFFFFFFFULL);
}

}  // namespace tavrel::standins::core
