# SPDX-License-Identifier: MIT
# Makes BUILD_DIR/NAME.tar.gz of what `cmake --install` lays out under /usr,
# stripped, and the same bytes whoever builds it: every member owned by 0/0,
# directories 0755 and files 0644 or 0755 whatever the builder's umask, in
# name order, each dated SOURCE_DATE_EPOCH or else RELEASE_EPOCH.
#   cmake -D BUILD_DIR=... -D NAME=... -D RELEASE_EPOCH=... -P tarball.cmake
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(epoch $ENV{SOURCE_DATE_EPOCH})
else()
    set(epoch ${RELEASE_EPOCH})
endif()

set(stage ${BUILD_DIR}/tarball-stage)
file(REMOVE_RECURSE ${stage})
execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${stage}/${NAME}
            ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr --strip
    OUTPUT_QUIET
    COMMAND_ERROR_IS_FATAL ANY)
execute_process(
    COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C
            tar --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner
                --mtime=@${epoch} --mode=u=rwX,go=rX --directory=${stage} ${NAME}
    COMMAND gzip -9 --no-name
    OUTPUT_FILE ${BUILD_DIR}/${NAME}.tar.gz
    COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE ${stage})
message(STATUS "Made ${BUILD_DIR}/${NAME}.tar.gz")
