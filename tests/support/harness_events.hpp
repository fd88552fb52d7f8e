/*
 * Holds one streaming GET open on a background thread, cuts the incoming bytes into frames and
 * stores each parsed data frame for tests to query by event name. The constructor waits up to ten
 * seconds for the greeting, so that events caused afterwards find the stream already open. A mutex
 * guards the stored events, since the test reads them while the thread appends.
 */
#pragma once
// The harness bridge's event stream (/events), collected on a thread of its own from the moment
// the stream greets until the object is gone. Integration tests only.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "harness_process.hpp"

namespace tavrel::testing {

class HarnessEvents {
public:
    explicit HarnessEvents(const HarnessProcess& h) : client_(h.client()) {
        client_.set_read_timeout(std::chrono::seconds(120));
        std::promise<void> connected;
        auto ready = connected.get_future();
        thread_ = std::thread([this, connected = std::move(connected)]() mutable {
            std::string buffer;
            bool greeted = false;
            client_.Get((std::string("/events?token=") + kHarnessToken).c_str(), [&](const char* data, std::size_t n) {
                buffer.append(data, n);
                // Chunks need not end where frames do: each complete frame, up to a blank line, is
                // taken out and any partial one waits in `buffer` for more data.
                for (std::size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
                    const std::string frame = buffer.substr(0, end);
                    buffer.erase(0, end + 2);
                    // Only the first comment frame fulfils the promise, as setting it twice would
                    // throw; later ones match neither branch and are dropped.
                    if (!greeted && frame.rfind(":", 0) == 0) {
                        greeted = true;
                        connected.set_value();
                    } else if (frame.rfind("data: ", 0) == 0) {
                        std::lock_guard lock(mutex_);
                        events_.push_back(nlohmann::json::parse(frame.substr(6)));
                    }
                }
                return !done_.load();
            });
            // If the request ends without a greeting, this releases the constructor early.
            if (!greeted) connected.set_value();
        });
        ready.wait_for(std::chrono::seconds(10));
    }
    ~HarnessEvents() {
        // The flag makes the receiver refuse further data, and stop() breaks off a read that could
        // otherwise sit idle for 120 seconds and hold up join().
        done_ = true;
        client_.stop();
        thread_.join();
    }
    HarnessEvents(const HarnessEvents&) = delete;
    HarnessEvents& operator=(const HarnessEvents&) = delete;

    // The payloads of the events named `name` so far, oldest first.
    std::vector<nlohmann::json> payloads(const std::string& name) const {
        std::lock_guard lock(mutex_);
        std::vector<nlohmann::json> out;
        for (const auto& e : events_) {
            if (e["event"] == name) out.push_back(e["payload"]);
        }
        return out;
    }
    std::size_t count(const std::string& name) const { return payloads(name).size(); }

private:
    httplib::Client client_;
    std::atomic<bool> done_{false};
    mutable std::mutex mutex_;
    std::vector<nlohmann::json> events_;
    std::thread thread_;
};

}  // namespace tavrel::testing
