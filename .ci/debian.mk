# SPDX-License-Identifier: MIT
# The Debian packages and the chroots of Debian 13 and unstable, included by
# .ci/Makefile; the chroots make builds.mk's checks inside, with these.

# $(call source_alone,DIR): the source package in DIR holds what git holds, and no more.
define source_alone
$(say)
packed=$$(tar -tf $(1)/veltamire_*.tar.* | sed -n 's|^[^/]*/||; /[^/]$$/p' | sort)
# dpkg-source leaves out, as always, git's own files.
tracked=$$(git ls-files | grep -Ev '(^|/)\.git' | sort)
lacks 'the source package, beside what git holds' . "$$(comm -23 <(echo "$$packed") <(echo "$$tracked"))"
lacks 'what git holds, missing from the source package' . "$$(comm -13 <(echo "$$packed") <(echo "$$tracked"))"
endef

package: ## the Debian package, built in a tree where release's build ran and again by another user elsewhere: the same bytes; the source package is the source alone; this release's lintian and hardening-check
	$(say)
	deb=veltamire_$$(dpkg-parsechangelog -SVersion)_$$(dpkg --print-architecture).deb
	git clone --quiet . $(work)/$@/veltamire
	cd $(work)/$@/veltamire
	# The release build, and another preset's directory, left in the tree.
	cmake --preset release >/dev/null
	cmake --build --preset release >/dev/null
	cmake --preset dynamic >/dev/null
	# Its tests are the dynamic check's, on this release; package-sid's
	# as-installed tests run them on a package built with Debian's flags.
	export DEB_BUILD_OPTIONS="$$DEB_BUILD_OPTIONS nocheck"
	dpkg-buildpackage -us -uc
	cd $(CURDIR)
	$(call source_alone,$(work)/$@)
	$(call as_nobody,$@-again,dpkg-buildpackage -us -uc -b)
	cmp $(work)/$@/$$deb $(work)/$@-again/$$deb
	has 'the .dsc' '^Testsuite: autopkgtest$$' "$$(cat $(work)/$@/veltamire_*.dsc)"
	# Debian 12's and 13's lintian know older Standards-Versions; package-sid lints in full.
	lintian --pedantic --fail-on error,warning --suppress-tags newer-standards-version \
	    $(work)/$@/$$deb $(work)/$@/veltamire_*.dsc $(work)/$@/veltamire_*.changes
	dpkg-deb -x $(work)/$@/$$deb $(work)/$@/unpacked
	options=$$(held options hardening-check)
	hardening-check $$options $(work)/$@/unpacked/usr/bin/veltamire

# The groups of .ci/releases' packages that the chroots' checks need beyond a
# buildd chroot, and those checks.
chroot_groups := build libcxx lint chroot
in_suite := versions release dynamic asan libcxx cross-armhf formatting clang-tidy
apt := apt-get -y -o DPkg::Lock::Timeout=900
# The packages of chroot_groups for the release RELEASE names, else for this one.
chroot_packages = $$(for group in $(chroot_groups); do $(if $(1),release=$(1)) held packages $$group; done)

# $(call in_chroot,SUITE,RELEASE,TARGETS): makes TARGETS of .ci/Makefile, as root with
# CI=true, in a clean buildd chroot of SUITE with this commit at /src (git archive HEAD:
# what is not committed is not tested there), and, where RELEASE names the suite's
# release, with its chroot_packages; mmdebstrap makes the chroot and throws it away
# (the mirror's unstable may be past its Valid-Until).
# The make inside takes its jobs from this one (hence the + before each call).  Its log
# is shown when it fails; when it passes, the line each check inside ended with.
define in_chroot
$(say)
mirror='$(mirror)'
[[ -n $$mirror ]] || { echo 'no Debian mirror for the chroots: give one as mirror=URL'; exit 1; }
git archive --format=tar --prefix=src/ HEAD >$(work)/$@.tar
status=0
$(if $(2),packages=$(call chroot_packages,$(2)))
mmdebstrap --variant=buildd $(if $(2),--include="$$(echo $$packages | tr ' ' ,)") --aptopt='Acquire::Check-Valid-Until "false"' \
    --customize-hook='tar-in $(work)/$@.tar /' --customize-hook='chroot "$$1" env -i \
        PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 CI=true \
        DEBIAN_FRONTEND=noninteractive MAKEFLAGS="$(jobs)" make -C /src -f .ci/Makefile work=/tmp \
        mirror="$(mirror)" $(3)' \
    $(1) /dev/null "$$mirror" >$(work)/$@.log 2>&1 || status=$$?
if ((status != 0)); then cat $(work)/$@.log; fi
# Each check inside, in the run's table, by the line .ci/shell ended it with.
sed -nE 's/^=== ([^ ]+): exit ([0-9]+) after ([0-9]+) s, CPU ([0-9.]+) s user, ([0-9.]+) s system$$/$@:\1 \2 \3 \4 \5/p' \
    $(work)/$@.log >>$(work)/times
# And what the versions check inside printed, less its closing line, which the grep shows.
sed -n '/^PRETTY_NAME=/,/^=== versions:/{/^=== /!p}' $(work)/$@.log
grep -E '^(===|I: success)' $(work)/$@.log || true
exit "$$status"
endef
jobs = $(if $(findstring k,$(firstword -$(MAKEFLAGS))),k) $(filter -j% -O% --jobserver-auth=%,$(MAKEFLAGS))

trixie: ## the builds, tests and linters in a clean Debian 13 chroot
	+$(call in_chroot,trixie,13,$(in_suite))
sid: ## in one clean unstable chroot, package-sid's and package-sid-arm64's checks, then the builds, tests and linters
	+$(call in_chroot,sid,,in-sid)
