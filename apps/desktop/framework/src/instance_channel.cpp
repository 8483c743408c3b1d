// The single-instance channel's side that any launch uses, without becoming an instance: where
// the socket is, and handing one request to the running instance. Small on purpose: the hotkey
// forwarder links it and nothing else of the framework.

#include <framework/desktop.hpp>
#include <framework/files.hpp>

#include "instance_channel.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace voxtera::framework {

namespace fs = std::filesystem;

namespace instance_channel {

expected<sockaddr_un, std::string> socket_address(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.string().size() >= sizeof addr.sun_path) return unexpected("runtime folder path is too long");
    path.string().copy(addr.sun_path, path.string().size());
    return addr;
}

std::string shown(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f && c != '\\') {
            out += c;
        } else {
            out += fmt::format("\\x{:02x}", u);
        }
    }
    return out;
}

}  // namespace instance_channel

using namespace instance_channel;

namespace {

std::string errno_text(int e) { return std::strerror(e); }

}  // namespace

expected<fs::path, std::string> SingleInstance::runtime_dir() {
    // GLib gives $XDG_RUNTIME_DIR, made private for this user by the session, or, without one,
    // its per-user fallback (the cache folder, which may lie anywhere, even in a shared temporary
    // folder): there everything goes into a private folder of its own.
    fs::path reported = g_get_user_runtime_dir();
    if (!reported.is_absolute())
        return unexpected("the runtime folder \"" + reported.string() + "\" is not an absolute path");
    if (reported != fs::path(g_get_user_cache_dir())) return reported;
    return private_folder(reported / "voxtera-runtime");
}

expected<SingleInstance::Answer, std::string> SingleInstance::tell_running(const std::string& identifier,
                                                                           std::string_view request,
                                                                           std::chrono::milliseconds limit) {
    if (request.empty() || request.size() + 1 > kMaxRequest || request.find('\n') != std::string_view::npos) {
        return unexpected("not a request: \"" + shown(request) + "\"");
    }
    auto runtime = runtime_dir();
    if (!runtime) return unexpected(runtime.error());
    const auto address = socket_address(*runtime / (identifier + ".sock"));
    if (!address) return unexpected(address.error());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return unexpected("cannot reach the running instance: " + errno_text(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        const int e = errno;
        ::close(fd);
        // No socket, or one left by an instance that ended without removing it.
        if (e == ENOENT || e == ECONNREFUSED) return Answer::NotRunning;
        return unexpected("cannot reach the running instance: " + errno_text(e));
    }
    const std::string line = std::string(request) + "\n";
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
        ::close(fd);
        return Answer::NoAnswer;
    }
    // The answer: one short line, then the instance closes the connection.
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + limit;
    std::string got;
    while (got.find('\n') == std::string::npos && got.size() < 16) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now());
        if (left.count() <= 0) break;
        pollfd in{fd, POLLIN, 0};
        const int ready = ::poll(&in, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buf[16];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (got == std::string(kAnswerTaken) + "\n") return Answer::Taken;
    if (got == std::string(kAnswerRefused) + "\n") return Answer::Refused;
    if (got == std::string(kAnswerUnknown) + "\n") return Answer::NotUnderstood;
    return Answer::NoAnswer;
}

}  // namespace voxtera::framework
