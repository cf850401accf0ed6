# The idle running copy's processor time and memory (a script that prints
# its figures), run by scripts/bench.
tl_add_script_bench(idle_bench ${CMAKE_SOURCE_DIR}/bench/idle_bench.py)
