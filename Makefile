# Front door: `make run` builds the programs and runs every bundled example,
# `make test` builds the programs and the test suite and runs the suite.  Both
# first install the Debian packages they lack (tools/install-deps.sh).  They
# share one build folder: `make run` configures it without the test suite, so
# a first run builds only the programs; `make test` turns the suite on.  Both
# look for pybind11 again at every configure (POWDERFIT_PYTHON=AUTO), so the
# Python package and its tests are built once its packages are installed,
# whatever an earlier configure found.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
EXAMPLES ?= $(sort $(wildcard examples/*.par))
# Model files: every examples/*.toml that is not a parameter file's fit options.
MODEL_EXAMPLES ?= $(filter-out $(EXAMPLES:.par=.toml),$(sort $(wildcard examples/*.toml)))

.PHONY: all build run examples test bench python sanitize fuzz clean

all: build

build:
	@tools/install-deps.sh run
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DPOWDERFIT_TESTS=OFF -DPOWDERFIT_PYTHON=AUTO
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@$(MAKE) --no-print-directory examples

# Every example, from inside examples/, with its fit options file
# (examples/NAME.toml beside examples/NAME.par) when it has one.
examples:
	@set -e; for p in $(EXAMPLES); do \
	  n=$$(basename $$p .par); \
	  if [ -f examples/$$n.toml ]; then opts="--fit-options $$n.toml"; else opts=""; fi; \
	  echo "=== $$p$${opts:+ $$opts}"; \
	  (cd examples && $(abspath $(BUILD))/powderfit $$n.par $$opts); \
	done
	@set -e; for m in $(MODEL_EXAMPLES); do \
	  echo "=== $$m"; \
	  (cd examples && $(abspath $(BUILD))/powderfit $$(basename $$m)); \
	done

test:
	@tools/install-deps.sh test
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DPOWDERFIT_TESTS=ON -DPOWDERFIT_PYTHON=AUTO
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench:
	@tools/install-deps.sh bench
	cmake -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DPOWDERFIT_BENCH=ON -DPOWDERFIT_TESTS=OFF
	cmake --build $(BUILD)-bench -j $(JOBS) --target powderfit_bench
	$(BUILD)-bench/powderfit_bench

# The Python package in place: PYTHONPATH=$(BUILD)/python /usr/bin/python3 -c "import powderfit"
python:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DPOWDERFIT_PYTHON=ON -DPython3_EXECUTABLE=/usr/bin/python3
	cmake --build $(BUILD) -j $(JOBS) --target powderfit_python

sanitize:
	@tools/install-deps.sh test
	cmake -S . -B $(BUILD)-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOWDERFIT_SANITIZE=ON
	cmake --build $(BUILD)-asan -j $(JOBS)
	cd $(BUILD)-asan && ctest --output-on-failure -j $(JOBS)

# Every fuzz target for FUZZ_SECONDS each (clang and its sanitizer runtime needed).
FUZZ_SECONDS ?= 60
fuzz:
	@tools/install-deps.sh fuzz
	tools/fuzz.sh all $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-asan build-fuzz build-pip
