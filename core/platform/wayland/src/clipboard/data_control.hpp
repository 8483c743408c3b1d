#pragma once
// The two data control protocols (ext_data_control_v1 and wlr_data_control_unstable_v1) have the
// same requests and events in the same order with the same arguments; only their interface names
// differ. The clipboard speaks to either through the interfaces of the one the compositor offers.

#include <wayland-client.h>

#include <cstdint>
#include <string_view>

namespace voxtera::paste::wayland::dc {

struct Protocol {
    std::string_view manager_name;
    const wl_interface* manager;
    const wl_interface* device;
    const wl_interface* source;
    const wl_interface* offer;
    std::uint32_t known_version;  // the highest version whose requests and events we know
};

// ext_data_control_manager_v1 first: the standard one, the only one of newer compositors.
const Protocol& ext_protocol();
const Protocol& wlr_protocol();

// Requests, by their position in each interface.
wl_proxy* create_data_source(wl_proxy* manager, const Protocol& p);
wl_proxy* get_data_device(wl_proxy* manager, const Protocol& p, wl_proxy* seat);
void destroy_manager(wl_proxy* manager);
void set_selection(wl_proxy* device, wl_proxy* source);  // source may be null: clears it
void destroy_device(wl_proxy* device);
void offer_type(wl_proxy* source, const char* mime);
void destroy_source(wl_proxy* source);
void receive(wl_proxy* offer, const char* mime, int fd);
void destroy_offer(wl_proxy* offer);

// Events, in their order.
struct DeviceListener {
    void (*data_offer)(void* data, wl_proxy* device, wl_proxy* offer);
    void (*selection)(void* data, wl_proxy* device, wl_proxy* offer);  // offer may be null
    void (*finished)(void* data, wl_proxy* device);
    void (*primary_selection)(void* data, wl_proxy* device, wl_proxy* offer);
};
struct SourceListener {
    void (*send)(void* data, wl_proxy* source, const char* mime, int fd);
    void (*cancelled)(void* data, wl_proxy* source);
};
struct OfferListener {
    void (*offer)(void* data, wl_proxy* offer, const char* mime);
};

template <typename Listener>
int add_listener(wl_proxy* proxy, const Listener* listener, void* data) {
    return wl_proxy_add_listener(proxy, reinterpret_cast<void (**)(void)>(const_cast<Listener*>(listener)), data);
}

}  // namespace voxtera::paste::wayland::dc
