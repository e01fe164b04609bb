# The two commands of the README (`make demo`, `make test`) do all set-up
# themselves; the others are for development.
.PHONY: demo test test-windows wheel-windows setup bench bench-peers fuzz clean

demo: setup
	.venv/bin/python examples/demo.py

test:
	bash scripts/test.sh

test-windows:
	bash scripts/test_windows.sh

wheel-windows:
	bash scripts/test_windows.sh --wheel-only

setup:
	bash scripts/setup.sh

bench: setup
	bash scripts/bench.sh

bench-peers: setup
	bash bench/peers/run.sh

fuzz:
	bash scripts/fuzz.sh

clean:
	rm -rf build .venv
