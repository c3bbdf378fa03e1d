# SPDX-License-Identifier: MIT
# For the recipes of .ci/Makefile: checks of what a command printed, which
# say on failure what was expected and what was found.

# has WHAT PATTERN TEXT: a line of TEXT matches PATTERN (grep -E).
has() { grep -Eq -- "$2" <<<"$3" || { printf '%s: no line matches /%s/ in\n%s\n' "$1" "$2" "$3"; exit 1; }; }
# lacks WHAT PATTERN TEXT: no line of TEXT matches PATTERN.
lacks() { ! grep -Eq -- "$2" <<<"$3" || { printf '%s: a line matches /%s/ in\n%s\n' "$1" "$2" "$3"; exit 1; }; }
# answers_yes PROGRAM: PROGRAM gives the whole dialogue for "yes".
answers_yes() {
    local said
    said=$(printf 'yes\n' | "$1")
    [[ $said == $'Veltamire\nIs it raining? Grab an umbrella!' ]] || { printf '%s, told yes, said:\n%s\n' "$1" "$said"; exit 1; }
}
