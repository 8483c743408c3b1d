# Addresses and identity carried by the build. Tests point the clients at loopback
# servers by passing base addresses explicitly; these are only the defaults.
set(VOXTERA_DEFAULT_ENDPOINT_URL "https://worker.voxtera.app" CACHE STRING "HTTPS origin of the default worker host (no path, no trailing slash)")
set(VOXTERA_API_HOST "api.voxtera.app" CACHE STRING "Host name of the maker's API host")
set(VOXTERA_WEBSITE_DOMAIN "voxtera.app" CACHE STRING "Domain of the maker's web site")
set(VOXTERA_UPDATE_HOST "updates.voxtera.app" CACHE STRING "Host name serving the update feed")
set(VOXTERA_MODEL_HUB_URL "https://huggingface.co" CACHE STRING "Base address of the public model hub")
set(VOXTERA_APP_VERSION "${PROJECT_VERSION}" CACHE STRING "Application version")

include(${CMAKE_CURRENT_LIST_DIR}/allowlisted_domains.cmake)
voxtera_check_allowlisted_domains("${VOXTERA_WEBSITE_DOMAIN}" "${VOXTERA_API_HOST}" "${VOXTERA_DEFAULT_ENDPOINT_URL}")

set(VOXTERA_GENERATED_INCLUDE ${CMAKE_BINARY_DIR}/generated/include)
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_config.hpp.in
               ${VOXTERA_GENERATED_INCLUDE}/voxtera/build_config.hpp @ONLY)
