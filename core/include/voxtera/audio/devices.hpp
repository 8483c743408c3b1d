#pragma once
// Input devices: the list the user chooses from, the lookup of a device by its name and the
// device's default input format.

#include "voxtera/audio/host.hpp"
#include "voxtera/expected.hpp"

#include <optional>
#include <string>
#include <vector>

namespace voxtera::audio::devices {

// Names of the input devices of the system's audio host, in its enumeration order (monitors of
// outputs are not input devices). A device whose name cannot be read is left out. Names are
// valid UTF-8 whatever the server reports (ill-formed bytes become U+FFFD), so they can be stored
// in config.toml and JSON records. When the host cannot enumerate, logs
// "[audio] Failed to enumerate input devices: {}" and gives an empty list. Never fails.
// On the PulseAudio host (defined in the bindings library, core/bindings).
std::vector<std::string> list_input_devices();
std::vector<std::string> list_input_devices(host::AudioHost& host);

// With no name, the default input device. With a name, the first input device whose name equals
// it byte for byte; when there is none (or enumeration fails) logs
// "[audio] Device '{}' not found, using default" and gives the default device.
// nullopt when the system has no default input device.
std::optional<host::Device> find_device(host::AudioHost& host, const std::optional<std::string>& name);

// The device's default input format; on failure "Failed to get default input format: {}".
expected<host::InputFormat, std::string> select_supported_config(host::AudioHost& host, const host::Device& device);

}  // namespace voxtera::audio::devices
