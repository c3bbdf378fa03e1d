# SPDX-License-Identifier: MIT
# Writes DIR/NOTICE for a statically linked veltamire, from MAP, the map the
# linker wrote of that link: which Debian packages (at which versions) the
# files it took came from, where their sources are and how to relink the
# program; and copies into DIR/licenses each package's copyright file and
# the licence texts it refers to, from the build machine's own Debian files.
# Where the files are not from Debian packages, it writes nothing.
#   cmake -D MAP=... -D DIR=... -D RELEASE=... -D PROCESSOR=... -P notices.cmake
file(REMOVE_RECURSE ${DIR})
find_program(DPKG_QUERY dpkg-query)
if(NOT DPKG_QUERY)
    message(WARNING "No dpkg-query: the notices of what the static link took are not written")
    return()
endif()

# The map names each archive member the link took, as /path/libc.a(member.o)
# at the start of a line, and each object it loaded as LOAD /path/file.o.
file(STRINGS ${MAP} taken REGEX "^(/[^ ()]+\\.a\\(|LOAD /[^ ]+\\.o$)")
set(inputs "")
foreach(line IN LISTS taken)
    string(REGEX REPLACE "^LOAD |\\(.*$" "" input "${line}")
    file(REAL_PATH "${input}" input)
    list(APPEND inputs "${input}")
endforeach()
list(REMOVE_DUPLICATES inputs)

set(sources "")
foreach(input IN LISTS inputs)
    execute_process(COMMAND ${DPKG_QUERY} --search ${input}
        OUTPUT_VARIABLE owner RESULT_VARIABLE status ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT status EQUAL 0)
        message(WARNING "${input} is linked in but is not from a Debian package: no notices are written")
        return()
    endif()
    string(REGEX REPLACE ": .*" "" package "${owner}")
    execute_process(COMMAND ${DPKG_QUERY} --show "--showformat=\${source:Package}\t\${source:Version}" ${package}
        OUTPUT_VARIABLE source COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX REPLACE "\t.*" "" name "${source}")
    string(REGEX REPLACE ".*\t" "" version "${source}")
    string(REGEX REPLACE ":.*" "" binary "${package}")
    list(APPEND sources ${name})
    set(version_${name} ${version})
    list(APPEND binaries_${name} ${binary})
    cmake_path(GET input FILENAME file)
    list(APPEND files_${name} ${file})
endforeach()
list(REMOVE_DUPLICATES sources)
list(SORT sources)

set(linked "")
set(where "")
set(common "")
foreach(name IN LISTS sources)
    list(REMOVE_DUPLICATES binaries_${name})
    list(SORT binaries_${name})
    list(REMOVE_DUPLICATES files_${name})
    list(SORT files_${name})
    list(GET binaries_${name} 0 binary)
    # The GNU C library is under the LGPL 2.1 or later; GCC's run-time
    # libraries under the GPL 3 or later with the GCC Runtime Library
    # Exception 3.1, whose text is in GCC's copyright file.
    if(name MATCHES "^glibc$|^cross-toolchain-base")
        set(licence "LGPL-2.1 or later, and the licences its copyright file gives for parts of it")
        list(APPEND common LGPL-2.1)
    elseif(name MATCHES "^gcc-[0-9]+")
        set(licence "GPL-3 or later with the GCC Runtime Library Exception 3.1")
        list(APPEND common GPL-3)
    else()
        set(licence "as its copyright file gives")
    endif()
    configure_file(/usr/share/doc/${binary}/copyright ${DIR}/licenses/${name}.copyright COPYONLY)
    list(JOIN binaries_${name} ", " binary_list)
    list(JOIN files_${name} " " file_list)
    string(APPEND linked "  ${name} ${version_${name}} (Debian binary packages ${binary_list}):\n"
        "    ${file_list}\n"
        "    licence: ${licence};\n"
        "    see licenses/${name}.copyright\n")
    string(APPEND where "    apt-get source ${name}=${version_${name}}\n")
endforeach()
list(REMOVE_DUPLICATES common)
list(SORT common)
set(texts "")
foreach(text IN LISTS common)
    configure_file(/usr/share/common-licenses/${text} ${DIR}/licenses/${text} COPYONLY)
    list(APPEND texts licenses/${text})
endforeach()
list(JOIN texts " and " texts)

file(WRITE ${DIR}/NOTICE
"veltamire ${RELEASE} for ${PROCESSOR} is under the MIT licence (LICENSE).

It is linked statically: the program carries parts of these libraries,
taken from the Debian packages that built it.

${linked}
The full texts of the licences named above are in ${texts}.

Their sources are Debian's source packages at those versions, from any
Debian mirror or Debian's snapshot archive:

${where}
To rebuild veltamire, or to relink it with other versions of these
libraries, take its source at release ${RELEASE} and, with the libraries
you want installed, run

cmake --preset release
cmake --build --preset release

which compiles main.cpp and links it statically against them; the object
file is build/CMakeFiles/veltamire.dir/main.cpp.o, and `cmake --build
--preset release --verbose` shows the link command to run again.
")
