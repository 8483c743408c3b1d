// Looks at an X screen as the user sees it under a compositing window manager: the whole screen
// read back every so often on a thread of its own, each look judged by the test's function while
// it is taken (the images themselves are not kept, except those the test saves as PNG files for
// people to look at).
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Last: Xlib's macros would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace voxtera::desktop::shelltest {

struct Rgb {
    int r = 0, g = 0, b = 0;
    int sum() const { return r + g + b; }
    bool near(const Rgb& o, int d) const {
        return std::abs(r - o.r) <= d && std::abs(g - o.g) <= d && std::abs(b - o.b) <= d;
    }
};

struct Box {
    int x = 0, y = 0, width = 0, height = 0;
    int right() const { return x + width; }
    int bottom() const { return y + height; }
};

// One screenful, 24-bit.
class Shot {
public:
    Shot(Display* d, int width, int height) : width_(width), height_(height) {
        XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(width),
                                static_cast<unsigned>(height), AllPlanes, ZPixmap);
        if (!img) return;
        rgb_.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
        const bool direct = img->bits_per_pixel == 32 && img->byte_order == LSBFirst;
        for (int y = 0; y < height; ++y) {
            const auto* row =
                reinterpret_cast<const uint32_t*>(img->data + static_cast<ptrdiff_t>(y) * img->bytes_per_line);
            for (int x = 0; x < width; ++x) {
                const unsigned long p = direct ? row[x] : XGetPixel(img, x, y);
                uint8_t* o = &rgb_[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3];
                o[0] = static_cast<uint8_t>((p >> 16) & 0xff);
                o[1] = static_cast<uint8_t>((p >> 8) & 0xff);
                o[2] = static_cast<uint8_t>(p & 0xff);
            }
        }
        XDestroyImage(img);
    }
    bool ok() const { return !rgb_.empty(); }
    int width() const { return width_; }
    int height() const { return height_; }
    Rgb at(int x, int y) const {
        const uint8_t* p = &rgb_[(static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x)) * 3];
        return {p[0], p[1], p[2]};
    }
    // Counts the pixels of `box` (clipped to the screen) that `which` picks.
    int count(Box box, const std::function<bool(int, int, Rgb)>& which) const {
        int n = 0;
        for (int y = std::max(0, box.y); y < std::min(height_, box.bottom()); ++y) {
            for (int x = std::max(0, box.x); x < std::min(width_, box.right()); ++x) n += which(x, y, at(x, y));
        }
        return n;
    }
    bool save(const std::filesystem::path& file) const {
        if (!ok()) return false;
        GdkPixbuf* pb = gdk_pixbuf_new_from_data(rgb_.data(), GDK_COLORSPACE_RGB, FALSE, 8, width_, height_, width_ * 3,
                                                 nullptr, nullptr);
        const bool saved = gdk_pixbuf_save(pb, file.c_str(), "png", nullptr, nullptr);
        g_object_unref(pb);
        return saved;
    }

private:
    int width_, height_;
    std::vector<uint8_t> rgb_;
};

// The top-level windows of a process with a given name, as the X server has them now: where each
// one is (the toolkit's shadows left out, as _GTK_FRAME_EXTENTS gives them), mapped or not.
struct TopWindow {
    ::Window id = 0;
    bool viewable = false;
    Box frame;
};
inline std::vector<TopWindow> top_windows(Display* d, pid_t pid, const std::string& name) {
    std::vector<TopWindow> out;
    const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
    const Atom extents_atom = XInternAtom(d, "_GTK_FRAME_EXTENTS", False);
    auto cardinals = [&](::Window w, Atom a, long n) {
        std::vector<long> v;
        Atom type;
        int format;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, w, a, 0, n, False, XA_CARDINAL, &type, &format, &items, &after, &data) == 0 && data &&
            format == 32) {
            for (unsigned long i = 0; i < items; ++i) v.push_back(reinterpret_cast<long*>(data)[i]);
        }
        if (data) XFree(data);
        return v;
    };
    std::function<void(::Window, int)> visit = [&](::Window parent, int depth) {
        ::Window root, up, *kids = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(d, parent, &root, &up, &kids, &n)) return;
        for (unsigned int i = 0; i < n; ++i) {
            const ::Window w = kids[i];
            const auto owner = cardinals(w, pid_atom, 1);
            char* title = nullptr;
            const bool ours =
                owner.size() == 1 && owner[0] == pid && XFetchName(d, w, &title) && title && name == title;
            if (title) XFree(title);
            if (ours) {
                XWindowAttributes a;
                if (!XGetWindowAttributes(d, w, &a)) continue;
                int x = 0, y = 0;
                ::Window child;
                XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
                auto e = cardinals(w, extents_atom, 4);
                if (e.size() != 4) e = {0, 0, 0, 0};
                out.push_back({w,
                               a.map_state == IsViewable,
                               {x + static_cast<int>(e[0]), y + static_cast<int>(e[2]),
                                a.width - static_cast<int>(e[0] + e[1]), a.height - static_cast<int>(e[2] + e[3])}});
            } else if (depth == 0) {
                visit(w, 1);  // a window manager's frame around a client window
            }
        }
        if (kids) XFree(kids);
    };
    visit(DefaultRootWindow(d), 0);
    return out;
}

// Takes a look every `every` on a thread of its own and hands it to `judge` (with the time since
// the start) until stopped; `judge` returns false to stop early.
class Looking {
public:
    using Judge = std::function<bool(Display*, const Shot&, std::chrono::milliseconds)>;
    Looking(const std::string& display, std::chrono::milliseconds every, Judge judge) {
        thread_ = std::thread([this, display, every, judge = std::move(judge)] {
            Display* d = XOpenDisplay(display.c_str());
            if (!d) return;
            const auto start = std::chrono::steady_clock::now();
            const int w = DisplayWidth(d, DefaultScreen(d)), h = DisplayHeight(d, DefaultScreen(d));
            for (auto next = start; !stop_; next += every) {
                std::this_thread::sleep_until(next);
                Shot shot(d, w, h);
                if (!shot.ok()) continue;
                ++looks_;
                const auto since =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
                if (!judge(d, shot, since)) break;
                // A loaded machine falls behind: the next look is taken at once, not bunched up.
                if (std::chrono::steady_clock::now() > next + every) next = std::chrono::steady_clock::now() - every;
            }
            XCloseDisplay(d);
        });
    }
    ~Looking() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int looks() const { return looks_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> looks_{0};
    std::thread thread_;
};

}  // namespace voxtera::desktop::shelltest
