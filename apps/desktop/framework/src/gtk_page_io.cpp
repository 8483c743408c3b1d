#include "gtk_page_io.hpp"

#include <memory>
#include <utility>

namespace voxtera::framework {

void serve_page_request(AssetServer& server, WebKitURISchemeRequest* request) {
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::string origin_slash = std::string(page_origin) + "/";
    if (uri != page_origin && !uri.starts_with(origin_slash)) {
        GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown address %s", uri.c_str());
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    std::string path = uri.size() > page_origin.size() ? uri.substr(page_origin.size()) : "/";
    ServedAsset served = server.serve(path);
    if (served.status != 200) {
        GError* err = g_error_new(G_IO_ERROR, served.status == 403 ? G_IO_ERROR_PERMISSION_DENIED : G_IO_ERROR_FAILED,
                                  "%s", served.body.c_str());
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    gsize size = served.body.size();
    gpointer bytes = g_memdup2(served.body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    std::string type = served.content_type;
    if (type.starts_with("text/") || type == "application/json" || type == "image/svg+xml") type += "; charset=utf-8";
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    if (!served.csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", served.csp.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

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
        auto* data = new std::pair<std::shared_ptr<Pending>, std::string>(std::move(pending), reply_envelope(ok, payload));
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
