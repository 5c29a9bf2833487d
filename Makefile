# kipo: `make` builds, `make run ARGS='...'` runs, `make test` runs every test,
# `make bench` runs the benchmarks, `make fuzz` fuzzes the reading loop for
# FUZZ_SECONDS. Missing build and test tools are installed
# from Debian's packages on first use.

BUILD      ?= build
TEST_BUILD ?= build-asan
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
PYTHON     ?= /usr/bin/python3
SUDO       := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

BUILD_PKGS := cmake g++ make bison libgtest-dev
TEST_PKGS  := python3-pytest attr clang libclang-rt-14-dev
BENCH_PKGS := hyperfine time
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 300

.PHONY: all run test unit e2e bench fuzz fuzz-build clean deps-build deps-test deps-bench

all: $(BUILD)/kipo

# Installs the Debian packages given in PKGS that are not installed yet.
define install_missing
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update -qq >/dev/null && \
	  DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing >/dev/null; \
	fi
endef

deps-build:
	$(call install_missing,$(BUILD_PKGS))

deps-test: deps-build
	$(call install_missing,$(TEST_PKGS))

deps-bench: deps-build
	$(call install_missing,$(BENCH_PKGS))

$(BUILD)/kipo: deps-build FORCE
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DKIPO_TESTS=OFF >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target kipo

FORCE:

# With no ARGS: archive the project's own sources to the default archive
# (TAPE, else the settings file's DefaultDevice, else tar.out) and list it back.
run: $(BUILD)/kipo
ifeq ($(strip $(ARGS)),)
	@./$(BUILD)/kipo cv src && ./$(BUILD)/kipo tv
else
	@./$(BUILD)/kipo $(ARGS)
endif

test: deps-test
	@cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKIPO_SANITIZE=ON >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS)
	@cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS)
	@KIPO_BIN=$(CURDIR)/$(TEST_BUILD)/kipo $(PYTHON) -m pytest -q -p no:cacheprovider tests/e2e
	@$(MAKE) --no-print-directory fuzz-build
	@rm -rf $(FUZZ_BUILD)/corpus-test && mkdir -p $(FUZZ_BUILD)/corpus-test $(FUZZ_BUILD)/artifacts
	@cd $(FUZZ_BUILD) && ./fuzz_read $(FUZZ_FLAGS) -max_total_time=30 corpus-test \
	  $(CURDIR)/tests/fuzz/corpus </dev/null >fuzz-test.log 2>&1 || { cat fuzz-test.log; exit 1; }
	@tail -n 1 $(FUZZ_BUILD)/fuzz-test.log

# The fuzz target of the reading loop, built with clang; the fuzz target
# keeps its finds in $(FUZZ_BUILD)/corpus and crashes in $(FUZZ_BUILD)/artifacts.
FUZZ_FLAGS = -close_fd_mask=3 -timeout=10 -max_len=16384 -artifact_prefix=artifacts/ \
	-dict=$(CURDIR)/tests/fuzz/archive.dict

fuzz-build: deps-test
	@cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DKIPO_FUZZ=ON -DKIPO_TESTS=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_read

fuzz: fuzz-build
	@mkdir -p $(FUZZ_BUILD)/corpus $(FUZZ_BUILD)/artifacts
	@cp -r tests/fuzz/corpus/. $(FUZZ_BUILD)/corpus/
	@cd $(FUZZ_BUILD) && ./fuzz_read $(FUZZ_FLAGS) -max_total_time=$(FUZZ_SECONDS) corpus </dev/null

bench: deps-bench $(BUILD)/kipo
	@KIPO_BIN=$(CURDIR)/$(BUILD)/kipo bash bench/run.sh

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(FUZZ_BUILD)
