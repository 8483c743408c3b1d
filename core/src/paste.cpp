/*
 * Pastes text into the focused program through the clipboard: it saves what is there, writes the
 * text, sends Ctrl+V and later puts the saved content back. Paster::paste_text drives a Backend
 * and leaves a Pending record in the shared State, which a scheduled run_restore finds again by
 * its id. The State mutex covers that record together with saving, setting and restoring the
 * clipboard, while the settle wait and the keystrokes run without it. The delayed restore goes
 * ahead only if the clipboard still reads as the pasted text. Paster::hand_over_clipboard brings a
 * waiting restore forward before passing the content on.
 */
#include "voxtera/paste.hpp"

#include "voxtera/log.hpp"
#include "voxtera/text.hpp"
#include "voxtera/threads.hpp"

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <mutex>
#include <thread>

namespace voxtera::paste {

namespace {

// A Latin-1 byte is the code point of the same number, so 0xE9 becomes the two bytes C3 A9. The
// loop variable is unsigned because a signed char would make 0xE9 negative.
std::string latin1_to_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char ch : s) text::append_utf8(out, ch);
    return out;
}

// Code points below 0x100 become the byte of the same number and others become '?', so U+20AC
// gives one '?'. Malformed input is repaired by decode_lossy first, because next_char walks the
// string by code points.
std::string utf8_to_latin1(std::string_view s) {
    const std::string valid = text::is_valid_utf8(s) ? std::string(s) : text::decode_lossy(s);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t pos = 0; pos < valid.size();) {
        const char32_t c = text::next_char(valid, pos);
        out += c < 0x100 ? static_cast<char>(static_cast<unsigned char>(c)) : '?';
    }
    return out;
}

// Entries with the right name but a format other than 8 are passed over, since callers use the
// data as text bytes. The pointer refers into `targets`, so it is valid only while that vector is
// unchanged.
const ClipboardTarget* find_target(const std::vector<ClipboardTarget>& targets, std::string_view name) {
    for (const auto& t : targets) {
        if (t.name == name && t.format == 8) return &t;
    }
    return nullptr;
}

class ExecutorScheduler final : public Scheduler {
public:
    // A refused task becomes an exception, which paste_text catches in order to do the restore on
    // its own thread.
    void run_after(std::chrono::milliseconds delay, std::function<void()> task) override {
        if (!shared_executor().submit_after(delay, std::move(task))) {
            throw std::runtime_error("the background executor has stopped");
        }
    }
};

}  // namespace

// Offers the same text under four names, so that a program asking for any one of them gets it. The
// kTextTarget entry carries kUtf8Target as its type, which is what text_of looks at to decode it.
// Only the Latin-1 entry can lose characters.
std::vector<ClipboardTarget> targets_for_text(std::string_view utf8) {
    const std::string s(utf8);
    return {
        {std::string(kUtf8Target), std::string(kUtf8Target), 8, s},
        {std::string(kLatin1Target), std::string(kLatin1Target), 8, utf8_to_latin1(utf8)},
        {std::string(kTextTarget), std::string(kUtf8Target), 8, s},
        {std::string(kMimeUtf8Target), std::string(kMimeUtf8Target), 8, s},
    };
}

std::vector<ClipboardTarget> targets_for_image(const ClipboardImage& image) {
    return {{image.mime, image.mime, 8, image.bytes}};
}

// The UTF-8 names come before Latin-1 because that copy may hold '?' in place of characters.
// kTextTarget does not say how it is encoded, so its type decides; with a type other than these
// two the result is nullopt.
std::optional<std::string> text_of(const std::vector<ClipboardTarget>& targets) {
    if (auto t = find_target(targets, kUtf8Target)) return t->data;
    if (auto t = find_target(targets, kMimeUtf8Target)) return t->data;
    if (auto t = find_target(targets, kLatin1Target)) return latin1_to_utf8(t->data);
    if (auto t = find_target(targets, kTextTarget)) {
        if (t->type == kUtf8Target) return t->data;
        if (t->type == kLatin1Target) return latin1_to_utf8(t->data);
    }
    return std::nullopt;
}

