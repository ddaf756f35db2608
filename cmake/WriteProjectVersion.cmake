# Writes the version both programs print and the packages carry, run by
# CMake as a script on every build so that a new commit shows in --version
# without a new configure:
#   cmake -DSOURCE_DIR=... -DFALLBACK_VERSION=1.0 -DGIT_EXECUTABLE=... \
#         -DHEADER=.../ProjectVersion.h -DTEXT=.../version.txt -P WriteProjectVersion.cmake
# From a tag vX.Y (or X.Y) and N commits after it the version is X.Y+N.gHASH,
# X.Y on the tag itself; without a tag it is FALLBACK_VERSION+gitN.gHASH with N
# the number of commits; outside a repository it is FALLBACK_VERSION. Each is
# a valid Debian version that sorts after the one before it.

function(git_output out)
    execute_process(COMMAND "${GIT_EXECUTABLE}" ${ARGN}
        WORKING_DIRECTORY "${SOURCE_DIR}"
        OUTPUT_VARIABLE text RESULT_VARIABLE failed
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(failed)
        set(text "")
    endif()
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(version_from_git out)
    set(${out} "" PARENT_SCOPE)
    if(NOT GIT_EXECUTABLE OR NOT EXISTS "${SOURCE_DIR}/.git")
        return()
    endif()
    git_output(described describe --tags --long --abbrev=7 --match "v[0-9]*" --match "[0-9]*")
    if(described MATCHES "^v?([0-9][^ ]*)-([0-9]+)-g([0-9a-f]+)$")
        # Debian versions have no "-" in a native upstream part; "~" keeps a
        # pre-release tag such as 1.1-rc1 before 1.1.
        string(REPLACE "-" "~" tag "${CMAKE_MATCH_1}")
        if(CMAKE_MATCH_2 EQUAL 0)
            set(version "${tag}")
        else()
            set(version "${tag}+${CMAKE_MATCH_2}.g${CMAKE_MATCH_3}")
        endif()
    else()
        git_output(count rev-list --count HEAD)
        git_output(hash rev-parse --short=7 HEAD)
        if(count STREQUAL "" OR hash STREQUAL "")
            return()
        endif()
        set(version "${FALLBACK_VERSION}+git${count}.g${hash}")
    endif()
    if(version MATCHES "^[0-9][A-Za-z0-9.+~]*$")
        set(${out} "${version}" PARENT_SCOPE)
    endif()
endfunction()

# Rewrites the file only when its text changes, so that an unchanged version
# recompiles nothing.
function(write_if_changed path text)
    if(EXISTS "${path}")
        file(READ "${path}" old)
        if(old STREQUAL text)
            return()
        endif()
    endif()
    file(WRITE "${path}" "${text}")
endfunction()

version_from_git(version)
if(version STREQUAL "")
    set(version "${FALLBACK_VERSION}")
endif()
string(CONCAT header "// Written by cmake/WriteProjectVersion.cmake on every build.\n"
    "#pragma once\n\n#define NETKIT_VERSION \"${version}\"\n")
write_if_changed("${HEADER}" "${header}")
write_if_changed("${TEXT}" "${version}\n")
