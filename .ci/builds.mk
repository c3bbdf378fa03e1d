# SPDX-License-Identifier: MIT
# This machine's builds and their checks, included by .ci/Makefile; also what
# the chroots make inside (debian.mk).

# The release and the tools' versions, each held to the one .ci/releases gives
# it on this release, where it gives one and the tool is installed.
versions: ## the release and the versions of the tools the checks use, each as .ci/releases says for this release
	$(say)
	grep PRETTY_NAME /etc/os-release
	first() { if command -v "$$1" >/dev/null; then "$$@" 2>&1 | sed -n 1p; fi; }
	# (Once, where another architecture's is installed too.)
	package() { dpkg-query -W -f='$${db:Status-Abbrev} $${Package} $${Version}\n' "$$1" 2>/dev/null | awk '$$1 == "ii" { print $$2, $$3; exit }'; }
	declare -A said=(
	    [g++]=$$(first g++ --version)
	    [clang]=$$(first clang --version)
	    [clang-format]=$$(first clang-format --version)
	    [clang-tidy]=$$(first clang-tidy --version | grep version || true)
	    [cmake]=$$(first cmake --version)
	    [glibc]=$$(first ldd --version)
	    [GoogleTest]=$$(package libgtest-dev)
	    [qemu-user]=$$(first qemu-arm --version)
	    [lintian]=$$(first lintian --version)
	    [debhelper]=$$(package debhelper)
	    [autopkgtest]=$$(package autopkgtest)
	)
	tools=(g++ clang clang-format clang-tidy cmake glibc GoogleTest qemu-user lintian debhelper autopkgtest)
	wrong=()
	for tool in "$${tools[@]}"; do
	    want=$$(value version "$$tool")
	    echo "$$tool: $${said[$$tool]:-not installed}$${want:+ (.ci/releases: $$want)}"
	    # The version, as a word of what the tool printed.
	    if [[ -n $$want && -n $${said[$$tool]} ]] &&
	        ! grep -Eq "(^|[ (v])$${want//./[.]}([-.+ )~]|$$)" <<<"$${said[$$tool]}"; then
	        wrong+=("$$tool")
	    fi
	done
	if (($${#wrong[@]})); then echo "not the version .ci/releases gives for Debian $$release: $${wrong[*]}"; exit 1; fi
	[[ -n $$(value version g++) ]] || echo "(.ci/releases holds no versions for Debian $$release)"

# What a check needs built: a preset's build, configured and built, without its tests.
# The presets compile the same test sources with the same flags over again
# (release, dynamic, each cross build's test program for this machine): a
# compiler cache of the run's own makes each compile once.  The builds that
# check what a clean build makes (package, hermetic, the tarball's second
# build) go without it.
$(addsuffix -build,$(presets)): %-build:
	export CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_DIR=$(work)/ccache
	cmake --preset $* | tee $(work)/$*.configure
	cmake --build --preset $*
# The cases compile in these as in release's build: made after it, they find
# its compiles in the cache.
$(addsuffix -build,dynamic $(cross)): | release-build

# $(call linked,PRESET,PROGRAM): PROGRAM, the release build of PRESET, is linked as its
# configure output and .ci/releases say for this release, and its ELF headers agree.
define linked
$(say)
linked=$$(sed -n 's/^-- veltamire is linked: //p' $(work)/$(1).configure)
want=$$(held link $(1))
[[ $$linked == "$$want" ]] || { printf 'the %s build is linked %s; .ci/releases says %s on Debian %s\n' $(1) "$$linked" "$$want" "$$release"; exit 1; }
headers=$$(readelf -hlW $(2))
case $$linked in
static-pie*) has 'the ELF type' 'Type: +DYN' "$$headers" ;;
static,*) has 'the ELF type' 'Type: +EXEC' "$$headers" ;;
esac
lacks 'the program headers (a dynamic loader)' INTERP "$$headers"
endef

# release runs README.md's test line, which configures release-build's tree
# again: the checks that make or install in that tree take turns.
in_release_tree = flock $(work)/release-tree
release: release-build ## README.md's test line, the release workflow; the build linked as .ci/releases says
	$(call linked,release,build/veltamire)
	CCACHE_DIR=$(work)/ccache $(in_release_tree) cmake --workflow --preset release
dynamic asan libcxx: %: %-build ## the build and tests of that preset
	ctest --preset $@ --parallel 1
cross-%: %-build ## the release build for that Debian architecture ($(cross)), linked as .ci/releases says, tested under qemu-user
	$(call linked,$*,build-$*/veltamire)
	ctest --preset $* --parallel 1

# gcovr reads the counts of both programs that hold the lines, the program
# and the scan's test; a line that could not be reached is named, with why,
# in .ci/unrun, and no mark in the source stands for it.
coverage: coverage-build ## every line of main.cpp and scan.hpp runs in a test: the suite on a build that counts them, naming each line that none ran but those .ci/unrun names
	ctest --preset coverage --parallel 1
	unrun=$$(sed -n '/^[^#]/s/\t.*//p' .ci/unrun | sed 's/[][\.*^$$+?(){}|]/\\&/g' | paste -sd '|')
	status=0
	gcovr --root . --object-directory build-coverage --filter 'main\.cpp$$' --filter 'scan\.hpp$$' \
	    --exclude-lines-by-pattern "^\s*($$unrun)\s*$$" --fail-under-line 100 --txt >$(work)/coverage \
	    2>$(work)/coverage-errors || status=$$?
	cat $(work)/coverage
	if ((status != 0)); then
	    cat $(work)/coverage-errors
	    # Each line by its number, as the report's last column gives them.
	    for file in main.cpp scan.hpp; do
	        missing=$$(awk -v file=$$file '$$1 == file { print $$5 }' $(work)/coverage)
	        for range in $${missing//,/ }; do
	            sed -n "$${range%-*},$${range#*-}{=;p}" $$file | sed 'N;s/\n/: /;s/^/'$$file':/'
	        done
	    done
	    echo 'no test runs these lines'
	    exit 1
	fi

hermetic: ## the dynamic build's tests, preloaded with faketime, as another user, elsewhere
	$(call as_nobody,$@,cmake --preset dynamic >/dev/null; cmake --build --preset dynamic \
	    >/dev/null; faketime -f +1d ctest --preset dynamic --parallel 1)

formatting: ## clang-format finds nothing to change
	clang-format --version
	clang-format --dry-run --Werror main.cpp scan.hpp tests/*.cpp tests/*.hpp

clang-tidy: $(addprefix tidy/,main.cpp $(wildcard tests/*.cpp)) ## clang-tidy finds nothing
	echo 'clang-tidy found nothing in $(patsubst tidy/%,%,$^)'
tidy/%: asan-build
	clang-tidy --version | grep version
	clang-tidy -p build-asan --quiet --warnings-as-errors='*' $*

# $(call copy,DIR): what a build needs, copied to DIR, to change or configure apart.
define copy
mkdir -p $(1)
cp -r CMakeLists.txt CMakePresets.json LICENSE cmake debian main.cpp scan.hpp tests veltamire.1.in $(1)
endef

asan-guard: ## the sanitized build reports a read one byte past the input block
	$(say)
	$(call copy,$(work)/$@)
	# The fault, planted in the copy: the block's read takes one byte more.
	read='::read(STDIN_FILENO, whole.data(), whole.size())'
	has 'main.cpp, for the fault to be planted in' '.' "$$(grep -F -- "$$read" main.cpp || true)"
	source=$$(<main.cpp)
	printf '%s\n' "$${source/"$$read"/"$${read%)} + 1)"}" >$(work)/$@/main.cpp
	cd $(work)/$@
	cmake --preset asan -DBUILD_TESTING=OFF >/dev/null
	cmake --build --preset asan >/dev/null
	head -c 300000 /dev/zero | tr '\0' y >word
	build-asan/veltamire <word >/dev/null 2>report || true
	has 'the run on a 300 KB word, with the fault' '^==[0-9]+==ERROR: AddressSanitizer: ' "$$(<report)"

no-tests: ## a test preset fails where the build has no tests
	$(say)
	$(call copy,$(work)/$@)
	cd $(work)/$@
	cmake --preset release -DBUILD_TESTING=OFF >/dev/null
	status=0
	ctest --preset release >said 2>&1 || status=$$?
	has "ctest --preset release without tests (status $$status)" '^No tests were found' "$$(<said)"
	if ((status == 0)); then echo 'ctest --preset release passed a build without tests'; exit 1; fi

manpage: release-build ## man and mandoc find nothing wrong in the manual page
	warnings=$$(MANWIDTH=80 man --warnings -l build/veltamire.1 2>&1 >/dev/null)
	if [[ -n $$warnings ]]; then printf 'man --warnings:\n%s\n' "$$warnings"; exit 1; fi
	mandoc -Tlint -Wwarning build/veltamire.1

# The link itself is the release check's.
hardening: release-build ## the release build is hardened as its configure output says it is linked
	$(say)
	linked=$$(sed -n 's/^-- veltamire is linked: //p' $(work)/release.configure)
	headers=$$(readelf -hlW build/veltamire)
	dynamic=$$(readelf -dW build/veltamire)
	if [[ $$(dpkg --print-architecture) == amd64 ]]; then
	    has 'the stack canary in main' '%fs:0x28' "$$(objdump -d --disassemble=main build/veltamire)"
	fi
	case $$linked in
	static-pie*) has 'the ELF type' 'Type: +DYN' "$$headers"; has 'the dynamic section' BIND_NOW "$$dynamic" ;;
	static,*) has 'the ELF type' 'Type: +EXEC' "$$headers" ;;
	*) echo "the release build is linked neither static-pie nor static: $$linked"; exit 1 ;;
	esac
	lacks 'the program headers (a dynamic loader)' INTERP "$$headers"
	has 'the program headers' GNU_RELRO "$$headers"
	has 'the program headers (a stack not executable)' 'GNU_STACK.* RW  ' "$$headers"
	if [[ $$linked == *'with packed relative relocations'* ]]; then
	    has 'the dynamic section' '\(RELR\)' "$$dynamic"
	fi

calls: release-build ## a dialogue for "yes" makes at most $(calls_pipe) system calls on a pipe, also one that ends with the word, and $(calls_file) on a file, from the question's write to the advice's
	$(say)
	printf 'yes\n' >$(work)/answer
	printf 'yes\n' | strace -o $(work)/calls-pipe build/veltamire >/dev/null
	# A FIFO that holds "yes" and whose writer has gone before the run starts.
	mkfifo $(work)/ending
	exec {writer}<>$(work)/ending {reader}<$(work)/ending
	printf 'yes' >&$$writer
	exec {writer}>&-
	strace -o $(work)/calls-ending build/veltamire <&$$reader >/dev/null
	exec {reader}<&-
	strace -o $(work)/calls-file build/veltamire <$(work)/answer >/dev/null
	for most in pipe:$(calls_pipe) ending:$(calls_pipe) file:$(calls_file); do
	    input=$${most%:*} most=$${most#*:}
	    calls=$$(sed -n '/^write(1, "Veltamire/,/^write(1, "Grab an umbrella/p' $(work)/calls-$$input)
	    has "the calls from the $$input input" '^write\(1, "Grab an umbrella' "$$calls"
	    if (($$(wc -l <<<"$$calls") > most)); then
	        printf 'a dialogue on the %s input made more than %d calls:\n%s\n' "$$input" "$$most" "$$calls"
	        exit 1
	    fi
	done

staging: release-build ## install into a staging directory and run the installed program
	$(say)
	DESTDIR=$(work)/staging $(in_release_tree) cmake --install build --prefix /usr
	staged=$$(find $(work)/staging -printf '%P\n')
	has 'the staged files' '^usr/share/man/man1/veltamire.1$$' "$$staged"
	has 'the staged files' '^usr/share/doc/veltamire/NOTICE$$' "$$staged"
	answers_yes $(work)/staging/usr/bin/veltamire

tarball: release-build ## the tarball, built again by another user elsewhere: the same bytes, owned by 0/0
	$(say)
	$(in_release_tree) cmake --build --preset release --target tarball
	name=$$(basename build/veltamire-*-Linux.tar.gz)
	$(call as_nobody,$@,cmake --preset release -DBUILD_TESTING=OFF >/dev/null; \
	    cmake --build --preset release --target tarball)
	cmp build/$$name $(work)/$@/veltamire/build/$$name
	members=$$(tar -tvzf build/$$name)
	has 'the tarball' '/usr/bin/veltamire$$' "$$members"
	has 'the tarball' '/usr/share/doc/veltamire/NOTICE$$' "$$members"
	lacks 'the tarball (other owners or modes)' . \
	    "$$(grep -Ev '^(drwxr-xr-x|-rw-r--r--|-rwxr-xr-x) 0/0 ' <<<"$$members" || true)"
