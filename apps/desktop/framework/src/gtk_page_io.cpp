#include "gtk_page_io.hpp"

#include <memory>
#include <utility>

namespace voxtera::framework {

std::string script_message_json(JSCValue* value) {
    char* json = jsc_value_to_json(value, 0);
    std::string message = json ? json : "";
    g_free(json);
    return message;
}

Reply reply_to_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    JSCContext* ctx = jsc_value_get_context(value);
    g_object_ref(ctx);
    webkit_script_message_reply_ref(reply);
    // The answer may come from any thread; it is handed back to the page on the main thread.
    struct Pending {
        JSCContext* ctx;
        WebKitScriptMessageReply* reply;
    };
    auto pending = std::shared_ptr<Pending>(new Pending{ctx, reply}, [](Pending* q) {
        // Released on the main thread only (see the sink below).
        webkit_script_message_reply_unref(q->reply);
        g_object_unref(q->ctx);
        delete q;
    });
    return Reply([pending](bool ok, const std::string& payload) mutable {
        auto* data =
            new std::pair<std::shared_ptr<Pending>, std::string>(std::move(pending), reply_envelope(ok, payload));
        g_main_context_invoke(
            nullptr,
            [](gpointer d) -> gboolean {
                auto* item = static_cast<std::pair<std::shared_ptr<Pending>, std::string>*>(d);
                JSCValue* v = jsc_value_new_string(item->first->ctx, item->second.c_str());
                webkit_script_message_reply_return_value(item->first->reply, v);
                g_object_unref(v);
                delete item;
                return G_SOURCE_REMOVE;
            },
            data);
    });
}

}  // namespace voxtera::framework
