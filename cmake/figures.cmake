# SPDX-License-Identifier: MIT
# veltamire_figure(VAR FILE REGEX [SCALE DIVISOR]): sets VAR to the number
# that REGEX's first group takes from the one line of FILE it matches, its
# digit separators (') dropped and, with SCALE, divided by DIVISOR, which must
# leave no remainder.  The manual page states the sources' figures in this
# way, so that it cannot go stale; a configure where a line has changed shape
# stops, and says which.  A change to FILE configures again.
function(veltamire_figure var file regex)
    cmake_parse_arguments(PARSE_ARGV 3 figure "" "SCALE" "")
    set(path ${PROJECT_SOURCE_DIR}/${file})
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
    if(EXISTS ${path})
        file(STRINGS ${path} lines REGEX "${regex}")
    else()
        set(lines "")
    endif()
    list(LENGTH lines count)
    if(NOT count EQUAL 1)
        message(FATAL_ERROR "The manual page's ${var} is read from the one line of ${file} that "
            "matches\n  ${regex}\nbut ${count} lines match: give the figure that form again, or "
            "change the pattern in CMakeLists.txt")
    endif()
    # (The list's own iteration gives the line back with its semicolons.)
    foreach(line IN LISTS lines)
        string(REGEX MATCH "${regex}" line "${line}")
    endforeach()
    string(REPLACE "'" "" number "${CMAKE_MATCH_1}")
    if(DEFINED figure_SCALE)
        math(EXPR remainder "${number} % ${figure_SCALE}")
        if(NOT remainder EQUAL 0)
            message(FATAL_ERROR "${file} gives ${number} for the manual page's ${var}, which "
                "states it as a whole multiple of ${figure_SCALE}")
        endif()
        math(EXPR number "${number} / ${figure_SCALE}")
    endif()
    set(${var} ${number} PARENT_SCOPE)
endfunction()
