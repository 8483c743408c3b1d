/*
 * Supplies the default audio host, engine options and account address; the options are a callable,
 * evaluated at each call, not here.
 */
#include <shell/app_handle.hpp>

#include <voxtera/audio/pulse.hpp>
#include <voxtera/config.hpp>

namespace voxtera::desktop {

Services default_services() {
    Services s;
    s.audio_host = audio::host::default_host();
    s.engine_options = [] { return dictation::default_engine_options(); };
    s.account_base_url = config::default_endpoint_url();
    return s;
}

}  // namespace voxtera::desktop
