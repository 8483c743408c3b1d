#pragma once
// The protocol-buffer wire format, as far as the graph rewrite reads and writes ONNX models:
// fields are read as spans of the original bytes (so everything not rewritten is copied as it
// is), and new messages are written field by field.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::onnx_wire {

enum class WireType : std::uint8_t { Varint = 0, Fixed64 = 1, Bytes = 2, Fixed32 = 5 };

// One field of a message: its number and type, the whole field's bytes (tag included) and, for
// length-delimited fields, the payload; for varints, the value.
struct Field {
    std::uint32_t number = 0;
    WireType type = WireType::Varint;
    std::string_view whole;
    std::string_view payload;
    std::uint64_t value = 0;
};

// Reads the fields of one message in order. A malformed message (a length past its end, an
// unknown or group wire type) stops the reading with `failed()` set.
class Reader {
public:
    explicit Reader(std::string_view bytes) : rest_(bytes) {}

    std::optional<Field> next() {
        if (rest_.empty() || failed_) return std::nullopt;
        const char* start = rest_.data();
        auto tag = varint();
        if (!tag || (*tag >> 3) == 0 || (*tag >> 3) > 0x1fffffff) return fail();
        Field f;
        f.number = static_cast<std::uint32_t>(*tag >> 3);
        switch (*tag & 7) {
            case 0: {
                auto v = varint();
                if (!v) return fail();
                f.type = WireType::Varint;
                f.value = *v;
                break;
            }
            case 1:
                if (rest_.size() < 8) return fail();
                f.type = WireType::Fixed64;
                std::memcpy(&f.value, rest_.data(), 8);
                rest_.remove_prefix(8);
                break;
            case 2: {
                auto n = varint();
                if (!n || *n > rest_.size()) return fail();
                f.type = WireType::Bytes;
                f.payload = rest_.substr(0, static_cast<std::size_t>(*n));
                rest_.remove_prefix(static_cast<std::size_t>(*n));
                break;
            }
            case 5: {
                if (rest_.size() < 4) return fail();
                std::uint32_t v = 0;
                std::memcpy(&v, rest_.data(), 4);
                f.type = WireType::Fixed32;
                f.value = v;
                rest_.remove_prefix(4);
                break;
            }
            default: return fail();
        }
        f.whole = std::string_view(start, static_cast<std::size_t>(rest_.data() - start));
        return f;
    }

    bool failed() const { return failed_; }

    // The values of a repeated integer field in either encoding: one varint per field, or a
    // packed run of varints. False when malformed.
    static bool append_varints(const Field& f, std::vector<std::int64_t>& out) {
        if (f.type == WireType::Varint) {
            out.push_back(static_cast<std::int64_t>(f.value));
            return true;
        }
        if (f.type != WireType::Bytes) return false;
        Reader packed(f.payload);
        while (!packed.rest_.empty()) {
            auto v = packed.varint();
            if (!v) return false;
            out.push_back(static_cast<std::int64_t>(*v));
        }
        return true;
    }

private:
    std::optional<std::uint64_t> varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (rest_.empty()) return std::nullopt;
            const auto b = static_cast<std::uint8_t>(rest_.front());
            rest_.remove_prefix(1);
            v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0) return v;
        }
        return std::nullopt;
    }

    std::optional<Field> fail() {
        failed_ = true;
        return std::nullopt;
    }

    std::string_view rest_;
    bool failed_ = false;
};

// Builds one message in memory.
class Writer {
public:
    void varint_field(std::uint32_t number, std::uint64_t value) {
        tag(number, WireType::Varint);
        varint(value);
    }
    void bytes_field(std::uint32_t number, std::string_view bytes) {
        tag(number, WireType::Bytes);
        varint(bytes.size());
        out_.append(bytes);
    }
    void packed_field(std::uint32_t number, const std::vector<std::int64_t>& values) {
        Writer packed;
        for (std::int64_t v : values) packed.varint(static_cast<std::uint64_t>(v));
        bytes_field(number, packed.bytes());
    }
    // The header of a length-delimited field whose payload the caller writes itself.
    void bytes_header(std::uint32_t number, std::uint64_t length) {
        tag(number, WireType::Bytes);
        varint(length);
    }
    void raw(std::string_view bytes) { out_.append(bytes); }

    const std::string& bytes() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void tag(std::uint32_t number, WireType type) {
        varint((static_cast<std::uint64_t>(number) << 3) | static_cast<std::uint64_t>(type));
    }
    void varint(std::uint64_t v) {
        while (v >= 0x80) {
            out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
            v >>= 7;
        }
        out_.push_back(static_cast<char>(v));
    }

    std::string out_;
};

}  // namespace quillon::onnx_wire
