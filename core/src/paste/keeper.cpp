/*
 * Passes the clipboard content to a separate process so that it can outlive this program.
 * start_keeper spawns the command with one end of a socket pair as its standard input, sends the
 * encoded content, closes the socket to signal the end, and waits until `taken` confirms the
 * takeover. On the receiving side read_kept collects the stream and decode_kept checks it.
 * encode_kept and decode_kept must agree on the layout byte for byte.
 */
#include "voxtera/paste/keeper.hpp"

#include "voxtera/log.hpp"
#include "voxtera/paste/rules.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace voxtera::paste {

namespace {

constexpr std::string_view kX11Magic = "voxtera-clipboard 1\n";
constexpr std::string_view kWaylandMagic = "voxtera-clipboard wayland 1\n";
// Most bytes a keeper accepts: the content cap plus the names and lengths around it.
constexpr std::size_t kMaxStreamBytes = kMaxClipboardBytes + (1u << 20);

// Least significant byte first on every machine: 258 is written as 02 01 and six zero bytes.
void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_text(std::string& out, std::string_view s) {
    put_u64(out, s.size());
    out.append(s);
}

// `ok` does not return to true after a failure, so a caller can make several reads and check once
// at the end. Values read after a failure mean nothing.
struct Reader {
    std::string_view in;
    bool ok = true;
    std::uint64_t u64() {
        if (in.size() < 8) {
            ok = false;
            return 0;
        }
        std::uint64_t v = 0;
        // Goes through unsigned char first, because a byte such as 0xFF in a signed char would set
        // all the higher bits as well.
        for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
        in.remove_prefix(8);
        return v;
    }
    std::string text() {
        const std::uint64_t n = u64();
        // Compared with what is left before cutting, since substr would quietly return a shorter
        // string for a length that is too large.
        if (!ok || n > in.size()) {
            ok = false;
            return {};
        }
        std::string s(in.substr(0, n));
        in.remove_prefix(n);
        return s;
    }
};

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // With MSG_NOSIGNAL a keeper that has already exited gives an error here instead of a
        // SIGPIPE that could end this program.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Starts the keeper with one end of a socket pair as its standard input, nothing on its standard
// output and error (it must not hold the program's), in a session of its own, with no other
// descriptor of ours (our single-instance lock stays ours). Gives its PID.
expected<pid_t, std::string> spawn_keeper(const std::vector<std::string>& command, int input) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attrs;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attrs);
    // The actions run in the order they are added: `input` has to be copied to descriptor 0 before
    // everything from 3 upwards is closed.
    posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Ignored signals and the signal mask are inherited through exec, so both are reset for the
    // keeper.
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attrs, &none);
    posix_spawnattr_setsigdefault(&attrs, &defaults);
    posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // Takes argv[0] as a path without searching PATH, so `command` must not be empty. The error
    // number is the return value, not errno.
    const int err = ::posix_spawn(&pid, argv[0], &actions, &attrs, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attrs);
    if (err != 0) return unexpected(fmt::format("cannot start {}: {}", command[0], std::strerror(err)));
    return pid;
}

}  // namespace

// Writes the magic line, `from`, the number of targets, then name, type, format and data of each.
// Strings carry an 8-byte length in front, so "abc" takes 11 bytes.
std::string encode_kept(const KeptClipboard& kept) {
    std::string out(kept.system == KeptClipboard::System::X11 ? kX11Magic : kWaylandMagic);
    put_u64(out, kept.from);
    put_u64(out, kept.targets.size());
    for (const auto& t : kept.targets) {
        put_text(out, t.name);
        put_text(out, t.type);
        put_u64(out, static_cast<std::uint64_t>(t.format));
        put_text(out, t.data);
    }
    return out;
}

std::optional<KeptClipboard> decode_kept(std::string_view bytes) {
    KeptClipboard kept;
    if (bytes.starts_with(kX11Magic)) {
        kept.system = KeptClipboard::System::X11;
        bytes.remove_prefix(kX11Magic.size());
    } else if (bytes.starts_with(kWaylandMagic)) {
        kept.system = KeptClipboard::System::Wayland;
        bytes.remove_prefix(kWaylandMagic.size());
    } else {
        return std::nullopt;
    }
    Reader r{bytes};
    kept.from = r.u64();
    const std::uint64_t count = r.u64();
    if (!r.ok || count > 4096) return std::nullopt;
    for (std::uint64_t i = 0; i < count && r.ok; ++i) {
        ClipboardTarget t;
        t.name = r.text();
        t.type = r.text();
        t.format = static_cast<int>(r.u64());
        t.data = r.text();
        kept.targets.push_back(std::move(t));
    }
    // A stream that is cut short, has bytes left over or lists no target is rejected as a whole; a
    // partial clipboard is not returned.
    if (!r.ok || !r.in.empty() || kept.targets.empty()) return std::nullopt;
    if (kept.system == KeptClipboard::System::X11 && kept.from == 0) return std::nullopt;
    return kept;
}

// Takes ownership of `fd` and closes it on each path. Reading goes on until the sender closes its
// end, since the stream has no total length in front.
std::optional<KeptClipboard> read_kept(int fd) {
    std::string bytes;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        // Checked before appending, so the buffer does not grow past the limit.
        if (bytes.size() + static_cast<std::size_t>(n) > kMaxStreamBytes) {
            ::close(fd);
            return std::nullopt;
        }
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return decode_kept(bytes);
}

expected<void, std::string> start_keeper(const std::vector<std::string>& keeper_command, const KeptClipboard& kept,
                                         const std::function<bool(std::chrono::milliseconds)>& taken) {
    if (keeper_command.empty()) return unexpected("no keeper program");
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return unexpected(fmt::format("cannot create a socket pair: {}", std::strerror(errno)));
    }
    // Our copy of pair[1] is closed right after the spawn. While it stayed open, the death of the
    // keeper would not make send_all fail.
    auto spawned = spawn_keeper(keeper_command, pair[1]);
    ::close(pair[1]);
    if (!spawned) {
        ::close(pair[0]);
        return unexpected(spawned.error());
    }
    const bool sent = send_all(pair[0], encode_kept(kept));
    ::close(pair[0]);
    if (!sent) return unexpected("the keeper process ended before it had the content");
    // A complete send only shows that the socket accepted the bytes, so `taken` has to confirm
    // that the keeper really holds the clipboard.
    if (!taken(kKeeperTakeOverTimeout)) return unexpected("the keeper process did not take the clipboard in time");
    log::line("[paste] No clipboard manager runs; process {} keeps the clipboard until another program takes it",
              *spawned);
    return {};
}

}  // namespace voxtera::paste
