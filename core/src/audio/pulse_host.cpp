/*
 * Supplies an audio host without any devices: queries and stream requests fail with an error
 * result and no default device is reported, so callers need no null check on the host.
 */
#include "voxtera/audio/host.hpp"

namespace voxtera::audio::host {
namespace {
class UnavailableHost : public AudioHost {
public:
    std::string name() const override { return "none"; }
    Result<std::vector<Device>> input_devices() override { return fail("no sound server"); }
    std::optional<Device> default_input_device() override { return std::nullopt; }
    Result<InputFormat> default_input_format(const Device&) override { return fail("no sound server"); }
    Result<std::unique_ptr<InputStream>> build_input_stream(const Device&, const InputFormat&,
                                                            ChunkCallback, StreamErrorCallback) override {
        return fail("no sound server");
    }
    Result<std::unique_ptr<OutputStream>> open_default_output(std::uint32_t, std::uint16_t,
                                                              RenderCallback) override {
        return fail("no sound server");
    }
};
}  // namespace
// With this host find_device yields nothing, so open_stream ends with "No input device available"
// before it asks for a format.
std::shared_ptr<AudioHost> default_host() { return std::make_shared<UnavailableHost>(); }
}  // namespace voxtera::audio::host