package-sid: ## the package built in clean unstable with only its Build-Depends, linted, installed, and its as-installed tests run in a fresh testbed
	+$(call in_chroot,sid,,in-package-sid)
package-sid-arm64: ## the package cross-built for arm64 in clean unstable, and linted
	+$(call in_chroot,sid,,in-package-sid-arm64)

# Inside sid's chroot: the package's checks while it holds only the Build-Depends,
# whatever they find, then the builds' checks.
in-sid:
	+$(say)
	status=0
	export MAKEFLAGS="$(jobs)"
	make -f .ci/Makefile work=$(work) mirror=$(mirror) in-package-sid || status=1
	make -f .ci/Makefile work=$(work) mirror=$(mirror) in-package-sid-arm64 || status=1
	packages=$(chroot_packages)
	$(apt) install --no-install-recommends $$packages
	make -f .ci/Makefile work=$(work) mirror=$(mirror) $(in_suite) || status=1
	exit $$status

# The tree at /build/veltamire, owned by a new ordinary user (a buildd chroot has no useradd).
define as_builder
grep -q ^builder: /etc/passwd || echo 'builder:x:1000:1000:builder:/build:/bin/sh' >>/etc/passwd
grep -q ^builder: /etc/group || echo 'builder:x:1000:' >>/etc/group
mkdir -p /build
rm -rf /build/veltamire
cp -r /src /build/veltamire
chown -R builder:builder /build
endef

# Inside package-sid's chroot.  The build runs no tests: the as-installed
# tests run the whole suite on the same program, in a testbed of their own.
in-package-sid:
	$(say)
	$(apt) update
	$(apt) build-dep /src
	$(as_builder)
	# From a tree where the release build ran, as the package check's.
	runuser -u builder -- env -C /build/veltamire HOME=/build \
	    sh -c 'cmake --preset release >/dev/null && cmake --build --preset release >/dev/null'
	runuser -u builder -- env -C /build/veltamire HOME=/build \
	    DEB_BUILD_OPTIONS="$$DEB_BUILD_OPTIONS nocheck" dpkg-buildpackage -us -uc
	$(apt) install --no-install-recommends lintian autopkgtest devscripts mmdebstrap
	lintian --version
	runuser -u builder -- lintian --pedantic -I --fail-on error,warning,info \
	    /build/veltamire_*.deb /build/veltamire_*.dsc /build/veltamire_*.changes
	$(apt) install /build/veltamire_*_$$(dpkg --print-architecture).deb
	answers_yes /usr/bin/veltamire
	has 'the installed files' '^/usr/share/man/man1/veltamire.1.gz$$' "$$(dpkg -L veltamire)"
	has 'the installed files' '^/usr/share/doc/veltamire/copyright$$' "$$(dpkg -L veltamire)"
	options=$$(held options hardening-check)
	hardening-check $$options /usr/bin/veltamire
	$(apt) purge veltamire
	lacks 'the packages after the purge' '^veltamire$$' "$$(dpkg-query -W -f='$${Package}\n')"
	lacks 'the files after the purge' veltamire "$$(ls /usr/bin /usr/share/man/man1 /usr/share/doc)"
	# The as-installed tests in a fresh testbed that holds only what each names,
	# then again there on a program that always says umbrella.
	mmdebstrap --variant=apt --aptopt='Acquire::Check-Valid-Until "false"' \
	    --customize-hook='make -C /src -f .ci/Makefile work=$(work) testbed="$$1" as-installed' \
	    sid /dev/null $(mirror)

# Inside package-sid's testbed, from outside it: autopkgtest's chroot runner
# keeps what it installed, so each test has its own Depends and those before it.
as-installed:
	$(say)
	autopkgtest /build/veltamire_*.deb /build/veltamire_*.dsc -- chroot $(testbed)
	# Every as-installed test fails on a program that always says umbrella.
	printf '#!/bin/sh\nprintf "Veltamire\\nIs it raining? Grab an umbrella!\\n"\n' >$(testbed)/usr/bin/veltamire
	status=0
	autopkgtest --no-built-binaries /build/veltamire_*.dsc -- chroot $(testbed) >$(work)/wrong 2>&1 || status=$$?
	sed -n '/@@@ summary/,$$p' $(work)/wrong
	has "autopkgtest on the wrong program (status $$status)" '^dialogue +FAIL' "$$(<$(work)/wrong)"
	has "autopkgtest on the wrong program (status $$status)" '^suite +FAIL' "$$(<$(work)/wrong)"

# Inside package-sid-arm64's chroot.
in-package-sid-arm64:
	$(say)
	dpkg --add-architecture arm64
	$(apt) update
	$(apt) install --no-install-recommends crossbuild-essential-arm64 lintian
	major=$$(aarch64-linux-gnu-g++ -dumpversion)
	$(apt) install --no-install-recommends libc6-dev:arm64 "libstdc++-$${major%%.*}-dev:arm64"
	$(apt) build-dep -a arm64 /src
	$(as_builder)
	runuser -u builder -- env -C /build/veltamire HOME=/build \
	    dpkg-buildpackage -a arm64 -us -uc -b 2>&1 | tee /build/log
	# Its tests run only where DEB_BUILD_OPTIONS says this machine runs arm64's programs.
	has 'the cross build log' 'Not running the tests: .*crossbuildcanrunhostbinaries' "$$(</build/log)"
	lacks 'the cross build log' '^[0-9]+% tests passed' "$$(</build/log)"
	runuser -u builder -- lintian --pedantic -I --fail-on error,warning,info \
	    /build/veltamire_*_arm64.deb /build/veltamire_*_arm64.changes
