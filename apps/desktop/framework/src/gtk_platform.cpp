/*
 * Builds the set of desktop services for the GTK platform from the application context and the
 * start-up options, and hands them out together as one Platform.
 */
#include <framework/gtk_platform.hpp>

namespace voxtera::framework {

// The policy callback keeps a reference to context, so context must outlive this object. Of the
// update endpoints the first is used; with none, the updater gets an empty string.
GtkPlatform::GtkPlatform(const AppContext& context, Options o)
    : windows_(
          main_, *context.assets, [&context](std::string_view nonce) { return context.csp(nonce); }, o.data_dir),
      autostart_(context.identifier, context.product_name, o.executable.string()),
      process_(o.argv, o.executable),
      pool_(4),
      opener_("xdg-open", o.opened_programs),
      updater_(UpdaterSettings{context.update_endpoints.empty() ? std::string{} : context.update_endpoints.front(),
                               context.update_pubkey,
                               context.version,
                               o.executable,
                               o.build_tree.empty() ? std::filesystem::path(build_settings().build_tree) : o.build_tree,
                               60,
                               {}}) {}

Platform GtkPlatform::platform() {
    return Platform{main_,    windows_, tray_,   shortcuts_,     keys_,   autostart_,
                    process_, pool_,    opener_, accessibility_, updater_};
}

}  // namespace voxtera::framework
