# Everything runs on Debian's interpreter through a venv that sees its torch.
SYSTEM_PYTHON := /usr/bin/python3
VENV := .venv
PY := $(VENV)/bin/python
DEBIAN_PACKAGES := python3-torch python3-torchvision python3-numpy python3-dev python3-venv \
	python3-pip python3-setuptools python3-wheel python3-pytest python3-hypothesis \
	pybind11-dev cmake g++ make
SOURCES := $(shell find src norlet -name '*.cpp' -o -name '*.hpp' -o -name '*.py' 2>/dev/null) \
	CMakeLists.txt setup.py pyproject.toml

.PHONY: build test test-interpreters demo bench deps clean

build: $(VENV)/.installed

deps: $(VENV)/.deps

$(VENV)/.deps:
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

test: build
	cd tests && ../$(PY) -m pytest -q -p no:cacheprovider .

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
