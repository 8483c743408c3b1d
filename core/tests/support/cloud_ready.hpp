#pragma once
// Waits until a FakeCloud's server loop answers, so that destroying it right away cannot race
// the loop's start (a stop that comes before the loop runs would leave it waiting for ever).
// Sends one GET "/__ready"; tests that count requests look at their own paths only.

#include "fake_cloud.hpp"

#include <httplib.h>

#include <chrono>
#include <thread>

namespace voxtera::testutil {

inline void wait_until_serving(FakeCloud& cloud) {
    httplib::Client client("127.0.0.1", cloud.port());
    client.set_connection_timeout(std::chrono::seconds(1));
    for (int i = 0; i < 200; ++i) {
        if (client.Get("/__ready")) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace voxtera::testutil
