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
	wheel docs-python bench-python format bench clean docs package-deb test-deb windows test-windows

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBOOTLOADER_WERROR=ON \
	  $(PYTHON_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	bash scripts/tidy.sh $(BUILD) $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS) --timeout 300
	$(MAKE) test-python
	$(MAKE) test-windows

# clang-tidy with docs/clang-tidy.yaml (the naming rule of docs/NAMING.md and
# a few bug-finding checks) over the folders of scripts/tidy.sh, warnings as
# errors; part of `make test`.
tidy: build
	bash scripts/tidy.sh $(BUILD) $(JOBS)

# The Python package is built by pip with setuptools (pyproject.toml), whose
# build step in setup.py runs CMake in build-python/ for the extension and the
# library it links; the version is the CMake project's. Nothing is downloaded:
# --no-index, and --no-build-isolation so that the interpreter's own
# setuptools builds it; --isolated keeps pip's environment variables and user
# configuration (an index or a find-links address) out.
PIP_OFFLINE = --isolated --disable-pip-version-check --no-index --no-build-isolation
PIP_FLAGS ?=
WHEEL_DIR = $(BUILD)/wheel
PYTHON_VENV = $(BUILD)/python-venv
PYTHON_DOCS = $(BUILD)/docs/python

# The wheel for $(PYTHON): $(WHEEL_DIR)/bootloader-VERSION-cp3XX-cp3XX-linux_x86_64.whl,
# the library and the C++ runtime linked into the extension, so that it
# installs alone on a machine without this build.
wheel: deps
	rm -rf $(WHEEL_DIR)
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PYTHON) -m pip wheel $(PIP_OFFLINE) --no-deps -w $(WHEEL_DIR) .
	@ls -l $(WHEEL_DIR)/*.whl

# The Python tests (pytest, against bootload-unit of the build): the wheel is
# installed alone into a fresh venv of $(PYTHON) ($(PYTHON_VENV)), by pip with
# no network, and the tests run there, on the package as installed; mypy
# --strict over the package, the example and the tests is one of them. Then
# the API reference of that wheel. `python/run_tests.py BUILD --build-tree`
# runs them on the package in the build tree instead.
test-python: build wheel
	$(PYTHON) python/run_tests.py $(BUILD) --wheel $(WHEEL_DIR)/bootloader-*.whl --venv $(PYTHON_VENV)
	$(write-python-docs)

# The Python API reference, by pydoc from the docstrings of the wheel's
# package: $(PYTHON_DOCS)/bootloader.html (linking bootloader.aio.html and
# bootloader._bootloader.html).
docs-python: wheel
	$(write-python-docs)

define write-python-docs
rm -rf $(PYTHON_DOCS) && mkdir -p $(PYTHON_DOCS)/package
$(PYTHON) -m zipfile -e $(WHEEL_DIR)/bootloader-*.whl $(PYTHON_DOCS)/package
cd $(PYTHON_DOCS) && PYTHONPATH=$(abspath $(PYTHON_DOCS))/package \
  $(PYTHON) -m pydoc -w bootloader bootloader.aio bootloader._bootloader
rm -rf $(PYTHON_DOCS)/package
endef

# Installs the package into $(PYTHON) with pip, from this checkout: the
# README's command; `$(PYTHON) -m pip uninstall bootloader` removes it. An
# interpreter that the OS manages (Debian's /usr/bin/python3) refuses: use a
# venv, or PIP_FLAGS=--break-system-packages to put it into /usr/local.
install-python: deps
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PYTHON) -m pip install $(PIP_OFFLINE) $(PIP_FLAGS) .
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
	rm -rf build build-asan build-tsan build-release build-bench build-windows build-python
