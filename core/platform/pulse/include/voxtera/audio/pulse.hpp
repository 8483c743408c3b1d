#pragma once
// The audio host over libpulse (PulseAudio, or PipeWire's PulseAudio server).

#include "voxtera/audio/host.hpp"

#include <memory>

namespace voxtera::audio::host {

// The system's audio host: the process-wide libpulse connection (reconnected when the server
// went away). Shared by reference counting.
std::shared_ptr<AudioHost> default_host();

// A separate libpulse connection with its own main loop, to the server named by the environment
// (PULSE_SERVER) when it first connects.
std::shared_ptr<AudioHost> make_pulse_host();

}  // namespace voxtera::audio::host
