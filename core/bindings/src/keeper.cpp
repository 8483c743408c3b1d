// The keeper process's entry point: it knows every window system's way of keeping the clipboard.

#include "voxtera/paste/keeper.hpp"
#include "voxtera/paste/wayland.hpp"
#include "voxtera/paste/x11.hpp"

namespace voxtera::paste {

int keep_clipboard_main(int fd) {
    auto kept = read_kept(fd);
    if (!kept) return 2;
    switch (kept->system) {
        case KeptClipboard::System::X11:
            return x11::keep_content(static_cast<unsigned long>(kept->from), std::move(kept->targets));
        case KeptClipboard::System::Wayland: return wayland::keep_content(std::move(kept->targets));
    }
    return 2;
}

}  // namespace voxtera::paste
