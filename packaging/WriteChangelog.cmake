# Writes a package's changelog.gz, one entry for the version being built:
#   cmake -DPACKAGE=velthar -DVERSION_FILE=version.txt -DMAINTAINER="Name <mail>"
#         -DOUTPUT=.../changelog.gz -P WriteChangelog.cmake
# The date honours SOURCE_DATE_EPOCH; gzip -n leaves out the name and time,
# so that the same version gives the same file.
file(STRINGS "${VERSION_FILE}" version LIMIT_COUNT 1)
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
get_filename_component(folder "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")
file(WRITE "${folder}/changelog"
    "${PACKAGE} (${version}) unstable; urgency=medium\n\n"
    "  * Built from the project's sources at version ${version}.\n\n"
    " -- ${MAINTAINER}  ${date}\n")
execute_process(COMMAND gzip -9nf "${folder}/changelog" COMMAND_ERROR_IS_FATAL ANY)
