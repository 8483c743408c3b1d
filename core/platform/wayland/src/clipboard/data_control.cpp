/*
 * Sends the data control requests as marshalled calls on plain wl_proxy objects, so one set of
 * functions serves whichever protocol the compositor offers. The caller picks a Protocol table,
 * binds its manager, and creates the device and the sources from that; offers arrive through the
 * device's events. Each opcode must match the position of its request in the interface, since the
 * number alone says which request is sent. Each destroy function also frees the client's proxy,
 * which must not be used afterwards.
 */
#include "clipboard/data_control.hpp"

#include "ext-data-control-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace voxtera::paste::wayland::dc {

namespace {

// Opcodes of the requests (the same in both protocols).
constexpr std::uint32_t kManagerCreateDataSource = 0;
constexpr std::uint32_t kManagerGetDataDevice = 1;
constexpr std::uint32_t kManagerDestroy = 2;
constexpr std::uint32_t kDeviceSetSelection = 0;
constexpr std::uint32_t kDeviceDestroy = 1;
constexpr std::uint32_t kSourceOffer = 0;
constexpr std::uint32_t kSourceDestroy = 1;
constexpr std::uint32_t kOfferReceive = 0;
constexpr std::uint32_t kOfferDestroy = 1;

// Each request passes the version of its own proxy, so a source or device gets the version its
// manager was bound with.
std::uint32_t version_of(wl_proxy* p) { return wl_proxy_get_version(p); }

}  // namespace

const Protocol& ext_protocol() {
    static const Protocol p{"ext_data_control_manager_v1",         &ext_data_control_manager_v1_interface,
                            &ext_data_control_device_v1_interface, &ext_data_control_source_v1_interface,
                            &ext_data_control_offer_v1_interface,  1};
    return p;
}

const Protocol& wlr_protocol() {
    static const Protocol p{"zwlr_data_control_manager_v1",         &zwlr_data_control_manager_v1_interface,
                            &zwlr_data_control_device_v1_interface, &zwlr_data_control_source_v1_interface,
                            &zwlr_data_control_offer_v1_interface,  2};
    return p;
}

// The nullptr holds the place of the new object's id, which libwayland fills in.
wl_proxy* create_data_source(wl_proxy* manager, const Protocol& p) {
    return wl_proxy_marshal_flags(manager, kManagerCreateDataSource, p.source, version_of(manager), 0, nullptr);
}

wl_proxy* get_data_device(wl_proxy* manager, const Protocol& p, wl_proxy* seat) {
    return wl_proxy_marshal_flags(manager, kManagerGetDataDevice, p.device, version_of(manager), 0, nullptr, seat);
}

void destroy_manager(wl_proxy* manager) {
    wl_proxy_marshal_flags(manager, kManagerDestroy, nullptr, version_of(manager), WL_MARSHAL_FLAG_DESTROY);
}

void set_selection(wl_proxy* device, wl_proxy* source) {
    wl_proxy_marshal_flags(device, kDeviceSetSelection, nullptr, version_of(device), 0, source);
}

void destroy_device(wl_proxy* device) {
    wl_proxy_marshal_flags(device, kDeviceDestroy, nullptr, version_of(device), WL_MARSHAL_FLAG_DESTROY);
}

void offer_type(wl_proxy* source, const char* mime) {
    wl_proxy_marshal_flags(source, kSourceOffer, nullptr, version_of(source), 0, mime);
}

void destroy_source(wl_proxy* source) {
    wl_proxy_marshal_flags(source, kSourceDestroy, nullptr, version_of(source), WL_MARSHAL_FLAG_DESTROY);
}

// libwayland duplicates `fd` while marshalling, so the caller still owns its descriptor and must
// close it.
void receive(wl_proxy* offer, const char* mime, int fd) {
    wl_proxy_marshal_flags(offer, kOfferReceive, nullptr, version_of(offer), 0, mime, fd);
}

void destroy_offer(wl_proxy* offer) {
    wl_proxy_marshal_flags(offer, kOfferDestroy, nullptr, version_of(offer), WL_MARSHAL_FLAG_DESTROY);
}

}  // namespace voxtera::paste::wayland::dc
