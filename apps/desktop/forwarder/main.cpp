// voxtera_hotkey press|release|toggle: the program a desktop's key binding runs. It hands the
// word to the running Voxtera and ends; no toolkit, so it starts in a few milliseconds.
#include <forwarder/forward.hpp>

int main(int argc, char** argv) {
    // The moment the key was bound to: the first thing this launch does.
    const std::uint64_t made = voxtera::forwarder::monotonic_now_ns();
    return voxtera::forwarder::forwarder_main(argc, argv, VOXTERA_APP_IDENTIFIER, made);
}
