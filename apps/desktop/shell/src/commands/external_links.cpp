#include <shell/commands/external_links.hpp>

#include <voxtera/build_config.hpp>
#include <voxtera/config.hpp>
#include <voxtera/text.hpp>

#include <fmt/format.h>

#include <string>

namespace voxtera::desktop::commands {

namespace {

constexpr std::string_view invalid = "URL inválida.";
constexpr std::string_view not_https = "Apenas URLs https (ou localhost) são permitidas.";
constexpr std::string_view not_allowed = "URL não permitida.";

bool is_local_host(std::string_view host) { return host == "localhost" || host == "127.0.0.1"; }

// The worker host without its first label ("worker.example.com" -> "example.com").
std::string worker_parent_domain() {
    const std::string worker = config::default_worker_host();
    const auto dot = worker.find('.');
    return dot == std::string::npos ? std::string() : worker.substr(dot + 1);
}

}  // namespace

bool link_host_allowed(std::string_view host) {
    if (is_local_host(host)) return true;
    return config::host_in_domain(host, build::website_domain) || config::host_in_domain(host, worker_parent_domain());
}

expected<void, std::string> open_external_url(voxtera::framework::LinkOpener& opener, std::string_view url) {
    if (!text::is_valid_utf8(url)) return unexpected(std::string(invalid));
    const std::string address(text::trim(url));
    if (address.empty()) return unexpected(std::string("URL vazia."));
    // An opener may cut the address at a control character (NUL) or a browser drop one (TAB):
    // what is opened would not be what was checked.
    if (text::has_control_character(address)) return unexpected(std::string(invalid));

    const auto host = config::parse_url_host(address);
    if (address.starts_with("http://")) {
        if (!host || !is_local_host(*host)) return unexpected(std::string(not_https));
    } else if (!address.starts_with("https://")) {
        return unexpected(std::string(not_https));
    }
    if (!host || !link_host_allowed(*host)) return unexpected(std::string(not_allowed));
    // The browser must land on the host just checked, whichever way it reads the address.
    if (!config::url_host_unambiguous(address)) return unexpected(std::string(not_allowed));

    if (auto done = opener.open(address); !done)
        return unexpected(fmt::format("Falha ao abrir o navegador: {}", done.error()));
    return {};
}

}  // namespace voxtera::desktop::commands
