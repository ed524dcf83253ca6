/*
 * Starts a dbus-daemon on a socket in a temporary folder and answers calls for one object from a
 * thread that owns its own sd-bus connection. The constructor waits for the socket, startService
 * returns once the service's setup has run, and the destructor ends the service before the daemon.
 * The two threads share the atomic stop_, which ends the service loop.
 */
#pragma once

// A private D-Bus daemon for tests, and on it one object served under a well-known name from a
// thread of its own, as a system service (NetworkManager, UPower) answers. Needs libsystemd
// (sd-bus) and dbus-daemon; running() is false without the daemon.
#include <systemd/sd-bus.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

extern char** environ;

class PrivateBus {
public:
    PrivateBus()
    {
        namespace fs = std::filesystem;
        dir_ = fs::temp_directory_path() / ("ondrel-dbus-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        address_ = "unix:path=" + (dir_ / "bus").string();
        std::string addressArgument = "--address=" + address_;
        // With --nofork the daemon stays the spawned process, so daemon_ is the right id to signal
        // and wait for.
        char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"), const_cast<char*>("--nofork"),
                        const_cast<char*>("--nopidfile"), addressArgument.data(),         nullptr};
        if (posix_spawnp(&daemon_, "dbus-daemon", nullptr, nullptr, argv, environ) != 0)
            daemon_ = -1;
        // Waits up to 500 times 10 ms, five seconds, for the socket.
        for (int i = 0; i < 500 && !fs::exists(dir_ / "bus"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    ~PrivateBus()
    {
        stopService();
        // The test matters: kill with -1 would signal every process the user may signal.
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            ::waitpid(daemon_, nullptr, 0);
        }
        std::filesystem::remove_all(dir_);
    }

    bool running() const { return daemon_ > 0 && std::filesystem::exists(dir_ / "bus"); }
    const std::string& address() const { return address_; }

    // Serves `vtable` over `data` at `path` under `interface`, owning the name `service`.
    void startService(const char* service, const char* path, const char* interface, const sd_bus_vtable* vtable,
                      void* data)
    {
        // Call stopService before starting another service, since assigning to a joinable
        // std::thread terminates the program. `vtable` and `data` must live until then; the
        // handlers run on the service thread.
        std::atomic<bool> ready{false};
        stop_ = false;
        service_ = std::thread([=, this, &ready] {
            sd_bus* bus = nullptr;
            sd_bus_slot* slot = nullptr;
            sd_bus_new(&bus);
            sd_bus_set_address(bus, address_.c_str());
            sd_bus_set_bus_client(bus, 1);
            sd_bus_start(bus);
            // The object is added before the name is requested, so whoever finds the name finds
            // the object too.
            sd_bus_add_object_vtable(bus, &slot, path, interface, vtable, data);
            sd_bus_request_name(bus, service, 0);
            ready = true;
            while (!stop_) {
                // A positive result means there may be more to process; the wait comes when
                // nothing is left, and its 20 ms limit bounds how late stop_ is noticed.
                if (sd_bus_process(bus, nullptr) > 0)
                    continue;
                sd_bus_wait(bus, 20'000);
            }
            sd_bus_slot_unref(slot);
            sd_bus_flush_close_unref(bus);
        });
        while (!ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    void stopService()
    {
        stop_ = true;
        if (service_.joinable())
            service_.join();
    }

private:
    std::filesystem::path dir_;
    std::string address_;
    pid_t daemon_ = -1;
    std::thread service_;
    std::atomic<bool> stop_{false};
};
