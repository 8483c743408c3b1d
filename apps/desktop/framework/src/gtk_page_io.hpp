#pragma once
// What passes between the shell and a page in a WebKitGTK view: the page's script messages with
// their answers (the built-in pages' scheme is in gtk_asset_scheme.hpp).

#include <framework/app_config.hpp>
#include <framework/assets.hpp>
#include <framework/bridge.hpp>

#include <webkit2/webkit2.h>

#include <string>

namespace voxtera::framework {

// The message a page sent, as JSON text.
std::string script_message_json(JSCValue* value);
// The reply to a page's message: it may be answered from any thread and reaches the page on the
// main thread.
Reply reply_to_script_message(JSCValue* value, WebKitScriptMessageReply* reply);

}  // namespace voxtera::framework
