// libtovrek.so is assembled from the subsystem libraries; this file only gives the
// shared-library target a translation unit of its own.
namespace tovrek_library_anchor {}
