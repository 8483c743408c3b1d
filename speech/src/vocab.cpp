/*
 * Loads a token table from a text file whose lines hold a token, one space and a decimal id.
 * from_file reads the whole file through a POSIX descriptor, then splits it into lines and stores
 * each token at the index given by its id. parse_id decides what counts as an id and words the
 * reason when it refuses one. The first failure ends the load with a Config error, so a partly
 * filled table is never returned.
 */
#include "quillon/vocab.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include <fmt/format.h>

#include "unicode_text.hpp"

namespace quillon::vocab {

namespace {

// Parses an unsigned decimal id with an optional leading "+"; the failure text describes why.
bool parse_id(const std::string& text, std::size_t& out, std::string& why) {
    std::size_t i = 0;
    if (!text.empty() && text[0] == '+') i = 1;
    if (i == text.size()) {
        why = text.empty() ? "cannot parse integer from empty string" : "invalid digit found in string";
        return false;
    }
    std::size_t value = 0;
    bool overflow = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            why = "invalid digit found in string";
            return false;
        }
        const std::size_t digit = static_cast<std::size_t>(c - '0');
        // Tests before multiplying, so value cannot wrap. The loop goes on after an overflow
        // because a later bad digit takes precedence in the error text.
        if (value > (SIZE_MAX - digit) / 10) overflow = true;
        if (!overflow) value = value * 10 + digit;
    }
    if (overflow) {
        why = "number too large to fit in target type";
        return false;
    }
    out = value;
    return true;
}

}  // namespace

voxtera::expected<Vocabulary, Error> Vocabulary::from_file(const std::filesystem::path& path) {
    auto os_error = [](const char* what, int err) {
        return voxtera::unexpected(
            Error::Config(fmt::format("Failed to {} vocab file: {} (os error {})", what, std::strerror(err), err)));
    };
    // Without O_NONBLOCK a FIFO in place of the file would keep the open waiting for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return os_error("open", errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first because close may change errno.
        const int err = errno;
        ::close(fd);
        return os_error("open", err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        // Opening a directory read-only succeeds, so the usual error for it is supplied here.
        if (S_ISDIR(st.st_mode)) return os_error("open", EISDIR);
        return voxtera::unexpected(Error::Config("Failed to open vocab file: not a regular file"));
    }
    std::string content;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A read interrupted by a signal before data arrived is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return os_error("read", err);
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::istringstream in(std::move(content));
    Vocabulary vocab;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!text::valid_utf8(line)) {
            return voxtera::unexpected(Error::Config("Failed to read vocab file: stream did not contain valid UTF-8"));
        }
        const std::size_t space = line.find(' ');
        // A line without a space is skipped; with two spaces the second ends up in id_text and
        // fails to parse.
        if (space == std::string::npos) continue;
        std::string text = line.substr(0, space);
        const std::string id_text = line.substr(space + 1);
        std::size_t id = 0;
        std::string why;
        if (!parse_id(id_text, id, why)) {
            return voxtera::unexpected(Error::Config(fmt::format("Invalid token ID in vocab: {}", why)));
        }
        // Comes before the resize, so one huge id cannot make the table grow without bound.
        if (id > kMaxTokenId) {
            return voxtera::unexpected(Error::Config(
                fmt::format("Invalid token ID in vocab: {} is above the largest allowed id {}", id, kMaxTokenId)));
        }
        // Ids may come in any order; gaps stay empty strings, and for a repeated id the last line
        // wins.
        if (id >= vocab.tokens.size()) vocab.tokens.resize(id + 1);
        if (text == "<blk>" || text == "<blank>") {
            vocab.blank_id = id;
        }
        vocab.tokens[id] = std::move(text);
    }
    if (vocab.tokens.empty()) {
        return voxtera::unexpected(Error::Config(fmt::format("Vocab file has no tokens: {}", path.string())));
    }
    if (vocab.blank_id == 0) vocab.blank_id = vocab.tokens.size() - 1;
    return vocab;
}

}  // namespace quillon::vocab
