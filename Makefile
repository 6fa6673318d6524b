# Everything runs on Debian's interpreter through a venv that sees its torch.
SYSTEM_PYTHON := /usr/bin/python3
VENV := .venv
PY := $(VENV)/bin/python
DEBIAN_PACKAGES := python3-torch python3-torchvision python3-numpy python3-dev python3-venv \
	python3-pip python3-setuptools python3-wheel python3-pytest python3-pytest-xdist python3-hypothesis \
	pybind11-dev cmake g++ make
SOURCES := $(shell find src norlet -name '*.cpp' -o -name '*.hpp' -o -name '*.py' 2>/dev/null) \
	CMakeLists.txt setup.py pyproject.toml

.PHONY: build test test-asan test-interpreters demo bench deps clean

build: $(VENV)/.installed

deps: $(VENV)/.deps

$(VENV)/.deps: Makefile
	@missing=""; for p in $(DEBIAN_PACKAGES); do \
		dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
		echo "installing:$$missing"; \
		apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi
	$(SYSTEM_PYTHON) -m venv --system-site-packages $(VENV)
	touch $@

$(VENV)/.installed: $(VENV)/.deps $(SOURCES)
	$(PY) -m pip install --no-build-isolation --no-index --no-deps --quiet .
	touch $@

# The suite runs in parallel (pytest-xdist), one worker a core up to 8: most
# of its time is child interpreters that import torch.
TEST_WORKERS ?= $(shell n=$$(nproc 2>/dev/null || echo 1); [ $$n -gt 8 ] && n=8; echo $$n)

test: build
	cd tests && ../$(PY) -m pytest -q -p no:cacheprovider -n $(TEST_WORKERS) .

# The suite against the modules built with AddressSanitizer and
# UndefinedBehaviorSanitizer, in build/asan apart from the .venv install and
# build/cmake. Debian's interpreter is not instrumented, so the ASan runtime
# is preloaded, with libstdc++ beside it: the interpreter does not link it,
# and ASan finds the __cxa_throw it wraps only in libraries loaded at start
# (else the first C++ throw stops on a CHECK). libubsan comes in as a
# dependency of the modules. Python's own allocator is off so that reads of
# freed objects reach ASan. Leak checking is off: the interpreter and torch
# keep memory to the end. --capture=sys leaves the real stderr to the
# sanitizers, whose reports pytest's fd capture would swallow.
ASAN_BUILD := $(CURDIR)/build/asan
ASAN_LIB = $(shell g++ -print-file-name=libasan.so)
ASAN_ENV = LD_PRELOAD="$(ASAN_LIB) $(shell g++ -print-file-name=libstdc++.so.6)" \
	PYTHONMALLOC=malloc PYTHONPATH=$(ASAN_BUILD)/pkg \
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

test-asan: deps
	@test -f "$(ASAN_LIB)" || { echo "libasan not found: Debian's g++ brings it (libasan8)"; exit 1; }
	scripts/dev_build.sh $(ASAN_BUILD) -DNORLET_SANITIZE=ON
	cd tests && $(ASAN_ENV) $(SYSTEM_PYTHON) -c 'import sys, norlet.bridge.graph_import as m; \
		sys.exit(None if m.__file__.startswith("$(ASAN_BUILD)/") else "not the ASan build: " + m.__file__)'
	cd tests && $(ASAN_ENV) $(SYSTEM_PYTHON) -m pytest -q -p no:cacheprovider --capture=sys .

# The runtime on each interpreter we target (3.11, and 3.12/3.13 where pyenv
# has them): a -Werror build of every extension plus the runtime's selftest.
test-interpreters: deps
	scripts/test_interpreters.sh

demo: build
	$(PY) examples/demo.py

bench: build
	$(PY) bench/run.py

clean:
	rm -rf build $(VENV) *.egg-info
