/*
 * Opens and closes this module's own X connections and moves data between byte strings and window
 * properties. Both directions keep 32-bit items as 4 bytes in a string, while Xlib passes them as
 * C longs, so change_property widens them and read_property narrows them again. A property is read
 * in two steps, first its size and then its content, so that too much data is refused before it is
 * transferred. A connection has to be watched from open_display on and be closed through
 * close_display, which ends that watch.
 */
#include "paste/x11_display.hpp"

#include <x11util/errors.hpp>

#include <fmt/format.h>

#include <cstring>

namespace voxtera::paste::x11 {

expected<Display*, std::string> open_display(const std::string& name, std::atomic<bool>* dead_flag) {
    Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (d == nullptr) {
        // XDisplayName gives the name that XOpenDisplay tried, so an empty `name` shows the value
        // of DISPLAY in the message.
        const char* shown = XDisplayName(name.empty() ? nullptr : name.c_str());
        if (shown == nullptr || *shown == '\0') return unexpected("cannot open X display (DISPLAY is not set)");
        return unexpected(fmt::format("cannot open X display \"{}\"", shown));
    }
    // Xlib's error handlers are process-wide and their default ends the process; the shared
    // owner files this connection's errors for take_error and survives its loss.
    x11util::watch(d, dead_flag);
    return d;
}

void close_display(Display* d, bool lost) {
    if (d == nullptr) return;
    x11util::forget(d);
    if (!lost) XCloseDisplay(d);
}

int take_error(Display* d) { return x11util::take_error(d); }

// False makes the server create an atom that does not exist yet, so a name no other program has
// used still gets a usable value.
Atoms::Atoms(Display* d)
    : clipboard(XInternAtom(d, "CLIPBOARD", False)),
      targets(XInternAtom(d, "TARGETS", False)),
      timestamp(XInternAtom(d, "TIMESTAMP", False)),
      multiple(XInternAtom(d, "MULTIPLE", False)),
      incr(XInternAtom(d, "INCR", False)),
      atom(XA_ATOM),
      atom_pair(XInternAtom(d, "ATOM_PAIR", False)),
      integer(XA_INTEGER),
      utf8(XInternAtom(d, "UTF8_STRING", False)),
      stamp(XInternAtom(d, "VOXTERA_TIMESTAMP", False)),
      delete_(XInternAtom(d, "DELETE", False)),
      insert_selection(XInternAtom(d, "INSERT_SELECTION", False)),
      insert_property(XInternAtom(d, "INSERT_PROPERTY", False)),
      save_targets(XInternAtom(d, "SAVE_TARGETS", False)),
      clipboard_manager(XInternAtom(d, "CLIPBOARD_MANAGER", False)),
      save_list(XInternAtom(d, "VOXTERA_SAVE_TARGETS", False)) {}

void change_property(Display* d, Window w, Atom property, Atom type, int format, int mode, const char* bytes,
                     std::size_t size) {
    if (format == 32) {
        // For format 32 Xlib reads an array of C longs, 8 bytes each on 64-bit Linux, so the
        // packed bytes cannot be passed as they are. 12 bytes become 3 longs; bytes past the last
        // whole item are left out.
        std::vector<long> items(size / 4);
        for (std::size_t i = 0; i < items.size(); ++i) {
            std::uint32_t v;
            std::memcpy(&v, bytes + 4 * i, 4);
            items[i] = static_cast<long>(v);
        }
        XChangeProperty(d, w, property, type, 32, mode, reinterpret_cast<const unsigned char*>(items.data()),
                        static_cast<int>(items.size()));
    } else {
        // The count is in items, not bytes: 10 bytes of format 16 are 5 items.
        XChangeProperty(d, w, property, type, format, mode, reinterpret_cast<const unsigned char*>(bytes),
                        static_cast<int>(size / unit_size(format)));
    }
}

expected<Property, std::string> read_property(Display* d, Window w, Atom property, bool remove, std::size_t max_bytes,
                                              bool* too_large) {
    if (too_large) *too_large = false;
    Property p;
    Atom type = None;
    int format = 0;
    unsigned long nitems = 0, after = 0;
    unsigned char* raw = nullptr;
    // Asking for zero length brings no data, but gives the type and, in `after`, the full size in
    // bytes.
    if (XGetWindowProperty(d, w, property, 0, 0, False, AnyPropertyType, &type, &format, &nitems, &after, &raw) !=
        Success) {
        return unexpected("cannot read the clipboard data");
    }
    if (raw) XFree(raw);
    // A missing property is no error: the caller gets a Property whose `exists` is false.
    if (type == None) return p;
    if (after > max_bytes) {
        // Refused data is deleted too when the caller asked for removal, so it does not stay on
        // the window.
        if (remove) XDeleteProperty(d, w, property);
        if (too_large) *too_large = true;
        return unexpected(fmt::format("clipboard data larger than {} bytes", max_bytes));
    }
    raw = nullptr;
    // The length is in 4-byte units, rounded up: 10 bytes ask for 3. The server deletes the
    // property only when the read reaches its end, so this has to cover the whole of it.
    if (XGetWindowProperty(d, w, property, 0, static_cast<long>((after + 3) / 4), remove ? True : False,
                           AnyPropertyType, &type, &format, &nitems, &after, &raw) != Success) {
        return unexpected("cannot read the clipboard data");
    }
    p.exists = type != None;
    p.type = type;
    // Format 0 comes back when the property vanished between the two reads; 8 keeps the field a
    // valid format.
    p.format = format == 0 ? 8 : format;
    if (raw) {
        if (format == 32) {
            p.data.resize(nitems * 4);
            const long* items = reinterpret_cast<const long*>(raw);
            for (unsigned long i = 0; i < nitems; ++i) {
                const auto v = static_cast<std::uint32_t>(items[i]);
                std::memcpy(p.data.data() + 4 * i, &v, 4);
            }
        } else {
            p.data.assign(reinterpret_cast<const char*>(raw), nitems * unit_size(format));
        }
        XFree(raw);
    }
    return p;
}

std::vector<Atom> atoms_of(const std::string& data) {
    std::vector<Atom> out(data.size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint32_t v;
        std::memcpy(&v, data.data() + 4 * i, 4);
        out[i] = v;
    }
    return out;
}

std::string bytes_of(const std::vector<Atom>& atoms) {
    std::string out;
    out.reserve(atoms.size() * 4);
    for (Atom a : atoms) {
        const auto v = static_cast<std::uint32_t>(a);
        out.append(reinterpret_cast<const char*>(&v), 4);
    }
    return out;
}

std::string atom_name(Display* d, Atom a) {
    if (a == None) return {};
    char* name = XGetAtomName(d, a);
    if (name == nullptr) return {};
    std::string s(name);
    XFree(name);
    return s;
}

}  // namespace voxtera::paste::x11
