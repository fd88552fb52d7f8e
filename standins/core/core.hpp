#pragma once
// The running stand-in: its configuration (as loaded, reloaded and patched), the proxy model,
// the connection tracker, the inbound ports and the controller.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "connections.hpp"
#include "delay.hpp"
#include "model.hpp"

namespace tavrel::standins::core {

class Controller;
class ProxyListener;

class Core {
public:
    Core(std::string home_dir, std::string config_path, CoreConfig config);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Opens the proxy ports the configuration names (a port of 0 stays closed, as in mihomo).
    void start_inbounds();
    // Opens the controller on 127.0.0.1 at the configured port; false when it cannot listen.
    bool start_controller();
    // Ends the streams, closes the controller and every port and connection.
    void shutdown();

    const std::string& home_dir() const { return home_dir_; }
    const std::string& config_path() const { return config_path_; }
    std::shared_ptr<ProxyModel> model() const;
    ConnectionTracker& tracker() { return tracker_; }
    std::string secret() const;
    std::string version() const;
    // The request log's path (empty: none) and the 404 switch for unknown connection ids.
    std::string request_log_path() const;
    bool unknown_connection_404() const;
    nlohmann::json configs_json() const;

    // Takes over a newly read configuration (PUT /configs): proxies, groups (keeping the
    // selections that still apply), rules, ports, secret, mode and the scripted knobs.
    void apply(CoreConfig config, bool force);
    // PATCH /configs; false when a value has the wrong type or is not allowed.
    bool patch(const nlohmann::json& body);

    DelayRequest delay_request(const std::string& name, std::string url, std::chrono::milliseconds timeout,
                               ExpectedStatus expected) const;

    // Waits up to `duration`; true once the stand-in is shutting down.
    bool wait_for_stop(std::chrono::milliseconds duration);
    bool stopping() const;

private:
    struct Io;
    void reconcile_inbounds(bool force);
    void run_on_io(const std::function<void()>& task) const;

    std::string home_dir_;
    std::string config_path_;
    mutable std::mutex mutex_;
    CoreConfig config_;
    std::shared_ptr<ProxyModel> model_;
    ConnectionTracker tracker_;
    std::unique_ptr<Io> io_;
    std::unique_ptr<Controller> controller_;

    mutable std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
};

}  // namespace tavrel::standins::core
