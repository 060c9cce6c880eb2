# The two everyday commands: `make run` builds and starts Tavorin in this directory, `make test`
# builds and runs every test. Both install missing Debian packages first (through sudo when not
# root), and only when something is missing.

BUILD      ?= build
ASAN_BUILD ?= build-asan
PREFIX     ?= /usr/local
JOBS       ?= $(shell nproc)

RUN_PACKAGES   := cmake ninja-build g++ libcups2-dev nlohmann-json3-dev
TEST_PACKAGES  := $(RUN_PACKAGES) googletest groff-base libgtest-dev libgmock-dev tmux cups-daemon cups-client clang libclang-rt-14-dev
BENCH_PACKAGES := $(TEST_PACKAGES) libbenchmark-dev libsqlite3-dev
DEB_PACKAGES   := $(RUN_PACKAGES) dpkg-dev file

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

.PHONY: run test bench build deps-run deps-test deps-bench deps-deb install asan-test format clean deb

run: deps-run build
	./$(BUILD)/tavorin

build:
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS)

test: deps-test build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
asan-test: deps-test
	@[ -f $(ASAN_BUILD)/build.ninja ] || cmake -S . -B $(ASAN_BUILD) -G Ninja -DTAV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

bench: deps-bench
	cmake -S . -B $(BUILD)-bench -G Ninja -DTAV_BUILD_BENCH=ON -DTAV_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)-bench -j $(JOBS)
	cd $(BUILD)-bench && for b in bench/*_bench; do ./$$b || exit 1; done

install: deps-run
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(BUILD) -j $(JOBS)
	cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package of a Release build: build-deb/tavorin_<version>_<arch>.deb.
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

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BUILD)-bench build-deb
