# SPDX-License-Identifier: MIT
# veltamire_link_probe(RESULT COMPILE_OPTIONS <flags...> LINK_OPTIONS <flags...>)
# Links a small C++ program with those flags, as the release link does, and
# sets RESULT to what the linker made of it: "static-pie" (ELF type DYN, no
# program interpreter), "static" (EXEC, no interpreter), "dynamic", or
# "failed"; RESULT_relr is TRUE when the result has packed relative
# relocations.  A linker's own answer to "do you take this flag" is not
# enough: a later -pie in the same command makes a dynamic link of a
# -static-pie, and a linker that ignores -z pack-relative-relocs only warns.
function(veltamire_link_probe result)
    cmake_parse_arguments(PARSE_ARGV 1 probe "" "" "COMPILE_OPTIONS;LINK_OPTIONS")
    if(NOT CMAKE_READELF)
        message(FATAL_ERROR "A static link is checked with readelf, which was not found: set CMAKE_READELF")
    endif()
    # The probe's own compile and link flags are the only position
    # independence flags in its command lines.
    unset(CMAKE_POSITION_INDEPENDENT_CODE)
    set(CMAKE_TRY_COMPILE_CONFIGURATION ${CMAKE_BUILD_TYPE})
    string(SHA1 key "${probe_COMPILE_OPTIONS};${probe_LINK_OPTIONS};${CMAKE_CXX_COMPILER};${CMAKE_CXX_FLAGS}")
    set(dir ${CMAKE_BINARY_DIR}/CMakeFiles/veltamire_link_probe)
    set(source ${dir}/probe.cpp)
    # Enough of the C and C++ libraries that their relocations and start
    # files are in the link, as they are in the program's.
    file(WRITE ${source} [[
#include <cstdio>
#include <string>
#include <unistd.h>
int main(int argc, char** argv) {
    std::string word(argv[0]);
    word += static_cast<char>(argc);
    std::fputs(word.c_str(), stdout);
    return static_cast<int>(write(1, word.data(), word.size()) < 0);
}
]])
    set(program ${dir}/probe-${key})
    file(REMOVE ${program})
    try_compile(linked
        SOURCES ${source}
        COMPILE_DEFINITIONS ${probe_COMPILE_OPTIONS}
        LINK_OPTIONS ${probe_LINK_OPTIONS}
        NO_CACHE
        OUTPUT_VARIABLE log
        COPY_FILE ${program})
    set(relr FALSE)
    if(NOT linked)
        set(kind failed)
    else()
        execute_process(COMMAND ${CMAKE_READELF} -hldW ${program}
            OUTPUT_VARIABLE elf RESULT_VARIABLE readelf_status ERROR_QUIET)
        if(NOT readelf_status EQUAL 0)
            message(FATAL_ERROR "${CMAKE_READELF} cannot read ${program}")
        endif()
        if(elf MATCHES "\n *INTERP ")
            set(kind dynamic)
        elseif(elf MATCHES "Type: +DYN ")
            set(kind static-pie)
        elseif(elf MATCHES "Type: +EXEC ")
            set(kind static)
        else()
            set(kind failed)
        endif()
        if(elf MATCHES "\\(RELR\\)")
            set(relr TRUE)
        endif()
    endif()
    file(APPEND ${CMAKE_BINARY_DIR}/CMakeFiles/veltamire-link.log
        "Linked with \"${probe_COMPILE_OPTIONS}\" and \"${probe_LINK_OPTIONS}\": ${kind}, RELR ${relr}\n${log}\n")
    set(${result} ${kind} PARENT_SCOPE)
    set(${result}_relr ${relr} PARENT_SCOPE)
endfunction()
