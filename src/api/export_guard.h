#pragma once
// Every export runs its body through ExportGuard so no C++ exception can cross the C
// boundary: anything thrown becomes the export's documented failure value.

#include <utility>

namespace tovrek::api {

template <class R, class F>
R ExportGuard(R failure, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    return failure;
  }
}

}  // namespace tovrek::api
