// Quantized weight tensor: one storage kind with one float scale per row.
#pragma once
#include <cstdint>

enum { QT_F32 = 0, QT_I8 = 1, QT_I4 = 2, QT_I2 = 3 };

struct model;
struct DeviceTensor;

struct qt {
    int32_t type;         // QT_F32 .. QT_I2
    float* w;             // QT_F32: rows x cols floats
    int8_t* q8;           // QT_I8: rows x cols bytes
    uint8_t* qp;          // QT_I4 / QT_I2: rows x stride packed bytes
    float* s;             // one scale per row (integer kinds)
    int32_t rows;         // output dimension
    int32_t cols;         // input dimension
    DeviceTensor* dev_buf;  // GPU copy handle (GPU-enabled build), made on first GPU use
    int32_t on_gpu;       // multiply on the GPU
    int32_t gpu_disabled; // set after a failed GPU product
    int32_t dev;          // GPU device id
};

// Bytes of a qt counting 4 bytes of scale per row.
int64_t qt_bytes(int32_t kind, int64_t rows, int64_t cols);
// Row stride in bytes of a storage kind.
int64_t qt_row_bytes(int32_t kind, int64_t cols);
// The data buffer of t's storage kind: w, q8 or qp.
const void* qt_data(const qt* t);

#if ORV_GPU
// Device bytes the dense tensors placed so far will take, per position in
// g_cuda_devices.
extern int64_t g_cuda_dense_projected[16];
#endif

// Bit widths a tensor can be loaded at: 2 to 8, or 16 and above (floats).
int qt_bits_ok(int bits);
// Loads name into t. Buffers t already holds must be its own: they are
// reused for the same kind and shape, otherwise released.
void qt_from_disk(model* m, const char* name, int32_t rows, int32_t cols, int bits, int drop, qt* t);
qt qt_load(model* m, const char* name, int32_t rows, int32_t cols, int bits);
void embed_row(const model* m, int32_t token, float* dst);
// Quantizes one row of cols floats into the packed layout of kind (scalar
// form of the rule; qt_from_disk uses a vector form that must match it).
void quant_row_ref(const float* x, int32_t cols, int32_t kind, int bits, uint8_t* dst, float* scale_out);
void quant_row_vec(const float* x, int32_t cols, int32_t kind, int bits, uint8_t* dst, float* scale_out);
