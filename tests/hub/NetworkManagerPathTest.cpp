#include "hub/NetworkManagerPath.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// A private D-Bus daemon, and on it an object that answers as NetworkManager does for the two
// properties the client reads.
class PrivateBus {
public:
    PrivateBus()
    {
        dir_ = fs::temp_directory_path() / ("hub-dbus-" + std::to_string(::getpid()));
        // A socket file left by an earlier process with the same id would end the wait below too
        // early.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        address_ = "unix:path=" + (dir_ / "bus").string();
        std::string addressArgument = "--address=" + address_;
        // --nofork keeps the daemon a direct child, so daemon_ is the process to signal and wait
        // for.
        char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"), const_cast<char*>("--nofork"),
                        const_cast<char*>("--nopidfile"), addressArgument.data(),         nullptr};
        if (posix_spawnp(&daemon_, "dbus-daemon", nullptr, nullptr, argv, environ) != 0)
            daemon_ = -1;
        // Waits up to about 5 s (500 times 10 ms) for the socket, which appears once the daemon
        // listens.
        for (int i = 0; i < 500 && !fs::exists(dir_ / "bus"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    ~PrivateBus()
    {
        // The thread has to be joined first: it talks to the daemon, and destroying a joinable
        // std::thread ends the process.
        stopNetworkManager();
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            ::waitpid(daemon_, nullptr, 0);
        }
        fs::remove_all(dir_);
    }

    // The socket is checked as well, since a daemon may have been spawned and exited without ever
    // listening.
    bool running() const { return daemon_ > 0 && fs::exists(dir_ / "bus"); }
    const std::string& address() const { return address_; }

    // The connection is created, used and closed on one thread. The call returns once the name has
    // been requested, so the next query can find the service; only then may the local ready flag
    // go out of scope.
    void startNetworkManager()
    {
        std::atomic<bool> ready{false};
        service_ = std::thread([this, &ready] {
            sd_bus* bus = nullptr;
            sd_bus_slot* slot = nullptr;
            sd_bus_new(&bus);
            sd_bus_set_address(bus, address_.c_str());
            // Makes sd_bus_start introduce itself to the daemon, which a connection to an address
            // set by hand does not do otherwise.
            sd_bus_set_bus_client(bus, 1);
            sd_bus_start(bus);
            // The object is added before the name is requested, so nobody finds the name without
            // the object.
            sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager",
                                     vtable, &state);
            sd_bus_request_name(bus, "org.freedesktop.NetworkManager", 0);
            ready = true;
            while (!stop_) {
                if (sd_bus_process(bus, nullptr) > 0)
                    continue;
                // Waits only when nothing is left to process, and at most 20 ms, so that stop_ is
                // noticed soon.
                sd_bus_wait(bus, 20'000);
            }
            sd_bus_slot_unref(slot);
            sd_bus_flush_close_unref(bus);
        });
        while (!ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    void stopNetworkManager()
    {
        // stop_ is not set back, so one PrivateBus serves one start. The joinable check covers a
        // bus whose service was never started.
        stop_ = true;
        if (service_.joinable())
            service_.join();
    }

    struct State {
        uint32_t connectivity = 4;
        uint32_t metered = 2;
    };
    State state;

private:
    static const sd_bus_vtable vtable[];

    fs::path dir_;
    std::string address_;
    pid_t daemon_ = -1;
    std::thread service_;
    std::atomic<bool> stop_{false};
};

// With no getter, sd-bus reads the value straight from the state at the given offset. "u" means an
// unsigned 32-bit number, so the fields must stay uint32_t.
const sd_bus_vtable PrivateBus::vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Connectivity", "u", nullptr, offsetof(PrivateBus::State, connectivity), 0),
    SD_BUS_PROPERTY("Metered", "u", nullptr, offsetof(PrivateBus::State, metered), 0),
    SD_BUS_VTABLE_END,
};

TEST(NetworkManagerPath, ReadsConnectivityAndMeteredOverDBus)
{
    PrivateBus bus;
    if (!bus.running())
        GTEST_SKIP() << "dbus-daemon is not available";

    // The same object is used before and after the service appears, so an early failure must not
    // stick.
    hub::NetworkManagerPath path(bus.address());
    const auto absent = path.current();
    EXPECT_TRUE(absent.reachable) << "without NetworkManager the network counts as reachable";
    EXPECT_FALSE(absent.metered);

    bus.startNetworkManager();
    struct Case {
        uint32_t connectivity, metered;
        bool reachable, isMetered;
    };
    const Case cases[] = {
        {4, 2, true, false},  // full, not metered
        {4, 1, true, true},  // metered
        {4, 3, true, true},  // guessed metered (a phone hotspot)
        {4, 4, true, false},  // guessed not metered
        {1, 0, false, false},  // no connectivity
        {0, 0, true, false},  // NetworkManager cannot tell: try the hub
        {3, 2, true, false},  // limited: the hub may still answer; the local copy is the fallback
    };
    for (const auto& c : cases) {
        bus.state.connectivity = c.connectivity;
        bus.state.metered = c.metered;
        const auto status = path.current();
        EXPECT_EQ(status.reachable, c.reachable) << c.connectivity << "/" << c.metered;
        EXPECT_EQ(status.metered, c.isMetered) << c.connectivity << "/" << c.metered;
    }
}

TEST(NetworkManagerPath, NoBusCountsAsReachable)
{
    const auto status = hub::NetworkManagerPath("unix:path=/nonexistent/hub-test-bus").current();
    EXPECT_TRUE(status.reachable);
    EXPECT_FALSE(status.metered);
}

}  // namespace
