#pragma once
// A keyboard on a headless mutter for tests, through GNOME's own remote-desktop interface on
// mutter's session bus (org.gnome.Mutter.RemoteDesktop): the user's hands, which a headless
// compositor does not have, pressing keys into whatever window has the focus. Never used by the
// application, which goes through the desktop portal.

#include <cstdint>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace voxtera::portal::testing {

class MutterKeyboard {
public:
    // Opens and starts a remote-desktop session on the bus at `mutter_bus_address`; mutter gives
    // its seat a keyboard at the session's first key, so one Shift press and release is sent
    // at once (windows get the keyboard focus from then on).
    explicit MutterKeyboard(const std::string& mutter_bus_address);
    ~MutterKeyboard();
    MutterKeyboard(const MutterKeyboard&) = delete;
    MutterKeyboard& operator=(const MutterKeyboard&) = delete;

    // Empty when the session runs; else why not.
    const std::string& error() const { return error_; }
    // Presses or releases the key of `keysym`; false (and error() says why) when mutter refused.
    bool key(std::uint32_t keysym, bool pressed);
    // Ctrl+V, as the user presses it.
    bool paste();

private:
    GDBusConnection* connection_ = nullptr;
    std::string session_;
    std::string error_;
};

}  // namespace voxtera::portal::testing
