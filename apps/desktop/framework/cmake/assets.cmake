# voxtera_embed_assets(TARGET <library> DIR <folder of built pages> FUNCTION <ns::name>)
# Compresses every file of DIR with Brotli (one raw stream each), computes the SHA-256 of each
# script (.js/.mjs) and generates a static library TARGET whose header
# <TARGET>/assets.hpp declares `const voxtera::framework::AssetTable& <ns::name>();`.
# The generated table is rebuilt whenever a file of DIR changes.
function(voxtera_embed_assets)
    cmake_parse_arguments(A "" "TARGET;DIR;FUNCTION" "" ${ARGN})
    if(NOT IS_DIRECTORY "${A_DIR}")
        message(FATAL_ERROR "voxtera_embed_assets: ${A_DIR} is not a folder")
    endif()
    file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${A_DIR}/*")
    set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${A_TARGET})
    set(out_cpp ${out_dir}/assets.cpp)
    set(out_hpp ${out_dir}/include/${A_TARGET}/assets.hpp)
    add_custom_command(
        OUTPUT ${out_cpp} ${out_hpp}
        COMMAND voxtera_asset_pack "${A_DIR}" ${out_cpp} ${out_hpp} ${A_FUNCTION}
        DEPENDS voxtera_asset_pack ${files}
        COMMENT "Packing built-in pages from ${A_DIR}"
        VERBATIM)
    add_library(${A_TARGET} STATIC ${out_cpp} ${out_hpp})
    target_include_directories(${A_TARGET} PUBLIC ${out_dir}/include)
    target_link_libraries(${A_TARGET} PUBLIC voxtera_framework_core)
endfunction()
