// Built twice against the engine's session code, with the ONNX Runtime library path pointing
// at nothing and at a library that is too old; both must end in an ONNX Runtime error, not a
// crash. The expected start of the message comes in EXPECTED_MESSAGE.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillon/execution.hpp"

namespace {

TEST(OnnxRuntimeLibrary, UnusableLibraryIsAnOnnxRuntimeError) {
    for (int attempt = 0; attempt < 2; ++attempt) {  // a failure is not cached
        auto session = quillon::execution::ModelConfig{}.build_session("/nonexistent/encoder.onnx");
        ASSERT_FALSE(session.has_value());
        EXPECT_EQ(session.error().kind(), quillon::Error::Kind::OnnxRuntime);
        EXPECT_THAT(session.error().display(), ::testing::StartsWith(EXPECTED_MESSAGE));
    }
}

}  // namespace
