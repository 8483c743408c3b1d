/*
 * Connects WebKit's custom scheme handling to the asset server. Registration hands WebKit a
 * callback carrying a plain pointer to the server, and each request then passes through an origin
 * check, a lookup by path and a reply. A lookup status other than 200 becomes a GError, so the
 * page sees a failed load and not an HTTP error page. A successful body is streamed from memory
 * with its type and policy headers.
 */
#include "gtk_asset_scheme.hpp"

#include <framework/app_config.hpp>

#include <string>

namespace voxtera::framework {

void register_asset_scheme(WebKitWebContext* context, AssetServer& server) {
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    std::string scheme(page_scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(
        context, scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer p) { serve_page_request(*static_cast<AssetServer*>(p), request); },
        &server, nullptr);
}

void serve_page_request(AssetServer& server, WebKitURISchemeRequest* request) {
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::string origin_slash = std::string(page_origin) + "/";
    if (uri != page_origin && !uri.starts_with(origin_slash)) {
        GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown address %s", uri.c_str());
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    // The path keeps its leading slash, and the bare origin maps to "/".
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
    // WebKit can read the stream after this function returns, when `served` is gone, so the stream
    // gets its own copy and releases it with g_free.
    gpointer bytes = g_memdup2(served.body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    std::string type = served.content_type;
    // Text types gain a charset, so "text/html" becomes "text/html; charset=utf-8", while
    // "image/png" stays as it is.
    if (type.starts_with("text/") || type == "application/json" || type == "image/svg+xml") type += "; charset=utf-8";
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    if (!served.csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", served.csp.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The response takes ownership of the headers, so they are not released here, unlike the
    // response and stream below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace voxtera::framework
