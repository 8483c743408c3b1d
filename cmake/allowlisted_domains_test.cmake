cmake_minimum_required(VERSION 3.25)
# The configure-time check of the allowlisted domains on good and bad build values.
#   cmake -P cmake/allowlisted_domains_test.cmake
set(check ${CMAKE_CURRENT_LIST_DIR}/allowlisted_domains.cmake)
set(failures 0)

# case: website domain | API host | endpoint URL | expected refusal text ("" = accepted)
set(cases
    "voxtera.app|api.voxtera.app|https://worker.voxtera.app|"
    "example.co.uk|api.example.co.uk|https://user@w.example.co.uk:8443/v1|"
    "voxtera.app|api.voxtera.app|http://127.0.0.1:8787|"
    "app|api.voxtera.app|https://worker.voxtera.app|VOXTERA_WEBSITE_DOMAIN is `app`"
    "voxtera.app.|api.voxtera.app|https://worker.voxtera.app|VOXTERA_WEBSITE_DOMAIN is `voxtera.app.`"
    "voxtera.app|localhost|https://worker.voxtera.app|VOXTERA_API_HOST is `localhost`"
    "voxtera.app|api.voxtera.app|https://voxtera.app|VOXTERA_DEFAULT_ENDPOINT_URL is `app`"
    "voxtera.app|api.voxtera.app|https://localhost:8787|VOXTERA_DEFAULT_ENDPOINT_URL is ``"
    "voxtera.app|api.voxtera.app|https://worker..app|VOXTERA_DEFAULT_ENDPOINT_URL is `.app`")

foreach(case IN LISTS cases)
    string(REPLACE "|" ";" fields "${case}")
    list(GET fields 0 website)
    list(GET fields 1 api)
    list(GET fields 2 endpoint)
    list(LENGTH fields n)
    set(expected "")
    if(n GREATER 3)
        list(GET fields 3 expected)
    endif()
    execute_process(COMMAND ${CMAKE_COMMAND} -DWEBSITE_DOMAIN=${website} -DAPI_HOST=${api} -DENDPOINT_URL=${endpoint}
                            -P ${check}
                    RESULT_VARIABLE rc ERROR_VARIABLE err)
    string(REGEX REPLACE "[ \n]+" " " err "${err}")
    if(expected STREQUAL "")
        if(NOT rc EQUAL 0)
            message(SEND_ERROR "refused ${case}: ${err}")
            math(EXPR failures "${failures} + 1")
        endif()
    else()
        string(FIND "${err}" "${expected}" at)
        if(rc EQUAL 0 OR at EQUAL -1)
            message(SEND_ERROR "not refused as expected ${case}: ${err}")
            math(EXPR failures "${failures} + 1")
        endif()
    endif()
endforeach()
if(failures GREATER 0)
    message(FATAL_ERROR "${failures} case(s) failed")
endif()
