// Kernel executor of the stand-in device: runs every block of a grid on the
// calling thread, each block's threads as fibers.
#pragma once
#include <cstddef>

#include "gpu/rt.h"

// 0, or the stand-in's execution error when the threads of a block did not
// all reach the same barriers.
int standin_exec_kernel(const gpu_kernel_ref* k, void* packed, gpu_dim grid, gpu_dim block, size_t dyn_shared);
