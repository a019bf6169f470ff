# Front door: `make run` and `make test` install what is missing, configure,
# build and run. Build trees live under build/.

JOBS      ?= $(shell nproc)
RELEASE   := build/release
SANITIZE  := build/sanitize
GEN       := -G Ninja
export CCACHE_BASEDIR := $(CURDIR)
# The shared precompiled headers are only cacheable with these.
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: all deps build build-sanitize test test-release test-sanitize run bench clean format format-check

all: build

deps:
	@scripts/install-deps

$(RELEASE)/build.ninja: | deps
	cmake -S . -B $(RELEASE) $(GEN) -DCMAKE_BUILD_TYPE=Release

$(SANITIZE)/build.ninja: | deps
	cmake -S . -B $(SANITIZE) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON -DVELMORA_BUILD_BENCH=OFF

build: deps $(RELEASE)/build.ninja
	cmake --build $(RELEASE) -j $(JOBS)

build-sanitize: deps $(SANITIZE)/build.ninja
	cmake --build $(SANITIZE) -j $(JOBS)

test-release: build
	cd $(RELEASE) && ctest --output-on-failure -j $(JOBS)

test-sanitize: build-sanitize
	cd $(SANITIZE) && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

test: test-release test-sanitize

run: build
	$(RELEASE)/velmora

bench: build
	@for b in $(RELEASE)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done; true

clean:
	rm -rf build

# One style for every C++ file we own (.clang-format) and for the web
# interface (ui/.prettierrc.json); CI runs format-check.
FORMAT_FILES = git ls-files -- 'src/*.h' 'src/*.cpp' 'tests/*.h' 'tests/*.cpp' 'bench/*.h' 'bench/*.cpp' ':!tests/fixtures/*'

format: deps
	$(FORMAT_FILES) | xargs clang-format -i
	scripts/ui-format write

format-check: deps
	$(FORMAT_FILES) | xargs clang-format --dry-run --Werror
	scripts/ui-format check
