// Links the pages hand to the shell: opened in the user's browser only when they are https
// addresses of the maker's own domains (or local development addresses).
#pragma once

#include <framework/platform.hpp>
#include <voxtera/expected.hpp>

#include <string_view>

namespace voxtera::desktop::commands {

// Whether a link may go to this host (lower case): "localhost", "127.0.0.1", the maker's web
// domain or the parent domain of the default worker host, those two with their subdomains.
bool link_host_allowed(std::string_view host);

// Checks the address (trimmed) and hands it to the opener as its one argument. Refusals: "URL
// vazia.", "URL inválida." (a control character anywhere), "Apenas URLs https (ou localhost)
// são permitidas.", "URL não permitida." (also for an address whose host readers could take
// differently: a backslash in the authority, a percent sign in the host); "Falha ao abrir o navegador: {}" when the opener
// cannot be started.
expected<void, std::string> open_external_url(voxtera::framework::LinkOpener& opener, std::string_view url);

}  // namespace voxtera::desktop::commands
