// The leaf solvers' stop hook of a process shader: the host raises the word
// at binding VORN_RUN_STOP_BINDING (defined by the includer) when Ctrl-C
// arrives while the dispatch runs; a solve then ends at its last iterate and
// the host discards the run. Read afresh at every ask: the host writes it
// while the device works.
#ifndef VORN_RUN_STOP_GLSL
#define VORN_RUN_STOP_GLSL

layout(std430, set = 0, binding = VORN_RUN_STOP_BINDING) coherent volatile readonly buffer RunStop { uint run_stop; };

bool leaf_solve_stopped() { return run_stop != 0u; }

#endif  // VORN_RUN_STOP_GLSL
