/*
 * Lists input devices and resolves a configured name to a device and its default format. Names are
 * compared and returned in decoded form, so a name taken from the list can be found again later
 * even if the raw one was not valid UTF-8.
 */
#include "voxtera/audio/devices.hpp"

#include "voxtera/log.hpp"
#include "voxtera/text.hpp"

namespace voxtera::audio::devices {

namespace {

// Device names end up in config.toml and JSON records: make them valid UTF-8 whatever the
// server reported.
std::optional<host::Device> readable(host::Device device) {
    if (!device.name) return device;
    device.name = text::decode_lossy(*device.name);
    return device;
}

}  // namespace

// A failed enumeration is logged and gives an empty list; devices without a name are skipped.
std::vector<std::string> list_input_devices(host::AudioHost& host) {
    auto devices = host.input_devices();
    if (!devices) {
        log::line("[audio] Failed to enumerate input devices: {}", devices.error());
        return {};
    }
    std::vector<std::string> names;
    names.reserve(devices->size());
    for (auto& device : *devices) {
        if (device.name) names.push_back(text::decode_lossy(*device.name));
    }
    return names;
}

// The first device with a matching name wins. A failed enumeration is treated like a missing name:
// both fall back to the default device, and nullopt means there is none.
std::optional<host::Device> find_device(host::AudioHost& host, const std::optional<std::string>& name) {
    if (!name) {
        auto device = host.default_input_device();
        return device ? readable(std::move(*device)) : std::nullopt;
    }
    auto devices = host.input_devices();
    if (devices) {
        for (auto& device : *devices) {
            if (device.name && text::decode_lossy(*device.name) == *name) {
                return readable(std::move(device));
            }
        }
    }
    log::line("[audio] Device '{}' not found, using default", *name);
    auto device = host.default_input_device();
    return device ? readable(std::move(*device)) : std::nullopt;
}

expected<host::InputFormat, std::string> select_supported_config(host::AudioHost& host, const host::Device& device) {
    auto format = host.default_input_format(device);
    if (!format) return unexpected("Failed to get default input format: " + format.error());
    return format;
}

}  // namespace voxtera::audio::devices