std::optional<ClipboardImage> image_of(const std::vector<ClipboardTarget>& targets) {
    for (const auto& t : targets) {
        if (t.name.starts_with("image/") && t.format == 8) return ClipboardImage{t.name, t.data};
    }
    return std::nullopt;
}

// Text wins when the clipboard has both text and an image. The full list is kept whatever the
// kind, and write_back prefers it, so `kind` then only chooses the wording of an error.
ClipboardBackup ClipboardBackup::from_targets(std::vector<ClipboardTarget> targets) {
    ClipboardBackup b;
    if (auto text = text_of(targets)) {
        b.kind = Kind::Text;
        b.text = std::move(*text);
    } else if (auto image = image_of(targets)) {
        b.kind = Kind::Image;
        b.image = std::move(*image);
    }
    // Moved last, because text_of and image_of read the list above.
    b.targets = std::move(targets);
    return b;
}

std::shared_ptr<Scheduler> thread_scheduler() { return std::make_shared<ExecutorScheduler>(); }

// Adds one millisecond for every 4 bytes of text until the cap is reached: 1000 bytes add 250 ms
// if the cap is not lower than that.
std::chrono::milliseconds restore_delay(std::size_t n) {
    const std::size_t extra = n < 4 * kRestoreExtraCapMs ? n / 4 : kRestoreExtraCapMs;
    return kRestoreBaseDelay + std::chrono::milliseconds(extra);
}

struct Paster::State {
    struct Pending {
        // Tells run_restore and the failure path whether the record is still the one of their
        // paste. Ids start at 1, as next_id is incremented before use.
        std::uint64_t id;
        std::string text;
        ClipboardBackup original;
        std::unique_ptr<KeySender> keys;  // kept until the restore (see KeySender)
        bool restores = true;             // false: the clipboard was not saved, nothing goes back
    };

    std::shared_ptr<Backend> backend;
    Sleep sleep;
    // Serialises saving + setting the clipboard in a paste with the restores, so that a paste
    // started while a restore is pending sees a consistent `pending`.
    std::mutex mutex;
    std::optional<Pending> pending;  // the paste whose restore is still to come
    std::uint64_t next_id = 0;
};

namespace {

// Writes the saved content back; the error text names the saved kind.
expected<void, std::string> write_back(Clipboard& clipboard, const ClipboardBackup& backup) {
    // The complete saved set goes back when there is one; the text and image fields serve backups
    // that carry no target list.
    std::vector<ClipboardTarget> targets = backup.targets;
    if (targets.empty()) {
        if (backup.kind == ClipboardBackup::Kind::Text) targets = targets_for_text(backup.text);
        if (backup.kind == ClipboardBackup::Kind::Image) targets = targets_for_image(backup.image);
    }
    // Nothing was readable before the paste: the dictated text stays.
    if (targets.empty()) return {};
    auto written = clipboard.write(std::move(targets));
    if (written) return {};
    switch (backup.kind) {
        case ClipboardBackup::Kind::Text: return unexpected(fmt::format("Failed to restore text: {}", written.error()));
        case ClipboardBackup::Kind::Image:
            return unexpected(fmt::format("Failed to restore image: {}", written.error()));
        case ClipboardBackup::Kind::Empty: break;
    }
    return unexpected(fmt::format("Failed to restore clipboard content: {}", written.error()));
}

// Reads the clipboard through a fresh handle and writes the backup only when the text equals
// `pasted`. A mismatch means newer content is there, so it is left alone and counts as success
// with a log line.
expected<void, std::string> restore_if_unchanged(Backend& backend, const ClipboardBackup& backup,
                                                 std::string_view pasted) {
    auto opened = backend.open_clipboard();
    if (!opened) return unexpected(fmt::format("Failed to create clipboard: {}", opened.error()));
    Clipboard& clipboard = *opened.value();
    auto current = clipboard.read_text();
    if (current) {
        if (current.value() == pasted) return write_back(clipboard, backup);
        log::line("[paste] Clipboard text changed by user; skipping restore");
    } else if (clipboard.read_image()) {
        log::line("[paste] Clipboard holds non-text content; skipping restore");
    } else {
        log::line("[paste] Clipboard no longer holds our text; skipping restore");
    }
    return {};
}

// Does the pending restore now (the caller holds the state's lock).
void restore_pending(Paster::State& state) {
    // Taken out before the restore runs, so a failed attempt is logged once and is not repeated by
    // a later timer. The key sender in the record is destroyed when this function returns.
    auto pending = std::move(*state.pending);
    state.pending.reset();
    if (!pending.restores) return;
    if (auto restored = restore_if_unchanged(*state.backend, pending.original, pending.text); !restored) {
        log::line("[paste] Failed to restore clipboard: {}", restored.error());
    }
}

// The restore of paste `id`, after its delay. A newer paste that took over does it instead.
void run_restore(const std::shared_ptr<Paster::State>& state, std::uint64_t id) {
    // Held during the whole restore, so a paste starting now waits and then saves the content that
    // was put back.
    std::lock_guard lock(state->mutex);
    if (!state->pending) return;  // done already, when the program began to exit
    // With pastes 1 and 2 in quick succession, the timer of 1 finds id 2 here and leaves; the
    // timer of 2 does the one restore.
    if (state->pending->id != id) {
        log::line("[paste] A newer paste took over the clipboard restore");
        return;
    }
    restore_pending(*state);
}

}  // namespace

