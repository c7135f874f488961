# Set-up and test commands. `make test` installs what is missing, configures,
# builds with warnings as errors and runs every test.
JOBS ?= $(shell nproc)
# Tests mostly wait (real-time end-to-end cases sleep through protocol
# time-outs), so they run wider than the build: at least 8 at a time.
TEST_JOBS ?= $(shell n=$(JOBS); [ $$n -lt 8 ] && n=8; echo $$n)
# Under the sanitizers every test runs several times slower; fewer at a time
# keep the real-time cases' answers within their protocol windows.
SAN_TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
BUILD ?= build
CMAKE_FLAGS ?=
# The interpreter that the Python package is built for, installed into and
# tested with: the first python3 on PATH, resolved (through a shim such as
# pyenv's) to the interpreter itself. Expanded when used, after `deps`.
PYTHON ?= $(shell python3 -c 'import sys; print(sys.executable)')
PYTHON_FLAGS = -DBOOTLOADER_BUILD_PYTHON=ON -DPython_EXECUTABLE=$(PYTHON)

.PHONY: test deps build tidy demo test-asan test-tsan test-release test-python install-python \
	bench-python format bench clean docs package-deb test-deb windows test-windows

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBOOTLOADER_WERROR=ON \
	  $(PYTHON_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	bash scripts/tidy.sh $(BUILD) $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS) --timeout 300
	$(PYTHON) python/run_tests.py $(BUILD)
	$(MAKE) test-windows

# clang-tidy with docs/clang-tidy.yaml (the naming rule of docs/NAMING.md and
# a few bug-finding checks) over the folders of scripts/tidy.sh, warnings as
# errors; part of `make test`.
tidy: build
	bash scripts/tidy.sh $(BUILD) $(JOBS)

# The Python package's tests alone (pytest, against bootload-unit), on the
# package in the build tree.
test-python: build
	$(PYTHON) python/run_tests.py $(BUILD)

# Installs the Python package into $(PYTHON)'s site-packages.
install-python: build
	cmake --install $(BUILD) --component python
	cd / && $(PYTHON) -c "import bootloader; print('bootloader', bootloader.__version__)"

# A download through Python against through the bootload tool, same unit.
bench-python: build
	$(PYTHON) bench/python_vs_tool.py $(BUILD)

# Windows: cross-built with mingw-w64 into build-windows/ (bootload.exe,
# bootload-unit.exe, the library, its headers and CMake package files, and a
# zip of them), the dependencies staged first (scripts/stage-windows-deps.sh).
# -O2 without debug information keeps the build short and away from g++ 12's
# false -Wrestrict at -O3. The tests run under Wine: the unit tests, and
# bootload.exe against the Linux bootload-unit over UDP, TCP and a COM port
# (scripts/test-windows.sh).
WINDOWS_BUILD ?= build-windows
WINDOWS_CMAKE_FLAGS ?=
WINE ?= /usr/lib/wine/wine64
windows:
	@bash scripts/install-windows-deps.sh
	timeout 900 bash scripts/stage-windows-deps.sh $(WINDOWS_BUILD)/stage $(JOBS)
	timeout 300 cmake -S . -B $(WINDOWS_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-mingw64.cmake \
	  -DBOOTLOADER_WINDOWS_STAGE=$(abspath $(WINDOWS_BUILD)/stage) -DBOOTLOADER_WERROR=ON \
	  -DCMAKE_CROSSCOMPILING_EMULATOR=$(WINE) -DBOOTLOADER_HOST_BUILD=$(abspath $(BUILD)) \
	  $(WINDOWS_CMAKE_FLAGS)
	timeout 1800 cmake --build $(WINDOWS_BUILD) -j $(JOBS)
	cd $(WINDOWS_BUILD) && timeout 300 cpack -G ZIP

# The end-to-end tests need the Linux emulator and demo image: built here if missing.
test-windows: deps windows
	timeout 300 cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBOOTLOADER_WERROR=ON $(CMAKE_FLAGS)
	timeout 1800 cmake --build $(BUILD) -j $(JOBS) --target bootload-unit bootload demo_image
	bash scripts/test-windows.sh $(WINDOWS_BUILD) $(TEST_JOBS)

# AddressSanitizer with UndefinedBehaviorSanitizer, clang. With TEST_ACCESS_TEXT
# (33 letters and digits, for tests only) the build is configured with it as the
# update access text, and the tests get it from the environment to search the
# build and an install tree for it: only its digest may be there.
TEST_ACCESS_TEXT ?=
test-asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
	  -DBOOTLOADER_WERROR=ON -DBOOTLOADER_SANITIZE=address,undefined $(CMAKE_FLAGS) \
	  $(if $(TEST_ACCESS_TEXT),-DBOOTLOADER_UPDATE_ACCESS_TEXT=$(TEST_ACCESS_TEXT))
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  BOOTLOADER_TEST_ACCESS_TEXT=$(TEST_ACCESS_TEXT) \
	  ctest --test-dir build-asan --output-on-failure -j $(SAN_TEST_JOBS) --timeout 600 -LE package

# ThreadSanitizer, clang: the tests that run threads (real devices, cancel);
# the core layer's tests are left out, since that layer runs no threads.
test-tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
	  -DBOOTLOADER_WERROR=ON -DBOOTLOADER_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir build-tsan --output-on-failure -j $(SAN_TEST_JOBS) --timeout 600 -LE '^(package|core)$$'

# What a packager builds (Release, g++), here with warnings as errors so that a
# warning that only optimisation finds cannot come back. Library, tool and
# emulator; no tests.
test-release: deps
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ \
	  -DBOOTLOADER_WERROR=ON -DBOOTLOADER_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-release -j $(JOBS)

# The Debian package (CPack) of the Release build: library, headers, CMake and
# pkg-config files, the programs, their man pages and completions. test-deb
# installs it with dpkg -i (root), builds a host project against it, runs the
# installed bootload, and removes it again.
package-deb: test-release
	cd build-release && cpack -G DEB
test-deb: package-deb
	bash scripts/test-deb.sh build-release

# The simulated unit through the whole road with the bootload tool, in real
# time: file version, slot table, a download at 115200 and the table it leaves.
DEMO_TOOL = $(BUILD)/tools/bootload/bootload
DEMO_IMAGE = $(BUILD)/examples/demo_firmware.s19
demo: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBOOTLOADER_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target bootload demo_image
	@echo; echo '$$ bootload --sim file-version demo_firmware.s19'
	@$(DEMO_TOOL) --sim file-version $(DEMO_IMAGE)
	@echo; echo '$$ bootload --sim slots'
	@$(DEMO_TOOL) --sim slots
	@echo; echo '$$ bootload --sim --baud 115200 download 0 demo_firmware.s19'
	@$(DEMO_TOOL) --sim --baud 115200 download 0 $(DEMO_IMAGE)

# The API reference of the public headers (Doxygen) into $(BUILD)/docs/html;
# any warning, an undocumented public name among them, fails it.
docs: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBOOTLOADER_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) --target docs

# Benchmarks and the side-by-side figures (not part of `make test` or CI): every
# part bounded in time, then every figure against its yardstick in one table.
bench: deps
	@bash bench/install-bench-deps.sh
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBOOTLOADER_WERROR=ON \
	  -DBOOTLOADER_BUILD_BENCH=ON -DBOOTLOADER_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS)
	bash bench/run_all.sh build-bench

format:
	find include src tests tools emulator bench fuzz examples -name '*.h' -o -name '*.cpp' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan build-release build-bench build-windows
