# netkit_version: an interface library whose consumers include
# "ProjectVersion.h" (NETKIT_VERSION, the version both programs print). The
# header and version.txt (read by CPack) are rewritten on every build from
# git, see WriteProjectVersion.cmake.
find_package(Git QUIET)
set(NETKIT_VERSION_DIR "${CMAKE_BINARY_DIR}/generated")
set(NETKIT_VERSION_FILE "${NETKIT_VERSION_DIR}/version.txt")
set(version_command "${CMAKE_COMMAND}"
    "-DSOURCE_DIR=${CMAKE_SOURCE_DIR}"
    "-DFALLBACK_VERSION=${PROJECT_VERSION}"
    "-DGIT_EXECUTABLE=${GIT_EXECUTABLE}"
    "-DHEADER=${NETKIT_VERSION_DIR}/ProjectVersion.h"
    "-DTEXT=${NETKIT_VERSION_FILE}"
    -P "${CMAKE_CURRENT_LIST_DIR}/WriteProjectVersion.cmake")
file(MAKE_DIRECTORY "${NETKIT_VERSION_DIR}")
execute_process(COMMAND ${version_command} COMMAND_ERROR_IS_FATAL ANY)
add_custom_target(netkit_version_files
    COMMAND ${version_command}
    BYPRODUCTS "${NETKIT_VERSION_DIR}/ProjectVersion.h" "${NETKIT_VERSION_FILE}"
    COMMENT "Project version from git"
    VERBATIM)
add_library(netkit_version INTERFACE)
target_include_directories(netkit_version INTERFACE "${NETKIT_VERSION_DIR}")
add_dependencies(netkit_version netkit_version_files)
