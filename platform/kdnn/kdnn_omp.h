// The two calls of the OpenMP runtime that oneDNN runs on (libgomp), declared
// here rather than through a compiler's omp.h so that every compiler links
// that same runtime.
#pragma once

extern "C" int omp_get_max_threads(void);
extern "C" void omp_set_num_threads(int threads);
