// The reading side of the clipboard service: asks the current owner for its content (on a
// connection of its own, one reader at a time) and hands our content to a clipboard manager.

#include "paste/x11_service.hpp"

#include "voxtera/log.hpp"

#include <fmt/format.h>

#include <cstring>

namespace voxtera::paste::x11 {

namespace {

// Targets that only describe or drive the transfer, never content.
bool is_meta(const Atoms& atoms, Atom a) {
    const Atom meta[] = {atoms.targets,          atoms.timestamp,       atoms.multiple,    atoms.delete_,
                         atoms.insert_selection, atoms.insert_property, atoms.save_targets};
    // None is left out as well, as it names no target that could be asked for.
    return a == None || std::find(std::begin(meta), std::end(meta), a) != std::end(meta);
}

// Each conversion gets the next of a few property names, so that a late answer to an abandoned
// conversion never lands in a newer one.
constexpr std::size_t kPropertyPool = 8;

}  // namespace

// Asking the server for a name costs a round trip, and an atom keeps its name as long as the
// server runs, so each one is asked for once. The lookup goes through the reader connection and
// belongs to the thread that is reading.
const std::string& ClipboardService::Impl::name_of(Atom a) {
    auto it = atom_names.find(a);
    if (it == atom_names.end()) it = atom_names.emplace(a, atom_name(reader, a)).first;
    return it->second;
}

// Our own content while we own the clipboard; nothing otherwise.
std::shared_ptr<const Content> ClipboardService::Impl::own_content() {
    // Both have to agree: the server must name our window as the owner, and `owned` must be set.
    // The lock covers only the copy of the shared pointer, which keeps the content alive for the
    // reader even if the service replaces it meanwhile.
    if (XGetSelectionOwner(reader, atoms->clipboard) != owner_win) return nullptr;
    std::lock_guard lock(mutex);
    return owned ? content : nullptr;
}

bool ClipboardService::Impl::has_owner() { return XGetSelectionOwner(reader, atoms->clipboard) != None; }

// Asks the owner for one target. The first answer must come by `answer_by`; a transfer in pieces
// must be complete by `done_by`. Callers hold reader_mutex, because the window, its event queue
// and the property names serve one conversion at a time.
expected<ClipboardTarget, std::string> ClipboardService::Impl::convert(Atom target, SteadyClock::time_point answer_by,
                                                                       SteadyClock::time_point done_by,
                                                                       std::size_t max_bytes, ConvertFailure* why) {
    ConvertFailure ignored;
    ConvertFailure& failure = why ? *why : ignored;
    failure = ConvertFailure::Nothing;
    auto failed = [&](ConvertFailure kind, std::string text) -> expected<ClipboardTarget, std::string> {
        // A lost connection overrides the failure the caller of this helper saw: a wait that ends
        // because the reader died is reported as Lost, not as TimedOut.
        failure = reader_dead ? ConvertFailure::Lost : kind;
        if (reader_dead) return unexpected(std::string("the connection to the X server was lost"));
        return unexpected(std::move(text));
    };
    if (reader_dead) return failed(ConvertFailure::Lost, {});

    if (properties.empty()) {
        // The names are created at the first conversion and kept for all later ones.
        for (std::size_t i = 0; i < kPropertyPool; ++i) {
            properties.push_back(XInternAtom(reader, fmt::format("VOXTERA_CLIPBOARD_{}", i).c_str(), False));
        }
    }
    // The names are used in turn, so the ninth conversion is the first to use the first name
    // again.
    const Atom prop = properties[next_property++ % properties.size()];
    const Window win = reader_win;

    // Leftovers of an earlier conversion that ran out of time.
    XSync(reader, False);
    XEvent ev;
    // XSync has brought in everything the server sent so far, so both loops empty the queue of old
    // notices. Otherwise an old answer for the same target could be taken for the new one.
    while (XCheckWindowEvent(reader, win, PropertyChangeMask, &ev)) {}
    while (XCheckTypedWindowEvent(reader, win, SelectionNotify, &ev)) {}
    // Removes data a late owner may have left under this name. The notice this causes has the
    // state PropertyDelete, which the wait for pieces below does not match.
    XDeleteProperty(reader, win, prop);
    XConvertSelection(reader, atoms->clipboard, target, prop, win, CurrentTime);
    XFlush(reader);
    if (!wait_event(reader, reader_dead, answer_by, ev, [&](const XEvent& e) {
            // The property is not compared, because a refusal carries None there and would
            // otherwise look like a time-out.
            return e.type == SelectionNotify && e.xselection.requestor == win && e.xselection.target == target;
        })) {
        return failed(ConvertFailure::TimedOut, "the clipboard owner did not answer in time");
    }
    const std::string& name = name_of(target);
    if (ev.xselection.property == None) {
        return failed(ConvertFailure::Refused, fmt::format("the clipboard owner cannot give {}", name));
    }
    bool too_large = false;
    // Reading also deletes the property. For an incremental transfer that deletion is the signal
    // for the owner to send the first piece.
    auto first = read_property(reader, win, prop, true, max_bytes, &too_large);
    if (!first) return failed(too_large ? ConvertFailure::TooLarge : ConvertFailure::Broken, first.error());
    if (!first.value().exists) return failed(ConvertFailure::Refused, fmt::format("no data for {}", name));
    if (first.value().type != atoms->incr) {
        return ClipboardTarget{name, name_of(first.value().type), first.value().format, std::move(first.value().data)};
    }
    // Incremental transfer: the first property holds (a lower bound of) the size; each deletion
    // of the property asks for the next piece; an empty piece ends it.
    if (first.value().format == 32 && first.value().data.size() >= 4) {
        std::uint32_t announced;
        std::memcpy(&announced, first.value().data.data(), 4);
        // Gives up early on a transfer that is announced as too large. As the announced size is
        // only a lower bound, the pieces are measured again as they arrive.
        if (announced > max_bytes) {
            return failed(ConvertFailure::TooLarge, fmt::format("clipboard data larger than {} bytes", max_bytes));
        }
    }
    XFlush(reader);
    ClipboardTarget out{name, {}, 8, {}};
    for (;;) {
        // Only new values count, since our own deletions raise PropertyNotify too. `done_by`
        // limits the whole transfer, so a slow owner does not gain time with each piece.
        if (!wait_event(reader, reader_dead, done_by, ev, [&](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == win && e.xproperty.atom == prop &&
                       e.xproperty.state == PropertyNewValue;
            })) {
            return failed(ConvertFailure::TimedOut,
                          fmt::format("the clipboard owner did not send all of {} in time", name));
        }
        auto chunk =
            read_property(reader, win, prop, true, max_bytes - std::min(max_bytes, out.data.size()), &too_large);
        XFlush(reader);
        if (!chunk) return failed(too_large ? ConvertFailure::TooLarge : ConvertFailure::Broken, chunk.error());
        if (!chunk.value().exists) continue;  // a stale notice
        if (chunk.value().data.empty()) break;
        // Type and format are taken from the first piece that has data; later pieces only add
        // bytes.
        if (out.type.empty()) {
            out.type = name_of(chunk.value().type);
            out.format = chunk.value().format;
        }
        out.data += chunk.value().data;
    }
    // A transfer that ended without data has no type of its own, so it gets the name of the
    // target.
    if (out.type.empty()) out.type = name;
    return out;
}

expected<std::string, std::string> ClipboardService::Impl::read_text() {
    // Held for the whole read, so the conversions of two callers cannot mix on the one reader
    // window.
    std::lock_guard lock(reader_mutex);
    if (reader_dead) return unexpected("the connection to the X server was lost");
    // Our own content is taken from memory; there is no need to ask ourselves through the X
    // server.
    if (auto c = own_content()) {
        if (auto t = text_of(c->targets)) return *t;
        return unexpected("the clipboard holds no text");
    }
    if (!has_owner()) return unexpected("the clipboard is empty");
    const char* names[] = {"UTF8_STRING", "STRING"};
    std::string last = "the clipboard holds no text";
    for (const char* n : names) {
        const auto now = SteadyClock::now();
        ConvertFailure why;
        // The owner has conversion_timeout to begin its answer, and an incremental transfer may go
        // on until save_deadline. Both start anew for the second name.
        auto r = convert(XInternAtom(reader, n, False), now + limits.conversion_timeout, now + limits.save_deadline,
                         limits.max_bytes, &why);
        if (r) {
            if (auto t = text_of({r.value()})) return *t;
            if (r.value().name == kLatin1Target) return unexpected("the clipboard holds no text");
            // UTF8_STRING answered with another type: try STRING.
            continue;
        }
        last = r.error();
        // An owner that timed out is not asked for the second name, which could cost another full
        // wait. A refusal goes on to it, and the last error is the one reported.
        if (why == ConvertFailure::TimedOut || why == ConvertFailure::Lost) break;
    }
    return unexpected(last);
}

// The target names the owner offers (TARGETS), or nothing.
std::optional<std::vector<Atom>> ClipboardService::Impl::offered(ConvertFailure* why) {
    const auto by = SteadyClock::now() + limits.conversion_timeout;
    auto r = convert(atoms->targets, by, by, limits.max_bytes, why);
    // A list of targets is made of 32-bit atoms, so an answer in any other format is treated as no
    // list.
    if (!r || r.value().format != 32) return std::nullopt;
    return atoms_of(r.value().data);
}

expected<ClipboardImage, std::string> ClipboardService::Impl::read_image() {
    std::lock_guard lock(reader_mutex);
    if (reader_dead) return unexpected("the connection to the X server was lost");
    if (auto c = own_content()) {
        if (auto i = image_of(c->targets)) return *i;
        return unexpected("the clipboard holds no image");
    }
    if (!has_owner()) return unexpected("the clipboard is empty");
    auto list = offered(nullptr);
    if (!list) return unexpected("the clipboard holds no image");
    std::optional<Atom> pick;
    for (Atom a : *list) {
        const std::string& n = name_of(a);
        // PNG wins wherever it stands in the list; failing that, the first image type is taken.
        // From image/jpeg, image/bmp and image/png the pick is image/png, and without the last it
        // is image/jpeg.
        if (n == "image/png") {
            pick = a;
            break;
        }
        if (!pick && n.starts_with("image/")) pick = a;
    }
    if (!pick) return unexpected("the clipboard holds no image");
    const auto now = SteadyClock::now();
    auto r = convert(*pick, now + limits.conversion_timeout, now + limits.save_deadline, limits.max_bytes);
    if (!r) return unexpected(r.error());
    return ClipboardImage{r.value().name, std::move(r.value().data)};
}

expected<std::vector<ClipboardTarget>, std::string> ClipboardService::Impl::read_all() {
    std::lock_guard lock(reader_mutex);
    if (reader_dead) return unexpected("the connection to the X server was lost");
    if (auto c = own_content()) return c->targets;
    // No owner is a success with an empty list: there is nothing to save, which differs from a
    // failure to read.
    if (!has_owner()) return std::vector<ClipboardTarget>{};
    const auto deadline = SteadyClock::now() + limits.save_deadline;
    ConvertFailure why = ConvertFailure::Nothing;
    std::vector<Atom> list;
    if (auto o = offered(&why)) {
        list = *o;
    } else if (why == ConvertFailure::Lost) {
        return unexpected("the connection to the X server was lost");
    } else if (why == ConvertFailure::TimedOut) {
        // Dead or hung: nobody can read its content, so there is nothing to keep.
        log::line("[paste] Clipboard owner did not answer; nothing saved");
        return std::vector<ClipboardTarget>{};
    } else {
        // An owner that does not list its targets: try the text ones.
        list = {atoms->utf8, XA_STRING};
    }

    // The order and the decisions are those of every clipboard service (voxtera/paste/rules.hpp).
    std::vector<std::string> names;
    std::map<std::string, Atom> atom_named;
    for (Atom a : list) {
        if (is_meta(*atoms, a)) continue;
        names.push_back(name_of(a));
        // The rules work on names while conversions need atoms, so the way back is kept here. A
        // repeated name keeps its first atom.
        atom_named.emplace(names.back(), a);
    }
    return save_targets(
        save_order(names), deadline, limits.save_deadline, limits.max_bytes,
        [&](const std::string& name, SteadyClock::time_point by, std::size_t max_bytes, FetchFailure& failure) {
            // One time limit serves for both the first answer and the whole transfer. `at` throws
            // for a name that is not in the map, so the order has to hold only names taken from
            // `names`.
            return convert(atom_named.at(name), by, by, max_bytes, &failure);
        });
}

// Asks the clipboard manager to copy our content and waits until it reports the end. Success also
// covers the case where we own nothing; a missing, silent or refusing manager is an error.
expected<void, std::string> ClipboardService::Impl::hand_over(std::chrono::milliseconds limit) {
    std::lock_guard lock(reader_mutex);
    if (reader_dead) return unexpected("the connection to the X server was lost");
    auto c = own_content();
    if (!c) return {};
    if (XGetSelectionOwner(reader, atoms->clipboard_manager) == None)
        return unexpected("no clipboard manager is running");
    const Window win = reader_win;
    XSync(reader, False);
    XEvent ev;
    // Drops answers left from earlier conversions, so the wait below starts with none of them
    // queued.
    while (XCheckTypedWindowEvent(reader, win, SelectionNotify, &ev)) {}
    // The targets to keep, as the manager will ask for them.
    const std::string names = bytes_of(c->names);
    change_property(reader, win, atoms->save_list, atoms->atom, 32, PropModeReplace, names.data(), names.size());
    // The property named in the request carries the list of targets, so it has to be written
    // before the request goes out.
    XConvertSelection(reader, atoms->clipboard_manager, atoms->save_targets, atoms->save_list, win, CurrentTime);
    XFlush(reader);
    // Meanwhile the serving thread answers the manager's requests for our content.
    const Atom manager = atoms->clipboard_manager;
    const Atom save = atoms->save_targets;
    if (!wait_event(reader, reader_dead, SteadyClock::now() + limit, ev, [&](const XEvent& e) {
            return e.type == SelectionNotify && e.xselection.requestor == win && e.xselection.selection == manager &&
                   e.xselection.target == save;
        })) {
        return unexpected(reader_dead ? "the connection to the X server was lost"
                                      : "the clipboard manager did not answer in time");
    }
    // The list is needed only until the manager has answered, whether it agreed or refused.
    XDeleteProperty(reader, win, atoms->save_list);
    XFlush(reader);
    // An answer without a property is the manager's refusal, as it is for any selection
    // conversion.
    if (ev.xselection.property == None) return unexpected("the clipboard manager refused to keep the clipboard");
    return {};
}

}  // namespace voxtera::paste::x11
