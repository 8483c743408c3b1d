// The desktop session's capabilities, asked of the Wayland family's probes.

#include "voxtera/desktop_session.hpp"
#include "voxtera/wayland/probe.hpp"

namespace voxtera::desktop_session {

Capabilities probe_capabilities(SessionKind session, const SessionEnv& env, bool xwayland,
                                std::chrono::milliseconds limit) {
    Capabilities caps;
    caps.xwayland = xwayland;
    if (session != SessionKind::Wayland) return caps;
    wayland::probe_compositor(env.wayland_display.value_or(""), limit, caps);
    wayland::probe_portals("", limit, caps);
    return caps;
}

}  // namespace voxtera::desktop_session
