# kipo: `make` builds, `make run ARGS='...'` runs, `make test` runs every test,
# `make bench` runs the benchmarks. Missing build and test tools are installed
# from Debian's packages on first use.

BUILD      ?= build
TEST_BUILD ?= build-asan
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
PYTHON     ?= /usr/bin/python3
SUDO       := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

BUILD_PKGS := cmake g++ make bison libgtest-dev
TEST_PKGS  := python3-pytest attr
BENCH_PKGS := hyperfine time

.PHONY: all run test unit e2e bench clean deps-build deps-test deps-bench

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

# With no ARGS: archive the project's own sources and list the archive back.
run: $(BUILD)/kipo
ifeq ($(strip $(ARGS)),)
	@./$(BUILD)/kipo cvf $(BUILD)/src.tar src && ./$(BUILD)/kipo tvf $(BUILD)/src.tar
else
	@./$(BUILD)/kipo $(ARGS)
endif

test: deps-test
	@cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKIPO_SANITIZE=ON >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS)
	@cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS)
	@KIPO_BIN=$(CURDIR)/$(TEST_BUILD)/kipo $(PYTHON) -m pytest -q -p no:cacheprovider tests/e2e

bench: deps-bench $(BUILD)/kipo
	@KIPO_BIN=$(CURDIR)/$(BUILD)/kipo bash bench/run.sh

clean:
	rm -rf $(BUILD) $(TEST_BUILD)
