# Hosts under the build's domains are trusted with their subdomains (links opened, endpoints
# accepted): a domain of one label would trust a whole top-level domain. Configuring stops on one.
#
# Also runs as a script (for its test):
#   cmake -DWEBSITE_DOMAIN=… -DAPI_HOST=… -DENDPOINT_URL=… -P cmake/allowlisted_domains.cmake

function(voxtera_check_allowlisted_domains website_domain api_host endpoint_url)
    # The host of the endpoint URL, and its parent domain (the host without its first label).
    string(REGEX REPLACE "^[A-Za-z][A-Za-z0-9+.-]*://([^/?#\\\\]*).*$" "\\1" worker_host "${endpoint_url}")
    string(REGEX REPLACE "^.*@" "" worker_host "${worker_host}")
    string(REGEX REPLACE ":.*$" "" worker_host "${worker_host}")
    set(worker_parent "")
    if(worker_host MATCHES "\\.(.*)$")
        set(worker_parent "${CMAKE_MATCH_1}")
    endif()
    foreach(setting
            "VOXTERA_WEBSITE_DOMAIN=${website_domain}"
            "VOXTERA_API_HOST=${api_host}"
            "parent domain of the host of VOXTERA_DEFAULT_ENDPOINT_URL=${worker_parent}")
        string(REGEX REPLACE "=.*$" "" name "${setting}")
        string(REGEX REPLACE "^[^=]*=" "" domain "${setting}")
        if(NOT domain MATCHES "^[^.]+(\\.[^.]+)+$")
            message(FATAL_ERROR "${name} is `${domain}`: an allowlisted domain needs at least two labels")
        endif()
    endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    voxtera_check_allowlisted_domains("${WEBSITE_DOMAIN}" "${API_HOST}" "${ENDPOINT_URL}")
endif()
