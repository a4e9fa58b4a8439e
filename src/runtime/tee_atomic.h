#pragma once
// Atomic counters and zero-filled memory blocks. Every atomic operation is a full-barrier
// read-modify-write on a plain 32-bit counter, so a counter can live in any struct (the
// reference counts of packets and sockets use tee_atomic_dec_and_test).

#include <cstddef>
#include <cstdint>

inline int32_t tee_atomic_add(volatile int32_t* v, int32_t n) { return __atomic_add_fetch(v, n, __ATOMIC_SEQ_CST); }
inline int32_t tee_atomic_sub(volatile int32_t* v, int32_t n) { return __atomic_sub_fetch(v, n, __ATOMIC_SEQ_CST); }
inline int32_t tee_atomic_inc(volatile int32_t* v) { return tee_atomic_add(v, 1); }
inline int32_t tee_atomic_dec(volatile int32_t* v) { return tee_atomic_sub(v, 1); }
inline void tee_atomic_set(volatile int32_t* v, int32_t n) { __atomic_store_n(v, n, __ATOMIC_SEQ_CST); }
inline int32_t tee_atomic_read(const volatile int32_t* v) { return __atomic_load_n(v, __ATOMIC_SEQ_CST); }
// Stores new_value when the counter equals expected; returns the value it had before.
inline int32_t tee_atomic_cmpxchg(volatile int32_t* v, int32_t new_value, int32_t expected) {
  __atomic_compare_exchange_n(v, &expected, new_value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return expected;
}
// 1 when the counter is 0 after the operation.
inline int tee_atomic_inc_and_test(volatile int32_t* v) { return tee_atomic_inc(v) == 0 ? 1 : 0; }
inline int tee_atomic_dec_and_test(volatile int32_t* v) { return tee_atomic_dec(v) == 0 ? 1 : 0; }

// A zero-filled block (none for size 0 or when memory runs out); tee_free_mem accepts none.
void* tee_get_mem(size_t size);
void tee_free_mem(void* p);
