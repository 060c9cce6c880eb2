# The two everyday commands: `make run` builds the program and starts it in your collection's
# directory, `make test` builds and runs every test. Each installs the missing Debian packages it
# needs first (through sudo when not root), and only when something is missing.

BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
PREFIX     ?= /usr/local
JOBS       ?= $(shell nproc)
# `make run` starts Tavorin in DIR, by default $XDG_DATA_HOME/tavorin (a relative or empty
# XDG_DATA_HOME counts as unset, as for every program that follows it).
DIR        ?=
RUN_DIR     = $(or $(DIR),$(if $(filter /%,$(XDG_DATA_HOME)),$(XDG_DATA_HOME),$(HOME)/.local/share)/tavorin)
# `make fuzz`: how long to fuzz each target, in seconds, and where the growing corpus is kept.
FUZZ_TIME   ?= 600
FUZZ_CORPUS ?= $(FUZZ_BUILD)/corpus

# Building and running the program.
RUN_PACKAGES   := cmake ninja-build g++ libcups2-dev libtinfo-dev nlohmann-json3-dev libxml2-dev \
                  libarchive-dev libutf8proc-dev
# The tests add GoogleTest, the formatters of the man page, tmux for the end-to-end runs, a locale
# generator for the terminal tests, a private print spooler, and the package tools for the package
# test (dpkg-dev and file list the package's libraries; lintian checks it).
TEST_PACKAGES  := $(RUN_PACKAGES) googletest libgtest-dev libgmock-dev groff-base man-db tmux locales \
                  cups-daemon cups-client dpkg-dev file lintian
BENCH_PACKAGES := $(TEST_PACKAGES) libbenchmark-dev libsqlite3-dev
DEB_PACKAGES   := $(RUN_PACKAGES) dpkg-dev file
FUZZ_PACKAGES  := $(RUN_PACKAGES) clang libclang-rt-dev

SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# install-packages PKG...: apt-get install whatever of PKG is not installed yet.
define install-packages
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  $(SUDO) apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq --no-install-recommends $$missing; \
	fi
endef

# configure DIR, CMAKE-ARGS[, also]: configure build tree DIR when it has never been configured,
# when packages were installed or removed since its last configure here (it may find more now;
# the stamp records when that was), or when the shell condition `also` holds.
define configure
	@if [ ! -f $(1)/build.ninja ] || [ ! -f $(1)/.configured ] || \
	    [ /var/lib/dpkg/status -nt $(1)/.configured ] $(if $(3),|| $(3)); then \
	  cmake -S . -B $(1) -G Ninja $(2) && touch $(1)/.configured; \
	fi
endef

# configure-tests DIR, CMAKE-ARGS: as configure, and also when the tree does not build the tests
# (configured without them, or GoogleTest was missing then); fails when it still cannot.
tests-built = grep -q '^TAV_TESTS_BUILT:INTERNAL=ON$$' $(1)/CMakeCache.txt
define configure-tests
	$(call configure,$(1),-DTAV_BUILD_TESTS=ON $(2),! $(call tests-built,$(1)))
	@$(call tests-built,$(1)) || { \
	  echo "make: $(1)/ cannot build the tests: CMake does not find GoogleTest (see above)" >&2; \
	  exit 1; }
endef

.PHONY: run test asan-test bench fuzz fuzz-store fuzz-reader fuzz-keys install deb format clean \
        deps-run deps-test deps-bench deps-deb deps-fuzz

# Only the program is built here; the tests are built by `make test`.
run: deps-run
	$(call configure,$(BUILD))
	cmake --build $(BUILD) -j $(JOBS) --target tavorin
	@mkdir -p "$(RUN_DIR)" && echo "Starting Tavorin in $(RUN_DIR)"
	cd "$(RUN_DIR)" && exec "$(abspath $(BUILD))/tavorin"

test: deps-test
	$(call configure-tests,$(BUILD))
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS)

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
asan-test: deps-test
	$(call configure-tests,$(ASAN_BUILD),-DTAV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS)

