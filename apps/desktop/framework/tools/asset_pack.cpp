// Build-time tool: packs a folder of built pages into a C++ asset table.
// Usage: voxtera_asset_pack <folder> <out.cpp> <out.hpp> <ns::function>
// Every file becomes one raw Brotli stream; every script gets its SHA-256 source expression.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool write_if_changed(const fs::path& p, const std::string& text) {
    if (fs::exists(p) && read_all(p) == text) return true;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

std::string compress(const std::string& data, const std::string& path) {
    bool text = path.ends_with(".html") || path.ends_with(".js") || path.ends_with(".mjs") || path.ends_with(".css") ||
                path.ends_with(".svg") || path.ends_with(".json");
    size_t cap = BrotliEncoderMaxCompressedSize(data.size());
    if (cap == 0) cap = data.size() + 1024;
    std::string out(cap, '\0');
    size_t size = cap;
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                               data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        throw std::runtime_error("brotli compression failed for " + path);
    }
    out.resize(size);
    return out;
}

std::string sha256_source(const std::string& data) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return std::string("'sha256-") + b64 + "'";
}

std::string cpp_string(const std::string& s) {
    std::string r = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            r += '\\';
            r += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            r += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            r += buf;
        }
    }
    return r + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: voxtera_asset_pack <folder> <out.cpp> <out.hpp> <ns::function>\n";
        return 2;
    }
    if (sodium_init() < 0) return 1;
    fs::path dir = argv[1];
    std::string qualified = argv[4];
    auto sep = qualified.rfind("::");
    std::string ns = sep == std::string::npos ? "" : qualified.substr(0, sep);
    std::string fn = sep == std::string::npos ? qualified : qualified.substr(sep + 2);

    std::vector<fs::path> files;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::cerr << "voxtera_asset_pack: " << dir << " holds no files\n";
        return 1;
    }

    // The compressed streams go into files next to the generated source and are pulled into
    // the object by the assembler (.incbin): compilers are slow on megabytes of string
    // literals. The source lists each stream's digest, so a changed stream recompiles it.
    fs::path out_cpp = argv[2];
    fs::path blob_dir = out_cpp.parent_path() / "blobs";
    fs::create_directories(blob_dir);
    std::string prefix = "voxtera_asset_";
    for (char c : qualified) prefix += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';

    std::ostringstream blobs, table;
    std::vector<std::string> hashes;
    size_t index = 0;
    for (auto& f : files) {
        std::string rel = "/" + fs::relative(f, dir).generic_string();
        std::string data = read_all(f);
        std::string packed = compress(data, rel);
        fs::path blob = blob_dir / (std::to_string(index) + ".br");
        if (!write_if_changed(blob, packed)) {
            std::cerr << "voxtera_asset_pack: cannot write " << blob << "\n";
            return 1;
        }
        std::string sym = prefix + "_" + std::to_string(index);
        blobs << "// " << rel << ": " << packed.size() << " bytes, " << sha256_source(packed) << "\n"
              << "__asm__(\".pushsection .rodata\\n.balign 16\\n"
              << sym << ":\\n.incbin \\\"" << fs::absolute(blob).string() << "\\\"\\n"
              << sym << "_end:\\n.popsection\\n\");\n"
              << "extern \"C\" const char " << sym << "[], " << sym << "_end[];\n";
        table << "            {" << cpp_string(rel) << ", std::string(" << sym << ", static_cast<size_t>(" << sym
              << "_end - " << sym << "))},\n";
        if (rel.ends_with(".js") || rel.ends_with(".mjs")) hashes.push_back(sha256_source(data));
        ++index;
    }

    std::ostringstream cpp;
    cpp << "// Generated by voxtera_asset_pack from the built pages. Do not edit.\n"
        << "#include <framework/assets.hpp>\n\n"
        << blobs.str() << "\n";
    if (!ns.empty()) cpp << "namespace " << ns << " {\n\n";
    cpp << "const voxtera::framework::AssetTable& " << fn << "() {\n"
        << "    static const voxtera::framework::AssetTable table{\n        {\n"
        << table.str();
    cpp << "        },\n        {\n";
    for (auto& h : hashes) cpp << "            " << cpp_string(h) << ",\n";
    cpp << "        }};\n    return table;\n}\n";
    if (!ns.empty()) cpp << "\n}  // namespace " << ns << "\n";

    std::ostringstream hpp;
    hpp << "// Generated by voxtera_asset_pack. Do not edit.\n#pragma once\n\n"
        << "#include <framework/assets.hpp>\n\n";
    if (!ns.empty()) hpp << "namespace " << ns << " {\n";
    hpp << "// The built-in pages: " << files.size() << " assets, " << hashes.size()
        << " scripts.\nconst voxtera::framework::AssetTable& " << fn << "();\n";
    if (!ns.empty()) hpp << "}  // namespace " << ns << "\n";

    if (!write_if_changed(argv[2], cpp.str()) || !write_if_changed(argv[3], hpp.str())) {
        std::cerr << "voxtera_asset_pack: cannot write output\n";
        return 1;
    }
    return 0;
}
