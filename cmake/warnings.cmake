# Strict warnings for our own targets; third-party headers come in as SYSTEM.
function(voxtera_strict target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

if(VOXTERA_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()