bench: deps-bench
	cmake -S . -B $(BUILD)-bench -G Ninja -DTAV_BUILD_BENCH=ON -DTAV_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)-bench -j $(JOBS)
	cd $(BUILD)-bench && for b in bench/*_bench; do ./$$b || exit 1; done

# libFuzzer on the keyed store's open, then on the MealMaster and JSON-LD readers, FUZZ_TIME
# seconds each (see docs/fuzzing.md).
fuzz: fuzz-store
	$(MAKE) fuzz-reader READER=mealmaster
	$(MAKE) fuzz-reader READER=jsonld

# libFuzzer on the keyed store for FUZZ_TIME seconds, starting from the seed corpus; findings are
# written as $(FUZZ_BUILD)/crash-<hash>.
fuzz-store: deps-fuzz
	$(call configure,$(FUZZ_BUILD),-DTAV_FUZZ=ON -DTAV_BUILD_TESTS=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target keyed_open_fuzz
	mkdir -p $(FUZZ_CORPUS) && cp -n tests/keyed/corpus/* $(FUZZ_CORPUS)/
	$(FUZZ_BUILD)/fuzz/keyed_open_fuzz -max_len=80000 -max_total_time=$(FUZZ_TIME) \
	  -fork=$(JOBS) -print_funcs=0 -artifact_prefix=$(FUZZ_BUILD)/ $(FUZZ_CORPUS)

# The same for one import reader: `make fuzz-reader READER=html` (mealmaster, jsonld, html, mx2,
# mxp, recipeml, paprika, zip, cooklang, or any: through the detection of the format).
READER ?= any
fuzz-reader: deps-fuzz
	$(call configure,$(FUZZ_BUILD),-DTAV_FUZZ=ON -DTAV_BUILD_TESTS=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(READER)_read_fuzz
	mkdir -p $(FUZZ_BUILD)/corpus-$(READER) && cp -n tests/interchange/corpus/$(READER)/* $(FUZZ_BUILD)/corpus-$(READER)/
	$(FUZZ_BUILD)/fuzz/$(READER)_read_fuzz -max_len=65536 -rss_limit_mb=1024 -max_total_time=$(FUZZ_TIME) \
	  -fork=$(JOBS) -print_funcs=0 -artifact_prefix=$(FUZZ_BUILD)/$(READER)- $(FUZZ_BUILD)/corpus-$(READER)

# The same for the key decoder, over terminal sessions (framing in fuzz/key_decoder_fuzz.cpp).
fuzz-keys: deps-fuzz
	$(call configure,$(FUZZ_BUILD),-DTAV_FUZZ=ON -DTAV_BUILD_TESTS=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target key_decoder_fuzz
	mkdir -p $(FUZZ_BUILD)/corpus-keys && cp -n tests/platform/corpus/* $(FUZZ_BUILD)/corpus-keys/
	$(FUZZ_BUILD)/fuzz/key_decoder_fuzz -max_len=4096 -max_total_time=$(FUZZ_TIME) \
	  -fork=$(JOBS) -print_funcs=0 -artifact_prefix=$(FUZZ_BUILD)/keys- $(FUZZ_BUILD)/corpus-keys

install: deps-run
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(BUILD) -j $(JOBS) --target tavorin
	cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package of a hardened Release build: build-deb/tavorin_<version>_<arch>.deb.
deb: deps-deb
	cmake -S . -B build-deb -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAV_BUILD_TESTS=OFF
	cmake --build build-deb -j $(JOBS)
	rm -f build-deb/*.deb
	cd build-deb && cpack -G DEB
	@ls "$$PWD"/build-deb/*.deb

deps-run:
	$(call install-packages,$(RUN_PACKAGES))
deps-test:
	$(call install-packages,$(TEST_PACKAGES))
deps-bench:
	$(call install-packages,$(BENCH_PACKAGES))
deps-deb:
	$(call install-packages,$(DEB_PACKAGES))
deps-fuzz:
	$(call install-packages,$(FUZZ_PACKAGES))

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BUILD)-bench $(FUZZ_BUILD) build-deb
