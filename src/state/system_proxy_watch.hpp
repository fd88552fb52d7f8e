#pragma once
// Whether Tavrel has the system proxy on, and where it points, for the parts that follow it (the
// in-app browser sends its pages through the same proxy). The system-proxy switch publishes each
// change it makes; followers hear the current value at once and every change after.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace tavrel::state {

struct SystemProxyState {
    bool enabled = false;
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    bool operator==(const SystemProxyState&) const = default;
};

class SystemProxyWatch {
public:
    using Listener = std::function<void(const SystemProxyState&)>;

    SystemProxyState current() const {
        std::lock_guard lock(mutex_);
        return state_;
    }

    // Called by the switch after it changed the system proxy. Listeners run on the calling thread,
    // in subscription order, outside the lock; an unchanged state notifies no one.
    void publish(SystemProxyState s) {
        std::map<std::uint64_t, Listener> listeners;
        {
            std::lock_guard lock(mutex_);
            if (s == state_) return;
            state_ = s;
            listeners = listeners_;
        }
        for (auto& [id, l] : listeners) l(s);
    }

    // The listener hears the current state before this returns.
    std::uint64_t subscribe(Listener l) {
        SystemProxyState now;
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex_);
            id = next_id_++;
            listeners_.emplace(id, l);
            now = state_;
        }
        l(now);
        return id;
    }

    void unsubscribe(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        listeners_.erase(id);
    }

private:
    mutable std::mutex mutex_;
    SystemProxyState state_;
    std::map<std::uint64_t, Listener> listeners_;
    std::uint64_t next_id_ = 1;
};

}  // namespace tavrel::state