// A null scheduler or an empty sleep is replaced by the real one, so both can be supplied by a
// caller that wants control over time.
Paster::Paster(std::shared_ptr<Backend> backend, std::shared_ptr<Scheduler> scheduler, Sleep sleep)
    : state_(std::make_shared<State>()), scheduler_(scheduler ? std::move(scheduler) : thread_scheduler()) {
    state_->backend = std::move(backend);
    state_->sleep =
        sleep ? std::move(sleep) : Sleep([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

expected<void, std::string> Paster::restore_clipboard_if_unchanged(const ClipboardBackup& backup,
                                                                   std::string_view pasted) {
    return restore_if_unchanged(*state_->backend, backup, pasted);
}

// An error up to and including the save leaves the clipboard as it was. Once the text is written,
// each error return goes through keystroke_failed, which settles the pending record. Success means
// the key events were sent; a restore that fails later is only logged.
expected<void, std::string> Paster::paste_text(std::string_view text) {
    auto opened = state_->backend->open_clipboard();
    if (!opened) return unexpected(fmt::format("Failed to access clipboard: {}", opened.error()));
    Clipboard& clipboard = *opened.value();

    std::uint64_t id;
    ClipboardBackup backup;
    const bool saves = state_->backend->saves_clipboard();
    {
        std::lock_guard lock(state_->mutex);
        // An earlier paste whose restore is still pending: while the clipboard still holds that
        // paste's text, what the user had before it is what must come back in the end.
        bool inherited = !saves;  // nothing to save: nothing is read either
        if (!inherited && state_->pending) {
            auto current = clipboard.read_text();
            if (current && current.value() == state_->pending->text) {
                // If the user had A and the first paste put B there, the second paste finds B and
                // takes over A, instead of saving B as if the user had copied it.
                backup = state_->pending->original;
                inherited = true;
            }
        }
        if (!inherited) {
            auto saved = clipboard.read_all();
            if (!saved) {
                return unexpected(
                    fmt::format("Failed to save clipboard: {} (the clipboard was left unchanged)", saved.error()));
            }
            backup = ClipboardBackup::from_targets(std::move(saved.value()));
        }
        if (auto written = clipboard.write(targets_for_text(text)); !written) {
            return unexpected(fmt::format("Failed to set clipboard: {}", written.error()));
        }
        id = ++state_->next_id;
        // Replaces the record of an earlier paste, whose timer will then see another id. The key
        // sender is filled in only after the keystroke has succeeded.
        state_->pending = State::Pending{id, std::string(text), backup, nullptr, saves};
    }

    // Gives the new clipboard content time to settle before Ctrl+V makes a program ask for it.
    state_->sleep(kPasteSettleDelay);

    // The keystroke failed: nothing was pasted, so the user's content goes back at once, unless
    // the backend leaves the dictated text there for the user to paste by hand.
    const bool keep_text = state_->backend->keeps_text_when_keys_fail();
    // If a newer paste has replaced the record, the clipboard belongs to that paste, so only the
    // error is returned. No timer exists yet for this paste, which is why the record is cleared
    // here.
    auto keystroke_failed = [&](std::string error) -> expected<void, std::string> {
        std::lock_guard lock(state_->mutex);
        if (state_->pending && state_->pending->id == id) {
            const bool restores = state_->pending->restores && !keep_text;
            state_->pending.reset();
            if (keep_text) log::line("[paste] The dictated text stays on the clipboard");
            if (restores) {
                if (auto restored = write_back(clipboard, backup); !restored) {
                    log::line("[paste] Failed to restore clipboard: {}", restored.error());
                }
            }
        }
        return unexpected(std::move(error));
    };

    auto opened_keys = state_->backend->open_key_sender();
    if (!opened_keys) {
        return keystroke_failed(
            fmt::format("Failed to create {}: {}", state_->backend->key_sender_name(), opened_keys.error()));
    }
    std::unique_ptr<KeySender> sender = std::move(opened_keys.value());
    KeySender& keys = *sender;
    if (!keys.prepare()) return keystroke_failed("Failed to create event source");

    // Ctrl down, V down, V up, Ctrl up. Whatever went down is released on every path.
    if (!keys.press(Key::Control)) return keystroke_failed("Failed to create keydown event");
    if (!keys.press(Key::V)) {
        keys.release(Key::Control);
        keys.flush();
        return keystroke_failed("Failed to create keydown event");
    }
    // All three calls run before a result is looked at, so a failed release of V does not leave
    // Ctrl held down.
    const bool v_up = keys.release(Key::V);
    const bool ctrl_up = keys.release(Key::Control);
    const bool flushed = keys.flush();
    if (!v_up || !ctrl_up) return keystroke_failed("Failed to create keyup event");
    if (!flushed) return keystroke_failed("Failed to post paste keystroke");

    {
        std::lock_guard lock(state_->mutex);
        // If a newer paste took over in the meantime, the sender is destroyed at the end of this
        // call instead.
        if (state_->pending && state_->pending->id == id) state_->pending->keys = std::move(sender);
    }

    const auto delay = restore_delay(text.size());
    // The task holds its own reference to the State and none to this Paster, which may be gone
    // when the delay ends.
    auto state = state_;
    try {
        scheduler_->run_after(delay, [state, id] { run_restore(state, id); });
    } catch (const std::exception& e) {
        // No thread for the restore: do it here rather than lose the user's content.
        log::line("[paste] Failed to start clipboard restore: {}", e.what());
        // Waits as long as the timer would have, so that the receiving program still gets time to
        // fetch the text.
        state_->sleep(delay);
        run_restore(state, id);
    }
    return {};
}

// A waiting restore is done first, so that the user's content is handed on and not the dictated
// text. The keeper command is tried only after the backend could not hand the clipboard over, and
// the result is that of the last attempt made.
expected<void, std::string> Paster::hand_over_clipboard(std::chrono::milliseconds limit,
                                                        const std::vector<std::string>& keeper_command) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->pending) restore_pending(*state_);
    }
    auto handed = state_->backend->hand_over_clipboard(limit);
    if (handed) return handed;
    if (!keeper_command.empty()) {
        auto kept = state_->backend->keep_clipboard(keeper_command);
        if (kept) return kept;
        log::line("[paste] Clipboard not handed to a clipboard manager ({}) nor kept after exit: {}", handed.error(),
                  kept.error());
        return kept;
    }
    log::line("[paste] Clipboard not handed to a clipboard manager: {}", handed.error());
    return handed;
}

}  // namespace voxtera::paste
