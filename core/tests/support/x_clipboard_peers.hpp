#pragma once
// Clipboard peers written with plain Xlib, for behaviours no ready-made program shows on demand:
// a clipboard owner that never answers, one that sends its text slowly piece by piece (INCR),
// and a minimal clipboard manager that keeps the clipboard of a program that exits.

// Xlib defines macros (None, Bool, Status, ...) that break headers read after them: include
// this file after GoogleTest and the project's own headers.
#include "x_peer.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace voxtera::testutil {

// Owns the clipboard and never answers (a hung or stopped application).
class SilentOwner : public XPeer {
public:
    SilentOwner() {
        if (ok()) own_and_run(atom("CLIPBOARD"), [](XEvent&) {});
    }
};

// Owns the clipboard with a text it sends by INCR, one `piece`-byte piece every `pace`: the whole
// of it takes pieces x pace.
class SlowIncrOwner : public XPeer {
public:
    SlowIncrOwner(std::size_t pieces, std::size_t piece, std::chrono::milliseconds pace)
        : pieces_(pieces), piece_(piece), pace_(pace) {
        if (!ok()) return;
        own_and_run(atom("CLIPBOARD"), [this](XEvent& ev) { handle(ev); });
    }
    ~SlowIncrOwner() override { stop(); }
    // Pieces sent so far.
    std::size_t sent() const { return sent_; }

private:
    void handle(XEvent& ev) {
        if (ev.type == SelectionRequest) {
            const auto& req = ev.xselectionrequest;
            if (req.target == atom("TARGETS")) {
                put_atoms(req.requestor, req.property, XA_ATOM, {atom("TARGETS"), atom("UTF8_STRING")});
                reply(req, req.property);
            } else if (req.target == atom("UTF8_STRING")) {
                requestor_ = req.requestor;
                property_ = req.property;
                XSelectInput(display_, requestor_, PropertyChangeMask);
                put_atoms(requestor_, property_, atom("INCR"), {static_cast<Atom>(pieces_ * piece_)});
                reply(req, req.property);
            } else {
                reply(req, None);
            }
        } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete &&
                   ev.xproperty.window == requestor_ && ev.xproperty.atom == property_ && sent_ <= pieces_) {
            // The reader wants the next piece: it comes after a while.
            for (auto waited = std::chrono::milliseconds(0); waited < pace_ && !stop_;
                 waited += std::chrono::milliseconds(10)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            const std::string data = sent_ < pieces_ ? std::string(piece_, 'x') : std::string();
            XChangeProperty(display_, requestor_, property_, atom("UTF8_STRING"), 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
            XFlush(display_);
            sent_ += 1;
        }
    }

    std::size_t pieces_, piece_;
    std::chrono::milliseconds pace_;
    std::atomic<std::size_t> sent_{0};
    Window requestor_ = 0;
    Atom property_ = None;
};

// A minimal clipboard manager: on SAVE_TARGETS it copies the listed targets from the clipboard's
// owner (one conversion each, or all at once with MULTIPLE), takes the clipboard and serves the
// copy. `Silent` never answers.
class ClipboardManagerStandIn : public XPeer {
public:
    enum class Mode { OneByOne, Multiple, Silent };

    explicit ClipboardManagerStandIn(Mode mode) : mode_(mode) {
        if (!ok()) return;
        own_and_run(atom("CLIPBOARD_MANAGER"), [this](XEvent& ev) { handle(ev); });
    }
    ~ClipboardManagerStandIn() override { stop(); }
    // What it keeps, by target name.
    std::map<std::string, std::string> kept() {
        std::lock_guard lock(mutex_);
        return kept_;
    }

private:
    void handle(XEvent& ev) {
        if (ev.type != SelectionRequest) return;
        const auto& req = ev.xselectionrequest;
        if (req.selection == atom("CLIPBOARD")) {
            serve(req);
            return;
        }
        if (req.target != atom("SAVE_TARGETS") || mode_ == Mode::Silent) return;
        auto [type, items] = take_items(req.requestor, req.property);
        std::vector<Atom> wanted(items.begin(), items.end());
        const bool saved = mode_ == Mode::Multiple ? fetch_multiple(wanted) : fetch_one_by_one(wanted);
        if (saved) {
            XSetSelectionOwner(display_, atom("CLIPBOARD"), window_, CurrentTime);
            XChangeProperty(display_, req.requestor, req.property, atom("NULL"), 32, PropModeReplace, nullptr, 0);
        }
        reply(req, saved ? req.property : None);
    }

    bool fetch_one_by_one(const std::vector<Atom>& wanted) {
        const Atom prop = atom("STAND_IN_DATA");
        for (Atom target : wanted) {
            XConvertSelection(display_, atom("CLIPBOARD"), target, prop, window_, CurrentTime);
            XEvent ev;
            if (!wait_notify(target, ev) || ev.xselection.property == None) return false;
            keep(target, take_bytes(window_, prop));
        }
        return true;
    }

    bool fetch_multiple(const std::vector<Atom>& wanted) {
        std::vector<Atom> pairs;
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            pairs.push_back(wanted[i]);
            pairs.push_back(atom(("STAND_IN_" + std::to_string(i)).c_str()));
        }
        const Atom list = atom("STAND_IN_MULTIPLE");
        put_atoms(window_, list, atom("ATOM_PAIR"), pairs);
        XConvertSelection(display_, atom("CLIPBOARD"), atom("MULTIPLE"), list, window_, CurrentTime);
        XEvent ev;
        if (!wait_notify(atom("MULTIPLE"), ev) || ev.xselection.property == None) return false;
        auto [type, answered] = take_items(window_, list);
        if (answered.size() != pairs.size()) return false;
        for (std::size_t i = 0; i < answered.size(); i += 2) {
            if (answered[i + 1] == None) return false;
            keep(static_cast<Atom>(answered[i]), take_bytes(window_, static_cast<Atom>(answered[i + 1])));
        }
        return true;
    }

    void keep(Atom target, std::pair<Atom, std::string> data) {
        char* name = XGetAtomName(display_, target);
        std::lock_guard lock(mutex_);
        kept_[name] = data.second;
        types_[target] = data.first;
        XFree(name);
    }

    void serve(const XSelectionRequestEvent& req) {
        std::lock_guard lock(mutex_);
        if (req.target == atom("TARGETS")) {
            std::vector<Atom> list = {atom("TARGETS")};
            for (auto& [a, t] : types_) list.push_back(a);
            put_atoms(req.requestor, req.property, XA_ATOM, list);
            reply(req, req.property);
            return;
        }
        char* name = XGetAtomName(display_, req.target);
        auto it = kept_.find(name);
        XFree(name);
        if (it == kept_.end()) {
            reply(req, None);
            return;
        }
        XChangeProperty(display_, req.requestor, req.property, types_[req.target], 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(it->second.data()), static_cast<int>(it->second.size()));
        reply(req, req.property);
    }

    Mode mode_;
    std::mutex mutex_;
    std::map<std::string, std::string> kept_;
    std::map<Atom, Atom> types_;
};

// The window that owns `selection` now, asked on a connection of its own.
inline Window selection_owner(const char* selection = "CLIPBOARD") {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 0;
    const Window w = XGetSelectionOwner(d, XInternAtom(d, selection, False));
    XCloseDisplay(d);
    return w;
}

}  // namespace voxtera::testutil
