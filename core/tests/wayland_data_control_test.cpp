// The clipboard speaks both data control protocols through one code path, by the position of
// their requests and events; that holds only while the two descriptions agree message for
// message. The test compositor offers only the wlr one, so the standard one is checked here.

#include "ext-data-control-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

// A message's argument types without the version it appeared in.
std::string args_of(const wl_message& m) {
    std::string_view s = m.signature;
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') s.remove_prefix(1);
    return std::string(s);
}

void expect_same_messages(const wl_message* a, int a_count, const wl_message* b, int b_count) {
    ASSERT_EQ(a_count, b_count);
    for (int i = 0; i < a_count; ++i) {
        EXPECT_STREQ(a[i].name, b[i].name) << i;
        EXPECT_EQ(args_of(a[i]), args_of(b[i])) << a[i].name;
    }
}

}  // namespace

TEST(DataControlProtocols, TheStandardOneMatchesTheWlrootsOneMessageForMessage) {
    struct Pair {
        const wl_interface* ext;
        const wl_interface* wlr;
    };
    const Pair pairs[] = {
        {&ext_data_control_manager_v1_interface, &zwlr_data_control_manager_v1_interface},
        {&ext_data_control_device_v1_interface, &zwlr_data_control_device_v1_interface},
        {&ext_data_control_source_v1_interface, &zwlr_data_control_source_v1_interface},
        {&ext_data_control_offer_v1_interface, &zwlr_data_control_offer_v1_interface},
    };
    for (const auto& p : pairs) {
        SCOPED_TRACE(p.ext->name);
        expect_same_messages(p.ext->methods, p.ext->method_count, p.wlr->methods, p.wlr->method_count);
        expect_same_messages(p.ext->events, p.ext->event_count, p.wlr->events, p.wlr->event_count);
    }
    // The requests the clipboard sends and the events it handles, by position.
    EXPECT_STREQ(ext_data_control_manager_v1_interface.methods[0].name, "create_data_source");
    EXPECT_STREQ(ext_data_control_manager_v1_interface.methods[1].name, "get_data_device");
    EXPECT_STREQ(ext_data_control_device_v1_interface.methods[0].name, "set_selection");
    EXPECT_STREQ(ext_data_control_device_v1_interface.events[1].name, "selection");
    EXPECT_STREQ(ext_data_control_source_v1_interface.events[0].name, "send");
    EXPECT_STREQ(ext_data_control_source_v1_interface.events[1].name, "cancelled");
    EXPECT_STREQ(ext_data_control_offer_v1_interface.methods[0].name, "receive");
}
