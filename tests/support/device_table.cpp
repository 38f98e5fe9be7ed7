// SPDX-License-Identifier: MIT
// The product's device table, as `gpio_demo --list --json` gives it.
#include "device_table.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "child.h"

namespace test_support {

namespace {

// Runs gpio_demo once per program path, parses the JSON table it prints and keeps the result for
// the life of the process. Lookups by name or routine scan that cached table in order and return
// references into it. Whatever leaves a test without a usable answer, such as a failed run, output
// that is no table or an unknown device, ends here: a message on standard error and exit status 2.
[[noreturn]] void give_up(const std::string& why) {
    std::fprintf(stderr, "device table: %s\n", why.c_str());
    std::exit(2);
}

std::vector<ListedDevice> read_table(const std::string& gpio_demo) {
    ChildOptions options;
    options.environment = current_environment();
    options.deadline = std::chrono::seconds(30);
    const ChildResult result = run_child({gpio_demo, "--list", "--json"}, options);
    // With exceptions turned off, text that is no JSON gives a discarded value. That is not an
    // object, so the check below catches it and the message can show the output.
    const nlohmann::json table = nlohmann::json::parse(result.out, nullptr, false);
    if (result.status != 0 || !table.is_object() || !table.contains("devices")) {
        give_up(gpio_demo + " --list --json gave status " + std::to_string(result.status) +
                " and \"" + result.out + result.err + "\"");
    }
    std::vector<ListedDevice> devices;
    for (const nlohmann::json& entry : table["devices"]) {
        ListedDevice device;
        // at() throws when a key is missing, so these fields are required; "active" may be absent
        // and then becomes -1.
        device.name = entry.at("name");
        device.routine = entry.at("routine");
        device.kind = entry.at("kind");
        device.active = entry.value("active", -1);
        for (const nlohmann::json& line : entry.at("lines")) {
            device.lines.push_back({line.at("number"), line.at("role"), line.at("direction")});
        }
        devices.push_back(std::move(device));
    }
    return devices;
}

}  // namespace

// The first line with the role wins when several share it.
int ListedDevice::line(std::string_view role) const {
    for (const ListedLine& listed : lines) {
        if (listed.role == role) {
            return listed.number;
        }
    }
    return -1;
}

std::vector<int> ListedDevice::numbers() const {
    std::vector<int> found;
    found.reserve(lines.size());
    for (const ListedLine& listed : lines) {
        found.push_back(listed.number);
    }
    return found;
}

// The lock is held while the program runs, so a second thread asking for the same path waits for
// the table instead of starting the program again. Map entries do not move when others are added,
// so the returned reference stays valid after the lock is released.
const std::vector<ListedDevice>& listed_devices(const std::string& gpio_demo) {
    static std::mutex mutex;
    static std::map<std::string, std::vector<ListedDevice>> tables;
    std::lock_guard lock(mutex);
    auto found = tables.find(gpio_demo);
    if (found == tables.end()) {
        found = tables.emplace(gpio_demo, read_table(gpio_demo)).first;
    }
    return found->second;
}

const ListedDevice& listed_device(const std::string& gpio_demo, std::string_view name) {
    for (const ListedDevice& device : listed_devices(gpio_demo)) {
        if (device.name == name) {
            return device;
        }
    }
    // give_up does not return, so no value is needed after the loop.
    give_up("no device " + std::string(name) + " in the table of " + gpio_demo);
}

// Several devices may run the same routine; the earliest in the table is returned.
const ListedDevice& device_running(const std::string& gpio_demo, std::string_view routine) {
    for (const ListedDevice& device : listed_devices(gpio_demo)) {
        if (device.routine == routine) {
            return device;
        }
    }
    give_up("no device runs " + std::string(routine) + " in the table of " + gpio_demo);
}

}  // namespace test_support
