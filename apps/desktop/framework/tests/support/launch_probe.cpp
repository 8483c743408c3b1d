// A tiny program launched by the single-instance test: it takes the single-instance lock of
// the identifier it is given and reports its role on standard output.
//   launch_probe <id> wait      primary: waits up to 10 s for a second launch ("activated")
//   launch_probe <id> restart   primary: replaces itself (exec) and takes the lock again
//   launch_probe <id> once      reports the role and ends
#include <framework/desktop.hpp>
#include <framework/fakes.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace fw = voxtera::framework;

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string id = argv[1], mode = argv[2];
    fw::fakes::FakeMainThread main;
    bool activated = false;
    fw::SingleInstance::Role role;
    auto si = fw::SingleInstance::acquire(
        id, main, [&] { activated = true; }, &role);
    if (!si) {
        std::printf("error: %s\n", si.error().c_str());
        return 1;
    }
    std::printf("%s\n", role == fw::SingleInstance::Role::Primary ? "primary" : "secondary");
    std::fflush(stdout);
    if (role != fw::SingleInstance::Role::Primary) return 0;
    if (mode == "wait") {
        for (int i = 0; i < 1000 && !activated; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            main.run_pending();
        }
        std::printf("%s\n", activated ? "activated" : "not activated");
        return activated ? 0 : 1;
    }
    if (mode == "restart") {
        fw::PosixProcess process({argv[0], id, "once"}, fw::current_executable());
        auto restarted = process.restart();
        std::printf("error: %s\n", !restarted ? restarted.error().c_str() : "returned");
        return 1;
    }
    return 0;
}
