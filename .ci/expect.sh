# SPDX-License-Identifier: MIT
# For .ci/run and the recipes of .ci/Makefile: what .ci/releases gives this
# release, and checks of what a command printed, which say on failure what
# was expected and what was found.

# This machine's release, as .ci/releases names it, and that file.
release=$(. /etc/os-release && echo "${VERSION_ID:-unstable}")
releases=$(realpath "${BASH_SOURCE[0]%/*}/releases")
# value WHAT NAME: what .ci/releases gives WHAT NAME on this release, else on
# any release; nothing where it gives neither.
value() {
    awk -v release="$release" -v what="$1" -v name="$2" '
        /^#/ { next }
        $2 == what && $3 == name && ($1 == release || $1 == "any") {
            v = $0; sub(/^[^ \t]+[ \t]+[^ \t]+[ \t]+[^ \t]+[ \t]*/, "", v); said[$1] = v }
        END { if (release in said) print said[release]; else if ("any" in said) print said["any"] }
    ' "$releases"
}
# held WHAT NAME: the same, and a failure where there is none.
held() {
    local said
    said=$(value "$1" "$2")
    [[ -n $said ]] || { printf '%s gives no %s %s for Debian %s\n' "$releases" "$1" "$2" "$release" >&2; exit 1; }
    echo "$said"
}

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
