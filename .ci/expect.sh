# SPDX-License-Identifier: MIT
# Checks of what a command printed, for the recipes of .ci/Makefile: each
# failure says what was expected and what was found.

# has WHAT PATTERN TEXT: TEXT has a line matching PATTERN (grep -E).
has() {
    grep -Eq -- "$2" <<<"$3" || { printf '%s: no line matches /%s/ in\n%s\n' "$1" "$2" "$3"; exit 1; }
}

# lacks WHAT PATTERN TEXT: no line of TEXT matches PATTERN.
lacks() {
    ! grep -E -- "$2" <<<"$3" >/dev/null || { printf '%s: a line matches /%s/ in\n%s\n' "$1" "$2" "$3"; exit 1; }
}

# answers_yes PROGRAM: PROGRAM gives the whole dialogue for "yes".
answers_yes() {
    local said
    said=$(printf 'yes\n' | "$1")
    [[ $said == $'Veltamire\nIs it raining? Grab an umbrella!' ]] || { printf '%s, on yes, said:\n%s\n' "$1" "$said"; exit 1; }
}
