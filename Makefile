# kipo: `make` builds, `make run ARGS='...'` runs, `make test` runs every
# test (`make unit` and `make e2e` run one suite), `make bench` runs the
# benchmarks, `make fuzz` fuzzes the reading loop for FUZZ_SECONDS. Missing
# build and test tools are installed from Debian's packages on first use.
#
# Builds and test runs write their output to logs in $(LOGS); the output is
# shown only when a step fails, so that what kipo itself writes, and the
# result of the tests, is what stays on the screen.

BUILD      ?= build
TEST_BUILD ?= build-asan
LOGS       ?= build-logs
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
PYTHON     ?= /usr/bin/python3
SUDO       := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

BUILD_PKGS := cmake g++ make bison libgtest-dev
TEST_PKGS  := python3-pytest attr clang libclang-rt-14-dev libarchive-tools busybox pax \
              rsh-server openbsd-inetd rsh-client rsh-redone-client iproute2 openssl
BENCH_PKGS := hyperfine time rsh-server openbsd-inetd rsh-client iproute2
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 300
# The fuzzing that make test does: this many seconds of libFuzzer feeding
# mutated archives to the reading loop (list, extract and compare of each
# input), starting from the seed archives of tests/fuzz/corpus.
TEST_FUZZ_SECONDS ?= 30

# What a suite says when it is done; make test gathers the suites' results
# into one line instead.
SAY ?= echo

.PHONY: all run test unit e2e fuzz-test test-build bench fuzz fuzz-build clean \
	deps-build deps-test deps-bench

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

# Runs the shell command $(2) with its output in $(LOGS)/$(1).log. When it
# fails, the log is shown and make fails with it.
define logged
	@mkdir -p $(LOGS); \
	if ! { $(2); } >$(LOGS)/$(1).log 2>&1; then \
	  cat $(LOGS)/$(1).log; echo "make: $(1) failed (log: $(LOGS)/$(1).log)" >&2; exit 1; \
	fi
endef

deps-build:
	$(call install_missing,$(BUILD_PKGS))

deps-test: deps-build
	$(call install_missing,$(TEST_PKGS))

deps-bench: deps-build
	$(call install_missing,$(BENCH_PKGS))

# The one line a build says, and only when it compiled something.
$(BUILD)/kipo: deps-build FORCE
	$(call logged,build,cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DKIPO_TESTS=OFF && \
	  cmake --build $(BUILD) -j $(JOBS) --target kipo)
	@! grep -q 'Linking' $(LOGS)/build.log || echo "built $(BUILD)/kipo" >&2

FORCE:

# With no ARGS: archive the project's own sources to the default archive
# (TAPE, else the settings file's DefaultDevice, else tar.out) and list it back.
run: $(BUILD)/kipo
ifeq ($(strip $(ARGS)),)
	@./$(BUILD)/kipo cv src && ./$(BUILD)/kipo tv
else
	@./$(BUILD)/kipo $(ARGS)
endif

# ---- tests ---------------------------------------------------------------

test-build: deps-test
	$(call logged,test-build,cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKIPO_SANITIZE=ON && \
	  cmake --build $(TEST_BUILD) -j $(JOBS))

# GoogleTest unit tests through ctest; the result is kept in unit.result.
unit: test-build
	$(call logged,unit,cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS))
	@n=$$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' $(LOGS)/unit.log | tail -n 1); \
	  echo "unit $$n passed" >$(LOGS)/unit.result; $(SAY) "unit $$n passed"

# pytest end-to-end tests of the sanitized kipo; the result in e2e.result.
e2e: test-build
	$(call logged,e2e,KIPO_BIN=$(CURDIR)/$(TEST_BUILD)/kipo $(PYTHON) -m pytest -q -p no:cacheprovider tests/e2e)
	@r=$$(tail -n 1 $(LOGS)/e2e.log | sed 's/=//g; s/ in [0-9.]*s.*//; s/^ *//'); \
	  echo "e2e $$r" >$(LOGS)/e2e.result; $(SAY) "e2e $$r"

# TEST_FUZZ_SECONDS of the fuzz target from the seed corpus, in a scratch
# corpus; the result in fuzz.result.
fuzz-test: fuzz-build
	@rm -rf $(FUZZ_BUILD)/corpus-test && mkdir -p $(FUZZ_BUILD)/corpus-test $(FUZZ_BUILD)/artifacts
	$(call logged,fuzz,cd $(FUZZ_BUILD) && ./fuzz_read $(FUZZ_FLAGS) -max_total_time=$(TEST_FUZZ_SECONDS) \
	  corpus-test $(CURDIR)/tests/fuzz/corpus </dev/null)
	@n=$$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' $(LOGS)/fuzz.log | tail -n 1); \
	  r="fuzz $(TEST_FUZZ_SECONDS) s of the reading loop over $$n inputs: no crash"; \
	  echo "$$r" >$(LOGS)/fuzz.result; $(SAY) "$$r"

# Every suite in turn; a failing one ends the run with its output shown.
test: deps-test
	@rm -f $(LOGS)/*.result
	@echo "make test: unit tests, end-to-end tests, then $(TEST_FUZZ_SECONDS) s of fuzzing the reading" \
	  "loop with mutated archives (logs in $(LOGS)/)"
	@$(MAKE) --no-print-directory SAY=: unit
	@$(MAKE) --no-print-directory SAY=: e2e
	@$(MAKE) --no-print-directory SAY=: fuzz-test
	@echo "$$(cat $(LOGS)/unit.result), $$(cat $(LOGS)/e2e.result), $$(cat $(LOGS)/fuzz.result)"

# ---- fuzzing and benchmarks -----------------------------------------------

# The fuzz target of the reading loop, built with clang; the fuzz target
# keeps its finds in $(FUZZ_BUILD)/corpus and crashes in $(FUZZ_BUILD)/artifacts.
FUZZ_FLAGS = -close_fd_mask=3 -timeout=10 -max_len=16384 -artifact_prefix=artifacts/ \
	-dict=$(CURDIR)/tests/fuzz/archive.dict

fuzz-build: deps-test
	$(call logged,fuzz-build,cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKIPO_FUZZ=ON -DKIPO_TESTS=OFF && \
	  cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_read)

fuzz: fuzz-build
	@mkdir -p $(FUZZ_BUILD)/corpus $(FUZZ_BUILD)/artifacts
	@cp -r tests/fuzz/corpus/. $(FUZZ_BUILD)/corpus/
	@cd $(FUZZ_BUILD) && ./fuzz_read $(FUZZ_FLAGS) -max_total_time=$(FUZZ_SECONDS) corpus </dev/null

bench: deps-bench $(BUILD)/kipo
	@KIPO_BIN=$(CURDIR)/$(BUILD)/kipo bash bench/run.sh

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(FUZZ_BUILD) $(LOGS)
