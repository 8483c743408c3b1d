#pragma once
// The built-in pages' own scheme on a WebKit context: registered as secure and as allowed for
// cross-origin requests, and its requests answered from the built-in assets.

#include <framework/assets.hpp>

#include <webkit2/webkit2.h>

namespace voxtera::framework {

// Registers the pages' scheme on `context`, answered by `server` (which outlives the context).
void register_asset_scheme(WebKitWebContext* context, AssetServer& server);

// Answers a request of the pages' scheme from the built-in assets.
void serve_page_request(AssetServer& server, WebKitURISchemeRequest* request);

}  // namespace voxtera::framework
