#pragma once
// Runs a test step as a second local user. Permission bits do not stop root, so when the tests
// run as root the step runs as `nobody`; otherwise it runs as the test's own user, whom the
// test then stops with permission bits alone.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace voxtera::testutil {

inline constexpr uid_t kNobody = 65534;

bool running_as_root();

// What the step's child process gave back.
struct StepResult {
    bool exited = false;  // ended by itself, not by a signal
    int status = -1;      // its exit status
    std::string output;   // the text the step wrote to its `out`
};

// Runs `step` in a child process (as `nobody` under root) and waits for it. The step returns
// its exit status and may hand back a text through `out`. Only for tests without threads of
// their own running at that moment.
StepResult run_as_other_user(const std::function<int(std::string& out)>& step);

// Lets the other user reach `dir`: under root it is handed to `nobody`, and every folder from
// `from` (one of its parents) down to it is opened to others for passing through (0755).
// Nothing is done when the tests do not run as root.
void give_to_other_user(const std::filesystem::path& dir, const std::filesystem::path& from);

}  // namespace voxtera::testutil
